// Tests of the table model: every statement as the file holds it, and the dimensions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/table_model.hpp"

namespace {

using cubeflat_engine::key_kind;
using cubeflat_engine::read_table_model;
using cubeflat_engine::table_model;
using cubeflat_engine::value_list;

// Reads small PX texts with read_table_model and checks both layers of the result: the list of
// statements, split into keyword, language, sub-keys and items, and the dimensions built from
// them. The tests assert the number of statements or dimensions before indexing where a wrong
// count would run past the end. Labels, codes and key items are reached through pointers, and a
// null one means that the table gives no such list.
TEST(table_model, keeps_every_statement_with_its_parts) {
    const std::string px =
        "TITLE=\"Population \"\n  \"by region\";\n"
        "PRECISION(\"region\",\"North\")=2;\n"
        "VALUES[sv](\"område\")=\"Norr\",\n\"Söder\";\n"
        "KEYS(\"region\")=VALUES;\n"
        "NOTE=\"a; b\";\n"
        "no equals sign;\n"
        "DATA=\n1\n";
    const table_model model = read_table_model(px, "");
    // The text has seven parts, but the one without "=" is dropped and DATA is held apart in data
    // and data_line, which leaves five.
    ASSERT_EQ(model.statements.size(), 5u);
    const auto& title = model.statements[0];
    EXPECT_EQ(title.keyword, "TITLE");
    // Quoted pieces with no comma between them form one item, even across a line break.
    EXPECT_EQ(title.items, value_list{"Population by region"});
    EXPECT_EQ(title.line, 1u);
    const auto& precision = model.statements[1];
    EXPECT_EQ(precision.key, "PRECISION(\"region\",\"North\")");
    EXPECT_EQ(precision.sub_keys, (value_list{"region", "North"}));
    EXPECT_EQ(precision.items, value_list{"2"});
    EXPECT_EQ(precision.line, 3u);
    const auto& values = model.statements[2];
    EXPECT_EQ(values.keyword, "VALUES");
    EXPECT_EQ(values.language, "sv");
    EXPECT_EQ(values.sub_keys, value_list{"område"});
    EXPECT_EQ(values.items, (value_list{"Norr", "Söder"}));
    EXPECT_TRUE(values.is_list_form);
    EXPECT_EQ(values.line, 4u);
    EXPECT_EQ(model.statements[3].keyword, "KEYS");
    EXPECT_EQ(model.statements[3].sub_keys, value_list{"region"});
    EXPECT_EQ(model.statements[3].items, value_list{"VALUES"});
    // A semicolon inside quotes does not end the statement.
    EXPECT_EQ(model.statements[4].items, value_list{"a; b"});
    EXPECT_EQ(model.data_line, 9u);
    // The data begins right after the "=", so the line break that follows it is kept.
    EXPECT_EQ(model.data, "\n1\n");
}

TEST(table_model, gives_each_dimension_its_lists_in_the_chosen_language) {
    const std::string px =
        "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\n"
        "HEADING=\"year\";\nSTUB=\"sex\";\nSTUB[sv]=\"kön\";\n"
        "VALUES(\"sex\")=\"men\",\"women\";\nVALUES[sv](\"kön\")=\"män\",\"kvinnor\";\n"
        "CODES(\"sex\")=\"1\",\"2\";\nVALUES(\"year\")=\"2020\",\"2021\",\"2022\";\n"
        "KEYS(\"sex\")=CODES;\nDATA=\n";
    const table_model english = read_table_model(px, "");
    EXPECT_EQ(english.default_language, "en");
    EXPECT_EQ(english.languages, (value_list{"en", "sv"}));
    EXPECT_TRUE(english.keyed);
    EXPECT_EQ(english.stub_count, 1u);
    // Two sexes times three years.
    EXPECT_EQ(english.cells(), 6u);
    const table_model swedish = read_table_model(px, "sv");
    EXPECT_EQ(swedish.language, "sv");
    ASSERT_EQ(swedish.dimensions.size(), 2u);
    // HEADING is written before STUB in the text, yet the stub variable comes first.
    const auto& sex = swedish.dimensions[0];
    EXPECT_EQ(sex.name, "kön");
    EXPECT_EQ(sex.default_name, "sex");
    EXPECT_FALSE(sex.in_heading);
    EXPECT_EQ(*sex.labels, (value_list{"män", "kvinnor"}));
    // There are no Swedish codes, so the default language's codes are used; they are matched
    // through default_name, as the CODES statement says "sex".
    EXPECT_EQ(*sex.codes, (value_list{"1", "2"}));
    EXPECT_EQ(sex.key, key_kind::codes);
    EXPECT_EQ(*sex.key_items, (value_list{"1", "2"}));
    const auto& year = swedish.dimensions[1];
    EXPECT_EQ(year.name, "year");
    EXPECT_TRUE(year.in_heading);
    EXPECT_EQ(year.positions, 3u);
    EXPECT_EQ(year.codes, nullptr);
    EXPECT_EQ(year.key, key_kind::none);
}

// A key ends at the first "=" outside double quotes, so a sub-key may hold one.
TEST(table_model, a_key_ends_at_the_first_equals_sign_outside_quotes) {
    // "=" appears in a variable name, a label and the sub-keys of three kinds of statement.
    // Cutting at the first "=" of all would break KEYS("=eq") inside its quotes and leave the
    // table unkeyed.
    const std::string px =
        "STUB=\"=eq\";\nVALUES(\"=eq\")=\"a=b\",\"c\";\nKEYS(\"=eq\")=VALUES;\n"
        "NOTE(\"x=y\")=\"n\";\nCELLNOTE(\"*\",\"p=q\")=\"m\";\nDATA=\n";
    const table_model model = read_table_model(px, "");
    ASSERT_EQ(model.statements.size(), 5u);
    EXPECT_EQ(model.statements[2].key, "KEYS(\"=eq\")");
    EXPECT_EQ(model.statements[2].sub_keys, value_list{"=eq"});
    EXPECT_EQ(model.statements[2].items, value_list{"VALUES"});
    EXPECT_EQ(model.statements[3].keyword, "NOTE");
    EXPECT_EQ(model.statements[3].sub_keys, value_list{"x=y"});
    EXPECT_EQ(model.statements[3].items, value_list{"n"});
    EXPECT_EQ(model.statements[4].sub_keys, (value_list{"*", "p=q"}));
    EXPECT_TRUE(model.keyed);
    ASSERT_EQ(model.dimensions.size(), 1u);
    EXPECT_EQ(model.dimensions[0].key, key_kind::values);
    EXPECT_EQ(*model.dimensions[0].labels, (value_list{"a=b", "c"}));
}

// A quoted empty label or code is a position; an empty name is no dimension.
TEST(table_model, a_quoted_empty_label_is_a_position) {
    const std::string px =
        "STUB=\"x\",\"\";\nHEADING=\"y\";\nVALUES(\"x\")=\"A\",\"\",\" \",\"B\",;\n"
        "CODES(\"x\")=\"1\",\"\",\"3\",\"4\";\nVALUES(\"y\")=\"p\",,\"q\";\nDATA=\n";
    const table_model model = read_table_model(px, "");
    ASSERT_EQ(model.dimensions.size(), 2u);
    // The quoted blank is trimmed to an empty text but remains a position, while the unquoted gap
    // after the last comma adds none.
    EXPECT_EQ(*model.dimensions[0].labels, (value_list{"A", "", "", "B"}));
    EXPECT_EQ(*model.dimensions[0].codes, (value_list{"1", "", "3", "4"}));
    EXPECT_EQ(model.dimensions[0].positions, 4u);
    // The gap between the two commas is unquoted, so "p" and "q" are the only positions.
    EXPECT_EQ(model.dimensions[1].positions, 2u);
    // Four positions of "x" times two of "y"; the unnamed stub entry does not take part.
    EXPECT_EQ(model.cells(), 8u);
}

}  // namespace
