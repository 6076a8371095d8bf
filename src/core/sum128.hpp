#pragma once
// A signed 128-bit sum kept as two 64-bit words, the way every backend
// accumulates the exact sums: the low word adds unsigned with a carry into the
// high word, and each value's sign extension goes into the high word.

#include "core/types.hpp"

namespace tavix {

struct Sum128 {
    u64 lo = 0;
    i64 hi = 0;

    void add(i64 v) {
        const u64 before = lo;
        lo += static_cast<u64>(v);
        const u64 carry = lo < before ? 1 : 0;
        hi = static_cast<i64>(static_cast<u64>(hi) + carry + (v < 0 ? ~u64{0} : 0));
    }

    void merge(const Sum128& other) {
        const u64 before = lo;
        lo += other.lo;
        const u64 carry = lo < before ? 1 : 0;
        hi = static_cast<i64>(static_cast<u64>(hi) + static_cast<u64>(other.hi) + carry);
    }

    __int128 value() const {
        return static_cast<__int128>(static_cast<unsigned __int128>(static_cast<u64>(hi)) << 64 | lo);
    }
};

} // namespace tavix
