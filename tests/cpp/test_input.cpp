// Tests of reading a table from a descriptor in pieces: the metadata whole, the data in windows.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input.hpp"

using namespace std::string_literals;

namespace {

// An in-memory file holding `bytes`, read from its start.
class memory_file {
public:
    explicit memory_file(const std::string& bytes) : fd_(::memfd_create("px", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

struct pieces {
    std::string metadata;
    std::vector<std::string> windows;
};

pieces read_in_pieces(const std::string& bytes, std::size_t window_bytes) {
    const memory_file file(bytes);
    cubeflat_engine::piece_reader reader(file.fd(), window_bytes);
    pieces got;
    got.metadata = std::string(reader.read_metadata());
    std::string_view window;
    while (reader.next_window(window)) got.windows.emplace_back(window);
    return got;
}

struct split_case {
    const char* name;
    std::string text;
    std::string metadata;  // what read_metadata gives
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class piece_reading : public testing::TestWithParam<split_case> {};

// Whatever the window size, the pieces put together are the input, and every window but
// the last ends a line.
TEST_P(piece_reading, gives_every_byte_once_in_whole_lines) {
    const split_case& c = GetParam();
    for (std::size_t window_bytes = 1; window_bytes <= c.text.size() + 1; ++window_bytes) {
        SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes");
        const pieces got = read_in_pieces(c.text, window_bytes);
        EXPECT_EQ(got.metadata, c.metadata);
        std::string joined = got.metadata;
        for (std::size_t i = 0; i < got.windows.size(); ++i) {
            const std::string& w = got.windows[i];
            ASSERT_FALSE(w.empty());
            if (i + 1 < got.windows.size()) {
                EXPECT_TRUE(w.back() == '\n' || w.back() == '\r') << "window " << i;
            }
            joined += w;
        }
        EXPECT_EQ(joined, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, piece_reading,
    testing::Values(
        split_case{"lf_lines", "STUB=\"d\";\nDATA=\n1 2\n3 4\n", "STUB=\"d\";\nDATA="},
        split_case{"crlf_and_cr_lines", "STUB=\"d\";\r\nDATA=\r\n1 2\r3\r\n4;\r\n",
                   "STUB=\"d\";\r\nDATA="},
        split_case{"values_on_the_data_line", "DATA=1 2\n3", "DATA="},
        split_case{"indented_keyword_is_not_the_data_line", " DATA=\nx\nDATA=\n5\n",
                   " DATA=\nx\nDATA="},
        split_case{"keyword_inside_a_line_is_not_the_data_line", "NOTE=\"DATA=\";\nDATA=\n7",
                   "NOTE=\"DATA=\";\nDATA="},
        split_case{"no_data_line", "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n",
                   "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n"},
        split_case{"one_long_data_line", "DATA=\n11 22 33 44 55 66 77 88 99", "DATA="},
        split_case{"nothing_at_all", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The metadata is read in pieces of its own; a keyword cut in two by them is still found.
TEST(piece_reading, finds_the_data_line_across_the_metadata_pieces) {
    for (const std::size_t note_bytes : {65536 - 12, 65536 - 9, 65536 - 8, 65536 - 7, 65536 + 3}) {
        SCOPED_TRACE(note_bytes);
        const std::string metadata = "NOTE=\"" + std::string(note_bytes, 'n') + "\";\nDATA=";
        const pieces got = read_in_pieces(metadata + "\n1 2\n", 4);
        EXPECT_EQ(got.metadata, metadata);
        std::string data;
        for (const std::string& w : got.windows) data += w;
        EXPECT_EQ(data, "\n1 2\n");
    }
}

TEST(piece_reading, a_read_error_says_so) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    cubeflat_engine::piece_reader reader(ends[1], 16);  // the writing end cannot be read
    try {
        reader.read_metadata();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read input file");
    }
    ::close(ends[1]);
}

}  // namespace
