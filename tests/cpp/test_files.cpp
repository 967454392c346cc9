// Tests of the file-path conversion: which files are opened, created and written when.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cubeflat.hpp"

namespace fs = std::filesystem;

namespace {

class file_conversion : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("cubeflat_test_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    static void write_file(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string message_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    fs::path dir;
};

const std::string table =
    "STUB=\"d\";\r\nVALUES(\"d\")=\"a\",\"b\";\r\nCODES(\"d\")=\"1\",\"2\";\r\nDATA=\r\n5 6;\r\n";

TEST_F(file_conversion, writes_the_csv_with_line_feeds_only) {
    write_file(path("t.px"), table);
    cubeflat::convert(path("t.px"), path("t.csv"), true, true);
    EXPECT_EQ(read_file(path("t.csv")), "d_code,d_label,value\n1,a,5\n2,b,6\n");
}

TEST_F(file_conversion, truncates_a_longer_existing_output) {
    write_file(path("t.px"), table);
    write_file(path("t.csv"), std::string(10000, 'x'));
    cubeflat::convert(path("t.px"), path("t.csv"), false, true);
    EXPECT_EQ(read_file(path("t.csv")), "d,value\na,5\nb,6\n");
}

TEST_F(file_conversion, missing_input_leaves_the_output_untouched) {
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("none.px"), path("new.csv"), false, true); }),
              "Failed to open input file");
    EXPECT_FALSE(fs::exists(path("new.csv")));
    write_file(path("old.csv"), "keep");
    EXPECT_THROW(cubeflat::convert(path("none.px"), path("old.csv"), false, true), std::runtime_error);
    EXPECT_EQ(read_file(path("old.csv")), "keep");
}

TEST_F(file_conversion, output_in_a_missing_folder_fails_to_open) {
    write_file(path("t.px"), table);
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), path("no/such/t.csv"), false, true); }),
              "Failed to open output file");
}

TEST_F(file_conversion, input_without_data_leaves_an_empty_output) {
    write_file(path("t.px"), "STUB=\"d\";\n");
    write_file(path("t.csv"), "old content");
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); }),
              "DATA= section not found in PX file");
    EXPECT_EQ(read_file(path("t.csv")), "");
}

TEST_F(file_conversion, a_directory_as_input_fails_to_open_and_touches_no_output) {
    fs::create_directories(path("folder.px"));
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("folder.px"), path("t.csv"), false, true); }),
              "Failed to open input file");
    EXPECT_FALSE(fs::exists(path("t.csv")));
}

TEST_F(file_conversion, a_read_error_of_a_stream_reaches_the_caller) {
    // a directory opened as a stream: the read fails, and that is an error, not an empty table
    fs::create_directories(path("folder.px"));
    std::ifstream in(path("folder.px"), std::ios::binary);
    std::ostringstream out;
    if (!in) GTEST_SKIP() << "this system refuses to open a directory as a stream";
    EXPECT_THROW(cubeflat::convert_stream_binary(in, out, false, true), std::ios_base::failure);
    EXPECT_EQ(out.str(), "");
}

TEST_F(file_conversion, a_full_device_is_a_write_failure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    write_file(path("t.px"), table);
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), "/dev/full", true, true); }),
              "Failed to write output file");
    // a large table fails too, and stops instead of running on
    std::string big = "STUB=\"d\";\nDATA=\n";
    for (int i = 0; i < 300000; ++i) big += "12345 ";
    write_file(path("big.px"), big);
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("big.px"), "/dev/full", true, true); }),
              "Failed to write output file");
}

TEST_F(file_conversion, a_nul_byte_in_a_path_opens_nothing) {
    write_file(path("t.px"), table);
    const std::string with_nul = path("t.px") + std::string(1, '\0') + "x";
    EXPECT_THROW(cubeflat::convert(with_nul, path("t.csv"), false, true), std::invalid_argument);
    EXPECT_FALSE(fs::exists(path("t.csv")));
    const std::string out_with_nul = path("t.csv") + std::string(1, '\0') + "x";
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), out_with_nul, false, true); }),
              "Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(path("t.csv")));
}

TEST_F(file_conversion, converting_a_file_onto_itself_keeps_the_file) {
    write_file(path("t.px"), table);
    fs::create_symlink(path("t.px"), path("link.px"));
    for (const std::string& output : {path("t.px"), path("link.px"), dir.string() + "/./t.px"}) {
        EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), output, false, true); }),
                  "Input and output are the same file");
        EXPECT_EQ(read_file(path("t.px")), table);
    }
}

TEST_F(file_conversion, a_large_file_converts_whole) {
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    std::string expected = "d,value\n";
    constexpr int cells = 400000;  // several MB of input and output, past every buffer size
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\n");
    px += "DATA=\n";
    for (int i = 0; i < cells; ++i) {
        px += std::to_string(i * 7) + "\n";
        expected += std::to_string(i) + "," + std::to_string(i * 7) + "\n";
    }
    write_file(path("t.px"), px);
    cubeflat::convert(path("t.px"), path("t.csv"), false, true);
    EXPECT_EQ(read_file(path("t.csv")), expected);
}

// A file that stops growing after a few MB: the pieces before the failure stay written,
// in order, and the conversion reports the failure instead of running on.
TEST_F(file_conversion, a_write_failing_late_keeps_what_came_before_it) {
    constexpr int cells = 1000000;
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\nDATA=\n");
    std::string expected = "d,value\n";
    for (int i = 0; i < cells; ++i) {
        px += "7 ";
        expected += std::to_string(i) + ",7\n";
    }
    write_file(path("t.px"), px);
    constexpr rlim_t limit = (rlim_t{5} << 20) + 12345;  // in the middle of a line
    ASSERT_GT(expected.size(), limit + (2u << 20));
    const auto convert_under_the_limit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        const rlimit file_size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        const std::string message =
            message_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); });
        std::fprintf(stderr, "%s", message.c_str());
        std::exit(message == "Failed to write output file" ? 0 : 1);
    };
    EXPECT_EXIT(convert_under_the_limit(), testing::ExitedWithCode(0),
                "^Failed to write output file$");
    const std::string written = read_file(path("t.csv"));
    ASSERT_EQ(written.size(), limit);
    EXPECT_TRUE(written == expected.substr(0, limit));  // not printed: megabytes
}

std::string many_cells(int cells) {
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\nDATA=\n");
    for (int i = 0; i < cells; ++i) px += std::to_string(i % 97) + " ";
    return px;
}

TEST_F(file_conversion, a_descriptor_gets_the_same_bytes_and_stays_open) {
    for (const int cells : {3, 400000}) {  // one piece written at once; many through the writer
        const std::string px = many_cells(cells);
        std::ostringstream expected;
        cubeflat::convert_text(px, expected, true, true);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::string received;
        std::thread reader([&] {
            char block[65536];
            ssize_t got = 0;
            while ((got = ::read(ends[0], block, sizeof block)) > 0) received.append(block, got);
        });
        cubeflat::convert_text_to_descriptor(px, ends[1], true, true);
        EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);  // still open: closing it is the caller's
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        EXPECT_EQ(received.size(), expected.str().size());
        EXPECT_TRUE(received == expected.str()) << "cells: " << cells;
    }
}

// The error keeps the reason, so that a caller can end quietly when its reader has left.
TEST_F(file_conversion, a_failed_descriptor_write_says_why) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const int cells : {3, 400000}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        try {
            cubeflat::convert_text_to_descriptor(many_cells(cells), ends[1], false, true);
            ADD_FAILURE() << "no error for a pipe without a reader";
        } catch (const cubeflat::write_error& e) {
            EXPECT_EQ(e.error_number(), EPIPE);
            EXPECT_STREQ(e.what(), "Failed to write output file");
        }
        ::close(ends[1]);
    }
    std::signal(SIGPIPE, previous);
    if (!fs::exists("/dev/full")) return;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    try {
        cubeflat::convert_text_to_descriptor(many_cells(400000), full, false, true);
        ADD_FAILURE() << "no error for a full device";
    } catch (const cubeflat::write_error& e) {
        EXPECT_EQ(e.error_number(), ENOSPC);
    }
    ::close(full);
}

TEST_F(file_conversion, every_way_in_returns_what_it_found) {
    const std::string px = "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\",\"c\";\nDATA=\n1 2\n";
    write_file(path("t.px"), px);
    const cubeflat::options how;
    std::vector<cubeflat::result> found;
    found.push_back(cubeflat::convert(path("t.px"), path("t.csv"), how));
    std::istringstream in(px);
    std::ostringstream out;
    found.push_back(cubeflat::convert_stream_binary(in, out, how));
    found.push_back(cubeflat::convert_text(px, out, how));
    const int fd = ::open(path("fd.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    found.push_back(cubeflat::convert_text_to_descriptor(px, fd, how));
    ::close(fd);
    for (const cubeflat::result& r : found) {
        EXPECT_EQ(r.values, 2u);
        EXPECT_EQ(r.cells, 3u);
        EXPECT_FALSE(r.fills_its_cells());
    }
    EXPECT_EQ(read_file(path("t.csv")), "d,value\na,1\nb,2\n");
    EXPECT_EQ(read_file(path("fd.csv")), "d,value\na,1\nb,2\n");
}

TEST_F(file_conversion, text_is_decoded_before_the_output_is_made) {
    cubeflat::options how;
    how.code_page = "auto";
    write_file(path("ok.px"), "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"\x80\";\nDATA=\n1;\n");
    cubeflat::convert(path("ok.px"), path("ok.csv"), how);
    EXPECT_EQ(read_file(path("ok.csv")), "a,value\n\xE2\x82\xAC,1\n");
    write_file(path("bad.px"), "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\x81\";\nDATA=\n1;\n");
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("bad.px"), path("bad.csv"), how); }),
              "Byte 0x81 on line 3 does not decode as windows-1252");
    EXPECT_FALSE(fs::exists(path("bad.csv")));
}

}  // namespace
