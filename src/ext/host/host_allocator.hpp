#pragma once
// The allocator DuckDB's vector buffers come from, and the one question we
// ask it: how many bytes the block at a buffer's start holds.
//
// Every allocator answers that only about its own blocks: glibc reads a
// header in front of the pointer, jemalloc walks its page map, and either may
// crash on memory it does not own. So the allocator is found in the library
// that holds the DuckDB which loaded us, and proven there before it is asked
// anything (find_host_allocator); where that cannot be done, nothing is asked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavix_ext {

class HostAllocator {
public:
    using UsableSize = std::size_t (*)(void*);
    enum class Kind { Jemalloc, System, Unknown };

    // DuckDB's own jemalloc, its size query as the library exports it.
    static HostAllocator jemalloc(UsableSize usable_size);
    // The process's malloc (DuckDB built without an allocator of its own).
    static HostAllocator system();
    // Nothing may be asked; `why` says what was missing.
    static HostAllocator unknown(std::string why);

    Kind kind() const { return kind_; }
    // "jemalloc", "system malloc", or "unknown (<why>)".
    std::string describe() const;
    // The usable bytes of the block that starts at p, as its allocator
    // reports them; 0 when that cannot be told soundly.
    std::uint64_t block_bytes(const void* p) const;

private:
    HostAllocator(Kind kind, UsableSize usable_size, std::string why)
        : kind_(kind), usable_size_(usable_size), why_(std::move(why)) {}
    Kind kind_;
    UsableSize usable_size_;
    std::string why_;
};

// Has the host allocate one vector buffer of 2,048 BIGINTs the way it
// allocates every vector's (its default allocator) and returns the buffer's
// start; `release` frees it.
struct HostVectorProbe {
    std::function<const void*()> allocate;
    std::function<void()> release;
};

// The allocator of the DuckDB whose API holds `host_function`: its jemalloc
// when the library exports one and a buffer the host allocates is seen
// coming from it; the system malloc when the library holds no jemalloc at
// all and the buffer is one of malloc's; else unknown.
HostAllocator find_host_allocator(const void* host_function, const HostVectorProbe& probe);

// The allocator the aggregates ask; unknown until a load installs one.
void install_host_allocator(HostAllocator allocator);
const HostAllocator& host_allocator();

} // namespace tavix_ext
