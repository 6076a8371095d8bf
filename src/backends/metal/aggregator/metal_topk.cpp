// Top-k rows of a column straight from its sort cache: the first or last k
// positions, whose row ids are the answer. The cache holds the non-NULL rows
// only, so NULL rows leave the ranking, as on the CPU.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>
#include <stdexcept>

#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

TopKResult MetalAggregator::topk_resident(const ResidentColumn& column, u64 k, bool desc) {
    const auto started = SteadyClock::now();
    const MetalResidentColumn* metal = as_metal(column);
    if (metal == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal)");
    TopKResult r;
    r.rows_in = metal->rows();
    const u64 valid = metal->rows() - metal->null_count();
    const u64 m = std::min(valid, k);
    if (m > 0) {
        if (valid > 0xFFFFFFFFull) throw std::runtime_error("topk_resident: > 2^32 rows unsupported");
        double kernel_ms = 0;
        const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(*metal).ensure_sort_view(kernel_ms);
        r.kernel_ms = kernel_ms;
        const auto* perm = static_cast<const uint32_t*>(view.permutation->contents());
        const void* sorted = view.keys->contents();
        const u32 width = metal->cache_width();
        const bool doubles = metal->dtype() == Dtype::F64;
        // Equal values answer in ascending row order in both directions, as on
        // the CPU; -0.0 (image -1) and +0.0 (image 0) count as equal.
        auto same = [&](i64 a, i64 b) { return a == b || (doubles && (a == 0 || a == -1) && (b == 0 || b == -1)); };
        r.rows.reserve(m);
        u64 at = desc ? valid : 0; // runs taken from this end
        while (r.rows.size() < m) {
            u64 begin = at, end = at;
            if (desc) {
                const i64 v = load_width(sorted, at - 1, width);
                while (begin > 0 && same(load_width(sorted, begin - 1, width), v)) --begin;
                at = begin;
            } else {
                const i64 v = load_width(sorted, at, width);
                while (end < valid && same(load_width(sorted, end, width), v)) ++end;
                at = end;
            }
            const u64 need = std::min<u64>(m - r.rows.size(), end - begin);
            // A run is ascending by row, or two such runs for the two zeros.
            u64 split = begin;
            while (split < end && load_width(sorted, split, width) == load_width(sorted, begin, width)) ++split;
            std::vector<u64> rows_of_run;
            rows_of_run.reserve(end - begin);
            std::merge(perm + begin, perm + split, perm + split, perm + end, std::back_inserter(rows_of_run));
            r.rows.insert(r.rows.end(), rows_of_run.begin(), rows_of_run.begin() + static_cast<std::ptrdiff_t>(need));
        }
        std::shared_ptr<mtl::Buffer> lane = metal->ensure_lane();
        if (metal->dtype() == Dtype::F64) {
            const auto* values = static_cast<const double*>(lane->contents());
            for (u64 row : r.rows) r.values_f64.push_back(values[row]);
        } else {
            for (u64 row : r.rows) r.values_i64.push_back(load_width(lane->contents(), row, metal->width()));
        }
    }
    r.wall_ms = ms_since(started);
    return r;
}

} // namespace tavix::metal
