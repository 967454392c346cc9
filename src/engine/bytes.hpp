// Raw byte blocks: heap memory that is not zeroed first, for buffers that are written before
// they are read.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace cubeflat_engine {

struct free_bytes {
    void operator()(char* p) const noexcept { std::free(p); }
};
using byte_block = std::unique_ptr<char, free_bytes>;

// Throws std::bad_alloc.
inline byte_block allocate_bytes(std::size_t n) {
    byte_block bytes(static_cast<char*>(std::malloc(n == 0 ? 1 : n)));
    if (!bytes) throw std::bad_alloc();
    return bytes;
}

// Whole pages of memory, asked to be backed by huge pages where the system allows it
// (transparent huge pages on request): a large column written once then costs a fault per
// 2 MiB instead of one per 4 KiB, which is most of the time of filling it from several
// threads. Anonymous pages read as zero until written.
class page_block {
public:
    page_block() = default;
    // Throws std::bad_alloc.
    explicit page_block(std::size_t size) : size_(size) {
        if (size == 0) return;
        void* const pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(pages);
        (void)::madvise(pages, size, MADV_HUGEPAGE);  // a hint: without it the pages stay small
    }
    page_block(page_block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    page_block& operator=(page_block&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    page_block(const page_block&) = delete;
    page_block& operator=(const page_block&) = delete;
    ~page_block() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }

    unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// `count` elements of T, unset until written, for a column that is written whole before it
// is read: in huge-page blocks from 2 MiB on, where their faults cost most; below that from
// the heap, since mapping and unmapping a small block costs more than its faults (an unmap
// stops every thread of the process to drop its pages from their caches).
template <typename T>
class page_array {
public:
    static constexpr std::size_t huge_from = std::size_t{2} << 20;

    page_array() = default;
    // Throws std::bad_alloc.
    explicit page_array(std::size_t count) : size_(count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= huge_from) {
            pages_ = page_block(bytes);
            data_ = reinterpret_cast<T*>(pages_.data());
        } else if (count != 0) {
            heap_ = allocate_bytes(bytes);
            data_ = reinterpret_cast<T*>(heap_.get());
        }
    }

    T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    page_block pages_;
    byte_block heap_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace cubeflat_engine
