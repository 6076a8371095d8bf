/*
 * Host arithmetic between device passes: counts become write offsets, a histogram yields the
 * bucket of a wanted rank, and an oversized result throws.
 */
#include "backends/metal/groupby/group_stages.hpp"

#include <stdexcept>

namespace tavix::metal {

u64 exclusive_scan_u32(mtl::Buffer& counts, u64 blocks) {
    auto* c = static_cast<uint32_t*>(counts.contents());
    u64 total = 0;
    for (u64 b = 0; b < blocks; ++b) {
        const u32 n = c[b];
        c[b] = static_cast<u32>(total);
        total += n;
    }
    return total;
}

// With 2 entries in bucket 255 and 5 in bucket 254, rank 4 descending passes the first, becomes 2,
// and returns 254.
int radix_select_bucket(const uint32_t* histogram, bool descending, u64& rank) {
    for (int i = 0; i < 256; ++i) {
        const int b = descending ? 255 - i : i;
        if (rank <= histogram[b]) return b;
        rank -= histogram[b];
    }
    return -1;
}

void cap_rows(u64 rows, u64 cap, const std::string& name) {
    if (rows <= cap) return;
    throw std::runtime_error(name + ": result has " + std::to_string(rows) + " rows after the filter, above the cap of " +
                             std::to_string(cap) + " (raise TAVIX_GROUPBY_ROWS_MAX_M if intentional)");
}

} // namespace tavix::metal
