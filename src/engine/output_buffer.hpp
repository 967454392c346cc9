// The output buffer: CSV lines gathered into large pieces and handed to a sink.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace cubeflat_engine {

// Where the output buffer's full pieces go.
class chunk_sink {
public:
    // The first buffer to fill, of `bytes` bytes, which the sink owns.
    virtual char* first_buffer(std::size_t bytes) = 0;
    // Takes the `n` bytes at `full`, a buffer the sink gave out, and returns the buffer to
    // fill next: `full` itself once its bytes are written, or another one of the same size
    // while they are still being written.
    virtual char* take(char* full, std::size_t n) = 0;
    // Writes `n` bytes, after everything taken before them, before returning.
    virtual void write(const char* bytes, std::size_t n) = 0;

protected:
    chunk_sink() = default;
    chunk_sink(const chunk_sink&) = default;
    chunk_sink& operator=(const chunk_sink&) = default;
    ~chunk_sink() = default;
};

// Calls a caller's check between pieces, at most once per interval: a clock read per piece
// costs nothing beside the piece, a call into the caller (which may wait for a lock) might.
class interrupt_check {
public:
    explicit interrupt_check(const std::function<void()>& check) noexcept
        : check_(check ? &check : nullptr) {}

    // Whatever the check throws passes on.
    void operator()() {
        if (check_ == nullptr) return;
        const clock::time_point now = clock::now();
        if (now - last_ < interval) return;
        last_ = now;
        (*check_)();
    }

private:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{10};
    const std::function<void()>* check_;
    clock::time_point last_ = clock::now();
};

// Gathers CSV lines and hands them to a sink in large pieces.
class output_buffer {
public:
    // Writable bytes beyond the capacity, so that short copies may move whole 16-byte blocks.
    static constexpr std::size_t overrun = 32;

    // Large tables get 1 MiB pieces; a small one gets a buffer in proportion to its size,
    // so converting thousands of small tables does not pay for a large buffer each time.
    // `check_interrupt`, when set, is called between pieces (see interrupt_check) and must
    // outlive the buffer.
    output_buffer(chunk_sink& sink, std::size_t input_size,
                  const std::function<void()>& check_interrupt = {})
        : sink_(sink),
          check_interrupt_(check_interrupt),
          capacity_(std::clamp<std::size_t>(input_size * 8, std::size_t{64} << 10,
                                           std::size_t{1} << 20)),
          data_(sink.first_buffer(capacity_ + overrun)) {}

    void append(std::string_view bytes) {
        if (bytes.size() > capacity_ - used_) {
            hand_over();
            if (bytes.size() > capacity_) {
                sink_.write(bytes.data(), bytes.size());
                return;
            }
        }
        std::memcpy(data_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

    // Room for `n` more bytes (and `overrun` more that may be scribbled on), or null when
    // `n` exceeds what the buffer can ever hold.
    char* reserve(std::size_t n) {
        if (n > capacity_ - used_) {
            hand_over();
            if (n > capacity_) return nullptr;
        }
        return data_ + used_;
    }
    void commit_until(const char* end) noexcept {
        used_ = static_cast<std::size_t>(end - data_);
    }

    // Writes out what is pending and returns once everything is written. The buffer
    // counts as empty before the write, so a sink that throws is never offered the same
    // bytes twice.
    void flush() {
        sink_.write(data_, std::exchange(used_, 0));
    }

private:
    // Passes the full buffer on; the sink may keep it while it writes and give back another.
    void hand_over() {
        check_interrupt_();
        const std::size_t pending = std::exchange(used_, 0);
        if (pending != 0) data_ = sink_.take(data_, pending);
    }

    chunk_sink& sink_;
    interrupt_check check_interrupt_;
    const std::size_t capacity_;
    char* data_;  // owned by the sink
    std::size_t used_ = 0;
};

}  // namespace cubeflat_engine
