// Tests of the text utilities: trimming, quoted-list splitting and CSV escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils.hpp"

using namespace cubeflat_utils;
using namespace std::string_literals;

namespace {

struct trim_case {
    std::string input;
    std::string expected;
};

class trimming : public testing::TestWithParam<trim_case> {};

TEST_P(trimming, trim_view_and_normalize_agree) {
    const trim_case& c = GetParam();
    EXPECT_EQ(std::string(trim_view(c.input)), c.expected);
    EXPECT_EQ(normalize(c.input), c.expected);
    EXPECT_EQ(normalize(normalize(c.input)), c.expected) << "normalize is idempotent";
}

INSTANTIATE_TEST_SUITE_P(
    cases, trimming,
    testing::Values(trim_case{"", ""}, trim_case{";", ""}, trim_case{"\"\"", ""},
                    trim_case{" \";", ""}, trim_case{"name\"; \"", "name"},
                    trim_case{"\"Region\"", "Region"},
                    trim_case{"  \"age group\";", "age group"},
                    trim_case{"\"a\",\"b\"", "a\",\"b"},
                    trim_case{"\t\"name\"", "\t\"name"},
                    trim_case{"\"x\r\"", "x\r"},
                    trim_case{"\"\xc3\x85land\xc3\xa5\"", "\xc3\x85land\xc3\xa5"},
                    trim_case{"a \"inner\"; b", "a \"inner\"; b"}));

TEST(trimming, view_points_into_its_argument) {
    const std::string text = "  \"abc\" ";
    const std::string_view trimmed = trim_view(text);
    EXPECT_EQ(trimmed.data(), text.data() + 3);
    EXPECT_EQ(trimmed.size(), 3u);
}

struct split_case {
    std::string input;
    std::vector<std::string> expected;
};

class list_splitting : public testing::TestWithParam<split_case> {};

TEST_P(list_splitting, gives_trimmed_non_empty_items) {
    const split_case& c = GetParam();
    EXPECT_EQ(split_quoted_list(c.input), c.expected);
    const auto views = split_quoted_list_sv(c.input);
    ASSERT_EQ(views.size(), c.expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(std::string(views[i]), c.expected[i]);
}

INSTANTIATE_TEST_SUITE_P(
    cases, list_splitting,
    testing::Values(
        split_case{"", {}},
        split_case{"\"1990\",\"1991\",\"1992\"", {"1990", "1991", "1992"}},
        split_case{"\"a, b\",\"c\"", {"a, b", "c"}},
        split_case{"\"a\",\"\",\"b\"", {"a", "b"}},
        split_case{"a,,b,", {"a", "b"}},
        split_case{"\"a\", \" ;\" ,\"b\"", {"a", "b"}},
        split_case{" \"a\" , \"b\";", {"a", "b"}},
        split_case{"plain text,other", {"plain text", "other"}},
        split_case{"\t\"a\",\"b\"", {"\t\"a", "b"}},
        split_case{"\"say \"\"hi\"\"\"", {"say \"\"hi"}},
        split_case{"\"a\",\"open, b,c", {"a", "open, b,c"}},
        split_case{"\"x\"\n,\"y\"", {"x\"\n", "y"}}));

struct escape_case {
    std::string field;
    std::string expected;
};

class csv_escaping : public testing::TestWithParam<escape_case> {};

TEST_P(csv_escaping, quotes_only_on_comma_line_feed_or_quote) {
    EXPECT_EQ(csv_escape(GetParam().field), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, csv_escaping,
    testing::Values(escape_case{"", ""}, escape_case{" a; b\t\r ", " a; b\t\r "},
                    escape_case{",", "\",\""}, escape_case{"\"", "\"\"\"\""},
                    escape_case{"a\"b", "\"a\"\"b\""}, escape_case{"a\nb", "\"a\nb\""},
                    escape_case{"a\rb", "a\rb"},
                    escape_case{"K\xc3\xb8" "benhavn, By", "\"K\xc3\xb8" "benhavn, By\""},
                    escape_case{"nul\0byte"s, "nul\0byte"s}));

}  // namespace
