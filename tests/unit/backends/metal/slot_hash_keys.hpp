#pragma once
// Keys whose hash lands where a test wants it. The kernels hash a key with
// the MurmurHash3 64-bit finaliser, a bijection, so a chosen hash is turned
// back into its key: partition = hash & 32767, first slot of the
// partition's table = (hash >> 16) & 1023.

#include <cstdint>

namespace slot_hash_keys {

inline uint64_t finalise(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The inverse of an odd multiplier modulo 2^64 (Newton's iteration).
inline uint64_t inverse(uint64_t odd) {
    uint64_t inv = odd;
    for (int i = 0; i < 6; ++i) inv *= 2 - odd * inv;
    return inv;
}

inline int64_t key_with_hash(uint64_t h) {
    h ^= h >> 33; // x ^= x >> 33 undoes itself
    h *= inverse(0xc4ceb9fe1a85ec53ull);
    h ^= h >> 33;
    h *= inverse(0xff51afd7ed558ccdull);
    h ^= h >> 33;
    return static_cast<int64_t>(h);
}

// The `n`-th distinct key of partition `partition` whose first slot is `slot`.
inline int64_t key_in(uint32_t partition, uint32_t slot, uint64_t n) {
    return key_with_hash(n << 26 | uint64_t{slot} << 16 | partition);
}

} // namespace slot_hash_keys
