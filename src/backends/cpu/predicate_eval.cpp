/*
 * Evaluates WHERE terms over blocks of rows, giving the survivors either as ascending offsets or
 * as 0/1 bytes. Constructing a BoundPredicate maps the constants once and, for a packed I64 lane
 * without a row index, restates the test in packed values. The block functions then run the terms
 * in order: the first fills the output and later ones narrow it, so a row survives only if every
 * term passes. Packed lanes are tested through mask, other lanes through keep, which falls back to
 * the per-row operator for index lanes and NULL tests.
 */
#include "backends/cpu/predicate_eval.hpp"

#include "backends/cpu/masked_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace tavix {

u64 f64_order_key(u64 bits) {
    constexpr u64 sign = u64{1} << 63;
    const u64 exponent = (bits >> 52) & 0x7ff;
    const u64 mantissa = bits & ((u64{1} << 52) - 1);
    // Must come before the sign step: a NaN with its sign bit set would otherwise be inverted and
    // land at the bottom of the order.
    if (exponent == 0x7ff && mantissa != 0) return ~u64{0}; // NaN
    if (bits == sign) bits = 0;                              // -0.0 is +0.0
    // Negative doubles grow in bits as they fall in value, so inverting them reverses their order;
    // setting the top bit on the rest places them above every negative.
    return (bits & sign) == 0 ? bits | sign : ~bits;
}

// key() reads dtype_, so dtype_ has to stay declared ahead of value_ in the class: members are
// initialised in declaration order.
BoundPredicate::BoundPredicate(const Predicate& predicate, const Lane& lane)
    : lane_(lane), dtype_(lane.column->dtype()), op_(predicate.op), value_(key(predicate.value)) {
    if (predicate.in_values != nullptr)
        for (u64 i = 0; i < predicate.in_count; ++i) in_.push_back(key(predicate.in_values[i]));
    // Returning here leaves packed_ null, which is what sends keep and mask down the general
    // route. NULL tests need no values, and a lane with an index cannot address packed values by
    // row number.
    if (lane.index != nullptr || dtype_ != Dtype::I64 || op_ == PredOp::IsNull || op_ == PredOp::IsNotNull) return;
    packed_ = lane.column->packed();
    if (packed_ == nullptr) return;
    const i64 base = packed_->base;
    // The addition is unsigned so that it wraps: the table below also asks for packed values past
    // the span, where base + x may exceed the i64 range.
    auto value_of = [base](u64 x) { return static_cast<u64>(base) + x; };
    // Differences from base are taken in 128 bits because two i64 values can lie further apart
    // than an i64 holds, as with the largest i64 and a base of -1.
    const __int128 span = static_cast<__int128>(packed_->span());
    if (op_ == PredOp::In) {
        for (u64 v : in_) {
            const __int128 x = static_cast<__int128>(static_cast<i64>(v)) - base;
            // A listed value outside the span can match no row and is dropped before the narrowing
            // cast could turn it into a wrong match. With base 100 and span 50, 120 is kept as 20
            // and 90 (-10) is dropped.
            if (x >= 0 && x <= span) in_packed_.push_back(static_cast<u32>(x));
        }
        // Each value once: a short list is masked value by value.
        std::sort(in_packed_.begin(), in_packed_.end());
        in_packed_.erase(std::unique(in_packed_.begin(), in_packed_.end()), in_packed_.end());
        // The table has an entry for each possible byte, so lookups need no bounds check. It is
        // filled through test_word, which needs op_ and in_ to be set already.
        if (packed_->width == 1) {
            table_.resize(256);
            for (u64 x = 0; x < 256; ++x) table_[x] = test_word(value_of(x)) ? 1 : 0;
        } else {
            none_ = in_packed_.empty();
        }
        return;
    }
    // The passing values as one range of packed values, or all outside it.
    const __int128 c = static_cast<__int128>(static_cast<i64>(value_)) - base;
    // Eq and Ne start from the single value c; the orderings open one end, and the clamp trims it
    // to 0..span. With base 100 and span 50, `< 120` gives c = 20 and the range 0..19, while `>
    // 150` gives lo = 51 above hi = 50, which is empty.
    __int128 lo = c, hi = c;
    if (op_ == PredOp::Lt || op_ == PredOp::Le) lo = -1;
    if (op_ == PredOp::Gt || op_ == PredOp::Ge) hi = span + 1;
    if (op_ == PredOp::Lt) hi = c - 1;
    if (op_ == PredOp::Gt) lo = c + 1;
    lo = std::max<__int128>(lo, 0);
    hi = std::min<__int128>(hi, span);
    inside_ = op_ != PredOp::Ne;
    if (lo > hi) {
        // Nothing inside: Ne then passes every value.
        none_ = inside_;
        // The full range stands for "every value" once Ne has excluded nothing. With base 100 and
        // span 50, `!= 200` gives lo = 100 and hi = 50, so none_ is false and all non-NULL rows
        // pass.
        inside_ = true;
        lo = 0;
        hi = span;
    }
    lo_ = static_cast<u64>(lo);
    // The length is inclusive: a single value has len_ 0, and the full range has len_ equal to the
    // span.
    len_ = static_cast<u64>(hi - lo);
}

// A NULL row fails every operator except IsNull, and its word is not read.
bool BoundPredicate::operator()(u64 row) const {
    const bool valid = lane_.valid(row);
    if (op_ == PredOp::IsNotNull) return valid;
    if (op_ == PredOp::IsNull) return !valid;
    return valid && test_word(lane_.word(row));
}

// Takes the raw word of a row, not its key, and leaves NULL handling to the caller.
bool BoundPredicate::test_word(u64 word) const {
    if (op_ == PredOp::In) {
        // Comparing keys rather than doubles lets a NaN in the list match a NaN row, and -0.0
        // match +0.0.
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
template <bool Checked, bool First, class W, class Test>
u64 keep_direct(const W* words, const u64* validity, u64 begin, u32* sel, u64 n, Test test) {
    u64 m = 0;
    for (u64 i = 0; i < n; ++i) {
        const u32 at = First ? static_cast<u32>(i) : sel[i];
        const u64 r = begin + at;
        // The value is read before validity is checked, so a NULL row's slot must be readable;
        // whatever it holds is discarded.
        bool ok = test(words[r]);
        if constexpr (Checked) ok = ok && row_valid(validity, r);
        // The offset is stored unconditionally and the count moves only on a pass, which avoids a
        // branch on the result. As m never exceeds i, no unread entry is overwritten: {3, 5, 9}
        // with 5 failing stores 9 over 5 and returns 2.
        sel[m] = at;
        m += ok ? 1 : 0;
    }
    return m;
}

// Picks the operator once, outside the loop, so each instantiated loop holds a single inlined
// test. `value` and `in` are already keys; only the row's word is still to be mapped.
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
    // Ordering must be signed here: as raw u64 bits, -1 would compare above 1.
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

// Needs packed_ to be set. with_packed supplies a typed pointer, so the loops are instantiated per
// element type, and the validity test is compiled out when the column has no bitmap.
u64 BoundPredicate::keep_packed(u64 begin, u32* sel, u64 n, bool first) const {
    if (none_) return 0;
    const u64* validity = lane_.column->validity();
    return with_packed(*packed_, [&](const auto* values) -> u64 {
        auto run = [&](auto test) {
            if (validity == nullptr)
                return first ? keep_direct<false, true>(values, validity, begin, sel, n, test)
                             : keep_direct<false, false>(values, validity, begin, sel, n, test);
            return first ? keep_direct<true, true>(values, validity, begin, sel, n, test)
                         : keep_direct<true, false>(values, validity, begin, sel, n, test);
        };
        // Checked ahead of the general IN search, since the table is filled only for IN over
        // one-byte values and replaces the search with one lookup.
        if (!table_.empty()) {
            const u8* table = table_.data();
            return run([table](auto x) { return table[x] != 0; });
        }
        if (op_ == PredOp::In) {
            const std::vector<u32>& in = in_packed_;
            return run([&in](auto x) { return std::find(in.begin(), in.end(), static_cast<u32>(x)) != in.end(); });
        }
        const u64 lo = lo_, len = len_;
        // One unsigned comparison covers both bounds, as values below lo wrap to huge numbers.
        // With lo = 5 and len = 3, x = 8 gives 3 and passes, while x = 4 wraps and fails.
        if (inside_) return run([lo, len](auto x) { return static_cast<u64>(x) - lo <= len; });
        return run([lo, len](auto x) { return static_cast<u64>(x) - lo > len; });
    });
}

u64 BoundPredicate::keep(u64 begin, u32* sel, u64 n, bool first) const {
    if (packed_ != nullptr) return keep_packed(begin, sel, n, first);
    const u64* validity = lane_.column->validity();
    // NULL tests have to be taken here because keep_op returns 0 for them, and index lanes because
    // keep_op would read the column at the row number itself.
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

void BoundPredicate::mask(u64 begin, u8* keep, u64 n, bool first) const {
    if (!maskable()) {
        // Through the selection: every lane kind and operator.
        u32 sel[kSelectBlock];
        // Tests all n rows afresh, whatever `keep` holds, and combines afterwards. `this->` is
        // required because the parameter hides the method's name.
        const u64 m = this->keep(begin, sel, n, true);
        u8 pass[kSelectBlock] = {};
        for (u64 i = 0; i < m; ++i) pass[sel[i]] = 1;
        if (first)
            std::copy(pass, pass + n, keep);
        else
            for (u64 i = 0; i < n; ++i) keep[i] &= pass[i];
        return;
    }
    if (none_) {
        std::fill(keep, keep + n, u8{0});
        return;
    }
    with_packed(*packed_, [&](const auto* values) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
        const T* x = values + begin;
        auto apply = [&](auto test) {
            if (first)
                for (u64 i = 0; i < n; ++i) keep[i] = test(x[i]) ? 1 : 0;
            else
                for (u64 i = 0; i < n; ++i) keep[i] &= test(x[i]) ? 1 : 0;
        };
        if (op_ == PredOp::In && in_packed_.size() <= kMaskedIn) {
            // A comparison per listed value, each a pass the compiler vectorises.
            u8 any[kSelectBlock] = {};
            for (const u32 listed : in_packed_) {
                const T want = static_cast<T>(listed);
                for (u64 i = 0; i < n; ++i) any[i] |= x[i] == want ? 1 : 0;
            }
            if (first) std::copy(any, any + n, keep);
            else
                for (u64 i = 0; i < n; ++i) keep[i] &= any[i];
            // Leaves only the lambda, so the validity step after with_packed still runs.
            return;
        }
        // Reached by IN lists too long for the loop above. Longer lists over wider values are not
        // maskable, so IN never gets to the range test below, where lo_ and len_ are unset for it.
        if (!table_.empty()) {
            const u8* table = table_.data();
            apply([table](T v) { return table[v] != 0; });
            return;
        }
        // The difference is cast back to T because narrow types are promoted to int. For one-byte
        // values with lo = 5 and len = 3, x = 4 would give -1 and pass; cast, it gives 255 and
        // fails.
        const T lo = static_cast<T>(lo_), len = static_cast<T>(len_);
        if (inside_) apply([lo, len](T v) { return static_cast<T>(v - lo) <= len; });
        else apply([lo, len](T v) { return static_cast<T>(v - lo) > len; });
    });
    // The value tests also ran over the slots of NULL rows, so validity has to be applied after
    // them.
    mask_validity(lane_.column->validity(), begin, keep, n);
}

// n must not exceed kSelectBlock, the size of mask's stack arrays. Without terms every row passes.
u64 mask_block(const std::vector<BoundPredicate>& preds, u64 begin, u64 end, u8* keep) {
    const u64 n = end - begin;
    if (preds.empty()) {
        std::fill(keep, keep + n, u8{1});
        return n;
    }
    for (size_t t = 0; t < preds.size(); ++t) preds[t].mask(begin, keep, n, t == 0);
    u64 passed = 0;
    for (u64 i = 0; i < n; ++i) passed += keep[i];
    return passed;
}

// Handles the leading run of maskable terms as bytes, then hands the offsets to keep for the rest.
// A maskable term that follows a non-maskable one also goes through keep, so term order is
// preserved.
u64 select_block(const std::vector<BoundPredicate>& preds, u64 begin, u64 end, u32* sel) {
    u64 n = end - begin;
    if (preds.empty()) {
        for (u64 i = 0; i < n; ++i) sel[i] = static_cast<u32>(i);
        return n;
    }
    size_t t = 0;
    if (preds[0].maskable()) {
        // Leading terms over packed lanes test the whole block as bytes (whole
        // vectors at a time); the bytes then become a bit per row, 64 rows to
        // a word, whose set bits are the offsets.
        static_assert(kSelectBlock % 64 == 0 && std::endian::native == std::endian::little);
        u8 keep[kSelectBlock];
        preds[0].mask(begin, keep, n, true);
        for (t = 1; t < preds.size() && preds[t].maskable(); ++t) preds[t].mask(begin, keep, n, false);
        const u64 words = (n + 63) / 64;
        // Bytes past n are uninitialised, and the packing below relies on 0 or 1. For n = 100
        // there are two words and bytes 100..127 are cleared.
        std::fill(keep + n, keep + words * 64, u8{0});
        u64 m = 0;
        for (u64 w = 0; w < words; ++w) {
            u64 bits = 0;
            for (u64 k = 0; k < 64; k += 8) {
                // Little-endian loading puts keep byte j into byte j of the word. The
                // multiplication then gathers the flags in the top byte without carries: with
                // bytes 0 and 3 set, that byte is 0b1001.
                u64 eight;
                std::memcpy(&eight, keep + w * 64 + k, sizeof eight);
                // Eight bytes of 0 or 1 into eight bits, byte j to bit j.
                bits |= ((eight * 0x0102040810204080ULL) >> 56) << k;
            }
            // Takes the lowest set bit and clears it, which yields ascending offsets: bit 5 of
            // word 1 is row offset 69.
            for (; bits != 0; bits &= bits - 1) sel[m++] = static_cast<u32>(w * 64 + static_cast<u64>(std::countr_zero(bits)));
        }
        n = m;
    }
    // t is 0 here only if no term was masked, and then sel is still unwritten and keep must not
    // read it. The loop stops as soon as no row is left.
    for (; t < preds.size() && n > 0; ++t) n = preds[t].keep(begin, sel, n, t == 0);
    return n;
}

} // namespace tavix
