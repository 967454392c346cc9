// Tests of the conversion through streams: statements, header, lists, data rows, errors.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cubeflat.hpp"

using namespace std::string_literals;

namespace {

// Runs one table through convert_stream_binary on in-memory streams and returns the bytes written.
// The streams are local to the call, so nothing is shared between calls and the threads test may
// run it concurrently. A failure leaves as an exception and the partial output is lost, so the
// error tests call the library directly and keep their own output stream.
std::string convert(const std::string& px, bool include_codes, bool include_labels) {
    std::istringstream in(px);
    std::ostringstream out;
    cubeflat::convert_stream_binary(in, out, include_codes, include_labels);
    return out.str();
}

// Two dimensions; sex has labels and codes, age has labels only.
const std::string sex_age =
    "STUB=\"sex\";\nHEADING=\"age\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\nVALUES(\"age\")=\"young\",\"old\";\n"
    "CODES(\"sex\")=\"1\",\"2\";\nDATA=\n5 6 7 8;\n";

// One choice of the two column flags and the CSV that sex_age must give under it. The px text is
// not a field, because the cases share that one table.
struct flags_case {
    // The naming lambda of the instantiation turns this into the test's name, so it has to be
    // unique within its instantiation and made of letters, digits and underscores.
    const char* name;
    bool include_codes;
    bool include_labels;
    std::string expected;
};

// A failing case is shown by its name, not by the bytes of the object.
void PrintTo(const flags_case& c, std::ostream* os) { *os << c.name; }

class four_flag_combinations : public testing::TestWithParam<flags_case> {};

// Compares the whole output, header included, so a wrong column name fails as surely as a wrong
// row.
TEST_P(four_flag_combinations, write_the_selected_columns) {
    const flags_case& c = GetParam();
    EXPECT_EQ(convert(sex_age, c.include_codes, c.include_labels), c.expected);
}

// With both flags a dimension gives two columns, told apart by _code and _label; with one flag it
// gives a single column under its plain name. With neither, the dimension part of a line is empty
// but the comma before the value stays, hence ",value" and ",5". As age has no CODES, its labels
// fill its code column, which is why "young,young" appears.
INSTANTIATE_TEST_SUITE_P(
    sex_age, four_flag_combinations,
    testing::Values(
        flags_case{"codes_and_labels", true, true,
                   "sex_code,sex_label,age_code,age_label,value\n1,men,young,young,5\n"
                   "1,men,old,old,6\n2,women,young,young,7\n2,women,old,old,8\n"},
        flags_case{"labels", false, true, "sex,age,value\nmen,young,5\nmen,old,6\nwomen,young,7\nwomen,old,8\n"},
        flags_case{"codes", true, false, "sex,age,value\n1,young,5\n1,old,6\n2,young,7\n2,old,8\n"},
        flags_case{"neither", false, false, ",value\n,5\n,6\n,7\n,8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A table and the exact bytes it converts to. The flags are not part of the case: the test fixes
// both to true, so a label that stands in for a missing code can be seen next to it.
struct conversion_case {
    const char* name;
    std::string px;
    std::string expected;  // with both flags
};

// A failing case is shown by its name, not by the bytes of the object.
void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.name; }

// This suite is instantiated twice below, under the prefixes statements and data_rows. A further
// instantiation needs a prefix of its own.
class conversions : public testing::TestWithParam<conversion_case> {};

TEST_P(conversions, give_exact_bytes) {
    EXPECT_EQ(convert(GetParam().px, true, true), GetParam().expected);
}

// The shortest declaration of a dimension. Without a VALUES list after it, d has one position
// labelled with its own name, so the row is "d,d,1".
const std::string one_dim_header = "STUB=\"d\";\n";

// Where a VALUES list is not taken, d keeps a single position named after itself, so the output
// shrinks to "d,d,1" and the second value is surplus; that is how the spoiled and dropped cases
// show. An empty list that is taken differs: its one position has an empty label, giving ",,1". In
// the joined statement, the text from the first equals sign to the last semicolon loses only its
// outer quotes, so all the rest becomes one dimension name, its inner quotes doubled by the CSV
// escaping.
INSTANTIATE_TEST_SUITE_P(
    statements, conversions,
    testing::Values(
        conversion_case{"list_wrapped_over_lines",
                        one_dim_header + "VALUES(\"d\")=\"a\",\n \"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"first_values_statement_wins",
                        one_dim_header + "VALUES(\"d\")=\"a\";\nVALUES(\"d\")=\"x\",\"y\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\na,a,1\n"},
        conversion_case{"language_tagged_lists_count_for_nothing",
                        one_dim_header + "VALUES[sv](\"d\")=\"x\",\"y\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"blank_after_final_semicolon_spoils_values",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\"; \nDATA=\n1 2\n",
                        "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"blank_around_equals_spoils_values",
                        one_dim_header + "VALUES(\"d\") = \"a\",\"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"blank_inside_name_quotes_is_trimmed",
                        one_dim_header + "VALUES(\" d \")=\"a\",\"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"leading_blank_spoils_values",
                        one_dim_header + " VALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"stub_with_trailing_blank_still_counts",
                        "STUB=\"d\"; \nVALUES(\"d\")=\"a\";\nDATA=\n1\n",
                        "d_code,d_label,value\na,a,1\n"},
        conversion_case{"heading_before_stub_still_comes_after_it",
                        "HEADING=\"h\";\nSTUB=\"s\";\nDATA=\n1\n",
                        "s_code,s_label,h_code,h_label,value\ns,s,h,h,1\n"},
        conversion_case{"two_stub_statements_append",
                        "STUB=\"a\";\nSTUB=\"b\",\"a\";\nDATA=\n1\n",
                        "a_code,a_label,b_code,b_label,a_code_2,a_label_2,value\na,a,b,b,a,a,1\n"},
        conversion_case{"semicolon_in_quoted_text_does_not_end_the_statement",
                        one_dim_header + "VALUES(\"d\")=\"x; y\",\n\"z\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\nx; y,x; y,1\nz,z,2\n"},
        conversion_case{"second_statement_on_a_line_joins_the_first",
                        "STUB=\"d\"; VALUES(\"d\")=\"x\";\nDATA=\n1\n",
                        "\"d\"\"; VALUES(\"\"d\"\")=\"\"x_code\",\"d\"\"; VALUES(\"\"d\"\")=\"\"x_label\",value\n"
                        "\"d\"\"; VALUES(\"\"d\"\")=\"\"x\",\"d\"\"; VALUES(\"\"d\"\")=\"\"x\",1\n"},
        conversion_case{"key_is_everything_before_the_first_equals",
                        " \"STUB\" =\"d\";\nDATA=\n1\n", "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"statement_without_equals_is_dropped",
                        "STUB \"x\";\n" + one_dim_header + "DATA=\n1\n",
                        "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"unfinished_statement_at_data_is_dropped",
                        one_dim_header + "VALUES(\"d\")=\"a\",\nDATA=\n1 2\n",
                        "d_code,d_label,value\nd,d,1\n"},
        conversion_case{"lower_case_or_indented_data_is_not_the_keyword",
                        one_dim_header + "data=\n DATA=\n;\nDATA=\n7\n",
                        "d_code,d_label,value\nd,d,7\n"},
        conversion_case{"empty_values_list_is_stored_and_wins",
                        one_dim_header + "VALUES(\"d\")=;\nVALUES(\"d\")=\"a\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\n,,1\n"},
        conversion_case{"codes_without_labels_give_one_position",
                        one_dim_header + "CODES(\"d\")=\"c1\",\"c2\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\nc1,d,1\n"},
        conversion_case{"codes_shorter_than_labels_give_empty_code_fields",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nCODES(\"d\")=\"1\";\nDATA=\n5 6\n",
                        "d_code,d_label,value\n1,a,5\n,b,6\n"},
        conversion_case{"names_and_labels_are_csv_escaped",
                        "STUB=\"a,b\",q\"x\";\nVALUES(\"a,b\")=\"1,5\";\nDATA=\n7\n",
                        "\"a,b_code\",\"a,b_label\",\"q\"\"x_code\",\"q\"\"x_label\",value\n"
                        "\"1,5\",\"1,5\",\"q\"\"x\",\"q\"\"x\",7\n"},
        conversion_case{"value_list_with_semicolons_inside",
                        one_dim_header + "VALUES(\"d\")=\"a;\",\"b\";\nDATA=\n1 2\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"byte_order_mark_is_not_part_of_the_first_key",
                        "\xEF\xBB\xBFSTUB=\"x\";\n" + one_dim_header + "DATA=\n1\n",
                        "x_code,x_label,d_code,d_label,value\nx,x,d,d,1\n"},
        conversion_case{"non_ascii_and_nul_bytes_pass_unchanged",
                        "STUB=\"\xC3\xA5r\";\nVALUES(\"\xC3\xA5r\")=\"\xE2\x82\xAC\",\"n\0l\";\nDATA=\n1 2\xFF\n"s,
                        "\xC3\xA5r_code,\xC3\xA5r_label,value\n\xE2\x82\xAC,\xE2\x82\xAC,1\nn\0l,n\0l,2\xFF\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows stop at whichever runs out first, cells or values. A lone dot, bare or quoted, gives an
// empty field, while ".." and "-" are kept; a quoted token keeps its quotes, so "1,5" is written
// with three quotes on each side. In "1;2" the 2 is cut off, and the 3 on the next line takes the
// second cell. The literal with \x1f is split before the digits because a hex escape would swallow
// them, and the s suffix keeps the text after an embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    data_rows, conversions,
    testing::Values(
        conversion_case{"values_on_the_data_line_are_data",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nDATA=1 2\n3 4\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"fewer_values_than_cells",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\",\"c\";\nDATA=\n1\n",
                        "d_code,d_label,value\na,a,1\n"},
        conversion_case{"surplus_values_are_dropped",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2 3\n4\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"semicolon_cuts_its_line",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\",\"c\";\nDATA=\n1;2\n3\n",
                        "d_code,d_label,value\na,a,1\nb,b,3\n"},
        conversion_case{"tokens_split_on_posix_blanks_only",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\",\"c\",\"e\";\nDATA=\n1\t2\v3\f4\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\ne,e,4\n"},
        conversion_case{"missing_and_marked_values",
                        one_dim_header +
                            "VALUES(\"d\")=\"a\",\"b\",\"c\",\"e\",\"f\",\"g\";\nDATA=\n. \".\" .. \"..\" - \"1,5\"\n",
                        "d_code,d_label,value\na,a,\nb,b,\nc,c,..\ne,e,\"\"\"..\"\"\"\nf,f,-\ng,g,\"\"\"1,5\"\"\"\n"},
        conversion_case{"long_tokens_with_inner_commas_quotes_and_control_bytes",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\",\"c\",\"e\",\"f\";\nDATA=\n"
                        "\"123456789,12\" abcdefgh\"ij\x01\x7f\xc3\xa9\" x\0y\x1f" "12345678901234567890;9\n"
                        "1234567890123,12345678\t9\n"s,
                        "d_code,d_label,value\na,a,\"\"\"123456789,12\"\"\"\n"
                        "b,b,\"abcdefgh\"\"ij\x01\x7f\xc3\xa9\"\"\"\nc,c,x\0y\x1f" "12345678901234567890\n"
                        "e,e,1234567890123\nf,f,12345678\n"s},
        conversion_case{"quoted_text_with_blanks_falls_apart",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nDATA=\n\"x y\"\n",
                        "d_code,d_label,value\na,a,\"\"\"x\"\nb,b,\"y\"\"\"\n"},
        conversion_case{"blank_lines_yield_nothing",
                        one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nDATA=\n\n   \n1\n\n2\n",
                        "d_code,d_label,value\na,a,1\nb,b,2\n"},
        conversion_case{"no_dimensions_is_one_cell", "DATA=\n\n4 5\n6\n", ",value\n,4\n"},
        conversion_case{"only_the_data_keyword", "DATA=", ",value\n"},
        conversion_case{"odometer_runs_the_last_dimension_fastest",
                        "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"1\",\"2\",\"3\";\nDATA=\n"
                        "1 2 3\n4 5 6\n7\n",
                        "a_code,a_label,b_code,b_label,value\nx,x,1,1,1\nx,x,2,2,2\nx,x,3,3,3\n"
                        "y,y,1,1,4\ny,y,2,2,5\ny,y,3,3,6\n"},
        conversion_case{"empty_label_list_counts_as_one_position",
                        "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=;\nDATA=\n1 2 3\n",
                        "a_code,a_label,b_code,b_label,value\nx,x,,,1\ny,y,,,2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rules of the format that published tables rely on, each shown by the smallest table that
// a reading without the rule gets wrong; with every column and with none.
struct format_rule_case {
    const char* name;
    std::string px;
    std::string both;     // codes and labels
    // With no labels in the lines, this shows just how many values were taken and in what order,
    // which separates a data error from a wrong label.
    std::string neither;  // no dimension columns
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// format_rule_case.
void PrintTo(const format_rule_case& c, std::ostream* os) { *os << c.name; }

class format_rules : public testing::TestWithParam<format_rule_case> {};

// Converts the same table twice, since the number and order of the values must not depend on which
// columns are written.
TEST_P(format_rules, give_the_data_the_table_holds) {
    EXPECT_EQ(convert(GetParam().px, true, true), GetParam().both);
    EXPECT_EQ(convert(GetParam().px, false, false), GetParam().neither);
}

// Built from one_dim_header during dynamic initialisation, which runs in order of definition
// within a source file, so it has to stay below that string. Its three cells leave room for a
// value that a wrong reading would lose or shift.
const std::string labels_abc = one_dim_header + "VALUES(\"d\")=\"a\",\"b\",\"c\";\n";

// A reading that began on the line after the keyword would give a the value 3 in the first table
// instead of 1, and would find no values at all in the second.
INSTANTIATE_TEST_SUITE_P(
    data_line, format_rules,
    testing::Values(
        format_rule_case{"values_after_the_keyword_come_first", labels_abc + "DATA=1 2\n3\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\n", ",value\n,1\n,2\n,3\n"},
        format_rule_case{"data_on_the_keyword_line_alone", labels_abc + "DATA=1 2 3;\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\n", ",value\n,1\n,2\n,3\n"},
        format_rule_case{"blank_after_the_keyword", labels_abc + "DATA= 1\t2\n3\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\n", ",value\n,1\n,2\n,3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// In the stray-quote table, the first NOTE line holds three quotes, so its semicolon counts as
// quoted and the statement runs on. The next line has two quotes of its own and a semicolon after
// them, which ends the statement there and leaves STUB to be read by itself. The doubled quotes of
// the last table add up to six, an even number, so its semicolon is outside quotes at once.
INSTANTIATE_TEST_SUITE_P(
    quotes, format_rules,
    testing::Values(
        format_rule_case{"semicolon_inside_quotes_on_an_unfinished_line",
                         one_dim_header + "VALUES(\"d\")=\"Farming; forestry\",\n\"Fishing\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\nFarming; forestry,Farming; forestry,1\nFishing,Fishing,2\n",
                         ",value\n,1\n,2\n"},
        // counted over the whole statement, the stray quote would swallow STUB as well
        format_rule_case{"stray_quote_holds_only_until_a_line_with_a_semicolon_outside_quotes",
                         "NOTE=\"it\"s\";\nNOTE=\"x\";\nSTUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"},
        format_rule_case{"doubled_quotes_stay_balanced",
                         "NOTE=\"say \"\"hi\"\"\";\nSTUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The order decides which cell a value belongs to, not just the order of the columns. In the first
// table value 2 belongs to s1 and h2; were h to come first, as it does in the text, the same value
// would land on h1 and s2. The second table has no VALUES, so each dimension has one position and
// only the column order is checked.
INSTANTIATE_TEST_SUITE_P(
    stub_and_heading, format_rules,
    testing::Values(
        format_rule_case{"heading_statement_before_stub",
                         "HEADING=\"h\";\nSTUB=\"s\";\nVALUES(\"s\")=\"s1\",\"s2\";\n"
                         "VALUES(\"h\")=\"h1\",\"h2\";\nDATA=\n1 2 3 4\n",
                         "s_code,s_label,h_code,h_label,value\ns1,s1,h1,h1,1\ns1,s1,h2,h2,2\n"
                         "s2,s2,h1,h1,3\ns2,s2,h2,h2,4\n",
                         ",value\n,1\n,2\n,3\n,4\n"},
        format_rule_case{"stubs_then_headings_each_in_file_order",
                         "HEADING=\"h1\";\nSTUB=\"s1\";\nHEADING=\"h2\";\nSTUB=\"s2\";\nDATA=\n1\n",
                         "s1_code,s1_label,s2_code,s2_label,h1_code,h1_label,h2_code,h2_label,value\n"
                         "s1,s1,s2,s2,h1,h1,h2,h2,1\n",
                         ",value\n,1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mark kept at the start would become part of the STUB key, and the table would lose its
// dimension. In the second table the mark is kept as text, so that key is not VALUES: d falls back
// to its own name, and with one cell the value 2 is dropped.
INSTANTIATE_TEST_SUITE_P(
    byte_order_mark, format_rules,
    testing::Values(
        format_rule_case{"mark_before_the_first_statement",
                         "\xEF\xBB\xBF" + one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"},
        format_rule_case{"mark_elsewhere_is_text",
                         one_dim_header + "\xEF\xBB\xBFVALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\nd,d,1\n", ",value\n,1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where no tagged statement counts, the table has no dimensions and thus one cell, so both outputs
// are ",value" and ",1". In the untagged case the tagged forms come first in the text and disagree
// on purpose: had they won, the dimension would be t, or d would have the labels x, y and z.
INSTANTIATE_TEST_SUITE_P(
    default_language, format_rules,
    testing::Values(
        format_rule_case{"tagged_stub_and_values",
                         "LANGUAGE=\"no\";\nSTUB[no]=\"d\";\nVALUES[no](\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"},
        format_rule_case{"tagged_heading_and_codes",
                         "LANGUAGE=\"no\";\nHEADING[no]=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\n"
                         "CODES[no](\"d\")=\"1\",\"2\";\nDATA=\n5 6\n",
                         "d_code,d_label,value\n1,a,5\n2,b,6\n", ",value\n,5\n,6\n"},
        format_rule_case{"untagged_form_wins_wherever_it_stands",
                         "LANGUAGE=\"no\";\nVALUES[no](\"d\")=\"x\",\"y\",\"z\";\nSTUB[no]=\"t\";\n"
                         "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"},
        format_rule_case{"other_languages_count_for_nothing",
                         "LANGUAGE=\"no\";\nSTUB[en]=\"d\";\nVALUES[en](\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         ",value\n,1\n", ",value\n,1\n"},
        format_rule_case{"a_tag_without_a_language_statement_counts_for_nothing",
                         "STUB[no]=\"d\";\nVALUES[no](\"d\")=\"a\",\"b\";\nDATA=\n1 2\n",
                         ",value\n,1\n", ",value\n,1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A string closed at the end of a line and followed by a quote on the next is one text, joined
// without the line break or the indentation: three pieces give the single label abc, and the
// second value is surplus. In the third table the quote that ends the first line opens a string,
// so nothing is joined up and both quotes stay in the label b""c, which the CSV escaping then
// writes with four.
INSTANTIATE_TEST_SUITE_P(
    continued_strings, format_rules,
    testing::Values(
        format_rule_case{"label_continued_on_the_next_line",
                         one_dim_header + "VALUES(\"d\")=\"Total \"\n\"population\",\"b\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\nTotal population,Total population,1\nb,b,2\n",
                         ",value\n,1\n,2\n"},
        format_rule_case{"three_pieces_after_blanks",
                         one_dim_header + "VALUES(\"d\")=\"a\"\n  \"b\"\n\t\"c\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\nabc,abc,1\n", ",value\n,1\n"},
        format_rule_case{"a_quote_that_opens_a_string_does_not_continue_it",
                         one_dim_header + "VALUES(\"d\")=\"a\",b\"\n\"c\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\n\"b\"\"\"\"c\",\"b\"\"\"\"c\",2\n",
                         ",value\n,1\n,2\n"},
        format_rule_case{"a_new_statement_is_no_continuation",
                         one_dim_header + "VALUES(\"d\")=\"a\",\"b\";\n\"NOTE\"=\"x\";\nDATA=\n1 2\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\n", ",value\n,1\n,2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run of commas and blanks counts as one separator, so ",," does not skip a cell and 3 still
// goes to c. Quotes decide whether a comma splits: in the table where a quote stays open at the
// line's end, b and c on the next line are two values because the count starts again there. After
// "1,2;3" the third cell is still free, so it takes the 4.
INSTANTIATE_TEST_SUITE_P(
    commas_in_data, format_rules,
    testing::Values(
        format_rule_case{"comma_separates_values", labels_abc + "DATA=\n1,2,3\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\n", ",value\n,1\n,2\n,3\n"},
        format_rule_case{"comma_and_blanks_are_one_separator", labels_abc + "DATA=\n1, 2 ,,3\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,3\n", ",value\n,1\n,2\n,3\n"},
        format_rule_case{"comma_inside_quotes_stays_in_the_value", labels_abc + "DATA=\n\"1,5\",2\n",
                         "d_code,d_label,value\na,a,\"\"\"1,5\"\"\"\nb,b,2\n",
                         ",value\n,\"\"\"1,5\"\"\"\n,2\n"},
        // quotes are counted from the start of the line, across the blank that splits them
        format_rule_case{"comma_after_a_quote_opened_on_its_line", labels_abc + "DATA=\n\"a b,c\" d\n",
                         "d_code,d_label,value\na,a,\"\"\"a\"\nb,b,\"b,c\"\"\"\nc,c,d\n",
                         ",value\n,\"\"\"a\"\n,\"b,c\"\"\"\n,d\n"},
        format_rule_case{"quotes_are_counted_afresh_on_each_line", labels_abc + "DATA=\n\"a\nb,c\n",
                         "d_code,d_label,value\na,a,\"\"\"a\"\nb,b,b\nc,c,c\n",
                         ",value\n,\"\"\"a\"\n,b\n,c\n"},
        format_rule_case{"semicolon_still_ends_the_values_of_its_line", labels_abc + "DATA=\n1,2;3\n4\n",
                         "d_code,d_label,value\na,a,1\nb,b,2\nc,c,4\n", ",value\n,1\n,2\n,4\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rewrites one table with each kind of line end and expects the bytes that the LF form gives, so
// the output's own line ends do not follow the input's.
TEST(line_ends, cr_and_crlf_convert_like_lf) {
    const std::string lf = sex_age;
    std::string crlf, cr;
    for (const char c : lf) {
        crlf += c == '\n' ? "\r\n"s : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    // Mixes the three kinds in one text: the first line ends in CRLF, the last in CR and those
    // between in LF. The table's last character is a line feed, so the lone CR also stands at the
    // very end of the input, with no byte after it to tell it from a CRLF.
    std::string mixed = lf;
    mixed.replace(mixed.find('\n'), 1, "\r\n");
    mixed.replace(mixed.rfind('\n'), 1, "\r");
    for (const std::string& px : {crlf, cr, mixed}) {
        for (const bool codes : {false, true}) {
            EXPECT_EQ(convert(px, codes, true), convert(lf, codes, true));
        }
    }
}

TEST(line_ends, cr_cr_lf_and_lf_cr_are_two_line_ends) {
    // each gives an empty line between two lines, so the wrapped list still joins up
    for (const std::string ends : {"\r\r\n", "\n\r"}) {
        // The line ends fall inside the list, after the keyword and between the values, so the
        // empty lines they make are met in both metadata and data. The last value has no line end
        // at all.
        const std::string px = one_dim_header + "VALUES(\"d\")=\"a\"," + ends + "\"b\";" + ends +
                               "DATA=" + ends + "1" + ends + "2";
        EXPECT_EQ(convert(px, false, true), "d,value\na,1\nb,2\n");
    }
}

// Caught by hand rather than with EXPECT_THROW, so that both the message and the untouched output
// can be checked.
TEST(errors, missing_data_keyword_fails_before_any_output) {
    // Three ways to lack the keyword: no text at all, DATA= after a blank, and DATA= in lower
    // case.
    for (const std::string& px : {""s, "STUB=\"a\";\n DATA=\n1\n"s, "STUB=\"a\";\ndata=\n"s}) {
        std::istringstream in(px);
        std::ostringstream out;
        try {
            cubeflat::convert_stream_binary(in, out, true, true);
            ADD_FAILURE() << "no error for " << px;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DATA= section not found in PX file");
        }
        // Not even the header may be written, so the keyword has to be found before output starts.
        EXPECT_EQ(out.str(), "");
    }
}

// A stream buffer that accepts `room` bytes and then fails every write.
class failing_buffer : public std::streambuf {
public:
    // The limit is on the total over all writes, not on each one.
    explicit failing_buffer(std::size_t room) : room_(room) {}
    std::string received;

protected:
    // Keeps the part that still fits before it throws: with room for 1000 and 990 received, a
    // write of 100 bytes stores 10 and fails. Taking the smaller of the two counts keeps received
    // from growing past room_, which the unsigned subtraction relies on.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_ - received.size()));
        received.append(s, static_cast<std::size_t>(taken));
        if (taken < n) throw std::runtime_error("device full");
        return taken;
    }
    // The buffer has no put area, so characters written one at a time arrive here; passing them to
    // xsputn puts them under the same limit.
    int_type overflow(int_type c) override {
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::size_t room_;
};

// A standard output stream swallows what its buffer throws and only sets badbit, unless badbit is
// in its exception mask; then the original exception is rethrown. The mask set here is what lets
// the runtime_error out to the caller.
TEST(errors, output_exception_propagates_when_the_stream_asks_for_it) {
    std::string px = one_dim_header + "VALUES(\"d\")=";
    // Each label brings its own comma, so the list has to be closed by the extra label "end". That
    // makes 100001 cells, matched by as many values below, and an output far larger than the
    // sink's room.
    for (int i = 0; i < 100000; ++i) px += "\"l" + std::to_string(i) + "\",";
    px += "\"end\";\nDATA=\n";
    for (int i = 0; i < 100001; ++i) px += "1 ";
    failing_buffer sink(1000);
    std::ostream out(&sink);
    out.exceptions(std::ios_base::badbit);
    std::istringstream in(px);
    EXPECT_THROW(cubeflat::convert_stream_binary(in, out, false, true), std::runtime_error);
    // Exactly the room of the sink: everything before the failure arrived, up to the last byte
    // that fitted.
    EXPECT_EQ(sink.received.size(), 1000u);
    // The header line is 8 characters and the start of the first row 4, so the 12 compared show
    // that the output begins at the beginning.
    EXPECT_EQ(sink.received.substr(0, 12), "d,value\nl0,1");
}

TEST(errors, input_buffer_exception_propagates) {
    // Without a get area, the first attempt to read a character ends in underflow, so the failure
    // comes before any text has been read.
    struct broken_input : std::streambuf {
        int_type underflow() override { throw std::runtime_error("read failed"); }
    } source;
    std::istream in(&source);
    std::ostringstream out;
    EXPECT_THROW(cubeflat::convert_stream_binary(in, out, false, true), std::runtime_error);
    EXPECT_EQ(out.str(), "");
}

TEST(streams, reading_starts_at_the_current_position_and_reads_large_input_whole) {
    // more than the first bulk read, so the rest is read by size
    std::string px = "HEADER TO SKIP\n" + one_dim_header + "VALUES(\"d\")=\"a\";\nDATA=\n";
    // The only value stands behind 300000 blanks, so a read that stops early would leave the table
    // with no rows.
    px += std::string(300000, ' ') + "42\n";
    std::istringstream in(px);
    // Skips the 15 bytes of the first line, its line feed included. That line has no semicolon, so
    // if it were read it would run into the STUB statement and spoil its key.
    in.seekg(15);
    std::ostringstream out;
    cubeflat::convert_stream_binary(in, out, false, true);
    EXPECT_EQ(out.str(), "d,value\na,42\n");
}

// An istream built on a null buffer is in the bad state from the start. The error expected is of
// the type an empty input gives for its missing DATA=.
TEST(streams, a_stream_without_buffer_reads_as_empty) {
    std::istream in(nullptr);
    std::ostringstream out;
    EXPECT_THROW(cubeflat::convert_stream_binary(in, out, false, true), std::runtime_error);
}

TEST(streams, calls_are_independent) {
    const std::string other = "STUB=\"x\",\"y\";\nDATA=\n9\n";
    const std::string alone = convert(other, true, true);
    // Checked against a literal as well, because comparing two conversions alone would miss a
    // fault present in both.
    EXPECT_EQ(alone, "x_code,x_label,y_code,y_label,value\nx,x,y,y,9\n");
    // A table with other dimensions, labels and codes runs in between; anything it left behind
    // would show in the repeat.
    convert(sex_age, true, true);
    EXPECT_EQ(convert(other, true, true), alone);
}

// Uses the codes-only flags, so swapping the two on the way through either function would change
// the result.
TEST(streams, text_in_memory_converts_like_a_stream) {
    std::ostringstream out;
    cubeflat::convert_text(sex_age, out, true, false);
    EXPECT_EQ(out.str(), convert(sex_age, true, false));
}

TEST(large, million_label_statement_on_one_line) {
    // about 12 MB in a single statement: must convert with the default stack, in linear time
    constexpr int labels = 1000000;
    std::string px = "STUB=\"big\";\nVALUES(\"big\")=";
    std::string expected = "big,value\n";
    for (int i = 0; i < labels; ++i) {
        const std::string label = "label " + std::to_string(i);
        // Only the last label is followed by a line end, which keeps the whole list on one line.
        px += "\"" + label + "\"" + (i + 1 < labels ? "," : ";\n");
    }
    px += "DATA=\n";
    for (int i = 0; i < labels; ++i) {
        // Ten values to a line, repeating every 97. As 97 is not a multiple of 10, a lost or
        // doubled value or line shifts the sequence and breaks the comparison.
        px += std::to_string(i % 97) + (i % 10 == 9 ? "\n" : " ");
        expected += "label " + std::to_string(i) + "," + std::to_string(i % 97) + "\n";
    }
    // Guards the point of the test: if the labels were shortened or their number cut, this would
    // stop it before it passed on a small input.
    ASSERT_GT(px.size(), 12u * 1000 * 1000);
    EXPECT_EQ(convert(px, false, true), expected);
}

TEST(large, long_list_wrapped_over_many_lines) {
    constexpr int labels = 200000;
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < labels; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < labels ? ",\r\n" : ";\r\n");
    // One code for 200000 labels: the first row has the code c and the rest have an empty code
    // field.
    px += "CODES(\"d\")=\"c\";\r\nDATA=\r\n";
    for (int i = 0; i < labels; ++i) px += "1\r\n";
    const std::string out = convert(px, true, true);
    // The header is 21 characters and the first row 6, which leaves 3 for the start of the second
    // row, where the code is already empty.
    EXPECT_EQ(out.substr(0, 30), "d_code,d_label,value\nc,0,1\n,1,");
    // The last label is 199999 and no row follows it, so none was lost along the wrapped lines.
    EXPECT_EQ(out.substr(out.size() - 11), "\n,199999,1\n");
}

TEST(large, lines_far_longer_than_the_table_convert_in_pieces) {
    // a dimension named three times with a 40 kB label: every line holds it twice or more,
    // far past the line buffer, and is written without being held whole
    const std::string label(40000, 'x');
    const std::string px = "STUB=\"a\",\"a\",\"b\";\nVALUES(\"a\")=\"" + label +
                           "\",\"y\";\nVALUES(\"b\")=\"1\",\"2\";\nDATA=\n1 2 3 4 5 6 7 8 9\n";
    // The repeated name gets the suffix _2 in the header to keep the column names apart.
    std::string expected = "a,a_2,b,value\n";
    int value = 1;
    // The two columns named a move independently, like separate dimensions, so rows with the long
    // label in one and y in the other are expected too. Two positions in each of three dimensions
    // make 8 rows, and the ninth value in the table is surplus.
    for (const std::string& first : {label, std::string("y")}) {
        for (const std::string& second : {label, std::string("y")}) {
            for (const char* third : {"1", "2"}) {
                expected += first + "," + second + "," + third + "," + std::to_string(value++) + "\n";
            }
        }
    }
    EXPECT_EQ(convert(px, false, true), expected);
}

TEST(threads, conversions_run_at_once_on_several_threads) {
    const std::string expected = convert(sex_age, true, true);
    // Sized before the threads start and not resized after, since each thread holds a reference to
    // its own element. No two threads write the same string, so no lock is needed.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
        threads.emplace_back([&result] {
            // Repeated so that the threads overlap; only the result of the last round is kept and
            // compared. An exception here would end the whole process, as nothing catches it on
            // the thread.
            for (int i = 0; i < 200; ++i) result = convert(sex_age, true, true);
        });
    }
    // All threads have to be joined before the results are read, and before the vector of threads
    // is destroyed.
    for (std::thread& t : threads) t.join();
    for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
