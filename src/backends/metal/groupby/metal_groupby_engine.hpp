#pragma once
// GROUP BY key SUM(value) over host arrays on the device, two ways: for a
// mid-sized number of groups, rows hashed into 32768 partitions and each
// partition summed in a slot-locked table in threadgroup memory; otherwise
// (and whenever a partition's table cannot hold its keys) a stable LSD radix
// sort of the pairs and a sum over each run of equal keys.

#include <memory>
#include <string>

#include "backends/metal/engines/small_engine_device.hpp"
#include "backends/metal/sort/radix_sort.hpp"
#include "core/small_engines.hpp"

namespace tavix::metal {

class MetalGroupByAggregator final : public GroupByAggregator {
public:
    MetalGroupByAggregator();
    explicit MetalGroupByAggregator(std::shared_ptr<mtl::Device> device);

    Backend backend() const override { return Backend::Metal; }
    std::string device_name() const override;
    GroupBySumResult groupby_sum_i64(const i64* keys, const i64* vals, u64 n, u64 expected_groups) override;

private:
    // False when some row found no slot; the result is then left untouched.
    bool slot_lock(const i64* keys, const i64* vals, u64 n, GroupBySumResult& result, double& kernel_ms);
    void radix(const i64* keys, const i64* vals, u64 n, GroupBySumResult& result, double& kernel_ms);
    void copy_groups(u64 groups, GroupBySumResult& result) const;

    EngineDevice gpu_;
    MetalRadixSort sorter_;
    bool announced_ = false;
    // Slot-lock path.
    std::shared_ptr<mtl::Buffer> in_keys_, in_vals_, scattered_keys_, scattered_vals_;
    std::shared_ptr<mtl::Buffer> partition_counts_, partition_offsets_, write_positions_, unplaced_;
    // Both paths' output.
    std::shared_ptr<mtl::Buffer> out_count_, out_keys_, out_sums_;
    // Radix path: the runs of equal keys in the sorter's output.
    std::shared_ptr<mtl::Buffer> run_flags_, run_starts_;
};

} // namespace tavix::metal
