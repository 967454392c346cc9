// Tests of the waits on FIFOs and pipes: the interrupt check ends each one, and a descriptor
// that takes or gives nothing for a while is waited for, not failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cubeflat.hpp"
#include "engine/input.hpp"

namespace fs = std::filesystem;

namespace {

struct stopped : std::runtime_error {
    stopped() : std::runtime_error("stopped") {}
};

// A check that lets `allowed` calls pass and throws `stopped` from the next one on.
struct counted_check {
    explicit counted_check(int allowed_) : allowed(allowed_) {}
    std::function<void()> function() {
        return [this] {
            if (++calls > allowed) throw stopped();
        };
    }
    int allowed;
    std::atomic<int> calls{0};
};

class waits : public testing::Test {
protected:
    waits() {
        dir = fs::temp_directory_path() /
              ("cubeflat_waits_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~waits() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string fifo(const std::string& name) const {
        EXPECT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        return path(name);
    }
    void write_file(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    fs::path dir;
};

const std::string table = "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n5 6;\n";

// Many pieces of output, so that the file sink's writer thread runs.
std::string large_table() {
    constexpr int cells = 400000;
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < cells; ++i) px += "\"label " + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\nDATA=\n");
    for (int i = 0; i < cells; ++i) px += std::to_string(i % 97) + " ";
    return px;
}

std::string csv_of(const std::string& px) {
    std::ostringstream out;
    cubeflat::convert_text(px, out, false, true);
    return out.str();
}

std::string read_all_of(int fd) {
    std::string received;
    char block[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) > 0) received.append(block, static_cast<std::size_t>(got));
    return received;
}

TEST_F(waits, a_fifo_output_without_a_reader_is_stopped_by_the_check) {
    write_file("t.px", table);
    const std::string out = fifo("out");
    counted_check check(3);
    cubeflat::options how;
    how.check_interrupt = check.function();
    EXPECT_THROW(cubeflat::convert(path("t.px"), out, how), stopped);
    EXPECT_EQ(check.calls, 4);  // called while it waited, and stopped by the first throw
}

TEST_F(waits, a_fifo_output_opens_once_its_reader_comes) {
    write_file("t.px", table);
    const std::string out = fifo("out");
    counted_check check(1 << 30);
    cubeflat::options how;
    how.check_interrupt = check.function();
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        received = read_all_of(fd);
        ::close(fd);
    });
    cubeflat::convert(path("t.px"), out, how);
    reader.join();
    EXPECT_EQ(received, "d,value\na,5\nb,6\n");
    EXPECT_GT(check.calls, 0);  // it did wait for the reader
}

// The writer opens the FIFO, sends `sent` and stalls until the conversion has ended.
class stalled_writer {
public:
    stalled_writer(const std::string& fifo, std::string sent)
        : fifo_(fifo), thread_([this, sent = std::move(sent)] {
              const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd < 0) return;
              if (!sent.empty()) (void)!::write(fd, sent.data(), sent.size());
              while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              ::close(fd);
          }) {}
    stalled_writer(const stalled_writer&) = delete;
    stalled_writer& operator=(const stalled_writer&) = delete;
    ~stalled_writer() {
        done_ = true;
        // A writer still waiting to open (its reader came and went) is let through.
        const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (reader >= 0) ::close(reader);
    }

private:
    const std::string fifo_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(waits, a_fifo_input_whose_writer_stalls_is_stopped_by_the_check) {
    // No writer at all, one that sends nothing, part of the metadata, the metadata and less
    // than a line of values.
    const std::optional<std::string> cases[] = {std::nullopt, "", table.substr(0, 10),
                                                table.substr(0, table.find('5'))};
    for (const std::optional<std::string>& sent : cases) {
        const std::string in = fifo("in");
        std::unique_ptr<stalled_writer> writer;
        if (sent) writer = std::make_unique<stalled_writer>(in, *sent);
        counted_check check(3);
        cubeflat::options how;
        how.check_interrupt = check.function();
        EXPECT_THROW(cubeflat::convert(in, path("out.csv"), how), stopped) << sent.value_or("none");
        EXPECT_EQ(entries(), 1u) << "no output, no hidden file";
        writer.reset();
        fs::remove(in);
    }
}

TEST_F(waits, reading_a_fifo_whose_writer_stalls_is_stopped_by_the_check) {
    const std::string in = fifo("in");
    const stalled_writer writer(in, table.substr(0, 10));
    counted_check check(3);
    const cubeflat_engine::input_file file(in, check.function());
    cubeflat_engine::input_buffer bytes;
    EXPECT_THROW(cubeflat_engine::read_all(file.fd(), bytes, check.function()), stopped);
    EXPECT_EQ(bytes.view(), table.substr(0, 10));
}

TEST_F(waits, a_non_blocking_pipe_that_nobody_reads_is_stopped_by_the_check) {
    // Both threads give up: the calling one at the check, the writer at its next wait.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    counted_check check(5);
    cubeflat::options how;
    how.check_interrupt = check.function();
    EXPECT_THROW(cubeflat::convert_text_to_descriptor(large_table(), ends[1], how), stopped);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST_F(waits, a_fifo_output_that_its_reader_stops_reading_is_stopped_by_the_check) {
    write_file("t.px", large_table());
    const std::string out = fifo("out");
    const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never reads
    ASSERT_GE(reader, 0);
    counted_check check(5);
    cubeflat::options how;
    how.check_interrupt = check.function();
    EXPECT_THROW(cubeflat::convert(path("t.px"), out, how), stopped);
    ::close(reader);
}

TEST_F(waits, a_non_blocking_output_is_waited_for_not_failed) {
    // Before, the first write that found the pipe full failed with EAGAIN.
    const std::string px = large_table();
    for (const bool with_check : {false, true}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        std::string received;
        std::thread reader([&] {
            const int status = ::fcntl(ends[0], F_GETFL);
            ::fcntl(ends[0], F_SETFL, status & ~O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe fills
            received = read_all_of(ends[0]);
        });
        counted_check check(1 << 30);
        cubeflat::options how;
        if (with_check) how.check_interrupt = check.function();
        cubeflat::convert_text_to_descriptor(px, ends[1], how);
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        EXPECT_TRUE(received == csv_of(px)) << "with check: " << with_check;
    }
}

}  // namespace
