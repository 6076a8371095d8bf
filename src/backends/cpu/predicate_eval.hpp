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
    // The same as bytes: keep[i] (0 or 1) for row begin + i, n at most
    // kSelectBlock; `first` sets keep, otherwise it is narrowed.
    void mask(u64 begin, u8* keep, u64 n, bool first) const;
    // Whether mask tests the block's values directly (a packed lane), rather
    // than through keep.
    bool maskable() const {
        return packed_ != nullptr && (op_ != PredOp::In || !table_.empty() || in_packed_.size() <= kMaskedIn);
    }

private:
    static constexpr u64 kMaskedIn = 8; // IN lists masked value by value up to this length

    u64 key(u64 word) const { return dtype_ == Dtype::F64 ? f64_order_key(word) : word; }
    // Whether a non-NULL row holding `word` passes.
    bool test_word(u64 word) const;
    u64 keep_packed(u64 begin, u32* sel, u64 n, bool first) const;

    // Over the lane's packed values (see PackedLane), when it has them: a
    // comparison passes values in [lo_, lo_ + len_] (`inside_`) or outside
    // it; IN looks one-byte values up in `table_`, wider ones in in_packed_
    // (short lists of any width compared one by one when masking).
    const PackedLane* packed_ = nullptr;
    std::vector<u8> table_;
    bool none_ = false; // no value can pass
    bool inside_ = true;
    u64 lo_ = 0, len_ = 0;
    std::vector<u32> in_packed_;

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
// The same as bytes of 0 or 1; returns how many are 1.
u64 mask_block(const std::vector<BoundPredicate>& preds, u64 begin, u64 end, u8* keep);

} // namespace tavix
