// Bytes in: the buffer that holds a table read from a stream.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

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

// Reads every byte from the descriptor's position to its end. Throws
// cubeflat::file_error("Failed to read input file") with the error number of the read that
// failed.
void read_all(int fd, input_buffer& into);

// An input file, open for reading for the life of the object. Throws
// cubeflat::file_error("Failed to open input file") for a path that cannot be opened, and
// for a folder, which opens like a file but does not read as one.
class input_file {
public:
    explicit input_file(const std::string& path);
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

}  // namespace cubeflat_engine
