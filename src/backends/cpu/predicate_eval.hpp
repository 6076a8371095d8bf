#pragma once
// WHERE terms evaluated row by row on the CPU.

#include <vector>

#include "backends/cpu/cpu_lane.hpp"
#include "core/records.hpp"

namespace tavix {

// Total order of doubles as unsigned keys: NaN is the largest key and equal to
// itself, -0.0 and +0.0 share a key.
u64 f64_order_key(u64 bits);

// One predicate bound to its lane, with its constants mapped once.
class BoundPredicate {
public:
    BoundPredicate(const Predicate& predicate, const Lane& lane);
    bool operator()(u64 row) const;
    const Lane& lane() const { return lane_; }

    // Keeps the entries of sel (row offsets from `begin`) whose rows pass;
    // returns how many are left, in their order. `first`: sel is not read, the
    // candidates are the offsets 0 .. n-1.
    u64 keep(u64 begin, u32* sel, u64 n, bool first) const;

private:
    u64 key(u64 word) const { return dtype_ == Dtype::F64 ? f64_order_key(word) : word; }

    Lane lane_;
    Dtype dtype_;
    PredOp op_;
    u64 value_;              // i64 bits, or the order key of an f64
    std::vector<u64> in_;    // same encoding
};

// The rows of [begin, end) (at most kSelectBlock) that pass every term, as
// offsets from `begin`, ascending.
constexpr u64 kSelectBlock = 1024;
u64 select_block(const std::vector<BoundPredicate>& preds, u64 begin, u64 end, u32* sel);

} // namespace tavix
