// Raw byte blocks: heap memory that is not zeroed first, for buffers that are written before
// they are read.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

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

}  // namespace cubeflat_engine
