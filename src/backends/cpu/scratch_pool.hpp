#pragma once
// Large scratch buffers kept between calls. A fresh buffer costs a page fault
// per page on its first touch, which on some hosts costs more than the pass
// that fills it; a buffer given back is handed to the next call that fits in
// it. At most kIdleBuffers buffers and kIdleBytes bytes wait idle.

#include <cstddef>

#include "core/types.hpp"

namespace tavix {

class ScratchLease {
public:
    ScratchLease() = default;
    ScratchLease(void* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ScratchLease(ScratchLease&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr; }
    ~ScratchLease(); // gives the buffer back

    template <class T>
    T* as() const {
        return static_cast<T*>(data_);
    }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

constexpr std::size_t kIdleBuffers = 2;
constexpr std::size_t kIdleBytes = std::size_t{1} << 30;

// Uninitialised memory of at least `bytes`; throws std::bad_alloc.
ScratchLease lease_scratch(std::size_t bytes);

// Frees every idle buffer (for tests, and for a host that wants its memory back).
void release_idle_scratch();

} // namespace tavix
