// Tests of the one selection: names and texts resolved into positions, and every reader of
// the selected cells (the CSV lines, the scanner in pieces, the Arrow batches) against the
// whole table filtered.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cubeflat.hpp"
#include "engine/arrow_writer.hpp"
#include "engine/cell_scanner.hpp"
#include "engine/csv_writer.hpp"
#include "engine/input.hpp"
#include "engine/model_cells.hpp"
#include "engine/output_buffer.hpp"
#include "engine/selection.hpp"
#include "engine/sinks.hpp"
#include "engine/table_model.hpp"
#include "test_support.hpp"

using namespace cubeflat_engine;

namespace {

using test_support::rows_of;
using test_support::stream_rows;

// A small linear congruential generator, so that one seed gives one sequence of draws and a
// failing table can be built again from its seed.
struct generator {
    std::uint32_t seed;
    // Unsigned arithmetic wraps at 32 bits, which is the modulus here; the assignment stores the
    // new state and returns it in one step.
    std::uint32_t next() { return seed = seed * 1664525U + 1013904223U; }
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainder is taken. `n` must not be zero, and since 24 bits are left, no draw
    // exceeds 16777215.
    std::size_t below(std::size_t n) { return (next() >> 8) % n; }
};

// Position 2 of dimension 1 gets "c1_2". A code holds neither a comma nor a bar, so selected_line
// can cut a line into its codes at plain separators.
std::string code_of(std::size_t d, std::size_t p) {
    return "c" + std::to_string(d) + "_" + std::to_string(p);
}

// A value as tables write them: numbers, quoted numbers and symbols, a comma inside quotes.
std::string value_token(generator& g) {
    // Four of the eight draws fall to the default, so about half the values are plain numbers. No
    // token holds a line end or an odd number of quotes; keys_table relies on the first to keep a
    // row on one line, and the token skipping test on the second.
    switch (g.below(8)) {
        case 0: return "\"..\"";
        case 1: return "\"1,5\"";
        case 2: return "-";
        case 3: return "\"" + std::to_string(g.below(1000)) + "\"";
        default: return std::to_string(g.below(100000)) + (g.below(3) == 0 ? ".5" : "");
    }
}

// The separators between values: blanks, a comma outside quotes, line ends of every kind.
std::string separator(generator& g) {
    // Five of the twelve draws give something unusual and the other seven a single blank, so lines
    // come out with very different numbers of values.
    switch (g.below(12)) {
        case 0: return "\n";
        case 1: return "\r\n";
        case 2: return ",";
        case 3: return "\t";
        case 4: return "  ";
        default: return " ";
    }
}

// Writes the part of a table before its data. Sizes {3, 4} with a stub of 1 give STUB="d0",
// HEADING="d1" and then the lists "Label 0.0" to "Label 0.2" and "Label 1.0" to "Label 1.3", each
// followed by its codes if `codes` is set. Both STUB and HEADING get a name only if `stub` lies
// between 1 and one less than the number of dimensions.
std::string dimension_lists(const std::vector<std::size_t>& sizes, std::size_t stub,
                            bool codes) {
    std::string px = "STUB=";
    for (std::size_t d = 0; d < stub; ++d) px += (d ? ",\"d" : "\"d") + std::to_string(d) + "\"";
    px += ";\nHEADING=";
    // The first name in HEADING has the index `stub`, not 0, so the comma is decided by comparing
    // with `stub`.
    for (std::size_t d = stub; d < sizes.size(); ++d) {
        px += (d != stub ? ",\"d" : "\"d") + std::to_string(d) + "\"";
    }
    px += ";\n";
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        px += "VALUES(\"d" + std::to_string(d) + "\")=";
        for (std::size_t p = 0; p < sizes[d]; ++p) {
            px += (p ? ",\"" : "\"") + std::string("Label ") + std::to_string(d) + "." +
                  std::to_string(p) + "\"";
        }
        px += ";\n";
        if (!codes) continue;
        px += "CODES(\"d" + std::to_string(d) + "\")=";
        for (std::size_t p = 0; p < sizes[d]; ++p) px += (p ? ",\"" : "\"") + code_of(d, p) + "\"";
        px += ";\n";
    }
    return px;
}

// A dense table of `sizes` (the first `stub` of them in STUB), its values spread over lines
// of every length; ends with a semicolon.
std::string dense_table(const std::vector<std::size_t>& sizes, std::size_t stub, std::uint32_t seed) {
    generator g{seed};
    std::string px = dimension_lists(sizes, stub, true) + "DATA=\n";
    std::uint64_t cells = 1;
    // The data holds one value per combination of positions: sizes {3, 4, 5} need 3 * 4 * 5 = 60.
    for (const std::size_t s : sizes) cells *= s;
    for (std::uint64_t c = 0; c < cells; ++c) px += value_token(g) + separator(g);
    return px + ";\n";
}

// A KEYS table over its first `stub` dimensions: one row per stub combination, a third of
// the rows left out, in shuffled order; rows name the first by code, the others by label.
std::string keys_table(const std::vector<std::size_t>& sizes, std::size_t stub, std::uint32_t seed) {
    generator g{seed};
    std::string px = dimension_lists(sizes, stub, true);
    // These KEYS lines must agree with how the rows are written below: codes for d0, labels for
    // the other stub dimensions.
    px += "KEYS(\"d0\")=CODES;\n";
    for (std::size_t d = 1; d < stub; ++d) px += "KEYS(\"d" + std::to_string(d) + "\")=VALUES;\n";
    px += "DATA=\n";
    std::uint64_t rows = 1;
    std::uint64_t row_cells = 1;
    // The conditional picks which product to multiply. With sizes {3, 4, 5} and a stub of 2,
    // `rows` becomes 12 and `row_cells` 5.
    for (std::size_t d = 0; d < sizes.size(); ++d) (d < stub ? rows : row_cells) *= sizes[d];
    std::vector<std::string> lines;
    for (std::uint64_t r = 0; r < rows; ++r) {
        // The row is dropped before its values are drawn, so its key combination is simply absent
        // from the table.
        if (g.below(3) == 0) continue;
        std::vector<std::size_t> at(stub);
        std::uint64_t rest = r;
        // Takes the row number apart into stub positions, the last dimension varying fastest. With
        // stub sizes 3 and 4, row 7 gives 7 % 4 = 3 for d1 and then 7 / 4 = 1 for d0. The test
        // `d-- > 0` lets the unsigned index count down to 0 without wrapping.
        for (std::size_t d = stub; d-- > 0;) {
            at[d] = static_cast<std::size_t>(rest % sizes[d]);
            rest /= sizes[d];
        }
        std::string line = "\"" + code_of(0, at[0]) + "\"";
        for (std::size_t d = 1; d < stub; ++d) {
            line += ",\"Label " + std::to_string(d) + "." + std::to_string(at[d]) + "\"";
        }
        // Only blanks go between the values here, not the line ends that separator() can give,
        // because a line end would close the row.
        for (std::uint64_t c = 0; c < row_cells; ++c) line += " " + value_token(g);
        lines.push_back(line);
    }
    // A Fisher-Yates shuffle from the back: each line changes places with one of the lines up to
    // and including itself. With no line or a single one the loop does not run.
    for (std::size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[g.below(i)]);
    for (const std::string& line : lines) px += line + "\n";
    // Unlike a dense table, this text ends after its last row with no closing semicolon, so the
    // end of the text has to end the data.
    return px;
}

// Whether a line whose first fields are codes lies in the selection.
bool selected_line(const std::string& line, const std::vector<std::set<std::string>>& wanted,
                   char separator, std::string* rest = nullptr) {
    // `at` is the start of the current field. A value follows the last code on each line compared
    // here, so there is a separator after each code that is looked up.
    std::size_t at = 0;
    for (std::size_t d = 0; d < wanted.size(); ++d) {
        const std::size_t end = line.find(separator, at);
        const std::string code = line.substr(at, end - at);
        // An empty set means that the dimension is not restricted. A dimension from which nothing
        // is selected must therefore hold some entry that matches no code, which codes_selected
        // supplies.
        if (!wanted[d].empty() && wanted[d].count(code) == 0) return false;
        at = end + 1;
    }
    if (rest != nullptr) *rest = line.substr(at);
    return true;
}

// A line end closing the text adds no empty last line, so the result has one entry per written
// line. Callers put the line ends back when they join lines again.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string csv_of(const std::string& px, const cubeflat::options& how) {
    std::ostringstream out;
    cubeflat::convert_text(px, out, how);
    return out.str();
}

// The whole table's CSV (codes only) filtered line by line.
std::string filtered_csv(const std::string& px, const std::vector<std::set<std::string>>& wanted,
                         bool symbols) {
    // No `where` is set, so this reading does not go through the selection being tested. Labels
    // are switched off so that each line starts with one code per dimension, as selected_line
    // expects.
    cubeflat::options how;
    how.include_codes = true;
    how.include_labels = false;
    how.symbol_column = symbols;
    const std::vector<std::string> lines = lines_of(csv_of(px, how));
    // The header line is kept whatever is selected, so a selection of nothing still leaves one
    // line.
    std::string kept = lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (selected_line(lines[i], wanted, ',')) kept += lines[i] + "\n";
    }
    return kept;
}

// One selection to try. The name also becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique within its list.
struct selection_case {
    const char* name;
    // (dimension name, texts); texts name positions by label ("Label d.p") or code.
    std::vector<std::pair<std::string, std::vector<std::string>>> where;
};

// GoogleTest finds this overload by the argument's type and prints the name on failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const selection_case& c, std::ostream* os) { *os << c.name; }

// The codes that `where` selects, per dimension of `sizes`, following the naming rules of the
// generated tables: "Label d.p" or "cd_p".
std::vector<std::set<std::string>> codes_selected(const selection_case& c, std::size_t dims) {
    // Terms that name the same dimension add to the same set, so {"d2", {"c2_1"}} and {"d2",
    // {"c2_2"}} together select both positions. A dimension that no term names keeps an empty set
    // and is not restricted.
    std::vector<std::set<std::string>> wanted(dims);
    std::vector<bool> named(dims, false);
    for (const auto& [name, texts] : c.where) {
        // Dimension names are "d" and an index, so "d2" gives 2; names of any other form do not
        // work here.
        const std::size_t d = static_cast<std::size_t>(std::stoul(name.substr(1)));
        named[d] = true;
        for (const std::string& text : texts) {
            // The number after the dot is the position, so "Label 1.3" under d1 becomes "c1_3".
            // Other texts are taken to be codes already.
            if (text.rfind("Label ", 0) == 0) {
                const std::size_t dot = text.find('.');
                wanted[d].insert(code_of(d, std::stoul(text.substr(dot + 1))));
            } else {
                wanted[d].insert(text);
            }
        }
        // An empty list selects nothing: no code matches this marker.
        if (texts.empty()) wanted[d].insert("(none)");
    }
    return wanted;
}

// Written for tables of sizes {3, 4, 5}: the positions named go up to 2, 3 and 4, the last of each
// dimension. d0 varies slowest and d2 fastest, so the cases range from long stretches of
// neighbouring cells to single cells far apart.
const std::vector<selection_case> selection_cases = {
    {"slowest_one_position", {{"d0", {"c0_1"}}}},
    {"slowest_first_and_last", {{"d0", {"Label 0.0", "c0_2"}}}},
    {"middle_dimension_alone", {{"d1", {"Label 1.3"}}}},
    {"fastest_one_position", {{"d2", {"c2_4"}}}},
    {"fastest_first_and_last", {{"d2", {"c2_0", "Label 2.4"}}}},
    {"several_dimensions", {{"d0", {"c0_0", "c0_2"}}, {"d1", {"Label 1.1", "c1_2"}}, {"d2", {"c2_3"}}}},
    {"every_position_named", {{"d1", {"c1_0", "c1_1", "c1_2", "c1_3"}}}},
    {"none_at_all", {{"d1", {}}}},
    {"codes_and_labels_of_one_position", {{"d1", {"c1_2", "Label 1.2"}}}},
    {"two_terms_for_one_dimension", {{"d2", {"c2_1"}}, {"d2", {"c2_2"}}}},
};

class csv_selection : public testing::TestWithParam<selection_case> {};

// Each case makes twelve comparisons: three seeds, a dense and a KEYS table for each, with and
// without the symbol column. Both sides read the same text, one with `where` set and one filtered
// afterwards, so the drawn values themselves do not matter.
TEST_P(csv_selection, is_the_whole_table_filtered_dense_and_keys) {
    const selection_case& c = GetParam();
    const std::vector<std::size_t> sizes{3, 4, 5};
    const std::vector<std::set<std::string>> wanted = codes_selected(c, sizes.size());
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        for (const std::string& px : {dense_table(sizes, 2, seed), keys_table(sizes, 2, seed)}) {
            for (const bool symbols : {false, true}) {
                cubeflat::options how;
                how.include_codes = true;
                how.include_labels = false;
                how.symbol_column = symbols;
                how.where = c.where;
                EXPECT_EQ(csv_of(px, how), filtered_csv(px, wanted, symbols))
                    << "seed " << seed << (symbols ? " with symbols" : "");
            }
        }
    }
}

// GoogleTest would number the cases by itself; this function puts their names into the test names
// instead.
INSTANTIATE_TEST_SUITE_P(selections, csv_selection, testing::ValuesIn(selection_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cells a scanner gives, as "position,position,...:token" lines, checking that each
// cell's moved_from is no later than the first dimension that moved.
template <typename Scanner>
std::vector<std::string> scanned(Scanner& scanner, const std::vector<std::string_view>& pieces) {
    std::vector<std::string> seen;
    std::vector<std::size_t> last;
    const auto note = [&](const data_cell& cell) {
        const std::vector<std::size_t>& at = scanner.positions();
        // Stays at the number of dimensions if nothing moved. Going from 0,1,4 to 0,2,0 it becomes
        // 1.
        std::size_t first_moved = at.size();
        for (std::size_t d = 0; d < at.size() && !last.empty(); ++d) {
            if (at[d] != last[d]) {
                first_moved = d;
                break;
            }
        }
        if (!last.empty()) {
            // An earlier moved_from passes, since it only counts more dimensions as changed than
            // did change. A later one would call a dimension unchanged whose position is new. In
            // the example above 0 and 1 pass and 2 fails. The first cell has nothing to be
            // compared with.
            EXPECT_LE(cell.moved_from, first_moved);
        }
        last = at;
        std::string line;
        for (const std::size_t p : at) line += std::to_string(p) + ",";
        // The token is copied into the line, so the result does not depend on the piece it came
        // from.
        seen.push_back(line + ":" + std::string(cell.token));
    };
    // The scanner has to know that more text may come before it gets the first piece, or the end
    // of a piece could pass for the end of the table.
    scanner.expect_more(true);
    for (const std::string_view piece : pieces) {
        scanner.continue_with(piece);
        // The largest 64-bit number leaves the call without a practical limit, so the whole piece
        // is scanned before the next is handed over.
        scanner.scan(~std::uint64_t{0}, note);
    }
    // Only now is the end announced. The empty piece and one more scan let the scanner finish what
    // it held back while more could follow.
    scanner.expect_more(false);
    scanner.continue_with({});
    scanner.scan(~std::uint64_t{0}, note);
    return seen;
}

// The data section cut before line `cut` and before line `second_cut` (line starts only, as
// the piece reader cuts its windows).
std::vector<std::string_view> cut_at_lines(std::string_view data, std::size_t cut,
                                           std::size_t second_cut) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' || (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n'))) {
            starts.push_back(i + 1);
        }
    }
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t line : {cut, second_cut}) {
        // A line number past the end is brought back to the last line, and a second cut before the
        // first is moved up to it. The three pieces may be empty, but joined they are exactly
        // `data`.
        const std::size_t to = std::max(from, starts[std::min(line, starts.size() - 1)]);
        pieces.push_back(data.substr(from, to - from));
        from = to;
    }
    pieces.push_back(data.substr(from));
    return pieces;
}

TEST(selected_scanner, in_pieces_cut_at_every_line_gives_the_cells_of_the_whole_text) {
    const std::vector<std::size_t> sizes{3, 4, 5};
    for (const bool keyed : {false, true}) {
        const std::string px = keyed ? keys_table(sizes, 2, 9) : dense_table(sizes, 2, 9);
        const table_model model = read_table_model(px, "");
        // Counting \n is enough, because the generated tables write \r only in front of \n. The
        // count starts at one for the line that begins the data.
        std::size_t lines = 1;
        for (const char ch : model.data) lines += ch == '\n' ? 1 : 0;
        for (const selection_case& c : selection_cases) {
            const cell_selection selection = select_cells(model, c.where);
            selected_scanner whole(model, selection);
            const std::vector<std::string> expected = scanned(whole, {model.data});
            // What the whole scanner gives is the plain scanner's cells filtered.
            cell_scanner plain(model);
            std::vector<std::string> filtered;
            for (const std::string& cell : scanned(plain, {model.data})) {
                // Reads the positions back from a line such as "1,3,4,:-". Only the first three
                // commas are looked for, so a comma inside the token does no harm.
                std::vector<std::size_t> at;
                std::size_t from = 0;
                for (std::size_t d = 0; d < sizes.size(); ++d) {
                    const std::size_t comma = cell.find(',', from);
                    at.push_back(std::stoul(cell.substr(from, comma - from)));
                    from = comma + 1;
                }
                bool kept = true;
                // wanted(d) is indexed by the position in the whole table, not by a position among
                // the selected ones.
                for (std::size_t d = 0; d < sizes.size(); ++d) kept = kept && selection.wanted(d)[at[d]];
                if (kept) filtered.push_back(cell);
            }
            // Checked before any cutting, so that the loop below compares with a result already
            // known to agree with the plain scanner.
            ASSERT_EQ(expected, filtered) << c.name << (keyed ? " keys" : " dense");
            for (std::size_t cut = 0; cut <= lines; ++cut) {
                // The middle piece is empty, one line long or three lines long, as far as lines
                // are left, so a row can be followed by one or two boundaries at once.
                for (const std::size_t second : {cut, cut + 1, cut + 3}) {
                    // A scanner keeps its place from piece to piece, so each way of cutting needs
                    // a new one.
                    selected_scanner in_pieces(model, selection);
                    ASSERT_EQ(scanned(in_pieces, cut_at_lines(model.data, cut, second)), expected)
                        << c.name << " cut at lines " << cut << " and " << second;
                }
            }
        }
    }
}

// The selected CSV of a table read in windows of `window_bytes` from a descriptor: every
// window size puts a piece boundary at every place the piece reader may cut, inside quotes
// and after a semicolon included.
std::string selected_csv_in_pieces(const std::string& px, const cubeflat::options& how,
                                   std::size_t window_bytes, cubeflat::result& found) {
    // The piece reader works from this object's descriptor, so the object is declared first and
    // outlives it.
    const test_support::memory_file file(px);
    piece_reader input(file.fd(), window_bytes);
    std::ostringstream out;
    stream_sink sink(out);
    output_buffer buffer(sink, px.size());
    found = write_csv_in_pieces(input, buffer, how);
    // Output may still sit in the buffer, so it is flushed before the stream's text is taken.
    buffer.flush();
    return out.str();
}

struct cut_case {
    const char* name;
    std::string px;
    where_terms where;
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class selection_in_pieces : public testing::TestWithParam<cut_case> {};

// The selected cells of a table cut into pieces at every byte are those of the whole text:
// the skipping between runs goes on across pieces with the quote and semicolon state the
// piece reader hands over.
TEST_P(selection_in_pieces, is_the_selection_of_the_whole_text_at_every_split) {
    const cut_case& c = GetParam();
    // With symbols on and off the same cells are written through different columns, and both are
    // read at each window size.
    for (const bool symbols : {false, true}) {
        cubeflat::options how;
        how.include_codes = true;
        how.symbol_column = symbols;
        how.where = c.where;
        std::ostringstream whole_out;
        const cubeflat::result whole = cubeflat::convert_text(c.px, whole_out, how);
        // Guards the comparison below, which two empty outputs would also pass.
        ASSERT_GT(whole_out.str().size(), 0u);
        // Starts with windows of a single byte and ends with one as long as the text. The
        // quadratic cost is why the tables of these cases are so short.
        for (std::size_t window_bytes = 1; window_bytes <= c.px.size(); ++window_bytes) {
            SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes");
            cubeflat::result found;
            ASSERT_EQ(selected_csv_in_pieces(c.px, how, window_bytes, found), whole_out.str());
            // The counts are compared as well, because a reader could write the right lines and
            // still count skipped cells or rows differently from one piece to the next.
            EXPECT_EQ(found.values, whole.values);
            EXPECT_EQ(found.rows, whole.rows);
        }
    }
}

// Three rows of four values whose line ends do not follow the rows. A semicolon stands between 6
// and 7, and the quote before 8 is still open at the end of its line, so a cut there must carry
// the quote state over.
const std::string quoted_lines =
    "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n"
    "VALUES(\"b\")=\"1\",\"2\",\"3\",\"4\";\n"
    "DATA=1,\"2,5\",3,\"a b,c\" \"..\" 6;7 \"8,9\n-,\"1 2,3\" \"4\",\"5\"\r\n"
    "\"9 9,9\" 10 11,12\n";

// The key "men; and, women" holds a semicolon and a comma inside its quotes, and stray quotes
// stand in the text after some semicolons. The row of "x" and "0 - 4" has four values where the
// heading has room for three; it can be read here only because both KEYS cases leave it out.
const std::string keys_across =
    "STUB=\"s\",\"t\";\nHEADING=\"h\";\nVALUES(\"s\")=\"men; and, women\",\"x\";\n"
    "VALUES(\"t\")=\"0 - 4\",\"5 - 9\";\nVALUES(\"h\")=\"1\",\"2\",\"3\";\n"
    "KEYS(\"s\")=VALUES;\nKEYS(\"t\")=VALUES;\nDATA=\n"
    "\"men; and, women\",\"0 - 4\",1,\"2,5\" \"..\"\r\n"
    "  x , \"5 - 9\" 7 8 9;ignored \"\n\r\n   \n;comment \"x\n"
    "\"x\",\"0 - 4\" 10 11 12 13\n\"men; and, women\",\"5 - 9\" \"a b\" 5\n";

// In the dense table "y" and "4" are positions 1 and 3, so that case selects just cell 1 * 4 + 3 =
// 7. The last KEYS case names its dimensions in another order than the table, which must make no
// difference.
INSTANTIATE_TEST_SUITE_P(
    cases, selection_in_pieces,
    testing::Values(
        cut_case{"dense_last_position_after_quotes_open_across_a_blank", quoted_lines, {{"a", {"z"}}}},
        cut_case{"dense_middle_cells_of_every_row", quoted_lines, {{"b", {"2", "3"}}}},
        cut_case{"dense_one_cell", quoted_lines, {{"a", {"y"}}, {"b", {"4"}}}},
        cut_case{"dense_first_cell_of_every_row", quoted_lines, {{"b", {"1"}}}},
        cut_case{"keys_rows_left_out_one_of_them_too_long", keys_across,
                 {{"s", {"men; and, women"}}, {"h", {"1", "3"}}}},
        cut_case{"keys_one_cell_of_a_row_with_quotes_open_across_a_blank", keys_across,
                 {{"t", {"5 - 9"}}, {"h", {"2"}}, {"s", {"men; and, women"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the Arrow side ----------------------------------------------------------------------

std::shared_ptr<const arrow_table> arrow_of(const std::string& px, const where_terms& where,
                                            std::size_t batch_rows,
                                            const std::vector<bool>& wanted = {}) {
    // The text is held by a shared pointer that the model receives along with the view of it, and
    // the table in turn receives the model, so the text can outlive this function. Only codes are
    // asked for, so each row starts with the fields selected_line compares.
    const auto text = std::make_shared<const std::string>(px);
    const auto model = std::make_shared<const model_table>(text, *text, "", where,
                                                           dimension_columns::codes);
    return std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::codes,
                                               model, batch_rows, wanted);
}

// The table spans several marks of the count (225,000 values), so that selections start and
// end inside a mark's span, and its batches are small, so that cursors open at many cells.
TEST(selected_arrow_batches, are_the_whole_table_filtered_across_marks_and_batches) {
    // One step in d0 is 100 * 250 = 25000 cells and one in d1 is 250. Positions 40 and 41 of d1
    // under c0_2 are thus the 500 neighbouring cells 60000 to 60499.
    const std::vector<std::size_t> sizes{9, 100, 250};
    const std::string px = dense_table(sizes, 1, 5);
    const std::vector<std::string> all = stream_rows(arrow_of(px, {}, 100000));
    ASSERT_EQ(all.size(), 225000u);
    const std::vector<selection_case> cases = {
        {"slowest", {{"d0", {"c0_3"}}}},
        {"slowest_stretch_inside_marks", {{"d0", {"c0_2", "c0_3", "c0_7"}}, {"d1", {"c1_40", "c1_41", "c1_99"}}}},
        {"fastest", {{"d2", {"c2_0", "c2_137", "c2_249"}}}},
        {"middle", {{"d1", {"c1_0"}}}},
        {"none", {{"d2", {}}}},
    };
    for (const selection_case& c : cases) {
        const std::vector<std::set<std::string>> wanted = codes_selected(c, sizes.size());
        std::vector<std::string> expected;
        for (const std::string& row : all) {
            if (selected_line(row, wanted, '|')) expected.push_back(row);
        }
        // 777 is no multiple of 250, so batches keep starting at different places within the
        // fastest dimension. The second size, 1048576, exceeds the whole table and puts each
        // selection into a single batch.
        for (const std::size_t batch_rows : {std::size_t{777}, std::size_t{1} << 20}) {
            EXPECT_EQ(stream_rows(arrow_of(px, c.where, batch_rows)), expected)
                << c.name << " in batches of " << batch_rows;
        }
    }
}

TEST(selected_arrow_batches, of_a_keys_table_are_the_whole_table_filtered) {
    // Two stub dimensions make up to 20 rows of 3 * 6 = 18 values, with some rows missing. The
    // batches of 7 below therefore begin and end inside rows.
    const std::vector<std::size_t> sizes{5, 4, 3, 6};
    const std::string px = keys_table(sizes, 2, 11);
    const std::vector<std::string> all = stream_rows(arrow_of(px, {}, 50));
    for (const selection_case& c :
         std::vector<selection_case>{{"stub", {{"d0", {"c0_1", "c0_4"}}}},
                                     {"heading", {{"d3", {"Label 3.5"}}}},
                                     {"both", {{"d1", {"c1_0"}}, {"d2", {"c2_1", "c2_2"}}}},
                                     {"none", {{"d0", {}}}}}) {
        const std::vector<std::set<std::string>> wanted = codes_selected(c, sizes.size());
        std::vector<std::string> expected;
        for (const std::string& row : all) {
            if (selected_line(row, wanted, '|')) expected.push_back(row);
        }
        EXPECT_EQ(stream_rows(arrow_of(px, c.where, 7)), expected) << c.name;
    }
}

TEST(selected_arrow_columns, keep_their_names_and_order_and_the_dimensions_their_positions) {
    const std::string px = dense_table({3, 4}, 1, 3);
    const auto text = std::make_shared<const std::string>(px);
    const auto model = std::make_shared<const model_table>(
        text, *text, "", where_terms{{"d1", {"c1_3", "c1_1"}}}, dimension_columns::both);
    // The selection names c1_3 first, but the positions stay in the order of the table.
    ASSERT_EQ(model->dimensions()[1].codes, (std::vector<std::string_view>{"c1_1", "c1_3"}));
    // All three positions of d0 with the two selected ones of d1 give 3 * 2 = 6 cells.
    EXPECT_EQ(model->cell_count(), 6u);
    // d0_code, d0_label, d1_code, d1_label, value, symbol: keep d1_label and value.
    const arrow_table table(model->dimensions(), dimension_columns::both, model,
                            arrow_table::default_batch_rows,
                            {false, false, false, true, true, false});
    EXPECT_EQ(table.column_names(), (std::vector<std::string>{"d1_label", "value"}));
    // The index counts the kept columns, so 0 is d1_label here and not d0_code.
    EXPECT_EQ(table.dictionary(0).size(), 2u);  // only the selected positions' labels
    // No dimension column is kept this time. The number of rows must still follow from the
    // selected cells, so six rows are expected with only a value in each.
    const auto shared = std::make_shared<const arrow_table>(
        model->dimensions(), dimension_columns::both, model, arrow_table::default_batch_rows,
        std::vector<bool>{false, false, false, false, true, false});
    const std::vector<std::string> rows = stream_rows(shared);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(shared->column_names(), (std::vector<std::string>{"value"}));
}

// --- names and texts ---------------------------------------------------------------------

struct refusal_case {
    const char* name;
    where_terms where;
    std::string message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class selection_refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(selection_refusals, name_what_is_missing_and_a_few_of_what_the_table_has) {
    // Three positions are few enough to be listed in full, while of eight the message shows five
    // and then the total.
    const std::string px = dense_table({3, 8}, 1, 1);
    const table_model model = read_table_model(px, "");
    try {
        // The last argument gives further names for each dimension: d0 also answers to "d0_col"
        // and d1 has no other name. The message still calls the dimension "d0".
        select_cells(model, GetParam().where, {{"d0_col"}, {}});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    names, selection_refusals,
    testing::Values(
        refusal_case{"no_such_dimension", {{"region", {"x"}}},
                     "No dimension \"region\" in the table; it has \"d0\", \"d1\""},
        refusal_case{"no_such_text", {{"d1", {"c1_0", "Label 9"}}},
                     "\"Label 9\" is no label or code of \"d1\"; it has \"Label 1.0\", "
                     "\"Label 1.1\", \"Label 1.2\", \"Label 1.3\", \"Label 1.4\", ... (8 in all)"},
        refusal_case{"by_column_name_then_no_such_text", {{"d0_col", {"zz"}}},
                     "\"zz\" is no label or code of \"d0\"; it has \"Label 0.0\", \"Label 0.1\", "
                     "\"Label 0.2\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(select_cells, matches_labels_before_codes_and_names_in_another_language) {
    const std::string px =
        "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\nSTUB=\"kind\";\nSTUB[sv]=\"slag\";\n"
        "VALUES(\"kind\")=\"a\",\"b\",\"c\";\nVALUES[sv](\"slag\")=\"x\",\"y\",\"z\";\n"
        "CODES(\"kind\")=\"b\",\"c\",\"a\";\nCODES[sv](\"slag\")=\"b\",\"c\",\"a\";\n"
        "DATA=\n1 2 3\n";
    const table_model english = read_table_model(px, "");
    // "b" is the label of position 1 and the code of position 0: the label wins.
    EXPECT_EQ(select_cells(english, {{"kind", {"b"}}}).positions(0), (std::vector<std::size_t>{1}));
    const table_model swedish = read_table_model(px, "sv");
    // "y" is the Swedish label of position 1. No Swedish label is "a", so that text falls through
    // to the codes, where it stands for position 2.
    EXPECT_EQ(select_cells(swedish, {{"slag", {"y", "a"}}}).positions(0),
              (std::vector<std::size_t>{1, 2}));
    // Read in Swedish the dimension is called "slag", and its name in the main language is
    // refused.
    EXPECT_THROW(select_cells(swedish, {{"kind", {"x"}}}), std::invalid_argument);
    // The same by way of the public call: "z" is position 2, whose value is 3.
    std::ostringstream out;
    cubeflat::options how;
    how.language = "sv";
    how.where = {{"slag", {"z"}}};
    cubeflat::convert_text(px, out, how);
    EXPECT_EQ(out.str(), "slag,value\nz,3\n");
}

// A KEYS row whose keys are not selected is skipped whole: its values are never counted, so
// one that holds too many fails only a read that selects it, while keys that name nothing or
// repeat an earlier row still fail every read.
TEST(selected_keys_rows, are_skipped_whole_once_their_keys_are_checked) {
    // Three rows are possible, each with room for two values.
    const std::string head = dimension_lists({3, 2}, 1, true) + "KEYS(\"d0\")=CODES;\nDATA=\n";
    struct row_case {
        const char* name;
        std::string rows;
        const char* failure;  // of a read of c0_0's row; null: it reads
    };
    // The first two tables have an unselected row with too many or too few values and must still
    // read. The other two have a fault in the keys of an unselected row, which is found although
    // the values are passed over.
    const row_case cases[] = {
        {"an_unselected_row_of_three_values", "\"c0_0\" 1 2\n\"c0_1\" 3 4 5\n\"c0_2\" 6 7\n", nullptr},
        {"an_unselected_row_of_one_value_first", "\"c0_1\" 3\r\n\"c0_0\" 1 2\n", nullptr},
        {"an_unselected_row_naming_nothing", "\"c0_0\" 1 2\n\"c0_9\" 3 4\n", "names no code"},
        {"an_unselected_row_repeating_keys", "\"c0_1\" 1 2\n\"c0_0\" 1 2\n\"c0_1\" 3 4\n", "repeats the keys"},
    };
    for (const row_case& c : cases) {
        const std::string px = head + c.rows;
        const table_model model = read_table_model(px, "");
        const cell_selection selection = select_cells(model, {{"d0", {"c0_0"}}});
        // These cuts are byte offsets, unlike those of cut_at_lines: 0 makes the first piece
        // empty, 5 falls inside the first row's key, and the last lies near the middle of the
        // rows.
        for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, c.rows.size() / 2}) {
            selected_scanner cells(model, selection);
            const std::string_view data = model.data;
            const std::vector<std::string_view> pieces{data.substr(0, cut), data.substr(cut)};
            if (c.failure != nullptr) {
                try {
                    scanned(cells, pieces);
                    // Records the failure without leaving the test, so the remaining cuts and
                    // tables are still tried.
                    ADD_FAILURE() << c.name << " read";
                } catch (const std::runtime_error& error) {
                    EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
                }
                continue;
            }
            EXPECT_EQ(scanned(cells, pieces), (std::vector<std::string>{"0,0,:1", "0,1,:2"})) << c.name << " cut " << cut;
            // Only the selected row is counted, not those whose keys were merely checked.
            EXPECT_EQ(cells.rows(), 1u) << c.name;
        }
    }
}

// Seeking to any selected cell gives the run that walking from the first reaches there.
TEST(selected_runs, seek_agrees_with_walking_from_the_first_run) {
    const std::string px = dense_table({4, 3, 5}, 2, 1);
    const table_model model = read_table_model(px, "");
    // Three positions of d0, two of d1 and all five of d2 select 30 of the 60 cells: 0 to 9, 30 to
    // 39 and 45 to 54.
    const cell_selection selection =
        select_cells(model, {{"d0", {"c0_0", "c0_2", "c0_3"}}, {"d1", {"c1_0", "c1_1"}}});
    std::vector<std::uint64_t> cells;
    selected_runs walk(model, selection);
    selected_runs::run run;
    while (walk.next(run)) {
        // Spreads the runs out into single cells, so that cells[k] is the place in the whole table
        // of the selected cell number k.
        for (std::uint64_t k = 0; k < run.length; ++k) cells.push_back(run.first_cell + k);
    }
    ASSERT_EQ(cells.size(), selection.cells());
    EXPECT_EQ(cells.front(), 0u);
    // The last selected cell has the positions 3, 1 and 4, which is 45 + 5 + 4 = 54.
    EXPECT_EQ(cells.back(), 3u * 15 + 1 * 5 + 4);
    for (std::uint64_t k = 0; k < cells.size(); ++k) {
        selected_runs seeker(model, selection);
        // `k` counts selected cells, not cells of the table. Seeking 12 must give a run that
        // starts at cell 32, even though that is in the middle of a selected stretch.
        ASSERT_TRUE(seeker.seek(k, run));
        EXPECT_EQ(run.first_cell, cells[k]);
        // The run's last cell must be the selected cell just as many steps on, so a run may not
        // reach across unselected cells.
        EXPECT_EQ(cells[k + run.length - 1], run.first_cell + run.length - 1);
    }
    selected_runs beyond(model, selection);
    // One past the last selected cell there is no run to give.
    EXPECT_FALSE(beyond.seek(cells.size(), run));
}

// Skipping tokens with the sixteen-byte counter lands where the plain token reader does, at
// every start and count, quotes and commas included.
TEST(skip_value_tokens, lands_where_the_token_reader_lands) {
    generator g{4};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t tokens = g.below(60);
        for (std::size_t t = 0; t < tokens; ++t) text += value_token(g) + separator(g);
        // About a quarter of the texts go on after a semicolon. What counts as a token there is
        // left to the reader below, so the test only asks that both agree.
        if (g.below(4) == 0) text += "; 7 8\n9";
        // Every token of these texts is balanced in quotes, so none starts inside them.
        std::vector<token_mark> starts;
        token_reader reader(text);
        std::string_view token;
        bool needs_quotes = false;
        while (reader.next(token, needs_quotes)) {
            // Tokens are views into `text`, so the difference of the pointers is the token's
            // offset; `text` must not change while they are in use.
            starts.push_back({static_cast<std::size_t>(token.data() - text.data()), false});
        }
        for (std::size_t from = 0; from < starts.size(); ++from) {
            const token_mark at = starts[from];
            // Starts with 0, which must leave the mark where it is, and grows by one to three at a
            // time. The bound lets `n` reach just past the last token but no further.
            for (std::size_t n = 0; from + n <= starts.size(); n += 1 + g.below(3)) {
                std::uint64_t skipped = 0;
                const token_mark found = skip_value_tokens(text, at, n, skipped);
                if (from + n < starts.size()) {
                    ASSERT_EQ(skipped, n);
                    ASSERT_EQ(found.offset, starts[from + n].offset) << text;
                } else {
                    // Here from + n equals the number of tokens, so the skip uses up the text.
                    // With five tokens, skipping two from the fourth counts two and ends at the
                    // text's size, since no token is left to stop at.
                    ASSERT_EQ(skipped, starts.size() - from);
                    ASSERT_EQ(found.offset, text.size());
                }
            }
        }
    }
}

}  // namespace
