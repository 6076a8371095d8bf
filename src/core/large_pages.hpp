#pragma once
// Host memory for large buffers. A first touch of fresh memory costs a page
// fault per 4 KiB page, which dominates copying on some hosts; buffers of
// 2 MiB and more are aligned to 2 MiB and marked for transparent huge pages
// where the platform offers them, so a fault maps 2 MiB at a time.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/types.hpp"

namespace tavix {

constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Memory from malloc or aligned_alloc; release it with std::free.
void* allocate_large(std::size_t bytes);

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const {
        return true;
    }
};

// Uninitialised scratch of n elements of an implicit-lifetime type, released with std::free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using LargeBuffer = std::unique_ptr<T[], FreeDeleter>;
template <class T>
LargeBuffer<T> large_buffer(std::size_t n) {
    return LargeBuffer<T>(static_cast<T*>(allocate_large(n * sizeof(T))));
}

// The storage of host-resident columns.
using WordVector = std::vector<u64, LargePageAllocator<u64>>;

} // namespace tavix
