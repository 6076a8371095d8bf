#include "backends/cpu/predicate_eval.hpp"

namespace tavix {

u64 f64_order_key(u64 bits) {
    constexpr u64 sign = u64{1} << 63;
    const u64 exponent = (bits >> 52) & 0x7ff;
    const u64 mantissa = bits & ((u64{1} << 52) - 1);
    if (exponent == 0x7ff && mantissa != 0) return ~u64{0}; // NaN
    if (bits == sign) bits = 0;                              // -0.0 is +0.0
    return (bits & sign) == 0 ? bits | sign : ~bits;
}

BoundPredicate::BoundPredicate(const Predicate& predicate, const Lane& lane)
    : lane_(lane), dtype_(lane.column->dtype()), op_(predicate.op), value_(key(predicate.value)) {
    if (predicate.in_values != nullptr)
        for (u64 i = 0; i < predicate.in_count; ++i) in_.push_back(key(predicate.in_values[i]));
}

bool BoundPredicate::operator()(u64 row) const {
    const bool valid = lane_.valid(row);
    if (op_ == PredOp::IsNotNull) return valid;
    if (op_ == PredOp::IsNull) return !valid;
    if (!valid) return false;
    const u64 word = lane_.word(row);
    if (op_ == PredOp::In) {
        const u64 k = key(word);
        for (u64 v : in_)
            if (v == k) return true;
        return false;
    }
    // Integers compare signed; doubles compare by their order keys, unsigned.
    int cmp;
    if (dtype_ == Dtype::F64) {
        const u64 k = key(word);
        cmp = k < value_ ? -1 : (k > value_ ? 1 : 0);
    } else {
        const i64 a = static_cast<i64>(word), b = static_cast<i64>(value_);
        cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
    switch (op_) {
    case PredOp::Eq: return cmp == 0;
    case PredOp::Ne: return cmp != 0;
    case PredOp::Lt: return cmp < 0;
    case PredOp::Le: return cmp <= 0;
    case PredOp::Gt: return cmp > 0;
    case PredOp::Ge: return cmp >= 0;
    default: return false;
    }
}

} // namespace tavix
