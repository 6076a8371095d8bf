/*
 * Recycles large buffers through one process-wide list guarded by a mutex. lease_scratch takes the
 * tightest fit or allocates, the lease's destructor puts the buffer back and trims the list, and
 * release_idle_scratch empties it. Allocating and freeing happen outside the lock, so other
 * threads do not wait on them.
 */
#include "backends/cpu/scratch_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/large_pages.hpp"

namespace tavix {

namespace {

struct Idle {
    void* data;
    std::size_t bytes;
};

struct Pool {
    std::mutex mu;
    std::vector<Idle> idle;
};

Pool& pool() {
    static Pool* p = new Pool; // outlives every lease, even at exit
    return *p;
}

} // namespace

ScratchLease lease_scratch(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        // The smallest idle buffer that fits.
        auto best = p.idle.end();
        for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
            if (it->bytes >= bytes && (best == p.idle.end() || it->bytes < best->bytes)) best = it;
        if (best != p.idle.end()) {
            const Idle found = *best;
            p.idle.erase(best);
            // The lease carries the buffer's real size, not the requested one, so its capacity is
            // still known when it comes back.
            return ScratchLease(found.data, found.bytes);
        }
    }
    return ScratchLease(allocate_large(bytes), bytes);
}

ScratchLease::~ScratchLease() {
    // Default-constructed and moved-from leases own nothing.
    if (data_ == nullptr) return;
    std::vector<void*> freed;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        p.idle.push_back({data_, bytes_});
        // Keep the largest buffers within the limits.
        std::sort(p.idle.begin(), p.idle.end(), [](const Idle& a, const Idle& b) { return a.bytes > b.bytes; });
        // A buffer that does not fit is skipped, but smaller ones after it may still be kept. Idle
        // sizes of 700, 600 and 200 MiB keep 700 and 200 and free 600.
        std::size_t kept = 0, total = 0;
        for (const Idle& b : p.idle) {
            if (kept < kIdleBuffers && total + b.bytes <= kIdleBytes) {
                ++kept;
                total += b.bytes;
            } else {
                freed.push_back(b.data);
            }
        }
        p.idle.erase(std::remove_if(p.idle.begin(), p.idle.end(),
                                    [&](const Idle& b) {
                                        return std::find(freed.begin(), freed.end(), b.data) != freed.end();
                                    }),
                     p.idle.end());
    }
    for (void* f : freed) std::free(f);
}

void release_idle_scratch() {
    std::vector<Idle> idle;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        // Only idle buffers are in the list, so outstanding leases are unaffected.
        idle.swap(p.idle);
    }
    for (const Idle& b : idle) std::free(b.data);
}

} // namespace tavix
