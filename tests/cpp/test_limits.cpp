// Tests of the metadata limit: every way into the engine stops a text without a DATA= line
// once its metadata passes the limit, however the text comes in.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cubeflat.hpp"
#include "engine/input.hpp"
#include "engine/table_info.hpp"
#include "test_support.hpp"

namespace {

using test_support::memory_file;

// A table whose metadata, the bytes before its DATA= line, is exactly `bytes` long.
std::string table_with_metadata(std::size_t bytes) {
    const std::string head = "STUB=\"a\";\nVALUES(\"a\")=\"x\";\nNOTE=\"";
    const std::string tail = "\";\n";
    std::string px = head + std::string(bytes - head.size() - tail.size(), 'n') + tail;
    return px + "DATA=\n1\n";
}

struct way_in {
    const char* name;
    std::function<void(const std::string& px, const cubeflat::options& how)> convert;
};

void PrintTo(const way_in& w, std::ostream* os) { *os << w.name; }

class metadata_limit : public testing::TestWithParam<way_in> {};

// Metadata of the limit's length passes, one byte more fails, naming the limit; a text
// without a DATA= line that stays within the limit says so as it always has.
TEST_P(metadata_limit, holds_in_every_way_in) {
    const auto& convert = GetParam().convert;
    const std::string px = table_with_metadata(300);
    cubeflat::options how;
    how.max_metadata = 300;
    EXPECT_NO_THROW(convert(px, how));
    how.max_metadata = 299;
    try {
        convert(px, how);
        ADD_FAILURE() << "no error";
    } catch (const cubeflat::metadata_limit_error& e) {
        EXPECT_STREQ(e.what(), "DATA= section not found in the first 299 bytes (the metadata limit)");
        EXPECT_EQ(e.limit(), 299u);
    }
    how.max_metadata = 1000;
    try {
        convert(std::string(999, 'x'), how);
        ADD_FAILURE() << "no error";
    } catch (const cubeflat::metadata_limit_error&) {
        ADD_FAILURE() << "a text within the limit";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DATA= section not found in PX file");
    }
    EXPECT_THROW(convert(std::string(5000, 'x'), how), cubeflat::metadata_limit_error);
}

INSTANTIATE_TEST_SUITE_P(
    ways, metadata_limit,
    testing::Values(
        way_in{"text", [](const std::string& px, const cubeflat::options& how) {
                   std::ostringstream out;
                   cubeflat::convert_text(px, out, how);
               }},
        way_in{"stream", [](const std::string& px, const cubeflat::options& how) {
                   std::istringstream in(px);
                   std::ostringstream out;
                   cubeflat::convert_stream_binary(in, out, how);
               }},
        way_in{"descriptor", [](const std::string& px, const cubeflat::options& how) {
                   const memory_file in(px);
                   const memory_file out("");
                   cubeflat::convert_descriptor(in.fd(), out.fd(), how);
               }},
        way_in{"paths", [](const std::string& px, const cubeflat::options& how) {
                   const auto folder = std::filesystem::temp_directory_path() /
                                       ("cubeflat_limits_" + std::to_string(::getpid()));
                   std::filesystem::create_directories(folder);
                   std::ofstream(folder / "t.px", std::ios::binary) << px;
                   struct remover {
                       std::filesystem::path folder;
                       ~remover() { std::filesystem::remove_all(folder); }
                   } const remove_at_end{folder};
                   cubeflat::convert((folder / "t.px").string(), (folder / "t.csv").string(), how);
               }},
        way_in{"info", [](const std::string& px, const cubeflat::options& how) {
                   const memory_file in(px);
                   cubeflat_engine::table_info(in.fd(), "", how.max_metadata);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that never ends (a device, a program writing forever): the reader stops a piece
// past the limit. The writer counts what it could hand over before the reader went away.
class endless_source {
public:
    endless_source() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
        writer_ = std::thread([this] {
            const std::string line(1000, 'x');
            for (;;) {
                const ssize_t sent = ::send(ends_[1], line.data(), line.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                written_ += static_cast<std::uint64_t>(sent);
            }
            ::close(ends_[1]);
        });
    }
    endless_source(const endless_source&) = delete;
    endless_source& operator=(const endless_source&) = delete;
    ~endless_source() {
        ::shutdown(ends_[0], SHUT_RDWR);
        writer_.join();
        ::close(ends_[0]);
    }
    int fd() const { return ends_[0]; }
    std::uint64_t written() const { return written_; }

private:
    int ends_[2] = {-1, -1};
    std::atomic<std::uint64_t> written_{0};
    std::thread writer_;
};

TEST(metadata_limit, stops_a_source_that_never_ends) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 20;
    const std::function<void(int)> readers[] = {
        [](int fd) {
            cubeflat::options how;
            how.max_metadata = limit;
            const memory_file out("");
            cubeflat::convert_descriptor(fd, out.fd(), how);
        },
        [](int fd) { cubeflat_engine::table_info(fd, "", limit); },
        [](int fd) {
            cubeflat_engine::input_buffer text;
            cubeflat_engine::read_all(fd, text, {}, limit);
        },
    };
    for (const auto& read : readers) {
        const endless_source source;
        EXPECT_THROW(read(source.fd()), cubeflat::metadata_limit_error);
        // What the socket buffers beside what was read: far less than another megabyte.
        EXPECT_LT(source.written(), 2 * limit + (std::uint64_t{4} << 20));
    }
}

// A UTF-16 text holds its keyword in its own form: found within the limit, it is no
// failure; beyond it, or at an odd byte, it counts for nothing.
TEST(metadata_limit, reads_the_keyword_of_utf16_text) {
    const auto utf16 = [](const std::string& text, bool little) {
        std::string units = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : text) units += little ? std::string{c, '\0'} : std::string{'\0', c};
        return units;
    };
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        const std::string px = utf16("STUB=\"a\";\nDATA=\n1\n", little) + std::string(500, ' ');
        cubeflat_engine::metadata_bound within(40);
        EXPECT_EQ(within.data_line(px), std::string_view::npos) << "no UTF-8 keyword";
        EXPECT_THROW(cubeflat_engine::metadata_bound(20).data_line(px), cubeflat::metadata_limit_error);
        const std::string odd = std::string(little ? "\xFF\xFE" : "\xFE\xFF") + "x" +
                                utf16("\nDATA=\n", little).substr(2) + std::string(500, ' ');
        EXPECT_THROW(cubeflat_engine::metadata_bound(40).data_line(odd), cubeflat::metadata_limit_error);
    }
}

TEST(metadata_limit, names_its_size_as_a_reader_would) {
    for (const auto& [limit, shown] : {std::pair<std::uint64_t, const char*>{256ULL << 20, "256 MiB"},
                                       {3ULL << 30, "3 GiB"},
                                       {1ULL << 10, "1 KiB"},
                                       {1536, "1536 bytes"},
                                       {1, "1 byte"},
                                       {0, "0 bytes"}}) {
        EXPECT_EQ(cubeflat::metadata_limit_error(limit).what(),
                  "DATA= section not found in the first " + std::string(shown) + " (the metadata limit)");
    }
}

}  // namespace
