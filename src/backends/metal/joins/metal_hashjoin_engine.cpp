/*
 * Joins two host i64 arrays by copying them into device buffers, running one of several kernel
 * sequences and copying the matched row pairs back. The entry point turns away inputs the kernels
 * cannot take, picks a path by build size or an environment variable, and afterwards reads the
 * same output buffers whichever path ran. Each path stages the probe side before its kernels run,
 * which sizes those buffers and zeroes the match count. The partitioned path keeps the build
 * side's partitions for the next call and hands over to sort-merge when a partition's table
 * overflows. All paths share the object's buffers, so calls on one object must not overlap.
 */
#include "backends/metal/joins/metal_hashjoin_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// Row counts reach the kernels as u32, so the largest side accepted has 4,294,967,295 rows.
constexpr u64 kRowLimit = u64{1} << 32;
// Above this many build rows the sort beats any table; below the lower
// bound one global table does.
constexpr u64 kSortMergeAbove = u64{1} << 27;
// The comparison is strict: 500,000 build rows still use the global table and 500,001 are
// partitioned.
constexpr u64 kGlobalBelow = 500'001;
// Both table bounds are powers of two, so clamping a power of two between them gives a power of
// two again.
constexpr u64 kMinTable = 1024;
constexpr u64 kMaxTable = u64{1} << 28;
constexpr u64 kMaxSlotLockGroups = 4096;
// 1024 entries of an 8-byte key, a 4-byte state and a 4-byte build row take 1024 * 16 = 16384
// bytes.
constexpr u64 kPartitionJoinTg = 16384; // 1024 keys, states and build rows

u64 slot_lock_groups(u64 rows) { return std::min(stride_groups(rows), kMaxSlotLockGroups); }

} // namespace

MetalHashJoinProbe::MetalHashJoinProbe() : MetalHashJoinProbe(mtl::createSystemDefaultDevice()) {}

// Each kernel name that the paths below ask for has to be in this list. The sorter borrows the
// device and queue of gpu_, so gpu_ must stay declared ahead of sorter_ in the class: members are
// initialized in declaration order.
MetalHashJoinProbe::MetalHashJoinProbe(std::shared_ptr<mtl::Device> device)
    : gpu_(std::move(device), "hashjoin compile groupby.metal", "hash join",
           {"hashjoin_merge_sorted_i64", "hashjoin_init_table", "hashjoin_build_slotlock_i64",
            "hashjoin_probe_slotlock_i64", "partition_count_hash", "partition_scatter_hash",
            "hashjoin_probe_partition_i64", "partition_hashjoin_i64", "hashjoin_fill_iota_i64"}),
      sorter_(gpu_.device(), gpu_.queue()) {}

std::string MetalHashJoinProbe::device_name() const { return gpu_.device()->name() + " (Metal hash join)"; }

InnerJoinResult MetalHashJoinProbe::inner_join_i64(const i64* build, u64 n_build, const i64* probe, u64 n_probe) {
    const auto started = SteadyClock::now();
    InnerJoinResult result;
    result.rows_probe = n_probe;
    result.rows_build = n_build;
    // Comes before the key check, so a build side holding INT64_MIN is accepted when there are no
    // probe rows.
    if (n_build == 0 || n_probe == 0) {
        result.wall_ms = ms_since(started);
        return result;
    }
    if (n_build >= kRowLimit || n_probe >= kRowLimit)
        throw std::runtime_error("hash join: row count exceeds uint32 limit");
    // Scans the whole build side before a path is chosen, so the rule holds for the sorted path
    // too, although that one has no empty slots.
    if (std::find(build, build + n_build, INT64_MIN) != build + n_build)
        throw std::runtime_error(
            "build key INT64_MIN is this hash table's empty slot marker and cannot be joined on by it");

    Path path;
    if (const char* forced = std::getenv("TAVIX_METAL_HASHJOIN_PATH")) {
        // Two spellings select the global table, and a value that matches none of the names
        // selects the partitioned hash. A forced path ignores the size thresholds, but the
        // capacity check below still applies to it.
        if (std::strcmp(forced, "global") == 0 || std::strcmp(forced, "hash") == 0) path = Path::Global;
        else if (std::strcmp(forced, "merge") == 0) path = Path::SortMerge;
        else if (std::strcmp(forced, "partition_scan") == 0) path = Path::PartitionedScan;
        else path = Path::PartitionedHash;
    } else if (n_build > kSortMergeAbove) {
        path = Path::SortMerge;
    } else {
        path = n_build < kGlobalBelow ? Path::Global : Path::PartitionedHash;
    }
    // A table of 2^28 slots cannot take more rows than that, and a short
    // result is no answer: larger builds are sorted instead.
    if (path == Path::Global && n_build > kMaxTable) path = Path::SortMerge;
    // Printed once per object. A later call of another size can take a different path without a
    // new line, and so can the fallback after an overflow.
    if (!announced_) {
        announced_ = true;
        const char* name = path == Path::Global            ? "global slot-lock"
                           : path == Path::PartitionedHash ? "partitioned TG hash"
                           : path == Path::PartitionedScan ? "partitioned linear scan"
                                                           : "sort-merge";
        std::fprintf(stderr, "[tavix metal hashjoin] using %s path\n", name);
    }

    const u32 nb = static_cast<u32>(n_build);
    const u32 np = static_cast<u32>(n_probe);
    double kernel_ms = 0;
    switch (path) {
    case Path::Global: kernel_ms = global(build, nb, probe, np); break;
    case Path::SortMerge: kernel_ms = sort_merge(build, nb, probe, np); break;
    case Path::PartitionedHash:
    case Path::PartitionedScan:
        // The build partitions must exist before the probe step, whose kernels read the scattered
        // build rows and offsets. Time spent on an attempt that overflows stays in kernel_ms, and
        // the sort-merge time is added to it.
        kernel_ms = partitioned_build(build, nb);
        // A partition with more distinct build keys than its table holds
        // would lose matches; the sort-merge path answers the call instead.
        if (!partitioned_probe(path, probe, np, kernel_ms)) kernel_ms += sort_merge(build, nb, probe, np);
        break;
    }

    // The paths have waited for their kernels by now, so the host can read the buffers. Only the
    // first `matched` entries belong to this call; what follows may be left from a larger one.
    const u32 matched = *contents_as<u32>(out_count_);
    result.probe_rows.assign(contents_as<const i64>(out_probe_), contents_as<const i64>(out_probe_) + matched);
    result.build_rows.assign(contents_as<const i64>(out_build_), contents_as<const i64>(out_build_) + matched);
    result.matched = matched;
    result.kernel_ms = kernel_ms;
    result.transfer_ms = 0;
    result.wall_ms = ms_since(started);
    return result;
}

// Output room for n_probe pairs is enough because a probe row yields at most one. The ids buffer
// is only sized here: partition_side fills it on the device and sort_merge on the host.
void MetalHashJoinProbe::stage_probe(const i64* probe, u32 n_probe) {
    for (auto* b : {&probe_keys_, &probe_ids_, &out_probe_, &out_build_}) gpu_.grow(*b, u64{n_probe} * 8);
    gpu_.grow(out_count_, 4);
    std::memcpy(probe_keys_->contents(), probe, u64{n_probe} * 8);
    *contents_as<u32>(out_count_) = 0;
}

double MetalHashJoinProbe::global(const i64* build, u32 n_build, const i64* probe, u32 n_probe) {
    // Twice the build rows, rounded up to a power of two: 3000 rows give 6000 and then 8192 slots,
    // while 100 rows give 256, raised to 1024. At 2^28 rows the upper bound leaves exactly one
    // slot per row, which is why the caller sends larger builds elsewhere.
    const u64 cap = std::clamp<u64>(std::bit_ceil(u64{n_build} * 2), kMinTable, kMaxTable);
    // The keys get a buffer of their own, because writing them to build_keys_ would make the
    // partition cache compare against keys it was not built from.
    gpu_.grow(table_build_keys_, u64{n_build} * 8);
    gpu_.grow(table_states_, cap * 4);
    gpu_.grow(table_keys_, cap * 8);
    gpu_.grow(table_rows_, cap * 4);
    stage_probe(probe, n_probe);
    std::memcpy(table_build_keys_->contents(), build, u64{n_build} * 8);

    const u32 slots = static_cast<u32>(cap);
    EngineCommands join(gpu_);
    // The table is cleared, then filled, then probed, all in one command buffer; each kernel
    // depends on the one before it.
    join.kernel("hashjoin_init_table").buf(0, table_states_).buf(1, table_keys_).u32v(2, slots).run(stride_groups(cap));
    join.kernel("hashjoin_build_slotlock_i64")
        .buf(0, table_build_keys_)
        .u32v(1, n_build)
        .buf(2, table_states_)
        .buf(3, table_keys_)
        .buf(4, table_rows_)
        .u32v(5, slots)
        .run(slot_lock_groups(n_build));
    join.kernel("hashjoin_probe_slotlock_i64")
        .buf(0, probe_keys_)
        .u32v(1, n_probe)
        .buf(2, table_states_)
        .buf(3, table_keys_)
        .buf(4, table_rows_)
        .u32v(5, slots)
        .buf(6, out_probe_)
        .buf(7, out_build_)
        .buf(8, out_count_)
        .run(slot_lock_groups(n_probe));
    return join.finish("hash join global table");
}

double MetalHashJoinProbe::partitioned_build(const i64* build, u32 n_build) {
    // The cache is known by the keys themselves, kept in the build-key
    // buffer that nothing else writes: an address or a length could be
    // reused by a different array, equal contents give equal partitions.
    if (build_cached_ && cached_rows_ == n_build &&
        std::memcmp(build_keys_->contents(), build, u64{n_build} * 8) == 0)
        return 0;
    // Dropped before the first buffer is touched, so that an exception further down cannot leave
    // half-written partitions marked as valid.
    build_cached_ = false;
    for (auto* b : {&build_keys_, &build_ids_, &build_scattered_keys_, &build_scattered_ids_})
        gpu_.grow(*b, u64{n_build} * 8);
    gpu_.grow(build_counts_, kPartitionCountBytes);
    gpu_.grow(build_offsets_, kPartitionOffsetBytes);
    gpu_.grow(write_positions_, kPartitionCountBytes);
    std::memcpy(build_keys_->contents(), build, u64{n_build} * 8);

    EngineCommands scatter(gpu_);
    // The counting has already run when this returns, but the scatter is only encoded, so the
    // partitions are usable after the finish below.
    double ms = partition_side("build", build_keys_, build_ids_, n_build, build_counts_, build_offsets_,
                               build_scattered_keys_, build_scattered_ids_, scatter);
    ms += scatter.finish("hash join build partition scatter");
    build_cached_ = true;
    cached_rows_ = n_build;
    return ms;
}

double MetalHashJoinProbe::partition_side(const char* side, const BufferRef& keys, const BufferRef& ids, u32 n,
                                          const BufferRef& counts, const BufferRef& offsets,
                                          const BufferRef& scattered_keys, const BufferRef& scattered_ids,
                                          EngineCommands& scatter) {
    // The buffer is reused between calls and would otherwise still hold the previous counts.
    std::memset(counts->contents(), 0, kPartitionCountBytes);
    EngineCommands count(gpu_);
    count.kernel("hashjoin_fill_iota_i64").buf(0, ids).u32v(1, n).run(stride_groups(n));
    count.kernel("partition_count_hash").buf(0, keys).u32v(1, n).buf(2, counts);
    count.run(stride_groups(n));
    const double ms = count.finish(std::string("hash join ") + side + " partition count");
    // The counts must add up to n before they serve as offsets; otherwise the scatter would place
    // rows wrongly.
    if (scan_partition_counts(*counts, *offsets) != n) throw std::runtime_error("hashjoin partition count mismatch");
    // Both sides share this buffer. The build side's scatter has finished by the time the probe
    // side clears it here, and that order must be kept.
    std::memset(write_positions_->contents(), 0, kPartitionCountBytes);
    scatter.kernel("partition_scatter_hash")
        .buf(0, keys)
        .buf(1, ids)
        .u32v(2, n)
        .buf(3, offsets)
        .buf(4, write_positions_)
        .buf(5, scattered_keys)
        .buf(6, scattered_ids)
        .run(stride_groups(n));
    return ms;
}

bool MetalHashJoinProbe::partitioned_probe(Path path, const i64* probe, u32 n_probe, double& kernel_ms) {
    stage_probe(probe, n_probe);
    for (auto* b : {&probe_scattered_keys_, &probe_scattered_ids_}) gpu_.grow(*b, u64{n_probe} * 8);
    gpu_.grow(probe_counts_, kPartitionCountBytes);
    gpu_.grow(probe_offsets_, kPartitionOffsetBytes);
    gpu_.grow(overflow_, 4);
    *contents_as<u32>(overflow_) = 0;

    EngineCommands join(gpu_);
    // The probe scatter goes into the same command buffer as the join kernel and ahead of it, so
    // the hash join finds its input in place.
    kernel_ms += partition_side("probe", probe_keys_, probe_ids_, n_probe, probe_counts_, probe_offsets_,
                                probe_scattered_keys_, probe_scattered_ids_, join);
    if (path == Path::PartitionedHash) {
        // One threadgroup per partition, each with its own table in threadgroup memory. The flag
        // in overflow_ tells the host that a table was too small.
        join.kernel("partition_hashjoin_i64")
            .buf(0, build_scattered_keys_)
            .buf(1, build_scattered_ids_)
            .buf(2, build_offsets_)
            .buf(3, probe_scattered_keys_)
            .buf(4, probe_scattered_ids_)
            .buf(5, probe_offsets_)
            .buf(6, out_count_)
            .buf(7, out_probe_)
            .buf(8, out_build_)
            .buf(9, overflow_)
            .tg(kPartitionJoinTg)
            .run(kHashPartitions, kPartitionThreads);
    } else {
        // Takes the probe rows in input order and looks them up in the scattered build rows. It
        // does not bind overflow_, which stays zero, so this path returns true.
        join.kernel("hashjoin_probe_partition_i64")
            .buf(0, probe_keys_)
            .u32v(1, n_probe)
            .buf(2, build_scattered_keys_)
            .buf(3, build_scattered_ids_)
            .buf(4, build_offsets_)
            .buf(5, out_probe_)
            .buf(6, out_build_)
            .buf(7, out_count_)
            .run(stride_groups(n_probe));
    }
    kernel_ms += join.finish("hash join partitions");
    return *contents_as<u32>(overflow_) == 0;
}

// Sorts the build keys with their row numbers as values, so that a position in the sorted order
// leads back to the input row. No table is involved and nothing can overflow, which lets it serve
// as the fallback. Staging the probe again also zeroes the match count left by a failed partition
// attempt.
double MetalHashJoinProbe::sort_merge(const i64* build, u32 n_build, const i64* probe, u32 n_probe) {
    std::vector<i64> ids(n_build);
    std::iota(ids.begin(), ids.end(), i64{0});
    const MetalRadixSort::CacheView sorted = sorter_.sort_device(build, ids.data(), n_build);
    stage_probe(probe, n_probe);
    std::iota(contents_as<i64>(probe_ids_), contents_as<i64>(probe_ids_) + n_probe, i64{0});

    EngineCommands merge(gpu_);
    merge.kernel("hashjoin_merge_sorted_i64")
        .buf(0, probe_keys_)
        .buf(1, probe_ids_)
        .buf(2, sorted.keys)
        .buf(3, sorted.values)
        .u32v(4, n_probe)
        .u32v(5, n_build)
        .buf(6, out_probe_)
        .buf(7, out_build_)
        .buf(8, out_count_)
        .run(stride_groups(n_probe));
    return sorted.ms + merge.finish("hash join sort-merge");
}

} // namespace tavix::metal
