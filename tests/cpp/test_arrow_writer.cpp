// Tests of the Arrow column writer: number tokens, column names, the C structures of the
// schema, batches and stream, their release callbacks and the stream's errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/arrow_writer.hpp"
#include "engine/cell_scanner.hpp"
#include "engine/value_tokens.hpp"
#include "test_support.hpp"

using namespace cubeflat_engine;

namespace {

using test_support::is_valid;
using test_support::rows_of;
using test_support::text_at;

// --- numbers -----------------------------------------------------------------------------

struct number_case {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // may hold letters, digits and underscores and has to be unique within its suite.
    const char* name;
    std::string text;
    bool is_number;
    double value;  // when is_number
};

// googletest finds this by argument-dependent lookup and prints a failed parameter with it.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const number_case& c, std::ostream* os) { *os << c.name; }

// The plain TESTs further down use the same suite name. They do not mix with this fixture, because
// parameterized tests are registered with the instantiation's prefix, as cases/number_tokens.
class number_tokens : public testing::TestWithParam<number_case> {};

TEST_P(number_tokens, are_told_from_symbols_and_parsed_to_the_nearest_double) {
    const number_case& c = GetParam();
    // No row of the table has this result, so a refused token that still wrote to its output is
    // seen in the check below.
    double value = -12345.0;
    ASSERT_EQ(parse_number(c.text, value), c.is_number);
    if (!c.is_number) {
        EXPECT_EQ(value, -12345.0) << "a symbol leaves the value alone";
        return;
    }
    // An infinity has one bit pattern per sign, and == already tells inf from -inf, so a plain
    // comparison is enough for it.
    if (std::isinf(c.value)) {
        EXPECT_EQ(value, c.value);
    } else {
        // Comparing bits tells -0.0 from 0.0, which == calls equal: "-0" read as 0.0 would pass a
        // plain EXPECT_EQ. It also allows no error in the last place, so the nearest double is the
        // one result that passes.
        EXPECT_EQ(std::memcmp(&value, &c.value, sizeof value), 0)
            << "bits differ: got " << value << ", sign " << std::signbit(value);
    }
}

constexpr double inf = std::numeric_limits<double>::infinity();

// The rounding rows sit around 2^53 = 9007199254740992, where neighbouring doubles are 2 apart.
// 9007199254740993 lies exactly halfway and goes to the even ...992, while the same digits
// followed by .0000000001 are just above halfway and go to ...994. Overflow and underflow are
// still numbers, giving an infinity or a signed zero, whereas the words inf and nan are symbols.
INSTANTIATE_TEST_SUITE_P(
    cases, number_tokens,
    testing::Values(
        number_case{"integer", "306443", true, 306443.0},
        number_case{"negative", "-17", true, -17.0},
        number_case{"plus_sign", "+5", true, 5.0},
        number_case{"decimal_nearest_double", "0.1", true, 0.1},
        number_case{"fifteen_digits", "123456789012345", true, 123456789012345.0},
        number_case{"fifteen_digits_all_after_the_point", ".123456789012345", true, 0.123456789012345},
        number_case{"sixteen_digits", "1234567890123456", true, 1234567890123456.0},
        number_case{"many_leading_zeros", "0.00000000000000000000000001", true, 1e-26},
        number_case{"halfway_rounds_to_even", "9007199254740993", true, 9007199254740992.0},
        number_case{"just_above_halfway_rounds_up", "9007199254740993.0000000001", true,
                    9007199254740994.0},
        number_case{"point_without_fraction", "5.", true, 5.0},
        number_case{"fraction_without_integer", ".5", true, 0.5},
        number_case{"negative_fraction", "-.25", true, -0.25},
        number_case{"exponent", "1.5e3", true, 1500.0},
        number_case{"capital_exponent_with_sign", "25E-1", true, 2.5},
        number_case{"negative_zero_keeps_its_sign", "-0", true, -0.0},
        number_case{"leading_zeros", "007", true, 7.0},
        number_case{"smallest_subnormal", "4.9e-324", true, 4.9406564584124654e-324},
        number_case{"overflow_is_infinity", "1e999", true, inf},
        number_case{"long_integer_overflow_is_infinity", std::string(400, '9'), true, inf},
        number_case{"negative_overflow", "-1e999", true, -inf},
        number_case{"underflow_is_zero", "1e-400", true, 0.0},
        number_case{"small_digits_underflow", "0.000000000000000000001e-320", true, 0.0},
        number_case{"negative_underflow_is_negative_zero", "-1e-400", true, -0.0},
        number_case{"huge_exponent_digits", "1e99999999999999999999999", true, inf},
        number_case{"huge_negative_exponent_digits", "5e-99999999999999999999999", true, 0.0},
        number_case{"zero_with_huge_exponent", "0e99999", true, 0.0},
        number_case{"empty", "", false, 0},
        number_case{"lone_dot", ".", false, 0},
        number_case{"dots", "..", false, 0},
        number_case{"dash_nil", "-", false, 0},
        number_case{"lone_plus", "+", false, 0},
        number_case{"two_signs", "+-5", false, 0},
        number_case{"sign_then_dot_only", "-.", false, 0},
        number_case{"exponent_without_digits", "1e", false, 0},
        number_case{"exponent_sign_without_digits", "1e+", false, 0},
        number_case{"exponent_only", "e5", false, 0},
        number_case{"two_points", "1.2.3", false, 0},
        number_case{"comma_decimal", "1,5", false, 0},
        number_case{"inner_blank", "1 5", false, 0},
        number_case{"trailing_letter", "12a", false, 0},
        number_case{"infinity_word", "inf", false, 0},
        number_case{"negative_infinity_word", "-infinity", false, 0},
        number_case{"nan_word", "nan", false, 0},
        number_case{"hexadecimal", "0x1A", false, 0},
        number_case{"still_quoted", "\"5\"", false, 0},
        number_case{"arabic_indic_digit", "\xD9\xA1", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Short decimals take a path of their own; whatever the path, the double is the one that
// from_chars, which rounds correctly, gives for the same digits.
TEST(number_tokens, agree_with_from_chars_on_generated_decimals) {
    // The seed is fixed, and values are drawn with % rather than with a standard distribution,
    // whose results differ between libraries. So the same tokens are generated on each run and a
    // failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        const int digits = 1 + static_cast<int>(random() % 20);
        // The remainder is 0 to digits + 1, so the point is -1 to digits. With three digits, 0
        // gives ".123", 2 gives "12.3", 3 gives "123." and -1 gives "123".
        const int point = static_cast<int>(random() % (digits + 2)) - 1;  // -1: no point
        for (int i = 0; i < digits; ++i) {
            if (i == point) text += '.';
            text += static_cast<char>('0' + random() % 10);
        }
        // The loop writes a point in front of digit i and stops at digits - 1, so a point after
        // the last digit has to be added here.
        if (point == digits) text += '.';
        double expected = 0;
        // The token has no sign, no exponent and at most 20 digits, so it can neither overflow nor
        // underflow, and the returned error code needs no check.
        std::from_chars(text.data(), text.data() + text.size(), expected);
        double got = -1;
        ASSERT_TRUE(parse_number(text, got)) << text;
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << text;
        ASSERT_TRUE(parse_number("-" + text, got)) << text;
        // This comparison is by value, so a zero of either sign passes. The sign of "-0" is
        // checked by the bit comparison in the table above.
        ASSERT_EQ(got, -expected) << text;
    }
}

// A value of at most eight bytes is read by a shortcut that loads eight bytes at once; it
// must take exactly the digits with at most one point among them, give parse_number's
// double, and never let the bytes after the token change it.
TEST(number_tokens, read_by_the_eight_byte_shortcut_agree_with_parse_number) {
    std::mt19937_64 random(20261217);
    // Of the 48 characters 40 are digits and two are points, so plain numbers come up often at all
    // eight lengths, while the other six characters give tokens that must be refused.
    const std::string alphabet = "0123456789012345678901234567890123456789..-+e\" a";
    for (int round = 0; round < 300000; ++round) {
        const std::size_t length = 1 + random() % 8;
        std::string bytes;
        // Eight more bytes follow the token, so that loading eight at once stays inside the string
        // even for a token of one byte. They are random and may be digits or points themselves,
        // which would change the result if they were not masked off.
        for (std::size_t i = 0; i < length + 8; ++i) {
            bytes += i < length ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        }
        const std::string_view token(bytes.data(), length);
        std::size_t digits = 0;
        std::size_t points = 0;
        for (const char c : token) {
            digits += c >= '0' && c <= '9';
            points += c == '.';
        }
        // The rule is worked out here without the shortcut's own code. ".5" has one digit and one
        // point in two bytes and is plain; "." has no digit; "-5" counts one of its two bytes and
        // fails the sum; "1.2.3" fails the limit on points.
        const bool plain = digits >= 1 && digits + points == length && points <= 1;
        // The two start from different values, so if both functions returned true without writing
        // a result, the bit comparison would still fail.
        double quick = -1;
        double full = -2;
        ASSERT_EQ(parse_short_number(bytes.data(), length, quick), plain) << token;
        if (!plain) continue;
        ASSERT_TRUE(parse_number(token, full)) << token;
        ASSERT_EQ(std::memcmp(&quick, &full, sizeof quick), 0) << token;
    }
    double value = 0;
    EXPECT_FALSE(parse_short_number("123456789", 9, value)) << "nine bytes are for parse_number";
    // The length decides, not the bytes: digits are there to be read, but a token of length zero
    // holds none and is refused.
    EXPECT_FALSE(parse_short_number("12345678", 0, value));
    // The largest value of eight digits, and then the one with the most decimals that eight bytes
    // can hold, are the two ends of the shortcut's range.
    ASSERT_TRUE(parse_short_number("99999999", 8, value));
    EXPECT_EQ(value, 99999999.0);
    ASSERT_TRUE(parse_short_number(".0000001", 8, value));
    EXPECT_EQ(value, 1e-7);
}

// A value of nine to sixteen bytes is read as two runs of eight: it must take exactly the
// tokens of at most 15 digits whose point, if any, stands among the last eight bytes, give
// parse_number's double, and leave every other token (a point early, a sixteenth digit, a
// sign or a symbol) to parse_number.
TEST(number_tokens, read_as_two_runs_of_eight_bytes_agree_with_parse_number) {
    std::mt19937_64 random(20261218);
    const std::string alphabet = "01234567890123456789012345678901234567890123456789.";
    for (int round = 0; round < 300000; ++round) {
        // Lengths run from 1 to 17, past both limits. A token of 17 bytes can't be plain, since 15
        // digits and one point make 16, so that length checks that the reader refuses what is too
        // long.
        const std::size_t length = 1 + random() % 17;
        std::string bytes;
        for (std::size_t i = 0; i < length + 8; ++i) {
            const bool odd = random() % 64 == 0;  // now and then a byte no number holds there
            const char other = "-e\"\x01"[random() % 4];
            bytes += i >= length ? static_cast<char>(random()) : odd ? other : alphabet[random() % alphabet.size()];
        }
        const std::string_view token(bytes.data(), length);
        std::size_t digits = 0;
        std::size_t points = 0;
        std::size_t last_point = 0;
        for (std::size_t i = 0; i < length; ++i) {
            digits += token[i] >= '0' && token[i] <= '9';
            if (token[i] == '.') {
                ++points;
                last_point = i;
            }
        }
        // Up to eight bytes the point may stand anywhere. Beyond that its index must lie in the
        // last eight: in "12345678.9012345" it is 8 of 16 bytes, and 8 + 8 >= 16 holds, while in
        // "1.23456789" it is 1 of 10 bytes, and 1 + 8 < 10 leaves the token to parse_number.
        const bool plain = digits >= 1 && digits + points == length && points <= 1 &&
                           (length <= 8 || (digits <= 15 && (points == 0 || last_point + 8 >= length)));
        double quick = -1;
        double full = -2;
        ASSERT_EQ(parse_plain_number(bytes.data(), length, quick), plain) << token;
        if (!plain) continue;
        ASSERT_TRUE(parse_number(token, full)) << token;
        ASSERT_EQ(std::memcmp(&quick, &full, sizeof quick), 0) << token;
    }
    double value = 0;
    // Fifteen nines are below 2^53, so the digits taken as one integer are still exact in a
    // double. Sixteen digits can exceed it, as the refused 9007199254740993 does.
    ASSERT_TRUE(parse_plain_number("999999999999999", 15, value));
    EXPECT_EQ(value, 999999999999999.0);
    ASSERT_TRUE(parse_plain_number("12345678.9012345", 16, value));
    EXPECT_EQ(value, 12345678.9012345);
    EXPECT_FALSE(parse_plain_number("9007199254740993", 16, value)) << "sixteen digits are for parse_number";
    EXPECT_FALSE(parse_plain_number("1.23456789", 10, value)) << "a point before the last eight bytes";
}

// A batch's value slots, for the sink tests.
struct value_slots {
    // Values and symbols start at -7, so a slot that was not written can be told from one that
    // was. The bitmaps start at zero, and rows / 8 + 1 bytes cover the rows with at least one byte
    // even for none: 8 rows get 2 bytes, 20 rows get 3.
    explicit value_slots(std::size_t rows)
        : values(rows, -7), symbols(rows, -7), value_valid(rows / 8 + 1), symbol_valid(rows / 8 + 1) {}
    // The result points into this object's vectors, so the object has to outlive the sink that
    // uses it and the vectors must not be resized meanwhile. The first member stays empty because
    // the sinks here are made from an empty list of dimension plans.
    cell_slots slots() { return {{}, values.data(), value_valid.data(), symbols.data(), symbol_valid.data()}; }
    std::vector<double> values;
    std::vector<std::int32_t> symbols;
    std::vector<std::uint8_t> value_valid;
    std::vector<std::uint8_t> symbol_valid;
};

// add_values, fed by the token windows and their shapes, writes what add_value writes cell
// by cell: the same values (bit for bit), symbols and both bitmaps, from rows that begin
// inside a bitmap byte and after whole ones, with more cells asked for than the text holds,
// so that the value bits set ahead of the cells are cleared again past the last. The
// symbols are many and short, so that they crowd the sink's recent ones, and some differ
// only in a byte past another's end (a zero byte, a quote) or in their quotes; the numbers
// run up to 16 bytes, and past 15 digits. A sink that keeps no symbols writes the same but
// for the symbols' indices, each the null slot, and makes no dictionary.
TEST(cell_sink, add_values_writes_what_add_value_writes) {
    std::mt19937_64 random(1812);
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes: "a\0"s has two bytes, whereas the bare literal would end
    // at the zero and become a second "a". Only one piece contains a blank, which the choice of
    // capacity below relies on.
    const std::string pieces[] = {"12", "3.5", ".5", "5.", "-0", "-7.25", "1e3", "\"..\"", "..", "-",
                                  "\"4\"", "123456789", "12345678.9", "00000000000000000001", "0.0000001",
                                  "\"a b\"", "7", "99999999", "1.2.3", ".", "\"-\"", "\"...\"", "...", "\".\"",
                                  "\"\"", "a", "a\0"s, "a\0\0"s, "a\0\0\0"s, "a\0\0\0\0"s, "\0"s, "\0\0"s,
                                  "\0\0\0"s, "\"a", "\"a\"", "abcdefgh", "abcdefghi", "\"abcdef\"", "\"1.5\"",
                                  "1.5\"", "123456789012345", "1234567890123456", "1234567.89012345",
                                  ".123456789012345", "99999999999999.9", "0000000000000001", "12345678901234.5.",
                                  "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"};
    const std::vector<dimension_column_plan> plans;
    for (int round = 0; round < 600; ++round) {
        std::string text;
        const std::size_t count = random() % 300;
        // Half the rounds draw from a few pieces, which then repeat often.
        const std::size_t kinds = round % 2 == 0 ? std::size(pieces) : 2 + random() % 6;
        // The pieces drawn are a run of kinds neighbours, so the start may go up to size - kinds
        // and no further. When kinds is the whole list the remainder is by 1 and the run starts at
        // 0.
        const std::size_t from = random() % (std::size(pieces) - kinds + 1);
        for (std::size_t i = 0; i < count; ++i) {
            text += pieces[from + random() % kinds];
            text += " \n\t"[random() % 3];
        }
        // Taken once the text is complete, because appending may move the buffer. The text must
        // stay unchanged from here on, as the tokens and both readers point into it.
        const char* const end = text.data() + text.size();
        // Up to 19 rows are written beforehand, so the batch starts at any bit of a bitmap byte
        // and after zero, one or two whole bytes.
        const std::size_t first = random() % 20;
        // A piece gives at most two tokens, and up to 29 cells more than there are tokens get
        // asked for. That makes at most first + 2 * count + 29 rows, which leaves some slots past
        // the end that must stay untouched.
        const std::size_t capacity = first + 2 * count + 40;
        value_slots one_by_one(capacity);
        value_slots at_once(capacity);
        cell_sink expected(plans, capacity, one_by_one.slots());
        cell_sink sink(plans, capacity, at_once.slots());
        value_slots values_alone(capacity);
        cell_slots without_symbols = values_alone.slots();
        // Set on a copy of the slots before the sink is made; the symbol array is still supplied,
        // as its indices are checked below.
        without_symbols.keep_symbols = false;
        cell_sink values_only(plans, capacity, without_symbols);
        for (std::size_t i = 0; i < first; ++i) {
            expected.add_value("\"x\"");
            sink.add_value("\"x\"");
            values_only.add_value("\"x\"");
        }
        token_reader reader(text);
        std::string_view token;
        bool needs_quotes = false;
        std::size_t tokens = 0;  // a quoted text with a blank is two
        // The reference result: one token at a time through add_value. The count reached here is
        // what both calls of add_values have to report.
        for (; reader.next(token, needs_quotes); ++tokens) expected.add_value(token, end);
        token_windows windows(text, false);
        // Asking for up to 29 cells too many makes the text run out before the request does, so
        // the sink has to go by the number really read.
        const std::size_t most = tokens + random() % 30;
        // The sink says how many cells it wants and passes a callable for their tokens. The lambda
        // hands both to the windows and returns the number they read, so the sink needs to know
        // nothing about where its tokens come from.
        const std::size_t given = sink.add_values(most, end, [&](std::size_t n, auto&& on_token) {
            return static_cast<std::size_t>(windows.read_shaped(n, on_token));
        });
        // The first windows have been read to their end, so the sink without symbols needs its own
        // over the same text.
        token_windows windows_again(text, false);
        ASSERT_EQ(values_only.add_values(most, end, [&](std::size_t n, auto&& on_token) {
            return static_cast<std::size_t>(windows_again.read_shaped(n, on_token));
        }), tokens);
        ASSERT_EQ(given, tokens);
        ASSERT_EQ(sink.rows(), expected.rows());
        ASSERT_EQ(sink.symbols(), expected.symbols());
        // The whole capacity is compared, not just the rows written. The slots of symbol cells
        // must agree too, and a write past the last row would replace a -7 and show up here.
        EXPECT_EQ(std::memcmp(at_once.values.data(), one_by_one.values.data(), sizeof(double) * capacity), 0);
        EXPECT_EQ(at_once.symbols, one_by_one.symbols);
        // The bitmaps are compared whole as well, so bits left set after the last cell differ from
        // the zeros of the sink fed cell by cell.
        EXPECT_EQ(at_once.value_valid, one_by_one.value_valid) << "round " << round;
        EXPECT_EQ(at_once.symbol_valid, one_by_one.symbol_valid);
        const string_dictionary a = sink.take_symbols();
        const string_dictionary b = expected.take_symbols();
        // Equal data and offsets mean the same texts in the same order, so the equal indices
        // checked above also stand for equal symbols.
        EXPECT_EQ(a.data, b.data);
        EXPECT_EQ(a.offsets, b.offsets);
        // The count of symbols is one of cells, not of dictionary entries: it agrees here although
        // this sink's dictionary turns out empty below.
        ASSERT_EQ(values_only.symbols(), expected.symbols());
        EXPECT_EQ(std::memcmp(values_alone.values.data(), one_by_one.values.data(), sizeof(double) * capacity), 0);
        EXPECT_EQ(values_alone.value_valid, one_by_one.value_valid);
        EXPECT_EQ(values_alone.symbol_valid, one_by_one.symbol_valid);
        for (std::size_t row = 0; row < capacity; ++row) {
            // Rows holding numbers and rows holding symbols both get index 0, and past the last
            // row the -7 must still stand.
            ASSERT_EQ(values_alone.symbols[row], row < expected.rows() ? 0 : -7) << "row " << row;
        }
        EXPECT_EQ(values_only.take_symbols().size(), 0u);
    }
}

struct unquote_case {
    const char* name;
    std::string token;
    std::string expected;
};

void PrintTo(const unquote_case& c, std::ostream* os) { *os << c.name; }

class value_quotes : public testing::TestWithParam<unquote_case> {};

TEST_P(value_quotes, come_off_the_token) {
    EXPECT_EQ(std::string(unquoted_value(GetParam().token)), GetParam().expected);
}

// One outer pair of quotes comes off and nothing else changes: a token without quotes passes as it
// is, two quotes alone leave an empty text, and a quote between the outer ones stays.
INSTANTIATE_TEST_SUITE_P(
    cases, value_quotes,
    testing::Values(unquote_case{"quoted_symbol", "\"..\"", ".."},
                    unquote_case{"unquoted_symbol", "..", ".."},
                    unquote_case{"quoted_number", "\"5\"", "5"},
                    unquote_case{"quoted_dash", "\"-\"", "-"},
                    unquote_case{"empty_string", "\"\"", ""},
                    unquote_case{"inner_quote_stays", "\"a\"b\"", "a\"b"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- column names ------------------------------------------------------------------------

struct names_case {
    const char* name;
    std::vector<std::string> dimensions;
    dimension_columns columns;
    std::vector<std::string> expected;
};

void PrintTo(const names_case& c, std::ostream* os) { *os << c.name; }

// Gives each dimension one label and one code, as many of one as of the other, which is what
// arrow_table demands of a dimension. The naming tests vary nothing but the names.
std::vector<dimension_text> named(const std::vector<std::string>& names) {
    std::vector<dimension_text> dimensions;
    for (const std::string& name : names) {
        dimension_text dimension;
        dimension.name = name;
        dimension.labels = {"x"};
        dimension.codes = {"x"};
        dimensions.push_back(dimension);
    }
    return dimensions;
}

class column_naming : public testing::TestWithParam<names_case> {};

TEST_P(column_naming, gives_unique_names_by_one_rule) {
    const names_case& c = GetParam();
    EXPECT_EQ(column_names(named(c.dimensions), c.columns), c.expected);
}

// The names "value" and "symbol" belong to the last two columns, so a dimension of that name is
// the one to give way. A suffix counts up until the name is free: for a, a, a_2 the second takes
// a_2 and the third becomes a_2_2, while for a_2, a, a the last finds a_2 taken and becomes a_3.
// Only ASCII letters are compared without case, so "Value" clashes and Å and å do not.
INSTANTIATE_TEST_SUITE_P(
    cases, column_naming,
    testing::Values(
        names_case{"labels", {"region", "year"}, dimension_columns::labels,
                   {"region", "year", "value", "symbol"}},
        names_case{"codes", {"region", "year"}, dimension_columns::codes,
                   {"region", "year", "value", "symbol"}},
        names_case{"both", {"region", "year"}, dimension_columns::both,
                   {"region_code", "region_label", "year_code", "year_label", "value", "symbol"}},
        names_case{"no_dimensions", {}, dimension_columns::both, {"value", "symbol"}},
        names_case{"dimension_named_value", {"value"}, dimension_columns::labels,
                   {"value_2", "value", "symbol"}},
        names_case{"dimension_named_symbol", {"symbol", "a"}, dimension_columns::codes,
                   {"symbol_2", "a", "value", "symbol"}},
        names_case{"same_name_three_times", {"a", "a", "a"}, dimension_columns::labels,
                   {"a", "a_2", "a_3", "value", "symbol"}},
        names_case{"suffix_taken_by_a_later_dimension", {"a", "a", "a_2"},
                   dimension_columns::labels, {"a", "a_2", "a_2_2", "value", "symbol"}},
        names_case{"suffix_taken_by_an_earlier_dimension", {"a_2", "a", "a"},
                   dimension_columns::labels, {"a_2", "a", "a_3", "value", "symbol"}},
        names_case{"both_kinds_clash_with_a_dimension", {"a", "a_code"},
                   dimension_columns::both,
                   {"a_code", "a_label", "a_code_code", "a_code_label", "value", "symbol"}},
        names_case{"both_of_a_repeated_dimension", {"a", "a"}, dimension_columns::both,
                   {"a_code", "a_label", "a_code_2", "a_label_2", "value", "symbol"}},
        names_case{"ascii_case_clashes", {"Value", "A", "a", "SYMBOL"}, dimension_columns::labels,
                   {"Value_2", "A", "a_2", "SYMBOL_2", "value", "symbol"}},
        names_case{"other_letters_keep_their_case", {"Å", "å"}, dimension_columns::labels,
                   {"Å", "å", "value", "symbol"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a cell source over a list, and a reader of what the stream hands out -----------------

struct listed_cell {
    // One position per dimension, in the order of the table's dimensions. The list must be long
    // enough for all of them, because the sink receives a bare pointer without a length.
    std::vector<std::uint32_t> positions;
    std::string token;
};

// Hands out a fixed list of cells; `fail_after` makes the cursor throw once it has handed
// that many, and `claimed` says more cells than the list holds.
class listed_cells final : public cell_source {
public:
    // The defaults switch both faults off: a list can't reach SIZE_MAX cells, so the cursor does
    // not throw, and UINT64_MAX means that the claimed count is the list's real size.
    explicit listed_cells(std::vector<listed_cell> cells, std::size_t fail_after = SIZE_MAX,
                          std::uint64_t claimed = UINT64_MAX)
        : cells_(std::move(cells)), fail_after_(fail_after),
          claimed_(claimed == UINT64_MAX ? cells_.size() : claimed) {}

    std::uint64_t cell_count() const override { return claimed_; }

    std::unique_ptr<cell_cursor> open() const override {
        return std::make_unique<cursor>(*this);
    }

    // Counts the cursors made. It is mutable because open() is const and the tables hold the
    // source through a pointer to the const interface's methods.
    mutable int opened = 0;

private:
    class cursor final : public cell_cursor {
    public:
        explicit cursor(const listed_cells& source) : source_(source) { ++source.opened; }
        // Gives fewer cells than asked for when the list ends, and zero from then on. The check
        // for the failure comes before a cell is handed out: with fail_after 5, cells 0 to 4 reach
        // the sink and the exception comes in place of cell 5. By then the current batch may be
        // partly filled.
        std::size_t next_cells(cell_sink& sink, std::size_t most) override {
            std::size_t handed = 0;
            while (handed < most && next_ < source_.cells_.size()) {
                if (next_ == source_.fail_after_) throw std::runtime_error("Key \"x\" on line 9 names no item");
                const listed_cell& cell = source_.cells_[next_++];
                sink.add(cell.positions.data(), cell.token);
                ++handed;
            }
            return handed;
        }

    private:
        // A reference, so the source has to outlive its cursors. The position next_ belongs to the
        // cursor, which is why several can read one source independently.
        const listed_cells& source_;
        std::size_t next_ = 0;
    };

    // Has to stay declared before claimed_. Members are initialized in the order of their
    // declaration, and claimed_ takes the size of this vector after the cells have been moved into
    // it.
    std::vector<listed_cell> cells_;
    std::size_t fail_after_;
    std::uint64_t claimed_;
};

std::vector<std::string> dictionary_strings(const ArrowArray& dictionary) {
    std::vector<std::string> strings;
    for (std::int32_t i = 0; i < dictionary.length; ++i) strings.push_back(text_at(dictionary, i));
    return strings;
}

// Every batch of a stream, checked for the invariants the C data interface asks of each.
struct drained {
    // One entry per batch here and in the two lists of null counts, whereas rows runs on across
    // the batches.
    std::vector<std::int64_t> batch_lengths;
    std::vector<std::string> rows;
    std::vector<std::int64_t> value_nulls;
    std::vector<std::int64_t> symbol_nulls;
};

// Returns void because the ASSERT macros need that. A failed one leaves this function alone, so
// the wrong number of children stops the column checks before they index a child that is not
// there.
void check_batch_shape(const ArrowArray& batch, std::size_t columns) {
    ASSERT_EQ(batch.n_children, static_cast<std::int64_t>(columns));
    EXPECT_EQ(batch.offset, 0);
    EXPECT_EQ(batch.null_count, 0);
    // The number of buffers follows from the Arrow layout: a struct has just a validity bitmap, a
    // column of fixed width has a bitmap and its data, and a dictionary of strings has a bitmap,
    // offsets and text.
    EXPECT_EQ(batch.n_buffers, 1);
    for (std::int64_t c = 0; c < batch.n_children; ++c) {
        const ArrowArray& column = *batch.children[c];
        EXPECT_EQ(column.length, batch.length);
        EXPECT_EQ(column.n_buffers, 2);
        EXPECT_NE(column.buffers[1], nullptr);
        EXPECT_NE(column.release, nullptr);
        std::int64_t nulls = 0;
        // The nulls are counted from the bitmap and compared with the count the column declares,
        // since a consumer may trust either of them.
        for (std::int64_t row = 0; row < column.length; ++row) nulls += is_valid(column, row) ? 0 : 1;
        EXPECT_EQ(column.null_count, nulls) << "column " << c;
        // Columns are the dimensions, then value, then symbol. With four of them the value is at
        // index 2, and 2 + 2 == 4 picks it out as the one column without a dictionary.
        const bool is_value = c + 2 == batch.n_children;
        EXPECT_EQ(column.dictionary == nullptr, is_value) << "column " << c;
        if (column.dictionary != nullptr) {
            const ArrowArray& dictionary = *column.dictionary;
            EXPECT_EQ(dictionary.n_buffers, 3);
            EXPECT_EQ(dictionary.null_count, 0);
            const auto* indices = static_cast<const std::int32_t*>(column.buffers[1]);
            for (std::int64_t row = 0; row < column.length; ++row) {
                EXPECT_GE(indices[row], 0);
                // The upper limit holds for valid rows alone. A batch without symbols has an empty
                // dictionary, so no index could be below its length, though a null row still has
                // to hold an index that is not negative.
                if (is_valid(column, row)) {
                    EXPECT_LT(indices[row], dictionary.length);
                }
            }
        }
    }
}

drained drain(ArrowArrayStream& stream, std::size_t columns) {
    drained result;
    for (;;) {
        ArrowArray batch;
        EXPECT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
        if (batch.release == nullptr) break;
        check_batch_shape(batch, columns);
        result.batch_lengths.push_back(batch.length);
        // The rows are taken as strings of their own before the batch is released, since its
        // buffers may be gone afterwards. The null counts below are read before the release for
        // the same reason.
        for (std::string& row : rows_of(batch)) result.rows.push_back(std::move(row));
        result.value_nulls.push_back(batch.children[columns - 2]->null_count);
        result.symbol_nulls.push_back(batch.children[columns - 1]->null_count);
        batch.release(&batch);
        EXPECT_EQ(batch.release, nullptr);
    }
    return result;
}

// Region has a repeated label (two positions, one text) and codes of its own; year has two.
std::vector<dimension_text> region_year() {
    dimension_text region;
    region.name = "region";
    region.labels = {"North", "South", "North"};
    region.codes = {"N1", "S", "N2"};
    dimension_text year;
    year.name = "year";
    year.place = dimension_place::heading;
    year.labels = {"2020", "2021"};
    year.codes = {"20", "21"};
    return {region, year};
}

// The cells cover a plain number, a quoted one, a quoted symbol, a bare dash and an exponent. The
// fifth, {2, 0} with "-3e2", is the third region in 2020: "North|2020|-300|null" with labels and
// "N2|20|-300|null" with codes.
std::vector<listed_cell> region_year_cells() {
    return {{{0, 0}, "1"},         {{0, 1}, "\"2.5\""}, {{1, 0}, "\"..\""},
            {{1, 1}, "-"},         {{2, 0}, "-3e2"},    {{2, 1}, "\"..\""}};
}

struct batches_case {
    const char* name;
    dimension_columns columns;
    std::size_t batch_rows;
    std::vector<std::int64_t> batch_lengths;
    std::vector<std::string> rows;
};

void PrintTo(const batches_case& c, std::ostream* os) { *os << c.name; }

class record_batches : public testing::TestWithParam<batches_case> {};

TEST_P(record_batches, hold_every_cell_in_order) {
    const batches_case& c = GetParam();
    const auto table = std::make_shared<const arrow_table>(
        region_year(), c.columns, std::make_shared<listed_cells>(region_year_cells()), c.batch_rows);
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    // The width comes from the table's own names, so the same test serves four columns with labels
    // or codes and six with both.
    const drained got = drain(stream, table->column_names().size());
    EXPECT_EQ(got.batch_lengths, c.batch_lengths);
    EXPECT_EQ(got.rows, c.rows);
    ArrowArray after_end;
    EXPECT_EQ(stream.get_next(&stream, &after_end), 0);
    EXPECT_EQ(after_end.release, nullptr) << "the end of the stream stays the end";
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
}

// In each row exactly one of value and symbol is null. The same list serves four batch sizes, so
// where the batches are cut must not change a row or its place.
const std::vector<std::string> label_rows{
    "North|2020|1|null",  "North|2021|2.5|null",  "South|2020|null|..",
    "South|2021|null|-",  "North|2020|-300|null", "North|2021|null|.."};

// A batch size is an upper limit: 100 gives one batch of six rows, 4 gives 4 and 2, and 5 gives 5
// and 1. The codes keep N1 and N2 apart where the labels show North twice.
INSTANTIATE_TEST_SUITE_P(
    cases, record_batches,
    testing::Values(
        batches_case{"labels_one_batch", dimension_columns::labels, 100, {6}, label_rows},
        batches_case{"labels_batches_of_two", dimension_columns::labels, 2, {2, 2, 2}, label_rows},
        batches_case{"labels_batches_of_four", dimension_columns::labels, 4, {4, 2}, label_rows},
        batches_case{"labels_batches_of_one", dimension_columns::labels, 1, {1, 1, 1, 1, 1, 1},
                     label_rows},
        batches_case{"codes", dimension_columns::codes, 100, {6},
                     {"N1|20|1|null", "N1|21|2.5|null", "S|20|null|..", "S|21|null|-",
                      "N2|20|-300|null", "N2|21|null|.."}},
        batches_case{"both", dimension_columns::both, 5, {5, 1},
                     {"N1|North|20|2020|1|null", "N1|North|21|2021|2.5|null",
                      "S|South|20|2020|null|..", "S|South|21|2021|null|-",
                      "N2|North|20|2020|-300|null", "N2|North|21|2021|null|.."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(arrow_schema, describes_dictionary_columns_a_double_and_nullability) {
    const arrow_table table(region_year(), dimension_columns::both,
                            std::make_shared<listed_cells>(region_year_cells()));
    ArrowSchema schema;
    table.export_schema(&schema);
    // The format strings are those of the Arrow C data interface: "+s" is a struct, "g" a double,
    // "i" the 32-bit index of a dictionary column and "u" the UTF-8 text of the dictionary itself.
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 6);
    const char* const names[] = {"region_code", "region_label", "year_code", "year_label", "value", "symbol"};
    for (int c = 0; c < 6; ++c) {
        const ArrowSchema& field = *schema.children[c];
        EXPECT_STREQ(field.name, names[c]);
        EXPECT_NE(field.release, nullptr);
        if (c == 4) {
            EXPECT_STREQ(field.format, "g");
            EXPECT_EQ(field.dictionary, nullptr);
        } else {
            EXPECT_STREQ(field.format, "i");
            ASSERT_NE(field.dictionary, nullptr);
            EXPECT_STREQ(field.dictionary->format, "u");
            EXPECT_EQ(field.dictionary->flags & ARROW_FLAG_DICTIONARY_ORDERED, 0);
        }
        // A cell has a position in each dimension, so those columns can't be null. Value and
        // symbol, at 4 and 5, share the cells between them, and so both must allow nulls.
        EXPECT_EQ((field.flags & ARROW_FLAG_NULLABLE) != 0, c >= 4) << names[c];
    }
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
}

TEST(arrow_dictionaries, hold_each_text_once_and_symbols_per_batch) {
    const auto table = std::make_shared<const arrow_table>(
        region_year(), dimension_columns::both, std::make_shared<listed_cells>(region_year_cells()), 4);
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    ArrowArray first;
    ASSERT_EQ(stream.get_next(&stream, &first), 0);
    EXPECT_EQ(dictionary_strings(*first.children[0]->dictionary), (std::vector<std::string>{"N1", "S", "N2"}));
    // Three positions but two entries, because "North" occurs twice; the codes above are all
    // different and keep three.
    EXPECT_EQ(dictionary_strings(*first.children[1]->dictionary), (std::vector<std::string>{"North", "South"}));
    EXPECT_EQ(dictionary_strings(*first.children[5]->dictionary), (std::vector<std::string>{"..", "-"}));
    const auto* label_indices = static_cast<const std::int32_t*>(first.children[1]->buffers[1]);
    // These indices point to the distinct texts and are not the cells' positions. The first four
    // cells have regions 0, 0, 1, 1, where the two agree; region 2, in the next batch, is "North"
    // again and has to share index 0.
    EXPECT_EQ(std::vector<std::int32_t>(label_indices, label_indices + 4), (std::vector<std::int32_t>{0, 0, 1, 1}));
    ArrowArray second;
    ASSERT_EQ(stream.get_next(&stream, &second), 0);
    // The second batch holds -300 and "..", so its dictionary starts anew and lacks the dash of
    // the first.
    EXPECT_EQ(dictionary_strings(*second.children[5]->dictionary), (std::vector<std::string>{".."}));
    // Buffer 2 holds the text. Both batches are still held while the pointers are compared, so
    // equal addresses mean one shared buffer and not memory that was freed and used again.
    EXPECT_EQ(first.children[1]->dictionary->buffers[2], second.children[1]->dictionary->buffers[2])
        << "a dimension's dictionary is made once and shared by every batch";
    first.release(&first);
    second.release(&second);
    stream.release(&stream);
}

TEST(arrow_batches, without_symbols_or_numbers_need_no_validity_bitmap) {
    const auto numbers_only = std::make_shared<listed_cells>(
        std::vector<listed_cell>{{{0}, "1"}, {{1}, "2"}});
    const auto symbols_only = std::make_shared<listed_cells>(
        std::vector<listed_cell>{{{0}, "\"..\""}, {{1}, "\"-\""}});
    dimension_text only;
    only.name = "a";
    only.labels = {"x", "y"};
    only.codes = {"x", "y"};
    // The numbers are the nulls expected among two rows: cells that are all numbers leave the
    // symbol column wholly null, and the other way round.
    for (const auto& [cells, value_nulls, symbol_nulls] :
         {std::tuple{numbers_only, 0, 2}, std::tuple{symbols_only, 2, 0}}) {
        const auto table = std::make_shared<const arrow_table>(
            std::vector<dimension_text>{only}, dimension_columns::labels, cells);
        ArrowArrayStream stream;
        arrow_table::export_stream(table, &stream);
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        EXPECT_EQ(batch.children[1]->null_count, value_nulls);
        // Arrow lets the validity buffer be null when no row is, and the writer must use that.
        // With a null in the column the bitmap has to be there.
        EXPECT_EQ(batch.children[1]->buffers[0] == nullptr, value_nulls == 0);
        EXPECT_EQ(batch.children[2]->null_count, symbol_nulls);
        EXPECT_EQ(batch.children[2]->buffers[0] == nullptr, symbol_nulls == 0);
        // The symbol column keeps a dictionary even when it has no text for it, then of length 0;
        // its type in the schema stays the same that way.
        EXPECT_EQ(batch.children[2]->dictionary->length, symbol_nulls == 0 ? 2 : 0);
        batch.release(&batch);
        stream.release(&stream);
    }
}

TEST(arrow_stream, of_a_table_without_cells_ends_at_once_after_its_schema) {
    const auto table = std::make_shared<const arrow_table>(
        region_year(), dimension_columns::labels, std::make_shared<listed_cells>(std::vector<listed_cell>{}));
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    ArrowSchema schema;
    // Asked for before any batch: the schema comes from the dimensions and needs no cell, here two
    // dimensions and the two value columns.
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_EQ(schema.n_children, 4);
    schema.release(&schema);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    EXPECT_EQ(batch.release, nullptr);
    stream.release(&stream);
}

TEST(arrow_stream, each_export_is_fresh_and_independent) {
    const auto cells = std::make_shared<listed_cells>(region_year_cells());
    const auto table = std::make_shared<const arrow_table>(region_year(), dimension_columns::labels, cells, 4);
    ArrowArrayStream one;
    ArrowArrayStream two;
    arrow_table::export_stream(table, &one);
    ArrowArray first_of_one;
    ASSERT_EQ(one.get_next(&one, &first_of_one), 0);
    arrow_table::export_stream(table, &two);
    // The second stream has not been read yet, so it is the export that opens a cursor, not the
    // first get_next.
    EXPECT_EQ(cells->opened, 2);
    EXPECT_EQ(drain(two, 4).rows, label_rows) << "a second stream starts at the first cell";
    // The first stream had given four of its six cells. Draining the second to its end in between
    // must not move the first, which still has two left.
    const drained rest_of_one = drain(one, 4);
    EXPECT_EQ(rest_of_one.batch_lengths, std::vector<std::int64_t>{2});
    first_of_one.release(&first_of_one);
    one.release(&one);
    two.release(&two);
}

TEST(arrow_lifetimes, batches_outlive_their_stream_and_table) {
    ArrowArray batch;
    ArrowSchema schema;
    {
        auto table = std::make_shared<const arrow_table>(
            region_year(), dimension_columns::labels, std::make_shared<listed_cells>(region_year_cells()));
        ArrowArrayStream stream;
        arrow_table::export_stream(table, &stream);
        table.reset();  // the stream alone keeps it now
        ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        // The table's pointer was reset above, and now the stream is gone too. What the checks
        // below read must be kept alive by the batch and the schema themselves.
        stream.release(&stream);
    }
    EXPECT_EQ(rows_of(batch), label_rows);
    EXPECT_STREQ(schema.children[0]->name, "region");
    batch.release(&batch);
    schema.release(&schema);
}

TEST(arrow_lifetimes, children_moved_out_live_on_after_their_parent) {
    const auto table = std::make_shared<const arrow_table>(
        region_year(), dimension_columns::labels, std::make_shared<listed_cells>(region_year_cells()));
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    stream.release(&stream);

    // Moving out, as the interface allows: a bitwise copy, then the original marked released.
    ArrowArray region = *batch.children[0];
    // A null release tells the parent that this child is no longer its own. Without it, releasing
    // the batch would release the column that the copy still uses.
    batch.children[0]->release = nullptr;
    // The copied column still points to the same dictionary struct, so marking the original
    // through region.dictionary also keeps region's own release from freeing the dictionary a
    // second time.
    ArrowArray region_dictionary = *region.dictionary;
    region.dictionary->release = nullptr;
    ArrowSchema symbol_field = *schema.children[3];
    schema.children[3]->release = nullptr;
    // The parents go first, so the checks that follow read memory which the moved children have to
    // hold on their own.
    batch.release(&batch);
    schema.release(&schema);

    EXPECT_EQ(dictionary_strings(region_dictionary), (std::vector<std::string>{"North", "South"}));
    // Row 2 is the first cell of South, the second text of the dictionary, hence index 1.
    EXPECT_EQ(static_cast<const std::int32_t*>(region.buffers[1])[2], 1);
    EXPECT_STREQ(symbol_field.name, "symbol");
    EXPECT_STREQ(symbol_field.dictionary->format, "u");
    region_dictionary.release(&region_dictionary);
    region.release(&region);
    symbol_field.release(&symbol_field);
}

struct stream_error_case {
    const char* name;
    std::size_t fail_after;
    std::uint64_t claimed;
    std::size_t batch_rows;
    // The errno value get_next must return. The lengths in batches_before are of the batches
    // handed out whole before that.
    int expected_error;
    std::string expected_message;
    std::vector<std::int64_t> batches_before;
};

void PrintTo(const stream_error_case& c, std::ostream* os) { *os << c.name; }

class stream_errors : public testing::TestWithParam<stream_error_case> {};

TEST_P(stream_errors, reach_the_consumer_with_their_message) {
    const stream_error_case& c = GetParam();
    const auto table = std::make_shared<const arrow_table>(
        region_year(), dimension_columns::labels,
        std::make_shared<listed_cells>(region_year_cells(), c.fail_after, c.claimed), c.batch_rows);
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    // Before anything has failed there is no message, and the stream says so with a null pointer.
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    std::vector<std::int64_t> batches;
    int status = 0;
    for (;;) {
        ArrowArray batch;
        status = stream.get_next(&stream, &batch);
        // Stops at an error as well as at the end. A stream that ended quietly would leave status
        // at 0 and fail the check after the loop.
        if (status != 0 || batch.release == nullptr) break;
        batches.push_back(batch.length);
        batch.release(&batch);
    }
    EXPECT_EQ(status, c.expected_error);
    EXPECT_EQ(batches, c.batches_before);
    // Must be an ASSERT, since the next line builds a std::string from the pointer, which may not
    // be null.
    ASSERT_NE(stream.get_last_error(&stream), nullptr);
    EXPECT_EQ(std::string(stream.get_last_error(&stream)), c.expected_message);
    ArrowArray again;
    EXPECT_EQ(stream.get_next(&stream, &again), c.expected_error) << "a failed stream stays failed";
    stream.release(&stream);
}

// With batches of four, a failure at cell 5 comes after one whole batch, and cell 4, already read,
// is dropped with its unfinished batch. In the last case the table claims 8 cells and the list has
// 6: the second batch gets two of its four, so the stream reports an error instead of passing off
// a short table as complete.
INSTANTIATE_TEST_SUITE_P(
    cases, stream_errors,
    testing::Values(
        stream_error_case{"cursor_throws_in_the_second_batch", 5, UINT64_MAX, 4, EINVAL,
                          "Key \"x\" on line 9 names no item", {4}},
        stream_error_case{"cursor_throws_at_once", 0, UINT64_MAX, 4, EINVAL,
                          "Key \"x\" on line 9 names no item", {}},
        stream_error_case{"cells_end_before_their_count", SIZE_MAX, 8, 4, EINVAL,
                          "The table's cells ended after 6 of 8", {4}}),
    [](const auto& info) { return std::string(info.param.name); });

// Region has three positions, 0 to 2, so 3 is the first one outside. The cell before it is sound,
// but both belong to one batch, and the batch fails as a whole.
TEST(arrow_stream, a_position_beyond_its_dimension_fails_the_batch) {
    const auto table = std::make_shared<const arrow_table>(
        region_year(), dimension_columns::labels,
        std::make_shared<listed_cells>(std::vector<listed_cell>{{{0, 0}, "1"}, {{3, 0}, "2"}}));
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "A cell position beyond its dimension");
    stream.release(&stream);
}

struct bad_dimension_case {
    const char* name;
    std::vector<std::string_view> labels;
    std::vector<std::string_view> codes;
};

void PrintTo(const bad_dimension_case& c, std::ostream* os) { *os << c.name; }

class bad_dimensions : public testing::TestWithParam<bad_dimension_case> {};

// A position picks a label and a code alike, so a dimension must have as many of one as of the
// other. The constructor throws, so the mismatch is found before a stream exists.
TEST_P(bad_dimensions, are_refused_when_the_table_is_made) {
    dimension_text dimension;
    dimension.name = "d";
    dimension.labels = GetParam().labels;
    dimension.codes = GetParam().codes;
    EXPECT_THROW(arrow_table({dimension}, dimension_columns::both,
                             std::make_shared<listed_cells>(std::vector<listed_cell>{})),
                 std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    cases, bad_dimensions,
    testing::Values(bad_dimension_case{"fewer_codes", {"a", "b"}, {"a"}},
                    bad_dimension_case{"more_codes", {"a"}, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A dimension with no position (a selection of none of them) gives a table of no rows,
// whose schema still has every column.
TEST(arrow_stream, of_a_dimension_without_positions_has_no_rows_and_every_column) {
    // Labels and codes stay empty, which is equal in number and therefore accepted by the
    // constructor.
    dimension_text dimension;
    dimension.name = "d";
    const auto table = std::make_shared<const arrow_table>(
        std::vector<dimension_text>{dimension, region_year()[1]}, dimension_columns::both,
        std::make_shared<listed_cells>(std::vector<listed_cell>{}));
    EXPECT_EQ(table->rows(), 0u);
    // Two dimensions with a code and a label column each, plus value and symbol, make six; the
    // dimension without positions still counts.
    EXPECT_EQ(table->column_names().size(), 6u);
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    EXPECT_EQ(batch.release, nullptr);
    stream.release(&stream);
}

}  // namespace
