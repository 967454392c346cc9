// Tests of the readers of value tokens: the counter and its marks, and the reader that
// takes sixty-four bytes at a time, each against the plain token reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cell_scanner.hpp"
#include "engine/value_tokens.hpp"

using namespace cubeflat_engine;

namespace {

std::vector<std::string_view> plain_tokens(std::string_view text) {
    token_reader reader(text);
    std::vector<std::string_view> tokens;
    std::string_view token;
    bool needs_quotes = false;
    while (reader.next(token, needs_quotes)) tokens.push_back(token);
    return tokens;
}

std::vector<std::string_view> window_tokens(std::string_view text, std::uint64_t most_at_once) {
    token_windows windows(text, false);
    std::vector<std::string_view> tokens;
    while (windows.read(most_at_once, [&](std::string_view token) { tokens.push_back(token); }) ==
           most_at_once) {
    }
    return tokens;
}

// Checks both readers on `text`: the same tokens (the same bytes of the text), the same
// count, and marks from which a plain reader gives the rest of the tokens.
void expect_agreement(std::string_view text, std::uint64_t every) {
    const std::vector<std::string_view> expected = plain_tokens(text);
    EXPECT_EQ(window_tokens(text, ~std::uint64_t{0}), expected);
    EXPECT_EQ(window_tokens(text, 3), expected) << "read three tokens at a time";
    std::vector<token_mark> marks;
    ASSERT_EQ(count_value_tokens(text, every, &marks), expected.size());
    EXPECT_EQ(count_value_tokens(text), expected.size());
    ASSERT_EQ(marks.size(), (expected.size() + every - 1) / every);
    for (std::size_t m = 0; m < marks.size(); ++m) {
        const std::string_view rest = text.substr(marks[m].offset);
        token_reader from_mark(rest, marks[m].in_quotes);
        std::string_view token;
        bool needs_quotes = false;
        for (std::size_t t = m * every; t < expected.size(); ++t) {
            ASSERT_TRUE(from_mark.next(token, needs_quotes)) << "mark " << m;
            ASSERT_EQ(token.data(), expected[t].data()) << "mark " << m << ", token " << t;
            ASSERT_EQ(token, expected[t]);
        }
        EXPECT_FALSE(from_mark.next(token, needs_quotes));
        token_windows windows(rest, marks[m].in_quotes);
        std::vector<std::string_view> after;
        windows.read(~std::uint64_t{0}, [&](std::string_view t) { after.push_back(t); });
        EXPECT_EQ(after, std::vector<std::string_view>(expected.begin() + static_cast<std::ptrdiff_t>(m * every),
                                                      expected.end()));
    }
}

struct token_case {
    const char* name;
    std::string text;
};

void PrintTo(const token_case& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class token_readers : public testing::TestWithParam<token_case> {};

TEST_P(token_readers, give_the_plain_readers_tokens) {
    for (const std::uint64_t every : {1, 2, 7, 64}) expect_agreement(GetParam().text, every);
}

INSTANTIATE_TEST_SUITE_P(
    cases, token_readers,
    testing::Values(
        token_case{"empty", ""},
        token_case{"numbers_over_many_windows", repeated("12 3456 7.5 -8\n", 40)},
        token_case{"symbols_in_quotes_between_numbers", repeated("1 \"..\" 22 \"-\" 333 .. 4\n", 30)},
        token_case{"commas_outside_and_inside_quotes", repeated("1,2,\"a,b\" 3 ,4,\n", 30)},
        token_case{"quotes_left_open_at_a_line_end", repeated("\"a b,c 5,6\n7,8 ", 30)},
        token_case{"semicolon_cuts_its_line", repeated("1 2; 3 \"4\" 5\n6 7\r\n", 30)},
        token_case{"token_longer_than_a_window", "1 " + std::string(150, '9') + " 2 " + std::string(64, '7') + "\n3"},
        token_case{"token_across_a_window_edge", std::string(60, ' ') + "12345678 9\n" + std::string(61, ' ') + "1,2"},
        token_case{"every_blank_and_line_end", repeated("1\t2\v3\f4\r5\n6 \r\n", 20)},
        token_case{"control_and_high_bytes_belong_to_tokens", repeated("a\x01" "b \xC3\xA5 \x7F 9\n", 30)},
        token_case{"no_line_end_at_the_end", repeated("10 20 ", 30) + "30"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts drawn from the bytes that matter to the readers, long enough for many windows and
// placed at every alignment: commas often, and commas seldom after many quotes, which the
// windows read through, so that a comma finds the quotes of windows before it counted.
TEST(token_readers, agree_on_generated_texts) {
    std::mt19937_64 random(17122026);
    const std::string alphabets[] = {"  \t\n\r\r\n\"\",,;1234567890.-a\x01",
                                     std::string(40, ' ') + "\"\"\"..\n1234567890.-a" + std::string(40, '5') + ","};
    for (int round = 0; round < 6000; ++round) {
        const std::string& alphabet = alphabets[round % 2];
        const std::size_t length = random() % 400;
        std::string text(random() % 16, 'x');
        text += ' ';
        const std::size_t offset = text.size();
        for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        expect_agreement(std::string_view(text).substr(offset), 1 + random() % 9);
    }
}

// Whether a token is what the windows may call plain: 1 to 16 bytes, digits and at most one
// point, 1 to 15 digits.
bool is_plain_text(std::string_view token) {
    const auto points = std::count(token.begin(), token.end(), '.');
    const auto digits = std::count_if(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    return points <= 1 && static_cast<std::size_t>(points + digits) == token.size() && digits >= 1 && digits <= 15;
}

// The shapes that the windows give with each token: a plain token is one by the rule above,
// its point where it stands, and plain_token_value gives parse_number's double for it, bit
// for bit. Without commas and semicolons every such token that the windows read (one that
// begins 80 bytes or more before the text's end) is plain; with them, only what they call
// plain is checked. Texts drawn mostly from digits and points, at every alignment, read a
// few tokens at a time, the first alphabet making long tokens of 9 to 16 bytes as well.
TEST(token_readers, shape_plain_tokens_as_parse_number_reads_them) {
    std::mt19937_64 random(18122026);
    const std::string alphabets[] = {"01234567890123456789012345678901234567890123456789....   \n\r\t-+e\"x",
                                     "0123456789012345678901234567890123456789..  \n,,;\"\"-"};
    std::size_t plain_seen = 0;
    std::size_t long_plain_seen = 0;  // of 9 bytes or more
    for (int round = 0; round < 4000; ++round) {
        const bool breaks = round % 2 == 1;
        const std::string& alphabet = alphabets[round % 2];
        std::string text(random() % 16, ' ');
        const std::size_t offset = text.size();
        const std::size_t length = random() % 700;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const std::string_view view = std::string_view(text).substr(offset);
        const char* const end = view.data() + view.size();
        std::vector<std::string_view> tokens;
        token_windows windows(view, false);
        const std::uint64_t most = 1 + random() % 40;
        const auto check = [&](std::string_view token, token_shape shape) {
            tokens.push_back(token);
            const bool plain_text = is_plain_text(token);
            if (!shape.plain) {
                EXPECT_FALSE(plain_text && !breaks && end - token.data() >= 80) << "not plain: " << token;
                return;
            }
            ++plain_seen;
            if (token.size() > 8) ++long_plain_seen;
            ASSERT_TRUE(plain_text) << token;
            ASSERT_EQ(shape.point, std::min(token.find('.'), token.size())) << token;
            double expected = -1;
            ASSERT_TRUE(parse_number(token, expected)) << token;
            const double value = plain_token_value(token.data(), token.size(), shape.point);
            ASSERT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << token;
        };
        while (windows.read_shaped(most, check) == most) {
        }
        ASSERT_EQ(tokens, plain_tokens(view)) << "round " << round;
    }
    EXPECT_GT(plain_seen, 10000u);
    EXPECT_GT(long_plain_seen, 1000u);
}

}  // namespace

// --- the count on several threads ----------------------------------------------------------

struct threaded_case {
    const char* name;
    std::string text;
};

void PrintTo(const threaded_case& c, std::ostream* os) { *os << c.name; }

// Lines of numbers, symbols, quoted commas and semicolons over a few mebibytes, so that the
// text falls into several parts; `high` puts a byte above 0x7F on one line near the end.
std::string table_lines(std::size_t bytes, bool high) {
    std::mt19937_64 random(2026);
    const char* const pieces[] = {"12 ", "3.5 ", "\"..\" ", "\"1,5\",", "-\t", "7\r\n", "8\n", "9;x \"y\n"};
    std::string text;
    while (text.size() < bytes) text += pieces[random() % 8];
    if (high) text.insert(text.size() - 100, "\xC3\xA5 ");
    return text;
}

class threaded_count : public testing::TestWithParam<threaded_case> {};

// The count on threads gives the one-thread count, marks from which the plain reader reads
// on at the token they name, no further than `most` asks, and says whether what it read was
// plain ASCII.
TEST_P(threaded_count, is_the_count_of_one_thread) {
    const std::string& text = GetParam().text;
    const std::vector<std::string_view> tokens = plain_tokens(text);
    const std::uint64_t total = tokens.size();
    constexpr std::uint64_t every = 1000;
    for (const std::size_t threads : {1, 3, 8}) {
        for (const std::uint64_t most : {~std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}, total / 2,
                                         total - 1, total, total + 5}) {
            const counted_values count = count_values_on_threads(text, every, most, threads);
            const std::uint64_t wanted = std::min(total, most);
            ASSERT_EQ(count.values, wanted) << threads << " threads, most " << most;
            if (wanted != 0) {
                ASSERT_FALSE(count.marks.empty());
                EXPECT_EQ(count.marks.front().token, 0u);
                EXPECT_GE(count.bytes_read, static_cast<std::size_t>(tokens[wanted - 1].data() - text.data()) +
                                                tokens[wanted - 1].size());
            }
            if (most >= total) {
                EXPECT_EQ(count.bytes_read, text.size());
            }
            for (std::size_t m = 0; m < count.marks.size(); ++m) {
                const numbered_mark& mark = count.marks[m];
                ASSERT_LT(mark.token, wanted);
                if (m != 0) {
                    ASSERT_GT(mark.token, count.marks[m - 1].token);
                    ASSERT_LE(mark.token - count.marks[m - 1].token, every);
                }
                token_reader from_mark(std::string_view(text).substr(mark.at.offset), mark.at.in_quotes);
                std::string_view token;
                bool needs_quotes = false;
                ASSERT_TRUE(from_mark.next(token, needs_quotes));
                ASSERT_EQ(token.data(), tokens[mark.token].data()) << "mark " << m << ", token " << mark.token;
            }
            if (wanted != 0 && most >= total) {
                EXPECT_LE(total - count.marks.back().token, every) << "a mark every " << every << " tokens to the end";
            }
            const std::string_view read = std::string_view(text).substr(0, count.bytes_read);
            const bool ascii = std::none_of(read.begin(), read.end(),
                                            [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
            EXPECT_EQ(count.ascii, ascii) << threads << " threads, most " << most;
        }
    }
}

// A skip of many tokens on threads lands where the skip on one thread lands, from token
// starts in and out of quotes, short of the text's end and past it.
TEST_P(threaded_count, skips_as_one_thread_skips) {
    const std::string& text = GetParam().text;
    std::vector<token_mark> starts;
    const std::uint64_t total = count_value_tokens(text, 1, &starts);
    std::vector<std::uint64_t> froms = {0, total / 3, total - std::min<std::uint64_t>(total, 2)};
    const auto quoted = std::find_if(starts.begin(), starts.end(), [](const token_mark& m) { return m.in_quotes; });
    if (quoted != starts.end()) froms.push_back(static_cast<std::uint64_t>(quoted - starts.begin()));
    for (const std::size_t threads : {1, 3, 8}) {
        for (const std::uint64_t first : froms) {
            if (first >= total) continue;
            const std::uint64_t left = total - first;
            for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4} << 16, left / 2 + 7,
                                          left - 1, left, left + 3}) {
                std::uint64_t one = 0;
                std::uint64_t many = 0;
                const token_mark expected = skip_value_tokens(text, starts[first], n, one);
                const token_mark found = skip_value_tokens_on_threads(text, starts[first], n, many, threads);
                ASSERT_EQ(many, one) << threads << " threads, from " << first << ", " << n;
                ASSERT_EQ(found.offset, expected.offset) << threads << " threads, from " << first << ", " << n;
                ASSERT_EQ(found.in_quotes, expected.in_quotes) << threads << " threads, from " << first << ", " << n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, threaded_count,
    testing::Values(
        threaded_case{"lines_over_several_parts", table_lines(std::size_t{7} << 19, false)},
        threaded_case{"a_high_byte_in_the_last_part", table_lines(std::size_t{5} << 19, true)},
        threaded_case{"a_line_longer_than_a_part", repeated("1 2 \"a,b\" ", 150000) + "\n" +
                                                       table_lines(std::size_t{3} << 19, false)},
        threaded_case{"no_line_end", repeated("10 20,\"3 0\" ", 200000)},
        threaded_case{"short", "1 2 3\n4"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the block count against the count of one byte at a time ------------------------------

namespace {

// What a count must find in a text, worked out one byte at a time: a blank or line end ends
// a token, a comma too where the quotes of its line are closed, a semicolon ends its line's
// values; the quotes are counted from each line's start, not while a line is cut.
struct byte_count {
    std::uint64_t tokens = 0;
    std::vector<token_mark> marks;  // at tokens 0, every, 2 x every, ...
    line_state end;
};

byte_count count_by_bytes(std::string_view text, std::uint64_t every, line_state start) {
    byte_count count;
    bool in_token = false;
    bool& in_quotes = count.end.in_quotes;
    bool& cutting = count.end.cutting;
    in_quotes = start.in_quotes;
    cutting = start.cutting;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool line_end = c == '\n' || c == '\r';
        if (cutting) {
            if (line_end) cutting = in_quotes = false;
            continue;
        }
        if (line_end || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == ';' ||
            (c == ',' && !in_quotes)) {
            in_token = false;
            if (line_end) in_quotes = false;
            if (c == ';') cutting = true;
            continue;
        }
        if (!in_token) {
            if (every != 0 && count.tokens % every == 0) count.marks.push_back({i, in_quotes});
            ++count.tokens;
        }
        in_token = true;
        if (c == '"') in_quotes = !in_quotes;
    }
    return count;
}

}  // namespace

namespace cubeflat_engine {

static bool operator==(const token_mark& a, const token_mark& b) {
    return a.offset == b.offset && a.in_quotes == b.in_quotes;
}

[[maybe_unused]] static void PrintTo(const token_mark& mark, std::ostream* os) {
    *os << "{" << mark.offset << (mark.in_quotes ? ", in quotes}" : "}");
}

}  // namespace cubeflat_engine

// Texts of separators, quotes, commas, semicolons and CR, LF and CRLF line ends in runs long
// enough for many blocks, each counted from every alignment to every length: the counts,
// marks, stops and skips of the counter are those of the byte count, with blocks of the
// widest width the processor has and of sixteen bytes.
class token_count_of_width : public ::testing::TestWithParam<block_width> {};

INSTANTIATE_TEST_SUITE_P(widths, token_count_of_width,
                         ::testing::Values(block_width::widest, block_width::sixteen),
                         [](const ::testing::TestParamInfo<block_width>& info) {
                             return std::string(info.param == block_width::widest ? "widest" : "sixteen");
                         });

TEST_P(token_count_of_width, is_the_count_of_one_byte_at_a_time) {
    const block_width width = GetParam();
    std::mt19937_64 random(18122026);
    const std::string alphabets[] = {
        "  \t\n\r\n\"\"\",,,123.-a\x01\xC3",                       // quotes and commas throughout
        std::string(30, ' ') + "\"\"..\r\n\n12345678" + std::string(30, '9') + ",",  // blocks mostly plain
        "  \"\",\n;12\r\n\v\f5",                                    // semicolons too
        std::string(40, '7') + std::string(20, ' ') + "\"\n\r",  // quotes and lines, no comma
    };
    for (int round = 0; round < 40; ++round) {
        const std::string& alphabet = alphabets[round % 4];
        std::string text;
        const std::size_t length = 130 + random() % 130;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const std::uint64_t every = 1 + random() % 9;
        for (std::size_t offset = 0; offset < 64 && offset < text.size(); ++offset) {
            for (std::size_t size = 0; offset + size <= text.size(); ++size) {
                const std::string_view piece = std::string_view(text).substr(offset, size);
                const byte_count expected = count_by_bytes(piece, every, {});
                std::vector<token_mark> marks;
                ASSERT_EQ(count_value_tokens(piece, every, &marks, width), expected.tokens) << offset << "+" << size;
                ASSERT_EQ(marks, expected.marks) << offset << "+" << size;

                const line_state start{random() % 2 == 0, random() % 4 == 0};
                const byte_count from_state = count_by_bytes(piece, 0, start);
                line_state state = start;
                ASSERT_EQ(count_value_tokens(piece, state, width), from_state.tokens) << offset << "+" << size;
                EXPECT_EQ(state.in_quotes, from_state.end.in_quotes) << offset << "+" << size;
                EXPECT_EQ(state.cutting, from_state.end.cutting) << offset << "+" << size;

                // Stopped at a token: the marks before it, and the skip from each mark to it.
                const std::uint64_t most = expected.tokens == 0 ? 0 : random() % (expected.tokens + 1);
                std::vector<token_mark> before;
                ASSERT_EQ(count_value_tokens_up_to(piece, every, &before, most, width), most) << offset << "+" << size;
                const std::size_t marks_before = static_cast<std::size_t>((most + every - 1) / every);
                ASSERT_EQ(before, std::vector<token_mark>(expected.marks.begin(),
                                                          expected.marks.begin() + static_cast<std::ptrdiff_t>(marks_before)));
                const byte_count each = count_by_bytes(piece, 1, {});
                for (std::size_t m = 0; m < expected.marks.size(); ++m) {
                    const std::uint64_t n = (random() % 3 == 0) ? expected.tokens + 1 - m * every
                                                                : random() % (expected.tokens - m * every + 1);
                    std::uint64_t skipped = 0;
                    const token_mark found = skip_value_tokens(piece, expected.marks[m], n, skipped, width);
                    const std::uint64_t target = m * every + n;
                    if (target < expected.tokens) {
                        ASSERT_EQ(skipped, n);
                        ASSERT_EQ(found, each.marks[target]) << offset << "+" << size << ", mark " << m << " + " << n;
                    } else {
                        ASSERT_EQ(skipped, expected.tokens - m * every);
                        ASSERT_EQ(found, (token_mark{piece.size(), false}));
                    }
                }
            }
        }
    }
}
