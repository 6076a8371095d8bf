/*
 * Decides how many threads a row count deserves and cuts the rows into contiguous chunks.
 */
#include "backends/cpu/parallel_chunks.hpp"

#include <algorithm>

namespace tavix {

unsigned host_threads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h <= 1 ? 1u : h;
}

std::vector<ChunkRange> fan_out_plan(u64 n, unsigned threads) {
    const u64 h = threads <= 1 ? 1 : threads;
    // Rounds down, so fewer than 2^20 rows stay in one chunk.
    const u64 t = std::min<u64>(n >> kRowsPerThreadShift, h);
    if (t <= 1) return {ChunkRange{0, n}};
    const u64 chunk = n / t;
    std::vector<ChunkRange> plan(t);
    // The last chunk absorbs the division's remainder.
    for (u64 i = 0; i < t; ++i) plan[i] = ChunkRange{i * chunk, i + 1 == t ? n : (i + 1) * chunk};
    return plan;
}

} // namespace tavix
