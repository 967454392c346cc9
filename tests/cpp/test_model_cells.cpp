// Tests of the cells over the engine's model and of its statements: resolved dimensions,
// counts, the resumed token scan, languages, and statement heads and value items.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/arrow_writer.hpp"
#include "engine/model_cells.hpp"
#include "engine/code_pages.hpp"
#include "engine/table_model.hpp"
#include "test_support.hpp"

using namespace cubeflat_engine;
using test_support::stream_rows;

namespace {

// Copies px to the heap and passes the copy's owner along with a view of it, so the caller may
// pass a temporary. The view must be of *text, not of px, because px is gone once the full
// expression in the caller ends.
std::shared_ptr<const model_table> model_of(const std::string& px,
                                            std::string_view language = {}) {
    const auto text = std::make_shared<const std::string>(px);
    return std::make_shared<const model_table>(text, *text, language);
}

// name:place:label=code,label=code
std::string describe(const std::vector<dimension_text>& dimensions) {
    // Labels and codes are copied into the result, so it can be compared after the dimensions it
    // was made from are gone.
    std::string out;
    for (const dimension_text& d : dimensions) {
        if (!out.empty()) out += " ";
        out += std::string(d.name) + (d.place == dimension_place::stub ? ":stub:" : ":heading:");
        // Only the labels are counted, and codes is indexed by the same position. A dimension must
        // therefore hold at least as many codes as labels, with an empty text where the file gives
        // none, as short_code_list_gives_empty_codes expects with "y=".
        for (std::size_t p = 0; p < d.labels.size(); ++p) {
            if (p != 0) out += ",";
            out += std::string(d.labels[p]) + "=" + std::string(d.codes[p]);
        }
    }
    return out;
}

// One PX text with what a reading of it must give. The cells are the product of the dimensions'
// label counts, while the values are what the DATA section holds, so the two may differ: three
// labels over the data 1 ".." are 3 cells and 2 values.
struct model_case {
    const char* name;
    std::string px;
    std::string dimensions;
    std::uint64_t cells;
    std::uint64_t values;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails.
// Without it the struct would be shown as raw bytes.
void PrintTo(const model_case& c, std::ostream* os) { *os << c.name; }

class model_dimensions : public testing::TestWithParam<model_case> {};

// Takes the dimensions from the full model, while the next test takes them from the layout reader.
// Both compare with the same expected text, so the two readings are held to one result.
TEST_P(model_dimensions, follow_the_csv_rules_and_count_cells_and_values) {
    const model_case& c = GetParam();
    const auto model = model_of(c.px);
    EXPECT_EQ(describe(model->dimensions()), c.dimensions);
    EXPECT_EQ(model->cell_count(), c.cells);
    EXPECT_EQ(model->value_count(), c.values);
}

TEST_P(model_dimensions, are_what_the_layout_reads_from_the_metadata_alone) {
    const model_case& c = GetParam();
    std::string decoded;
    // Each call returns a pointer that lives until the end of the full expression, which is long
    // enough for describe to copy the texts out.
    EXPECT_EQ(describe(read_table_layout(c.px, decoded, {})->dimensions), c.dimensions);
    // Whatever follows the DATA= line is not read.
    const std::string cut = c.px.substr(0, c.px.find("DATA=") + 5) + "\n\xff\xfe \"unclosed";
    // The cut text keeps everything up to and including DATA=, then has two bytes that are not
    // valid UTF-8 and a quote that never closes. A reader that went on into the data would have to
    // deal with both.
    EXPECT_EQ(describe(read_table_layout(cut, decoded, {})->dimensions), c.dimensions);
    // These cases have no CODEPAGE statement, so no text is converted and the buffer for decoded
    // text must stay empty.
    EXPECT_TRUE(decoded.empty());
}

// The bytes \xe5 and \xf6 are one character each in ISO-8859-1 and two bytes each in UTF-8, so the
// expected name and label show whether the conversion took place.
TEST(table_layout, decodes_the_metadata_from_its_code_page_and_tells_a_keys_table) {
    std::string decoded;
    // The data holds a non-ASCII byte as well, so that decoding past DATA= would lengthen the
    // buffer and be noticed by the size check below.
    const std::string latin = "CODEPAGE=\"iso-8859-1\";\nSTUB=\"r\xe5\";\nVALUES(\"r\xe5\")=\"\xf6\";\n"
                              "KEYS(\"r\xe5\")=VALUES;\nDATA=\n\"\xf6\" 1\n";
    const auto layout = read_table_layout(latin, decoded, {});
    // There is no CODES statement, so the label also stands as its code, in its decoded form.
    EXPECT_EQ(describe(layout->dimensions), "r\xc3\xa5:stub:\xc3\xb6=\xc3\xb6");
    EXPECT_TRUE(layout->model.keyed);
    // The end of DATA= must be the end of the buffer. Were DATA= not found at all, npos + 5 would
    // wrap to 4, which is not the size of this metadata either.
    EXPECT_EQ(decoded.find("DATA=") + 5, decoded.size());  // the metadata only
    // The two refusals have different types: a text without a DATA= line is a runtime_error, while
    // a language that the file does not have is an invalid_argument, an error of the caller's.
    EXPECT_THROW(read_table_layout("STUB=\"a\";\n", decoded, {}), std::runtime_error);
    EXPECT_THROW(read_table_layout("STUB=\"a\";\nDATA=\n1\n", decoded, "xx"), std::invalid_argument);
}

// Each case changes one rule, and its name becomes part of the test's name, so names must be
// unique and made of letters, digits and underscores. In the last case the semicolon cuts off the
// rest of its line only: of "1; 2" and "3" the values 1 and 3 count and 2 does not.
INSTANTIATE_TEST_SUITE_P(
    cases, model_dimensions,
    testing::Values(
        model_case{"labels_and_codes",
                   "STUB=\"sex\";\nHEADING=\"age\";\nVALUES(\"sex\")=\"men\",\"women\";\n"
                   "VALUES(\"age\")=\"young\",\"old\";\nCODES(\"sex\")=\"1\",\"2\";\nDATA=\n5 6 7 8;\n",
                   "sex:stub:men=1,women=2 age:heading:young=young,old=old", 4, 4},
        model_case{"no_labels_shows_the_name", "STUB=\"a\";\nDATA=\n1\n", "a:stub:a=a", 1, 1},
        model_case{"empty_label_list_is_one_empty_position",
                   "STUB=\"a\";\nVALUES(\"a\")=;\nDATA=\n1\n", "a:stub:=", 1, 1},
        model_case{"short_code_list_gives_empty_codes",
                   "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\";\nDATA=\n1 2\n",
                   "a:stub:x=1,y=", 2, 2},
        model_case{"heading_before_stub_comes_after_it",
                   "HEADING=\"h\";\nSTUB=\"s\";\nVALUES(\"h\")=\"h1\",\"h2\";\n"
                   "VALUES(\"s\")=\"s1\";\nDATA=\n1 2\n",
                   "s:stub:s1=s1 h:heading:h1=h1,h2=h2", 2, 2},
        model_case{"two_stub_statements",
                   "STUB=\"a\";\nSTUB=\"b\",\"c\";\nHEADING=\"d\";\nDATA=\n1\n",
                   "a:stub:a=a b:stub:b=b c:stub:c=c d:heading:d=d", 1, 1},
        model_case{"list_over_lines",
                   "STUB=\"a\",\n\"b\";\nVALUES(\"b\")=\"x\",\n\"y\";\nDATA=\n1 2\n",
                   "a:stub:a=a b:stub:x=x,y=y", 2, 2},
        model_case{"tagged_statements_do_not_count",
                   "STUB=\"a\";\nSTUB[sv]=\"b\";\nDATA=\n1\n", "a:stub:a=a", 1, 1},
        model_case{"no_dimensions_is_one_cell", "TITLE=\"t\";\nDATA=\n42\n", "", 1, 1},
        model_case{"more_values_than_cells", "STUB=\"a\";\nDATA=\n1 2 3\n", "a:stub:a=a", 1, 3},
        model_case{"fewer_values_than_cells",
                   "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 \"..\"\n",
                   "a:stub:x=x,y=y,z=z", 3, 2},
        model_case{"no_values", "STUB=\"a\";\nDATA=\n", "a:stub:a=a", 1, 0},
        model_case{"semicolon_ends_the_values_of_its_line",
                   "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1; 2\n3\n", "a:stub:x=x,y=y",
                   2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Data sections whose parts, cut after line ends, must count as the whole does: quotes and
// commas inside them, semicolons that cut a line, CR and CRLF line ends, blank lines, a
// single line that no cut can part, and a text that ends without a line end.
std::string numbered_lines(std::size_t lines, std::string_view end) {
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) {
        for (std::size_t v = 0; v < l % 7 + 1; ++v) text += std::to_string(l * 10 + v) + (v % 3 == 2 ? "," : " ");
        // The comma and the blank inside the quotes belong to the token, so this adds two tokens
        // and not three.
        if (l % 5 == 0) text += "\"a, b\" \"..\",";
        // The quote left open stands after the semicolon, in the part of the line that is cut off.
        // A part that starts on the following line must not take itself to be inside quotes
        // because of it.
        if (l % 11 == 0) text += "9 ; 1 2 \"";
        // A second line end makes a blank line, which holds no token.
        if (l % 13 == 0) text += end;
        text += end;
    }
    return text;
}

// The parameter is the data section itself, without the metadata or the DATA= line.
class counted_in_parts : public testing::TestWithParam<std::string> {};

// The marks of the count on threads stand where one pass says their tokens begin, never more
// than `every` apart, and the count is one pass's, however small the parts.
TEST_P(counted_in_parts, gives_the_count_and_marks_of_one_pass) {
    const std::string& data = GetParam();
    // With a mark asked for at every token, the index in this list is the token's number, which is
    // what lets the marks below be looked up by their token.
    std::vector<token_mark> starts;  // of every token, by one pass
    const std::uint64_t count = count_value_tokens(data, 1, &starts);
    // An interval of 0 is used for the count alone and 1 marks each token. An interval of 1000 is
    // longer than some of the sections, where one mark at the first token is enough.
    for (const std::uint64_t every : {0, 1, 3, 64, 1000}) {
        for (const std::size_t threads : {1, 2, 3, 8}) {
            // Smallest parts of 1 and 5 bytes are shorter than many of the lines and tokens, so
            // the places where a section is cut depend on its line ends and not on the size asked
            // for.
            for (const std::size_t smallest_part : {1, 5, 200}) {
                const counted_values counted =
                    count_values_on_threads(data, every, ~std::uint64_t{0}, threads, smallest_part);
                // The three settings go into every failure message, since the loops run 60
                // combinations for each data section.
                const std::string at = "every " + std::to_string(every) + ", " + std::to_string(threads) +
                                       " threads, parts of " + std::to_string(smallest_part);
                ASSERT_EQ(counted.values, count) << at;
                // No claim is made about the marks when the interval is 0, and the distance checks
                // below would have no meaning with it.
                if (every == 0) continue;
                // There is a mark as soon as there is one token and none in a section without
                // tokens. This also makes the call of back() below valid.
                ASSERT_EQ(counted.marks.empty(), count == 0) << at;
                for (std::size_t m = 0; m < counted.marks.size(); ++m) {
                    const numbered_mark& mark = counted.marks[m];
                    // This must stop the test on failure, because the token's number is used as an
                    // index into starts on the next line.
                    ASSERT_LT(mark.token, count) << at;
                    ASSERT_EQ(mark.at.offset, starts[mark.token].offset) << at << ", mark " << m;
                    // A line end may stand inside quotes, so an offset alone does not tell how to
                    // read on from a mark. The state of the quotes has to match as well.
                    ASSERT_EQ(mark.at.in_quotes, starts[mark.token].in_quotes) << at << ", mark " << m;
                    const std::uint64_t before = m == 0 ? 0 : counted.marks[m - 1].token;
                    // The first mark must be token 0, since its bound is 0. The subtraction is
                    // unsigned, so a mark that stands before its predecessor would wrap to a huge
                    // number and fail here too.
                    ASSERT_LE(mark.token - before, m == 0 ? 0 : every) << at << ", mark " << m;
                }
                if (count != 0) {
                    // The tail after the last mark is bounded like the gaps. With 10 tokens and an
                    // interval of 3, marks at 0, 3 and 6 would leave 4 tokens and fail, while one
                    // more at 9 leaves 1.
                    ASSERT_LE(count - counted.marks.back().token, every) << at;
                }
            }
        }
    }
}

// Besides the generated lines there are sections with no token at all, one with line ends inside
// its quotes, and one whose first token of 5000 digits is far longer than the largest part asked
// for.
INSTANTIATE_TEST_SUITE_P(
    data_sections, counted_in_parts,
    testing::Values(numbered_lines(300, "\n"), numbered_lines(300, "\r\n"), numbered_lines(300, "\r"),
                    numbered_lines(40, " "), "1 2 3\n4 5 6", "", "\n\n\n", "\"1\n2\" 3\r\n\"4,5\r6\"\n",
                    std::string(5000, '7') + "\n" + std::string(3, '8')));

// The blank before DATA= is the point: the keyword has to begin its line, so this text counts as
// having no data line.
TEST(model_table, without_a_data_line_is_refused) {
    EXPECT_THROW(model_of("STUB=\"a\";\n DATA=\n1\n"), std::runtime_error);
}

// Each of the five dimensions has 65536 labels, which is 2^16, so the table would have 2^80 cells.
// The count has to be checked while it is multiplied, as the wrapped product would be 0.
TEST(model_table, whose_cells_pass_64_bits_is_refused) {
    std::string px = "STUB=";
    std::string lists;
    std::string labels = "\"0\"";
    // The labels are built once and used for all five dimensions, from "0", set above, to "65535".
    for (int i = 1; i < 65536; ++i) labels += ",\"" + std::to_string(i) + "\"";
    for (int d = 0; d < 5; ++d) {
        px += (d == 0 ? "\"d" : ",\"d") + std::to_string(d) + "\"";
        lists += "VALUES(\"d" + std::to_string(d) + "\")=" + labels + ";\n";
    }
    EXPECT_THROW(model_of(px + ";\n" + lists + "DATA=\n1\n"), std::runtime_error);
}

// A number as the stream's rows show it.
std::string number_text(double value) {
    // With 17 significant digits a double takes at most 24 characters, sign and exponent included,
    // so 40 leave room for the closing null. Whole numbers of this size come out without a point,
    // as in "59".
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// 3 x 4 x 5 cells; the values are the cell numbers, a few of them symbols, spread over lines
// of different lengths.
std::string sixty_cells() {
    std::string px =
        "STUB=\"a\",\"b\";\nHEADING=\"c\";\nVALUES(\"a\")=\"a0\",\"a1\",\"a2\";\n"
        "VALUES(\"b\")=\"b0\",\"b1\",\"b2\",\"b3\";\nVALUES(\"c\")=\"c0\",\"c1\",\"c2\",\"c3\",\"c4\";\n"
        "DATA=\n";
    for (int cell = 0; cell < 60; ++cell) {
        // Cells 0, 13, 26, 39 and 52 hold the symbol, so the very first cell of the table is one.
        px += cell % 13 == 0 ? "\"..\"" : std::to_string(cell);
        // A line ends after cells 6, 13 and so on to 55. The last four values stand on a line that
        // has no line end.
        px += cell % 7 == 6 ? "\r\n" : " ";
    }
    return px;
}

class resumed_scan : public testing::TestWithParam<std::size_t> {};

// A cursor that makes small batches has to stop and go on in the middle of lines. The rows joined
// from those batches must equal the rows of a single large one.
TEST_P(resumed_scan, gives_every_batch_size_the_same_cells) {
    const auto model = model_of(sixty_cells());
    // A batch size of 1000 is more than the 60 cells, so this stream gives the table in one batch
    // and serves as the reference.
    const auto whole = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model, 1000);
    const auto batched = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model,
                                                             GetParam());
    const std::vector<std::string> expected = stream_rows(whole);
    // Stops the test if the size is wrong, because fixed positions up to 59 are read next.
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(expected[0], "a0|b0|c0|null|..");
    EXPECT_EQ(expected[1], "a0|b0|c1|1|null");
    // Cell 59 is 20 * 2 + 5 * 3 + 4, which gives a2, b3 and c4.
    EXPECT_EQ(expected[59], "a2|b3|c4|59|null");
    EXPECT_EQ(stream_rows(batched), expected);
}

// Size 7 falls together with the line length of the data, 59 leaves a last batch of one row, 60
// fits the table exactly and 61 is never filled.
INSTANTIATE_TEST_SUITE_P(batch_rows, resumed_scan, testing::Values(1, 2, 7, 59, 60, 61),
                         [](const auto& info) { return "of_" + std::to_string(info.param); });

// The two directions are treated differently. Values beyond the last cell are left unread without
// an error, while too few values make the batch fail rather than come out shorter.
TEST(model_cursor, stops_at_the_last_cell_and_reports_values_that_run_out) {
    const auto extra = model_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2 3 4\n");
    // With one row to a batch, the end has to be seen at the start of a new call, after both cells
    // were given, and not only while a batch is being filled.
    const auto table = std::make_shared<const arrow_table>(extra->dimensions(), dimension_columns::labels, extra, 1);
    EXPECT_EQ(stream_rows(table), (std::vector<std::string>{"x|1|null", "y|2|null"}));

    const auto short_of = model_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n");
    const auto cut = std::make_shared<const arrow_table>(short_of->dimensions(), dimension_columns::labels, short_of);
    ArrowArrayStream stream;
    arrow_table::export_stream(cut, &stream);
    ArrowArray batch;
    EXPECT_NE(stream.get_next(&stream, &batch), 0);
    // The message belongs to the stream, so it has to be read before the stream is released.
    EXPECT_STREQ(stream.get_last_error(&stream), "The table's cells ended after 2 of 3");
    stream.release(&stream);
}

// Every thread exports its own stream, and only the const table and the model under it are shared.
// Any state kept in those between reads would show up as differing rows.
TEST(model_streams, on_several_threads_at_once_each_give_the_whole_table) {
    const auto model = model_of(sixty_cells());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::both, model, 7);
    const std::vector<std::string> expected = stream_rows(table);
    // The list has its full size before a thread starts, so each thread writes its own element and
    // nothing is reallocated under it.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The index is captured by value because the loop changes it. The table and the results
        // are captured by reference, which holds as all threads are joined before either goes out
        // of scope.
        threads.emplace_back([&table, &got, i] { got[i] = stream_rows(table); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<std::string>& rows : got) EXPECT_EQ(rows, expected);
}

// --- tables of many batches and the whole-table fill ------------------------------------

// 300 x 1000 cells, the value of each its number but every 1009th, which holds a symbol:
// "..", until the middle of the table, then "-" and "..", quoted or not, by turns. Lines of
// 10 to 30 values end in LF or CRLF, and some values are separated by commas.
constexpr std::size_t big_rows = 300;
constexpr std::size_t big_columns = 1000;

// An empty result means that the cell holds a number. Cell 149332 is the last symbol of the first
// half. From 150341, which is 149 * 1009, the odd multiples are "-" and the even ones "..", so "-"
// first appears late in the table.
std::string big_symbol(std::size_t cell) {
    if (cell % 1009 != 0) return {};
    if (cell < big_rows * big_columns / 2) return "..";
    return (cell / 1009) % 2 == 1 ? "-" : "..";
}

std::string big_table() {
    std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
    // The labels are r0 to r299, without a CODES statement, so the codes are the same texts. The
    // first label only differs in having no comma before it.
    for (std::size_t r = 0; r < big_rows; ++r) px += (r ? ",\"r" : "\"r") + std::to_string(r) + "\"";
    px += ";\nVALUES(\"c\")=";
    for (std::size_t c = 0; c < big_columns; ++c) px += (c ? ",\"c" : "\"c") + std::to_string(c) + "\"";
    px += ";\nDATA=\n";
    std::size_t on_line = 0;
    for (std::size_t cell = 0; cell < big_rows * big_columns; ++cell) {
        const std::string symbol = big_symbol(cell);
        // A symbol is quoted when its cell number is a multiple of 3 and stands bare otherwise.
        // Both forms must read as the same symbol.
        px += symbol.empty() ? std::to_string(cell) : cell % 3 == 0 ? "\"" + symbol + "\"" : symbol;
        if (++on_line == 10 + cell % 21) {
            px += cell % 2 ? "\r\n" : "\n";
            on_line = 0;
        } else {
            px += cell % 5 == 0 ? "," : " ";
        }
    }
    return px + ";\n";
}

// The row that stream_rows should give for a cell when only label columns are asked for. Cell 1234
// is "r1|c234|1234|null" and cell 1009 is "r1|c9|null|..".
std::string big_row(std::size_t cell) {
    const std::string symbol = big_symbol(cell);
    return "r" + std::to_string(cell / big_columns) + "|c" + std::to_string(cell % big_columns) +
           "|" + (symbol.empty() ? std::to_string(cell) + "|null" : "null|" + symbol);
}

TEST(model_streams, of_a_table_past_many_marks_give_every_cell_in_order) {
    const auto model = model_of(big_table());
    // Checks the generated text first: each quoted or bare symbol and each number between commas
    // or blanks must count as one value.
    ASSERT_EQ(model->value_count(), big_rows * big_columns);
    // 70001 is not a multiple of the 1000 columns, so later batches begin in the middle of a table
    // row. It gives four full batches and one of 19996 rows, while 1 << 20 holds the whole table
    // in one batch.
    for (const std::size_t batch_rows : {std::size_t{70001}, std::size_t{1} << 20}) {
        const auto table = std::make_shared<const arrow_table>(
            model->dimensions(), dimension_columns::labels, model, batch_rows);
        const std::vector<std::string> rows = stream_rows(table);
        ASSERT_EQ(rows.size(), big_rows * big_columns);
        for (std::size_t cell = 0; cell < rows.size(); ++cell) {
            ASSERT_EQ(rows[cell], big_row(cell)) << "batches of " << batch_rows;
        }
    }
}

// Every batch of a stream made on `threads` threads, one text each: its rows, each
// column's text (a symbol's own) joined by "|".
std::vector<std::string> streamed_batches(const std::shared_ptr<const arrow_table>& table,
                                          std::size_t threads) {
    // A dictionary column has int32 indices in its second buffer, and its dictionary is an Arrow
    // string array with offsets in the second buffer and bytes in the third. The arrays' own
    // offset field is not added, so this reads batches whose arrays begin at offset 0.
    const auto text = [](const ArrowArray& column, std::int64_t row) {
        const std::int32_t index = static_cast<const std::int32_t*>(column.buffers[1])[row];
        const auto* offsets = static_cast<const std::int32_t*>(column.dictionary->buffers[1]);
        const auto* data = static_cast<const char*>(column.dictionary->buffers[2]);
        return std::string(data + offsets[index], static_cast<std::size_t>(offsets[index + 1] - offsets[index]));
    };
    // In Arrow a null validity buffer means that no value is null. Otherwise the bits count from
    // the lowest of each byte, so row 10 is bit 2 of byte 1.
    const auto valid = [](const ArrowArray& column, std::int64_t row) {
        return column.buffers[0] == nullptr ||
               ((static_cast<const std::uint8_t*>(column.buffers[0])[row >> 3] >> (row & 7)) & 1);
    };
    ArrowArrayStream stream;
    arrow_table::export_stream(table, &stream, threads);
    std::vector<std::string> batches;
    for (;;) {
        ArrowArray batch;
        EXPECT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
        // An Arrow stream reports its end by success with an array whose release is null, so this
        // is tested after the return code and before any field is read.
        if (batch.release == nullptr) break;
        std::string rows;
        for (std::int64_t row = 0; row < batch.length; ++row) {
            // The last two children are the values and the symbols, and those before them are
            // dimension columns. With labels and codes of two dimensions there are 6 children, and
            // the loop takes 0 to 3.
            for (std::int64_t c = 0; c + 2 < batch.n_children; ++c) rows += text(*batch.children[c], row) + "|";
            const ArrowArray& values = *batch.children[batch.n_children - 2];
            const ArrowArray& symbols = *batch.children[batch.n_children - 1];
            // std::to_string writes a double with six decimals, so the value 5 shows as "5.000000"
            // here and not as in stream_rows. A null value gives an empty text, so a symbol's row
            // ends in "||..".
            rows += valid(values, row) ? std::to_string(static_cast<const double*>(values.buffers[1])[row]) : "";
            rows += "|" + (valid(symbols, row) ? text(symbols, row) : "") + "\n";
        }
        batches.push_back(std::move(rows));
        // The rows were copied into text above, so the batch's buffers can go before the next one
        // is asked for.
        batch.release(&batch);
    }
    stream.release(&stream);
    return batches;
}

TEST(model_streams, made_on_one_thread_or_many_give_the_same_batches) {
    const auto model = model_of(big_table());
    // For 300000 cells these sizes give 74, 5 and 2 batches. The last size leaves a final batch of
    // a single row.
    for (const std::size_t batch_rows : {std::size_t{4096}, std::size_t{70001}, std::size_t{299999}}) {
        const auto table = std::make_shared<const arrow_table>(
            model->dimensions(), dimension_columns::both, model, batch_rows);
        const std::vector<std::string> one = streamed_batches(table, 1);
        // The division is rounded up, so a batch that is only partly filled is counted too.
        ASSERT_EQ(one.size(), (big_rows * big_columns + batch_rows - 1) / batch_rows);
        // 100 threads are more than there are batches at any of the three sizes.
        for (const std::size_t threads : {2, 3, 8, 100}) {
            // The batches are compared one by one and in order, so a batch finished early on
            // another thread must still be handed out in its place.
            EXPECT_EQ(streamed_batches(table, threads), one) << threads << " threads, batches of " << batch_rows;
        }
    }
}

// Streams of `table` (batches of 4096 rows, 8 made at once) released after 0, 1 and 5 batches
// were taken, while others are being made: each batch handed out outlives its stream.
void expect_streams_released_early_keep_their_batches(const std::shared_ptr<const arrow_table>& table) {
    // With 0 the stream is released before anything was asked of it.
    for (const std::size_t asked : {0, 1, 5}) {
        ArrowArrayStream stream;
        arrow_table::export_stream(table, &stream, 8);
        std::vector<ArrowArray> kept(asked);
        for (ArrowArray& batch : kept) ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        stream.release(&stream);  // while up to 8 batches are being made
        // By Arrow's rules a released structure has a null release pointer, which tells later
        // holders that there is nothing left to free.
        EXPECT_EQ(stream.release, nullptr);
        for (ArrowArray& batch : kept) {
            // The largest round takes 5 batches, 20480 rows, which is far below the size of the
            // tables passed in, so each kept batch must be full.
            EXPECT_EQ(batch.length, 4096) << "a batch handed out outlives its stream";
            batch.release(&batch);
        }
    }
}

TEST(model_streams, released_while_batches_are_made_wait_for_them_and_keep_nothing) {
    const auto model = model_of(big_table());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model, 4096);
    expect_streams_released_early_keep_their_batches(table);
    ArrowArrayStream stream;
    {
        // The inner scope ends the test's own hold on this table, so from then on it lives only
        // through what the stream and its work keep.
        const auto only = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model, 4096);
        arrow_table::export_stream(only, &stream, 8);
        ArrowArray first;
        ASSERT_EQ(stream.get_next(&stream, &first), 0);
        // Releasing the batch first leaves no array of this stream in the test's hands when the
        // table loses its last owner.
        first.release(&first);
    }
    stream.release(&stream);  // the last owner of the table, while batches over it are made
    EXPECT_EQ(stream.release, nullptr);
}

// The whole table in columns of the widths asked for, as the stream gives it.
struct filled_table {
    std::vector<std::vector<std::int32_t>> indices;
    std::vector<double> values;
    std::vector<std::int32_t> symbols;
    string_dictionary symbol_texts;
};

filled_table fill_whole(const arrow_table& table, const std::vector<std::size_t>& widths) {
    const auto rows = static_cast<std::size_t>(table.rows());
    // Growing the outer list moves the inner buffers without moving their bytes, so the pointers
    // already stored in columns stay valid.
    std::vector<std::vector<char>> bytes;
    std::vector<arrow_table::index_column> columns;
    for (const std::size_t width : widths) {
        // The extra byte makes the buffer non-empty even for a table without rows.
        bytes.emplace_back(rows * width + 1);
        columns.push_back({bytes.back().data(), width});
    }
    filled_table filled;
    filled.values.resize(rows);
    filled.symbols.resize(rows);
    // One bit for each row, rounded up to whole bytes, so 9 rows take 2. The bitmaps are filled
    // but not returned, as the tests tell nulls by the fillers instead.
    std::vector<std::uint8_t> value_valid((rows + 7) / 8);
    std::vector<std::uint8_t> symbol_valid((rows + 7) / 8);
    cell_slots slots;
    slots.values = filled.values.data();
    slots.value_valid = value_valid.data();
    slots.symbol_indices = filled.symbols.data();
    slots.symbol_valid = symbol_valid.data();
    // The last argument gives the fillers: -1.5 is found as the value where a cell holds a symbol,
    // and -1 as the symbol index where it holds a number. Neither can be mistaken for real data of
    // these tables.
    filled.symbol_texts = table.fill(columns, slots, {-1.5, -1});
    for (std::size_t c = 0; c < widths.size(); ++c) {
        std::vector<std::int32_t>& indices = filled.indices.emplace_back(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            // Each column is packed at its own width, so the row number is scaled by that width
            // before it is read as an int8, int16 or int32.
            const char* at = bytes[c].data() + row * widths[c];
            if (widths[c] == 1) indices[row] = static_cast<std::int8_t>(*at);
            if (widths[c] == 2) indices[row] = *reinterpret_cast<const std::int16_t*>(at);
            if (widths[c] == 4) indices[row] = *reinterpret_cast<const std::int32_t*>(at);
        }
    }
    return filled;
}

// The text runs from one offset to the next, so there is one offset more than there are texts.
// With the data "..-" and the offsets 0, 2, 3, index 1 is "-". The index must not be negative, as
// -1 would turn into a huge position.
std::string text_of(const string_dictionary& strings, std::int32_t index) {
    const auto i = static_cast<std::size_t>(index);
    return strings.data.substr(static_cast<std::size_t>(strings.offsets[i]),
                               static_cast<std::size_t>(strings.offsets[i + 1] - strings.offsets[i]));
}

// A filled cell's value and symbol as the stream's rows show them.
std::string filled_value(const filled_table& filled, std::size_t row) {
    return filled.symbols[row] < 0 ? number_text(filled.values[row]) + "|null"
                                   : "null|" + text_of(filled.symbol_texts, filled.symbols[row]);
}

TEST(model_fill, writes_every_cell_at_the_widths_asked_with_one_symbol_dictionary) {
    const auto model = model_of(big_table());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::both, model);
    // Labels and codes of two dimensions make four columns, two for r and then two for c. The
    // widths are mixed, so a column written with its neighbour's width would be noticed.
    const filled_table filled = fill_whole(*table, {4, 2, 2, 2});
    ASSERT_EQ(filled.values.size(), big_rows * big_columns);
    for (std::size_t cell = 0; cell < filled.values.size(); ++cell) {
        const std::string r = "r" + std::to_string(cell / big_columns);
        const std::string c = "c" + std::to_string(cell % big_columns);
        ASSERT_EQ(text_of(table->dictionary(0), filled.indices[0][cell]), r);
        ASSERT_EQ(text_of(table->dictionary(1), filled.indices[1][cell]), r);
        ASSERT_EQ(text_of(table->dictionary(2), filled.indices[2][cell]), c);
        ASSERT_EQ(text_of(table->dictionary(3), filled.indices[3][cell]), c);
        const std::string symbol = big_symbol(cell);
        if (symbol.empty()) {
            ASSERT_EQ(filled.values[cell], static_cast<double>(cell));
            ASSERT_EQ(filled.symbols[cell], -1);
        } else {
            ASSERT_EQ(filled.values[cell], -1.5);
            ASSERT_EQ(text_of(filled.symbol_texts, filled.symbols[cell]), symbol) << cell;
        }
    }
    // The 298 symbol cells share two texts, so a symbol met by different parts of the fill must
    // end up as one entry.
    EXPECT_EQ(filled.symbol_texts.size(), 2u);
    // An int8 reaches only 127, while the indices of r run to 299, so the width is refused before
    // indices could be cut short.
    EXPECT_THROW(fill_whole(*table, {1, 2, 2, 2}), std::invalid_argument) << "300 codes need int16";
}

// The data names women before men, the opposite of the VALUES order. The fill has to place labels
// and cells in the same order as the stream does, and one byte is enough for both index columns.
TEST(model_fill, of_a_keys_table_gives_the_streams_cells) {
    const auto model = model_of(
        "STUB=\"sex\";\nHEADING=\"year\";\nVALUES(\"sex\")=\"men\",\"women\";\n"
        "VALUES(\"year\")=\"2020\",\"2021\",\"2022\";\nKEYS(\"sex\")=VALUES;\n"
        "DATA=\n\"women\" 4 \"..\" 6\n\"men\" 1 2 -\n");
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model);
    const filled_table filled = fill_whole(*table, {1, 1});
    std::vector<std::string> rows;
    for (std::size_t row = 0; row < filled.values.size(); ++row) {
        rows.push_back(text_of(table->dictionary(0), filled.indices[0][row]) + "|" +
                       text_of(table->dictionary(1), filled.indices[1][row]) + "|" +
                       filled_value(filled, row));
    }
    EXPECT_EQ(rows, stream_rows(table));
    EXPECT_EQ(rows.size(), 6u);
}

// --- KEYS tables read by rows from marks, on several threads ------------------------------

// 60,000 rows of 7 cells, in an order of their own: row i names r(i * 7919 % 60000), whose
// label holds a comma and a semicolon inside its quotes; its cells are its number times 7 and
// on, every 1013th a symbol. Rows end in LF or CRLF, with blank lines between some of them.
constexpr std::size_t keyed_rows = 60000;
constexpr std::size_t keyed_columns = 7;

// The semicolon and the comma would end a line's values or a token if the quotes around the label
// were not respected.
std::string keyed_label(std::size_t r) { return "r;" + std::to_string(r) + ",x"; }

std::string keyed_table() {
    std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
    for (std::size_t r = 0; r < keyed_rows; ++r) px += (r ? ",\"" : "\"") + keyed_label(r) + "\"";
    px += ";\nVALUES(\"c\")=\"c0\",\"c1\",\"c2\",\"c3\",\"c4\",\"c5\",\"c6\";\nKEYS(\"r\")=VALUES;\nDATA=\n";
    for (std::size_t i = 0; i < keyed_rows; ++i) {
        // 7919 shares no factor with 60000, so i * 7919 % 60000 takes every row number exactly
        // once. Row 0 is r0, row 1 is r7919 and row 8 is r3352.
        px += "\"" + keyed_label(i * 7919 % keyed_rows) + "\",";
        for (std::size_t c = 0; c < keyed_columns; ++c) {
            // Cells are numbered by the row's place in the data and not by the label it names, so
            // the expected values follow the file's order.
            const std::size_t cell = i * keyed_columns + c;
            // A symbol at an odd cell is a quoted ".." and at an even one a bare "-". Cell 0 is
            // "-" and cell 1013 is "..".
            px += cell % 1013 == 0 ? (cell % 2 ? " \"..\"" : " -") : " " + std::to_string(cell);
        }
        px += i % 3 ? "\n" : "\r\n";
        // The extra line is not empty but holds two blanks. It must not be taken for a row without
        // a key.
        if (i % 1001 == 0) px += "  \n";
    }
    return px + ";\n";
}

TEST(keys_streams, made_on_one_thread_or_many_give_the_same_batches_and_every_cell) {
    const auto model = model_of(keyed_table());
    // Without this the threads below might all be served by one cursor, and the test would no
    // longer cover reading from marks.
    ASSERT_TRUE(model->opens_anywhere());
    ASSERT_EQ(model->cell_count(), keyed_rows * keyed_columns);
    // Neither size is a multiple of the 7 cells of a row, so batches begin inside rows and need
    // the key of a row that started in the batch before.
    for (const std::size_t batch_rows : {std::size_t{4096}, std::size_t{70001}}) {
        const auto table = std::make_shared<const arrow_table>(
            model->dimensions(), dimension_columns::labels, model, batch_rows);
        const std::vector<std::string> one = streamed_batches(table, 1);
        ASSERT_EQ(one.size(), (keyed_rows * keyed_columns + batch_rows - 1) / batch_rows);
        for (const std::size_t threads : {2, 3, 8}) {
            EXPECT_EQ(streamed_batches(table, threads), one) << threads << " threads, batches of " << batch_rows;
        }
        std::string joined;
        for (const std::string& batch : one) joined += batch;
        // The expected text is built from the rule that made the data, in the row format of
        // streamed_batches. Agreement between thread counts alone would not show an error that all
        // of them share.
        std::string expected;
        for (std::size_t cell = 0; cell < keyed_rows * keyed_columns; ++cell) {
            const std::size_t i = cell / keyed_columns;
            expected += keyed_label(i * 7919 % keyed_rows) + "|c" + std::to_string(cell % keyed_columns) + "|";
            expected += cell % 1013 == 0 ? (cell % 2 ? "|..\n" : "|-\n")
                                         : std::to_string(static_cast<double>(cell)) + "|\n";
        }
        // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both in full on
        // failure, and each has 420000 rows.
        EXPECT_TRUE(joined == expected) << "batches of " << batch_rows;
    }
}

TEST(keys_streams, a_fill_in_parts_gives_the_streams_cells) {
    const auto model = model_of(keyed_table());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model);
    // The 60000 row labels go past the 32767 of an int16, so they need four bytes, while the 7
    // columns fit in one.
    const filled_table filled = fill_whole(*table, {4, 1});
    const std::vector<std::string> streamed = stream_rows(table);
    // Stops the test on different sizes, since the loop indexes both lists by the same row.
    ASSERT_EQ(streamed.size(), filled.values.size());
    for (std::size_t row = 0; row < filled.values.size(); ++row) {
        ASSERT_EQ(text_of(table->dictionary(0), filled.indices[0][row]) + "|" +
                      text_of(table->dictionary(1), filled.indices[1][row]) + "|" +
                      filled_value(filled, row),
                  streamed[row])
            << row;
    }
    EXPECT_EQ(filled.symbol_texts.size(), 2u);
}

// A model's cells read from the first only: each batch made by the stream's one cursor, in
// one piece.
class read_from_the_first final : public cell_source {
public:
    explicit read_from_the_first(std::shared_ptr<const model_table> model) : model_(std::move(model)) {}
    std::uint64_t cell_count() const override { return model_->cell_count(); }
    bool in_odometer_order() const override { return model_->in_odometer_order(); }
    std::unique_ptr<cell_cursor> open() const override { return model_->open(); }

private:
    std::shared_ptr<const model_table> model_;
};

// Batches cut into pieces that threads make at once, each piece from a cursor of its own (the
// pieces of a batch see its symbols in other orders, so their dictionaries are merged),
// against the same batches made by one cursor from the first cell.
TEST(model_streams, made_in_pieces_on_many_threads_are_the_batches_of_one_cursor) {
    // Covers both ways of finding a place in the data: a dense table, where a cell's place follows
    // from its number, and a KEYS table, where each row names its own key.
    for (const std::string& px : {big_table(), keyed_table()}) {
        const auto model = model_of(px);
        const auto one_cursor = std::make_shared<const read_from_the_first>(model);
        // This size gives two batches for either table: 299999 rows and 1 row for the dense one,
        // 299999 and 120001 for the other.
        for (const std::size_t batch_rows : {std::size_t{299999}}) {
            const auto whole = std::make_shared<const arrow_table>(
                model->dimensions(), dimension_columns::both, one_cursor, batch_rows);
            const auto pieces = std::make_shared<const arrow_table>(
                model->dimensions(), dimension_columns::both, model, batch_rows);
            const std::vector<std::string> expected = streamed_batches(whole, 1);
            ASSERT_EQ(expected.size(), (model->cell_count() + batch_rows - 1) / batch_rows);
            // One thread must give the same batches as well, so the result may not depend on how
            // the work is shared out.
            for (const std::size_t threads : {1, 8}) {
                EXPECT_TRUE(streamed_batches(pieces, threads) == expected)
                    << threads << " threads, batches of " << batch_rows;
            }
        }
    }
}

// A dense table whose values end inside a later piece of its one batch fails at the cell
// where they end, however many threads make the pieces.
TEST(model_streams, made_in_pieces_fail_where_the_values_end) {
    const std::string whole = big_table();
    // Keeps the metadata and the six characters of "DATA=\n", so the model still declares 300 x
    // 1000 cells while the data is replaced.
    std::string px = whole.substr(0, whole.find("DATA=\n") + 6);
    // Only 200123 values are written for the 300000 cells. The number is no round one, so an error
    // that named the edge of a piece would stand out.
    for (std::size_t cell = 0; cell < 200123; ++cell) px += std::to_string(cell) + (cell % 10 == 9 ? "\n" : " ");
    const auto model = model_of(px);
    ASSERT_EQ(model->cell_count(), big_rows * big_columns);
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model);
    for (const std::size_t threads : {1, 2, 8}) {
        ArrowArrayStream stream;
        arrow_table::export_stream(table, &stream, threads);
        ArrowArray batch;
        EXPECT_NE(stream.get_next(&stream, &batch), 0);
        // Several pieces find themselves without values, but the message must give the first cell
        // that is lacking, the same on 1, 2 or 8 threads.
        EXPECT_STREQ(stream.get_last_error(&stream), "The table's cells ended after 200123 of 300000") << threads;
        stream.release(&stream);
    }
}

// Makes the same early releases as the dense test, here with rows that carry keys.
TEST(keys_streams, released_while_batches_are_made_wait_for_them_and_keep_nothing) {
    const auto model = model_of(keyed_table());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model, 4096);
    expect_streams_released_early_keep_their_batches(table);
}

// With a selection, the model says that it cannot be opened anywhere, and the stream must still
// give the selected cells. The chosen row is the second in the data, so the one before it has to
// be passed over with its values.
TEST(keys_streams, a_selected_keys_table_is_read_from_its_first_row) {
    // The owner is null because the text is a string literal, which lives as long as the program.
    const auto model = std::make_shared<const model_table>(
        nullptr, "STUB=\"sex\";\nHEADING=\"year\";\nVALUES(\"sex\")=\"men\",\"women\";\n"
                 "VALUES(\"year\")=\"2020\",\"2021\";\nKEYS(\"sex\")=VALUES;\n"
                 "DATA=\n\"women\" 4 5\n\"men\" 1 2\n",
        "", where_terms{{"sex", {"men"}}}, dimension_columns::labels);
    EXPECT_FALSE(model->opens_anywhere());
    const auto table = std::make_shared<const arrow_table>(model->dimensions(), dimension_columns::labels, model);
    EXPECT_EQ(stream_rows(table), (std::vector<std::string>{"men|2020|1|null", "men|2021|2|null"}));
}

// --- languages ---------------------------------------------------------------------------

const std::string two_languages =
    "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\n"
    "STUB=\"region\";\nSTUB[sv]=\"region_sv\";\nHEADING=\"sex\",\"unit\";\n"
    "HEADING[sv]=\"kön\",\"enhet\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\nVALUES[sv](\"region_sv\")=\"Norr\",\"Söder\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\nVALUES[sv](\"kön\")=\"män\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nCODES(\"sex\")=\"1\",\"2\";\nCODES[sv](\"kön\")=\"M\",\"K\";\n"
    "DATA=\n1 2 3 4\n";

TEST(model_languages, match_the_dimensions_by_position) {
    // region_sv takes the codes N and S of region, the dimension at the same position. For kön the
    // Swedish list has one label for two positions, so the untagged labels stay, while its two
    // Swedish codes M and K are used. enhet has no values and shows its own name.
    EXPECT_EQ(describe(model_of(two_languages, "sv")->dimensions()),
              "region_sv:stub:Norr=N,Söder=S kön:heading:men=M,women=K enhet:heading:enhet=enhet");
    // A language that the file does not declare is refused rather than answered with the default
    // one.
    EXPECT_THROW(model_of(two_languages, "de"), std::invalid_argument);
}

// --- statements --------------------------------------------------------------------------

// keyword[language](sub,keys)=item|item
std::string describe(const std::vector<statement>& statements) {
    std::string out;
    for (const statement& s : statements) {
        // A statement without a keyword is left out of the text, so it neither shows nor adds an
        // empty line.
        if (s.keyword.empty()) continue;
        if (!out.empty()) out += "\n";
        out += std::string(s.keyword);
        if (!s.language.empty()) out += "[" + std::string(s.language) + "]";
        if (!s.sub_keys.empty()) {
            out += "(";
            for (std::size_t k = 0; k < s.sub_keys.size(); ++k) {
                out += (k ? "," : "") + std::string(s.sub_keys[k]);
            }
            out += ")";
        }
        out += "=";
        // The raw value is split only here, so the expected texts cover both the division into
        // statements and the reading of items. No items and one empty item look the same in this
        // form: both give "NOTE=".
        const std::vector<std::string> items = value_items(s.value);
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
    }
    return out;
}

// The byte order mark has to go first, or it would stand as part of the first keyword. The result
// is copied into a string while text and model still exist.
std::string statements_of(const std::string& text) {
    table_model model;
    read_statements(cubeflat_engine::without_byte_order_mark(text), model);
    return describe(model.statements);
}

struct statements_case {
    const char* name;
    std::string text;
    std::string expected;
};

void PrintTo(const statements_case& c, std::ostream* os) { *os << c.name; }

class statement_lists : public testing::TestWithParam<statements_case> {};

TEST_P(statement_lists, give_keyword_language_sub_keys_and_items) {
    EXPECT_EQ(statements_of(GetParam().text), GetParam().expected);
}

// Quoted strings with only blanks or line ends between them join into one item, while a comma
// starts a new one: "a" "b" "c" is abc, but "a","b" is a|b. TLIST(A1) followed by a comma is an
// item of its own, whereas a range inside the parentheses stays one item, quotes included.
INSTANTIATE_TEST_SUITE_P(
    cases, statement_lists,
    testing::Values(
        statements_case{"string", "TITLE=\"Population\";\nDATA=\n", "TITLE=Population"},
        statements_case{"word", "DECIMALS=1;\n", "DECIMALS=1"},
        statements_case{"list", "STUB=\"a\",\"b c\";\n", "STUB=a|b c"},
        statements_case{"list_over_lines", "VALUES(\"x\")=\"a\",\n\"b\",\r\n\"c\";\n",
                        "VALUES(x)=a|b|c"},
        statements_case{"continued_string", "NOTE=\"Total \"\n\"population\";\n", "NOTE=Total population"},
        statements_case{"continued_string_with_blanks", "NOTE=\"a\"  \n   \"b\" \"c\";\n", "NOTE=abc"},
        statements_case{"tagged", "TITLE[sv]=\"Folkmängd\";\n", "TITLE[sv]=Folkmängd"},
        statements_case{"tag_and_sub_key", "VALUES[sv](\"kön\")=\"män\",\"kvinnor\";\n",
                        "VALUES[sv](kön)=män|kvinnor"},
        statements_case{"two_sub_keys", "PRECISION(\"region\",\"North\")=2;\n",
                        "PRECISION(region,North)=2"},
        statements_case{"sub_key_with_comma_and_parenthesis", "NOTE(\"a, (b)\")=\"n\";\n",
                        "NOTE(a, (b))=n"},
        statements_case{"semicolon_inside_quotes", "NOTE=\"a; b\";\nTITLE=\"t\";\n", "NOTE=a; b\nTITLE=t"},
        statements_case{"statement_over_lines_with_semicolon_inside", "NOTE=\"a;\",\n\"b\";\n",
                        "NOTE=a;|b"},
        statements_case{"timeval_list", "TIMEVAL(\"year\")=TLIST(A1),\"2020\",\"2021\";\n",
                        "TIMEVAL(year)=TLIST(A1)|2020|2021"},
        statements_case{"timeval_range", "TIMEVAL(\"year\")=TLIST(A1, \"1994\"-\"1996\");\n",
                        "TIMEVAL(year)=TLIST(A1, \"1994\"-\"1996\")"},
        statements_case{"keys_word", "KEYS(\"age\")=VALUES;\n", "KEYS(age)=VALUES"},
        statements_case{"blanks_around_equals", "TITLE = \"t\" ;\n", "TITLE=t"},
        statements_case{"empty_string", "NOTE=\"\";\n", "NOTE="},
        statements_case{"empty_value", "NOTE=;\n", "NOTE="},
        statements_case{"byte_order_mark", "\xEF\xBB\xBFSTUB=\"a\";\n", "STUB=a"},
        statements_case{"no_equals_is_left_out", "JUNK;\nTITLE=\"t\";\n", "TITLE=t"},
        statements_case{"stops_at_data", "TITLE=\"t\";\nDATA=\nNOTE=\"n\";\n", "TITLE=t"},
        statements_case{"crlf_and_cr", "TITLE=\"t\";\r\nUNITS=\"u\";\rSOURCE=\"s\";\n",
                        "TITLE=t\nUNITS=u\nSOURCE=s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
