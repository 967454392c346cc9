// Tests of the cell scanner: which cell each value belongs to, read in one go or in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/cell_scanner.hpp"
#include "engine/table_model.hpp"

namespace {

using cubeflat_engine::cell_scanner;
using cubeflat_engine::data_cell;
using cubeflat_engine::read_table_model;
using cubeflat_engine::table_model;

struct seen_cell {
    std::string token;
    std::vector<std::size_t> position;
    std::size_t moved_from;
    bool operator==(const seen_cell& o) const {
        return token == o.token && position == o.position && moved_from == o.moved_from;
    }
};

std::ostream& operator<<(std::ostream& os, const seen_cell& c) {
    os << c.token << " at";
    for (const std::size_t p : c.position) os << ' ' << p;
    return os << " from " << c.moved_from;
}

// Every cell of the table, taken `chunk` cells at a time through scan(), or one by one
// through next() when `chunk` is 0.
std::vector<seen_cell> cells_of(const table_model& model, std::uint64_t chunk,
                                std::uint64_t& values, std::uint64_t& rows) {
    cell_scanner scanner(model);
    std::vector<seen_cell> seen;
    const auto note = [&](const data_cell& cell) {
        seen.push_back({std::string(cell.token), scanner.positions(), cell.moved_from});
    };
    if (chunk == 0) {
        data_cell cell;
        while (scanner.next(cell)) note(cell);
    } else {
        while (scanner.scan(chunk, note) == chunk) {
        }
    }
    values = scanner.values();
    rows = scanner.rows();
    return seen;
}

struct scanner_case {
    const char* name;
    std::string px;
    std::vector<seen_cell> cells;
    std::uint64_t values;
    std::uint64_t rows;
};

void PrintTo(const scanner_case& c, std::ostream* os) { *os << c.name; }

class cell_scanning : public testing::TestWithParam<scanner_case> {};

TEST_P(cell_scanning, gives_the_same_cells_however_it_is_paused) {
    const scanner_case& c = GetParam();
    const table_model model = read_table_model(c.px, "");
    for (const std::uint64_t chunk : {0, 1, 2, 5, 1000}) {
        std::uint64_t values = 0;
        std::uint64_t rows = 0;
        EXPECT_EQ(cells_of(model, chunk, values, rows), c.cells) << "in chunks of " << chunk;
        EXPECT_EQ(values, c.values) << "in chunks of " << chunk;
        EXPECT_EQ(rows, c.rows) << "in chunks of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(
    tables, cell_scanning,
    testing::Values(
        scanner_case{"dense_with_a_value_past_the_last_cell",
                     "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"1\",\"2\",\"3\";\n"
                     "DATA=\n1 2 3\n4 5 6 7\n",
                     {{"1", {0, 0}, 0}, {"2", {0, 1}, 1}, {"3", {0, 2}, 1},
                      {"4", {1, 0}, 0}, {"5", {1, 1}, 1}, {"6", {1, 2}, 1}},
                     7, 0},
        scanner_case{"dense_cut_short",
                     "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"1\",\"2\";\nDATA=\n1,2 \"3\"\n",
                     {{"1", {0, 0}, 0}, {"2", {0, 1}, 1}, {"\"3\"", {1, 0}, 0}},
                     3, 0},
        scanner_case{"no_dimensions", "DATA=\n9 8\n", {{"9", {}, 0}}, 2, 0},
        scanner_case{"keys_rows",
                     "STUB=\"a\",\"b\";\nHEADING=\"h\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"b\")=\"c1\",\"c2\";\n"
                     "VALUES(\"b\")=\"one\",\"two\";\nVALUES(\"h\")=\"p\",\"q\";\n"
                     "KEYS(\"a\")=VALUES;\nKEYS(\"b\")=CODES;\nDATA=\n\"y\",\"c2\",1 2\n\"x\",\"c1\",3 4\n",
                     {{"1", {1, 1, 0}, 0}, {"2", {1, 1, 1}, 2}, {"3", {0, 0, 0}, 0}, {"4", {0, 0, 1}, 2}},
                     4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A token's bytes are skipped sixteen and eight at a time: on generated texts of every
// length up to 80 bytes, the first byte that cannot continue a token is the one a byte by
// byte search finds, bytes above ASCII (which continue a token) and the bytes next to the
// space among them.
TEST(plain_bytes, are_skipped_up_to_the_first_byte_that_ends_a_token) {
    const std::string alphabet = std::string("aZ09.-\x21\x20\x1F\t\n\r\",;", 16) + "\x80\xA0\xFF\x7F" + '\0';
    const auto ends_token = [](unsigned char c) { return c <= ' ' || c == '"' || c == ',' || c == ';'; };
    std::uint32_t seed = 7;
    const auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
    for (int round = 0; round < 20000; ++round) {
        const std::size_t length = next() % 81;
        std::string text(length, 'x');
        // Mostly plain bytes, so that runs cross the sixteen- and eight-byte blocks.
        for (char& c : text) c = next() % 8 == 0 ? alphabet[next() % alphabet.size()] : "x7\xC3"[next() % 3];
        const std::size_t from = length == 0 ? 0 : next() % (length + 1);
        std::size_t expected = from;
        while (expected < length && !ends_token(static_cast<unsigned char>(text[expected]))) ++expected;
        const char* const found = cubeflat_engine::skip_plain_bytes(text.data() + from, text.data() + length);
        ASSERT_EQ(static_cast<std::size_t>(found - text.data()), expected) << ::testing::PrintToString(text);
    }
}

}  // namespace

namespace {

// A row that names a stub cell twice is found whether the stub's cells are few (a bit each)
// or too many for bits (2^40 here: the rows' positions are kept instead).
TEST(named_rows, find_a_stub_cell_named_twice_in_small_and_huge_stubs) {
    for (const std::size_t size : {std::size_t{3}, std::size_t{1} << 20}) {
        cubeflat_engine::named_rows named({size, size});
        EXPECT_TRUE(named.note({0, 0, 7})) << size;  // positions past the stub do not count
        EXPECT_TRUE(named.note({size - 1, 0}));
        EXPECT_TRUE(named.note({0, size - 1}));
        EXPECT_TRUE(named.note({size - 1, size - 1}));
        EXPECT_FALSE(named.note({0, 0, 1})) << size;
        EXPECT_FALSE(named.note({size - 1, 0})) << size;
        EXPECT_TRUE(named.note({1, 1})) << size;
    }
}

}  // namespace
