// The Metal backend's joins. Every probe key binary-searches the build side's
// sort cache, so no hash table is built per statement; the searches stay on
// the device and only sequential passes (double sums, row lists) run on the
// host.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/diagnostics.hpp"
#include "backends/metal/runtime/host_slices.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// No real row number equals this value: with kMaxUniqueJoinRows rows the highest one is
// 4,294,967,230.
constexpr u32 kNoRow = 0xFFFFFFFFu;
constexpr u64 kTwoTo32 = u64{1} << 32;
// Row numbers and positions are u32 and a grid of 256-thread groups must
// stay addressable, hence the margin below 2^32.
constexpr u64 kMaxUniqueJoinRows = kTwoTo32 - 65;
constexpr u64 kScanTg = 64; // two counts per simdgroup
constexpr u64 kPairTg = 4096; // a (sum, matched) pair per thread

// The kernels weigh an unknown kind as an inner join; the CPU weighs it 0.
bool known_kind(JoinKind kind) { return static_cast<u8>(kind) <= static_cast<u8>(JoinKind::Anti); }

// The checks both join sums make; false when `r` (its row counts filled in)
// is the answer already: no probe rows, or a kind by which no row joins.
bool join_sum_proceeds(const std::string& name, const MetalResidentColumn& probe, const MetalResidentColumn& payload,
                       const MetalResidentColumn& build, JoinKind kind, JoinAggResult& r) {
    // Checked before the empty-probe shortcut, so mismatched lanes are an error even when one of
    // them is empty. Only an empty probe side ends the work early; an empty build side goes on to
    // the kernel, because left and anti joins keep probe rows without a match.
    if (probe.rows() != payload.rows()) throw std::runtime_error(name + ": probe_keys and payload row counts differ");
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    if (probe.rows() == 0) return false;
    if (probe.rows() >= kTwoTo32 || build.rows() >= kTwoTo32)
        throw std::runtime_error(name + ": > 2^32 rows unsupported");
    return known_kind(kind);
}

// One slice per started 64 Ki rows, up to the thread count: 100,000 rows give 100000 / 65536 + 1 =
// 2. The added one keeps small inputs from ending up with zero slices.
u64 slices_for(u64 n) {
    return std::min<u64>(host_threads(), n / 65536 + 1);
}

// Double sums are added in the CPU backend's slices (one per 512 Ki rows,
// capped by the hardware threads), so that both backends give the same bits.
u64 f64_slices_for(u64 n) {
    // 1,000,000 rows give one slice and 4,000,000 give seven if there are that many threads. The
    // slice count decides where partial sums are rounded, so slices_for is no substitute here: its
    // finer cut could change the last bits of a sum.
    return std::max<u64>(1, std::min<u64>(host_threads(), n >> 19));
}

// Refuses a column that belongs to another backend. The returned reference is to the caller's
// column, which must outlive its use.
const MetalResidentColumn& metal_lane(const ResidentColumn& column) {
    const MetalResidentColumn* metal = as_metal(column);
    if (metal == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal join lane)");
    return *metal;
}

// A null index is passed through and means that the column's rows are used directly; an index of
// another backend is an error.
const MetalResidentColumn* metal_index(const ResidentColumn* index) {
    if (index == nullptr) return nullptr;
    const MetalResidentColumn* metal = as_metal(*index);
    if (metal == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal index vector)");
    return metal;
}

// Gives a kernel something to bind where a column has no such buffer; a flag or a row count passed
// beside it tells the kernel not to read it. The result refers to one of the arguments, so both
// must outlive it.
const std::shared_ptr<mtl::Buffer>& or_dummy(const std::shared_ptr<mtl::Buffer>& buffer,
                                             const std::shared_ptr<mtl::Buffer>& dummy) {
    return buffer != nullptr ? buffer : dummy;
}

// Narrowest storage of row numbers below `rows` (a join_index row vector).
u32 row_width(u64 rows) {
    // The widths are signed. 128 rows have 127 as their highest number, which still fits one byte,
    // while 129 rows need two; 2^31 rows just fit four.
    if (rows <= 128) return 1;
    if (rows <= 32768) return 2;
    if (rows <= (u64{1} << 31)) return 4;
    return 8;
}

} // namespace

// Each threadgroup leaves one partial of sum and match count, and a second kernel folds the
// partials into one pair. Both run in the same command buffer, so the host waits once and reads
// two integers.
JoinAggResult MetalAggregator::join_sum_resident_i64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                                     const ResidentColumn& build_keys, JoinKind kind) {
    const auto started = SteadyClock::now();
    const MetalResidentColumn& probe = metal_i64_without_nulls(probe_keys);
    const MetalResidentColumn& pay = metal_i64_without_nulls(payload);
    const MetalResidentColumn& build = metal_i64_without_nulls(build_keys);
    JoinAggResult r;
    if (!join_sum_proceeds("join_sum_resident_i64", probe, pay, build, kind, r)) {
        r.wall_ms = ms_since(started);
        return r;
    }
    double kernel_ms = 0;
    // The sort cache belongs to the build column, so its preparation needs a non-const object
    // although the join changes no values. It comes before the lock, and its device time is added
    // to kernel_ms.
    const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(build).ensure_sort_view(kernel_ms);
    // The partials buffer has a fixed size, hence the upper bound. The same number goes to the
    // folding kernel, which must read exactly the partials written in this call.
    const u64 groups = std::clamp<u64>(KernelCall::blocks_for(probe.rows()), 1, kMaxGroups);
    {
        // The fixed partials and result buffers are the reductions' too.
        std::lock_guard<std::mutex> lock(reduce_mu_);
        KernelCall call(*queue_);
        call.kernel(pso("join_sum_i64"))
            .buf(0, probe.ensure_lane())
            .buf(1, pay.ensure_lane())
            .buf(2, or_dummy(view.keys, dummy_))
            .buf(3, agg_partials_)
            .u32v(4, static_cast<u32>(probe.rows()))
            .u32v(5, static_cast<u32>(build.rows()))
            .u32v(6, static_cast<u32>(kind))
            .u32v(7, probe.width())
            .u32v(8, pay.width())
            .u32v(9, build.cache_width())
            .tg(kPairTg)
            .run(groups);
        call.kernel(pso("join_sum_partials_i64"))
            .buf(0, agg_partials_)
            .buf(1, agg_result_)
            .u32v(2, static_cast<u32>(groups))
            .tg(kPairTg)
            .run(1);
        kernel_ms += call.finish("join_sum_resident_i64");
        // Read while the lock is still held, since another reduction could overwrite the shared
        // result buffer as soon as it is released.
        const auto* out = static_cast<const i64*>(agg_result_->contents());
        r.sum_i64 = out[0];
        r.matched = out[1];
    }
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

// Metal kernels have no double type, so the device only works out how often each probe row counts,
// and the host then multiplies and adds the payload. The integer join needs no such split.
JoinAggResult MetalAggregator::join_sum_resident_f64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                                     const ResidentColumn& build_keys, JoinKind kind) {
    const auto started = SteadyClock::now();
    const std::string name = "join_sum_resident_f64";
    const MetalResidentColumn& probe = metal_i64_without_nulls(probe_keys);
    const MetalResidentColumn& pay = metal_f64(payload);
    const MetalResidentColumn& build = metal_i64_without_nulls(build_keys);
    JoinAggResult r;
    if (!join_sum_proceeds(name, probe, pay, build, kind, r)) {
        r.wall_ms = ms_since(started);
        return r;
    }
    const u64 n = probe.rows();
    double kernel_ms = 0;
    const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(build).ensure_sort_view(kernel_ms);
    std::shared_ptr<mtl::Buffer> mult;
    try {
        // One u32 per probe row. A failure is reported again under the name of this operation.
        mult = scratch("join multiplicities", n * 4);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(name + ": multiplicity buffer allocation failed");
    }
    {
        KernelCall call(*queue_);
        call.kernel(pso("join_mult_i64"))
            .buf(0, probe.ensure_lane())
            .buf(1, or_dummy(view.keys, dummy_))
            .buf(2, mult)
            .u32v(3, static_cast<u32>(n))
            .u32v(4, static_cast<u32>(build.rows()))
            .u32v(5, static_cast<u32>(kind))
            .u32v(6, probe.width())
            .u32v(7, build.cache_width())
            .run(std::min<u64>(KernelCall::blocks_for(n), kMaxGroups));
        kernel_ms += call.finish("join_sum_resident_f64");
    }

    // Doubles are streamed on the host, fused multiply-add in row order per slice.
    const auto* c = static_cast<const u32*>(mult->contents());
    // Held in a local so that the buffer stays alive while the raw pointer below is in use.
    const std::shared_ptr<mtl::Buffer> lane = pay.ensure_lane();
    const auto* values = static_cast<const f64*>(lane->contents());
    const u64 slices = f64_slices_for(n);
    std::vector<f64> sums(slices, 0.0);
    std::vector<u64> matched(slices, 0);
    // Each slice writes only its own entry of sums and matched, so no lock is needed.
    run_slices(n, slices, [&](u64 t, u64 begin, u64 end) {
        f64 acc = 0.0;
        u64 m = 0;
        for (u64 i = begin; i < end; ++i) {
            // More than a shortcut: zero times an infinite or NaN payload is NaN, and a row that
            // does not join would spoil the whole sum.
            if (c[i] == 0) continue;
            m += c[i];
            // A payload of 2.5 with three matches adds 7.5 with a single rounding, not three
            // separate additions. Another form of this step could differ in the last bits.
            acc = std::fma(static_cast<f64>(c[i]), values[i], acc);
        }
        sums[t] = acc;
        matched[t] = m;
    });
    f64 total = 0.0;
    u64 total_matched = 0;
    // Added in slice order, whichever slice finished first, so the result does not depend on
    // thread timing.
    for (u64 t = 0; t < slices; ++t) {
        total = total + sums[t];
        total_matched += matched[t];
    }
    r.sum_f64 = total;
    r.matched = static_cast<i64>(total_matched);
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

// Builds the row list in two host passes over the device's lookup result: the first sums the
// output rows of each slice, the second writes them. Output therefore follows probe row order,
// however many threads take part.
JoinRowsResult MetalAggregator::join_rows_resident(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                                   JoinKind kind, u64 max_rows) {
    const auto started = SteadyClock::now();
    const std::string name = "join_rows_resident";
    const MetalResidentColumn& probe = metal_i64_without_nulls(probe_keys);
    const MetalResidentColumn& build = metal_i64_without_nulls(build_keys);
    JoinRowsResult r;
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    const u64 n = probe.rows();
    if (n >= kTwoTo32 || build.rows() >= kTwoTo32) throw std::runtime_error(name + ": > 2^32 rows unsupported");
    if (n == 0) {
        r.wall_ms = ms_since(started);
        return r;
    }
    double kernel_ms = 0;
    const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(build).ensure_sort_view(kernel_ms);
    std::shared_ptr<mtl::Buffer> counts, firsts;
    try {
        counts = scratch("join match counts", n * 4);
        firsts = scratch("join first positions", n * 4);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(name + ": scratch allocation failed");
    }
    {
        KernelCall call(*queue_);
        // For each probe row the kernel stores the number of equal build keys and the position of
        // the first of them in the sorted build side.
        call.kernel(pso("join_lookup_i64"))
            .buf(0, probe.ensure_lane())
            .buf(1, or_dummy(view.keys, dummy_))
            .buf(2, counts)
            .buf(3, firsts)
            .u32v(4, static_cast<u32>(n))
            .u32v(5, static_cast<u32>(build.rows()))
            .u32v(6, probe.width())
            .u32v(7, build.cache_width())
            .run(std::min<u64>(KernelCall::blocks_for(n), kMaxGroups));
        kernel_ms += call.finish("join_rows_resident");
    }

    // Output rows per slice, then each slice writes from its offset.
    const auto* m = static_cast<const u32*>(counts->contents());
    const auto* first = static_cast<const u32*>(firsts->contents());
    // Leads from a sorted position to the build row. It may be null, and is only read for rows
    // that have a match.
    const u32* perm = view.permutation != nullptr ? static_cast<const u32*>(view.permutation->contents()) : nullptr;
    const u64 slices = slices_for(n);
    // Slice t stores its row count one place further on, so the running sum below turns counts
    // into start offsets in place: 5, 0 and 3 rows become 0, 5, 5, 8. The last entry is the total.
    std::vector<u64> offset(slices + 1, 0);
    run_slices(n, slices, [&](u64 t, u64 begin, u64 end) {
        u64 rows = 0;
        for (u64 i = begin; i < end; ++i) rows += join_weight(kind, m[i]);
        offset[t + 1] = rows;
    });
    for (u64 t = 0; t < slices; ++t) offset[t + 1] += offset[t];
    const u64 total = offset[slices];
    // Checked before the result vectors are resized, so a join that explodes fails without
    // allocating its output.
    if (total > max_rows)
        throw std::runtime_error(name + ": result has " + std::to_string(total) + " rows, above the cap of " +
                                 std::to_string(max_rows) + " (raise TAVIX_JOIN_ROWS_MAX_M if intentional)");
    r.probe_rows.resize(total);
    r.build_rows.resize(total);
    const bool pairs = kind == JoinKind::Inner || kind == JoinKind::Left;
    // Must cut the rows exactly as the counting pass did and use the same weights; otherwise
    // slices would write into each other's ranges.
    run_slices(n, slices, [&](u64 t, u64 begin, u64 end) {
        u64 at = offset[t];
        for (u64 i = begin; i < end; ++i) {
            const u64 w = join_weight(kind, m[i]);
            if (w == 0) continue;
            // Inner and left joins list each partner. The other branch writes a single row with -1
            // for the build side, for instance for an unmatched row of a left join, so the weight
            // there has to be one.
            if (pairs && m[i] > 0) {
                // Sorted build order; the stable sort keeps equal keys by row.
                for (u64 k = 0; k < m[i]; ++k, ++at) {
                    r.probe_rows[at] = static_cast<i64>(i);
                    // With first = 10 and three matches this takes sorted positions 10, 11 and 12.
                    r.build_rows[at] = static_cast<i64>(perm[first[i] + k]);
                }
            } else {
                r.probe_rows[at] = static_cast<i64>(i);
                r.build_rows[at++] = -1;
            }
        }
    });
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

// Looks up each probe row in a build side whose keys must be unique, and leaves a match and a
// class per row. The class tells whether the row is kept and in which of two output groups: n1
// counts the first, n2 the second, which holds the kept rows with a null in the key lane. Callers
// turn this into output positions with encode_join_positions. Without probe rows or non-null build
// keys the buffers stay unset, so callers must test the row count before using them.
MetalAggregator::JoinProbe MetalAggregator::join_probe_stage(const MetalResidentColumn& probe_key,
                                                             const MetalResidentColumn& build_key,
                                                             const MetalResidentColumn& key_lane, bool key_from_build,
                                                             const MetalResidentColumn* probe_index,
                                                             const MetalResidentColumn* key_index, u64 n,
                                                             const std::string& name, double& kernel_ms) {
    JoinProbe jp;
    // Null build keys join with nothing, so neither the uniqueness test nor the search covers
    // them.
    const u64 nb = build_key.rows() - build_key.null_count();
    const MetalResidentColumn::SortView view = const_cast<MetalResidentColumn&>(build_key).ensure_sort_view(kernel_ms);
    const u32 bw = build_key.cache_width();
    if (n == 0) {
        // Nothing to probe, but a duplicate build key is still an error.
        if (nb > 1) {
            const void* keys = view.keys->contents();
            // Equal keys are neighbours in sorted order, so comparing each with the one before it
            // finds any duplicate: in 3, 5, 5 the last comparison does.
            for (u64 i = 1; i < nb; ++i)
                if (load_width(keys, i, bw) == load_width(keys, i - 1, bw))
                    throw std::runtime_error(name + ": build key not unique");
        }
        return jp;
    }
    // With no key on the build side nothing can match, and there is no need to bind a sort view
    // that may have no buffers.
    if (nb == 0) return jp;

    jp.blocks = KernelCall::blocks_for(n);
    std::shared_ptr<mtl::Buffer> flag = scratch("join flag", 4);
    jp.match = scratch("join match", n * 4);
    jp.cls = scratch("join class", n);
    // Two u32 arrays in one buffer, one entry per block in each: the first half is for class 1,
    // the second for class 2.
    jp.block_offsets = scratch("join block counts", jp.blocks * 8);
    *static_cast<u32*>(flag->contents()) = 0;

    KernelCall call(*queue_);
    // A single key cannot repeat, so the test is left out for it. The flag is read only after the
    // command buffer ends, which means the probe runs even with duplicates and its result is then
    // dropped.
    if (nb > 1)
        call.kernel(pso("jm_unique_i64")).buf(0, view.keys).u32v(1, static_cast<u32>(nb)).buf(2, flag).u32v(3, bw)
            .run_threads(nb);
    call.kernel(pso("jm_probe_i64"))
        .buf(0, probe_key.ensure_lane())
        .buf(1, or_dummy(probe_key.validity(), dummy_))
        .u32v(2, probe_key.validity() != nullptr ? 1 : 0)
        .u32v(3, kNoRow)
        .u32v(4, static_cast<u32>(n))
        .buf(5, view.keys)
        .buf(6, view.permutation)
        .u32v(7, static_cast<u32>(nb))
        .buf(8, or_dummy(key_lane.validity(), dummy_))
        .u32v(9, key_lane.validity() != nullptr ? 1 : 0)
        .u32v(10, kNoRow)
        .u32v(11, key_from_build ? 1 : 0)
        .buf(12, jp.match)
        .buf(13, jp.cls)
        .u32v(14, probe_key.width())
        .u32v(15, bw);
    // The indexes are bound to fixed argument places, 16 for the probe key and 20 for the key
    // lane, which have to agree with the kernel.
    bind_index(call, probe_index, 16);
    bind_index(call, key_index, 20);
    call.run_threads(n);
    call.kernel(pso("jm_counts"))
        .buf(0, jp.cls)
        .u32v(1, static_cast<u32>(n))
        .buf(2, jp.block_offsets, 0)
        .buf(3, jp.block_offsets, jp.blocks * 4)
        .tg(kScanTg)
        .run(jp.blocks);
    kernel_ms += call.finish(name + ": probe");
    if (*static_cast<const u32*>(flag->contents()) != 0) throw std::runtime_error(name + ": build key not unique");

    auto* counts = static_cast<u32*>(jp.block_offsets->contents());
    // Replaces each block's count with the number of rows before it, separately for both classes:
    // 3, 0, 2 become 0, 3, 3 with a total of 5. The totals cannot exceed n, so the offsets fit in
    // u32.
    for (u64 half = 0; half < 2; ++half) {
        u32* c = counts + half * jp.blocks;
        u64 total = 0;
        for (u64 b = 0; b < jp.blocks; ++b) {
            const u32 here = c[b];
            c[b] = static_cast<u32>(total);
            total += here;
        }
        (half == 0 ? jp.n1 : jp.n2) = total;
    }
    return jp;
}

// Gives each kept row its place in the output. A row of class 1 starts from its block's offset,
// and class 2 is shifted by n1, so with n1 = 5 its first row lands at position 5. The offsets must
// already be summed by join_probe_stage. The work is only encoded, and the caller finishes the
// command buffer.
std::shared_ptr<mtl::Buffer> MetalAggregator::encode_join_positions(KernelCall& call, const JoinProbe& probe, u64 n) {
    std::shared_ptr<mtl::Buffer> positions = scratch("join positions", n * 4);
    call.kernel(pso("jm_pos"))
        .buf(0, probe.cls)
        .u32v(1, static_cast<u32>(n))
        .buf(2, probe.block_offsets, 0)
        .buf(3, probe.block_offsets, probe.blocks * 4)
        .u32v(4, static_cast<u32>(probe.n1))
        .buf(5, positions)
        .tg(kScanTg)
        .run(probe.blocks);
    return positions;
}

// Copies one output lane, taking the source row from the match for a build lane and from the probe
// row itself otherwise, through the index if there is one. All lanes of a join use the same
// positions, which is what keeps their rows aligned. The positions must be encoded earlier in the
// same call.
void MetalAggregator::encode_join_gather(KernelCall& call, const JoinProbe& probe,
                                         const std::shared_ptr<mtl::Buffer>& positions, u64 n,
                                         const MetalResidentColumn& source, bool from_build,
                                         const MetalResidentColumn* index, const GatherOut& out) {
    call.kernel(pso("jm_gather"))
        .buf(0, source.ensure_lane())
        .buf(1, or_dummy(source.validity(), dummy_))
        .u32v(2, source.validity() != nullptr ? 1 : 0)
        .u32v(3, kNoRow)
        .u32v(4, from_build ? 1 : 0)
        .buf(5, probe.match)
        .buf(6, probe.cls)
        .buf(7, positions)
        .u32v(8, static_cast<u32>(n))
        .buf(9, out.lane)
        .buf(10, out.validity)
        .u32v(11, source.width());
    bind_index(call, index, 12);
    call.run_threads(n);
}

// Joins on a unique build key and returns the requested lanes as new device columns. Lane 0
// doubles as the key lane: its nulls decide which kept rows move to the end of the output, and
// their number is reported as null_key_rows.
JoinMaterializeResult MetalAggregator::join_materialize(const ResidentColumn& probe_keys,
                                                        const ResidentColumn& build_keys, const JoinLane* lanes,
                                                        u64 n_lanes) {
    const auto started = SteadyClock::now();
    const std::string name = "join_materialize";
    const MetalResidentColumn& probe = metal_i64(probe_keys);
    const MetalResidentColumn& build = metal_i64(build_keys);
    if (lanes == nullptr || n_lanes == 0) throw std::runtime_error(name + ": no output lanes");
    std::vector<const MetalResidentColumn*> sources;
    for (u64 i = 0; i < n_lanes; ++i) {
        if (lanes[i].column == nullptr) throw std::runtime_error(name + ": output lane without a column");
        sources.push_back(&metal_lane(*lanes[i].column));
        // A lane is read by row numbers of its own side, so a shorter column would be read past
        // its end.
        const u64 side = lanes[i].build_side == 1 ? build.rows() : probe.rows();
        if (sources.back()->rows() != side)
            throw std::runtime_error(name + ": lane " + std::to_string(i) +
                                     " row count differs from its side of the join");
    }
    if (sources[0]->dtype() != Dtype::I64) throw std::runtime_error(name + ": the key lane must be I64");
    if (probe.rows() > kMaxUniqueJoinRows || build.rows() > kMaxUniqueJoinRows)
        throw std::runtime_error(name + ": > 2^32-64 rows unsupported");

    double kernel_ms = 0;
    const u64 n = probe.rows();
    const JoinProbe jp =
        join_probe_stage(probe, build, *sources[0], lanes[0].build_side == 1, nullptr, nullptr, n, name, kernel_ms);
    const u64 rows_out = jp.n1 + jp.n2;

    // Done for zero rows as well, so an empty result still has one column per lane.
    std::vector<GatherOut> outs(n_lanes);
    for (u64 i = 0; i < n_lanes; ++i)
        if (!alloc_gather_out(outs[i], rows_out, sources[i]->width()))
            throw std::runtime_error(name + ": device allocation failed (Metal)");
    // With no output rows the probe stage may have returned without match and class buffers, so
    // nothing may be encoded from them.
    if (rows_out > 0) {
        KernelCall call(*queue_);
        const std::shared_ptr<mtl::Buffer> positions = encode_join_positions(call, jp, n);
        for (u64 i = 0; i < n_lanes; ++i)
            encode_join_gather(call, jp, positions, n, *sources[i], lanes[i].build_side == 1, nullptr, outs[i]);
        kernel_ms += call.finish(name + ": gather");
    }

    JoinMaterializeResult r;
    const u64 key_only = key_only_lanes_note();
    for (u64 i = 0; i < n_lanes; ++i) {
        auto column = gathered_column(outs[i], rows_out, sources[i]->dtype(), sources[i]->width());
        // The mask has 64 bits, and shifting by 64 or more would be undefined, so lanes from 64 on
        // are not marked. A mask of 5 marks lanes 0 and 2.
        column->set_key_only(i < 64 && ((key_only >> i) & 1u) != 0);
        r.columns.push_back(std::move(column));
    }
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    r.rows_out = rows_out;
    r.null_key_rows = jp.n2;
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

// Joins like join_materialize, but the probe key, the key lane and the output lanes may each be
// seen through an index vector. It also returns the joined row numbers of both sides as two narrow
// columns, which is enough by itself when no lanes are asked for.
Aggregator::JoinIndexResult MetalAggregator::join_index(const ResidentColumn& probe_keys,
                                                        const ResidentColumn& build_keys, const JoinLane& key_lane,
                                                        const JoinLane* lanes, u64 n_lanes,
                                                        const ResidentColumn* probe_index) {
    const auto started = SteadyClock::now();
    const std::string name = "join_index";
    const MetalResidentColumn& probe = metal_i64(probe_keys);
    const MetalResidentColumn* pix = metal_index(probe_index);
    if (pix != nullptr) check_index(*pix, probe, name, "the probe key");
    const MetalResidentColumn& build = metal_i64(build_keys);
    if (key_lane.column == nullptr) throw std::runtime_error(name + ": no key lane");
    if (key_lane.column->dtype() != Dtype::I64) throw std::runtime_error(name + ": the key lane must be I64");
    const MetalResidentColumn& key = metal_lane(*key_lane.column);
    const MetalResidentColumn* kix = metal_index(key_lane.index);
    if (kix != nullptr) check_index(*kix, key, name, "the key lane");
    // With an index, the probe side is as long as the index, not as the column underneath, and the
    // size checks below go by this logical length.
    const u64 n = pix != nullptr ? pix->rows() : probe.rows();
    const u64 key_rows = kix != nullptr ? kix->rows() : key.rows();
    const bool key_from_build = key_lane.build_side == 1;
    if (!key_from_build && key_rows != n)
        throw std::runtime_error(name + ": the key lane's row count differs from the probe side");
    if (key_from_build && key_rows != build.rows())
        throw std::runtime_error(name + ": the key lane's row count differs from the build side");
    if (n > kMaxUniqueJoinRows || build.rows() > kMaxUniqueJoinRows)
        throw std::runtime_error(name + ": > 2^32-64 rows unsupported");
    std::vector<const MetalResidentColumn*> sources, indexes;
    for (u64 i = 0; i < n_lanes; ++i) {
        if (lanes[i].column == nullptr) throw std::runtime_error(name + ": output lane without a column");
        sources.push_back(&metal_lane(*lanes[i].column));
        indexes.push_back(metal_index(lanes[i].index));
        // An index is checked against the column it points into before the gather kernel follows
        // it.
        if (indexes.back() != nullptr) check_index(*indexes.back(), *sources.back(), name, "an output lane");
        const u64 rows = indexes.back() != nullptr ? indexes.back()->rows() : sources.back()->rows();
        const u64 side = lanes[i].build_side == 1 ? build.rows() : n;
        if (rows != side)
            throw std::runtime_error(name + ": lane " + std::to_string(i) +
                                     " row count differs from its side of the join");
    }

    double kernel_ms = 0;
    const JoinProbe jp = join_probe_stage(probe, build, key, key_from_build, pix, kix, n, name, kernel_ms);
    const u64 rows_out = jp.n1 + jp.n2;

    // Probe rows are logical (through the probe index), below n.
    const u32 pw = row_width(n);
    // Widths follow the size of each side and not of the result: 40,000 probe rows need four bytes
    // per number, 100 build rows need one.
    const u32 bw = row_width(build.rows());
    // The minimum of 16 bytes avoids asking for a zero-length buffer when no row joins.
    auto probe_rows = device_->newBufferWithLength(std::max<u64>(rows_out * pw, 16));
    auto build_rows = device_->newBufferWithLength(std::max<u64>(rows_out * bw, 16));
    if (probe_rows == nullptr || build_rows == nullptr)
        throw std::runtime_error(name + ": device allocation failed (Metal)");
    std::vector<GatherOut> outs(n_lanes);
    for (u64 i = 0; i < n_lanes; ++i)
        if (!alloc_gather_out(outs[i], rows_out, sources[i]->width()))
            throw std::runtime_error(name + ": device allocation failed (Metal)");
    if (rows_out > 0) {
        KernelCall call(*queue_);
        const std::shared_ptr<mtl::Buffer> positions = encode_join_positions(call, jp, n);
        // Writes both row vectors at the same positions the gathers use, so entry j of each vector
        // describes row j of every output lane.
        call.kernel(pso("jm_rows"))
            .buf(0, jp.cls)
            .buf(1, jp.match)
            .buf(2, positions)
            .u32v(3, static_cast<u32>(n))
            .buf(4, probe_rows)
            .buf(5, build_rows)
            .u32v(6, pw)
            .u32v(7, bw)
            .run_threads(n);
        for (u64 i = 0; i < n_lanes; ++i)
            encode_join_gather(call, jp, positions, n, *sources[i], lanes[i].build_side == 1, indexes[i], outs[i]);
        kernel_ms += call.finish(name + ": row-vector");
    }

    JoinIndexResult r;
    // Identity: every probe row kept, in order. Class-2 rows come last, so
    // with some of them it still holds when they are the trailing rows.
    bool identity = rows_out == n;
    // Without class 2 a full row count already proves the order. Otherwise the vector is compared
    // up to the first difference: of four kept rows with row 1 in class 2 the order is 0, 2, 3, 1,
    // and the test ends at j = 1.
    if (identity && jp.n2 != 0) {
        const void* rows = probe_rows->contents();
        for (u64 j = 0; identity && j < rows_out; ++j) identity = load_width(rows, j, pw) == static_cast<i64>(j);
    }
    // The columns are declared I64 but stored in the narrow width, which must be the one the row
    // kernel wrote with.
    r.probe_index = std::make_unique<MetalResidentColumn>(probe_rows, rows_out, Dtype::I64, ctx_, pw);
    r.build_index = std::make_unique<MetalResidentColumn>(build_rows, rows_out, Dtype::I64, ctx_, bw);
    const u64 key_only = key_only_lanes_note();
    for (u64 i = 0; i < n_lanes; ++i) {
        auto column = gathered_column(outs[i], rows_out, sources[i]->dtype(), sources[i]->width());
        column->set_key_only(i < 64 && ((key_only >> i) & 1u) != 0);
        r.columns.push_back(std::move(column));
    }
    r.rows_probe = n;
    r.rows_build = build.rows();
    r.rows_out = rows_out;
    r.null_key_rows = jp.n2;
    r.probe_identity = identity;
    r.kernel_ms = kernel_ms;
    r.wall_ms = ms_since(started);
    return r;
}

} // namespace tavix::metal
