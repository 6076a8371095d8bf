// The plain resident group-by: groups are the runs of the key's sort cache;
// wrapping sums come from a chunked segmented sum, double sums are gathered
// on the device and added on the host, and integer HAVING / top-k run on the
// device.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "backends/metal/groupby/group_stages.hpp"
#include "backends/metal/runtime/host_slices.hpp"
#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/group_filter.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// Groups here are runs of equal keys in the key column's sorted view, so no hash table is needed.
// The public entry points check their columns and pass a mode to groupby_impl, which works in two
// command buffers: one counts run starts, and after a host scan has turned the counts into
// offsets, the next writes starts, keys, counts and sums into buffers of the now known size. An
// active filter on an integer aggregate continues in device_filter_i64, which compacts the
// surviving groups before they are copied to the host. Host code reads a device buffer only after
// finish() on the call that wrote it.
constexpr u64 kScanTg = 32;     // one word per simdgroup
constexpr u64 kTwoScanTg = 64;  // two counts per simdgroup
constexpr u64 kChunk = 64;      // positions per segmented-sum thread
constexpr u64 kSign = u64{1} << 63;

// Replaces whatever out held. For n == 0 the memcpy is skipped, since data() of an empty vector
// may be null. The buffer must hold at least n cells, and the kernel that fills it must have
// finished.
template <class T> void copy_out(GroupVector<T>& out, const std::shared_ptr<mtl::Buffer>& from, u64 n) {
    out.resize(n);
    if (n != 0) std::memcpy(out.data(), from->contents(), n * sizeof(T));
}

} // namespace

GroupByResidentResult MetalAggregator::groupby_sum_resident_i64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                                u64 max_groups, const GroupByFilter& filter) {
    const MetalResidentColumn& k = metal_i64_without_nulls(keys);
    const MetalResidentColumn& v = metal_i64_without_nulls(vals);
    // Both columns are read through one permutation of row numbers, so a row must exist in both.
    if (k.rows() != v.rows()) throw std::runtime_error("groupby_sum_resident_i64: keys and vals row counts differ");
    return groupby_impl(k, &v, GbMode::SumI64, max_groups, filter, "groupby_sum_resident_i64");
}

GroupByResidentResult MetalAggregator::groupby_sum_resident_f64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                                u64 max_groups, const GroupByFilter& filter) {
    const MetalResidentColumn& k = metal_i64_without_nulls(keys);
    // The doubles are not summed on the device: SumF64 makes groupby_impl fetch them in key order
    // and add them on the host.
    const MetalResidentColumn& v = metal_f64(vals);
    if (k.rows() != v.rows()) throw std::runtime_error("groupby_sum_resident_f64: keys and vals row counts differ");
    return groupby_impl(k, &v, GbMode::SumF64, max_groups, filter, "groupby_sum_resident_f64");
}

// No value column is passed, so no sum kernel is encoded, and a filter is applied to the counts.
GroupByResidentResult MetalAggregator::groupby_count_resident(const ResidentColumn& keys, u64 max_groups,
                                                              const GroupByFilter& filter) {
    return groupby_impl(metal_i64_without_nulls(keys), nullptr, GbMode::Count, max_groups, filter,
                        "groupby_count_resident");
}

GroupByResidentResult MetalAggregator::groupby_impl(const MetalResidentColumn& keys, const MetalResidentColumn* vals,
                                                    GbMode mode, u64 cap, const GroupByFilter& filter,
                                                    const char* name) {
    const auto started = SteadyClock::now();
    const std::string who = name;
    GroupByResidentResult result;
    const u64 rows = keys.rows();
    // Rows and positions are handed to the kernels as 32-bit numbers. The largest accepted count,
    // 2^32-65, can still be rounded up to a multiple of 64 without leaving 32 bits.
    if (rows >= (u64{1} << 32) - 64) throw std::runtime_error(who + ": > 2^32-64 rows unsupported");
    if (rows == 0) {
        result.wall_ms = ms_since(started);
        return result;
    }
    double kernel_ms = 0;
    // The cast is there because the sorted view is a cache that may have to be built on a column
    // passed as const.
    const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(keys).ensure_sort_view(kernel_ms);
    const u32 n = static_cast<u32>(rows);
    const u32 kw = keys.cache_width();

    // Stage A: where runs start, counted per block; their total is the groups.
    const u64 blocks = KernelCall::blocks_for(n);
    auto& block_counts = scratch("block counts", blocks * 4);
    {
        KernelCall call(*queue_);
        call.kernel(pso("gb_block_counts_i64")).buf(0, view.keys).u32v(1, n).buf(2, block_counts).u32v(3, kw).u32v(4, 0)
            .tg(kScanTg).run(blocks);
        kernel_ms += call.finish("group by");
    }
    // The scan replaces each count by the sum of those before it, which gb_run_starts_i64 then
    // takes as each block's write offset. Counts 3, 0, 2 become 0, 3, 3 and the total is 5.
    const u64 runs = exclusive_scan_u32(*block_counts, blocks);
    // With a filter active the cap applies to the groups that survive, so the check is left to the
    // filter step.
    if (!filter.active()) check_group_cap(runs, cap, who);
    const u32 r = static_cast<u32>(runs);

    // Stage B: run starts, then the sums (or the gathered doubles), then one
    // thread per run for its key, count and any sum spanning chunks.
    const u64 chunks = (n + kChunk - 1) / kChunk;
    auto& starts = scratch("run starts", runs * 4);
    auto& out_keys = scratch("filter keys", runs * 8);
    auto& out_counts = scratch("filter counts", runs * 8);
    auto& out_sums = scratch("filter sums", runs * 8);
    auto& head = scratch("head partials", chunks * 8);
    auto& tail = scratch("tail partials", chunks * 8);
    std::shared_ptr<mtl::Buffer> gathered;
    {
        // The kernels share one command buffer and their order matters: the run starts written
        // first are inputs of the chunk sum and of the finalize kernel, which also reads the head
        // and tail partials.
        KernelCall call(*queue_);
        call.kernel(pso("gb_run_starts_i64")).buf(0, view.keys).u32v(1, n).buf(2, block_counts).u32v(3, kw).u32v(4, 0)
            .buf(5, starts).tg(kScanTg).run(blocks);
        std::shared_ptr<mtl::Buffer> lane = vals != nullptr ? vals->ensure_lane() : nullptr;
        if (mode == GbMode::SumI64) {
            // A chunk is a fixed span of positions and ignores run borders. A run over positions
            // 50 to 199 touches chunks 0 to 3, so no single thread sees its whole sum and the
            // finalize kernel has to join the pieces.
            call.kernel(pso("gb_chunk_sum_i64")).buf(0, view.keys).buf(1, view.permutation).buf(2, lane).buf(3, starts)
                .u32v(4, n).u32v(5, r).buf(6, out_sums).buf(7, head).buf(8, tail).u32v(9, vals->width())
                .run_threads(chunks);
        } else if (mode == GbMode::SumF64) {
            // Copying the doubles into key order makes each group's values contiguous, so the host
            // loop below needs no permutation.
            gathered = scratch("f64 gather", u64{n} * 8);
            call.kernel(pso("gb_gather_i64")).buf(0, view.permutation).buf(1, lane).buf(2, gathered).u32v(3, n)
                .run(std::min<u64>(blocks, kMaxGroups));
        }
        // Slot 9 is 1 only for integer sums. In the other modes out_sums is bound but its contents
        // are not copied into the result.
        call.kernel(pso("gb_finalize_i64")).buf(0, view.keys).buf(1, starts).u32v(2, n).u32v(3, r).buf(4, head)
            .buf(5, tail).buf(6, out_keys).buf(7, out_sums).buf(8, out_counts)
            .u32v(9, mode == GbMode::SumI64 ? 1 : 0).u32v(10, kw).u32v(11, 0).run_threads(runs);
        kernel_ms += call.finish("group by");
    }

    if (mode == GbMode::SumF64) {
        copy_out(result.keys, out_keys, runs);
        copy_out(result.counts, out_counts, runs);
        // Each run left to right in sorted order, which is ascending row order
        // within a key: the CPU's order.
        const auto* run_start = static_cast<const uint32_t*>(starts->contents());
        const auto* values = static_cast<const double*>(gathered->contents());
        result.sums_f64.assign(runs, 0.0);
        // At most one worker per run, and about one per 65536 rows: 200000 rows allow 200000 /
        // 65536 + 1 = 4 workers, but with only 2 runs there are 2. A run is not split between
        // workers, because regrouping double additions can change the rounded sum.
        const u64 workers = std::max<u64>(1, std::min<u64>({host_threads(), n / 65536 + 1, runs}));
        run_slices(runs, workers, [&](u64, u64 begin, u64 end) {
            for (u64 g = begin; g < end; ++g) {
                // The last run has no following start, so it ends at n.
                const u64 to = g + 1 < runs ? run_start[g + 1] : n;
                double s = 0.0;
                for (u64 i = run_start[g]; i < to; ++i) s += values[i];
                result.sums_f64[g] = s;
            }
        });
        // Called with or without an active filter. It also receives the cap, which has not been
        // checked yet when a filter is active.
        apply_group_filter_host(result, filter, FilterAgg::SumF64, cap, who);
    } else if (filter.active()) {
        const auto& agg = mode == GbMode::SumI64 ? out_sums : out_counts;
        device_filter_i64(result, agg, out_keys, out_sums, out_counts, r, mode == GbMode::SumI64, filter, cap, name,
                          kernel_ms);
    } else {
        copy_out(result.keys, out_keys, runs);
        copy_out(result.counts, out_counts, runs);
        if (mode == GbMode::SumI64) copy_out(result.sums, out_sums, runs);
        result.groups_before_filter = runs;
    }
    result.rows_in = rows;
    result.kernel_ms = kernel_ms;
    result.wall_ms = ms_since(started);
    return result;
}

// Without top-k this is a single HAVING compaction. With top-k, a radix select first finds the
// aggregate of the k-th best group, a compaction keeps the groups up to it, and the host puts them
// in final order. The output buffers are sized for the case that all groups survive.
void MetalAggregator::device_filter_i64(GroupByResidentResult& result, const std::shared_ptr<mtl::Buffer>& agg,
                                        const std::shared_ptr<mtl::Buffer>& keys,
                                        const std::shared_ptr<mtl::Buffer>& sums,
                                        const std::shared_ptr<mtl::Buffer>& counts, u32 groups, bool with_sums,
                                        const GroupByFilter& filter, u64 cap, const char* name, double& kernel_ms) {
    const std::string who = name;
    const u32 cmp = filter.op;
    const i64 th = filter.threshold_i64;
    const u64 blocks = KernelCall::blocks_for(groups);
    result.groups_before_filter = groups;
    auto& out_keys = scratch("exact filter keys out", std::max<u64>(groups, 1) * 8);
    auto& out_sums = scratch("exact filter sums out", std::max<u64>(groups, 1) * 8);
    auto& out_counts = scratch("exact filter counts out", std::max<u64>(groups, 1) * 8);

    // Survivors of HAVING, in key order.
    auto having = [&]() -> u64 {
        auto& block_counts = scratch("filter block counts", blocks * 4);
        {
            KernelCall call(*queue_);
            call.kernel(pso("gb_having_counts_i64")).buf(0, agg).u32v(1, groups).u32v(2, cmp).i64v(3, th)
                .buf(4, block_counts).tg(kScanTg).run(blocks);
            kernel_ms += call.finish("group by: device filter");
        }
        const u64 survivors = exclusive_scan_u32(*block_counts, blocks);
        // Checked between counting and compacting, so an oversized result throws before any group
        // is written out.
        cap_rows(survivors, cap, who);
        KernelCall call(*queue_);
        // Must use the same comparison and threshold as the counting pass, since its write offsets
        // come from those counts.
        call.kernel(pso("gb_having_compact_i64")).buf(0, agg).buf(1, keys).buf(2, sums).buf(3, counts).u32v(4, groups)
            .u32v(5, cmp).i64v(6, th).buf(7, block_counts).buf(8, out_keys).buf(9, out_sums).buf(10, out_counts)
            .u32v(11, with_sums ? 1 : 0).tg(kScanTg).run(blocks);
        kernel_ms += call.finish("group by: device filter");
        return survivors;
    };

    u64 kept = 0;
    if (filter.topk == 0) {
        kept = having();
    } else {
        // The k-th best ordinal (aggregate with its sign bit flipped), one byte
        // at a time from the top, over the groups that pass HAVING.
        const bool desc = filter.desc == 1;
        auto& hist = scratch("radix-select histogram", 1024);
        // prefix holds the ordinal's bytes found so far and mask marks which bits those are; rank
        // starts at k. For an aggregate of 5 the ordinal is 0x8000000000000005, so the first
        // bucket is 0x80, the next six are 0 and the last is 5. An aggregate of -1 starts with
        // 0x7F and so sorts below it, as unsigned bytes need.
        u64 prefix = 0, mask = 0, rank = filter.topk, candidates = 0;
        bool all = false;
        for (int shift = 56; shift >= 0; shift -= 8) {
            // Cleared for each byte, or counts of the previous pass would be mixed into this one.
            // The 1024 bytes are 256 counters of 4 bytes.
            std::memset(hist->contents(), 0, 1024);
            {
                KernelCall call(*queue_);
                call.kernel(pso("gb_topk_hist_i64")).buf(0, agg).u32v(1, groups).u32v(2, cmp).i64v(3, th)
                    .u64v(4, prefix).u64v(5, mask).u32v(6, static_cast<u32>(shift)).buf(7, hist).run_threads(groups);
                kernel_ms += call.finish("group by: device filter");
            }
            const auto* h = static_cast<const uint32_t*>(hist->contents());
            if (shift == 56) {
                // No byte is fixed in the first pass, so its histogram covers all groups that pass
                // HAVING. If k is at least that many, nothing has to be cut and the plain HAVING
                // path gives the answer, also when no group passes.
                for (int b = 0; b < 256; ++b) candidates += h[b];
                if (filter.topk >= candidates) {
                    all = true;
                    break;
                }
            }
            const int bucket = radix_select_bucket(h, desc, rank);
            if (bucket < 0) throw std::runtime_error(who + ": radix select lost the k-th rank (internal)");
            prefix |= static_cast<u64>(bucket) << shift;
            mask |= u64{255} << shift;
        }
        if (all) {
            kept = having();
        } else {
            const u64 t = prefix;
            auto& better = scratch("filter block counts", blocks * 4);
            auto& equal = scratch("filter block counts (ties)", blocks * 4);
            {
                KernelCall call(*queue_);
                call.kernel(pso("gb_topk_counts_i64")).buf(0, agg).u32v(1, groups).u32v(2, cmp).i64v(3, th).u64v(4, t)
                    .u32v(5, desc ? 1 : 0).buf(6, better).buf(7, equal).tg(kTwoScanTg).run(blocks);
                kernel_ms += call.finish("group by: device filter");
            }
            const u64 b = exclusive_scan_u32(*better, blocks);
            const u64 e = exclusive_scan_u32(*equal, blocks);
            // The k-th group must lie among the ties. With k = 10, 7 better groups and 5 equal
            // ones, 7 < 10 <= 12 holds: all 7 are kept and 10 - 7 = 3 ties fill the rest, the two
            // numbers passed in slots 11 and 12.
            if (!(b < filter.topk && filter.topk <= b + e))
                throw std::runtime_error(who + ": radix select classes inconsistent (internal)");
            cap_rows(filter.topk, cap, who);
            KernelCall call(*queue_);
            call.kernel(pso("gb_topk_compact_i64")).buf(0, agg).buf(1, keys).buf(2, sums).buf(3, counts)
                .u32v(4, groups).u32v(5, cmp).i64v(6, th).u64v(7, t).u32v(8, desc ? 1 : 0).buf(9, better)
                .buf(10, equal).u32v(11, static_cast<u32>(b)).u32v(12, static_cast<u32>(filter.topk - b))
                .buf(13, out_keys).buf(14, out_sums).buf(15, out_counts).u32v(16, with_sums ? 1 : 0).tg(kTwoScanTg)
                .run(blocks);
            kernel_ms += call.finish("group by: device filter");
            kept = filter.topk;
        }
    }

    copy_out(result.keys, out_keys, kept);
    copy_out(result.counts, out_counts, kept);
    if (with_sums) copy_out(result.sums, out_sums, kept);
    if (filter.topk != 0) {
        // Best first, ties by ascending key.
        const GroupVector<i64>& by = with_sums ? result.sums : result.counts;
        std::vector<u64> order(kept);
        std::iota(order.begin(), order.end(), 0);
        const bool desc = filter.desc == 1;
        // Keys are unique per group, so the key comparison settles each tie. Descending counts 4,
        // 9, 4 for keys 1, 2, 3 give the order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) {
            if (by[a] != by[b]) return desc ? by[a] > by[b] : by[a] < by[b];
            return result.keys[a] < result.keys[b];
        });
        auto reorder = [&](GroupVector<i64>& v) {
            // Sums stay empty when only counts were asked for, and indexing them through order
            // would read out of bounds.
            if (v.empty()) return;
            GroupVector<i64> out(v.size());
            for (u64 i = 0; i < order.size(); ++i) out[i] = v[order[i]];
            v = std::move(out);
        };
        reorder(result.keys);
        reorder(result.counts);
        reorder(result.sums);
    }
}

} // namespace tavix::metal
