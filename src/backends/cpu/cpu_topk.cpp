// Top-k rows of one column. The column's per-block rank bounds let the scan
// visit only the blocks that can still hold one of the k best values, best
// blocks first; the winners come out best first, equal values by ascending
// row. NULL rows (exact uploads keep them) are not ranked.

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>
#include <queue>
#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"

namespace tavix {

TopKResult CpuAggregator::topk_resident(const ResidentColumn& column, u64 k, bool desc) {
    const auto start = std::chrono::steady_clock::now();
    const auto* cpu = dynamic_cast<const CpuResidentColumn*>(&column);
    if (cpu == nullptr || column.backend_tag() != 0) throw std::runtime_error("ResidentColumn from wrong backend");
    TopKResult r;
    const u64 n = cpu->rows();
    r.rows_in = n;
    k = std::min(k, n);
    if (k != 0) {
        // Ascending order is descending order of the complemented rank.
        const u64 flip = desc ? 0 : ~u64{0};
        const u64* words = cpu->words();
        const auto& blocks = cpu->rank_blocks();
        const u64 n_blocks = blocks.lo.size();
        std::vector<u64> best(n_blocks); // the best rank a block can offer
        for (u64 b = 0; b < n_blocks; ++b) best[b] = desc ? blocks.hi[b] : ~blocks.lo[b];
        std::vector<u64> order(n_blocks);
        std::iota(order.begin(), order.end(), u64{0});
        std::sort(order.begin(), order.end(), [&](u64 a, u64 b) { return best[a] > best[b] || (best[a] == best[b] && a < b); });

        // `ahead(a, b)`: a ranks before b (higher rank, or equal rank and earlier
        // row); the heap's top is the last of the current winners.
        using Entry = std::pair<u64, u64>; // (rank, row)
        auto ahead = [](const Entry& a, const Entry& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        };
        std::priority_queue<Entry, std::vector<Entry>, decltype(ahead)> heap(ahead);
        for (u64 b : order) {
            if (heap.size() == k && best[b] < heap.top().first) break; // no later block can do better
            const u64 end = std::min(n, (b + 1) * CpuResidentColumn::kRankBlock);
            for (u64 row = b * CpuResidentColumn::kRankBlock; row < end; ++row) {
                if (!cpu->valid(row)) continue; // NULL rows leave the ranking, as with ORDER BY ... NULLS LAST
                const Entry e{cpu->rank_of(words[row]) ^ flip, row};
                if (heap.size() < k) {
                    heap.push(e);
                } else if (ahead(e, heap.top())) {
                    heap.pop();
                    heap.push(e);
                }
            }
        }
        std::vector<Entry> winners;
        winners.reserve(k);
        while (!heap.empty()) {
            winners.push_back(heap.top());
            heap.pop();
        }
        std::reverse(winners.begin(), winners.end());
        const bool is_double = cpu->dtype() == Dtype::F64;
        for (const Entry& e : winners) {
            r.rows.push_back(e.second);
            if (is_double) r.values_f64.push_back(std::bit_cast<f64>(words[e.second]));
            else r.values_i64.push_back(static_cast<i64>(words[e.second]));
        }
    }
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
}

} // namespace tavix
