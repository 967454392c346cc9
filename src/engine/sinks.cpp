// Sinks: a stream sink, and a descriptor sink with its writer thread.
#include "sinks.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "cubeflat.hpp"

namespace cubeflat_engine {

namespace {

// How long the calling thread waits for the writer between two interrupt checks.
constexpr std::chrono::milliseconds check_span{50};

// Writes all `n` bytes, waiting while the descriptor takes nothing now (a full pipe that
// does not block). Returns 0, or the error number of the write that failed; whatever
// `check` throws while it waits passes on.
int write_all(int fd, const char* bytes, std::size_t n, const std::function<void()>& check) {
    constexpr std::size_t most = std::size_t{1} << 30;  // what one call may safely be asked
    while (n != 0) {
        const ssize_t written = ::write(fd, bytes, std::min(n, most));
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_until_ready(fd, POLLOUT, check);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            if (check) check();
            continue;
        }
        if (written < 0) return errno != 0 ? errno : EIO;
        if (written == 0) return EIO;  // a device that takes nothing would never take the rest
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

char* stream_sink::first_buffer(std::size_t bytes) {
    buffer_ = allocate_bytes(bytes);
    return buffer_.get();
}

char* stream_sink::take(char* full, std::size_t n) {
    write(full, n);
    return full;
}

void stream_sink::write(const char* bytes, std::size_t n) {
    if (n != 0) out_.write(bytes, static_cast<std::streamsize>(n));
}

char* file_sink::first_buffer(std::size_t bytes) {
    buffer_bytes_ = bytes;
    buffers_[0] = allocate_bytes(bytes);
    return buffers_[0].get();
}

char* file_sink::take(char* full, std::size_t n) {
    if (!writer_.joinable() && !start_writer()) {
        write(full, n);  // no thread to be had: write here, as a stream would
        return full;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wait_until_idle(lock);
    piece_ = full;
    piece_size_ = n;
    changed_.notify_all();
    // The writer is done with the other buffer: it wrote the piece before this one.
    return full == buffers_[0].get() ? buffers_[1].get() : buffers_[0].get();
}

void file_sink::write(const char* bytes, std::size_t n) {
    if (writer_.joinable()) {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_until_idle(lock);
    }
    if (n == 0) return;
    const int error = write_all(fd_, bytes, n, calling_check());
    if (error != 0) throw cubeflat::write_error(error);
}

void file_sink::finish() {
    const int error = stop_writer();
    if (error != 0) throw cubeflat::write_error(error);
}

file_sink::file_sink(int fd, const interruption* stops) : fd_(fd), stops_(stops) {
    // The writer cannot call the caller's check (it may need the caller's thread), so it
    // only ends its wait once the calling thread's check has thrown.
    if (stops_ != nullptr && stops_->checker()) {
        writer_check_ = [stops = stops_] {
            if (stops->stopped()) throw wait_abandoned{};
        };
    }
}

bool file_sink::start_writer() {
    buffers_[1] = allocate_bytes(buffer_bytes_);
    try {
        writer_ = std::thread([this] { write_pieces(); });
    } catch (const std::system_error&) {
        buffers_[1].reset();
        return false;
    }
    return true;
}

const std::function<void()>& file_sink::calling_check() const noexcept {
    return stops_ != nullptr ? stops_->checker() : no_check_;
}

// Waits for the writer to finish its piece; throws if a write has failed, or what the
// interrupt check throws while the writer is stuck.
void file_sink::wait_until_idle(std::unique_lock<std::mutex>& lock) {
    const auto idle = [this] { return piece_ == nullptr; };
    const std::function<void()>& check = calling_check();
    if (!check) {
        changed_.wait(lock, idle);
    } else {
        while (!changed_.wait_for(lock, check_span, idle)) {
            lock.unlock();
            check();  // once it throws, the writer's wait gives up too (see write_pieces)
            lock.lock();
        }
    }
    if (error_ != 0) throw cubeflat::write_error(error_);
}

void file_sink::write_pieces() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return piece_ != nullptr || stopping_; });
        if (piece_ == nullptr) return;
        const char* const bytes = piece_;
        const std::size_t n = piece_size_;
        lock.unlock();
        int error = 0;
        try {
            error = write_all(fd_, bytes, n, writer_check_);
        } catch (const wait_abandoned&) {
            error = ECANCELED;
        }
        lock.lock();
        error_ = error;
        piece_ = nullptr;
        changed_.notify_all();
    }
}

// Lets the writer finish its piece and end. Returns the error number of a write that
// failed, or 0.
int file_sink::stop_writer() noexcept {
    if (!writer_.joinable()) return 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
    return error_;
}

}  // namespace cubeflat_engine
