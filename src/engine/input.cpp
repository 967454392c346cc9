// Bytes in: reading a whole stream, descriptor or file into one buffer.
#include "input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>

#include "cubeflat.hpp"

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

void read_all(int fd, input_buffer& into) {
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    // One byte more than the file holds lets its end show without growing the buffer.
    constexpr std::size_t unsized_start = std::size_t{64} << 10;
    into.reserve(sized ? static_cast<std::size_t>(info.st_size) + 1 : unsized_start);
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        const ssize_t got = ::read(fd, into.data() + into.size(), into.capacity() - into.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw cubeflat::file_error("Failed to read input file", errno);
        if (got == 0) return;
        into.grow_size(static_cast<std::size_t>(got));
    }
}

input_file::input_file(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw cubeflat::file_error("Failed to open input file", errno);
    int error = ::fstat(fd_, &status_) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(status_.st_mode)) error = EISDIR;
    if (error != 0) {
        ::close(fd_);
        throw cubeflat::file_error("Failed to open input file", error);
    }
}

input_file::~input_file() { ::close(fd_); }

}  // namespace cubeflat_engine
