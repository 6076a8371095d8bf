#pragma once
// What the aggregator shares with every column it makes: the device and queue
// a column's side structures are built on, and the hook the aggregator runs
// after a column is prepared. Columns keep it alive after the aggregator.

#include <functional>
#include <memory>
#include <mutex>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/sort/radix_sort.hpp"
#include "core/resident_column.hpp"

namespace tavix::metal {

struct SortCtx {
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    // One sort at a time; the sorter is made on first use.
    std::mutex sort_mu;
    std::unique_ptr<MetalRadixSort> sorter;
    std::mutex hook_mu;
    // Cleared under hook_mu before the aggregator goes away.
    std::function<void(ResidentColumn&)> prepared_hook;
};

} // namespace tavix::metal
