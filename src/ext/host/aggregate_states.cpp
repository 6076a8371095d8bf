#include "ext/host/aggregate_states.hpp"

#include <stdexcept>

namespace tavix_ext {

namespace {

// DuckDB's constant vectors: 8 bytes asked for, at most 24 usable in any
// allocator it runs on. Its per-row arrays hold 16 KiB and more.
constexpr std::uint64_t kConstantBlockMax = 32;

[[noreturn]] void refuse(const HostAllocator& allocator) {
    throw std::runtime_error(
        "tavix: cannot tell whether DuckDB passed this aggregate one state or one per row, as its allocator (" +
        allocator.describe() + ") cannot be asked in this host; the statement is refused rather than guessed");
}

} // namespace

bool states_per_row(const void* states, std::uint64_t n, const HostAllocator& allocator) {
    if (n < 2) return true;
    const std::uint64_t bytes = allocator.block_bytes(states);
    if (bytes == 0) refuse(allocator);
    if (bytes <= kConstantBlockMax) return false;
    if (bytes >= n * sizeof(void*)) return true;
    refuse(allocator); // neither shape DuckDB makes
}

} // namespace tavix_ext
