// The exact GROUP BY on the device, sort path: groups are the runs of the key's
// sort cache; predicates on the key narrow the sorted range by binary search,
// the other WHERE terms become a row mask, and a selective mask compacts the
// positions first. Each payload's runs reduce to 128-bit sums, counts, min and
// max in 64-position chunks merged across chunk and block partials.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backends/metal/groupby/group_stages.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/diagnostics.hpp"
#include "core/group_filter.hpp"
#include "core/multi_payload.hpp"
#include "core/sum128.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// Threadgroup bytes handed to the per-block scan kernels; the top-k kernels that keep two counts
// at once get twice this.
constexpr u64 kScanTg = 32;
// Positions one reduce thread covers. The partial buffers are sized from it, so it must equal the
// kernels' own chunk size.
constexpr u64 kChunk = 64;

// One group's accumulators on the host (the NULL-key group).
struct Tuple {
    Sum128 sum;
    i64 cnt = 0;
    i64 cstar = 0;
    // min and max start at the far ends so that the first value replaces both; while cnt is 0 they
    // mean nothing and go out as 0.
    i64 mn = INT64_MAX;
    i64 mx = INT64_MIN;
};

// First sorted position whose key is not below (upper: above) v.
u64 bound(const void* sorted, u32 width, u64 n, i64 v, bool upper) {
    // In 2, 5, 5, 9 the value 5 has lower bound 1 and upper bound 3, so key = 5 is the range [1,
    // 3). A value above all keys gives n.
    u64 lo = 0, hi = n;
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 k = load_width(sorted, mid, width);
        if (upper ? k <= v : k < v) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

} // namespace

// Tries the direct path, then the sort path. kernel_ms keeps the time of an abandoned direct
// attempt, which may have built the sort view the sort path asks for next. An empty table goes
// straight to sort_runs, which returns early.
ExactRuns MetalAggregator::exact_runs(const MetalResidentColumn& keys, const std::vector<ExactColumn>& payloads,
                                      const std::vector<bool>& minmax, const Predicate* preds, u64 n_preds,
                                      const std::string& name, double& kernel_ms) {
    if (keys.rows() != 0) {
        std::optional<ExactRuns> direct = direct_runs(const_cast<MetalResidentColumn&>(keys), payloads, minmax, preds,
                                                      n_preds, name, kernel_ms);
        if (direct) return std::move(*direct);
    }
    // The sort path reads every input in row order.
    std::vector<std::unique_ptr<MetalResidentColumn>> gathered;
    auto row_order = [&](const MetalResidentColumn* column, const MetalResidentColumn* index, const char* what) {
        if (index == nullptr) return column;
        gathered.push_back(materialise_indexed(*column, *index, name, what, kernel_ms));
        return static_cast<const MetalResidentColumn*>(gathered.back().get());
    };
    std::vector<const MetalResidentColumn*> plain;
    for (const ExactColumn& c : payloads)
        plain.push_back(c.column != nullptr ? row_order(c.column, c.index, "a payload") : nullptr);
    std::vector<Predicate> where(preds, preds + (preds != nullptr ? n_preds : 0));
    for (Predicate& p : where) {
        // A gathered predicate column is a new object, so sort_runs does not take it for the key
        // and treats its term as a mask, even if the source was the key itself.
        if (p.index != nullptr) p.column = row_order(as_metal(*p.column), as_metal(*p.index), "a predicate column");
        p.index = nullptr;
    }
    return sort_runs(keys, plain, where.data(), where.size(), kernel_ms);
}

// Payload p's group tuples in scratch, 8 bytes an entry, under names of
// their own so that the sort and direct paths reuse the same buffers.
void MetalAggregator::exact_slots_scratch(ExactSlots& s, size_t p, u64 entries) {
    // The payload number in the name keeps payloads apart. Because names repeat from one statement
    // to the next, the slots hold good until the next exact statement asks for the same number;
    // collect_groups copies them out before then.
    for (auto [buffer, slot] : {std::pair{&s.lo, "lo"}, {&s.hi, "hi"}, {&s.cnt, "cnt"}, {&s.cstar, "cstar"},
                                {&s.mn, "mn"}, {&s.mx, "mx"}, {&s.keys, "keys"}})
        *buffer = scratch(std::string(p == 0 ? "exact filter scratch " : "multi payload scratch ") + slot + " " +
                              std::to_string(p),
                          entries * 8);
}

// Narrows the key's sorted range, applies the other predicates, counts the runs of equal keys that
// remain, and reduces each payload over them. The NULL-key group is folded apart on the host, as
// NULLs are not in the sorted view. Runs come out in ascending key order.
ExactRuns MetalAggregator::sort_runs(const MetalResidentColumn& keys,
                                     const std::vector<const MetalResidentColumn*>& payloads, const Predicate* preds,
                                     u64 n_preds, double& kernel_ms) {
    const u64 rows = keys.rows();
    ExactRuns out;
    out.rows = rows;
    out.slots.resize(payloads.size());
    for (const MetalResidentColumn* p : payloads) out.values.push_back(p != nullptr);
    exact_path_note() = "sort";
    exact_path_reason() = direct_reason();
    exact_mask_note().clear();
    // key_null and the slot buffers are still unset here, so callers must test rows before calling
    // exact_pass.
    if (rows == 0) return out;

    // The buffers prewarmed when the key was prepared save this statement
    // their first touch.
    {
        std::lock_guard<std::mutex> lock(scratch_mu);
        auto adopt = [&](std::shared_ptr<mtl::Buffer>& prewarmed, const char* as) {
            std::shared_ptr<mtl::Buffer>& held = scratch_[as];
            if (prewarmed != nullptr && (held == nullptr || held->length() < prewarmed->length())) held = prewarmed;
        };
        adopt(prewarm_mask, "where mask");
        adopt(prewarm_words, "run starts");
    }

    const u64 valid_keys = rows - keys.null_count();
    MetalResidentColumn::SortView view;
    if (valid_keys > 0) view = const_cast<MetalResidentColumn&>(keys).ensure_sort_view(kernel_ms);
    const u32 kw = keys.cache_width();

    // Predicates on the key itself narrow the sorted range.
    u64 lo = 0, hi = valid_keys;
    bool null_group_possible = keys.null_count() > 0;
    std::vector<const Predicate*> terms;
    for (u64 i = 0; i < n_preds; ++i) {
        const Predicate& p = preds[i];
        // The key is recognised by address: another column object with equal values is handled as
        // a mask term instead.
        if (as_metal(*p.column) != &keys) {
            terms.push_back(&p);
            continue;
        }
        // A comparison with NULL is not true, so a predicate on the key other than IS NULL rules
        // the NULL group out.
        if (p.op != PredOp::IsNull) null_group_possible = false;
        const i64 v = static_cast<i64>(p.value);
        const void* sorted = view.keys != nullptr ? view.keys->contents() : nullptr;
        // Without a sorted view there are no non-NULL keys, and 0 is the one bound there is.
        auto lower = [&] { return sorted ? bound(sorted, kw, valid_keys, v, false) : 0; };
        auto upper = [&] { return sorted ? bound(sorted, kw, valid_keys, v, true) : 0; };
        switch (p.op) {
        case PredOp::Eq:
            lo = std::max(lo, lower());
            hi = std::min(hi, upper());
            break;
        case PredOp::Lt: hi = std::min(hi, lower()); break;
        case PredOp::Le: hi = std::min(hi, upper()); break;
        case PredOp::Gt: lo = std::max(lo, upper()); break;
        case PredOp::Ge: lo = std::max(lo, lower()); break;
        // Empties the range at its end; lo can no longer drop below valid_keys, so later key
        // predicates cannot reopen it.
        case PredOp::IsNull: hi = lo = valid_keys; break;
        case PredOp::IsNotNull: break;
        // Operators not turned into a range above stay with the mask terms.
        default: terms.push_back(&p); break;
        }
    }
    // Contradictory bounds cross: over 2, 5, 5, 9, key > 5 gives lo = 3 and key < 3 gives hi = 1.
    // Raising hi to lo makes n 0 instead of letting the unsigned subtraction wrap.
    hi = std::max(lo, hi);
    const u64 koff = lo;
    const u64 n = hi - lo;

    // WHERE stage: which rows (and which positions of the range) survive.
    const bool has_where = !terms.empty();
    MaskResult where;
    u64 survivors = n;
    if (has_where) {
        where = where_stage(terms, rows, view, koff, n, null_group_possible, kernel_ms);
        survivors = where.survivors;
    }
    // The mask the compaction and the masked reduce read, and its order.
    const std::shared_ptr<mtl::Buffer>& mask = where.sorted ? where.sorted_mask : where.row_mask;
    // Tells the kernels whether the mask is indexed by position in the range or by row number.
    const u32 sorted_mask = where.sorted ? 1 : 0;

    // The positions the reduce walks: the key range, or its compacted survivors.
    std::shared_ptr<mtl::Buffer> pos_keys = view.keys, pos_perm = view.permutation;
    u64 pos_koff = koff, m = n;
    bool masked = false;
    if (has_where && n > 0) {
        // No sorted row is left, so stages A and B fall away; rows with a NULL key are still
        // counted below.
        if (survivors == 0) {
            m = 0;
        } else if (static_cast<double>(survivors) < settings_.mask_compact_below * static_cast<double>(n)) {
            // Below the ratio the survivors are packed together, so later stages walk m =
            // survivors positions. With a ratio of 0.5 and n = 1000, 499 survivors are packed and
            // 500 stay in place under the mask.
            pos_keys = scratch("compacted keys", survivors * kw);
            pos_perm = scratch("compacted perm", survivors * 4);
            KernelCall call(*queue_);
            // Reads the per-block figures the WHERE stage must have left under "select block
            // counts"; at() throws if that name was not made.
            call.kernel(pso("gbx_sel_compact_i64")).buf(0, view.keys).buf(1, view.permutation, koff * 4).buf(2, mask)
                .u32v(3, static_cast<u32>(n)).buf(4, scratch_.at("select block counts")).buf(5, pos_keys)
                .buf(6, pos_perm).u32v(7, kw).u32v(8, static_cast<u32>(koff)).u32v(9, sorted_mask).tg(kScanTg)
                .run(KernelCall::blocks_for(n));
            kernel_ms += call.finish("exact group by: sort runs");
            // The packed copies begin at 0, unlike the sort cache, which is entered at koff.
            pos_koff = 0;
            m = survivors;
        } else {
            // Runs are then counted over all n positions, so a run may have no surviving row and
            // end with a COUNT(*) of 0.
            masked = true;
        }
    }

    // Stage A: the runs.
    u64 runs = 0;
    const u64 m_blocks = KernelCall::blocks_for(m);
    if (m > 0) {
        auto& counts = scratch("block counts", m_blocks * 4);
        KernelCall call(*queue_);
        call.kernel(pso("gb_block_counts_i64")).buf(0, pos_keys).u32v(1, static_cast<u32>(m)).buf(2, counts).u32v(3, kw)
            .u32v(4, static_cast<u32>(pos_koff)).tg(kScanTg).run(m_blocks);
        const double ms = call.finish("exact group by: sort runs");
        kernel_ms += ms;
        // The scan rewrites the buffer in place, and stage B reads the offsets back under "block
        // counts"; nothing in between may reuse that name.
        runs = exclusive_scan_u32(*counts, m_blocks);
        if (settings_.trace_exact)
            std::fprintf(stderr, "[tavix metal exact] stage A (run starts count): %.3f ms (n=%zu)\n", ms,
                         static_cast<size_t>(m));
    }

    // The NULL-key group, folded on the host from the validity bitmap.
    std::vector<Tuple> null_tuples(payloads.size());
    bool null_group = false;
    if (null_group_possible) {
        const u64* key_valid = static_cast<const u64*>(keys.validity()->contents());
        // Permeval is only chosen when this group cannot appear: a row mask exists.
        const unsigned char* row_mask =
            has_where ? static_cast<const unsigned char*>(where.row_mask->contents()) : nullptr;
        // One full pass over the rows per payload. COUNT(*) is counted anew in each and comes out
        // equal, so the first tuple can decide whether the group exists.
        for (size_t p = 0; p < payloads.size(); ++p) {
            Tuple& t = null_tuples[p];
            const MetalResidentColumn* pay = payloads[p];
            std::shared_ptr<mtl::Buffer> lane = pay != nullptr ? pay->ensure_lane() : nullptr;
            const u64* pay_valid = pay != nullptr && pay->validity() ? static_cast<const u64*>(pay->validity()->contents())
                                                                      : nullptr;
            for (u64 r = 0; r < rows; ++r) {
                if (row_valid(key_valid, r) || (row_mask != nullptr && row_mask[r] == 0)) continue;
                ++t.cstar;
                // The row has counted for COUNT(*) before the payload is tested: a NULL payload
                // adds to cstar and not to cnt.
                if (pay == nullptr || !row_valid(pay_valid, r)) continue;
                const i64 v = load_width(lane->contents(), r, pay->width());
                t.sum.add(v);
                ++t.cnt;
                t.mn = std::min(t.mn, v);
                t.mx = std::max(t.mx, v);
            }
        }
        null_group = !null_tuples.empty() ? null_tuples[0].cstar > 0 : false;
    }

    // Stage B: run starts, then each payload's reduce into its own slots (the
    // reduces share one command buffer), one entry more for the NULL key.
    const u64 entries = runs + 1;
    std::vector<ExactSlots>& slots = out.slots;
    for (size_t p = 0; p < payloads.size(); ++p) exact_slots_scratch(slots[p], p, entries);
    out.key_null = scratch("exact filter key_null", entries);
    // Scratch may still carry flags from an earlier statement.
    std::memset(out.key_null->contents(), 0, entries);
    if (runs > 0) {
        // Rounded up: 130 positions make 3 chunks, the last with 2.
        const u64 chunks = (m + kChunk - 1) / kChunk;
        const u64 chunk_blocks = KernelCall::blocks_for(chunks);
        // Under a mask the surviving rows of a run have to be counted, which takes a sixth word;
        // otherwise COUNT(*) follows from where runs start and end.
        const u64 words = masked ? 6 : 5;
        auto& starts = scratch("run starts", runs * 4);
        // The payloads share these partials, so one payload's chunk, block and finalize dispatches
        // must be done before the next payload's begin; interleaving them would mix their sums.
        auto& head = scratch(masked ? "masked head partials" : "exact head partials", chunks * words * 8);
        auto& tail = scratch(masked ? "masked tail partials" : "exact tail partials", chunks * words * 8);
        auto& block_partials = scratch(masked ? "masked block partials" : "exact block partials", chunk_blocks * words * 8);
        KernelCall call(*queue_);
        call.kernel(pso("gb_run_starts_i64")).buf(0, pos_keys).u32v(1, static_cast<u32>(m))
            .buf(2, scratch_.at("block counts")).u32v(3, kw).u32v(4, static_cast<u32>(pos_koff)).buf(5, starts)
            .tg(kScanTg).run(m_blocks);
        const u32 mm = static_cast<u32>(m), rr = static_cast<u32>(runs);
        for (size_t p = 0; p < payloads.size(); ++p) {
            const ExactSlots& s = slots[p];
            const MetalResidentColumn* pay = payloads[p];
            std::shared_ptr<mtl::Buffer> lane = pay != nullptr ? pay->ensure_lane() : dummy_;
            std::shared_ptr<mtl::Buffer> valid = pay != nullptr && pay->validity() ? pay->validity() : dummy_;
            // This flag tells a column with a bitmap from one without, since an absent bitmap is
            // bound to dummy_.
            const u32 has_valid = pay != nullptr && pay->validity() ? 1 : 0;
            const u32 width = pay != nullptr ? pay->width() : 8;
            if (masked) {
                // A count-only payload goes through the chunks too, because its surviving rows
                // still have to be counted.
                call.kernel(pso("gbxm_chunk_i64")).buf(0, pos_perm, pos_koff * 4).buf(1, lane).buf(2, valid)
                    .u32v(3, has_valid).buf(4, starts).u32v(5, mm).u32v(6, rr).buf(7, mask)
                    .u32v(8, pay != nullptr ? 1 : 0).buf(9, s.lo).buf(10, s.hi).buf(11, s.cnt).buf(12, s.cstar)
                    .buf(13, s.mn).buf(14, s.mx).buf(15, head).buf(16, tail).u32v(17, width).u32v(18, sorted_mask)
                    .run_threads(chunks);
                call.kernel(pso("gbxm_blocks_i64")).buf(0, head).u32v(1, static_cast<u32>(chunks))
                    .buf(2, block_partials).run_threads(chunk_blocks);
                call.kernel(pso("gbxm_finalize_i64")).buf(0, pos_keys).buf(1, starts).u32v(2, mm).u32v(3, rr)
                    .buf(4, head).buf(5, tail).buf(6, s.keys).buf(7, s.cstar).buf(8, s.lo).buf(9, s.hi).buf(10, s.cnt)
                    .buf(11, s.mn).buf(12, s.mx).buf(13, block_partials).u32v(14, kw)
                    .u32v(15, static_cast<u32>(pos_koff)).run_threads(runs);
            } else {
                // Without a mask a count-only payload needs no partials: finalize gets 0 as
                // argument 13 and has the run starts for COUNT(*).
                if (pay != nullptr) {
                    call.kernel(pso("gbx_chunk_i64")).buf(0, pos_perm, pos_koff * 4).buf(1, lane).buf(2, valid)
                        .u32v(3, has_valid).buf(4, starts).u32v(5, mm).u32v(6, rr).buf(7, s.lo).buf(8, s.hi)
                        .buf(9, s.cnt).buf(10, s.mn).buf(11, s.mx).buf(12, head).buf(13, tail).u32v(14, width)
                        .run_threads(chunks);
                    call.kernel(pso("gbx_blocks_i64")).buf(0, head).u32v(1, static_cast<u32>(chunks))
                        .buf(2, block_partials).run_threads(chunk_blocks);
                }
                call.kernel(pso("gbx_finalize_i64")).buf(0, pos_keys).buf(1, starts).u32v(2, mm).u32v(3, rr)
                    .buf(4, head).buf(5, tail).buf(6, s.keys).buf(7, s.cstar).buf(8, s.lo).buf(9, s.hi).buf(10, s.cnt)
                    .buf(11, s.mn).buf(12, s.mx).u32v(13, pay != nullptr ? 1 : 0).buf(14, block_partials)
                    .u32v(15, kw).u32v(16, static_cast<u32>(pos_koff)).run_threads(runs);
            }
        }
        const double ms = call.finish("exact group by: sort runs");
        kernel_ms += ms;
        if (settings_.trace_exact)
            std::fprintf(stderr, "[tavix metal exact] stage B (reduce): %.3f ms (n=%zu segs=%zu payloads=%zu)\n", ms,
                         static_cast<size_t>(m), static_cast<size_t>(runs), payloads.size());
    }

    // The NULL-key group after the runs.
    out.runs = runs;
    out.masked = masked;
    out.groups = runs + (null_group ? 1 : 0);
    if (null_group) {
        // Index runs is one past the last run, the entry kept spare above. The group's key is
        // stored as 0, and this flag alone marks it as NULL.
        static_cast<unsigned char*>(out.key_null->contents())[runs] = 1;
        for (size_t p = 0; p < payloads.size(); ++p) {
            const Tuple& t = null_tuples[p];
            auto put = [&](const std::shared_ptr<mtl::Buffer>& b, i64 v) { static_cast<i64*>(b->contents())[runs] = v; };
            const ExactSlots& s = slots[p];
            put(s.keys, 0);
            put(s.lo, static_cast<i64>(t.sum.lo));
            put(s.hi, t.sum.hi);
            put(s.cnt, t.cnt);
            put(s.cstar, t.cstar);
            put(s.mn, t.cnt == 0 ? 0 : t.mn);
            put(s.mx, t.cnt == 0 ? 0 : t.mx);
        }
    }
    return out;
}

namespace {

// Groups [0, n) of tuple buffers as the CPU backend lists them: groups no row
// reached are left out, and a count-only pass reports rows as its count.
GroupByResidentResult collect_groups(const ExactSlots& s, mtl::Buffer& key_null, u64 n,
                                     bool values, u64 rows_in) {
    // Copies tuples out of scratch into the result's own vectors, so the result outlives the next
    // use of those buffers. Groups keep their order.
    GroupByResidentResult r;
    r.rows_in = rows_in;
    auto word = [](const std::shared_ptr<mtl::Buffer>& b, u64 g) { return static_cast<const i64*>(b->contents())[g]; };
    const auto* nulls = static_cast<const unsigned char*>(key_null.contents());
    for (u64 g = 0; g < n; ++g) {
        const i64 cstar = word(s.cstar, g);
        // Such groups come from the direct path and from masked runs, which list keys before it is
        // known whether a row survives.
        if (cstar == 0) continue;
        r.keys.push_back(word(s.keys, g));
        r.key_null.push_back(nulls[g]);
        r.counts_star.push_back(cstar);
        if (values) {
            const i64 cnt = word(s.cnt, g);
            r.sums.push_back(word(s.lo, g));
            r.sums_hi.push_back(word(s.hi, g));
            r.counts.push_back(cnt);
            // An absent min or max is signalled by the count of 0; the value beside it is a plain
            // 0.
            r.mins.push_back(cnt == 0 ? 0 : word(s.mn, g));
            r.maxs.push_back(cnt == 0 ? 0 : word(s.mx, g));
        } else {
            r.sums.push_back(0);
            r.sums_hi.push_back(0);
            r.counts.push_back(cstar);
            r.mins.push_back(INT64_MAX);
            r.maxs.push_back(INT64_MIN);
        }
    }
    return r;
}

} // namespace

// Picks where HAVING and top-k run. The host takes results of the direct path, count-only payloads
// and top-k over few groups; other active filters go to device_filter_exact.
GroupByResidentResult MetalAggregator::exact_pass(const ExactRuns& runs, size_t p, const GroupByFilter& filter,
                                                  u64 cap, const std::string& name, double& kernel_ms) {
    // Small top-k results order cheaper on the host; a count-only pass keeps
    // the CPU's sentinels, which only the host filter reads.
    const bool on_device = filter.active() && runs.values[p] && !runs.host_filter &&
                           !(filter.topk != 0 && runs.groups <= settings_.host_filter_below);
    if (on_device) return device_filter_exact(runs, p, filter, cap, name, kernel_ms);
    GroupByResidentResult r = collect_groups(runs.slots[p], *runs.key_null, runs.groups, runs.values[p], runs.rows);
    // Without a filter the whole result is subject to the cap; with one, the host filter is given
    // the cap itself.
    if (!filter.active()) check_group_cap(r.keys.size(), cap, name);
    apply_group_filter_host(r, filter, FilterAgg::Exact, cap, name);
    return r;
}

// HAVING alone is count, scan, compact. Top-k over more than k candidates first finds the k-th
// best value by radix selection, then takes the groups better than it and enough ties to make k.
// The kept tuples land in separate output buffers and are read back by collect_groups.
GroupByResidentResult MetalAggregator::device_filter_exact(const ExactRuns& runs, size_t p,
                                                           const GroupByFilter& filter, u64 cap,
                                                           const std::string& name, double& kernel_ms) {
    const ExactSlots& s = runs.slots[p];
    const u32 g = static_cast<u32>(runs.groups);
    const u64 blocks = KernelCall::blocks_for(g);
    const u32 agg = static_cast<u32>(filter.agg);
    const i64 th = filter.threshold_i64;
    // Binds the six aggregate buffers at 0 to 5, where the filter kernels used here expect them.
    auto tuple = [&](KernelCall& call) -> KernelCall& {
        return call.buf(0, s.lo).buf(1, s.hi).buf(2, s.cnt).buf(3, s.cstar).buf(4, s.mn).buf(5, s.mx);
    };
    // Groups passing `cmp`, counted per block and scanned into offsets.
    auto count = [&](u32 cmp, const char* what) {
        // Leaves the offsets in the buffer named by what. compact reads them from "filter block
        // counts", so the last count into that name must have used the same cmp.
        auto& counts = scratch(what, blocks * 4);
        KernelCall call(*queue_);
        tuple(call.kernel(pso("gbx_having_counts_i64"))).u32v(6, g).u32v(7, agg).u32v(8, cmp).i64v(9, th)
            .buf(10, counts).tg(kScanTg).run(blocks);
        kernel_ms += call.finish("exact group by: device filter");
        return exclusive_scan_u32(*counts, blocks);
    };
    ExactSlots o;
    std::shared_ptr<mtl::Buffer> o_null;
    auto outputs = [&](u64 n) {
        for (auto [buffer, slot] : {std::pair{&o.lo, "lo"}, {&o.hi, "hi"}, {&o.cnt, "cnt"}, {&o.cstar, "cstar"},
                                    {&o.mn, "mn"}, {&o.mx, "mx"}, {&o.keys, "keys"}})
            *buffer = scratch(std::string("exact filter out ") + slot, std::max<u64>(n, 1) * 8);
        o_null = scratch("exact key_null out", std::max<u64>(n, 1));
    };
    // base is the first output entry and limit the number of groups to place, which lets a second
    // call append after a first.
    auto compact = [&](u32 cmp, u64 base, u64 limit) {
        auto& offsets = scratch("filter block counts", blocks * 4);
        KernelCall call(*queue_);
        tuple(call.kernel(pso("gbx_having_compact_i64"))).buf(6, s.keys).buf(7, runs.key_null).u32v(8, g)
            .u32v(9, agg).u32v(10, cmp).i64v(11, th).buf(12, offsets).u32v(13, static_cast<u32>(base))
            .u32v(14, static_cast<u32>(limit)).buf(15, o.keys).buf(16, o_null).buf(17, o.lo).buf(18, o.hi)
            .buf(19, o.cnt).buf(20, o.cstar).buf(21, o.mn).buf(22, o.mx).tg(kScanTg).run(blocks);
        kernel_ms += call.finish("exact group by: device filter");
    };

    // Groups some row reached: every run unless the reduce was masked.
    const u64 before = runs.masked ? count(7, "filter block counts") : runs.groups;
    u64 kept = 0;
    if (filter.topk == 0) {
        // Code 7 selects groups with a surviving row and stands in when no HAVING is set; code 5,
        // used further down, selects those whose aggregate is NULL.
        const u32 cmp = filter.op != 0 ? filter.op : 7;
        kept = count(cmp, "filter block counts");
        cap_rows(kept, cap, name);
        outputs(kept);
        compact(cmp, 0, kept);
    } else {
        const u32 cmp = filter.op; // 0: every non-NULL aggregate
        const u64 k = filter.topk;
        const u64 candidates = count(cmp, "filter block counts");
        if (k >= candidates) {
            // All candidates fit, and without HAVING the places left go to NULL aggregates, which
            // just 0, 3 and 4 are taken to have. With k = 10, 7 candidates and 5 NULLs, m = min(5,
            // 3) = 3 and 10 groups are kept.
            const bool nulls_count = filter.op == 0 && (agg == 0 || agg == 3 || agg == 4);
            const u64 null_aggs = nulls_count ? count(5, "filter block counts (ties)") : 0;
            const u64 m = std::min(null_aggs, k - candidates);
            kept = candidates + m;
            cap_rows(kept, cap, name);
            outputs(kept);
            count(cmp, "filter block counts");
            compact(cmp, 0, candidates);
            if (m > 0) {
                // The offsets in this buffer belong to the candidates, so they are replaced before
                // the NULL groups are appended from entry candidates on.
                count(5, "filter block counts");
                compact(5, candidates, m);
            }
        } else {
            // The k-th best ordinal, a byte at a time from the top: 16 bytes of
            // (hi, lo) for a sum, 8 of the value otherwise.
            const bool desc = filter.desc == 1;
            auto& hist = scratch("radix-select histogram", 1024);
            // The bytes fixed so far and the bits they occupy. Element 0 is the high word of a sum
            // or the single value, element 1 the low word of a sum.
            u64 prefix[2] = {0, 0}, mask[2] = {0, 0};
            u64 rank = k;
            const int passes = agg == 0 ? 16 : 8;
            for (int pass = 0; pass < passes; ++pass) {
                const u32 word = pass < 8 ? 0 : 1;
                // Passes 0 to 7 take word 0 with shifts 56 down to 0; for a sum, passes 8 to 15 do
                // the same with word 1.
                const u32 shift = static_cast<u32>(56 - 8 * (pass % 8));
                std::memset(hist->contents(), 0, 1024);
                KernelCall call(*queue_);
                tuple(call.kernel(pso("gbx_topk_hist_i64"))).u32v(6, g).u32v(7, agg).u32v(8, cmp).i64v(9, th)
                    .u64v(10, prefix[0]).u64v(11, mask[0]).u64v(12, prefix[1]).u64v(13, mask[1]).u32v(14, word)
                    .u32v(15, shift).buf(16, hist).run_threads(g);
                kernel_ms += call.finish("exact group by: device filter");
                const auto* h = static_cast<const uint32_t*>(hist->contents());
                // rank shrinks to the rank inside the chosen bucket, so the next pass looks among
                // groups sharing that byte. For k = 4 with 2 groups in the best bucket and 5 in
                // the next, the second is chosen and rank becomes 2.
                const int bucket = radix_select_bucket(h, desc, rank);
                if (bucket < 0) throw std::runtime_error(name + ": radix select lost the k-th rank (internal)");
                // Buckets 0x80 and then 0x01 make the prefix 0x8001 followed by six zero bytes,
                // with the mask's top 16 bits set.
                prefix[word] |= static_cast<u64>(bucket) << shift;
                mask[word] |= u64{255} << shift;
            }
            // With all bytes fixed the prefix is the k-th best value itself: one count takes the
            // groups strictly better, the other those equal to it.
            auto& better = scratch("filter block counts", blocks * 4);
            auto& equal = scratch("filter block counts (ties)", blocks * 4);
            {
                KernelCall call(*queue_);
                tuple(call.kernel(pso("gbx_topk_counts_i64"))).u32v(6, g).u32v(7, agg).u32v(8, cmp).i64v(9, th)
                    .u64v(10, prefix[0]).u64v(11, prefix[1]).u32v(12, desc ? 1 : 0).buf(13, better).buf(14, equal)
                    .tg(2 * kScanTg).run(blocks);
                kernel_ms += call.finish("exact group by: device filter");
            }
            const u64 b = exclusive_scan_u32(*better, blocks);
            const u64 e = exclusive_scan_u32(*equal, blocks);
            // The k-th best must lie among the ties. With b = 8 and e = 5, k = 10 passes: 8 better
            // groups and 2 of the 5 ties are kept. Anything else means the histograms and these
            // counts disagree.
            if (!(b < k && k <= b + e))
                throw std::runtime_error(name + ": radix select classes inconsistent (internal)");
            cap_rows(k, cap, name);
            outputs(k);
            KernelCall call(*queue_);
            // Better groups fill entries 0 to b - 1; ties start at b and stop after k - b of them.
            tuple(call.kernel(pso("gbx_topk_compact_i64"))).buf(6, s.keys).buf(7, runs.key_null).u32v(8, g)
                .u32v(9, agg).u32v(10, cmp).i64v(11, th).u64v(12, prefix[0]).u64v(13, prefix[1])
                .u32v(14, desc ? 1 : 0).buf(15, better).buf(16, equal).u32v(17, static_cast<u32>(b))
                .u32v(18, static_cast<u32>(k - b)).buf(19, o.keys).buf(20, o_null).buf(21, o.lo).buf(22, o.hi)
                .buf(23, o.cnt).buf(24, o.cstar).buf(25, o.mn).buf(26, o.mx).tg(2 * kScanTg).run(blocks);
            kernel_ms += call.finish("exact group by: device filter");
            kept = k;
        }
    }
    GroupByResidentResult r = collect_groups(o, *o_null, kept, true, runs.rows);
    if (filter.topk != 0 && r.keys.size() >= 2) {
        // The final order and its tie-breaks, as the host filter gives them.
        GroupByFilter order;
        // topk equals the number of groups present, so this pass sorts and drops none; HAVING is
        // left unset as it has been applied.
        order.topk = r.keys.size();
        order.desc = filter.desc;
        order.agg = filter.agg;
        order.output_mask = 63;
        apply_group_filter_host(r, order, FilterAgg::Exact, cap, name);
    }
    // Set after the ordering pass, so the number of groups before HAVING or top-k is what the
    // caller sees.
    r.groups_before_filter = before;
    return r;
}

namespace {

// The checks every exact entry makes of its columns; columns read through an
// index vector are checked against it and counted by its rows.
struct ExactInputs {
    const MetalResidentColumn* keys = nullptr;
    std::vector<ExactColumn> payloads;
};

// A null column asks for COUNT(*) alone; a null index means the column is already in row order.
struct PayloadRef {
    const ResidentColumn* column;
    const ResidentColumn* index;
};

// Hands back the row count the column has for the statement: a column of 100 rows read through an
// index of 1000 counts as 1000.
const MetalResidentColumn* index_of(MetalAggregator& agg, const ResidentColumn* index,
                                    const MetalResidentColumn& column, const std::string& name, const char* what,
                                    u64& rows) {
    if (index == nullptr) {
        rows = column.rows();
        return nullptr;
    }
    const MetalResidentColumn* ix = as_metal(*index);
    if (ix == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal index vector)");
    agg.check_index(*ix, column, name, what);
    rows = ix->rows();
    return ix;
}

ExactInputs check_exact_inputs(MetalAggregator& agg, const ResidentColumn& keys,
                               const std::vector<PayloadRef>& payloads, const char* payload_word,
                               const Predicate* preds, u64 n_preds, const GroupByFilter& filter,
                               const std::string& name) {
    ExactInputs in;
    in.keys = &metal_i64(keys);
    for (const PayloadRef& p : payloads) {
        if (p.column == nullptr) {
            // The empty entry keeps later payloads at their own positions, since payload, minmax
            // flag and slots are paired by number.
            in.payloads.push_back({});
            continue;
        }
        const MetalResidentColumn& pay = metal_i64(*p.column);
        u64 rows = 0;
        const MetalResidentColumn* ix = index_of(agg, p.index, pay, name, payload_word, rows);
        if (rows != in.keys->rows()) throw std::runtime_error(name + ": keys and vals row counts differ");
        in.payloads.push_back({&pay, ix});
    }
    for (u64 i = 0; i < n_preds; ++i) {
        if (preds[i].column == nullptr) throw std::runtime_error(name + ": predicate without a column");
        const MetalResidentColumn* column = as_metal(*preds[i].column);
        if (column == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal predicate column)");
        u64 rows = 0;
        index_of(agg, preds[i].index, *column, name, "a predicate column", rows);
        if (rows != in.keys->rows())
            throw std::runtime_error(name + ": predicate column row count differs from the keys");
    }
    // Positions are passed as 32-bit values, and below this limit rounding up by 63 still fits in
    // 32 bits.
    if (in.keys->rows() >= (u64{1} << 32) - 64) throw std::runtime_error(name + ": > 2^32-64 rows unsupported");
    if (filter.active() && static_cast<u8>(filter.agg) >= 5)
        throw std::runtime_error("groupby_exact_resident: HAVING / top-k on avg is not on the device path");
    return in;
}

// A filter on min or max needs them computed even when the output does not list them; the flag
// reaches direct_runs, where it decides whether the slab computes them.
bool filter_reads_minmax(const GroupByFilter& filter) {
    return filter.active() && (filter.agg == GroupByFilter::Agg::Min || filter.agg == GroupByFilter::Agg::Max);
}

constexpr u32 kMinMaxBits = GroupByFilter::OutMin | GroupByFilter::OutMax;

// A column read through an index vector, gathered into row order; the copy
// lives in `gathered` for the call.
const ResidentColumn* resolve_index(MetalAggregator& agg, const ResidentColumn& column, const ResidentColumn* index,
                                    const std::string& name, const char* what,
                                    std::vector<std::unique_ptr<MetalResidentColumn>>& gathered, double& ms) {
    // No index means no copy: the caller's own column is returned. Otherwise the result is owned
    // by gathered, which must outlive its use.
    if (index == nullptr) return &column;
    const MetalResidentColumn* source = as_metal(column);
    if (source == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal/i64)");
    const MetalResidentColumn* ix = as_metal(*index);
    if (ix == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal index vector)");
    agg.check_index(*ix, *source, name, what);
    gathered.push_back(agg.materialise_indexed(*source, *ix, name, what, ms));
    return gathered.back().get();
}

} // namespace

GroupByResidentResult MetalAggregator::groupby_exact_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                              u64 max_groups, const GroupByFilter& filter) {
    return exact_single(keys, vals, nullptr, 0, max_groups, filter, "groupby_exact_resident");
}

GroupByResidentResult MetalAggregator::groupby_exact_masked_resident(const ResidentColumn& keys,
                                                                     const ResidentColumn* vals,
                                                                     const Predicate* preds, u64 n_preds,
                                                                     u64 max_groups, const GroupByFilter& filter) {
    return exact_single(keys, vals, preds, n_preds, max_groups, filter, "groupby_exact_masked_resident");
}

GroupByResidentResult MetalAggregator::exact_single(const ResidentColumn& keys, const ResidentColumn* vals,
                                                    const Predicate* preds, u64 n_preds, u64 max_groups,
                                                    const GroupByFilter& filter, const std::string& name) {
    const auto started = SteadyClock::now();
    double kernel_ms = 0;
    // A null vals becomes one count-only payload, so payload 0 exists in either case.
    const ExactInputs in = check_exact_inputs(*this, keys, {{vals, nullptr}}, "the payload", preds, n_preds, filter, name);
    // An output mask of 0 asks for every column.
    const bool minmax = filter.output_mask == 0 || (filter.output_mask & kMinMaxBits) != 0 || filter_reads_minmax(filter);
    const ExactRuns runs = exact_runs(*in.keys, in.payloads, {minmax}, preds, n_preds, name, kernel_ms);
    GroupByResidentResult r;
    r.rows_in = runs.rows;
    if (runs.rows != 0) r = exact_pass(runs, 0, filter, max_groups, name, kernel_ms);
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

std::vector<GroupByResidentResult> MetalAggregator::groupby_exact_masked_multi(
    const ResidentColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi";
    // This entry point takes plain columns; exact_multi itself accepts indexed payloads and
    // predicates, so they are turned away here.
    reject_index_vectors(name, payloads, n_payloads, preds, n_preds);
    return exact_multi(keys, payloads, n_payloads, filter_payload, preds, n_preds, max_groups, filter, name, 0);
}

std::vector<GroupByResidentResult> MetalAggregator::groupby_exact_masked_multi_indexed(
    const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi_indexed";
    if (keys.column == nullptr) throw std::runtime_error(name + ": no key column");
    double ms = 0;
    std::vector<std::unique_ptr<MetalResidentColumn>> gathered;
    auto resolve = [&](const ResidentColumn& column, const ResidentColumn* index, const char* what) {
        return resolve_index(*this, column, index, name, what, gathered, ms);
    };
    // The key alone is gathered at once, because both paths group on a column in row order. The
    // copy is new for this call, so a group id lane built on it goes with it at return.
    const ResidentColumn* key = resolve(*keys.column, keys.index, "the keys");
    return exact_multi(*key, payloads, n_payloads, filter_payload, preds, n_preds, max_groups, filter, name, ms);
}

// Runs the grouping once for all payloads, then lets run_multi_payload ask for each pass over the
// shared ExactRuns. A kernel_ms passed in, such as the time spent gathering the key, is the
// starting value of the total.
std::vector<GroupByResidentResult> MetalAggregator::exact_multi(const ResidentColumn& keys, const MultiPayload* payloads,
                                                                u64 n_payloads, u64 filter_payload,
                                                                const Predicate* preds, u64 n_preds, u64 max_groups,
                                                                const GroupByFilter& filter, const std::string& name,
                                                                double kernel_ms) {
    const auto started = SteadyClock::now();
    if (payloads == nullptr || n_payloads == 0) throw std::runtime_error(name + ": no payload columns");
    std::vector<PayloadRef> columns;
    std::vector<bool> minmax;
    for (u64 k = 0; k < n_payloads; ++k) {
        if (payloads[k].column == nullptr) throw std::runtime_error(name + ": payload without a column");
        columns.push_back({payloads[k].column, payloads[k].index});
        // Min and max are computed for a payload that outputs them or that the filter tests.
        minmax.push_back((payloads[k].output_mask & kMinMaxBits) != 0 ||
                         (k == filter_payload && filter_reads_minmax(filter)));
    }
    const ExactInputs in = check_exact_inputs(*this, keys, columns, "a payload", preds, n_preds, filter, name);
    const ExactRuns runs = exact_runs(*in.keys, in.payloads, minmax, preds, n_preds, name, kernel_ms);
    auto out = run_multi_payload(name, payloads, n_payloads, filter_payload, filter,
                                 [&](const MultiPayload& payload, const GroupByFilter& pass_filter) {
                                     // The payload number comes from its address, so the reference
                                     // must be to an element of the caller's array; a copy would
                                     // give a wrong index.
                                     const size_t p = static_cast<size_t>(&payload - payloads);
                                     if (runs.rows == 0) {
                                         GroupByResidentResult empty;
                                         empty.rows_in = 0;
                                         return empty;
                                     }
                                     return exact_pass(runs, p, pass_filter, max_groups, name, kernel_ms);
                                 });
    // The times cover the shared work and are reported once, on the filtered payload or, without a
    // filter, on the first.
    GroupByResidentResult& first = out[filter.active() ? filter_payload : 0];
    first.kernel_ms = kernel_ms;
    first.wall_ms = ms_since(started);
    return out;
}

} // namespace tavix::metal
