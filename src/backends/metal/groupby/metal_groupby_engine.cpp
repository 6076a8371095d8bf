/*
 * Sums 64-bit values per 64-bit key on the GPU through Metal, taking one of two routes chosen from
 * the caller's estimate of the group count. The slot-lock route counts rows per hash partition,
 * scatters them into partitions and aggregates each one in a table; the radix route sorts the rows
 * by key and sums runs of equal keys. Both leave their groups at the front of the same output
 * buffers, from which the host copies the result. Working buffers are members reused from call to
 * call, so calls on one object must not overlap.
 */
#include "backends/metal/groupby/metal_groupby_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// The slot-lock path pays off from about a thousand groups; past sixteen
// million its 32 Mi slots (32768 partitions of 1024) are half full and the
// sort wins.
constexpr u64 kSlotLockMinGroups = 1024;
constexpr u64 kSlotLockSpan = 15'998'977; // groups in [1024, 16'000'000]
// Past 24 Mi groups, three quarters of the slots, a forced slot-lock path
// would overflow many partitions' tables.
constexpr u64 kSlotLockSoftCap = 25'165'824;

// Row counts reach the kernels as 32-bit values, so 4294967295 rows is the largest input either
// path accepts.
constexpr u64 kMaxRows = 0xFFFFFFFFull;
// Threadgroup memory in bytes: 1024 slots of an 8-byte key, an 8-byte sum and a 4-byte state, 1024
// * 20 = 20480.
constexpr u64 kSlotLockTg = 20480; // 1024 keys, sums and states

// The environment variable overrides the estimate when it holds exactly one of the two names;
// other text falls through to the range test.
bool choose_slot_lock(u64 expected_groups) {
    if (const char* forced = std::getenv("TAVIX_METAL_GROUPBY_PATH")) {
        if (std::strcmp(forced, "slotlock") == 0) return true;
        if (std::strcmp(forced, "radix") == 0) return false;
    }
    // One unsigned comparison checks both ends of the range. An estimate of 1023 wraps to 2^64 - 1
    // and fails, 16000000 gives 15998976 and passes, and 16000001 gives 15998977 and fails.
    return expected_groups - kSlotLockMinGroups < kSlotLockSpan;
}

} // namespace

MetalGroupByAggregator::MetalGroupByAggregator() : MetalGroupByAggregator(mtl::createSystemDefaultDevice()) {}

// The sorter borrows the device and queue from gpu_, so gpu_ must stay declared before sorter_ in
// the class: members are initialised in declaration order, not in the order listed here.
MetalGroupByAggregator::MetalGroupByAggregator(std::shared_ptr<mtl::Device> device)
    : gpu_(std::move(device), "compile groupby.metal", "group by",
           {"bitonic_step_i64", "bitonic_pad_i64", "bitonic_local_sort_i64", "bitonic_local_merge_i64",
            "partition_count_hash", "partition_scatter_hash",
            "partition_hash_aggregate_slotlock_i64", "segment_run_flags_i64", "segment_run_mark_starts_i64",
            "segment_run_sum_i64"}),
      sorter_(gpu_.device(), gpu_.queue()) {}

std::string MetalGroupByAggregator::device_name() const {
    return gpu_.device()->name() + " (Metal, LSD radix sort + GPU segment-reduce)";
}

// The estimate only steers the choice of path. A poor one can cost time, but the slot-lock path
// reports rows it could not place and the radix path takes over.
GroupBySumResult MetalGroupByAggregator::groupby_sum_i64(const i64* keys, const i64* vals, u64 n,
                                                         u64 expected_groups) {
    const auto started = SteadyClock::now();
    bool use_slot_lock = choose_slot_lock(expected_groups);
    if (!announced_) {
        announced_ = true;
        std::fprintf(stderr,
                     use_slot_lock ? "[tavix metal groupby] using slot-lock path (expected_groups=%zu)\n"
                                   : "[tavix metal groupby] using radix-opt path (expected_groups=%zu)\n",
                     static_cast<size_t>(expected_groups));
    }
    // Only a forced path can get here, since the automatic choice already stops at 16000000
    // groups.
    if (use_slot_lock && expected_groups > kSlotLockSoftCap) {
        std::fprintf(stderr,
                     "[tavix metal groupby] expected_groups=%zu exceeds slot-lock soft cap %zu \u2014 falling back "
                     "to radix path for correctness\n",
                     static_cast<size_t>(expected_groups), static_cast<size_t>(kSlotLockSoftCap));
        use_slot_lock = false;
    }
    GroupBySumResult result;
    result.rows = n;
    if (n != 0) {
        double kernel_ms = 0;
        // A partition with more distinct keys than its table holds leaves rows
        // unplaced; rather than lose them, the whole call is answered by the
        // radix path (the counts and partitions already spent are kept in the
        // kernel time).
        if (!use_slot_lock || !slot_lock(keys, vals, n, result, kernel_ms)) radix(keys, vals, n, result, kernel_ms);
        result.kernel_ms = kernel_ms;
    }
    // Input copies are made by the host directly into buffer contents, so their time shows up in
    // the wall time and not as a separate transfer.
    result.transfer_ms = 0;
    result.wall_ms = ms_since(started);
    return result;
}

// Returns false when some rows found no slot. The result's keys and sums are untouched in that
// case, while kernel_ms keeps the time already spent, so the caller can go on to the radix path
// with the same arguments.
bool MetalGroupByAggregator::slot_lock(const i64* keys, const i64* vals, u64 n, GroupBySumResult& result,
                                       double& kernel_ms) {
    if (n > kMaxRows) throw std::runtime_error("input too large for slot-lock kernel uint32 indexing");
    const u32 rows = static_cast<u32>(n);
    // Eight bytes per row also for the outputs, because in the worst case every row is a group of
    // its own.
    for (auto* b : {&in_keys_, &in_vals_, &scattered_keys_, &scattered_vals_, &out_keys_, &out_sums_})
        gpu_.grow(*b, n * 8);
    gpu_.grow(partition_counts_, kPartitionCountBytes);
    gpu_.grow(partition_offsets_, kPartitionOffsetBytes);
    gpu_.grow(write_positions_, kPartitionCountBytes);
    gpu_.grow(out_count_, 4);
    gpu_.grow(unplaced_, 4);

    std::memcpy(in_keys_->contents(), keys, n * 8);
    std::memcpy(in_vals_->contents(), vals, n * 8);
    // The buffers outlive the call, so counts and flags from the previous one have to be cleared
    // before the kernels run.
    std::memset(partition_counts_->contents(), 0, kPartitionCountBytes);
    *contents_as<u32>(out_count_) = 0;
    *contents_as<u32>(unplaced_) = 0;

    // Counting needs its own submission: the host has to read the finished counts to work out the
    // partition offsets that the scatter takes as input.
    EngineCommands count(gpu_);
    count.kernel("partition_count_hash").buf(0, in_keys_).u32v(1, rows).buf(2, partition_counts_).run(stride_groups(n));
    kernel_ms += count.finish("group by partition count");
    const u64 total = scan_partition_counts(*partition_counts_, *partition_offsets_);
    // Each row must be counted in exactly one partition. With any other total the offsets would
    // not match the rows, so the call stops before scattering.
    if (total != n)
        throw std::runtime_error("slot-lock partition count mismatch: total=" + std::to_string(total) +
                                 " expected=" + std::to_string(n));
    std::memset(write_positions_->contents(), 0, kPartitionCountBytes);

    EngineCommands aggregate(gpu_);
    aggregate.kernel("partition_scatter_hash")
        .buf(0, in_keys_)
        .buf(1, in_vals_)
        .u32v(2, rows)
        .buf(3, partition_offsets_)
        .buf(4, write_positions_)
        .buf(5, scattered_keys_)
        .buf(6, scattered_vals_)
        .run(stride_groups(n));
    // Works on the scattered rows, using the same offsets to find each partition, so it has to
    // follow the scatter.
    aggregate.kernel("partition_hash_aggregate_slotlock_i64")
        .buf(0, scattered_keys_)
        .buf(1, scattered_vals_)
        .buf(2, partition_offsets_)
        .buf(3, out_count_)
        .buf(4, out_keys_)
        .buf(5, out_sums_)
        .buf(6, unplaced_)
        .tg(kSlotLockTg)
        .run(kHashPartitions, kPartitionThreads);
    kernel_ms += aggregate.finish("group by slot-lock aggregate");
    // Checked before the group count is used, since the groups written so far would be missing the
    // unplaced rows.
    if (*contents_as<u32>(unplaced_) != 0) return false;
    copy_groups(*contents_as<u32>(out_count_), result);
    return true;
}

// Needs no table, so the number of distinct keys cannot make it fail; this is what lets it serve
// as the fallback.
void MetalGroupByAggregator::radix(const i64* keys, const i64* vals, u64 n, GroupBySumResult& result,
                                   double& kernel_ms) {
    if (n > kMaxRows) throw std::runtime_error("input too large for radix kernel uint32 indexing");
    const u32 rows = static_cast<u32>(n);
    // Sorting brings equal keys together, which the run detection below depends on. The sorted
    // buffers are bound straight to the later kernels, with no copy back to the host.
    const MetalRadixSort::CacheView sorted = sorter_.sort_device(keys, vals, n);
    kernel_ms += sorted.ms;
    for (auto* b : {&out_keys_, &out_sums_}) gpu_.grow(*b, n * 8);
    gpu_.grow(run_flags_, n * 4);
    gpu_.grow(run_starts_, n * 4);
    gpu_.grow(out_count_, 4);
    *contents_as<u32>(out_count_) = 0;

    EngineCommands bounds(gpu_);
    bounds.kernel("segment_run_flags_i64").buf(0, sorted.keys).u32v(1, rows).buf(2, run_flags_).run(stride_groups(n));
    bounds.kernel("segment_run_mark_starts_i64").buf(0, run_flags_).u32v(1, rows).buf(2, run_starts_);
    bounds.buf(3, out_count_).run(stride_groups(n));
    kernel_ms += bounds.finish("group by run starts");

    // The run count is known only after the first submission finishes, and it sizes the next
    // dispatch. Sorted keys 3, 3, 5, 9, 9 hold three runs, so the sum is dispatched for three
    // groups instead of five rows.
    const u32 runs = *contents_as<u32>(out_count_);
    if (runs != 0) {
        EngineCommands sum(gpu_);
        sum.kernel("segment_run_sum_i64")
            .buf(0, sorted.keys)
            .buf(1, sorted.values)
            .buf(2, run_starts_)
            .u32v(3, runs)
            .u32v(4, rows)
            .buf(5, out_keys_)
            .buf(6, out_sums_)
            .run(stride_groups(runs));
        kernel_ms += sum.finish("group by run sums");
    }
    copy_groups(runs, result);
}

// Call only after the kernels that fill the output buffers have finished. Those buffers are sized
// for one group per row, so just the first entries, up to the group count, are meaningful; key and
// sum at the same index belong together.
void MetalGroupByAggregator::copy_groups(u64 groups, GroupBySumResult& result) const {
    result.keys.assign(contents_as<const i64>(out_keys_), contents_as<const i64>(out_keys_) + groups);
    result.sums.assign(contents_as<const i64>(out_sums_), contents_as<const i64>(out_sums_) + groups);
}

} // namespace tavix::metal
