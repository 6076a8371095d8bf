#pragma once
// What the single-purpose engines over host arrays share on the device: a
// library of groupby.metal with the pipelines an engine names, all built when
// the engine is made so that a missing kernel shows then; buffers that only
// grow; command buffers of dispatches of any group size; and the hash
// partitioning that the partitioned kernels agree on.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/runtime/kernel_call.hpp"
#include "core/types.hpp"

namespace tavix::metal {

// The kernels' hash partitions: 32768 of them, one group of 64 threads each
// in the partitioned kernels, which hold a partition's table in 20 KB or
// less of threadgroup memory.
inline constexpr u32 kHashPartitions = 32768;
inline constexpr u32 kPartitionThreads = 64;
inline constexpr u64 kPartitionCountBytes = u64{kHashPartitions} * 4;
inline constexpr u64 kPartitionOffsetBytes = (u64{kHashPartitions} + 1) * 4;

class EngineDevice {
public:
    // Compile failures read "Metal " + compile_what [+ ": " description],
    // pipeline failures name the kernel and `owner`. Null device or queue
    // throw as MetalAggregator does.
    EngineDevice(std::shared_ptr<mtl::Device> device, const std::string& compile_what, const char* owner,
                 std::initializer_list<const char*> kernels);

    const std::shared_ptr<mtl::Device>& device() const { return device_; }
    const std::shared_ptr<mtl::CommandQueue>& queue() const { return queue_; }
    const std::shared_ptr<mtl::ComputePipelineState>& pipeline(const std::string& name) const;

    // `buffer` holds at least `bytes` afterwards; a smaller one is replaced
    // (contents not kept), and a failed allocation keeps the old one.
    void grow(std::shared_ptr<mtl::Buffer>& buffer, u64 bytes) const;

private:
    std::shared_ptr<mtl::Device> device_;
    std::shared_ptr<mtl::CommandQueue> queue_;
    std::shared_ptr<mtl::Library> library_;
    std::vector<std::pair<std::string, std::shared_ptr<mtl::ComputePipelineState>>> pipelines_;
};

// One command buffer, one encoder: dispatches of `threads`-thread groups,
// each followed by a buffer barrier so that the next one sees its writes.
class EngineCommands {
public:
    explicit EngineCommands(const EngineDevice& device);

    EngineCommands& kernel(const std::string& name);
    EngineCommands& buf(u32 index, const std::shared_ptr<mtl::Buffer>& buffer);
    EngineCommands& u32v(u32 index, u32 value);
    EngineCommands& tg(u64 bytes);
    EngineCommands& run(u64 groups, u32 threads = 256);

    // Commits and waits; the GPU time in ms. A failed command buffer throws
    // "<what>: command buffer failed (Metal)" with the device's description.
    double finish(const std::string& what);

private:
    const EngineDevice& device_;
    KernelCall call_;
};

// Groups of 256 for n items, at least one, and few enough that the grid's
// thread positions stay 32-bit (the kernels stride over the grid).
u64 stride_groups(u64 items);

// offsets[p] = the rows of the partitions before p, offsets[32768] = all of
// them; returns that total.
u64 scan_partition_counts(mtl::Buffer& counts, mtl::Buffer& offsets);

// A shared buffer's contents as the host reads and writes them.
template <class T> T* contents_as(const std::shared_ptr<mtl::Buffer>& buffer) {
    return static_cast<T*>(buffer->contents());
}

} // namespace tavix::metal
