// Tests of the text utilities: trimming, quoted-list splitting, CSV escaping and shown text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "utils.hpp"

using namespace cubeflat_utils;
using namespace std::string_literals;

namespace {

// Checks the string helpers of utils.hpp against tables of cases. A table's row type holds a name,
// the input and the expected result; a fixture class takes the row as its parameter, a TEST_P body
// makes the checks, and an INSTANTIATE call supplies the rows and turns the name into part of the
// test's name. Names must therefore be unique within a table and hold only letters, digits and
// underscores. The cases share no state, so they can run alone or in any order.
struct trim_case {
    const char* name;
    std::string input;
    std::string expected;
};

// A failing case is shown by its name, not by the bytes of the object.
void PrintTo(const trim_case& c, std::ostream* os) { *os << c.name; }

class trimming : public testing::TestWithParam<trim_case> {};

// Both functions must give the same bytes for a row. Normalizing twice shows that nothing
// trimmable is left at either end after one pass.
TEST_P(trimming, trim_view_and_normalize_agree) {
    const trim_case& c = GetParam();
    EXPECT_EQ(std::string(trim_view(c.input)), c.expected);
    EXPECT_EQ(normalize(c.input), c.expected);
    EXPECT_EQ(normalize(normalize(c.input)), c.expected) << "normalize is idempotent";
}

// Blanks, double quotes and semicolons come off the ends in whatever mix they stand: name"; "
// loses its last four bytes. Another byte ends the trimming, so a leading tab also protects the
// quote behind it, while the closing quote of the same text still goes. Only the ends are touched:
// "a","b" becomes a","b.
INSTANTIATE_TEST_SUITE_P(
    cases, trimming,
    testing::Values(trim_case{"empty", "", ""}, trim_case{"lone_semicolon", ";", ""}, trim_case{"empty_quotes", "\"\"", ""},
                    trim_case{"only_trim_bytes", " \";", ""}, trim_case{"trailing_quote_semicolon_blank", "name\"; \"", "name"},
                    trim_case{"quoted_name", "\"Region\"", "Region"},
                    trim_case{"blanks_quotes_and_semicolon", "  \"age group\";", "age group"},
                    trim_case{"inner_quotes_stay", "\"a\",\"b\"", "a\",\"b"},
                    trim_case{"tab_is_not_trimmed", "\t\"name\"", "\t\"name"},
                    trim_case{"carriage_return_stays", "\"x\r\"", "x\r"},
                    trim_case{"non_ascii", "\"\xc3\x85land\xc3\xa5\"", "\xc3\x85land\xc3\xa5"},
                    trim_case{"inner_quotes_and_semicolon_stay", "a \"inner\"; b", "a \"inner\"; b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name of the fixture, because the parameterized tests run under the
// suite name cases/trimming.
TEST(trimming, view_points_into_its_argument) {
    const std::string text = "  \"abc\" ";
    const std::string_view trimmed = trim_view(text);
    // Two blanks and the opening quote stand before abc, hence offset 3. Comparing addresses
    // proves that nothing was copied, so the view is good only while text lives.
    EXPECT_EQ(trimmed.data(), text.data() + 3);
    EXPECT_EQ(trimmed.size(), 3u);
}

// Rows of this type serve two fixtures, one for each way of treating quoted empty strings.
struct split_case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

// A failing case is shown by its name, not by the bytes of the object.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class list_splitting : public testing::TestWithParam<split_case> {};

TEST_P(list_splitting, gives_trimmed_non_empty_items) {
    const split_case& c = GetParam();
    EXPECT_EQ(split_quoted_list(c.input), c.expected);
    const auto views = split_quoted_list_sv(c.input);
    // ASSERT ends the test here on a wrong count; going on would let the loop index past the end
    // of the shorter list.
    ASSERT_EQ(views.size(), c.expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(std::string(views[i]), c.expected[i]);
}

// Has its own rows because the same input gives another result in this mode: "A","","B" has three
// items here and two by default. A piece counts as a quoted empty string only if it is a single
// string, so the four quotes in """","b" are dropped and b alone remains.
class quoted_empty_strings_kept : public testing::TestWithParam<split_case> {};

TEST_P(quoted_empty_strings_kept, as_positions) {
    const split_case& c = GetParam();
    EXPECT_EQ(split_quoted_list(c.input, empty_strings::kept), c.expected);
    // For the views only the count is compared; the contents are checked through the call above.
    EXPECT_EQ(split_quoted_list_sv(c.input, empty_strings::kept).size(), c.expected.size());
}

// A comma splits only outside quotes, so "a, b","c" gives two items, and after an unclosed quote
// no comma splits any more. Doubled quotes get no special meaning: "say ""hi""" loses one quote in
// front and three at the end, which leaves say ""hi. In the last row the line feed ends the
// trimming, so the quote before it stays in the item.
INSTANTIATE_TEST_SUITE_P(
    cases, list_splitting,
    testing::Values(
        split_case{"empty", "", {}},
        split_case{"quoted_years", "\"1990\",\"1991\",\"1992\"", {"1990", "1991", "1992"}},
        split_case{"comma_inside_quotes", "\"a, b\",\"c\"", {"a, b", "c"}},
        split_case{"empty_item_dropped", "\"a\",\"\",\"b\"", {"a", "b"}},
        split_case{"unquoted_with_empty_items", "a,,b,", {"a", "b"}},
        split_case{"item_of_only_trim_bytes_dropped", "\"a\", \" ;\" ,\"b\"", {"a", "b"}},
        split_case{"blanks_and_final_semicolon", " \"a\" , \"b\";", {"a", "b"}},
        split_case{"unquoted_items_with_blanks", "plain text,other", {"plain text", "other"}},
        split_case{"tab_is_kept", "\t\"a\",\"b\"", {"\t\"a", "b"}},
        split_case{"doubled_quotes_are_not_escapes", "\"say \"\"hi\"\"\"", {"say \"\"hi"}},
        split_case{"unclosed_quote_runs_to_the_end", "\"a\",\"open, b,c", {"a", "open, b,c"}},
        split_case{"line_feed_inside_quotes", "\"x\"\n,\"y\"", {"x\"\n", "y"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Label and code lists keep a piece that is one quoted string, even when trimming leaves it
// empty: it is a position. Pieces without quotes are still dropped.
INSTANTIATE_TEST_SUITE_P(
    cases, quoted_empty_strings_kept,
    testing::Values(
        split_case{"empty_label_between_two", "\"A\",\"\",\"B\"", {"A", "", "B"}},
        split_case{"blank_label", "\"A\",\" \",\"B\"", {"A", "", "B"}},
        split_case{"only_trim_bytes_in_quotes", "\"a\", \" ;\" ,\"b\"", {"a", "", "b"}},
        split_case{"empty_label_first_and_last", "\"\",\"x\",\"\";", {"", "x", ""}},
        split_case{"trailing_comma_and_doubled_comma_dropped", "\"a\",,\"b\",", {"a", "b"}},
        split_case{"unquoted_pieces_dropped", "a, ,b", {"a", "b"}},
        split_case{"two_strings_in_one_piece_are_not_one", "\"\"\"\",\"b\"", {"b"}},
        split_case{"empty_list", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected value is the zero-based offset of the equals sign, which is also the length of the
// key before it, or npos if there is none.
struct key_end_case {
    const char* name;
    std::string statement;
    std::size_t expected;
};

// gtest finds this overload through the namespace of its argument, so it has to stay beside the
// type.
void PrintTo(const key_end_case& c, std::ostream* os) { *os << c.name; }

class statement_keys : public testing::TestWithParam<key_end_case> {};

TEST_P(statement_keys, end_at_the_first_equals_sign_outside_quotes) {
    EXPECT_EQ(key_end(GetParam().statement), GetParam().expected);
}

// In KEYS("=eq")=VALUES; the sign at offset 6 is inside quotes and is passed over, so the answer
// is 11. With two sub-keys the signs at 11 and 17 are passed over and 21 is found.
INSTANTIATE_TEST_SUITE_P(
    cases, statement_keys,
    testing::Values(key_end_case{"plain", "TITLE=\"a=b\";", 5},
                    key_end_case{"sub_key_with_equals", "KEYS(\"=eq\")=VALUES;", 11},
                    key_end_case{"two_sub_keys_with_equals", "CELLNOTE(\"a=1\",\"b=2\")=\"x\";", 21},
                    key_end_case{"tag_and_sub_key", "NOTE[sv](\"x=y\")=\"z\";", 15},
                    key_end_case{"none_outside_quotes", "NOTE(\"x=y\");", std::string::npos},
                    key_end_case{"none_at_all", "NOTE;", std::string::npos}),
    [](const auto& info) { return std::string(info.param.name); });

struct escape_case {
    const char* name;
    std::string field;
    std::string expected;
};

// A failing case is shown by its name, not by the bytes of the object.
void PrintTo(const escape_case& c, std::ostream* os) { *os << c.name; }

class csv_escaping : public testing::TestWithParam<escape_case> {};

// An escaped field is wrapped in quotes and its own quotes are doubled: a"b becomes "a""b", and a
// lone quote becomes four. A carriage return alone does not cause quoting.
TEST_P(csv_escaping, quotes_only_on_comma_line_feed_or_quote) {
    EXPECT_EQ(csv_escape(GetParam().field), GetParam().expected);
}

// The literal is broken after \xb8 because a hex escape swallows following hex digits, and b and e
// are such digits. The s suffix keeps the bytes after the NUL; without it both sides would end at
// nul and the row would test nothing.
INSTANTIATE_TEST_SUITE_P(
    cases, csv_escaping,
    testing::Values(escape_case{"empty", "", ""}, escape_case{"blanks_semicolon_tab_and_cr_stay_plain", " a; b\t\r ", " a; b\t\r "},
                    escape_case{"comma", ",", "\",\""}, escape_case{"lone_quote", "\"", "\"\"\"\""},
                    escape_case{"inner_quote", "a\"b", "\"a\"\"b\""}, escape_case{"line_feed", "a\nb", "\"a\nb\""},
                    escape_case{"carriage_return_stays_plain", "a\rb", "a\rb"},
                    escape_case{"non_ascii_with_comma", "K\xc3\xb8" "benhavn, By", "\"K\xc3\xb8" "benhavn, By\""},
                    escape_case{"nul_byte", "nul\0byte"s, "nul\0byte"s}),
    [](const auto& info) { return std::string(info.param.name); });

struct shown_case {
    const char* name;
    std::string text;
    std::size_t most;
    std::string expected;
};

void PrintTo(const shown_case& c, std::ostream* os) { *os << c.name; }

class shown_text_of_a_table : public testing::TestWithParam<shown_case> {};

TEST_P(shown_text_of_a_table, escapes_what_a_terminal_would_act_on_and_is_cut) {
    const shown_case& c = GetParam();
    const std::string shown = shown_text(c.text, c.most);
    EXPECT_EQ(shown, c.expected);
    EXPECT_LE(shown.size(), c.most);
    // High bytes fail whether char is signed (negative) or unsigned (above 0x7E). The cast prints
    // a number instead of the raw byte.
    for (const char byte : shown) EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E) << static_cast<int>(byte);
}

// The limit counts the three dots, so 201 letters at limit 200 keep 197. An escape is kept whole
// or left out: after 195 letters, \x01 would end at 199, past 197, so the result is 198 bytes
// long. Doubling the backslash tells a written \x1B from an escaped byte.
INSTANTIATE_TEST_SUITE_P(
    cases, shown_text_of_a_table,
    testing::Values(
        shown_case{"plain_name_unchanged", "windows-1252", 200, "windows-1252"},
        shown_case{"escape_sequence", "\x1b[31mred\x1b[0m", 200, "\\x1B[31mred\\x1B[0m"},
        shown_case{"line_ends_tab_and_nul", "a\r\n\tb\0c"s, 200, "a\\x0D\\x0A\\x09b\\x00c"},
        shown_case{"delete_and_high_bytes", "\x7f\xc2\x9b\xff", 200, "\\x7F\\xC2\\x9B\\xFF"},
        shown_case{"backslash_doubled", "a\\x1B", 200, "a\\\\x1B"},
        shown_case{"exactly_at_the_limit", std::string(200, 'a'), 200, std::string(200, 'a')},
        shown_case{"one_byte_over_the_limit", std::string(201, 'a'), 200, std::string(197, 'a') + "..."},
        shown_case{"escape_not_split_by_the_cut", std::string(195, 'a') + "\x01" + "bcdef", 200,
                   std::string(195, 'a') + "..."},
        shown_case{"escapes_over_the_limit", std::string(51, '\x01'), 200,
                   [] {
                       // 51 escapes of four bytes make 204, over the limit. 49 of them take 196
                       // and the dots bring that to 199; a 50th would leave no room for the dots.
                       std::string s;
                       for (int i = 0; i < 49; ++i) s += "\\x01";
                       return s + "...";
                   }()},
        shown_case{"long_text_cut", std::string(1 << 20, 'z'), 10, "zzzzzzz..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
