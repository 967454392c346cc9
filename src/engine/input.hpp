// Bytes in: the buffer that holds a table read from a stream, and a descriptor read in
// pieces.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace cubeflat_engine {

// Bytes read from a stream, held in anonymous memory that the kernel may back with huge
// pages: faulting in a large input 4 KiB at a time costs more than reading it.
class input_buffer {
public:
    input_buffer() = default;
    input_buffer(const input_buffer&) = delete;
    input_buffer& operator=(const input_buffer&) = delete;
    ~input_buffer() { release(); }

    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    void grow_size(std::size_t n) noexcept { size_ += n; }

    // Makes room for at least `wanted` bytes in all, keeping the bytes already read. Small
    // inputs take ordinary heap memory; mapping and zeroing a huge page would cost more than
    // converting them. Throws std::bad_alloc.
    void reserve(std::size_t wanted);

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// Reads every byte from the buffer's position to its end. Read errors that the buffer
// raises (a file stream does, for a directory) propagate: a table is never cut short
// silently.
void read_all(std::streambuf& source, input_buffer& into);

// Reads every byte from the descriptor's position to its end, waiting for bytes as
// read_some does. Throws cubeflat::file_error("Failed to read input file") with the error
// number of the read that failed, and whatever `check` throws.
void read_all(int fd, input_buffer& into, const std::function<void()>& check = {});

// An input file, open for reading for the life of the object. Throws
// cubeflat::file_error("Failed to open input file") for a path that cannot be opened, and
// for a folder, which opens like a file but does not read as one. With `check`, opening a
// FIFO does not wait for a writer (the reads wait, see read_some).
class input_file {
public:
    explicit input_file(const std::string& path, const std::function<void()>& check = {});
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    int fd() const noexcept { return fd_; }
    // What the system says of the open file.
    const struct stat& status() const noexcept { return status_; }

private:
    int fd_;
    struct stat status_ {};
};

// Reads at most `n` bytes from `fd`, retrying on EINTR and waiting while a non-blocking
// descriptor has nothing. With `check`, waits first for bytes (or the end) in short spans
// with `check` called between them, whatever it throws passing on: a FIFO or pipe whose
// writer stalls can then be interrupted. Returns 0 at the end of the input; throws
// cubeflat::file_error("Failed to read input file") when the read fails.
std::size_t read_some(int fd, char* into, std::size_t n, const std::function<void()>& check = {});

// A table read from a descriptor in pieces: the metadata once, whole, then the data section
// in windows of whole lines, so that memory holds the metadata and one window however large
// the data section grows.
class piece_reader {
public:
    // `window_bytes` is how much of the data section is read at once (tests make it tiny);
    // `check` is called while a read waits (see read_some).
    static constexpr std::size_t default_window = std::size_t{1} << 20;
    explicit piece_reader(int fd, std::size_t window_bytes = default_window,
                          const std::function<void()>& check = {});

    // Reads until the text holds a line that begins with "DATA=", or to the end of the
    // input. Returns the text up to and including that "DATA=" (all of it when there is no
    // such line); the view stays valid for the reader's life. Call once, first.
    std::string_view read_metadata();

    // The next piece of the data section: everything after "DATA=" in order, each piece
    // ending with a line end but the last, unless a single line is longer than the window,
    // which then grows to hold it. False once everything has been given out. The view is
    // valid until the next call.
    bool next_window(std::string_view& window);

private:
    bool fill();  // reads more into `window_`; false at the end of the input

    int fd_;
    std::size_t window_bytes_;
    std::function<void()> check_;
    std::string metadata_;
    byte_block window_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;      // bytes of `window_` that hold input
    std::size_t given_ = 0;     // of those, how many the last window gave out
    bool ended_ = false;
    bool first_window_ = true;
};

}  // namespace cubeflat_engine
