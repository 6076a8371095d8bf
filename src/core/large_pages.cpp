/*
 * Picks aligned_alloc or malloc by size and turns a null from either into std::bad_alloc.
 */
#include "core/large_pages.hpp"

#include <sys/mman.h>

namespace tavix {

void* allocate_large(std::size_t bytes) {
    // malloc(0) may return null, which would be thrown below as a failure.
    if (bytes == 0) bytes = 1;
    void* p = nullptr;
    if (bytes >= kLargePageBytes) {
        // 3 MiB rounds up to 4 MiB.
        const std::size_t rounded = (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
        p = std::aligned_alloc(kLargePageBytes, rounded);
#ifdef MADV_HUGEPAGE
        if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE); // a hint; failure changes nothing
#endif
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace tavix
