// Tests of reading a table from a descriptor in pieces: the metadata whole, the data in
// windows, and the conversion over them.
#include <gtest/gtest.h>

#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat.hpp"
#include "engine/csv_writer.hpp"
#include "engine/code_pages.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/sinks.hpp"
#include "test_support.hpp"

using namespace std::string_literals;

namespace {

using test_support::memory_file;

// windows[i] and starts[i] belong together: both vectors grow by one entry per window, in reading
// order. The strings own their bytes, so a test can look at them after the reader is gone.
struct pieces {
    std::string metadata;
    std::vector<std::string> windows;
    std::vector<cubeflat_engine::line_state> starts;  // of each window
};

// The call order is fixed: the metadata first, then windows until next_window returns false.
// window_start is asked after each next_window because it describes the window just handed out.
pieces read_in_pieces(const std::string& bytes, std::size_t window_bytes) {
    const memory_file file(bytes);
    cubeflat_engine::piece_reader reader(file.fd(), window_bytes);
    pieces got;
    got.metadata = std::string(reader.read_metadata());
    std::string_view window;
    // The same view is reused for every window, so its bytes are copied into got before the next
    // call.
    while (reader.next_window(window)) {
        got.windows.emplace_back(window);
        got.starts.push_back(reader.window_start());
    }
    return got;
}

// What stands before `at` on its line in `data`, followed byte by byte from the line's start:
// the quotes are counted past a semicolon too.
cubeflat_engine::line_state state_before(std::string_view data, std::size_t at) {
    // A fresh state stands for the start of a line, with nothing cut and no quote open; that is
    // also the answer when `at` is 0. The byte at `at` itself is not looked at, and `at` may be at
    // most the length of `data`.
    cubeflat_engine::line_state state;
    for (std::size_t i = 0; i < at; ++i) {
        const char c = data[i];
        // A CR and an LF both reset the state, so a CRLF resets it twice to the same effect. A
        // quote left open therefore never reaches the next line.
        if (c == '\n' || c == '\r') {
            state = {};
        } else if (c == ';') {
            // Once set, this stays until the line ends. After `3;4 "5` both flags are true, since
            // the quote behind the semicolon still counts.
            state.cutting = true;
        } else if (c == '"') {
            // A doubled quote flips the flag twice and leaves it as it was: in `"a""b,c"` the
            // comma is still inside quotes.
            state.in_quotes = !state.in_quotes;
        }
    }
    return state;
}

// The name becomes the last part of the test's name, so it must be unique in its suite and hold
// only letters, digits and underscores.
struct split_case {
    const char* name;
    std::string text;
    std::string metadata;  // what read_metadata gives
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it, the struct would be shown as raw bytes.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class piece_reading : public testing::TestWithParam<split_case> {};

// Whatever the window size, the pieces put together are the input; a window ends after its
// last line end, and one without a line end (a line longer than the window) after a blank,
// a semicolon or a comma outside quotes, telling the next where it stands on its line. A CR
// and its LF stay in one window. Only a value longer than the window makes one longer.
TEST_P(piece_reading, gives_every_byte_once_in_pieces_that_end_between_values) {
    const split_case& c = GetParam();
    // The sizes run one past the text's length, so the last round has room for everything at once,
    // and the empty text still gets one round with a window of 1.
    for (std::size_t window_bytes = 1; window_bytes <= c.text.size() + 1; ++window_bytes) {
        SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes");
        const pieces got = read_in_pieces(c.text, window_bytes);
        EXPECT_EQ(got.metadata, c.metadata);
        // The data is what follows the metadata. Where the metadata is the whole text, as in
        // no_data_line, it is empty and no window may come. std::min keeps the position inside the
        // text, since substr throws beyond its end.
        const std::string data = c.text.substr(std::min(c.metadata.size(), c.text.size()));
        std::string joined;
        for (std::size_t i = 0; i < got.windows.size(); ++i) {
            SCOPED_TRACE("window " + std::to_string(i) + ": " + testing::PrintToString(got.windows[i]));
            const std::string& w = got.windows[i];
            ASSERT_FALSE(w.empty());
            // joined does not hold this window yet, so its size is the offset in data at which the
            // window starts.
            const cubeflat_engine::line_state expected = state_before(data, joined.size());
            EXPECT_EQ(got.starts[i].in_quotes, expected.in_quotes);
            EXPECT_EQ(got.starts[i].cutting, expected.cutting);
            joined += w;
            // The last window ends where the input ends, which may be in the middle of a line or
            // right after a value, so the rules for endings do not apply to it.
            if (i + 1 == got.windows.size()) continue;
            const char last = w.back();
            // A window that holds a line end anywhere must also end with one: "1 2\n3" would fail,
            // as the 3 belongs to the next window.
            if (w.find_first_of("\r\n") != std::string::npos) {
                EXPECT_TRUE(last == '\n' || last == '\r');
                // joined now includes this window, so data[joined.size()] is the first byte of the
                // next one.
                EXPECT_FALSE(last == '\r' && data[joined.size()] == '\n') << "a CRLF parted";
            } else {
                // The last byte of joined is the comma itself, so the state is taken just before
                // it. In the data `\n"1,5",22` the comma at offset 3 has an open quote before it
                // and may not end a window; the one at offset 6 may.
                const bool comma_outside = last == ',' && !state_before(data, joined.size() - 1).in_quotes;
                // Only the comma depends on the quotes. A blank, a tab or a semicolon is accepted
                // as an ending inside quotes too, which is why the next window has to be told
                // whether a quote is open.
                EXPECT_TRUE(last == ' ' || last == '\t' || last == ';' || comma_outside);
            }
        }
        // Comparing the joined text with the input shows that no byte was lost, repeated or moved.
        EXPECT_EQ(c.metadata + joined, c.text);
    }
}

// A window of a large line holds about the window's bytes, never the whole line.
TEST(piece_reading, keeps_windows_small_on_one_long_line) {
    std::string line;
    // The numbers 0 to 19999 take 88890 digits and 20000 separators, 108890 bytes without a line
    // end. A comma follows each multiple of 7, a blank each other number.
    for (int i = 0; i < 20000; ++i) line += std::to_string(i) + (i % 7 == 0 ? "," : " ");
    // The second text has the blank after 36, at offset 100, replaced by a quote that is never
    // closed. All later commas then count as quoted, so only blanks are left to end a window.
    for (const std::string& data : {line, std::string(line).replace(100, 1, "\"")}) {
        const pieces got = read_in_pieces("DATA=" + data, 1000);
        // 108890 bytes in windows of at most 1000 need at least 109 of them, so a count of 100 or
        // less would mean that some window grew.
        ASSERT_GT(got.windows.size(), 100u);
        std::size_t longest = 0;
        for (const std::string& w : got.windows) longest = std::max(longest, w.size());
        EXPECT_LE(longest, 1000u);
    }
}

// Each expected metadata ends right behind `DATA=`, so the line end or the values after it open
// the first window. The byte order mark is a literal of its own because the D and A of DATA are
// hex digits and would otherwise be read as part of the last escape.
INSTANTIATE_TEST_SUITE_P(
    cases, piece_reading,
    testing::Values(
        split_case{"lf_lines", "STUB=\"d\";\nDATA=\n1 2\n3 4\n", "STUB=\"d\";\nDATA="},
        split_case{"crlf_and_cr_lines", "STUB=\"d\";\r\nDATA=\r\n1 2\r3\r\n4;\r\n",
                   "STUB=\"d\";\r\nDATA="},
        split_case{"values_on_the_data_line", "DATA=1 2\n3", "DATA="},
        split_case{"data_line_after_a_byte_order_mark", "\xEF\xBB\xBF" "DATA=\n4\n",
                   "\xEF\xBB\xBF" "DATA="},
        split_case{"indented_keyword_is_not_the_data_line", " DATA=\nx\nDATA=\n5\n",
                   " DATA=\nx\nDATA="},
        split_case{"keyword_inside_a_line_is_not_the_data_line", "NOTE=\"DATA=\";\nDATA=\n7",
                   "NOTE=\"DATA=\";\nDATA="},
        split_case{"no_data_line", "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n",
                   "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n"},
        split_case{"one_long_data_line", "DATA=\n11 22 33 44 55 66 77 88 99", "DATA="},
        split_case{"quotes_and_commas_without_blanks",
                   "DATA=\n\"1,5\",22,\"a\"\"b,c\",333,\"x,\"\n44,\"5,5\",6", "DATA="},
        split_case{"semicolons_inside_lines", "DATA=1 \"2;x\" 3;4 \"5 6\n7,8;\"9,\"10\r\n11 12",
                   "DATA="},
        split_case{"crlf_after_long_lines", "DATA=\r\n1 2 3 4 5\r\n6 7 8 9\r\n\r\n10\r\n", "DATA="},
        split_case{"a_quote_left_open", "DATA=1 \"2 3,4 5 6,7\n8,9 \"1,2\" 3", "DATA="},
        split_case{"nothing_at_all", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The metadata is read in pieces of its own; a keyword cut in two by them is still found.
TEST(piece_reading, finds_the_data_line_across_the_metadata_pieces) {
    // The keyword starts at note_bytes + 9, after the 6 bytes of `NOTE="` and the 3 that close the
    // line. The sizes put it at offsets 65533, 65536, 65537, 65538 and 65548; in the first, three
    // of its bytes lie before offset 65536 and two after.
    for (const std::size_t note_bytes : {65536 - 12, 65536 - 9, 65536 - 8, 65536 - 7, 65536 + 3}) {
        SCOPED_TRACE(note_bytes);
        const std::string metadata = "NOTE=\"" + std::string(note_bytes, 'n') + "\";\nDATA=";
        const pieces got = read_in_pieces(metadata + "\n1 2\n", 4);
        EXPECT_EQ(got.metadata, metadata);
        std::string data;
        for (const std::string& w : got.windows) data += w;
        // Bytes that were read past the keyword during the search must still come out in the
        // windows.
        EXPECT_EQ(data, "\n1 2\n");
    }
}

TEST(piece_reading, a_read_error_says_so) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    cubeflat_engine::piece_reader reader(ends[1], 16);  // the writing end cannot be read
    try {
        // Reading from the writing end fails with EBADF instead of returning 0, so the error
        // cannot pass for an empty input.
        reader.read_metadata();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read input file");
    }
    ::close(ends[1]);
}

}  // namespace

// --- converting a table read in pieces ---------------------------------------------------

namespace {

// Converts px through a reader with the given window size and returns the CSV; the counts come
// back in `found`. An exception from the conversion goes through to the caller, and `found` then
// keeps the value it had.
std::string csv_in_pieces(const std::string& px, const cubeflat::options& how,
                          std::size_t window_bytes, cubeflat::result& found) {
    const memory_file file(px);
    // The reader is handed over untouched, so write_csv_in_pieces has to read the metadata itself
    // before it asks for windows.
    cubeflat_engine::piece_reader input(file.fd(), window_bytes);
    std::ostringstream out;
    cubeflat_engine::stream_sink sink(out);
    cubeflat_engine::output_buffer buffer(sink, px.size());
    found = cubeflat_engine::write_csv_in_pieces(input, buffer, how);
    // The buffer stands between the conversion and the stream, so it must be flushed before
    // out.str() is taken, or the end of the CSV could be missing.
    buffer.flush();
    return out.str();
}

struct table_case {
    const char* name;
    std::string px;
};

void PrintTo(const table_case& c, std::ostream* os) { *os << c.name; }

class pieces_of_a_table : public testing::TestWithParam<table_case> {};

// Every piece boundary, at every byte, gives the bytes and counts of the whole text, under
// each choice of columns and with the symbol column.
TEST_P(pieces_of_a_table, convert_like_the_whole_text_at_every_split) {
    const std::string& px = GetParam().px;
    // Codes are on for 1 and 3, and labels are off only for 1, so no variant has both off. Variant
    // 3 has codes, labels and the symbol column together.
    for (const int variant : {0, 1, 2, 3}) {
        cubeflat::options how;
        how.include_codes = variant & 1;
        how.include_labels = variant != 1;
        how.symbol_column = variant == 3;
        std::ostringstream whole_out;
        // The conversion of the whole text is the reference; no expected CSV is written down, so a
        // new table needs only its name and text.
        const cubeflat::result whole = cubeflat::convert_text(px, whole_out, how);
        for (std::size_t window_bytes = 1; window_bytes <= px.size(); ++window_bytes) {
            SCOPED_TRACE("variant " + std::to_string(variant) + ", window of " +
                         std::to_string(window_bytes) + " bytes");
            cubeflat::result found;
            // This call also fills `found`, so it must come before the checks of the counts.
            // ASSERT ends the test at the first window size whose text differs, instead of
            // repeating the failure for the remaining sizes.
            ASSERT_EQ(csv_in_pieces(px, how, window_bytes, found), whole_out.str());
            // The counts are compared as well because equal text does not prove them equal: one
            // table has five values for two cells, another two values for three.
            EXPECT_EQ(found.values, whole.values);
            EXPECT_EQ(found.cells, whole.cells);
            EXPECT_EQ(found.rows, whole.rows);
        }
    }
}

// The first table has 2 x 3 = 6 cells and a number of twelve digits, which no window of fewer than
// 12 bytes can hold without growing. In keys_rows_across_pieces the key "men; and, women" has a
// semicolon, blanks and a comma inside its quotes, so small windows end in the middle of a key.
INSTANTIATE_TEST_SUITE_P(
    cases, pieces_of_a_table,
    testing::Values(
        table_case{"dense_with_quoted_symbols_and_long_tokens",
                   "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\";\n"
                   "VALUES(\"b\")=\"1\",\"2\",\"3\";\nDATA=\n123456789012 \"..\" -\n\".\" 7,8;9\n\"-\"\n"},
        table_case{"crlf_and_cr_lines", "STUB=\"a\";\r\nVALUES(\"a\")=\"x\",\"y\",\"z\",\"w\";\r\n"
                                        "DATA=\r\n1\r\n2\r3 \r\n4\r\n"},
        table_case{"values_on_the_data_line_and_beyond_the_cells",
                   "BOM=1;\nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=5 6 7\n8 9\n"},
        table_case{"fewer_values_than_cells",
                   "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1\n2\n"},
        table_case{"keys_rows",
                   "STUB=\"s\",\"t\";\nHEADING=\"h\";\nVALUES(\"s\")=\"men\",\"women\";\n"
                   "VALUES(\"t\")=\"0-4\",\"5-9\";\nVALUES(\"h\")=\"2020\",\"2021\";\n"
                   "KEYS(\"s\")=VALUES;\nKEYS(\"t\")=VALUES;\nDATA=\n"
                   "\"men\",\"5-9\",1 2\r\n\r\n\"women\",\"0-4\",\"..\" 4\n"},
        table_case{"quoted_commas_in_values", "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n"
                                              "DATA=\n\"1,5\",2,\n3\n"},
        table_case{"long_lines_of_quoted_commas_and_semicolons",
                   "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\";\n"
                   "VALUES(\"b\")=\"1\",\"2\",\"3\",\"4\";\n"
                   "DATA=1,\"2,5\",3,\"a\"\"b,c\",\"..\" 6;7 \"8,9\n-,\"1,2\"\n"},
        table_case{"keys_rows_across_pieces",
                   "STUB=\"s\",\"t\";\nHEADING=\"h\";\nVALUES(\"s\")=\"men; and, women\",\"x\";\n"
                   "VALUES(\"t\")=\"0 - 4\",\"5 - 9\";\nVALUES(\"h\")=\"1\",\"2\",\"3\";\n"
                   "KEYS(\"s\")=VALUES;\nKEYS(\"t\")=VALUES;\nDATA=\n"
                   "\"men; and, women\",\"0 - 4\",1,\"2,5\" \"..\"\r\n"
                   "  x , \"5 - 9\" 7 8 9;ignored \"\n\r\n   \n;comment \"x\n"
                   "\"x\",\"0 - 4\" 10 11 12"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is compared in full, line number included, so inserting a line into px changes the
// expected text too.
struct failing_case {
    const char* name;
    std::string px;
    std::string message;  // what the whole text and every split of it say
};

void PrintTo(const failing_case& c, std::ostream* os) { *os << c.name; }

class failing_pieces : public testing::TestWithParam<failing_case> {};

// Messages name the line of the whole table wherever the windows end: CRLF line ends that
// a window boundary could part are counted once.
TEST_P(failing_pieces, name_the_line_of_the_whole_text_at_every_split) {
    const failing_case& c = GetParam();
    cubeflat::options how;
    // With "auto" the code page named in the metadata is used, which the windows-1252 case needs
    // in order to fail on its byte.
    how.code_page = "auto";
    std::ostringstream whole_out;
    try {
        cubeflat::convert_text(c.px, whole_out, how);
        FAIL() << "the whole text converts";
    } catch (const std::runtime_error& e) {
        // The whole text must give the expected message first; if it does not, the test stops
        // here, as comparing the splits would tell nothing more.
        ASSERT_EQ(std::string(e.what()), c.message);
    }
    for (std::size_t window_bytes = 1; window_bytes <= c.px.size(); ++window_bytes) {
        SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes");
        cubeflat::result found;
        try {
            csv_in_pieces(c.px, how, window_bytes, found);
            // ADD_FAILURE lets the loop go on, so each window size that wrongly succeeds is
            // reported.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

const std::string keys_metadata =
    "STUB=\"s\";\r\nHEADING=\"h\";\r\nVALUES(\"s\")=\"a\",\"b\";\r\nVALUES(\"h\")=\"1\",\"2\",\"3\";\r\n"
    "KEYS(\"s\")=VALUES;\r\nDATA=\r\n";

INSTANTIATE_TEST_SUITE_P(
    cases, failing_pieces,
    testing::Values(
        failing_case{"unknown_key_after_crlf_lines",
                     keys_metadata + "\"a\",1 2 3\r\n\r\n\"b\",4 5 6\r\n\"c\",7 8 9\r\n",
                     "line 10: the key \"c\" names no value of \"s\""},
        failing_case{"too_few_values_in_a_long_row",
                     keys_metadata + "\"a\",1 2 3\r\n\"b\" 4 5\r\n\"a\",7 8 9\r\n",
                     "line 8: the row \"b\" holds 2 values for 3 cells"},
        failing_case{"too_many_values_up_to_the_end",
                     keys_metadata + "\r\n\"a\",1 2 3\r\n\"b\" 4,5,\"6\" 7 8",
                     "line 9: the row \"b\" holds 5 values for 3 cells"},
        failing_case{"a_byte_that_does_not_decode_after_crlf_lines",
                     "CODEPAGE=\"windows-1252\";\r\nSTUB=\"a\";\r\nVALUES(\"a\")=\"\x80\",\"b\",\"c\";\r\n"
                     "DATA=\r\n1\r\n\r\n2 \r\n\x81\r\n",
                     "Byte 0x81 on line 8 does not decode as windows-1252"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(pieces_of_a_table, a_keys_error_names_its_line_in_the_whole_table) {
    const std::string px =
        "STUB=\"s\";\nHEADING=\"h\";\nVALUES(\"s\")=\"a\",\"b\";\nVALUES(\"h\")=\"1\",\"2\";\n"
        "KEYS(\"s\")=VALUES;\nDATA=\n\"a\",1 2\n\"b\",3 4\n\"c\",5 6\n";
    // A row such as `"a",1 2` with its line end is 8 bytes, so windows of 1 and 7 bytes divide the
    // rows, while the last size has room for the whole table.
    for (const std::size_t window_bytes : {std::size_t{1}, std::size_t{7}, px.size()}) {
        cubeflat::result found;
        try {
            csv_in_pieces(px, {}, window_bytes, found);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "line 9: the key \"c\" names no value of \"s\"");
        }
    }
}

TEST(pieces_of_a_table, are_decoded_from_the_code_page_that_the_metadata_names) {
    const std::string px = "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"\x80\",\"b\";\n"
                           "DATA=\n1\n\x81\n";
    cubeflat::options how;
    how.code_page = "auto";
    cubeflat::result found;
    try {
        csv_in_pieces(px, how, 3, found);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Byte 0x81 on line 6 does not decode as windows-1252");
    }
    const std::string good = "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"\x80\";\n"
                             "DATA=\n\"\xe9\"\n";
    // The metadata and the data are both decoded: 0x80 becomes the euro sign and 0xE9 an e with an
    // acute accent. The value keeps its own quotes, and CSV doubles them inside an outer pair,
    // which makes three on each side.
    EXPECT_EQ(csv_in_pieces(good, how, 2, found), "a,value\n\xE2\x82\xAC,\"\"\"\xC3\xA9\"\"\"\n");
}

// A decoder made once per table gives what decode_piece gives piece by piece, the same
// text and line numbers, and passes plain ASCII of a single-byte code page as it is.
TEST(pieces_of_a_table, decode_alike_by_one_decoder_and_piece_by_piece) {
    // The pieces hold 2, 2, 2 and 1 line ends, with LF, CRLF and a lone CR among them, so a count
    // that starts at 1 ends at 8. Only the second piece has bytes above ASCII.
    const std::vector<std::string> pieces = {"1 2 3\n4 5\r\n", "\"caf\xC3\xA9\" 6\r7\n", "8 9\r\n\r\n", "10\n"};
    for (const char* code_page : {"windows-1252", "ISO-8859-15", "UTF-8"}) {
        SCOPED_TRACE(code_page);
        cubeflat_engine::piece_decoder decoder(code_page);
        std::size_t decoder_line = 1;
        std::size_t piece_line = 1;
        for (const std::string& piece : pieces) {
            std::string decoder_storage;
            std::string piece_storage;
            // The line number goes in and comes out: each call adds the line ends of its piece for
            // the next one. The result may point into the piece or into the storage, so both must
            // live until the comparisons are done.
            const std::string_view by_decoder = decoder.decode(piece, decoder_line, decoder_storage);
            EXPECT_EQ(by_decoder, cubeflat_engine::decode_piece(piece, code_page, piece_line, piece_storage));
            EXPECT_EQ(decoder_line, piece_line);
            const bool ascii = piece.find('\xC3') == std::string::npos;
            // Equal data pointers mean that the piece itself was handed back without a copy.
            EXPECT_EQ(by_decoder.data() == piece.data(), ascii && std::string(code_page) != "UTF-8")
                << "UTF-8 is no single-byte code page: it goes through iconv";
        }
        EXPECT_EQ(decoder_line, 8u);
    }
    cubeflat_engine::piece_decoder windows("windows-1252");
    std::size_t line = 1;
    std::string storage;
    // The CR at the end counts as a line end at once, so the line is now 3. This is why a CRLF
    // must not be parted between pieces: its LF would be counted again at the start of the next.
    windows.decode("1 2\n3\r", line, storage);
    try {
        windows.decode("4\n\x81\n", line, storage);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Byte 0x81 on line 4 does not decode as windows-1252");
    }
    // Constructing the decoder with an unknown name does not throw; the error comes with the first
    // decode, as std::invalid_argument and not the std::runtime_error of a byte that does not
    // decode.
    cubeflat_engine::piece_decoder unknown("no-such-code-page");
    EXPECT_THROW(unknown.decode("1\n", line, storage), std::invalid_argument);
}

// The lines a piece ends and whether it is plain ASCII are found sixteen bytes at a time:
// generated pieces dense in CR, LF and CRLF (a CR at the end of one block and its LF at the
// start of the next among them), with or without one byte above ASCII anywhere, against a
// count byte by byte.
TEST(pieces_of_a_table, count_their_lines_and_find_bytes_above_ascii_across_blocks) {
    // The seed is fixed, so each run makes the same pieces and a failure can be repeated. The
    // arithmetic is unsigned and wraps around at 32 bits by definition.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
    const std::string alphabet = "\r\n\r\n1 ;\"";
    for (int round = 0; round < 4000; ++round) {
        // Lengths go from 0 to 69, which covers the empty piece, pieces shorter than one block of
        // sixteen, and up to four blocks with five bytes left over.
        std::string text(next() % 70, ' ');
        for (char& c : text) c = alphabet[next() % alphabet.size()];
        // The check for an empty text comes first because the next line takes a remainder by its
        // size.
        const bool high = !text.empty() && next() % 2 == 0;
        if (high) text[next() % text.size()] = '\xE9';
        // The high byte may have replaced a CR or an LF, so the line ends are counted only after
        // it is in place.
        std::size_t ends = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Each LF counts, and a CR only when no LF follows it. "\r\n\r" gives 2: one for the
            // LF and one for the CR at the end.
            ends += text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        for (const char* code_page : {"windows-1252", "UTF-16LE"}) {
            cubeflat_engine::piece_decoder decoder(code_page);
            std::size_t line = 1;
            std::string storage;
            try {
                const std::string_view decoded = decoder.decode(text, line, storage);
                if (std::string(code_page) == "windows-1252") {
                    EXPECT_EQ(decoded.data() == text.data(), !high);
                }
            } catch (const std::runtime_error&) {
                continue;  // an odd number of bytes is no UTF-16
            }
            // The expected count is of the raw bytes for both code pages, so in UTF-16LE too a
            // byte 0x0A or 0x0D counts wherever it stands in its unit.
            EXPECT_EQ(line, 1 + ends) << code_page;
        }
    }
}

}  // namespace

// --- single-byte code pages decode as iconv decodes them ----------------------------------

namespace {

// What iconv makes of one byte in `code_page`, or nothing when it refuses the byte.
std::optional<std::string> iconv_byte(const char* code_page, unsigned char byte) {
    const iconv_t converter = ::iconv_open("UTF-8", code_page);
    // iconv_open reports failure as -1, not as a null pointer. A code page that iconv does not
    // know thus gives nothing, just like a refused byte.
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in_byte = static_cast<char>(byte);
    // iconv moves the in and out pointers along as it converts, so the result is read from buffer
    // and its length worked out from out_left.
    char* in = &in_byte;
    std::size_t in_left = 1;
    char buffer[8];
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t result = ::iconv(converter, &in, &in_left, &out, &out_left);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) return std::nullopt;
    return std::string(buffer, sizeof buffer - out_left);
}

class code_page_bytes : public testing::TestWithParam<const char*> {};

TEST_P(code_page_bytes, decode_every_byte_as_iconv_does) {
    const char* const code_page = GetParam();
    cubeflat::options how;
    how.code_page = code_page;
    // b is an int because an unsigned char would wrap to 0 before reaching 0x100 and the loop
    // would not end.
    for (int b = 0x80; b < 0x100; ++b) {
        SCOPED_TRACE(b);
        const std::string px = "STUB=\"a\";\nVALUES(\"a\")=\"" + std::string(1, static_cast<char>(b)) +
                               "x\";\nDATA=\n1\n";
        std::ostringstream out;
        const std::optional<std::string> expected = iconv_byte(code_page, static_cast<unsigned char>(b));
        if (expected) {
            cubeflat::convert_text(px, out, how);
            EXPECT_EQ(out.str(), "a,value\n" + *expected + "x,1\n");
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", b);
            try {
                cubeflat::convert_text(px, out, how);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                // The byte is shown as two upper-case hex digits and the code page just as the
                // option spells it, so "cp437" stays in lower case.
                EXPECT_EQ(std::string(e.what()), std::string("Byte ") + hex +
                                                     " on line 2 does not decode as " + code_page);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(single_byte, code_page_bytes,
                         testing::Values("windows-1252", "ISO-8859-15", "cp437", "iso-8859-1"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may hold only letters, digits and underscores, so
                             // "windows-1252" becomes "windows_1252". The cast is needed because
                             // std::isalnum is undefined for a negative char.
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
