#include "backends/cpu/predicate_eval.hpp"

#include <algorithm>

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

namespace {

// One term over a lane read directly (no row index), compacting sel in place;
// the first term of a block reads the block's rows in order instead.
template <bool Checked, bool First, class Test>
u64 keep_direct(const u64* words, const u64* validity, u64 begin, u32* sel, u64 n, Test test) {
    u64 m = 0;
    for (u64 i = 0; i < n; ++i) {
        const u32 at = First ? static_cast<u32>(i) : sel[i];
        const u64 r = begin + at;
        bool ok = test(words[r]);
        if constexpr (Checked) ok = ok && row_valid(validity, r);
        sel[m] = at;
        m += ok ? 1 : 0;
    }
    return m;
}

template <bool Checked, bool First>
u64 keep_op(PredOp op, bool f64, u64 value, const std::vector<u64>& in, const u64* words, const u64* validity,
            u64 begin, u32* sel, u64 n) {
    auto run = [&](auto test) { return keep_direct<Checked, First>(words, validity, begin, sel, n, test); };
    if (op == PredOp::In) {
        if (f64) return run([&](u64 w) { return std::find(in.begin(), in.end(), f64_order_key(w)) != in.end(); });
        return run([&](u64 w) { return std::find(in.begin(), in.end(), w) != in.end(); });
    }
    if (f64) {
        switch (op) {
        case PredOp::Eq: return run([value](u64 w) { return f64_order_key(w) == value; });
        case PredOp::Ne: return run([value](u64 w) { return f64_order_key(w) != value; });
        case PredOp::Lt: return run([value](u64 w) { return f64_order_key(w) < value; });
        case PredOp::Le: return run([value](u64 w) { return f64_order_key(w) <= value; });
        case PredOp::Gt: return run([value](u64 w) { return f64_order_key(w) > value; });
        case PredOp::Ge: return run([value](u64 w) { return f64_order_key(w) >= value; });
        default: return 0;
        }
    }
    const i64 v = static_cast<i64>(value);
    switch (op) {
    case PredOp::Eq: return run([v](u64 w) { return static_cast<i64>(w) == v; });
    case PredOp::Ne: return run([v](u64 w) { return static_cast<i64>(w) != v; });
    case PredOp::Lt: return run([v](u64 w) { return static_cast<i64>(w) < v; });
    case PredOp::Le: return run([v](u64 w) { return static_cast<i64>(w) <= v; });
    case PredOp::Gt: return run([v](u64 w) { return static_cast<i64>(w) > v; });
    case PredOp::Ge: return run([v](u64 w) { return static_cast<i64>(w) >= v; });
    default: return 0;
    }
}

} // namespace

u64 BoundPredicate::keep(u64 begin, u32* sel, u64 n, bool first) const {
    const u64* validity = lane_.column->validity();
    if (lane_.index != nullptr || op_ == PredOp::IsNull || op_ == PredOp::IsNotNull) {
        u64 m = 0;
        for (u64 i = 0; i < n; ++i) {
            const u32 at = first ? static_cast<u32>(i) : sel[i];
            const bool ok = (*this)(begin + at);
            sel[m] = at;
            m += ok ? 1 : 0;
        }
        return m;
    }
    const bool f64 = dtype_ == Dtype::F64;
    const u64* words = lane_.column->words();
    if (validity == nullptr)
        return first ? keep_op<false, true>(op_, f64, value_, in_, words, nullptr, begin, sel, n)
                     : keep_op<false, false>(op_, f64, value_, in_, words, nullptr, begin, sel, n);
    return first ? keep_op<true, true>(op_, f64, value_, in_, words, validity, begin, sel, n)
                 : keep_op<true, false>(op_, f64, value_, in_, words, validity, begin, sel, n);
}

u64 select_block(const std::vector<BoundPredicate>& preds, u64 begin, u64 end, u32* sel) {
    u64 n = end - begin;
    if (preds.empty()) {
        for (u64 i = 0; i < n; ++i) sel[i] = static_cast<u32>(i);
        return n;
    }
    for (size_t t = 0; t < preds.size() && n > 0; ++t) n = preds[t].keep(begin, sel, n, t == 0);
    return n;
}

} // namespace tavix
