#include "ext/host/aggregate_states.hpp"

#include <dlfcn.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVIX_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(TAVIX_SANITIZER_ALLOCATOR)
// The sanitizer runtime's allocator interface (its header is not shipped with every compiler).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavix_ext {

namespace {

// DuckDB's constant vectors: 8 bytes asked for, at most 24 usable in any
// allocator it runs on. Its per-row arrays hold 16 KiB and more.
constexpr std::uint64_t kConstantBlockMax = 32;

using UsableSize = std::size_t (*)(void*);

// A DuckDB built with jemalloc allocates every vector buffer from it, and its
// builds that can load extensions export the prefixed entry points.
UsableSize duckdb_jemalloc_usable_size() {
    static const UsableSize found =
        reinterpret_cast<UsableSize>(dlsym(RTLD_DEFAULT, "duckdb_je_malloc_usable_size"));
    return found;
}

std::uint64_t system_allocation_bytes(const void* p) {
#if defined(TAVIX_SANITIZER_ALLOCATOR)
    return __sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0;
#elif defined(__APPLE__)
    return malloc_size(p); // 0 for memory no malloc zone owns
#elif defined(__GLIBC__)
    // glibc reads a header in front of the block, so only a block's start may
    // be asked about, and every block starts aligned.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) != 0) return 0;
    return malloc_usable_size(const_cast<void*>(p));
#else
    return 0;
#endif
}

} // namespace

std::uint64_t allocation_bytes(const void* p) {
    if (p == nullptr) return 0;
    if (const UsableSize je = duckdb_jemalloc_usable_size()) return je(const_cast<void*>(p));
    return system_allocation_bytes(p);
}

bool states_per_row(const void* states, std::uint64_t n) {
    if (n < 2) return true;
    const std::uint64_t bytes = allocation_bytes(states);
    if (bytes == 0) return true;
    return bytes > kConstantBlockMax && bytes >= n * sizeof(void*);
}

} // namespace tavix_ext
