#pragma once
// Summaries of a block's passing rows of a packed lane in one pass that
// reads every row and masks the rest out, so that it vectorises: at the
// selectivities of a typical WHERE this beats gathering the passing rows.

#include "backends/cpu/packed_lane.hpp"

namespace tavix {

// Of the packed values (value - base) whose keep byte is 1: their sum, how
// many, the least and the greatest (min > max when none).
struct PackedStats {
    u64 sum = 0;
    u64 count = 0;
    u64 min = ~u64{0};
    u64 max = 0;
};

// Rows begin .. begin + n - 1 of the lane; keep holds n bytes of 0 or 1.
PackedStats masked_stats(const PackedLane& lane, u64 begin, const u8* keep, u64 n);

// Clears the keep byte of every row whose validity bit is clear.
void mask_validity(const u64* validity, u64 begin, u8* keep, u64 n);

} // namespace tavix
