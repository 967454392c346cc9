// Sinks: where the pieces of CSV go (a stream, or a descriptor written by a thread of its own).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "bytes.hpp"
#include "output_buffer.hpp"
#include "waits.hpp"

namespace cubeflat_engine {

// Writes to a stream, which throws or not as its exception mask says.
class stream_sink final : public chunk_sink {
public:
    explicit stream_sink(std::ostream& out) noexcept : out_(out) {}
    char* first_buffer(std::size_t bytes) override;
    char* take(char* full, std::size_t n) override;
    void write(const char* bytes, std::size_t n) override;

private:
    std::ostream& out_;
    byte_block buffer_;
};

// Writes the pieces of one conversion to a file descriptor. From the second piece on, a
// thread of its own writes each piece while the next one is made: writing a large file
// costs about as much as making its lines, so the two overlap instead of adding up. A
// table that fits in one piece is written on the calling thread and starts no thread. A
// failed write ends the conversion at the next piece with cubeflat::write_error; nothing
// after it is written. A descriptor that cannot take more now (a full pipe, non-blocking) is
// waited for; with `stops` that can interrupt, the waits of both threads end once it is
// stopped, and the calling thread's waits call its check.
class file_sink final : public chunk_sink {
public:
    explicit file_sink(int fd, const interruption* stops = nullptr);
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;
    ~file_sink() { stop_writer(); }

    char* first_buffer(std::size_t bytes) override;
    char* take(char* full, std::size_t n) override;
    void write(const char* bytes, std::size_t n) override;

    // Returns once every piece is written and the thread has ended.
    void finish();

private:
    const std::function<void()>& calling_check() const noexcept;
    bool start_writer();
    void wait_until_idle(std::unique_lock<std::mutex>& lock);
    void write_pieces();
    int stop_writer() noexcept;

    const int fd_;
    const interruption* const stops_;
    const std::function<void()> no_check_;
    std::function<void()> writer_check_;  // the writer thread's, see the constructor
    std::size_t buffer_bytes_ = 0;  // of each buffer
    std::array<byte_block, 2> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* piece_ = nullptr;  // what the writer has to write, null when it is idle
    std::size_t piece_size_ = 0;
    int error_ = 0;  // of the write that failed
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace cubeflat_engine
