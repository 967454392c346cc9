// Bytes in: reading a whole stream, descriptor or file into one buffer, or a descriptor in
// pieces, and the bound on the metadata.
#include "input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "cubeflat.hpp"
#include "lines.hpp"
#include "waits.hpp"

namespace cubeflat_engine {

bool input_buffer::map_file(int fd, std::size_t size) noexcept {
    if (size == 0) return false;
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) return false;
    release();
    data_ = static_cast<char*>(mapping);
    size_ = capacity_ = size;
    mapped_ = of_a_file_ = true;
    return true;
}

void input_buffer::let_go_of_file_pages() const noexcept {
    // A private read-only mapping of a file holds no byte of its own: its pages are read
    // again from the file.
    if (of_a_file_ && data_ != nullptr) (void)::madvise(data_, size_, MADV_DONTNEED);
}

void input_buffer::reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    if (of_a_file_) throw std::logic_error("A mapped file takes no more bytes");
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
    of_a_file_ = false;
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
    of_a_file_ = false;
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

void read_all(std::streambuf& source, input_buffer& into, std::uint64_t max_metadata) {
    constexpr std::size_t probe = 64 * 1024;
    into.reserve(probe);
    into.grow_size(static_cast<std::size_t>(source.sgetn(into.data(), probe)));
    if (into.size() < probe) return;  // short read: the end of the input
    // Until the metadata has ended, the input is read in pieces of this size, so that a
    // text without a DATA= line stops at its limit.
    constexpr std::size_t metadata_piece = std::size_t{1} << 20;
    metadata_bound bound(max_metadata);
    bool metadata_ended = bound.data_line(into.view()) != std::string_view::npos;
    const std::size_t hint = remaining_size_hint(source);
    if (hint != 0) into.reserve(into.size() + hint + 1);
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        std::size_t room = into.capacity() - into.size();
        if (!metadata_ended) room = std::min(room, metadata_piece);
        const std::streamsize got =
            source.sgetn(into.data() + into.size(), static_cast<std::streamsize>(room));
        if (got <= 0) return;
        into.grow_size(static_cast<std::size_t>(got));
        if (!metadata_ended) {
            metadata_ended = bound.data_line(into.view()) != std::string_view::npos;
        }
    }
}

void read_all(int fd, input_buffer& into, const std::function<void()>& check,
              std::uint64_t max_metadata) {
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    // One byte more than the file holds lets its end show without growing the buffer.
    constexpr std::size_t unsized_start = std::size_t{64} << 10;
    into.reserve(sized ? static_cast<std::size_t>(info.st_size) + 1 : unsized_start);
    // Until the metadata has ended, reads are short, so that a text without a DATA= line
    // stops at its limit; the room reserved for a large file is not touched before then.
    constexpr std::size_t metadata_piece = std::size_t{1} << 20;
    metadata_bound bound(max_metadata);
    bool metadata_ended = false;
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        std::size_t room = into.capacity() - into.size();
        if (!metadata_ended) room = std::min(room, metadata_piece);
        const std::size_t got = read_some(fd, into.data() + into.size(), room, check);
        if (got == 0) return;
        into.grow_size(got);
        if (!metadata_ended) {
            metadata_ended = bound.data_line(into.view()) != std::string_view::npos;
        }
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

// Whether a UTF-16 text (one that opens with its byte-order mark) holds a line that begins
// with "DATA=" at or before the byte at `limit`: the keyword in that text's own form.
bool utf16_data_line_within(std::string_view text, std::uint64_t limit) {
    const bool little = text.substr(0, 2) == "\xFF\xFE";
    if (!little && text.substr(0, 2) != "\xFE\xFF") return false;
    const auto unit = [little](char c) {
        return little ? std::string{c, '\0'} : std::string{'\0', c};
    };
    std::string keyword;
    for (const char c : data_keyword) keyword += unit(c);
    const std::string lf = unit('\n');
    const std::string cr = unit('\r');
    const std::size_t end =
        limit >= text.size() ? text.size() : static_cast<std::size_t>(limit) + keyword.size();
    const std::string_view within = text.substr(0, std::min(end, text.size()));
    for (std::size_t at = within.find(keyword, 2); at != std::string_view::npos;
         at = within.find(keyword, at + 2)) {
        if (at % 2 != 0) continue;
        const std::string_view before = within.substr(at - 2, 2);
        if (at == 2 || before == lf || before == cr) return true;
    }
    return false;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The last line end in text[from, limit), or npos.
std::size_t last_line_end(const char* text, std::size_t from, std::size_t limit) noexcept {
    if (limit <= from) return std::string_view::npos;
    const void* const lf = ::memrchr(text + from, '\n', limit - from);
    const std::size_t after = lf == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1;
    const void* const cr = ::memrchr(text + after, '\r', limit - after);
    if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - text);
    return lf == nullptr ? std::string_view::npos : after - 1;
}

// The state of a line after `text`, which holds no line end and begins in `start`.
line_state state_after(std::string_view text, line_state start) noexcept {
    const auto quotes = std::count(text.begin(), text.end(), '"');
    return {start.in_quotes != (quotes % 2 != 0),
            start.cutting || text.find(';') != std::string_view::npos};
}

}  // namespace

std::size_t metadata_bound::data_line(std::string_view text) {
    const std::size_t at = find_data_line(text, searched_);
    if (at != std::string_view::npos) {
        if (bounded_ && at > limit_) throw cubeflat::metadata_limit_error(limit_);
        return at;
    }
    searched_ = text.size() < data_keyword.size() ? 0 : text.size() - data_keyword.size();
    // A keyword that begins within the limit ends within these bytes.
    const bool past_limit =
        text.size() >= data_keyword.size() && text.size() - data_keyword.size() >= limit_;
    if (bounded_ && past_limit) {
        if (!utf16_data_line_within(text, limit_)) throw cubeflat::metadata_limit_error(limit_);
        bounded_ = false;
    }
    return std::string_view::npos;
}

void read_or_map(int fd, input_buffer& into, const std::function<void()>& check,
                 std::uint64_t max_metadata) {
    constexpr std::size_t worth_mapping = std::size_t{1} << 20;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::uint64_t>(info.st_size) >= worth_mapping &&
        static_cast<std::uint64_t>(info.st_size) <= std::numeric_limits<std::size_t>::max() &&
        into.map_file(fd, static_cast<std::size_t>(info.st_size))) {
        // A DATA= line that begins within the limit lies in these bytes: the rest of a
        // file that has none is never touched.
        const std::uint64_t enough = max_metadata > into.size() ? into.size() : max_metadata + 64;
        check_metadata_limit(into.view().substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(enough, into.size()))),
                             max_metadata);
        return;
    }
    read_all(fd, into, check, max_metadata);
}

void check_metadata_limit(std::string_view text, std::uint64_t limit) {
    metadata_bound(limit).data_line(text);
}

piece_reader::piece_reader(int fd, std::size_t window_bytes, const std::function<void()>& check,
                           std::uint64_t max_metadata)
    : fd_(fd), window_bytes_(std::max<std::size_t>(window_bytes, 1)), check_(check),
      max_metadata_(max_metadata) {}

std::string_view piece_reader::read_metadata() {
    // No more than a window at a time, so that a small window (in tests) is one from the
    // start of the data section on.
    const std::size_t piece = std::min(std::size_t{64} << 10, window_bytes_);
    metadata_bound bound(max_metadata_);
    for (;;) {
        const std::size_t at = bound.data_line(metadata_);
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
    if (used_ == capacity_) {
        // A value longer than the window: room for it and more, grown by at least half so
        // that a value of any length is copied a bounded number of times.
        const std::size_t grown = used_ + std::max(window_bytes_, capacity_ / 2);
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

// A window of `limit` bytes without a line end (they all belong to one line, which stands
// in start_ at the window's start) ends between two values: after its last blank, which
// always parts two values; else after its last semicolon, or its last comma outside quotes.
// Quotes are counted from the line's start, past semicolons too: what follows a semicolon
// holds no values, but in a KEYS row a semicolon may stand inside a quoted key, and the
// values after it count their quotes from the line's start like any other. Blanks, commas
// and semicolons are ASCII bytes that no byte of a longer character in a code page (UTF-8,
// GBK, Shift_JIS, Big5, EUC) can be, so a piece also ends between two characters. False
// when there is no such place: one value fills the window.
bool piece_reader::cut_inside_line(std::size_t limit) {
    const char* const text = window_.get();
    std::size_t cut = limit;
    while (cut != 0 && !is_blank(text[cut - 1])) --cut;
    if (cut != 0) {
        given_ = cut;
        next_start_ = state_after(std::string_view(text, cut), start_);
        return true;
    }
    // No blank at all: the quotes decide which commas part values, so the line is followed
    // byte by byte.
    line_state state = start_;
    for (std::size_t at = 0; at != limit; ++at) {
        const char c = text[at];
        if (c == '"') {
            state.in_quotes = !state.in_quotes;
        } else if (c == ';' || (c == ',' && !state.in_quotes)) {
            state.cutting = state.cutting || c == ';';
            cut = at + 1;
            next_start_ = state;
        }
    }
    given_ = cut;
    return cut != 0;
}

bool piece_reader::next_window(std::string_view& window) {
    // Bytes held back last time, the rest of an unfinished line, move to the front.
    if (given_ != 0) std::memmove(window_.get(), window_.get() + given_, used_ - given_);
    used_ -= given_;
    given_ = 0;
    start_ = next_start_;
    // Bytes held back hold no line end, but for a CR kept for the LF that may follow it, so
    // mostly only new bytes are searched; what was read with the metadata is searched whole.
    std::size_t searched = clean_;
    for (;;) {
        // A CR at the end of what has come in may be the first half of a CRLF: the two stay
        // in one piece, so that the line they end is counted once.
        const bool cr_last = !ended_ && used_ != 0 && window_.get()[used_ - 1] == '\r';
        const std::size_t limit = cr_last ? used_ - 1 : used_;
        const std::size_t end = last_line_end(window_.get(), searched, limit);
        if (end != std::string_view::npos) {
            given_ = end + 1;
            next_start_ = {};
            clean_ = limit - given_;
            break;
        }
        searched = limit;
        if (ended_) {
            given_ = used_;
            clean_ = 0;
            break;
        }
        // A full window without a line end; otherwise more is read first, so that pieces
        // stay large whatever the reads return (64 KiB at a time from a pipe).
        if (used_ == capacity_ && cut_inside_line(limit)) {
            clean_ = limit - given_;
            break;
        }
        fill();
    }
    window = std::string_view(window_.get(), given_);
    return given_ != 0;
}

}  // namespace cubeflat_engine
