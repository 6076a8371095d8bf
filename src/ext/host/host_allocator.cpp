#include "ext/host/host_allocator.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "ext/host/host_library.hpp"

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

constexpr std::uint64_t kProbeBytes = 2048 * 8;

std::uint64_t system_block_bytes(const void* p) {
#if defined(TAVIX_SANITIZER_ALLOCATOR)
    // The sanitizer's malloc is the process's; it answers about any pointer.
    return __sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0;
#elif defined(__APPLE__)
    return malloc_size(p); // looks the pointer up in the zones: 0 for memory none owns
#elif defined(__GLIBC__)
    // glibc reads a header in front of the block: only a block's start may be
    // asked about, and every block starts aligned.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) != 0) return 0;
    return malloc_usable_size(const_cast<void*>(p));
#else
    (void)p;
    return 0;
#endif
}

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

std::optional<std::uint64_t> thread_allocated(Mallctl mallctl) {
    std::uint64_t bytes = 0;
    std::size_t size = sizeof bytes;
    if (mallctl("thread.allocated", &bytes, &size, nullptr, 0) != 0 || size != sizeof bytes) return std::nullopt;
    return bytes;
}

// The text jemalloc's messages begin with, kept out of this library's own
// strings (one byte shifted) so that a search of an object that links this
// code does not find it here.
std::string jemalloc_marker() {
    std::string text = "=kdl`kknb;9";
    for (char& c : text) c = static_cast<char>(c + 1);
    return text;
}

struct Releaser {
    const HostVectorProbe& probe;
    ~Releaser() { probe.release(); }
};

HostAllocator find(const void* host_function, const HostVectorProbe& probe) {
    const std::optional<HostLibrary> library = library_of(host_function);
    if (!library) return HostAllocator::unknown("the library holding DuckDB was not found");

    const auto usable = reinterpret_cast<HostAllocator::UsableSize>(library_symbol(*library, "duckdb_je_malloc_usable_size"));
    const auto mallctl = reinterpret_cast<Mallctl>(library_symbol(*library, "duckdb_je_mallctl"));
    if (usable != nullptr && mallctl != nullptr) {
        // jemalloc counts every byte it hands this thread, and DuckDB reaches
        // its jemalloc only through its default allocator, the one that makes
        // every vector buffer. So if a data chunk made here adds a vector's
        // bytes to the count, the default allocator is this jemalloc and the
        // buffers DuckDB passes aggregates are its blocks; if not, jemalloc is
        // never asked about them.
        const std::optional<std::uint64_t> before = thread_allocated(mallctl);
        if (!before) return HostAllocator::unknown("DuckDB's jemalloc keeps no thread statistics");
        const void* buffer = probe.allocate();
        Releaser releaser{probe};
        const std::optional<std::uint64_t> after = thread_allocated(mallctl);
        if (buffer == nullptr || !after || *after - *before < kProbeBytes)
            return HostAllocator::unknown("DuckDB's vectors do not come from its jemalloc");
        if (usable(const_cast<void*>(buffer)) < kProbeBytes)
            return HostAllocator::unknown("DuckDB's jemalloc does not know its vectors' size");
        return HostAllocator::jemalloc(usable);
    }
    if (usable != nullptr || mallctl != nullptr || library_holds_text(*library, jemalloc_marker()))
        return HostAllocator::unknown("DuckDB links a jemalloc that this process cannot ask");

    // No allocator of its own: DuckDB's vectors come from the process's malloc,
    // which then owns the probe's buffer.
    const HostAllocator system = HostAllocator::system();
    const void* buffer = probe.allocate();
    Releaser releaser{probe};
    if (buffer == nullptr || system.block_bytes(buffer) < kProbeBytes)
        return HostAllocator::unknown("DuckDB's vectors are not the process's malloc blocks");
    return system;
}

// Every allocator a load installs stays alive for the process (a load is
// once per database), so an update that read the pointer before another load
// replaced it still reads a live object.
std::mutex installed_mutex;
std::deque<HostAllocator> installed_allocators;
const HostAllocator not_loaded = HostAllocator::unknown("the extension was not loaded by DuckDB");
std::atomic<const HostAllocator*> current{&not_loaded};

} // namespace

HostAllocator HostAllocator::jemalloc(UsableSize usable_size) { return {Kind::Jemalloc, usable_size, ""}; }
HostAllocator HostAllocator::system() { return {Kind::System, nullptr, ""}; }
HostAllocator HostAllocator::unknown(std::string why) { return {Kind::Unknown, nullptr, std::move(why)}; }

std::string HostAllocator::describe() const {
    switch (kind_) {
    case Kind::Jemalloc: return "jemalloc";
    case Kind::System: return "system malloc";
    case Kind::Unknown: break;
    }
    return "unknown (" + why_ + ")";
}

std::uint64_t HostAllocator::block_bytes(const void* p) const {
    if (p == nullptr) return 0;
    switch (kind_) {
    case Kind::Jemalloc: return usable_size_(const_cast<void*>(p));
    case Kind::System: return system_block_bytes(p);
    case Kind::Unknown: break;
    }
    return 0;
}

HostAllocator find_host_allocator(const void* host_function, const HostVectorProbe& probe) {
    try {
        return find(host_function, probe);
    } catch (...) {
        return HostAllocator::unknown("the host's vector could not be allocated");
    }
}

void install_host_allocator(HostAllocator allocator) {
    std::lock_guard<std::mutex> lock(installed_mutex);
    installed_allocators.push_back(std::move(allocator));
    current.store(&installed_allocators.back(), std::memory_order_release);
}

const HostAllocator& host_allocator() { return *current.load(std::memory_order_acquire); }

} // namespace tavix_ext
