// Whole-column reductions: two passes in one command buffer (threadgroup
// partials, then one threadgroup over them), and doubles summed on the host
// because the kernels have no double type.

#include <algorithm>
#include <stdexcept>

#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// The kernels count rows in 32 bits.
void check_rows(u64 n, const char* what) {
    // Tested on the 64-bit value, because the later cast to u32 would turn 2^32 into 0 rows.
    if (n >= (u64{1} << 32))
        throw std::runtime_error(std::string(what) + ": 2^32 rows or more are not supported on the device");
}

u32 groups_for(u64 n) {
    // Rounds up to whole blocks: kBlock rows give 1 group, kBlock + 1 give 2. The lower clamp
    // keeps at least one group, and the upper one limits how many partials the first pass writes.
    return static_cast<u32>(std::clamp<u64>((n + MetalAggregator::kBlock - 1) / MetalAggregator::kBlock, 1,
                                            MetalAggregator::kMaxGroups));
}

} // namespace

// Callers hold reduce_mu_, since the partial and result buffers are members shared by all
// reductions, and have already ruled out n == 0 and n >= 2^32. The start time is passed in so that
// wall_ms also covers staging and waiting for the lock.
AggResult MetalAggregator::dispatch_reduce_i64(Reduce op, const std::shared_ptr<mtl::Buffer>& input, u64 n,
                                               u32 width, SteadyClock::time_point started) {
    // Both tables are indexed by the numeric value of Reduce, so Sum, Min and Max must stay 0, 1
    // and 2; reordering the enum would silently pick another kernel.
    static const char* const kPass1[] = {"sum_i64", "min_i64", "max_i64"};
    static const char* const kPass2[] = {"sum_partials_i64", "min_partials_i64", "max_partials_i64"};
    const int k = static_cast<int>(op);
    const u32 rows = static_cast<u32>(n);
    const u32 g = groups_for(n);
    // The neutral start value for Min or Max. Sum also lands on INT64_MIN here, but never passes
    // it on.
    const i64 init = op == Reduce::Min ? INT64_MAX : INT64_MIN;

    KernelCall call(*queue_);
    call.kernel(pipelines_.at(kPass1[k])).buf(0, input).buf(1, reduce_partials_).u32v(2, rows);
    // The argument slots differ by kernel: sum takes the width at 3, while min and max take the
    // start value at 3 and the width at 4.
    if (op == Reduce::Sum) {
        call.u32v(3, width);
    } else {
        call.i64v(3, init).u32v(4, width);
    }
    call.tg(kBlock * 8).run(g);
    // The second pass folds exactly the g partials the first one wrote, so both must use the same
    // g.
    call.kernel(pipelines_.at(kPass2[k])).buf(0, reduce_partials_).buf(1, reduce_result_).u32v(2, g);
    call.tg(kBlock * 8).run(1);
    const double ms = call.finish(kPass1[k]);

    AggResult r;
    // Copied out while the caller still holds the lock, as the next reduction overwrites this
    // buffer.
    r.i64 = *static_cast<const i64*>(reduce_result_->contents());
    r.rows = n;
    r.kernel_ms = ms;
    r.wall_ms = ms_since(started);
    return r;
}

// Gets sum, min, max and count from one scan instead of three separate reductions. It has the same
// preconditions as dispatch_reduce_i64, including the held lock, but uses its own pair of buffers.
AggAllResult MetalAggregator::dispatch_agg_all_i64(const std::shared_ptr<mtl::Buffer>& input, u64 n, u32 width,
                                                   SteadyClock::time_point started) {
    const u32 rows = static_cast<u32>(n);
    const u32 g = groups_for(n);
    KernelCall call(*queue_);
    call.kernel(pipelines_.at("agg_all_i64")).buf(0, input).buf(1, agg_partials_).u32v(2, rows).u32v(3, width);
    call.tg(kBlock * 4 * 8).run(g);
    call.kernel(pipelines_.at("agg_all_partials_i64")).buf(0, agg_partials_).buf(1, agg_result_).u32v(2, g);
    call.tg(kBlock * 4 * 8).run(1);
    const double ms = call.finish("agg_all_i64");

    // The word order, sum, min, max, count, is a contract with the second kernel.
    const i64* words = static_cast<const i64*>(agg_result_->contents());
    AggAllResult r;
    r.sum = words[0];
    r.min = words[1];
    r.max = words[2];
    r.count = static_cast<u64>(words[3]);
    r.rows = n;
    r.kernel_ms = ms;
    r.wall_ms = ms_since(started);
    return r;
}

namespace {

// Gives the neutral element of each operation, so an empty part can be combined with others
// unchanged: min(INT64_MAX, 7) is 7. A caller that shows the result must check rows itself.
AggResult empty_reduction(bool min, bool max) {
    AggResult r;
    r.i64 = min ? INT64_MAX : max ? INT64_MIN : 0;
    return r;
}

} // namespace

AggResult MetalAggregator::sum_i64(const i64* data, u64 n) { return host_reduce(Reduce::Sum, data, n, "sum_i64"); }
AggResult MetalAggregator::min_i64(const i64* data, u64 n) { return host_reduce(Reduce::Min, data, n, "min_i64"); }
AggResult MetalAggregator::max_i64(const i64* data, u64 n) { return host_reduce(Reduce::Max, data, n, "max_i64"); }

AggResult MetalAggregator::host_reduce(Reduce op, const i64* data, u64 n, const char* name) {
    const auto started = SteadyClock::now();
    if (n == 0) return empty_reduction(op == Reduce::Min, op == Reduce::Max);
    check_rows(n, name);
    // Taken before stage_input runs, so the staged input and the shared buffers belong to one
    // reduction until its result is read.
    std::lock_guard<std::mutex> lock(reduce_mu_);
    return dispatch_reduce_i64(op, stage_input(data, n * 8), n, 8, started);
}

// Differs from host_reduce in that the data is already in a lane, so nothing is staged and the
// element width comes from the column instead of being fixed at 8 bytes.
AggResult MetalAggregator::resident_reduce(Reduce op, const ResidentColumn& column, const char* name) {
    const auto started = SteadyClock::now();
    // The reduction kernels are given no validity buffer, so the column has to pass this check
    // before its values are used.
    const MetalResidentColumn& metal = metal_i64_without_nulls(column);
    const u64 n = metal.rows();
    if (n == 0) return empty_reduction(op == Reduce::Min, op == Reduce::Max);
    check_rows(n, name);
    // The lane is obtained before locking, which keeps that work out of the section that blocks
    // other reductions.
    std::shared_ptr<mtl::Buffer> lane = metal.ensure_lane();
    std::lock_guard<std::mutex> lock(reduce_mu_);
    return dispatch_reduce_i64(op, lane, n, metal.width(), started);
}

AggResult MetalAggregator::sum_resident_i64(const ResidentColumn& column) {
    return resident_reduce(Reduce::Sum, column, "sum_resident_i64");
}
AggResult MetalAggregator::min_resident_i64(const ResidentColumn& column) {
    return resident_reduce(Reduce::Min, column, "min_resident_i64");
}
AggResult MetalAggregator::max_resident_i64(const ResidentColumn& column) {
    return resident_reduce(Reduce::Max, column, "max_resident_i64");
}

AggAllResult MetalAggregator::agg_all_i64(const i64* data, u64 n) {
    const auto started = SteadyClock::now();
    // Empty input returns the struct's own defaults here, not the extremes that empty_reduction
    // supplies.
    if (n == 0) return AggAllResult{};
    check_rows(n, "agg_all_i64");
    std::lock_guard<std::mutex> lock(reduce_mu_);
    return dispatch_agg_all_i64(stage_input(data, n * 8), n, 8, started);
}

AggAllResult MetalAggregator::agg_all_resident_i64(const ResidentColumn& column) {
    const auto started = SteadyClock::now();
    const MetalResidentColumn& metal = metal_i64_without_nulls(column);
    const u64 n = metal.rows();
    if (n == 0) return AggAllResult{};
    check_rows(n, "agg_all_resident_i64");
    std::shared_ptr<mtl::Buffer> lane = metal.ensure_lane();
    std::lock_guard<std::mutex> lock(reduce_mu_);
    return dispatch_agg_all_i64(lane, n, metal.width(), started);
}

namespace {

// Index order, left to right: the answer the CPU backend gives.
AggResult host_sum_f64(const f64* data, u64 n, SteadyClock::time_point started) {
    // The order matters because floating-point addition is not associative: 1e16 + 1 - 1e16 gives
    // 0 from left to right, while 1e16 - 1e16 + 1 gives 1. Splitting or vectorising this loop
    // could change results.
    f64 sum = 0.0;
    for (u64 i = 0; i < n; ++i) sum += data[i];
    AggResult r;
    r.f64 = sum;
    r.rows = n;
    r.wall_ms = ms_since(started);
    return r;
}

} // namespace

// Needs neither the lock nor the 32-bit row check, as no kernel or shared buffer is involved; zero
// rows simply give 0.0.
AggResult MetalAggregator::sum_f64(const f64* data, u64 n) { return host_sum_f64(data, n, SteadyClock::now()); }

AggResult MetalAggregator::sum_resident_f64(const ResidentColumn& column) {
    const auto started = SteadyClock::now();
    const MetalResidentColumn& metal = metal_f64(column);
    // The local shared_ptr keeps the buffer alive while the host loop reads through its raw
    // pointer.
    std::shared_ptr<mtl::Buffer> lane = metal.ensure_lane();
    return host_sum_f64(static_cast<const f64*>(lane->contents()), metal.rows(), started);
}

} // namespace tavix::metal
