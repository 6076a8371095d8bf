#pragma once
// Host steps the device group-by stages share: the exclusive scan of per-block
// counts the kernels write, and the cap on rows kept after a filter.

#include <memory>
#include <string>

#include "backends/metal/device/metal_device.hpp"
#include "core/types.hpp"

namespace tavix::metal {

// Turns `blocks` 32-bit counts into exclusive offsets in place; the total.
u64 exclusive_scan_u32(mtl::Buffer& counts, u64 blocks);

// Throws when more rows than the cap would be kept after HAVING / top-k.
void cap_rows(u64 rows, u64 cap, const std::string& name);

} // namespace tavix::metal
