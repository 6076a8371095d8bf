// The CPU backend's grouped aggregation: one pass over the key column's group
// ids (its GroupIndex, built once per column) and the payload, fanned out over
// row ranges where the order of additions cannot change the answer. Groups
// come out in ascending key order, the exact engine's NULL-key group last.

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/cpu_lane.hpp"
#include "backends/cpu/group_index.hpp"
#include "backends/cpu/masked_scan.hpp"
#include "backends/cpu/parallel_chunks.hpp"
#include "backends/cpu/predicate_eval.hpp"
#include "backends/cpu/scratch_pool.hpp"
#include "core/group_filter.hpp"
#include "core/large_pages.hpp"
#include "core/multi_payload.hpp"
#include "core/stopwatch.hpp"
#include "core/sum128.hpp"

namespace tavix {

namespace {

using Clock = SteadyClock;

// Above this many groups the accumulators leave the caches.
constexpr u64 kPartitionGroups = u64{1} << 15;

// One payload's aggregates in one group (the group's row count is kept apart).
struct ExactAcc {
    Sum128 sum;
    i64 count = 0;
    i64 min = INT64_MAX, max = INT64_MIN;

    void add(i64 v) {
        sum.add(v);
        ++count;
        min = std::min(min, v);
        max = std::max(max, v);
    }
    void merge(const ExactAcc& o) {
        sum.merge(o.sum);
        count += o.count;
        min = std::min(min, o.min);
        max = std::max(max, o.max);
    }
};

// The same while a run adds fewer than 2^31 rows: the sums of the values'
// high and low 32-bit halves, two plain additions per row instead of a carry.
// A lane whose every group sum provably fits 64 bits ("narrow") adds into
// `low` alone. Lanes without NULLs and row indexes skip `count`: it is the
// group's row count.
// What a lane's readers need of it: bits of `Need`. A min or max nobody
// reads costs as much as the sum; a lane read for its count alone keeps its
// count (every pass does), and a lane nobody reads is not added at all.
enum Need : unsigned { kNeedSum = 1, kNeedMin = 2, kNeedMax = 4, kNeedCount = 8, kNeedAll = 15 };
constexpr unsigned kNeedValues = kNeedSum | kNeedMin | kNeedMax;

struct SplitAcc {
    i64 high = 0;
    u64 low = 0;
    i64 count = 0;
    i64 min = INT64_MAX, max = INT64_MIN;

    template <unsigned N = kNeedAll>
    void add_split(i64 v) {
        if constexpr ((N & kNeedSum) != 0) {
            high += v >> 32;
            low += static_cast<u64>(v) & 0xffffffffu;
        }
        extremes<N>(v);
    }
    template <unsigned N = kNeedAll>
    void add_narrow(i64 v) {
        if constexpr ((N & kNeedSum) != 0) low += static_cast<u64>(v);
        extremes<N>(v);
    }
    // A branch rather than a conditional move: past a group's first rows a new
    // extreme is rare, and the predicted branch saves the store.
    template <unsigned N>
    void extremes(i64 v) {
        if constexpr ((N & kNeedMin) != 0)
            if (v < min) min = v;
        if constexpr ((N & kNeedMax) != 0)
            if (v > max) max = v;
    }
    void fold_into(ExactAcc& a, bool narrow) const {
        const __int128 part = narrow ? static_cast<__int128>(static_cast<i64>(low))
                                     : static_cast<__int128>(high) * (static_cast<__int128>(1) << 32) +
                                           static_cast<__int128>(low);
        a.merge({{static_cast<u64>(part), static_cast<i64>(part >> 64)}, count, min, max});
    }
};

// How the block kernel adds one payload lane.
struct LanePlan {
    const Lane* lane = nullptr;
    bool narrow = false; // every group sum fits 64 bits
    bool dense = false;  // no NULLs, no row index: count = rows
    const PackedLane* packed = nullptr; // read instead of the words; sums over value - base
    // A packed lane with NULLs (and no row index) whose count holds minus its
    // NULL rows, the group's rows added at the end: NULLs are the rare case.
    bool minus_nulls = false;
    unsigned need = kNeedAll;
};

// A plan for a lane read in the order of its own rows.
LanePlan plan_lane(const Lane& lane, u64 rows) {
    LanePlan plan;
    plan.lane = &lane;
    plan.dense = lane.index == nullptr && lane.column->validity() == nullptr;
    if (lane.index == nullptr) plan.packed = lane.column->packed();
    const CpuResidentColumn::Bounds b = lane.column->value_bounds();
    const __int128 widest = std::max(-static_cast<__int128>(b.min), static_cast<__int128>(b.max));
    // Packed values are below 2^32, and a run adds fewer than 2^30 of them.
    plan.narrow = plan.packed != nullptr || widest * static_cast<__int128>(rows) < (static_cast<__int128>(1) << 63);
    return plan;
}

// A packed lane's aggregates were taken over value - base: adds the base back.
void unpack(ExactAcc& a, const LanePlan& plan) {
    if (plan.packed == nullptr || a.count == 0) return;
    const i64 base = plan.packed->base;
    const __int128 shift = static_cast<__int128>(a.count) * base;
    a.sum.merge({static_cast<u64>(shift), static_cast<i64>(shift >> 64)});
    a.min += base;
    a.max += base;
}

// Per slot (each group, then the NULL slot): rows, and each payload's aggregates.
// Large-page storage: with a million groups these are tens of megabytes a
// call, and a 4 KiB page fault each would cost more than the pass.
template <class T>
using SlotVector = std::vector<T, LargePageAllocator<T>>;

struct Grouped {
    SlotVector<i64> stars;
    std::vector<SlotVector<ExactAcc>> lanes;
};

// What was not taken reads as zero, not as a sentinel (nor one moved by a base).
void zero_untaken(SlotVector<ExactAcc>& lane, unsigned need) {
    for (ExactAcc& a : lane) {
        if ((need & kNeedMin) == 0) a.min = 0;
        if ((need & kNeedMax) == 0) a.max = 0;
    }
}

// Rows of one run of the block kernel: few enough that SplitAcc stays exact.
constexpr u64 kSplitRun = u64{1} << 30;

// Where the block kernel adds: SplitAccs, one a group.
struct RowAcc {
    SplitAcc* a;
    template <unsigned N, bool Narrow>
    void add(u64 g, i64 v) const {
        if constexpr (Narrow) a[g].template add_narrow<N>(v);
        else a[g].template add_split<N>(v);
    }
    void counted(u64 g, i64 d) const { a[g].count += d; }
};

// One lane's accumulators over many groups, a field to an array: a pass that
// takes only sums or only maxima walks one array of 8 bytes a group, which
// stays in the first-level cache where SplitAcc's 40 would not.
struct SlotArrays {
    std::vector<i64> high, count, min, max;
    std::vector<u64> low;

    SlotArrays(u64 slots, unsigned need, bool narrow)
        : high((need & kNeedSum) != 0 && !narrow ? slots : 0, 0), count(slots, 0),
          min((need & kNeedMin) != 0 ? slots : 0, INT64_MAX), max((need & kNeedMax) != 0 ? slots : 0, INT64_MIN),
          low((need & kNeedSum) != 0 ? slots : 0, 0) {}
    SplitAcc at(u64 g) const {
        SplitAcc a;
        if (!high.empty()) a.high = high[g];
        if (!low.empty()) a.low = low[g];
        a.count = count[g];
        if (!min.empty()) a.min = min[g];
        if (!max.empty()) a.max = max[g];
        return a;
    }
};

struct ArrayAcc {
    i64* high;
    u64* low;
    i64* count;
    i64* min;
    i64* max;

    explicit ArrayAcc(SlotArrays& s)
        : high(s.high.data()), low(s.low.data()), count(s.count.data()), min(s.min.data()), max(s.max.data()) {}
    template <unsigned N, bool Narrow>
    void add(u64 g, i64 v) const {
        if constexpr ((N & kNeedSum) != 0) {
            if constexpr (Narrow) {
                low[g] += static_cast<u64>(v);
            } else {
                high[g] += v >> 32;
                low[g] += static_cast<u64>(v) & 0xffffffffu;
            }
        }
        // A branch, as in SplitAcc: past a group's first rows a new extreme is rare.
        if constexpr ((N & kNeedMin) != 0)
            if (v < min[g]) min[g] = v;
        if constexpr ((N & kNeedMax) != 0)
            if (v > max[g]) max[g] = v;
    }
    void counted(u64 g, i64 d) const { count[g] += d; }
};

// Calls f(r) for each NULL row r of [begin, end) (end > begin), a word at a time.
template <class F>
void for_null_rows(const u64* validity, u64 begin, u64 end, F f) {
    for (u64 w = begin >> 6; w <= (end - 1) >> 6; ++w) {
        u64 missing = ~validity[w];
        if (missing == 0) continue;
        const u64 first = w << 6;
        if (first < begin) missing &= ~u64{0} << (begin - first);
        if (end - first < 64) missing &= (u64{1} << (end - first)) - 1;
        for (; missing != 0; missing &= missing - 1) f(first + static_cast<u64>(std::countr_zero(missing)));
    }
}

// A packed lane's NULL rows hold 0, which adds nothing to a sum and is never
// above a value of its group (a group without values never shows its
// maximum): such passes add every row and take the NULL rows' counts back
// after. A minimum must skip them.
constexpr bool nulls_addable(unsigned need) { return (need & kNeedMin) == 0; }

// Whether a pass taking N adds every row of the plan's packed lane unread by
// validity (NULL rows, if any, uncounted after).
template <unsigned N>
bool adds_every_row(const LanePlan& plan) {
    return plan.packed != nullptr && (plan.dense || (plan.minus_nulls && nulls_addable(N)));
}

// The aggregates a pass takes for what its readers need: the needs have a
// kernel each where a min or max costs as much as the sum; other
// combinations take every one.
constexpr unsigned taken(unsigned need) {
    const unsigned values = need & kNeedValues;
    return values == 0 || values == kNeedSum || values == kNeedMin || values == kNeedMax ||
                   values == (kNeedSum | kNeedMax)
               ? values
               : kNeedAll & kNeedValues;
}

// Adds one lane's values of n rows into `acc`; row(i) and group(i) name the i-th.
template <unsigned N, class Acc, class Row, class Group>
void add_lane_needing(const LanePlan& plan, Acc acc, u64 n, Row row, Group group) {
    const Lane& lane = *plan.lane;
    const i64* data = lane.column->i64_data();
    const u64* validity = lane.column->validity();
    if (plan.packed != nullptr) {
        with_packed(*plan.packed, [&](const auto* values) {
            if (adds_every_row<N>(plan)) {
#pragma GCC unroll 4
                for (u64 i = 0; i < n; ++i) acc.template add<N, true>(group(i), static_cast<i64>(values[row(i)]));
                if (!plan.dense)
                    for (u64 i = 0; i < n; ++i)
                        if (!row_valid(validity, row(i))) acc.counted(group(i), -1);
                return;
            }
            if (plan.minus_nulls) {
                for (u64 i = 0; i < n; ++i) {
                    const u64 p = row(i);
                    if (row_valid(validity, p)) acc.template add<N, true>(group(i), static_cast<i64>(values[p]));
                    else acc.counted(group(i), -1);
                }
                return;
            }
            for (u64 i = 0; i < n; ++i) {
                const u64 p = row(i);
                if (!row_valid(validity, p)) continue;
                acc.counted(group(i), 1);
                acc.template add<N, true>(group(i), static_cast<i64>(values[p]));
            }
        });
        return;
    }
    if (plan.dense) {
        if (plan.narrow)
            for (u64 i = 0; i < n; ++i) acc.template add<N, true>(group(i), data[row(i)]);
        else
            for (u64 i = 0; i < n; ++i) acc.template add<N, false>(group(i), data[row(i)]);
        return;
    }
    for (u64 i = 0; i < n; ++i) {
        u64 p = row(i);
        if (lane.index != nullptr ? !lane.physical(p, p) : !row_valid(validity, p)) continue;
        const u64 g = group(i);
        acc.counted(g, 1);
        if (plan.narrow) acc.template add<N, true>(g, data[p]);
        else acc.template add<N, false>(g, data[p]);
    }
}

// Calls f with taken(need) as a constant of its type.
template <class F>
void with_taken(unsigned need, F&& f) {
    switch (taken(need)) {
    case 0: f(std::integral_constant<unsigned, 0>{}); return;
    case kNeedSum: f(std::integral_constant<unsigned, kNeedSum>{}); return;
    case kNeedMin: f(std::integral_constant<unsigned, kNeedMin>{}); return;
    case kNeedMax: f(std::integral_constant<unsigned, kNeedMax>{}); return;
    case kNeedSum | kNeedMax: f(std::integral_constant<unsigned, kNeedSum | kNeedMax>{}); return;
    default: f(std::integral_constant<unsigned, kNeedValues>{}); return;
    }
}

template <class Acc, class Row, class Group>
void add_lane(const LanePlan& plan, Acc acc, u64 n, Row row, Group group) {
    with_taken(plan.need, [&](auto need) { add_lane_needing<decltype(need)::value>(plan, acc, n, row, group); });
}

// The rows [begin, end) of one lane, row r into group ids[r]: the pass
// without WHERE terms or row indexes, its rows contiguous.
template <unsigned N, class Id>
void add_rows_needing(const LanePlan& plan, ArrayAcc acc, u64 begin, u64 end, const Id* ids) {
    if (!adds_every_row<N>(plan)) {
        add_lane_needing<N>(plan, acc, end - begin, [begin](u64 i) { return begin + i; },
                            [begin, ids](u64 i) { return static_cast<u64>(ids[begin + i]); });
        return;
    }
    with_packed(*plan.packed, [&](const auto* values) {
#pragma GCC unroll 4
        for (u64 r = begin; r < end; ++r) acc.template add<N, true>(ids[r], static_cast<i64>(values[r]));
    });
    if (!plan.dense) for_null_rows(plan.lane->column->validity(), begin, end, [&](u64 r) { acc.counted(ids[r], -1); });
}

template <class Id>
void add_rows(const LanePlan& plan, ArrayAcc acc, u64 begin, u64 end, const Id* ids) {
    with_taken(plan.need, [&](auto need) { add_rows_needing<decltype(need)::value>(plan, acc, begin, end, ids); });
}

// One block's selected rows of one lane into a single group, its running
// aggregates kept in registers rather than in a table.
template <bool Dense, bool Narrow, class V>
void add_selected(const V* values, const u64* validity, u64 b, const u32* sel, u64 m, SplitAcc& out) {
    i64 high = 0, count = 0, lo = out.min, hi = out.max;
    u64 low = 0;
    for (u64 i = 0; i < m; ++i) {
        const u64 p = b + sel[i];
        if constexpr (!Dense) {
            if (!row_valid(validity, p)) continue;
            ++count;
        }
        const i64 v = static_cast<i64>(values[p]);
        if constexpr (Narrow) {
            low += static_cast<u64>(v);
        } else {
            high += v >> 32;
            low += static_cast<u64>(v) & 0xffffffffu;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    out.high += high;
    out.low += low;
    out.count += count;
    out.min = lo;
    out.max = hi;
}

void add_selected(const LanePlan& plan, SplitAcc& out, u64 b, const u32* sel, u64 m) {
    const Lane& lane = *plan.lane;
    const u64* validity = lane.column->validity();
    if (lane.index != nullptr) {
        add_lane(plan, RowAcc{&out}, m, [&](u64 i) { return b + sel[i]; }, [](u64) { return u64{0}; });
        return;
    }
    if (plan.packed != nullptr) {
        with_packed(*plan.packed, [&](const auto* values) {
            if (plan.dense) add_selected<true, true>(values, validity, b, sel, m, out);
            else add_selected<false, true>(values, validity, b, sel, m, out);
        });
        return;
    }
    if (plan.dense) add_selected<true, false>(lane.column->i64_data(), validity, b, sel, m, out);
    else add_selected<false, false>(lane.column->i64_data(), validity, b, sel, m, out);
}

// One chunk of rows: the selected rows of each block, their groups, then each
// payload lane's values added lane by lane. Without WHERE terms and row
// indexes the group sizes are the index's own, and are not counted again,
// and the lanes read their groups straight from the ids.
template <class Id, bool KeyDirect, bool CountRows>
void grouped_chunk(u64 begin, u64 end, const Id* ids, const Lane& key_lane, const std::vector<LanePlan>& plans,
                   const std::vector<BoundPredicate>& preds, u64 null_slot, i64* stars, std::vector<SlotArrays>& acc) {
    const u64* kindex = KeyDirect ? nullptr : key_lane.index->words();
    const u64* kindex_valid = KeyDirect ? nullptr : key_lane.index->validity();
    auto direct_lane = [&](const LanePlan& plan) {
        return KeyDirect && !CountRows && preds.empty() && plan.lane->index == nullptr;
    };
    bool all_direct = KeyDirect && !CountRows && preds.empty();
    for (size_t k = 0; k < plans.size(); ++k) {
        all_direct = all_direct && direct_lane(plans[k]);
        if (direct_lane(plans[k])) add_rows(plans[k], ArrayAcc(acc[k]), begin, end, ids);
    }
    if (all_direct) return;
    u32 sel[kSelectBlock];
    u32 group[kSelectBlock];
    for (u64 b = begin; b < end; b += kSelectBlock) {
        const u64 n = select_block(preds, b, std::min(end, b + kSelectBlock), sel);
        for (u64 i = 0; i < n; ++i) {
            const u64 r = b + sel[i];
            if constexpr (KeyDirect) group[i] = static_cast<u32>(ids[r]);
            else group[i] = static_cast<u32>(row_valid(kindex_valid, r) ? ids[kindex[r]] : null_slot);
            if constexpr (CountRows) ++stars[group[i]];
        }
        for (size_t k = 0; k < plans.size(); ++k)
            if (!direct_lane(plans[k]))
                add_lane(plans[k], ArrayAcc(acc[k]), n, [b, &sel](u64 i) { return b + sel[i]; },
                         [&group](u64 i) { return static_cast<u64>(group[i]); });
    }
}

template <class Id>
Grouped grouped_blocks(const Id* ids, const Lane& key_lane, const std::vector<Lane>& vals, const std::vector<unsigned>& needs,
                       const std::vector<BoundPredicate>& preds, u64 slots, const std::vector<i64>& rows_per_group) {
    struct Part {
        std::vector<i64> stars;
        std::vector<SlotArrays> acc;
    };
    const u64 n = key_lane.rows;
    std::vector<LanePlan> plans(vals.size());
    for (size_t k = 0; k < vals.size(); ++k) {
        plans[k] = plan_lane(vals[k], n);
        plans[k].minus_nulls = plans[k].packed != nullptr && !plans[k].dense;
        plans[k].need = needs[k];
    }
    const bool count_rows = !preds.empty() || key_lane.index != nullptr;
    Grouped out;
    out.stars.assign(slots, 0);
    out.lanes.resize(vals.size());
    for (auto& lane : out.lanes) lane.resize(slots);
    for (u64 base = 0; base < n; base += kSplitRun) {
        const u64 run = std::min(kSplitRun, n - base);
        auto parts = parallel_chunks<Part>(run, [&](u64 begin, u64 end) {
            Part p;
            if (count_rows) p.stars.assign(slots, 0);
            for (const LanePlan& plan : plans) p.acc.emplace_back(slots, taken(plan.need), plan.narrow);
            const u64 from = base + begin, to = base + end;
            if (key_lane.index != nullptr)
                grouped_chunk<Id, false, true>(from, to, ids, key_lane, plans, preds, slots - 1, p.stars.data(), p.acc);
            else if (count_rows)
                grouped_chunk<Id, true, true>(from, to, ids, key_lane, plans, preds, slots - 1, p.stars.data(), p.acc);
            else
                grouped_chunk<Id, true, false>(from, to, ids, key_lane, plans, preds, slots - 1, nullptr, p.acc);
            return p;
        });
        for (const Part& p : parts) {
            if (count_rows)
                for (u64 g = 0; g < slots; ++g) out.stars[g] += p.stars[g];
            for (size_t k = 0; k < vals.size(); ++k)
                for (u64 g = 0; g < slots; ++g) p.acc[k].at(g).fold_into(out.lanes[k][g], plans[k].narrow);
        }
    }
    if (!count_rows) std::copy(rows_per_group.begin(), rows_per_group.end(), out.stars.begin());
    for (size_t k = 0; k < vals.size(); ++k) {
        if (plans[k].dense)
            for (u64 g = 0; g < slots; ++g) out.lanes[k][g].count = out.stars[g];
        if (plans[k].minus_nulls)
            for (u64 g = 0; g < slots; ++g) out.lanes[k][g].count += out.stars[g];
        zero_untaken(out.lanes[k], plans[k].need);
        for (ExactAcc& a : out.lanes[k]) unpack(a, plans[k]);
    }
    return out;
}

// Many groups: the selected rows are first split by group range, in row
// order, into partitions whose accumulators fit the caches; each partition is
// then aggregated on its own. At most 1,024 partitions: the split writes to
// each partition's end at once, and more of them than the caches and the
// TLB hold costs more than larger partitions do.
constexpr unsigned kPartitionBits = 10;

// Visits the rows of [begin, end) that pass every term, as (row, group).
template <class Id, bool KeyDirect, class Visit>
void for_selected(u64 begin, u64 end, const Id* ids, const Lane& key_lane, const std::vector<BoundPredicate>& preds,
                  u64 null_slot, Visit visit) {
    const u64* kindex = KeyDirect ? nullptr : key_lane.index->words();
    const u64* kindex_valid = KeyDirect ? nullptr : key_lane.index->validity();
    auto group_of = [&](u64 r) -> u64 {
        if constexpr (KeyDirect) return ids[r];
        return row_valid(kindex_valid, r) ? ids[kindex[r]] : null_slot;
    };
    if (preds.empty()) {
        for (u64 r = begin; r < end; ++r) visit(r, group_of(r));
        return;
    }
    u32 sel[kSelectBlock];
    for (u64 b = begin; b < end; b += kSelectBlock) {
        const u64 n = select_block(preds, b, std::min(end, b + kSelectBlock), sel);
        for (u64 i = 0; i < n; ++i) visit(b + sel[i], group_of(b + sel[i]));
    }
}

// What a routed row carries, and how a partition adds it: the group alone,
// the group with a word that may be NULL, or the group with a packed value of
// a lane without NULLs (half the bytes; summed as value - base and unpacked).
struct RouteGroups {
    struct Entry {
        u32 group;
    };
    Entry make(u64, u64 g) const { return {static_cast<u32>(g)}; }
    static u32 group_of(const Entry& e) { return e.group; }
    void add(const Entry&, ExactAcc*) const {}
};

template <bool ValDirect>
struct RouteWords {
    struct Entry {
        u32 group;
        u32 has_value;
        i64 value;
    };
    const Lane* lane;
    const i64* data;
    const u64* validity;
    bool extremes; // min and max read: the same for every row, a predicted branch
    RouteWords(const Lane& l, bool extremes_read)
        : lane(&l), data(l.column->i64_data()), validity(l.column->validity()), extremes(extremes_read) {}
    Entry make(u64 r, u64 g) const {
        Entry e{static_cast<u32>(g), 0, 0};
        u64 p = r;
        bool ok;
        if constexpr (ValDirect) ok = row_valid(validity, r);
        else ok = lane->physical(r, p);
        if (ok) e.has_value = 1, e.value = data[p];
        return e;
    }
    static u32 group_of(const Entry& e) { return e.group; }
    void add(const Entry& e, ExactAcc* acc) const {
        if (!e.has_value) return;
        ExactAcc& a = acc[e.group];
        if (extremes) {
            a.add(e.value);
        } else {
            a.sum.add(e.value);
            ++a.count;
        }
    }
};

// A packed lane's NULL rows (Nullable) carry the top bit of their group,
// which is then below 2^31: eight bytes a row rather than RouteWords' sixteen.
template <class T, bool Nullable>
struct RoutePacked {
    struct Entry {
        u32 group;
        u32 value;
    };
    static constexpr u32 kNoValue = u32{1} << 31;
    const T* values;
    const u64* validity;
    bool extremes;
    Entry make(u64 r, u64 g) const {
        u32 group = static_cast<u32>(g);
        if constexpr (Nullable) group |= row_valid(validity, r) ? 0 : kNoValue;
        return {group, static_cast<u32>(values[r])};
    }
    static u32 group_of(const Entry& e) { return Nullable ? e.group & ~kNoValue : e.group; }
    void add(const Entry& e, ExactAcc* acc) const {
        if constexpr (Nullable)
            if ((e.group & kNoValue) != 0) return;
        ExactAcc& a = acc[e.group];
        a.sum.add(static_cast<i64>(e.value));
        ++a.count;
        if (extremes) {
            a.min = std::min<i64>(a.min, e.value);
            a.max = std::max<i64>(a.max, e.value);
        }
    }
};

// Two passes per chunk: count the rows of each partition, then write them to
// their places in one buffer (chunk after chunk within a partition, so each
// partition keeps row order).
template <class Id, bool KeyDirect, class Route>
Grouped exact_routed(const Id* ids, const Lane& key_lane, const Route& route, bool has_vals,
                     const std::vector<BoundPredicate>& preds, u64 slots) {
    using Entry = typename Route::Entry;
    const u64 n = key_lane.rows;
    const unsigned bits = static_cast<unsigned>(std::bit_width(slots - 1));
    const unsigned shift = bits > kPartitionBits ? bits - kPartitionBits : 0;
    const u64 partitions = ((slots - 1) >> shift) + 1;
    const u64 null_slot = slots - 1;
    const std::vector<ChunkRange> plan = fan_out_plan(n, host_threads());
    std::vector<std::vector<u64>> counts(plan.size());
    parallel_tasks(plan.size(), [&](u64 c) {
        std::vector<u64>& count = counts[c];
        count.assign(partitions, 0);
        for_selected<Id, KeyDirect>(plan[c].begin, plan[c].end, ids, key_lane, preds, null_slot,
                                    [&](u64, u64 g) { ++count[g >> shift]; });
    });
    std::vector<u64> part_begin(partitions + 1, 0);
    std::vector<std::vector<u64>> at(plan.size(), std::vector<u64>(partitions, 0));
    u64 total = 0;
    for (u64 p = 0; p < partitions; ++p) {
        part_begin[p] = total;
        for (size_t c = 0; c < plan.size(); ++c) {
            at[c][p] = total;
            total += counts[c][p];
        }
    }
    part_begin[partitions] = total;
    const ScratchLease lease = lease_scratch(total * sizeof(Entry));
    Entry* routed = lease.as<Entry>();
    parallel_tasks(plan.size(), [&](u64 c) {
        std::vector<u64>& next = at[c];
        for_selected<Id, KeyDirect>(plan[c].begin, plan[c].end, ids, key_lane, preds, null_slot,
                                    [&](u64 r, u64 g) { routed[next[g >> shift]++] = route.make(r, g); });
    });
    Grouped out;
    out.stars.assign(slots, 0);
    out.lanes.resize(has_vals ? 1 : 0);
    for (auto& lane : out.lanes) lane.resize(slots);
    i64* stars = out.stars.data();
    ExactAcc* acc = has_vals ? out.lanes[0].data() : nullptr;
    parallel_tasks(partitions, [&](u64 p) {
        for (u64 i = part_begin[p]; i < part_begin[p + 1]; ++i) {
            const Entry& e = routed[i];
            ++stars[Route::group_of(e)];
            route.add(e, acc);
        }
    });
    return out;
}

template <class Id, bool KeyDirect>
Grouped exact_partitioned(const Id* ids, const Lane& key_lane, const Lane* val_lane, unsigned need,
                          const std::vector<BoundPredicate>& preds, u64 slots) {
    if (val_lane == nullptr) return exact_routed<Id, KeyDirect>(ids, key_lane, RouteGroups{}, false, preds, slots);
    const bool extremes = (need & (kNeedMin | kNeedMax)) != 0;
    Grouped out;
    const LanePlan plan = plan_lane(*val_lane, key_lane.rows);
    if (val_lane->index != nullptr) {
        out = exact_routed<Id, KeyDirect>(ids, key_lane, RouteWords<false>(*val_lane, extremes), true, preds, slots);
    } else if (plan.packed == nullptr || (!plan.dense && slots > RoutePacked<u32, true>::kNoValue)) {
        out = exact_routed<Id, KeyDirect>(ids, key_lane, RouteWords<true>(*val_lane, extremes), true, preds, slots);
    } else {
        const u64* validity = val_lane->column->validity();
        out = with_packed(*plan.packed, [&](const auto* values) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
            if (plan.dense)
                return exact_routed<Id, KeyDirect>(ids, key_lane, RoutePacked<T, false>{values, nullptr, extremes}, true,
                                                   preds, slots);
            return exact_routed<Id, KeyDirect>(ids, key_lane, RoutePacked<T, true>{values, validity, extremes}, true,
                                               preds, slots);
        });
        zero_untaken(out.lanes[0], need);
        for (ExactAcc& a : out.lanes[0]) unpack(a, plan);
        return out;
    }
    zero_untaken(out.lanes[0], need);
    return out;
}

template <class Id>
Grouped exact_partitioned(const Id* ids, const Lane& key_lane, const Lane* val_lane, unsigned need,
                          const std::vector<BoundPredicate>& preds, u64 slots) {
    return key_lane.index == nullptr ? exact_partitioned<Id, true>(ids, key_lane, val_lane, need, preds, slots)
                                     : exact_partitioned<Id, false>(ids, key_lane, val_lane, need, preds, slots);
}

// Few groups: one pass over the blocks for every payload lane. Many groups
// (with rows enough to fan out): the partitioned path, one lane at a time.
template <class Id>
Grouped exact_accumulate(const Id* ids, const Lane& key_lane, const std::vector<Lane>& vals,
                         const std::vector<unsigned>& needs, const std::vector<BoundPredicate>& preds, u64 slots,
                         const std::vector<i64>& rows_per_group) {
    if (slots <= kPartitionGroups || fan_out_plan(key_lane.rows, host_threads()).size() <= 1)
        return grouped_blocks(ids, key_lane, vals, needs, preds, slots, rows_per_group);
    if (vals.empty()) return exact_partitioned(ids, key_lane, nullptr, kNeedAll, preds, slots);
    Grouped out;
    for (size_t k = 0; k < vals.size(); ++k) {
        Grouped one = exact_partitioned(ids, key_lane, &vals[k], needs[k], preds, slots);
        if (out.stars.empty()) out.stars = std::move(one.stars);
        out.lanes.push_back(std::move(one.lanes[0]));
    }
    return out;
}

std::vector<BoundPredicate> bind_predicates(const Predicate* preds, u64 n_preds, u64 rows, const std::string& name) {
    std::vector<BoundPredicate> bound;
    for (u64 i = 0; i < n_preds; ++i) {
        if (preds[i].column == nullptr) throw std::runtime_error(name + ": predicate without a column");
        const Lane lane = bind_lane(*preds[i].column, preds[i].index, name, "predicate column");
        if (lane.rows != rows) throw std::runtime_error(name + ": predicate column row count differs from the keys");
        bound.emplace_back(preds[i], lane);
    }
    return bound;
}

GroupByResidentResult empty_result(u64 rows, Clock::time_point start) {
    GroupByResidentResult r;
    r.rows_in = rows;
    r.wall_ms = ms_since(start);
    return r;
}

// Plain families: keys without NULLs, every group present, its size known.
void plain_groups(const GroupIndex& index, GroupByResidentResult& r) {
    r.keys.assign(index.keys().begin(), index.keys().end());
    r.counts.assign(index.rows_per_group().begin(), index.rows_per_group().begin() + static_cast<std::ptrdiff_t>(r.keys.size()));
}

} // namespace

GroupByResidentResult CpuAggregator::groupby_sum_resident_i64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                              u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_sum_resident_i64";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    const CpuResidentColumn& v = plain_i64(vals);
    if (k.rows() != v.rows()) throw std::runtime_error(name + ": keys and vals row counts differ");
    const u64 n = k.rows();
    if (n == 0) return empty_result(0, start);
    const auto index = k.group_index(name);
    GroupByResidentResult r;
    r.rows_in = n;
    if (!filter.active()) check_group_cap(index->keys().size(), max_groups, name);
    plain_groups(*index, r);
    // Wrapping sums, added unsigned.
    const u64 groups = r.keys.size();
    // Packed values add value - base; each group then adds its rows x base.
    const PackedLane* packed = v.packed();
    const auto parts = with_ids(*index, [&](const auto* ids) {
        return parallel_chunks<std::vector<u64>>(n, [&](u64 begin, u64 end) {
            std::vector<u64> sums(groups, 0);
            auto add = [&](const auto* values) {
                for (u64 row = begin; row < end; ++row) sums[ids[row]] += values[row];
                return 0;
            };
            if (packed != nullptr) with_packed(*packed, add);
            else add(v.words());
            return sums;
        });
    });
    r.sums.assign(groups, 0);
    for (const auto& part : parts)
        for (u64 g = 0; g < groups; ++g) r.sums[g] = static_cast<i64>(static_cast<u64>(r.sums[g]) + part[g]);
    if (packed != nullptr)
        for (u64 g = 0; g < groups; ++g)
            r.sums[g] = static_cast<i64>(static_cast<u64>(r.sums[g]) +
                                         static_cast<u64>(r.counts[g]) * static_cast<u64>(packed->base));
    apply_group_filter_host(r, filter, FilterAgg::SumI64, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

GroupByResidentResult CpuAggregator::groupby_sum_resident_f64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                              u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_sum_resident_f64";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    const CpuResidentColumn& v = check_f64(vals);
    if (k.rows() != v.rows()) throw std::runtime_error(name + ": keys and vals row counts differ");
    const u64 n = k.rows();
    if (n == 0) return empty_result(0, start);
    const auto index = k.group_index(name);
    GroupByResidentResult r;
    r.rows_in = n;
    if (!filter.active()) check_group_cap(index->keys().size(), max_groups, name);
    plain_groups(*index, r);
    // One pass in row order: each group's doubles are added left to right.
    r.sums_f64.assign(r.keys.size(), 0.0);
    f64* sums = r.sums_f64.data();
    const u64* words = v.words();
    with_ids(*index, [&](const auto* ids) {
        for (u64 row = 0; row < n; ++row) sums[ids[row]] += std::bit_cast<f64>(words[row]);
        return 0;
    });
    apply_group_filter_host(r, filter, FilterAgg::SumF64, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

GroupByResidentResult CpuAggregator::groupby_count_resident(const ResidentColumn& keys, u64 max_groups,
                                                            const GroupByFilter& filter) {
    const std::string name = "groupby_count_resident";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    const u64 n = k.rows();
    if (n == 0) return empty_result(0, start);
    const auto index = k.group_index(name);
    GroupByResidentResult r;
    r.rows_in = n;
    if (!filter.active()) check_group_cap(index->keys().size(), max_groups, name);
    plain_groups(*index, r);
    apply_group_filter_host(r, filter, FilterAgg::Count, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

namespace {

// What a payload's output columns and a HAVING or top-k over it read.
unsigned needed(u32 output_mask, const GroupByFilter& filter) {
    unsigned need = 0;
    if ((output_mask & GroupByFilter::OutSum) != 0) need |= kNeedSum;
    if ((output_mask & GroupByFilter::OutMin) != 0) need |= kNeedMin;
    if ((output_mask & GroupByFilter::OutMax) != 0) need |= kNeedMax;
    if ((output_mask & GroupByFilter::OutCount) != 0) need |= kNeedCount;
    if (filter.active()) {
        need |= kNeedCount;
        switch (filter.agg) {
        case GroupByFilter::Agg::Sum:
        case GroupByFilter::Agg::Avg: need |= kNeedSum; break;
        case GroupByFilter::Agg::Min: need |= kNeedMin; break;
        case GroupByFilter::Agg::Max: need |= kNeedMax; break;
        default: break;
        }
    }
    return need;
}

// Binds the key lane and the payload lanes, groups in one pass, and returns
// the unfiltered result of each payload (a null payload counts rows only).
std::vector<GroupByResidentResult> exact_results(const IndexedColumn& keys, const MultiPayload* payloads,
                                                 const unsigned* needs, u64 n_payloads, const Predicate* preds,
                                                 u64 n_preds, const std::string& name, u64& groups) {
    if (keys.column == nullptr) throw std::runtime_error(name + ": no key column");
    const Lane key_lane = bind_lane(*keys.column, keys.index, name, "keys");
    std::vector<Lane> vals;
    std::vector<unsigned> val_needs;
    std::vector<int> lane_of(n_payloads, -1);
    for (u64 k = 0; k < n_payloads; ++k) {
        if (payloads[k].column == nullptr) continue;
        const Lane lane = bind_lane(*payloads[k].column, payloads[k].index, name, "vals");
        if (lane.rows != key_lane.rows) throw std::runtime_error(name + ": keys and vals row counts differ");
        if (needs[k] == 0) continue; // checked, but nobody reads it
        val_needs.push_back(needs[k]);
        vals.push_back(lane);
        lane_of[k] = static_cast<int>(vals.size()) - 1;
    }
    const u64 n = key_lane.rows;
    std::vector<GroupByResidentResult> out(n_payloads);
    groups = 0;
    if (n == 0) return out;
    const std::vector<BoundPredicate> bound = bind_predicates(preds, n_preds, n, name);
    const auto index = key_lane.column->group_index(name);
    const u64 slots = index->keys().size() + 1;
    const Grouped grouped = with_ids(*index, [&](const auto* ids) {
        return exact_accumulate(ids, key_lane, vals, val_needs, bound, slots, index->rows_per_group());
    });

    for (u64 g = 0; g < slots; ++g) groups += grouped.stars[g] > 0 ? 1 : 0;
    const i64* keys_of = index->keys().data();
    for (u64 k = 0; k < n_payloads; ++k) {
        GroupByResidentResult& r = out[k];
        r.rows_in = n;
        for (auto* v : {&r.keys, &r.counts_star, &r.sums, &r.sums_hi, &r.counts, &r.mins, &r.maxs}) v->resize(groups);
        r.key_null.resize(groups);
        const ExactAcc* acc = lane_of[k] >= 0 ? grouped.lanes[static_cast<size_t>(lane_of[k])].data() : nullptr;
        u64 at = 0;
        for (u64 g = 0; g < slots; ++g) {
            const i64 stars = grouped.stars[g];
            if (stars == 0) continue;
            const bool null_key = g + 1 == slots;
            r.keys[at] = null_key ? 0 : keys_of[g];
            r.key_null[at] = null_key ? 1 : 0;
            r.counts_star[at] = stars;
            if (acc == nullptr) {
                r.counts[at] = stars;
                r.mins[at] = INT64_MAX;
                r.maxs[at] = INT64_MIN;
            } else {
                const ExactAcc& a = acc[g];
                r.sums[at] = static_cast<i64>(a.sum.lo);
                r.sums_hi[at] = a.sum.hi;
                r.counts[at] = a.count;
                r.mins[at] = a.count == 0 ? 0 : a.min;
                r.maxs[at] = a.count == 0 ? 0 : a.max;
            }
            ++at;
        }
    }
    return out;
}

} // namespace

GroupByResidentResult exact_impl_indexed(const IndexedColumn& keys, const ResidentColumn* vals,
                                         const ResidentColumn* vals_index, const Predicate* preds, u64 n_preds,
                                         u64 max_groups, const GroupByFilter& filter, const std::string& name) {
    const auto start = Clock::now();
    const MultiPayload payload{vals, 0, vals_index};
    // An output mask of 0 asks for every column; the sum is always taken
    // here, as callers of the single-payload entries read it.
    const unsigned need = filter.output_mask == 0 ? kNeedAll : kNeedSum | needed(filter.output_mask, filter);
    u64 groups = 0;
    GroupByResidentResult r = std::move(exact_results(keys, &payload, &need, 1, preds, n_preds, name, groups)[0]);
    if (r.rows_in == 0) return empty_result(0, start);
    if (!filter.active()) check_group_cap(groups, max_groups, name);
    apply_group_filter_host(r, filter, FilterAgg::Exact, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

GroupByResidentResult CpuAggregator::groupby_exact_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                            u64 max_groups, const GroupByFilter& filter) {
    return exact_impl_indexed({&keys, nullptr}, vals, nullptr, nullptr, 0, max_groups, filter,
                              "groupby_exact_resident");
}

GroupByResidentResult CpuAggregator::groupby_exact_masked_resident(const ResidentColumn& keys,
                                                                   const ResidentColumn* vals, const Predicate* preds,
                                                                   u64 n_preds, u64 max_groups,
                                                                   const GroupByFilter& filter) {
    return exact_impl_indexed({&keys, nullptr}, vals, nullptr, preds, n_preds, max_groups, filter,
                              "groupby_exact_masked_resident");
}

namespace {

std::vector<GroupByResidentResult> exact_multi(const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads,
                                               u64 filter_payload, const Predicate* preds, u64 n_preds, u64 max_groups,
                                               const GroupByFilter& filter, const std::string& name) {
    const auto start = Clock::now();
    if (payloads == nullptr || n_payloads == 0) throw std::runtime_error(name + ": no payload columns");
    // Every payload in one pass; each pass of the multi-payload frame then takes its own.
    std::vector<unsigned> needs(n_payloads);
    for (u64 k = 0; k < n_payloads; ++k)
        needs[k] = needed(payloads[k].output_mask, k == filter_payload ? filter : GroupByFilter{});
    u64 groups = 0;
    std::vector<GroupByResidentResult> unfiltered =
        exact_results(keys, payloads, needs.data(), n_payloads, preds, n_preds, name, groups);
    auto out = run_multi_payload(name, payloads, n_payloads, filter_payload, filter,
                                 [&](const MultiPayload& payload, const GroupByFilter& pass_filter) {
                                     GroupByResidentResult r = unfiltered[static_cast<size_t>(&payload - payloads)];
                                     if (r.rows_in == 0) return r;
                                     if (!pass_filter.active()) check_group_cap(groups, max_groups, name);
                                     apply_group_filter_host(r, pass_filter, FilterAgg::Exact, max_groups, name);
                                     return r;
                                 });
    out[filter.active() ? filter_payload : 0].wall_ms = ms_since(start);
    return out;
}

} // namespace

std::vector<GroupByResidentResult> CpuAggregator::groupby_exact_masked_multi(
    const ResidentColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi";
    reject_index_vectors(name, payloads, n_payloads, preds, n_preds);
    return exact_multi({&keys, nullptr}, payloads, n_payloads, filter_payload, preds, n_preds, max_groups, filter, name);
}

std::vector<GroupByResidentResult> CpuAggregator::groupby_exact_masked_multi_indexed(
    const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    return exact_multi(keys, payloads, n_payloads, filter_payload, preds, n_preds, max_groups, filter,
                       "groupby_exact_masked_multi_indexed");
}

GlobalAggResult CpuAggregator::aggregate_exact_masked(const MultiPayload* payloads, u64 n_payloads,
                                                      const Predicate* preds, u64 n_preds) {
    const std::string name = "aggregate_exact_masked";
    const auto start = Clock::now();
    if (n_payloads == 0 && n_preds == 0) throw std::runtime_error(name + ": neither a payload nor a predicate");

    std::vector<Lane> lanes;
    for (u64 k = 0; k < n_payloads; ++k) {
        if (payloads[k].column == nullptr) throw std::runtime_error(name + ": payload without a column");
        check_i64_nullable(*payloads[k].column);
        lanes.push_back(bind_lane(*payloads[k].column, payloads[k].index, name, "payload"));
        if (lanes.back().rows != lanes.front().rows) throw std::runtime_error(name + ": payload row counts differ");
    }
    std::vector<BoundPredicate> bound;
    u64 rows = lanes.empty() ? 0 : lanes.front().rows;
    for (u64 i = 0; i < n_preds; ++i) {
        if (preds[i].column == nullptr) throw std::runtime_error(name + ": predicate without a column");
        const Lane lane = bind_lane(*preds[i].column, preds[i].index, name, "predicate column");
        if (lanes.empty() && i == 0) rows = lane.rows;
        if (lane.rows != rows)
            throw std::runtime_error(name + (lanes.empty() ? ": predicate column row counts differ"
                                                           : ": predicate column row count differs from the payloads"));
        bound.emplace_back(preds[i], lane);
    }

    // Each block's sum is kept as the sums of its values' 32-bit halves (exact for
    // 1,024 rows) and folded into the 128-bit total once per block.
    std::vector<LanePlan> plans(lanes.size());
    for (size_t k = 0; k < lanes.size(); ++k) {
        plans[k] = plan_lane(lanes[k], rows);
        plans[k].narrow = plans[k].packed != nullptr; // a block's values below 2^32 fit one word
    }
    struct Partial {
        std::vector<ExactAcc> acc;
        u64 passed = 0;
    };
    // Packed lanes without a row index are summarised from a keep mask, every
    // row read and masked (vectorised), unless few rows pass; the others add
    // the selected rows.
    bool any_packed = false, all_packed = !plans.empty();
    for (const LanePlan& plan : plans) {
        any_packed = any_packed || plan.packed != nullptr;
        all_packed = all_packed && plan.packed != nullptr;
    }
    auto partials = parallel_chunks<Partial>(rows, [&](u64 begin, u64 end) {
        Partial p;
        p.acc.resize(lanes.size());
        u32 sel[kSelectBlock];
        u8 keep[kSelectBlock], valid_keep[kSelectBlock];
        for (u64 b = begin; b < end; b += kSelectBlock) {
            const u64 e = std::min(end, b + kSelectBlock), n = e - b;
            u64 m = 0;
            bool masked = false;
            if (any_packed) {
                m = mask_block(bound, b, e, keep);
                masked = m * 8 >= n; // dense enough to read every row
                if (!masked || !all_packed) {
                    u64 at = 0;
                    for (u64 i = 0; i < n; ++i) {
                        sel[at] = static_cast<u32>(i);
                        at += keep[i];
                    }
                }
            } else {
                m = select_block(bound, b, e, sel);
            }
            p.passed += m;
            for (size_t k = 0; k < plans.size(); ++k) {
                SplitAcc block;
                if (masked && plans[k].packed != nullptr) {
                    const u8* use = keep;
                    if (!plans[k].dense) {
                        std::copy(keep, keep + n, valid_keep);
                        mask_validity(lanes[k].column->validity(), b, valid_keep, n);
                        use = valid_keep;
                    }
                    const PackedStats st = masked_stats(*plans[k].packed, b, use, n);
                    block.low = st.sum;
                    block.count = static_cast<i64>(st.count);
                    if (st.count > 0) {
                        block.min = static_cast<i64>(st.min);
                        block.max = static_cast<i64>(st.max);
                    }
                } else {
                    add_selected(plans[k], block, b, sel, m);
                    if (plans[k].dense) block.count = static_cast<i64>(m);
                }
                block.fold_into(p.acc[k], plans[k].narrow);
            }
        }
        return p;
    });

    GlobalAggResult r;
    std::vector<ExactAcc> total(lanes.size());
    for (const Partial& p : partials) {
        r.count_star += p.passed;
        for (size_t k = 0; k < p.acc.size(); ++k) total[k].merge(p.acc[k]);
    }
    for (size_t k = 0; k < total.size(); ++k) unpack(total[k], plans[k]);
    for (const ExactAcc& a : total) {
        r.sums.push_back(static_cast<i64>(a.sum.lo));
        r.sums_hi.push_back(a.sum.hi);
        r.counts.push_back(a.count);
        r.mins.push_back(a.count == 0 ? 0 : a.min);
        r.maxs.push_back(a.count == 0 ? 0 : a.max);
    }
    r.rows = rows;
    r.wall_ms = ms_since(start);
    return r;
}

} // namespace tavix
