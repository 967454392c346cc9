// Bytes in: reading a whole stream, descriptor or file into one buffer.
#include "input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>

#include "cubeflat.hpp"
#include "lines.hpp"
#include "waits.hpp"

namespace cubeflat_engine {

void input_buffer::reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    const bool mapped = wanted >= huge_page;
    const std::size_t bytes = mapped ? (wanted + huge_page - 1) / huge_page * huge_page : wanted;
    void* fresh = nullptr;
    if (mapped) {
        fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) throw std::bad_alloc();
        ::madvise(fresh, bytes, MADV_HUGEPAGE);  // a hint; refusal changes nothing
    } else {
        fresh = std::malloc(bytes);
        if (fresh == nullptr) throw std::bad_alloc();
    }
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    release();
    data_ = static_cast<char*>(fresh);
    capacity_ = bytes;
    mapped_ = mapped;
}

void input_buffer::release() noexcept {
    if (data_ != nullptr) {
        if (mapped_) {
            ::munmap(data_, capacity_);
        } else {
            std::free(data_);
        }
    }
    data_ = nullptr;
    capacity_ = 0;
}

namespace {

// The number of bytes between the buffer's read position and its end, when the buffer can
// tell (files and string streams can, pipes cannot); 0 otherwise. Only a sizing hint.
std::size_t remaining_size_hint(std::streambuf& source) {
    const auto here = source.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) return 0;
    const auto end = source.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    source.pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(-1) || end < here) return 0;
    const auto remaining = static_cast<unsigned long long>(std::streamoff(end - here));
    constexpr unsigned long long implausible = 1ULL << 42;  // a directory's "size", say
    return remaining < implausible ? static_cast<std::size_t>(remaining) : 0;
}

}  // namespace

void read_all(std::streambuf& source, input_buffer& into) {
    constexpr std::size_t probe = 64 * 1024;
    into.reserve(probe);
    into.grow_size(static_cast<std::size_t>(source.sgetn(into.data(), probe)));
    if (into.size() < probe) return;  // short read: the end of the input
    const std::size_t hint = remaining_size_hint(source);
    if (hint != 0) into.reserve(into.size() + hint + 1);
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        const auto room = static_cast<std::streamsize>(into.capacity() - into.size());
        const std::streamsize got = source.sgetn(into.data() + into.size(), room);
        if (got <= 0) return;
        into.grow_size(static_cast<std::size_t>(got));
    }
}

void read_all(int fd, input_buffer& into, const std::function<void()>& check) {
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    // One byte more than the file holds lets its end show without growing the buffer.
    constexpr std::size_t unsized_start = std::size_t{64} << 10;
    into.reserve(sized ? static_cast<std::size_t>(info.st_size) + 1 : unsized_start);
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        const std::size_t got =
            read_some(fd, into.data() + into.size(), into.capacity() - into.size(), check);
        if (got == 0) return;
        into.grow_size(got);
    }
}

input_file::input_file(const std::string& path, const std::function<void()>& check)
    : fd_(open_waiting(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, check,
                       /*keep_non_blocking=*/false)) {
    if (fd_ < 0) throw cubeflat::file_error("Failed to open input file", errno);
    int error = ::fstat(fd_, &status_) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(status_.st_mode)) error = EISDIR;
    if (error != 0) {
        ::close(fd_);
        throw cubeflat::file_error("Failed to open input file", error);
    }
}

input_file::~input_file() { ::close(fd_); }

std::size_t read_some(int fd, char* into, std::size_t n, const std::function<void()>& check) {
    if (check) wait_until_ready(fd, POLLIN, check);
    for (;;) {
        const ssize_t got = ::read(fd, into, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_until_ready(fd, POLLIN, check);
        } else if (errno == EINTR) {
            if (check) check();
        } else {
            throw cubeflat::file_error("Failed to read input file", errno);
        }
    }
}

namespace {

// Where the first line that begins with "DATA=" starts, looking at lines that start at or
// after `from`; npos when there is none yet. A keyword cut off at the end of `text` is not
// found, so the search resumes a few bytes early once more text has come in.
std::size_t find_data_line(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find(data_keyword, from); at != std::string_view::npos;
         at = text.find(data_keyword, at + 1)) {
        // A byte-order mark is not text: the keyword right after it begins the first line.
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r' ||
            (at == 3 && text.substr(0, 3) == "\xEF\xBB\xBF")) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool is_line_end(char c) noexcept { return c == '\n' || c == '\r'; }

}  // namespace

piece_reader::piece_reader(int fd, std::size_t window_bytes, const std::function<void()>& check)
    : fd_(fd), window_bytes_(std::max<std::size_t>(window_bytes, 1)), check_(check) {}

std::string_view piece_reader::read_metadata() {
    constexpr std::size_t piece = std::size_t{64} << 10;
    std::size_t searched = 0;
    for (;;) {
        const std::size_t at = find_data_line(metadata_, searched);
        if (at != std::string_view::npos) {
            // What was read past the keyword is the start of the data section.
            const std::size_t data_start = at + data_keyword.size();
            used_ = metadata_.size() - data_start;
            capacity_ = std::max(used_, window_bytes_);
            window_ = allocate_bytes(capacity_);
            if (used_ != 0) std::memcpy(window_.get(), metadata_.data() + data_start, used_);
            metadata_.resize(data_start);
            break;
        }
        searched = metadata_.size() < data_keyword.size() ? 0 : metadata_.size() - data_keyword.size();
        const std::size_t before = metadata_.size();
        metadata_.resize(before + piece);
        const std::size_t got = read_some(fd_, metadata_.data() + before, piece, check_);
        metadata_.resize(before + got);
        if (got == 0) {
            ended_ = true;
            break;
        }
    }
    metadata_.shrink_to_fit();
    return metadata_;
}

bool piece_reader::fill() {
    if (ended_) return false;
    if (capacity_ - used_ < window_bytes_) {
        // A line longer than the window: room for it and one more window.
        const std::size_t grown = used_ + window_bytes_;
        byte_block bigger = allocate_bytes(grown);
        if (used_ != 0) std::memcpy(bigger.get(), window_.get(), used_);
        window_ = std::move(bigger);
        capacity_ = grown;
    }
    const std::size_t got = read_some(fd_, window_.get() + used_, capacity_ - used_, check_);
    if (got == 0) {
        ended_ = true;
        return false;
    }
    used_ += got;
    return true;
}

bool piece_reader::next_window(std::string_view& window) {
    // Bytes held back last time, the rest of an unfinished line, move to the front.
    if (given_ != 0) std::memmove(window_.get(), window_.get() + given_, used_ - given_);
    used_ -= given_;
    given_ = 0;
    // Bytes held back hold no line end, so only new bytes are searched; what was read with
    // the metadata is searched whole. A CR at the very end may be the first half of a CRLF,
    // which is harmless: the LF then only separates, like a blank.
    std::size_t searched = first_window_ ? 0 : used_;
    first_window_ = false;
    for (;;) {
        std::size_t end = used_;
        while (end > searched && !is_line_end(window_.get()[end - 1])) --end;
        if (end > searched) {
            given_ = end;
            break;
        }
        searched = used_;
        if (!fill()) {
            given_ = used_;
            break;
        }
    }
    window = std::string_view(window_.get(), given_);
    return given_ != 0;
}

}  // namespace cubeflat_engine
