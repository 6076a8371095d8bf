// ---- group-by and join kernels -------------------------------------------
// Shared conventions below: permutations, run starts, offsets and positions
// are u32; validity bitmaps are DuckDB's (bit i % 64 of 64-bit word i / 64);
// masks are one byte per row or position. Kernels that scan a block take
// threadgroup memory for one u32 per simdgroup and count (32 or 64 bytes).

#define NO_ROW 0xffffffffu
#define SIGN64 0x8000000000000000UL

static inline bool vbit(device const ulong* valid, uint i) {
    return ((valid[i >> 6] >> (i & 63u)) & 1UL) != 0;
}

// Clears bit i of an output bitmap; neighbouring rows share the word, so the
// AND is atomic on its 32-bit half.
static inline void vclear(device atomic_uint* valid, uint i) {
    atomic_fetch_and_explicit(valid + (i >> 5), ~(1u << (i & 31u)), memory_order_relaxed);
}

// First index in [lo, hi) whose key is not below key.
static inline uint lower_bound_w(device const char* keys, uint lo, uint hi, uint w, long key) {
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2;
        if (ldw(keys, mid, w) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// First index in [lo, hi) whose key is above key.
static inline uint upper_bound_w(device const char* keys, uint lo, uint hi, uint w, long key) {
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2;
        if (ldw(keys, mid, w) <= key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The run holding position p: the last start not above p.
static inline uint run_of(device const uint* starts, uint runs, uint p) {
    uint lo = 0;
    uint hi = runs;
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2;
        if (starts[mid] <= p) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo - 1;
}

// Exclusive prefix of f over the threadgroup and its total. sg holds one u32
// per simdgroup; every thread of the group must call it.
static inline uint block_prefix(uint f, threadgroup uint* sg, uint sgi, uint lane, thread uint& total) {
    uint before_lane = simd_prefix_exclusive_sum(f);
    uint simd_total = simd_sum(f);
    if (lane == 0) {
        sg[sgi] = simd_total;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint before = 0;
    uint all = 0;
    for (uint s = 0; s < BLOCK / 32; ++s) {
        uint v = sg[s];
        before += s < sgi ? v : 0u;
        all += v;
    }
    total = all;
    return before + before_lane;
}

// Join multiplier of a probe row with m build matches, by join kind
// (0 inner, 1 left, 2 semi, 3 anti).
static inline ulong join_mult(uint kind, uint m) {
    if (kind == 1) {
        return m == 0 ? 1UL : ulong(m);
    }
    if (kind == 2) {
        return m != 0 ? 1UL : 0UL;
    }
    if (kind == 3) {
        return m == 0 ? 1UL : 0UL;
    }
    return ulong(m);
}

// Matches of key among the n sorted build keys: [first, first + count).
static inline uint join_matches(device const char* build, uint nb, uint bw, long key, thread uint& first) {
    uint lo = lower_bound_w(build, 0, nb, bw, key);
    first = lo;
    return upper_bound_w(build, lo, nb, bw, key) - lo;
}

