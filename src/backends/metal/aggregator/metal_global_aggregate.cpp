// The exact aggregate without GROUP BY: one pass over the rows that evaluates
// the whole WHERE conjunction per row from a device program and folds every
// payload, then the threadgroups' blocks added on the host.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/metal/aggregator/device_program.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/sum128.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// Upper limit on payload columns per call; a longer list is refused before any lane is registered.
constexpr u64 kMaxPayloads = 8;

} // namespace

// Every input must present the same number of rows, and payloads and predicates draw on one shared
// table of lanes. A call with predicates but no payloads is valid: it yields just count_star and
// empty per-payload vectors.
GlobalAggResult MetalAggregator::aggregate_exact_masked(const MultiPayload* payloads, u64 n_payloads,
                                                        const Predicate* preds, u64 n_preds) {
    const auto started = SteadyClock::now();
    const std::string name = "aggregate_exact_masked";
    if (n_payloads == 0 && n_preds == 0) throw std::runtime_error(name + ": neither a payload nor a predicate");
    if (n_payloads > kMaxPayloads)
        throw std::runtime_error(name + ": more than " + std::to_string(kMaxPayloads) + " payload columns");

    LaneTable lanes;
    bool have_rows = false;
    u64 rows = 0;
    // The first column seen fixes the row count and later ones must match it. A separate flag is
    // needed because zero is a legitimate count and cannot stand for "not set yet".
    auto count_rows = [&](u64 r, const char* word) {
        if (!have_rows) {
            rows = r;
            have_rows = true;
        } else if (r != rows) {
            throw std::runtime_error(name + ": " + word + " row count differs");
        }
    };
    // A column, read through its index when it has one: the lane it takes.
    auto add_lane = [&](const MetalResidentColumn& column, u32 index_lane) {
        u32 lane = 0;
        if (!lanes.add(column, index_lane, lane))
            throw std::runtime_error(name + ": more than " + std::to_string(kProgramLanes) +
                                     " distinct lanes in one statement");
        return lane;
    };
    // Resolves one payload or predicate to its lane number. With an index, the index's length is
    // what counts as rows, not the column's: a 10-row column read through a 1000-entry index
    // counts as 1000 rows.
    auto lane_of = [&](const ResidentColumn& column, const ResidentColumn* index, const char* word, const char* what,
                       bool must_be_i64) {
        const MetalResidentColumn* c = as_metal(column);
        // Payloads must be I64 because they are summed as integers; predicate columns may have
        // another dtype.
        if (c == nullptr || (must_be_i64 && c->dtype() != Dtype::I64))
            throw std::runtime_error(must_be_i64 ? "ResidentColumn mismatch (Metal/i64)"
                                                 : "ResidentColumn mismatch (Metal predicate column)");
        if (index == nullptr) {
            count_rows(c->rows(), word);
            return add_lane(*c, kNoIndexLane);
        }
        const MetalResidentColumn* ix = as_metal(*index);
        if (ix == nullptr) throw std::runtime_error("ResidentColumn mismatch (Metal index vector)");
        check_index(*ix, *c, name, what);
        count_rows(ix->rows(), word);
        // The index has to be registered first, since the column's own lane entry records which
        // lane holds its index.
        const u32 index_lane = add_lane(*ix, kNoIndexLane);
        return add_lane(*c, index_lane);
    };

    std::vector<u32> slots;
    for (u64 p = 0; p < n_payloads; ++p) {
        if (payloads[p].column == nullptr) throw std::runtime_error(name + ": payload without a column");
        slots.push_back(lane_of(*payloads[p].column, payloads[p].index, "payload", "payload", true));
    }
    DeviceProgram program;
    for (u64 t = 0; t < n_preds; ++t) {
        const Predicate& p = preds[t];
        if (p.column == nullptr) throw std::runtime_error(name + ": predicate without a column");
        program.add_term(lane_of(*p.column, p.index, "predicate column", "predicate column", false), p);
    }

    // The vectors are sized before the zero-row exit, so a caller can index them by payload even
    // when nothing was scanned.
    GlobalAggResult r;
    r.sums.assign(n_payloads, 0);
    r.sums_hi.assign(n_payloads, 0);
    r.counts.assign(n_payloads, 0);
    r.mins.assign(n_payloads, 0);
    r.maxs.assign(n_payloads, 0);
    r.rows = rows;
    auto wall = [&] {
        return ms_since(started);
    };
    // Leaves before any device work, but after all arguments were validated, so a bad column still
    // throws on empty input.
    if (rows == 0) {
        r.wall_ms = wall();
        return r;
    }
    // The row count is narrowed to 32 bits in the uniforms below, so this check has to precede
    // that cast.
    if (rows >= (u64{1} << 32) - 64) throw std::runtime_error(name + ": > 2^32-64 rows unsupported");

    // One threadgroup per 256 rows, rounded up: 256 rows give 1, 257 give 2, 1000 give 4. Past
    // kMaxGroups the number stays put and each group covers more rows.
    const u64 groups = std::min<u64>(rows < 2 ? 1 : (rows + 255) / 256, kMaxGroups);
    // Words per threadgroup block: one row count, then sum low, sum high, count, min and max for
    // each payload. Three payloads make 16 words, or 128 bytes. The folding loop below relies on
    // this layout.
    const u64 stride = 5 * n_payloads + 1;
    auto& partials = scratch("global aggregate partials", stride * groups * 8);
    auto buffer_of = [&](const void* bytes, u64 length) {
        // An empty array, such as the program of a call without predicates, binds the dummy buffer
        // so that its slot is still filled.
        if (length == 0) return dummy_;
        auto b = device_->newBufferWithBytes(bytes, length);
        if (b == nullptr) throw std::runtime_error(name + ": device allocation failed (Metal)");
        return b;
    };
    auto meta = buffer_of(lanes.records(), sizeof(LaneMeta) * kProgramLanes);
    auto prog = buffer_of(program.terms.data(), program.terms.size() * sizeof(ProgramTerm));
    auto lists = buffer_of(program.in_lists.data(), program.in_lists.size() * 8);
    auto pay_slots = buffer_of(slots.data(), slots.size() * 4);
    const u32 uniforms[4] = {static_cast<u32>(rows), static_cast<u32>(n_preds), static_cast<u32>(n_payloads), 1};

    KernelCall call(*queue_);
    call.kernel(pso("gagg_masked_i64"));
    // Lane l takes slots 2l and 2l+1 for data and validity, so lane 3 sits at 6 and 7. The fixed
    // arguments start at 24, which leaves room for at most 12 lanes. Unused lanes and columns
    // without validity get the dummy.
    for (u32 l = 0; l < kProgramLanes; ++l) {
        const MetalResidentColumn* c = l < lanes.columns().size() ? lanes.columns()[l] : nullptr;
        call.buf(2 * l, c != nullptr ? c->ensure_lane() : dummy_);
        call.buf(2 * l + 1, c != nullptr && c->validity() ? c->validity() : dummy_);
    }
    call.buf(24, meta).buf(25, prog).buf(26, lists).buf(27, pay_slots).bytes(28, uniforms, sizeof uniforms)
        .buf(29, partials).tg(4096).run(groups);
    // Has to come before the partials are read, because submitted Metal work runs asynchronously
    // to the host.
    r.kernel_ms = call.finish("global aggregate");
    if (settings_.trace_exact)
        std::fprintf(stderr, "[tavix metal exact] global agg: %.3f ms (rows=%zu preds=%zu pays=%zu lanes=%zu)\n",
                     r.kernel_ms, static_cast<size_t>(rows), static_cast<size_t>(n_preds),
                     static_cast<size_t>(n_payloads), lanes.columns().size());

    // The blocks in threadgroup order.
    const i64* blocks = static_cast<const i64*>(partials->contents());
    std::vector<Sum128> sums(n_payloads);
    // Starting from the opposite extremes lets the first block with a counted value replace them.
    std::vector<i64> mins(n_payloads, INT64_MAX), maxs(n_payloads, INT64_MIN);
    for (u64 g = 0; g < groups; ++g) {
        const i64* b = blocks + g * stride;
        r.count_star += static_cast<u64>(b[0]);
        for (u64 p = 0; p < n_payloads; ++p) {
            const i64* t = b + 1 + 5 * p;
            // The low word is reinterpreted as unsigned, so a stored -1 there means 2^64-1; the
            // sign lives in the high word alone.
            sums[p].merge(Sum128{static_cast<u64>(t[0]), t[1]});
            r.counts[p] += t[2];
            // A block that counted no value for this payload has no meaningful extremes, so its
            // min and max words are not folded in.
            if (t[2] != 0) {
                mins[p] = std::min(mins[p], t[3]);
                maxs[p] = std::max(maxs[p], t[4]);
            }
        }
    }
    for (u64 p = 0; p < n_payloads; ++p) {
        // The full sum is sums_hi * 2^64 plus sums read as unsigned. A total of -5 comes out as
        // sums = -5 and sums_hi = -1; a total of 2^63 has a negative sums with sums_hi = 0.
        r.sums[p] = static_cast<i64>(sums[p].lo);
        r.sums_hi[p] = sums[p].hi;
        // Without a counted value the starting extremes would leak out, so 0 is reported; callers
        // need counts to tell this from a real 0.
        r.mins[p] = r.counts[p] != 0 ? mins[p] : 0;
        r.maxs[p] = r.counts[p] != 0 ? maxs[p] : 0;
    }
    r.wall_ms = wall();
    return r;
}

} // namespace tavix::metal
