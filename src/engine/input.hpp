// Bytes in: the buffer that holds a table read from a stream, and a descriptor read in
// pieces.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "cubeflat.hpp"
#include "lines.hpp"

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

    // Holds the `size` bytes of the regular file open as `fd` by mapping them read-only in
    // place of anything held before: the pages come in as they are read, so a reader that
    // stops early never touches the rest. False (nothing changed) where the file cannot be
    // mapped. The file must then not shrink while the buffer lives: a page past its new end
    // cannot be read (SIGBUS), as with every mapped file.
    bool map_file(int fd, std::size_t size) noexcept;

    // For a reader done with the bytes for now: lets the kernel take back the pages of a
    // mapped file, which come back from the page cache as they are read again, so that they
    // no longer count in the process's memory. Bytes held in memory of the buffer's own are
    // kept as they are. Safe while other threads read the bytes.
    void let_go_of_file_pages() const noexcept;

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
    bool of_a_file_ = false;  // the mapping is of a file, read-only
};

// Reads every byte from the buffer's position to its end. Read errors that the buffer
// raises (a file stream does, for a directory) propagate: a table is never cut short
// silently. Throws cubeflat::metadata_limit_error as soon as more than `max_metadata` bytes
// have come in without a line that begins with "DATA=" (see metadata_bound).
void read_all(std::streambuf& source, input_buffer& into,
              std::uint64_t max_metadata = cubeflat::default_max_metadata);

// Reads every byte from the descriptor's position to its end, waiting for bytes as
// read_some does. Throws cubeflat::file_error("Failed to read input file") with the error
// number of the read that failed, whatever `check` throws, and
// cubeflat::metadata_limit_error as soon as more than `max_metadata` bytes have come in
// without a line that begins with "DATA=" (see metadata_bound).
void read_all(int fd, input_buffer& into, const std::function<void()>& check = {},
              std::uint64_t max_metadata = cubeflat::default_max_metadata);

// As read_all for a descriptor, but a regular file of at least a mebibyte is mapped
// (input_buffer::map_file) instead of copied, up to the size it has now; its metadata is
// held to `max_metadata` all the same.
void read_or_map(int fd, input_buffer& into, const std::function<void()>& check = {},
                 std::uint64_t max_metadata = cubeflat::default_max_metadata);

// Follows the text of a table as it comes in, to find the line that begins with "DATA="
// and ends the metadata, and to stop a text that holds none: the metadata may be at most
// `limit` bytes, counted from the start of the text. A UTF-16 text (with its byte-order
// mark) is held to the limit by its own form of the keyword.
class metadata_bound {
public:
    explicit metadata_bound(std::uint64_t limit) noexcept : limit_(limit) {}

    // Where the first line that begins with "DATA=" starts in `text`, the input read so
    // far (which only grows from call to call); npos while there is none. Throws
    // cubeflat::metadata_limit_error once `text` is long enough to hold a DATA= line
    // beginning after the limit and none begins within it. A keyword cut off at the end
    // of `text` is found once the rest has come.
    std::size_t data_line(std::string_view text);

private:
    std::uint64_t limit_;
    std::size_t searched_ = 0;
    bool bounded_ = true;  // false once a UTF-16 keyword is seen within the limit
};

// Throws cubeflat::metadata_limit_error when the text of a whole table holds no line that
// begins with "DATA=" within the first `limit` bytes, though it is longer than that.
void check_metadata_limit(std::string_view text, std::uint64_t limit);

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
// in windows, so that memory holds the metadata and one window however large the data
// section grows, and however long its lines are.
class piece_reader {
public:
    // `window_bytes` is how much of the data section is read at once (tests make it tiny);
    // `check` is called while a read waits (see read_some); `max_metadata` bounds the
    // metadata (see metadata_bound).
    static constexpr std::size_t default_window = std::size_t{1} << 20;
    explicit piece_reader(int fd, std::size_t window_bytes = default_window,
                          const std::function<void()>& check = {},
                          std::uint64_t max_metadata = cubeflat::default_max_metadata);

    // Reads until the text holds a line that begins with "DATA=", or to the end of the
    // input. Returns the text up to and including that "DATA=" (all of it when there is no
    // such line); the view stays valid for the reader's life. Call once, first. Throws
    // cubeflat::metadata_limit_error past the limit, having read at most a piece beyond it.
    std::string_view read_metadata();

    // The next piece of the data section: everything after "DATA=" in order. A piece ends
    // after its last line end; one that holds none (a line longer than the window) ends
    // between two values instead, after its last blank, else after its last semicolon or
    // comma outside quotes, and window_start() tells the next piece where it stands on its
    // line. A CR and the LF after it are never parted. Only a single value longer than the
    // window makes the window grow. False once everything has been given out. The view is
    // valid until the next call.
    bool next_window(std::string_view& window);

    // What stands before the piece that next_window gave last on its line: nothing when it
    // begins a line (the first piece counts as one: it follows the keyword).
    const line_state& window_start() const noexcept { return start_; }

private:
    bool fill();  // reads more into `window_`; false at the end of the input
    bool cut_inside_line(std::size_t limit);

    int fd_;
    std::size_t window_bytes_;
    std::function<void()> check_;
    std::uint64_t max_metadata_;
    std::string metadata_;
    byte_block window_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;      // bytes of `window_` that hold input
    std::size_t given_ = 0;     // of those, how many the last window gave out
    std::size_t clean_ = 0;     // of the bytes held back, how many are known to hold no line end
    line_state start_;          // of the window given last
    line_state next_start_;     // of the bytes held back
    bool ended_ = false;
};

}  // namespace cubeflat_engine
