#pragma once
// Host steps the device group-by stages share: the exclusive scan of per-block
// counts the kernels write, and the cap on rows kept after a filter.

#include <cstdint>
#include <memory>
#include <string>

#include "backends/metal/device/metal_device.hpp"
#include "core/types.hpp"

namespace tavix::metal {

// Turns `blocks` 32-bit counts into exclusive offsets in place; the total.
u64 exclusive_scan_u32(mtl::Buffer& counts, u64 blocks);

// One step of a radix select: the bucket of a 256-entry histogram that holds
// the `rank`-th best (1-based) walking from 255 down or from 0 up; `rank`
// becomes the rank inside that bucket. -1 when the histogram holds fewer.
int radix_select_bucket(const uint32_t* histogram, bool descending, u64& rank);

// Throws when more rows than the cap would be kept after HAVING / top-k.
void cap_rows(u64 rows, u64 cap, const std::string& name);

} // namespace tavix::metal
