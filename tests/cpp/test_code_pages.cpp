// Tests of the one decoding rule of "auto" (the command's --utf8, cubeflat.read): a table
// read whole and one read in pieces give the same text or the piece reader says why not,
// and UTF-16 tables.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cubeflat.hpp"
#include "engine/code_pages.hpp"
#include "engine/csv_writer.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/sinks.hpp"

namespace {

cubeflat::options with_code_page(const char* code_page) {
    cubeflat::options how;
    how.code_page = code_page;
    return how;
}

// The CSV of a table read whole, or the message of its failure.
std::string whole(const std::string& px, const cubeflat::options& how) {
    std::ostringstream out;
    try {
        cubeflat::convert_text(px, out, how);
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
    return out.str();
}

// The CSV of a table read in pieces of `window_bytes` from a descriptor, or the message of
// its failure.
std::string in_pieces(const std::string& px, const cubeflat::options& how, std::size_t window_bytes) {
    const int fd = ::memfd_create("px", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, px.data(), px.size()), static_cast<ssize_t>(px.size()));
    ::lseek(fd, 0, SEEK_SET);
    std::ostringstream out;
    std::string failure;
    try {
        cubeflat_engine::piece_reader input(fd, window_bytes);
        cubeflat_engine::stream_sink sink(out);
        cubeflat_engine::output_buffer buffer(sink, px.size());
        cubeflat_engine::write_csv_in_pieces(input, buffer, how);
        buffer.flush();
    } catch (const std::runtime_error& e) {
        failure = std::string("error: ") + e.what();
    }
    ::close(fd);
    return failure.empty() ? out.str() : failure;
}

struct auto_case {
    const char* name;
    std::string head;   // the metadata before DATA=
    std::string early;  // the first two values, on the line after DATA=
    std::string late;   // the last value, some 80 kB further on
    std::string csv;    // the table read whole (its 2,000 lines of ";" give no values)
    std::string pieces_failure;  // read in pieces, where it fails ("" when it gives `csv`)
};

void PrintTo(const auto_case& c, std::ostream* os) { *os << c.name; }

class auto_code_page : public testing::TestWithParam<auto_case> {};

std::string px_of(const auto_case& c) {
    std::string px = c.head + "DATA=\n" + c.early + "\n";
    for (int i = 0; i < 2000; ++i) px += ";" + std::string(40, '-') + "\n";
    return px + c.late + "\n";
}

// Read whole (convert_text, cubeflat.read) and in pieces (the command, path mode), where
// the last value comes in a later piece than the text before it, in windows of every size.
TEST_P(auto_code_page, decodes_a_table_whole_or_in_pieces_alike) {
    const auto_case& c = GetParam();
    const std::string px = px_of(c);
    const cubeflat::options how = with_code_page("auto");
    EXPECT_EQ(whole(px, how), c.csv);
    for (const std::size_t window : {1, 4096, 1 << 20}) {
        EXPECT_EQ(in_pieces(px, how, window), c.pieces_failure.empty() ? c.csv : c.pieces_failure)
            << "windows of " << window << " bytes";
    }
}

const std::string ascii_head = "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n";
const std::string mixed = "error: Byte 0x96 on line 2006 is not UTF-8, but text before it was taken as "
                          "UTF-8; read the table with cubeflat.read, or name its code page";

INSTANTIATE_TEST_SUITE_P(
    tables, auto_code_page,
    testing::Values(
        auto_case{"ascii_then_a_code_page_byte", ascii_head, "1 2", "\"\x96\"",
                  "a,value\nx,1\ny,2\nz,\"\"\"\xE2\x80\x93\"\"\"\n", ""},
        auto_case{"ascii_then_dos_text_without_a_code_page", "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n",
                  "1 2", "\x82", "a,value\nx,1\ny,2\nz,\xC3\xA9\n", ""},
        auto_case{"utf8_throughout_despite_the_declared_code_page", ascii_head, "1 \"\xE2\x80\x93\"",
                  "\xC3\xA9", "a,value\nx,1\ny,\"\"\"\xE2\x80\x93\"\"\"\nz,\xC3\xA9\n", ""},
        auto_case{"utf8_declared_and_a_byte_that_is_not", "CODEPAGE=\"utf-8\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n",
                  "1 2", "\xE9", "error: Byte 0xE9 on line 2006 does not decode as utf-8", ""},
        auto_case{"unknown_code_page_looked_at_only_where_a_byte_is_not_utf8",
                  "CODEPAGE=\"klingon\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n", "1 2", "\x96",
                  "error: Unknown code page \"klingon\" in the CODEPAGE statement", ""},
        auto_case{"unknown_code_page_of_a_utf8_table", "CODEPAGE=\"klingon\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n",
                  "1 2", "\xC3\xA9", "a,value\nx,1\ny,2\nz,\xC3\xA9\n", ""},
        // Text already given out as UTF-8 cannot be taken back: a table that holds UTF-8
        // before a byte of its code page is decoded whole from that code page when read
        // whole, and fails read in pieces.
        auto_case{"utf8_data_then_a_code_page_byte", ascii_head, "\"\xC3\xA9\" 1", "\x96",
                  "a,value\nx,\"\"\"\xC3\x83\xC2\xA9\"\"\"\ny,1\nz,\xE2\x80\x93\n", mixed},
        auto_case{"utf8_metadata_then_a_code_page_byte",
                  "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"\xC3\xA9\",\"y\",\"z\";\n", "1 2", "\x96",
                  "a,value\n\xC3\x83\xC2\xA9,1\ny,2\nz,\xE2\x80\x93\n", mixed}),
    [](const auto& info) { return std::string(info.param.name); });

// A table as a Windows editor saves "Unicode" text: UTF-16 after its byte-order mark.
std::string utf16(const std::string& ascii_and_latin1, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii_and_latin1) {
        const char low = c;
        bytes += big_endian ? std::string{'\0', low} : std::string{low, '\0'};
    }
    return bytes;
}

const std::string latin1_table = "CODEPAGE=\"iso-8859-1\";\r\nSTUB=\"a\";\r\nVALUES(\"a\")=\"\xC5land\",\"b\";\r\n"
                                 "KEYS(\"a\")=VALUES;\r\nDATA=\r\n\"b\",1\r\n\"\xC5land\",2\r\n";

TEST(utf16_tables, are_decoded_by_auto_and_refused_as_bytes) {
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        const std::string px = utf16(latin1_table, big_endian);
        const std::string csv = "a,value\nb,1\n\xC3\x85land,2\n";
        EXPECT_EQ(whole(px, with_code_page("auto")), csv);
        EXPECT_EQ(in_pieces(px, with_code_page("auto"), 5), csv);
        EXPECT_EQ(in_pieces(px, with_code_page("auto"), 1 << 20), csv);
        const std::string refused = std::string("error: ") + cubeflat_engine::utf16_message;
        EXPECT_EQ(whole(px, with_code_page("")), refused);
        EXPECT_EQ(in_pieces(px, with_code_page(""), 1 << 20), refused);
        EXPECT_EQ(whole(px, with_code_page("UTF-16")), csv) << "a code page named by the caller";
        std::string storage;
        EXPECT_EQ(cubeflat_engine::as_utf8(px, storage), "CODEPAGE=\"iso-8859-1\";\r\nSTUB=\"a\";\r\n"
                                                         "VALUES(\"a\")=\"\xC3\x85land\",\"b\";\r\n"
                                                         "KEYS(\"a\")=VALUES;\r\nDATA=\r\n\"b\",1\r\n"
                                                         "\"\xC3\x85land\",2\r\n");
    }
    EXPECT_EQ(cubeflat_engine::utf16_code_page("\xFF"), "");
    EXPECT_EQ(cubeflat_engine::utf16_code_page("\xEF\xBB\xBF"), "");
}

// Pieces that pass as UTF-8 have their lines counted sixty-four bytes at a time: generated
// pieces of up to 40,000 bytes (past the counter's rounds of 4,032), with line feeds, some
// with CRs and CRLFs, and UTF-8 above ASCII, against a count byte by byte.
TEST(utf8_pieces, count_their_lines_as_they_pass) {
    std::uint32_t seed = 99;
    const auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
    for (int round = 0; round < 400; ++round) {
        const bool with_cr = round % 3 == 0;
        const std::string alphabet = with_cr ? "\r\n1 2\n\xC3\xA9" : "\n1 2.\n\"x";
        std::string text;
        const std::size_t length = round < 390 ? next() % 300 : 40000 + next() % 100;
        while (text.size() < length) {
            const char c = alphabet[next() % alphabet.size()];
            text += c == '\xC3' ? std::string("\xC3\xA9") : c == '\xA9' ? std::string("a") : std::string(1, c);
        }
        std::size_t ends = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            ends += text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
        }
        cubeflat_engine::piece_decoder decoder("", "windows-1252");
        std::size_t line = 1;
        std::string storage;
        EXPECT_EQ(decoder.decode(text, line, storage).data(), text.data());
        ASSERT_EQ(line, 1 + ends) << ::testing::PrintToString(text);
        EXPECT_EQ(decoder.code_page(), "");
    }
}

TEST(utf8_prefix, ends_at_the_first_byte_that_breaks_it) {
    EXPECT_EQ(cubeflat_engine::valid_utf8_length(""), 0u);
    EXPECT_EQ(cubeflat_engine::valid_utf8_length("plain ascii text"), 16u);
    EXPECT_EQ(cubeflat_engine::valid_utf8_length("\xC3\xA9t\xC3\xA9 \x96 x"), 6u);
    EXPECT_EQ(cubeflat_engine::valid_utf8_length("0123456789abcdef\xE2\x80"), 16u) << "cut short";
    EXPECT_EQ(cubeflat_engine::valid_utf8_length("\xED\xA0\x80"), 0u) << "a surrogate";
    // A character, then a byte that breaks the text, at every place within and across the
    // words of eight bytes that plain text is skipped by.
    for (std::size_t before = 0; before < 20; ++before) {
        const std::string ascii(before, 'a');
        const std::string whole = ascii + "\xC3\xA9" + std::string(before % 9, 'b') + "\xE2\x82\xAC.";
        EXPECT_EQ(cubeflat_engine::valid_utf8_length(whole), whole.size()) << before;
        const std::string broken = ascii + "\xC3\xA9" + std::string(before % 9, 'b') + "\xC3" + "bb";
        EXPECT_EQ(cubeflat_engine::valid_utf8_length(broken), before + 2 + before % 9) << before;
    }
}

}  // namespace
