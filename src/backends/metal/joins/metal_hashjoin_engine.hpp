#pragma once
// Inner join of two host key arrays on the device; each probe row meets at
// most one build row, the smallest with its key. Four ways: a global table
// of one slot per build row (small builds), 32768 hash partitions joined in
// threadgroup tables or by a scan of the partition's build rows, and a
// stable radix sort of the build side with a binary search per probe row
// (huge builds, and the partitioned tables' overflow).

#include <memory>
#include <string>

#include "backends/metal/sort/radix_sort.hpp"
#include "backends/metal/engines/small_engine_device.hpp"
#include "core/small_engines.hpp"

namespace tavix::metal {

class MetalHashJoinProbe final : public HashJoinProbe {
public:
    MetalHashJoinProbe();
    explicit MetalHashJoinProbe(std::shared_ptr<mtl::Device> device);

    Backend backend() const override { return Backend::Metal; }
    std::string device_name() const override;
    InnerJoinResult inner_join_i64(const i64* build, u64 n_build, const i64* probe, u64 n_probe) override;

private:
    enum class Path { Global, PartitionedHash, PartitionedScan, SortMerge };

    double global(const i64* build, u32 n_build, const i64* probe, u32 n_probe);
    double partitioned_build(const i64* build, u32 n_build);
    // False when a partition's table overflowed; its matches are then unknown.
    bool partitioned_probe(Path path, const i64* probe, u32 n_probe, double& kernel_ms);
    double sort_merge(const i64* build, u32 n_build, const i64* probe, u32 n_probe);
    void stage_probe(const i64* probe, u32 n_probe);
    using BufferRef = std::shared_ptr<mtl::Buffer>;
    // One side's rows into hash partitions: ids 0..n-1, each partition's rows
    // counted and scanned into `offsets` (a command buffer of its own, whose
    // time it returns), then the scatter of every (key, id) to its
    // partition's place encoded into `scatter`.
    double partition_side(const char* side, const BufferRef& keys, const BufferRef& ids, u32 n, const BufferRef& counts,
                          const BufferRef& offsets, const BufferRef& scattered_keys, const BufferRef& scattered_ids,
                          EngineCommands& scatter);

    EngineDevice gpu_;
    MetalRadixSort sorter_;
    bool announced_ = false;

    std::shared_ptr<mtl::Buffer> probe_keys_, probe_ids_, out_probe_, out_build_, out_count_, overflow_;
    // Global table.
    std::shared_ptr<mtl::Buffer> table_build_keys_, table_states_, table_keys_, table_rows_;
    // Partitions; the build side's stay as the cache of the last build.
    std::shared_ptr<mtl::Buffer> build_keys_, build_ids_, build_counts_, build_offsets_, build_scattered_keys_,
        build_scattered_ids_;
    std::shared_ptr<mtl::Buffer> probe_counts_, probe_offsets_, probe_scattered_keys_, probe_scattered_ids_,
        write_positions_;
    bool build_cached_ = false;
    u64 cached_rows_ = 0;
};

} // namespace tavix::metal
