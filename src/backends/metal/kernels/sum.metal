// Whole-column reductions and the kernels of the resident group-by and join
// paths. Integer lanes are stored at 1, 2, 4 or 8 bytes a value; every kernel
// takes the width as a uniform and goes through ldw / stw. Sums wrap modulo
// 2^64 (the group-by's 128-bit sums carry into a second word explicitly).

#include <metal_stdlib>
using namespace metal;

#define BLOCK 256
#define I64_MAX 0x7fffffffffffffffL
#define I64_MIN (-I64_MAX - 1)

// Element i of a lane stored at width w, sign-extended; any width other than
// 1, 2 or 4 is a full 8-byte value.
static inline long ldw(device const char* lane, uint i, uint w) {
    if (w == 1) {
        return long(lane[i]);
    }
    if (w == 2) {
        return long(((device const short*)lane)[i]);
    }
    if (w == 4) {
        return long(((device const int*)lane)[i]);
    }
    return ((device const long*)lane)[i];
}

// Truncating store of v as element i at width w.
static inline void stw(device char* lane, uint i, uint w, long v) {
    if (w == 1) {
        lane[i] = char(v);
    } else if (w == 2) {
        ((device short*)lane)[i] = short(v);
    } else if (w == 4) {
        ((device int*)lane)[i] = int(v);
    } else {
        ((device long*)lane)[i] = v;
    }
}

static inline long wrapping_add(long a, long b) {
    return as_type<long>(as_type<ulong>(a) + as_type<ulong>(b));
}

// ---- two-pass reductions -------------------------------------------------
// Pass 1: every thread folds a grid-stride slice, the threadgroup halves its
// slots down to one and thread 0 writes the group's partial. Pass 2: one
// threadgroup folds the partials the same way.

kernel void sum_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant uint& w [[buffer(3)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = 0;
    for (uint i = gid; i < n; i += grid) {
        acc = wrapping_add(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = wrapping_add(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void sum_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        acc = wrapping_add(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = wrapping_add(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

kernel void min_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant long& init [[buffer(3)]],
                    constant uint& w [[buffer(4)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = init;
    for (uint i = gid; i < n; i += grid) {
        acc = min(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = min(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void min_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = partials[0];
    for (uint i = tid; i < g; i += BLOCK) {
        acc = min(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = min(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

kernel void max_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant long& init [[buffer(3)]],
                    constant uint& w [[buffer(4)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = init;
    for (uint i = gid; i < n; i += grid) {
        acc = max(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = max(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void max_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = partials[0];
    for (uint i = tid; i < g; i += BLOCK) {
        acc = max(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = max(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

// ---- fused aggregate -----------------------------------------------------
// One read per element for four answers. Threadgroup memory holds four slots
// per thread: sum, min, max, count.

static inline void agg_fold(threadgroup long* slots, uint tid, uint s) {
    slots[4 * tid + 0] = wrapping_add(slots[4 * tid + 0], slots[4 * (tid + s) + 0]);
    slots[4 * tid + 1] = min(slots[4 * tid + 1], slots[4 * (tid + s) + 1]);
    slots[4 * tid + 2] = max(slots[4 * tid + 2], slots[4 * (tid + s) + 2]);
    slots[4 * tid + 3] = slots[4 * tid + 3] + slots[4 * (tid + s) + 3];
}

kernel void agg_all_i64(device const char* input [[buffer(0)]],
                        device long* partials [[buffer(1)]],
                        constant uint& n [[buffer(2)]],
                        constant uint& w [[buffer(3)]],
                        threadgroup long* slots [[threadgroup(0)]],
                        uint gid [[thread_position_in_grid]],
                        uint grid [[threads_per_grid]],
                        uint tid [[thread_position_in_threadgroup]],
                        uint group [[threadgroup_position_in_grid]]) {
    long sum = 0;
    long lo = I64_MAX;
    long hi = I64_MIN;
    long count = 0;
    for (uint i = gid; i < n; i += grid) {
        long v = ldw(input, i, w);
        sum = wrapping_add(sum, v);
        lo = min(lo, v);
        hi = max(hi, v);
        count += 1;
    }
    slots[4 * tid + 0] = sum;
    slots[4 * tid + 1] = lo;
    slots[4 * tid + 2] = hi;
    slots[4 * tid + 3] = count;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            agg_fold(slots, tid, s);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        for (uint k = 0; k < 4; ++k) {
            partials[4 * group + k] = slots[k];
        }
    }
}

kernel void agg_all_partials_i64(device const long* partials [[buffer(0)]],
                                 device long* result [[buffer(1)]],
                                 constant uint& g [[buffer(2)]],
                                 threadgroup long* slots [[threadgroup(0)]],
                                 uint tid [[thread_position_in_threadgroup]]) {
    long sum = 0;
    long lo = I64_MAX;
    long hi = I64_MIN;
    long count = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        sum = wrapping_add(sum, partials[4 * i + 0]);
        lo = min(lo, partials[4 * i + 1]);
        hi = max(hi, partials[4 * i + 2]);
        count += partials[4 * i + 3];
    }
    slots[4 * tid + 0] = sum;
    slots[4 * tid + 1] = lo;
    slots[4 * tid + 2] = hi;
    slots[4 * tid + 3] = count;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            agg_fold(slots, tid, s);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        for (uint k = 0; k < 4; ++k) {
            result[k] = slots[k];
        }
    }
}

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

// ---- joins on a sorted build side ------------------------------------------

// 0 probe keys, 1 payload, 2 sorted build keys, 3 partials (2 words a block:
// sum, matched), 4 n_probe, 5 n_build, 6 kind, 7 probe width, 8 payload
// width, 9 build width; threadgroup memory 4096 bytes. Grid-stride.
kernel void join_sum_i64(device const char* probe [[buffer(0)]],
                         device const char* payload [[buffer(1)]],
                         device const char* build [[buffer(2)]],
                         device long* partials [[buffer(3)]],
                         constant uint& n [[buffer(4)]],
                         constant uint& nb [[buffer(5)]],
                         constant uint& kind [[buffer(6)]],
                         constant uint& pw [[buffer(7)]],
                         constant uint& vw [[buffer(8)]],
                         constant uint& bw [[buffer(9)]],
                         threadgroup long* slots [[threadgroup(0)]],
                         uint gid [[thread_position_in_grid]],
                         uint grid [[threads_per_grid]],
                         uint tid [[thread_position_in_threadgroup]],
                         uint group [[threadgroup_position_in_grid]]) {
    ulong sum = 0;
    ulong matched = 0;
    for (uint i = gid; i < n; i += grid) {
        uint first;
        ulong c = join_mult(kind, join_matches(build, nb, bw, ldw(probe, i, pw), first));
        if (c != 0) {
            sum += c * as_type<ulong>(ldw(payload, i, vw));
            matched += c;
        }
    }
    slots[2 * tid] = as_type<long>(sum);
    slots[2 * tid + 1] = as_type<long>(matched);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[2 * tid] = wrapping_add(slots[2 * tid], slots[2 * (tid + s)]);
            slots[2 * tid + 1] = wrapping_add(slots[2 * tid + 1], slots[2 * (tid + s) + 1]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[2 * group] = slots[0];
        partials[2 * group + 1] = slots[1];
    }
}

// 0 partials, 1 result (sum, matched), 2 block count; one threadgroup,
// threadgroup memory 4096 bytes.
kernel void join_sum_partials_i64(device const long* partials [[buffer(0)]],
                                  device long* result [[buffer(1)]],
                                  constant uint& g [[buffer(2)]],
                                  threadgroup long* slots [[threadgroup(0)]],
                                  uint tid [[thread_position_in_threadgroup]]) {
    long sum = 0;
    long matched = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        sum = wrapping_add(sum, partials[2 * i]);
        matched = wrapping_add(matched, partials[2 * i + 1]);
    }
    slots[2 * tid] = sum;
    slots[2 * tid + 1] = matched;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[2 * tid] = wrapping_add(slots[2 * tid], slots[2 * (tid + s)]);
            slots[2 * tid + 1] = wrapping_add(slots[2 * tid + 1], slots[2 * (tid + s) + 1]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
        result[1] = slots[1];
    }
}

// 0 probe keys, 1 sorted build, 2 multiplier per probe row (u32), 3 n_probe,
// 4 n_build, 5 kind, 6 probe width, 7 build width. Grid-stride.
kernel void join_mult_i64(device const char* probe [[buffer(0)]],
                          device const char* build [[buffer(1)]],
                          device uint* mult [[buffer(2)]],
                          constant uint& n [[buffer(3)]],
                          constant uint& nb [[buffer(4)]],
                          constant uint& kind [[buffer(5)]],
                          constant uint& pw [[buffer(6)]],
                          constant uint& bw [[buffer(7)]],
                          uint gid [[thread_position_in_grid]],
                          uint grid [[threads_per_grid]]) {
    for (uint i = gid; i < n; i += grid) {
        uint first;
        mult[i] = uint(join_mult(kind, join_matches(build, nb, bw, ldw(probe, i, pw), first)));
    }
}

// 0 probe keys, 1 sorted build, 2 match counts (u32), 3 first sorted
// positions (u32), 4 n_probe, 5 n_build, 6 probe width, 7 build width.
// Grid-stride.
kernel void join_lookup_i64(device const char* probe [[buffer(0)]],
                            device const char* build [[buffer(1)]],
                            device uint* counts [[buffer(2)]],
                            device uint* firsts [[buffer(3)]],
                            constant uint& n [[buffer(4)]],
                            constant uint& nb [[buffer(5)]],
                            constant uint& pw [[buffer(6)]],
                            constant uint& bw [[buffer(7)]],
                            uint gid [[thread_position_in_grid]],
                            uint grid [[threads_per_grid]]) {
    for (uint i = gid; i < n; i += grid) {
        uint first;
        counts[i] = join_matches(build, nb, bw, ldw(probe, i, pw), first);
        firsts[i] = first;
    }
}

// ---- runs of sorted keys ---------------------------------------------------

static inline uint run_flag(device const char* keys, uint koff, uint i, uint n, uint kw) {
    if (i >= n) {
        return 0;
    }
    return (i == 0 || ldw(keys, koff + i, kw) != ldw(keys, koff + i - 1, kw)) ? 1u : 0u;
}

// 0 sorted keys, 1 n, 2 block counts (u32), 3 key width, 4 key offset;
// threadgroup memory 32 bytes.
kernel void gb_block_counts_i64(device const char* keys [[buffer(0)]],
                                constant uint& n [[buffer(1)]],
                                device uint* counts [[buffer(2)]],
                                constant uint& kw [[buffer(3)]],
                                constant uint& koff [[buffer(4)]],
                                threadgroup uint* sg [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint tid [[thread_position_in_threadgroup]],
                                uint group [[threadgroup_position_in_grid]],
                                uint sgi [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    uint total;
    block_prefix(run_flag(keys, koff, gid, n, kw), sg, sgi, lane, total);
    if (tid == 0) {
        counts[group] = total;
    }
}

// 0 sorted keys, 1 n, 2 block offsets (exclusive scan of the counts), 3 key
// width, 4 key offset, 5 run starts out; threadgroup memory 32 bytes.
kernel void gb_run_starts_i64(device const char* keys [[buffer(0)]],
                              constant uint& n [[buffer(1)]],
                              device const uint* offsets [[buffer(2)]],
                              constant uint& kw [[buffer(3)]],
                              constant uint& koff [[buffer(4)]],
                              device uint* starts [[buffer(5)]],
                              threadgroup uint* sg [[threadgroup(0)]],
                              uint gid [[thread_position_in_grid]],
                              uint group [[threadgroup_position_in_grid]],
                              uint sgi [[simdgroup_index_in_threadgroup]],
                              uint lane [[thread_index_in_simdgroup]]) {
    uint f = run_flag(keys, koff, gid, n, kw);
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    if (f != 0) {
        starts[offsets[group] + at] = gid;
    }
}

static inline uint run_end(device const uint* starts, uint runs, uint r, uint n) {
    return r + 1 < runs ? starts[r + 1] : n;
}

// 0 keys (unused), 1 permutation, 2 payload lane, 3 run starts, 4 n, 5 runs,
// 6 sums out, 7 head partials, 8 tail partials, 9 payload width. One thread
// per 64-position chunk; a run inside the chunk is written whole, the run
// entering it leaves the head, the run leaving it the tail (0 when none).
kernel void gb_chunk_sum_i64(device const char* keys [[buffer(0)]],
                             device const uint* perm [[buffer(1)]],
                             device const char* lane [[buffer(2)]],
                             device const uint* starts [[buffer(3)]],
                             constant uint& n [[buffer(4)]],
                             constant uint& runs [[buffer(5)]],
                             device long* sums [[buffer(6)]],
                             device long* head [[buffer(7)]],
                             device long* tail [[buffer(8)]],
                             constant uint& w [[buffer(9)]],
                             uint c [[thread_position_in_grid]]) {
    (void)keys;
    uint cs = c * 64;
    if (cs >= n) {
        return;
    }
    uint ce = min(cs + 64, n);
    long h = 0;
    long t = 0;
    for (uint r = run_of(starts, runs, cs); r < runs && starts[r] < ce; ++r) {
        uint rs = starts[r];
        uint re = run_end(starts, runs, r, n);
        long acc = 0;
        for (uint j = max(rs, cs); j < min(re, ce); ++j) {
            acc = wrapping_add(acc, ldw(lane, perm[j], w));
        }
        if (rs < cs) {
            h = acc;
        } else if (re > ce) {
            t = acc;
        } else {
            sums[r] = acc;
        }
    }
    head[c] = h;
    tail[c] = t;
}

// 0 keys, 1 run starts, 2 n, 3 runs, 4 head, 5 tail, 6 keys out, 7 sums out,
// 8 counts out, 9 with-sums, 10 key width, 11 key offset. One thread per run.
kernel void gb_finalize_i64(device const char* keys [[buffer(0)]],
                            device const uint* starts [[buffer(1)]],
                            constant uint& n [[buffer(2)]],
                            constant uint& runs [[buffer(3)]],
                            device const long* head [[buffer(4)]],
                            device const long* tail [[buffer(5)]],
                            device long* out_keys [[buffer(6)]],
                            device long* out_sums [[buffer(7)]],
                            device long* out_counts [[buffer(8)]],
                            constant uint& with_sums [[buffer(9)]],
                            constant uint& kw [[buffer(10)]],
                            constant uint& koff [[buffer(11)]],
                            uint r [[thread_position_in_grid]]) {
    if (r >= runs) {
        return;
    }
    uint rs = starts[r];
    uint re = run_end(starts, runs, r, n);
    out_keys[r] = ldw(keys, koff + rs, kw);
    out_counts[r] = long(re - rs);
    uint c0 = rs / 64;
    uint c1 = (re - 1) / 64;
    if (with_sums != 0 && c0 != c1) {
        long acc = tail[c0];
        for (uint c = c0 + 1; c <= c1; ++c) {
            acc = wrapping_add(acc, head[c]);
        }
        out_sums[r] = acc;
    }
}

// 0 permutation, 1 lane as raw 64-bit words, 2 out, 3 n.
kernel void gb_gather_i64(device const uint* perm [[buffer(0)]],
                          device const ulong* lane [[buffer(1)]],
                          device ulong* out [[buffer(2)]],
                          constant uint& n [[buffer(3)]],
                          uint gid [[thread_position_in_grid]],
                          uint grid [[threads_per_grid]]) {
    for (uint i = gid; i < n; i += grid) {
        out[i] = lane[perm[i]];
    }
}

// ---- HAVING and top-k over 64-bit aggregates ---------------------------------
// cmp: 0 none (every group passes), 1 >, 2 >=, 3 <, 4 <=. The top-k ordinal
// is the aggregate XOR 2^63, so unsigned order is signed order.

static inline bool having_pass(long a, uint cmp, long th) {
    if (cmp == 1) {
        return a > th;
    }
    if (cmp == 2) {
        return a >= th;
    }
    if (cmp == 3) {
        return a < th;
    }
    if (cmp == 4) {
        return a <= th;
    }
    return true;
}

static inline bool better(ulong ord, ulong t, uint desc) {
    return desc != 0 ? ord > t : ord < t;
}

// 0 agg, 1 groups, 2 cmp, 3 threshold, 4 block counts; threadgroup memory 32
// bytes.
kernel void gb_having_counts_i64(device const long* agg [[buffer(0)]],
                                 constant uint& groups [[buffer(1)]],
                                 constant uint& cmp [[buffer(2)]],
                                 constant long& th [[buffer(3)]],
                                 device uint* counts [[buffer(4)]],
                                 threadgroup uint* sg [[threadgroup(0)]],
                                 uint gid [[thread_position_in_grid]],
                                 uint tid [[thread_position_in_threadgroup]],
                                 uint group [[threadgroup_position_in_grid]],
                                 uint sgi [[simdgroup_index_in_threadgroup]],
                                 uint lane [[thread_index_in_simdgroup]]) {
    uint f = (gid < groups && having_pass(agg[gid], cmp, th)) ? 1u : 0u;
    uint total;
    block_prefix(f, sg, sgi, lane, total);
    if (tid == 0) {
        counts[group] = total;
    }
}

// 0 agg, 1 keys, 2 sums, 3 counts, 4 groups, 5 cmp, 6 threshold, 7 block
// offsets, 8-10 keys, sums, counts out, 11 with-sums; threadgroup memory 32
// bytes. Survivors keep group order.
kernel void gb_having_compact_i64(device const long* agg [[buffer(0)]],
                                  device const long* keys [[buffer(1)]],
                                  device const long* sums [[buffer(2)]],
                                  device const long* counts [[buffer(3)]],
                                  constant uint& groups [[buffer(4)]],
                                  constant uint& cmp [[buffer(5)]],
                                  constant long& th [[buffer(6)]],
                                  device const uint* offsets [[buffer(7)]],
                                  device long* out_keys [[buffer(8)]],
                                  device long* out_sums [[buffer(9)]],
                                  device long* out_counts [[buffer(10)]],
                                  constant uint& with_sums [[buffer(11)]],
                                  threadgroup uint* sg [[threadgroup(0)]],
                                  uint gid [[thread_position_in_grid]],
                                  uint group [[threadgroup_position_in_grid]],
                                  uint sgi [[simdgroup_index_in_threadgroup]],
                                  uint lane [[thread_index_in_simdgroup]]) {
    uint f = (gid < groups && having_pass(agg[gid], cmp, th)) ? 1u : 0u;
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    if (f != 0) {
        uint d = offsets[group] + at;
        out_keys[d] = keys[gid];
        out_counts[d] = counts[gid];
        if (with_sums != 0) {
            out_sums[d] = sums[gid];
        }
    }
}

// 0 agg, 1 groups, 2 cmp, 3 threshold, 4 prefix, 5 mask, 6 shift, 7
// histogram (256 u32, cleared by the host). Counts byte (ordinal >> shift) of
// the passing groups whose ordinal matches the prefix under the mask.
kernel void gb_topk_hist_i64(device const long* agg [[buffer(0)]],
                             constant uint& groups [[buffer(1)]],
                             constant uint& cmp [[buffer(2)]],
                             constant long& th [[buffer(3)]],
                             constant ulong& prefix [[buffer(4)]],
                             constant ulong& mask [[buffer(5)]],
                             constant uint& shift [[buffer(6)]],
                             device atomic_uint* hist [[buffer(7)]],
                             uint gid [[thread_position_in_grid]]) {
    if (gid >= groups || !having_pass(agg[gid], cmp, th)) {
        return;
    }
    ulong ord = as_type<ulong>(agg[gid]) ^ SIGN64;
    if ((ord & mask) == prefix) {
        atomic_fetch_add_explicit(hist + uint((ord >> shift) & 255UL), 1u, memory_order_relaxed);
    }
}

// 0 agg, 1 groups, 2 cmp, 3 threshold, 4 T (the k-th ordinal), 5 descending,
// 6 better counts, 7 equal counts; threadgroup memory 64 bytes.
kernel void gb_topk_counts_i64(device const long* agg [[buffer(0)]],
                               constant uint& groups [[buffer(1)]],
                               constant uint& cmp [[buffer(2)]],
                               constant long& th [[buffer(3)]],
                               constant ulong& t [[buffer(4)]],
                               constant uint& desc [[buffer(5)]],
                               device uint* better_counts [[buffer(6)]],
                               device uint* equal_counts [[buffer(7)]],
                               threadgroup uint* sg [[threadgroup(0)]],
                               uint gid [[thread_position_in_grid]],
                               uint tid [[thread_position_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]],
                               uint sgi [[simdgroup_index_in_threadgroup]],
                               uint lane [[thread_index_in_simdgroup]]) {
    bool pass = gid < groups && having_pass(agg[gid], cmp, th);
    ulong ord = pass ? (as_type<ulong>(agg[gid]) ^ SIGN64) : 0UL;
    uint fb = (pass && better(ord, t, desc)) ? 1u : 0u;
    uint fe = (pass && ord == t) ? 1u : 0u;
    uint tb;
    uint te;
    block_prefix(fb, sg, sgi, lane, tb);
    block_prefix(fe, sg + BLOCK / 32, sgi, lane, te);
    if (tid == 0) {
        better_counts[group] = tb;
        equal_counts[group] = te;
    }
}

// 0 agg, 1 keys, 2 sums, 3 counts, 4 groups, 5 cmp, 6 threshold, 7 T, 8
// descending, 9 better offsets, 10 equal offsets, 11 equal base B, 12 ties
// needed, 13-15 keys, sums, counts out, 16 with-sums; threadgroup memory 64
// bytes. Better groups land at [0, B) in group order, then the first ties.
kernel void gb_topk_compact_i64(device const long* agg [[buffer(0)]],
                                device const long* keys [[buffer(1)]],
                                device const long* sums [[buffer(2)]],
                                device const long* counts [[buffer(3)]],
                                constant uint& groups [[buffer(4)]],
                                constant uint& cmp [[buffer(5)]],
                                constant long& th [[buffer(6)]],
                                constant ulong& t [[buffer(7)]],
                                constant uint& desc [[buffer(8)]],
                                device const uint* better_offsets [[buffer(9)]],
                                device const uint* equal_offsets [[buffer(10)]],
                                constant uint& equal_base [[buffer(11)]],
                                constant uint& ties [[buffer(12)]],
                                device long* out_keys [[buffer(13)]],
                                device long* out_sums [[buffer(14)]],
                                device long* out_counts [[buffer(15)]],
                                constant uint& with_sums [[buffer(16)]],
                                threadgroup uint* sg [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint group [[threadgroup_position_in_grid]],
                                uint sgi [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    bool pass = gid < groups && having_pass(agg[gid], cmp, th);
    ulong ord = pass ? (as_type<ulong>(agg[gid]) ^ SIGN64) : 0UL;
    uint fb = (pass && better(ord, t, desc)) ? 1u : 0u;
    uint fe = (pass && ord == t) ? 1u : 0u;
    uint tb;
    uint te;
    uint ab = block_prefix(fb, sg, sgi, lane, tb);
    uint ae = block_prefix(fe, sg + BLOCK / 32, sgi, lane, te);
    uint d = NO_ROW;
    if (fb != 0) {
        d = better_offsets[group] + ab;
    } else if (fe != 0) {
        uint e = equal_offsets[group] + ae;
        if (e < ties) {
            d = equal_base + e;
        }
    }
    if (d != NO_ROW) {
        out_keys[d] = keys[gid];
        out_counts[d] = counts[gid];
        if (with_sums != 0) {
            out_sums[d] = sums[gid];
        }
    }
}

// ---- exact group-by: 128-bit sums, counts, min and max ----------------------
// A tuple is lo (unsigned) and hi (signed) of the sum, cnt (non-NULL values),
// cstar (rows), mn and mx. Empty tuples hold mn INT64_MAX and mx INT64_MIN;
// group outputs store 0 there when cnt is 0. Chunk partials hold 5 words
// (lo, hi, cnt, mn, mx) on the plain reduce and 6 (lo, hi, cnt, cstar, mn,
// mx) on the masked one.

struct Tup {
    ulong lo;
    long hi;
    long cnt;
    long cstar;
    long mn;
    long mx;
};

static inline Tup tup_empty() {
    Tup t;
    t.lo = 0;
    t.hi = 0;
    t.cnt = 0;
    t.cstar = 0;
    t.mn = 0x7fffffffffffffffL;
    t.mx = -0x7fffffffffffffffL - 1;
    return t;
}

static inline void tup_add(thread Tup& t, long v) {
    ulong lo = t.lo + as_type<ulong>(v);
    ulong hi = as_type<ulong>(t.hi) + (v < 0 ? ~0UL : 0UL) + (lo < t.lo ? 1UL : 0UL);
    t.lo = lo;
    t.hi = as_type<long>(hi);
    t.cnt += 1;
    t.mn = min(t.mn, v);
    t.mx = max(t.mx, v);
}

static inline void tup_merge(thread Tup& a, Tup b) {
    ulong lo = a.lo + b.lo;
    ulong hi = as_type<ulong>(a.hi) + as_type<ulong>(b.hi) + (lo < a.lo ? 1UL : 0UL);
    a.lo = lo;
    a.hi = as_type<long>(hi);
    a.cnt += b.cnt;
    a.cstar += b.cstar;
    a.mn = min(a.mn, b.mn);
    a.mx = max(a.mx, b.mx);
}

static inline Tup part_load(device const long* p, uint stride) {
    Tup t;
    t.lo = as_type<ulong>(p[0]);
    t.hi = p[1];
    t.cnt = p[2];
    t.cstar = stride == 6 ? p[3] : 0;
    t.mn = p[stride - 2];
    t.mx = p[stride - 1];
    return t;
}

static inline void part_store(device long* p, Tup t, uint stride) {
    p[0] = as_type<long>(t.lo);
    p[1] = t.hi;
    p[2] = t.cnt;
    if (stride == 6) {
        p[3] = t.cstar;
    }
    p[stride - 2] = t.mn;
    p[stride - 1] = t.mx;
}

static inline Tup group_load(device const long* lo, device const long* hi, device const long* cnt,
                             device const long* cstar, device const long* mn, device const long* mx, uint g) {
    Tup t;
    t.lo = as_type<ulong>(lo[g]);
    t.hi = hi[g];
    t.cnt = cnt[g];
    t.cstar = cstar[g];
    t.mn = mn[g];
    t.mx = mx[g];
    return t;
}

// Folds sorted positions [a, b): rows come through the permutation; with a
// mask only rows whose byte is set count (the byte of position j when the
// mask is in sorted order, of row perm[j] otherwise).
static inline void fold_positions(thread Tup& t, device const uint* perm, device const char* lane,
                                  device const ulong* valid, uint has_valid, uint w, device const uchar* mask,
                                  uint masked, uint sorted_mask, uint with_values, uint a, uint b) {
    for (uint j = a; j < b; ++j) {
        uint row = perm[j];
        if (masked != 0 && (sorted_mask != 0 ? mask[j] : mask[row]) == 0) {
            continue;
        }
        t.cstar += 1;
        if (with_values == 0 || (has_valid != 0 && !vbit(valid, row))) {
            continue;
        }
        tup_add(t, ldw(lane, row, w));
    }
}

// 0 permutation (bound at the key offset), 1 payload lane, 2 payload
// validity, 3 has-validity, 4 run starts, 5 n, 6 runs, 7-11 lo, hi, cnt, mn,
// mx out, 12 head partials, 13 tail partials (5 words a chunk), 14 payload
// width. One thread per 64-position chunk.
kernel void gbx_chunk_i64(device const uint* perm [[buffer(0)]],
                          device const char* lane [[buffer(1)]],
                          device const ulong* valid [[buffer(2)]],
                          constant uint& has_valid [[buffer(3)]],
                          device const uint* starts [[buffer(4)]],
                          constant uint& n [[buffer(5)]],
                          constant uint& runs [[buffer(6)]],
                          device long* out_lo [[buffer(7)]],
                          device long* out_hi [[buffer(8)]],
                          device long* out_cnt [[buffer(9)]],
                          device long* out_mn [[buffer(10)]],
                          device long* out_mx [[buffer(11)]],
                          device long* head [[buffer(12)]],
                          device long* tail [[buffer(13)]],
                          constant uint& w [[buffer(14)]],
                          uint c [[thread_position_in_grid]]) {
    uint cs = c * 64;
    if (cs >= n) {
        return;
    }
    uint ce = min(cs + 64, n);
    Tup h = tup_empty();
    Tup tl = tup_empty();
    for (uint r = run_of(starts, runs, cs); r < runs && starts[r] < ce; ++r) {
        uint rs = starts[r];
        uint re = run_end(starts, runs, r, n);
        Tup acc = tup_empty();
        fold_positions(acc, perm, lane, valid, has_valid, w, (device const uchar*)valid, 0, 0, 1, max(rs, cs),
                       min(re, ce));
        if (rs < cs) {
            h = acc;
        } else if (re > ce) {
            tl = acc;
        } else {
            out_lo[r] = as_type<long>(acc.lo);
            out_hi[r] = acc.hi;
            out_cnt[r] = acc.cnt;
            out_mn[r] = acc.cnt != 0 ? acc.mn : 0;
            out_mx[r] = acc.cnt != 0 ? acc.mx : 0;
        }
    }
    part_store(head + 5 * c, h, 5);
    part_store(tail + 5 * c, tl, 5);
}

static inline void blocks_merge(device const long* head, uint chunks, device long* blocks, uint b, uint stride) {
    uint first = b * BLOCK;
    if (first >= chunks) {
        return;
    }
    Tup acc = tup_empty();
    uint last = min(first + BLOCK, chunks);
    for (uint c = first; c < last; ++c) {
        tup_merge(acc, part_load(head + stride * c, stride));
    }
    part_store(blocks + stride * b, acc, stride);
}

// 0 head partials, 1 chunk count, 2 block partials out (5 words a block of
// 256 chunks). One thread per block.
kernel void gbx_blocks_i64(device const long* head [[buffer(0)]],
                           constant uint& chunks [[buffer(1)]],
                           device long* blocks [[buffer(2)]],
                           uint b [[thread_position_in_grid]]) {
    blocks_merge(head, chunks, blocks, b, 5);
}

// 0 head partials, 1 chunk count, 2 block partials out (6 words a block).
kernel void gbxm_blocks_i64(device const long* head [[buffer(0)]],
                            constant uint& chunks [[buffer(1)]],
                            device long* blocks [[buffer(2)]],
                            uint b [[thread_position_in_grid]]) {
    blocks_merge(head, chunks, blocks, b, 6);
}

// The tuple of a run spanning chunks c0 < c1: tail[c0], then the heads of
// c0 + 1 .. c1, whole blocks wherever 256 aligned chunks lie inside.
static inline Tup spanning_run(device const long* head, device const long* tail, device const long* blocks, uint c0,
                               uint c1, uint stride) {
    Tup acc = part_load(tail + stride * c0, stride);
    uint c = c0 + 1;
    while (c <= c1) {
        if (c % BLOCK == 0 && c + (BLOCK - 1) <= c1) {
            tup_merge(acc, part_load(blocks + stride * (c / BLOCK), stride));
            c += BLOCK;
        } else {
            tup_merge(acc, part_load(head + stride * c, stride));
            c += 1;
        }
    }
    return acc;
}

static inline void group_store(device long* lo, device long* hi, device long* cnt, device long* mn, device long* mx,
                               uint g, Tup t) {
    lo[g] = as_type<long>(t.lo);
    hi[g] = t.hi;
    cnt[g] = t.cnt;
    mn[g] = t.cnt != 0 ? t.mn : 0;
    mx[g] = t.cnt != 0 ? t.mx : 0;
}

// 0 sorted keys, 1 run starts, 2 n, 3 runs, 4 head, 5 tail, 6-12 keys,
// cstar, lo, hi, cnt, mn, mx out, 13 with-values, 14 block partials, 15 key
// width, 16 key offset. One thread per run; runs inside one chunk keep the
// tuple the chunk kernel wrote.
kernel void gbx_finalize_i64(device const char* keys [[buffer(0)]],
                             device const uint* starts [[buffer(1)]],
                             constant uint& n [[buffer(2)]],
                             constant uint& runs [[buffer(3)]],
                             device const long* head [[buffer(4)]],
                             device const long* tail [[buffer(5)]],
                             device long* out_keys [[buffer(6)]],
                             device long* out_cstar [[buffer(7)]],
                             device long* out_lo [[buffer(8)]],
                             device long* out_hi [[buffer(9)]],
                             device long* out_cnt [[buffer(10)]],
                             device long* out_mn [[buffer(11)]],
                             device long* out_mx [[buffer(12)]],
                             constant uint& with_values [[buffer(13)]],
                             device const long* blocks [[buffer(14)]],
                             constant uint& kw [[buffer(15)]],
                             constant uint& koff [[buffer(16)]],
                             uint r [[thread_position_in_grid]]) {
    if (r >= runs) {
        return;
    }
    uint rs = starts[r];
    uint re = run_end(starts, runs, r, n);
    out_keys[r] = ldw(keys, koff + rs, kw);
    out_cstar[r] = long(re - rs);
    if (with_values == 0) {
        out_lo[r] = 0;
        out_hi[r] = 0;
        out_cnt[r] = long(re - rs);
        out_mn[r] = 0;
        out_mx[r] = 0;
        return;
    }
    uint c0 = rs / 64;
    uint c1 = (re - 1) / 64;
    if (c0 != c1) {
        group_store(out_lo, out_hi, out_cnt, out_mn, out_mx, r, spanning_run(head, tail, blocks, c0, c1, 5));
    }
}

// 0 permutation, 1 payload lane, 2 validity, 3 has-validity, 4 run starts, 5
// n, 6 runs, 7 mask, 8 with-values, 9-14 lo, hi, cnt, cstar, mn, mx out, 15
// head, 16 tail (6 words a chunk), 17 payload width, 18 sorted-mask flag.
// Only rows whose mask byte is set count; without values cnt = cstar.
kernel void gbxm_chunk_i64(device const uint* perm [[buffer(0)]],
                           device const char* lane [[buffer(1)]],
                           device const ulong* valid [[buffer(2)]],
                           constant uint& has_valid [[buffer(3)]],
                           device const uint* starts [[buffer(4)]],
                           constant uint& n [[buffer(5)]],
                           constant uint& runs [[buffer(6)]],
                           device const uchar* mask [[buffer(7)]],
                           constant uint& with_values [[buffer(8)]],
                           device long* out_lo [[buffer(9)]],
                           device long* out_hi [[buffer(10)]],
                           device long* out_cnt [[buffer(11)]],
                           device long* out_cstar [[buffer(12)]],
                           device long* out_mn [[buffer(13)]],
                           device long* out_mx [[buffer(14)]],
                           device long* head [[buffer(15)]],
                           device long* tail [[buffer(16)]],
                           constant uint& w [[buffer(17)]],
                           constant uint& sorted_mask [[buffer(18)]],
                           uint c [[thread_position_in_grid]]) {
    uint cs = c * 64;
    if (cs >= n) {
        return;
    }
    uint ce = min(cs + 64, n);
    Tup h = tup_empty();
    Tup tl = tup_empty();
    for (uint r = run_of(starts, runs, cs); r < runs && starts[r] < ce; ++r) {
        uint rs = starts[r];
        uint re = run_end(starts, runs, r, n);
        Tup acc = tup_empty();
        fold_positions(acc, perm, lane, valid, has_valid, w, mask, 1, sorted_mask, with_values, max(rs, cs),
                       min(re, ce));
        if (with_values == 0) {
            acc.cnt = acc.cstar;
            acc.mn = 0;
            acc.mx = 0;
        }
        if (rs < cs) {
            h = acc;
        } else if (re > ce) {
            tl = acc;
        } else {
            group_store(out_lo, out_hi, out_cnt, out_mn, out_mx, r, acc);
            out_cstar[r] = acc.cstar;
        }
    }
    part_store(head + 6 * c, h, 6);
    part_store(tail + 6 * c, tl, 6);
}

// 0 sorted keys, 1 run starts, 2 n, 3 runs, 4 head, 5 tail, 6-12 keys,
// cstar, lo, hi, cnt, mn, mx out, 13 block partials, 14 key width, 15 key
// offset. One thread per run.
kernel void gbxm_finalize_i64(device const char* keys [[buffer(0)]],
                              device const uint* starts [[buffer(1)]],
                              constant uint& n [[buffer(2)]],
                              constant uint& runs [[buffer(3)]],
                              device const long* head [[buffer(4)]],
                              device const long* tail [[buffer(5)]],
                              device long* out_keys [[buffer(6)]],
                              device long* out_cstar [[buffer(7)]],
                              device long* out_lo [[buffer(8)]],
                              device long* out_hi [[buffer(9)]],
                              device long* out_cnt [[buffer(10)]],
                              device long* out_mn [[buffer(11)]],
                              device long* out_mx [[buffer(12)]],
                              device const long* blocks [[buffer(13)]],
                              constant uint& kw [[buffer(14)]],
                              constant uint& koff [[buffer(15)]],
                              uint r [[thread_position_in_grid]]) {
    if (r >= runs) {
        return;
    }
    uint rs = starts[r];
    uint re = run_end(starts, runs, r, n);
    out_keys[r] = ldw(keys, koff + rs, kw);
    uint c0 = rs / 64;
    uint c1 = (re - 1) / 64;
    if (c0 != c1) {
        Tup t = spanning_run(head, tail, blocks, c0, c1, 6);
        group_store(out_lo, out_hi, out_cnt, out_mn, out_mx, r, t);
        out_cstar[r] = t.cstar;
    }
}

// ---- exact HAVING and top-k ---------------------------------------------------
// agg: 0 sum (128-bit), 1 count(v), 2 count(*), 3 min, 4 max. cmp: 1 >, 2 >=,
// 3 <, 4 <=, 0 every non-NULL aggregate, 5 only NULL aggregates, 7 every
// group. A group without rows never passes. The ordinal is (hi, lo) of the
// sum with hi's sign bit flipped, or (value with its sign bit flipped, 0).

static inline bool agg_is_null(Tup t, uint agg) {
    return (agg == 0 || agg == 3 || agg == 4) && t.cnt == 0;
}

static inline long agg_value(Tup t, uint agg) {
    if (agg == 1) {
        return t.cnt;
    }
    if (agg == 2) {
        return t.cstar;
    }
    if (agg == 3) {
        return t.mn;
    }
    return t.mx;
}

static inline bool exact_pass(Tup t, uint agg, uint cmp, long th) {
    if (t.cstar == 0) {
        return false;
    }
    if (cmp == 7) {
        return true;
    }
    bool null_agg = agg_is_null(t, agg);
    if (cmp == 5) {
        return null_agg;
    }
    if (null_agg) {
        return false;
    }
    if (cmp == 0) {
        return true;
    }
    int order;
    if (agg == 0) {
        long th_hi = th < 0 ? -1L : 0L;
        ulong th_lo = as_type<ulong>(th);
        order = t.hi != th_hi ? (t.hi < th_hi ? -1 : 1) : (t.lo != th_lo ? (t.lo < th_lo ? -1 : 1) : 0);
    } else {
        long v = agg_value(t, agg);
        order = v != th ? (v < th ? -1 : 1) : 0;
    }
    if (cmp == 1) {
        return order > 0;
    }
    if (cmp == 2) {
        return order >= 0;
    }
    if (cmp == 3) {
        return order < 0;
    }
    if (cmp == 4) {
        return order <= 0;
    }
    return false;
}

static inline ulong ord_hi(Tup t, uint agg) {
    return (agg == 0 ? as_type<ulong>(t.hi) : as_type<ulong>(agg_value(t, agg))) ^ SIGN64;
}

static inline ulong ord_lo(Tup t, uint agg) {
    return agg == 0 ? t.lo : 0UL;
}

// -1, 0 or 1 as (hi, lo) orders against (t_hi, t_lo), unsigned.
static inline int ord_cmp(ulong hi, ulong lo, ulong t_hi, ulong t_lo) {
    if (hi != t_hi) {
        return hi < t_hi ? -1 : 1;
    }
    if (lo != t_lo) {
        return lo < t_lo ? -1 : 1;
    }
    return 0;
}

static inline void exact_out(device const long* keys, device const uchar* key_null, uint g, Tup t, uint d,
                             device long* o_keys, device uchar* o_null, device long* o_lo, device long* o_hi,
                             device long* o_cnt, device long* o_cstar, device long* o_mn, device long* o_mx) {
    o_keys[d] = keys[g];
    o_null[d] = key_null[g];
    o_lo[d] = as_type<long>(t.lo);
    o_hi[d] = t.hi;
    o_cnt[d] = t.cnt;
    o_cstar[d] = t.cstar;
    o_mn[d] = t.mn;
    o_mx[d] = t.mx;
}

// 0-5 lo, hi, cnt, cstar, mn, mx, 6 groups, 7 agg, 8 cmp, 9 threshold, 10
// block counts; threadgroup memory 32 bytes.
kernel void gbx_having_counts_i64(device const long* lo [[buffer(0)]],
                                  device const long* hi [[buffer(1)]],
                                  device const long* cnt [[buffer(2)]],
                                  device const long* cstar [[buffer(3)]],
                                  device const long* mn [[buffer(4)]],
                                  device const long* mx [[buffer(5)]],
                                  constant uint& groups [[buffer(6)]],
                                  constant uint& agg [[buffer(7)]],
                                  constant uint& cmp [[buffer(8)]],
                                  constant long& th [[buffer(9)]],
                                  device uint* counts [[buffer(10)]],
                                  threadgroup uint* sg [[threadgroup(0)]],
                                  uint gid [[thread_position_in_grid]],
                                  uint tid [[thread_position_in_threadgroup]],
                                  uint group [[threadgroup_position_in_grid]],
                                  uint sgi [[simdgroup_index_in_threadgroup]],
                                  uint lane [[thread_index_in_simdgroup]]) {
    uint f = 0;
    if (gid < groups) {
        f = exact_pass(group_load(lo, hi, cnt, cstar, mn, mx, gid), agg, cmp, th) ? 1u : 0u;
    }
    uint total;
    block_prefix(f, sg, sgi, lane, total);
    if (tid == 0) {
        counts[group] = total;
    }
}

// 0-5 tuple, 6 keys, 7 key_null, 8 groups, 9 agg, 10 cmp, 11 threshold, 12
// block offsets, 13 base, 14 limit, 15-22 keys, key_null, lo, hi, cnt, cstar,
// mn, mx out; threadgroup memory 32 bytes. The survivor of ordinal s < limit
// goes to base + s, in group order.
kernel void gbx_having_compact_i64(device const long* lo [[buffer(0)]],
                                   device const long* hi [[buffer(1)]],
                                   device const long* cnt [[buffer(2)]],
                                   device const long* cstar [[buffer(3)]],
                                   device const long* mn [[buffer(4)]],
                                   device const long* mx [[buffer(5)]],
                                   device const long* keys [[buffer(6)]],
                                   device const uchar* key_null [[buffer(7)]],
                                   constant uint& groups [[buffer(8)]],
                                   constant uint& agg [[buffer(9)]],
                                   constant uint& cmp [[buffer(10)]],
                                   constant long& th [[buffer(11)]],
                                   device const uint* offsets [[buffer(12)]],
                                   constant uint& base [[buffer(13)]],
                                   constant uint& limit [[buffer(14)]],
                                   device long* o_keys [[buffer(15)]],
                                   device uchar* o_null [[buffer(16)]],
                                   device long* o_lo [[buffer(17)]],
                                   device long* o_hi [[buffer(18)]],
                                   device long* o_cnt [[buffer(19)]],
                                   device long* o_cstar [[buffer(20)]],
                                   device long* o_mn [[buffer(21)]],
                                   device long* o_mx [[buffer(22)]],
                                   threadgroup uint* sg [[threadgroup(0)]],
                                   uint gid [[thread_position_in_grid]],
                                   uint group [[threadgroup_position_in_grid]],
                                   uint sgi [[simdgroup_index_in_threadgroup]],
                                   uint lane [[thread_index_in_simdgroup]]) {
    Tup t = tup_empty();
    uint f = 0;
    if (gid < groups) {
        t = group_load(lo, hi, cnt, cstar, mn, mx, gid);
        f = exact_pass(t, agg, cmp, th) ? 1u : 0u;
    }
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    uint s = offsets[group] + at;
    if (f != 0 && s < limit) {
        exact_out(keys, key_null, gid, t, base + s, o_keys, o_null, o_lo, o_hi, o_cnt, o_cstar, o_mn, o_mx);
    }
}

// 0-5 tuple, 6 groups, 7 agg, 8 cmp, 9 threshold, 10 prefix hi, 11 mask hi,
// 12 prefix lo, 13 mask lo, 14 word (0 the high ordinal word, 1 the low), 15
// shift, 16 histogram (256 u32, cleared by the host).
kernel void gbx_topk_hist_i64(device const long* lo [[buffer(0)]],
                              device const long* hi [[buffer(1)]],
                              device const long* cnt [[buffer(2)]],
                              device const long* cstar [[buffer(3)]],
                              device const long* mn [[buffer(4)]],
                              device const long* mx [[buffer(5)]],
                              constant uint& groups [[buffer(6)]],
                              constant uint& agg [[buffer(7)]],
                              constant uint& cmp [[buffer(8)]],
                              constant long& th [[buffer(9)]],
                              constant ulong& prefix_hi [[buffer(10)]],
                              constant ulong& mask_hi [[buffer(11)]],
                              constant ulong& prefix_lo [[buffer(12)]],
                              constant ulong& mask_lo [[buffer(13)]],
                              constant uint& word [[buffer(14)]],
                              constant uint& shift [[buffer(15)]],
                              device atomic_uint* hist [[buffer(16)]],
                              uint gid [[thread_position_in_grid]]) {
    if (gid >= groups) {
        return;
    }
    Tup t = group_load(lo, hi, cnt, cstar, mn, mx, gid);
    if (!exact_pass(t, agg, cmp, th)) {
        return;
    }
    ulong oh = ord_hi(t, agg);
    ulong ol = ord_lo(t, agg);
    if ((oh & mask_hi) == prefix_hi && (ol & mask_lo) == prefix_lo) {
        ulong v = word == 0 ? oh : ol;
        atomic_fetch_add_explicit(hist + uint((v >> shift) & 255UL), 1u, memory_order_relaxed);
    }
}

// 0-5 tuple, 6 groups, 7 agg, 8 cmp, 9 threshold, 10 T hi, 11 T lo (the k-th
// ordinal), 12 descending, 13 better counts, 14 equal counts; threadgroup
// memory 64 bytes.
kernel void gbx_topk_counts_i64(device const long* lo [[buffer(0)]],
                                device const long* hi [[buffer(1)]],
                                device const long* cnt [[buffer(2)]],
                                device const long* cstar [[buffer(3)]],
                                device const long* mn [[buffer(4)]],
                                device const long* mx [[buffer(5)]],
                                constant uint& groups [[buffer(6)]],
                                constant uint& agg [[buffer(7)]],
                                constant uint& cmp [[buffer(8)]],
                                constant long& th [[buffer(9)]],
                                constant ulong& t_hi [[buffer(10)]],
                                constant ulong& t_lo [[buffer(11)]],
                                constant uint& desc [[buffer(12)]],
                                device uint* better_counts [[buffer(13)]],
                                device uint* equal_counts [[buffer(14)]],
                                threadgroup uint* sg [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint tid [[thread_position_in_threadgroup]],
                                uint group [[threadgroup_position_in_grid]],
                                uint sgi [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    uint fb = 0;
    uint fe = 0;
    if (gid < groups) {
        Tup t = group_load(lo, hi, cnt, cstar, mn, mx, gid);
        if (exact_pass(t, agg, cmp, th)) {
            int o = ord_cmp(ord_hi(t, agg), ord_lo(t, agg), t_hi, t_lo);
            fb = (desc != 0 ? o > 0 : o < 0) ? 1u : 0u;
            fe = o == 0 ? 1u : 0u;
        }
    }
    uint tb;
    uint te;
    block_prefix(fb, sg, sgi, lane, tb);
    block_prefix(fe, sg + BLOCK / 32, sgi, lane, te);
    if (tid == 0) {
        better_counts[group] = tb;
        equal_counts[group] = te;
    }
}

// 0-5 tuple, 6 keys, 7 key_null, 8 groups, 9 agg, 10 cmp, 11 threshold, 12 T
// hi, 13 T lo, 14 descending, 15 better offsets, 16 equal offsets, 17 equal
// base B, 18 ties needed, 19-26 keys, key_null, lo, hi, cnt, cstar, mn, mx
// out; threadgroup memory 64 bytes.
kernel void gbx_topk_compact_i64(device const long* lo [[buffer(0)]],
                                 device const long* hi [[buffer(1)]],
                                 device const long* cnt [[buffer(2)]],
                                 device const long* cstar [[buffer(3)]],
                                 device const long* mn [[buffer(4)]],
                                 device const long* mx [[buffer(5)]],
                                 device const long* keys [[buffer(6)]],
                                 device const uchar* key_null [[buffer(7)]],
                                 constant uint& groups [[buffer(8)]],
                                 constant uint& agg [[buffer(9)]],
                                 constant uint& cmp [[buffer(10)]],
                                 constant long& th [[buffer(11)]],
                                 constant ulong& t_hi [[buffer(12)]],
                                 constant ulong& t_lo [[buffer(13)]],
                                 constant uint& desc [[buffer(14)]],
                                 device const uint* better_offsets [[buffer(15)]],
                                 device const uint* equal_offsets [[buffer(16)]],
                                 constant uint& equal_base [[buffer(17)]],
                                 constant uint& ties [[buffer(18)]],
                                 device long* o_keys [[buffer(19)]],
                                 device uchar* o_null [[buffer(20)]],
                                 device long* o_lo [[buffer(21)]],
                                 device long* o_hi [[buffer(22)]],
                                 device long* o_cnt [[buffer(23)]],
                                 device long* o_cstar [[buffer(24)]],
                                 device long* o_mn [[buffer(25)]],
                                 device long* o_mx [[buffer(26)]],
                                 threadgroup uint* sg [[threadgroup(0)]],
                                 uint gid [[thread_position_in_grid]],
                                 uint group [[threadgroup_position_in_grid]],
                                 uint sgi [[simdgroup_index_in_threadgroup]],
                                 uint lane [[thread_index_in_simdgroup]]) {
    Tup t = tup_empty();
    uint fb = 0;
    uint fe = 0;
    if (gid < groups) {
        t = group_load(lo, hi, cnt, cstar, mn, mx, gid);
        if (exact_pass(t, agg, cmp, th)) {
            int o = ord_cmp(ord_hi(t, agg), ord_lo(t, agg), t_hi, t_lo);
            fb = (desc != 0 ? o > 0 : o < 0) ? 1u : 0u;
            fe = o == 0 ? 1u : 0u;
        }
    }
    uint tb;
    uint te;
    uint ab = block_prefix(fb, sg, sgi, lane, tb);
    uint ae = block_prefix(fe, sg + BLOCK / 32, sgi, lane, te);
    uint d = NO_ROW;
    if (fb != 0) {
        d = better_offsets[group] + ab;
    } else if (fe != 0) {
        uint e = equal_offsets[group] + ae;
        if (e < ties) {
            d = equal_base + e;
        }
    }
    if (d != NO_ROW) {
        exact_out(keys, key_null, gid, t, d, o_keys, o_null, o_lo, o_hi, o_cnt, o_cstar, o_mn, o_mx);
    }
}

// ---- WHERE terms ---------------------------------------------------------------
// Predicate ops: 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=, 6 IS NULL, 7 IS NOT NULL,
// 8 IN; other values compare as =. Cells compare through an order-preserving
// unsigned image: signed integers with the sign bit flipped, doubles by total
// order (NaN greatest and equal to itself, -0.0 equal to +0.0).

static inline ulong f64_image(ulong b) {
    ulong mag = b & 0x7fffffffffffffffUL;
    if (mag > 0x7ff0000000000000UL) {
        return ~0UL;
    }
    if (mag == 0) {
        return SIGN64; // both zeros sit between the negatives and the positives
    }
    return (b & SIGN64) != 0 ? ~b : (b | SIGN64);
}

static inline ulong ord_image(long v, uint is_f64) {
    return is_f64 != 0 ? f64_image(as_type<ulong>(v)) : (as_type<ulong>(v) ^ SIGN64);
}

static inline bool op_holds(uint op, ulong a, ulong b) {
    if (op == 1) {
        return a != b;
    }
    if (op == 2) {
        return a < b;
    }
    if (op == 3) {
        return a <= b;
    }
    if (op == 4) {
        return a > b;
    }
    if (op == 5) {
        return a >= b;
    }
    return a == b;
}

// One term on a cell: valid tells whether the cell holds a value.
static inline bool term_holds(uint op, bool valid, long cell, uint is_f64, long value, device const long* in_list,
                              uint list_off, uint n_list) {
    if (op == 6) {
        return !valid;
    }
    if (op == 7) {
        return valid;
    }
    if (!valid) {
        return false;
    }
    ulong a = ord_image(cell, is_f64);
    if (op == 8) {
        for (uint k = 0; k < n_list; ++k) {
            if (ord_image(in_list[list_off + k], is_f64) == a) {
                return true;
            }
        }
        return false;
    }
    return op_holds(op, a, ord_image(value, is_f64));
}

// 0 lane, 1 validity, 2 has-validity, 3 null suffix start (rows from it on
// are NULL; 0xffffffff for none), 4 n, 5 is_f64, 6 op, 7 value, 8 IN list, 9
// IN count, 10 first (1 writes, 0 ANDs), 11 mask (a byte per row), 12 width.
kernel void gbx_mask_i64(device const char* lane [[buffer(0)]],
                         device const ulong* valid [[buffer(1)]],
                         constant uint& has_valid [[buffer(2)]],
                         constant uint& null_from [[buffer(3)]],
                         constant uint& n [[buffer(4)]],
                         constant uint& is_f64 [[buffer(5)]],
                         constant uint& op [[buffer(6)]],
                         constant long& value [[buffer(7)]],
                         device const long* in_list [[buffer(8)]],
                         constant uint& n_list [[buffer(9)]],
                         constant uint& first [[buffer(10)]],
                         device uchar* mask [[buffer(11)]],
                         constant uint& w [[buffer(12)]],
                         uint i [[thread_position_in_grid]]) {
    if (i >= n) {
        return;
    }
    bool ok = i < null_from && (has_valid == 0 || vbit(valid, i));
    bool pass = term_holds(op, ok, ok ? ldw(lane, i, w) : 0, is_f64, value, in_list, 0, n_list);
    if (first != 0) {
        mask[i] = pass ? 1 : 0;
    } else {
        mask[i] = (pass && mask[i] != 0) ? 1 : 0;
    }
}

// 0 permutation (bound at the key offset), 1 row mask, 2 n, 3 block counts;
// threadgroup memory 32 bytes. Counts the range positions whose row passes.
kernel void gbx_sel_counts_i64(device const uint* perm [[buffer(0)]],
                               device const uchar* mask [[buffer(1)]],
                               constant uint& n [[buffer(2)]],
                               device uint* counts [[buffer(3)]],
                               threadgroup uint* sg [[threadgroup(0)]],
                               uint gid [[thread_position_in_grid]],
                               uint tid [[thread_position_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]],
                               uint sgi [[simdgroup_index_in_threadgroup]],
                               uint lane [[thread_index_in_simdgroup]]) {
    uint f = (gid < n && mask[perm[gid]] != 0) ? 1u : 0u;
    uint total;
    block_prefix(f, sg, sgi, lane, total);
    if (tid == 0) {
        counts[group] = total;
    }
}

// 0 sorted keys (whole), 1 permutation (bound at the key offset), 2 mask, 3
// n, 4 block offsets, 5 compacted keys, 6 compacted permutation, 7 key width,
// 8 key offset, 9 sorted-mask flag (1: the mask is by range position, 0: by
// row); threadgroup memory 32 bytes.
kernel void gbx_sel_compact_i64(device const char* keys [[buffer(0)]],
                                device const uint* perm [[buffer(1)]],
                                device const uchar* mask [[buffer(2)]],
                                constant uint& n [[buffer(3)]],
                                device const uint* offsets [[buffer(4)]],
                                device char* out_keys [[buffer(5)]],
                                device uint* out_perm [[buffer(6)]],
                                constant uint& kw [[buffer(7)]],
                                constant uint& koff [[buffer(8)]],
                                constant uint& sorted_mask [[buffer(9)]],
                                threadgroup uint* sg [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint group [[threadgroup_position_in_grid]],
                                uint sgi [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    uint f = 0;
    if (gid < n) {
        f = (sorted_mask != 0 ? mask[gid] : mask[perm[gid]]) != 0 ? 1u : 0u;
    }
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    if (f != 0) {
        uint d = offsets[group] + at;
        stw(out_keys, d, kw, ldw(keys, koff + gid, kw));
        out_perm[d] = perm[gid];
    }
}

// ---- WHERE programs over a lane table -------------------------------------------
// Up to 12 lanes, each bound as storage at 2i and validity at 2i + 1. A lane
// read through an index lane (idx_slot) takes its row from that lane's cell;
// a NULL index cell means no row, so the cell is NULL.

#define MAX_LANES 12

struct GLaneMeta {
    uint width;
    uint has_valid;
    uint is_f64;
    uint idx_slot;
};

struct GPred {
    uint lane;
    uint op;
    uint list_off;
    uint n_list;
    long value;
};

struct GAggU {
    uint n;
    uint n_preds;
    uint n_pays;
    uint n_groups;
};

struct LaneSet {
    device const char* data[MAX_LANES];
    device const ulong* valid[MAX_LANES];
    uint width[MAX_LANES];
    uint has_valid[MAX_LANES];
    uint is_f64[MAX_LANES];
    uint idx_slot[MAX_LANES];
};

static inline void lanes_meta(thread LaneSet& ls, device const GLaneMeta* meta) {
    for (uint l = 0; l < MAX_LANES; ++l) {
        ls.width[l] = meta[l].width;
        ls.has_valid[l] = meta[l].has_valid;
        ls.is_f64[l] = meta[l].is_f64;
        ls.idx_slot[l] = meta[l].idx_slot;
    }
}

// Lane l's cell at row; false when the cell is NULL.
static inline bool lane_cell(thread const LaneSet& ls, uint l, uint row, thread long& out) {
    uint r = row;
    uint s = ls.idx_slot[l];
    if (s != NO_ROW) {
        if (ls.has_valid[s] != 0 && !vbit(ls.valid[s], row)) {
            return false;
        }
        r = uint(ldw(ls.data[s], row, ls.width[s]));
    }
    if (ls.has_valid[l] != 0 && !vbit(ls.valid[l], r)) {
        return false;
    }
    out = ldw(ls.data[l], r, ls.width[l]);
    return true;
}

// The conjunction of the program's terms at row; the first failing term
// rejects it.
static inline bool gpred_eval(thread const LaneSet& ls, device const GPred* prog, uint n_preds,
                              device const long* in_lists, uint row) {
    for (uint t = 0; t < n_preds; ++t) {
        uint l = prog[t].lane;
        long cell = 0;
        bool valid = lane_cell(ls, l, row, cell);
        if (!term_holds(prog[t].op, valid, cell, ls.is_f64[l], prog[t].value, in_lists, prog[t].list_off,
                        prog[t].n_list)) {
            return false;
        }
    }
    return true;
}

#define MAX_PAYS 8

// Halving reduction of one pair of words per thread through red (two words
// per thread); kind 0 adds a 128-bit (lo, hi), 1 adds both words, 2 takes
// (min, max). Every thread gets the result.
static inline void reduce_pair(threadgroup long* red, uint tid, uint kind, thread long& a, thread long& b) {
    red[2 * tid] = a;
    red[2 * tid + 1] = b;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            long a0 = red[2 * tid];
            long b0 = red[2 * tid + 1];
            long a1 = red[2 * (tid + s)];
            long b1 = red[2 * (tid + s) + 1];
            if (kind == 0) {
                ulong lo = as_type<ulong>(a0) + as_type<ulong>(a1);
                ulong carry = lo < as_type<ulong>(a0) ? 1UL : 0UL;
                red[2 * tid] = as_type<long>(lo);
                red[2 * tid + 1] = as_type<long>(as_type<ulong>(b0) + as_type<ulong>(b1) + carry);
            } else if (kind == 1) {
                red[2 * tid] = a0 + a1;
                red[2 * tid + 1] = b0 + b1;
            } else {
                red[2 * tid] = min(a0, a1);
                red[2 * tid + 1] = max(b0, b1);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    a = red[0];
    b = red[1];
    threadgroup_barrier(mem_flags::mem_threadgroup);
}

static inline void gagg_rows(thread const LaneSet& ls, device const GPred* prog, device const long* in_lists,
                             device const uint* slots, GAggU u, uint start, uint stride, thread long& cstar,
                             thread Tup* acc) {
    for (uint row = start; row < u.n; row += stride) {
        if (!gpred_eval(ls, prog, u.n_preds, in_lists, row)) {
            continue;
        }
        cstar += 1;
        for (uint p = 0; p < u.n_pays && p < MAX_PAYS; ++p) {
            long v;
            if (lane_cell(ls, slots[p], row, v)) {
                tup_add(acc[p], v);
            }
        }
    }
}

// Lanes at 0..23, 24 lane table (12 GLaneMeta), 25 program (GPred), 26 IN
// lists, 27 payload slots (u32 lane per payload), 28 GAggU {n, n_preds,
// n_pays, 1}, 29 partials: per threadgroup 1 + 5 * n_pays words (count(*),
// then lo, hi, cnt, mn, mx per payload; mn/mx are INT64_MAX / INT64_MIN when
// cnt is 0). Grid-stride; threadgroup memory 4096 bytes.
kernel void gagg_masked_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                            device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                            device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                            device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                            device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                            device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                            device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                            device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                            device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                            device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                            device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                            device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                            device const GLaneMeta* meta [[buffer(24)]],
                            device const GPred* prog [[buffer(25)]],
                            device const long* in_lists [[buffer(26)]],
                            device const uint* slots [[buffer(27)]],
                            constant GAggU& u [[buffer(28)]],
                            device long* partials [[buffer(29)]],
                            threadgroup long* red [[threadgroup(0)]],
                            uint gid [[thread_position_in_grid]],
                            uint grid [[threads_per_grid]],
                            uint tid [[thread_position_in_threadgroup]],
                            uint group [[threadgroup_position_in_grid]]) {
    LaneSet ls;
    ls.data[0] = l0;
    ls.data[1] = l1;
    ls.data[2] = l2;
    ls.data[3] = l3;
    ls.data[4] = l4;
    ls.data[5] = l5;
    ls.data[6] = l6;
    ls.data[7] = l7;
    ls.data[8] = l8;
    ls.data[9] = l9;
    ls.data[10] = l10;
    ls.data[11] = l11;
    ls.valid[0] = v0;
    ls.valid[1] = v1;
    ls.valid[2] = v2;
    ls.valid[3] = v3;
    ls.valid[4] = v4;
    ls.valid[5] = v5;
    ls.valid[6] = v6;
    ls.valid[7] = v7;
    ls.valid[8] = v8;
    ls.valid[9] = v9;
    ls.valid[10] = v10;
    ls.valid[11] = v11;
    lanes_meta(ls, meta);
    GAggU uu;
    uu.n = u.n;
    uu.n_preds = u.n_preds;
    uu.n_pays = min(u.n_pays, uint(MAX_PAYS));
    uu.n_groups = u.n_groups;
    long cstar = 0;
    Tup acc[MAX_PAYS];
    for (uint p = 0; p < MAX_PAYS; ++p) {
        acc[p] = tup_empty();
    }
    gagg_rows(ls, prog, in_lists, slots, uu, gid, grid, cstar, acc);

    uint stride = 1 + 5 * uu.n_pays;
    device long* block = partials + ulong(group) * stride;
    long zero = 0;
    reduce_pair(red, tid, 1, cstar, zero);
    if (tid == 0) {
        block[0] = cstar;
    }
    for (uint p = 0; p < uu.n_pays; ++p) {
        long lo = as_type<long>(acc[p].lo);
        long hi = acc[p].hi;
        long cnt = acc[p].cnt;
        long unused = 0;
        long mn = acc[p].mn;
        long mx = acc[p].mx;
        reduce_pair(red, tid, 0, lo, hi);
        reduce_pair(red, tid, 1, cnt, unused);
        reduce_pair(red, tid, 2, mn, mx);
        if (tid == 0) {
            block[1 + 5 * p + 0] = lo;
            block[1 + 5 * p + 1] = hi;
            block[1 + 5 * p + 2] = cnt;
            block[1 + 5 * p + 3] = mn;
            block[1 + 5 * p + 4] = mx;
        }
    }
}

// ---- join materialisation and index vectors -------------------------------------
// An index binding is four slots: the index lane, its validity, the mode (0
// no index, 1 index without validity, 2 with validity) and its width. Class
// of a probe row: 0 no match (or a NULL probe key), 1 matched with a non-NULL
// key lane, 2 matched with a NULL key lane.

// Row through an index binding; false when the index cell is NULL.
static inline bool via_index(device const char* ix, device const ulong* ix_valid, uint mode, uint iw,
                             thread uint& row) {
    if (mode == 0) {
        return true;
    }
    if (mode == 2 && !vbit(ix_valid, row)) {
        return false;
    }
    row = uint(ldw(ix, row, iw));
    return true;
}

static inline bool cell_valid(device const ulong* valid, uint has_valid, uint null_from, uint row) {
    return row < null_from && (has_valid == 0 || vbit(valid, row));
}

// 0 sorted keys, 1 NB, 2 flag (u32, set to 1 on a duplicate; cleared by the
// host), 3 width. One thread per sorted position.
kernel void jm_unique_i64(device const char* keys [[buffer(0)]],
                          constant uint& nb [[buffer(1)]],
                          device atomic_uint* flag [[buffer(2)]],
                          constant uint& w [[buffer(3)]],
                          uint i [[thread_position_in_grid]]) {
    if (i > 0 && i < nb && ldw(keys, i, w) == ldw(keys, i - 1, w)) {
        atomic_store_explicit(flag, 1u, memory_order_relaxed);
    }
}

// 0 probe key lane, 1 its validity, 2 has-validity, 3 null suffix start, 4 n,
// 5 sorted build keys, 6 permutation, 7 NB, 8 key-lane validity, 9
// has-validity, 10 null suffix start, 11 key lane from build, 12 match (u32
// build row, 0xffffffff for none), 13 class (a byte per row), 14 probe width,
// 15 build width, 16-19 probe index, 20-23 key-lane index.
kernel void jm_probe_i64(device const char* probe [[buffer(0)]],
                         device const ulong* probe_valid [[buffer(1)]],
                         constant uint& probe_has_valid [[buffer(2)]],
                         constant uint& probe_null_from [[buffer(3)]],
                         constant uint& n [[buffer(4)]],
                         device const char* build [[buffer(5)]],
                         device const uint* perm [[buffer(6)]],
                         constant uint& nb [[buffer(7)]],
                         device const ulong* key_valid [[buffer(8)]],
                         constant uint& key_has_valid [[buffer(9)]],
                         constant uint& key_null_from [[buffer(10)]],
                         constant uint& key_from_build [[buffer(11)]],
                         device uint* match [[buffer(12)]],
                         device uchar* cls [[buffer(13)]],
                         constant uint& pw [[buffer(14)]],
                         constant uint& bw [[buffer(15)]],
                         device const char* pix [[buffer(16)]],
                         device const ulong* pix_valid [[buffer(17)]],
                         constant uint& pix_mode [[buffer(18)]],
                         constant uint& pix_w [[buffer(19)]],
                         device const char* kix [[buffer(20)]],
                         device const ulong* kix_valid [[buffer(21)]],
                         constant uint& kix_mode [[buffer(22)]],
                         constant uint& kix_w [[buffer(23)]],
                         uint gid [[thread_position_in_grid]]) {
    if (gid >= n) {
        return;
    }
    uint prow = gid;
    if (!via_index(pix, pix_valid, pix_mode, pix_w, prow) ||
        !cell_valid(probe_valid, probe_has_valid, probe_null_from, prow)) {
        match[gid] = NO_ROW;
        cls[gid] = 0;
        return;
    }
    long key = ldw(probe, prow, pw);
    uint pos = lower_bound_w(build, 0, nb, bw, key);
    if (pos >= nb || ldw(build, pos, bw) != key) {
        match[gid] = NO_ROW;
        cls[gid] = 0;
        return;
    }
    uint brow = perm[pos];
    match[gid] = brow;
    uint krow = key_from_build != 0 ? brow : gid;
    bool key_ok = via_index(kix, kix_valid, kix_mode, kix_w, krow) &&
                  cell_valid(key_valid, key_has_valid, key_null_from, krow);
    cls[gid] = key_ok ? 1 : 2;
}

// 0 class, 1 n, 2 class-1 block counts, 3 class-2 block counts; threadgroup
// memory 64 bytes.
kernel void jm_counts(device const uchar* cls [[buffer(0)]],
                      constant uint& n [[buffer(1)]],
                      device uint* counts1 [[buffer(2)]],
                      device uint* counts2 [[buffer(3)]],
                      threadgroup uint* sg [[threadgroup(0)]],
                      uint gid [[thread_position_in_grid]],
                      uint tid [[thread_position_in_threadgroup]],
                      uint group [[threadgroup_position_in_grid]],
                      uint sgi [[simdgroup_index_in_threadgroup]],
                      uint lane [[thread_index_in_simdgroup]]) {
    uint c = gid < n ? uint(cls[gid]) : 0u;
    uint t1;
    uint t2;
    block_prefix(c == 1 ? 1u : 0u, sg, sgi, lane, t1);
    block_prefix(c == 2 ? 1u : 0u, sg + BLOCK / 32, sgi, lane, t2);
    if (tid == 0) {
        counts1[group] = t1;
        counts2[group] = t2;
    }
}

// 0 class, 1 n, 2 class-1 block offsets, 3 class-2 block offsets, 4 n1, 5
// output position per row (class 1 at [0, n1), class 2 from n1, both in
// probe order; 0xffffffff for class 0); threadgroup memory 64 bytes.
kernel void jm_pos(device const uchar* cls [[buffer(0)]],
                   constant uint& n [[buffer(1)]],
                   device const uint* offsets1 [[buffer(2)]],
                   device const uint* offsets2 [[buffer(3)]],
                   constant uint& n1 [[buffer(4)]],
                   device uint* pos [[buffer(5)]],
                   threadgroup uint* sg [[threadgroup(0)]],
                   uint gid [[thread_position_in_grid]],
                   uint group [[threadgroup_position_in_grid]],
                   uint sgi [[simdgroup_index_in_threadgroup]],
                   uint lane [[thread_index_in_simdgroup]]) {
    uint c = gid < n ? uint(cls[gid]) : 0u;
    uint t1;
    uint t2;
    uint a1 = block_prefix(c == 1 ? 1u : 0u, sg, sgi, lane, t1);
    uint a2 = block_prefix(c == 2 ? 1u : 0u, sg + BLOCK / 32, sgi, lane, t2);
    if (gid < n) {
        pos[gid] = c == 1 ? offsets1[group] + a1 : (c == 2 ? n1 + offsets2[group] + a2 : NO_ROW);
    }
}

// 0 source lane, 1 its validity, 2 has-validity, 3 null suffix start, 4 from
// build, 5 match, 6 class, 7 positions, 8 n, 9 output lane, 10 output
// validity (all ones at start), 11 width, 12-15 the lane's index. Each kept
// row copies its source cell (the matched build row's or its own) to its
// position; a NULL cell writes 0 and clears the bit.
kernel void jm_gather(device const char* src [[buffer(0)]],
                      device const ulong* src_valid [[buffer(1)]],
                      constant uint& has_valid [[buffer(2)]],
                      constant uint& null_from [[buffer(3)]],
                      constant uint& from_build [[buffer(4)]],
                      device const uint* match [[buffer(5)]],
                      device const uchar* cls [[buffer(6)]],
                      device const uint* pos [[buffer(7)]],
                      constant uint& n [[buffer(8)]],
                      device char* out [[buffer(9)]],
                      device atomic_uint* out_valid [[buffer(10)]],
                      constant uint& w [[buffer(11)]],
                      device const char* ix [[buffer(12)]],
                      device const ulong* ix_valid [[buffer(13)]],
                      constant uint& ix_mode [[buffer(14)]],
                      constant uint& ix_w [[buffer(15)]],
                      uint gid [[thread_position_in_grid]]) {
    if (gid >= n || cls[gid] == 0) {
        return;
    }
    uint d = pos[gid];
    uint row = from_build != 0 ? match[gid] : gid;
    if (via_index(ix, ix_valid, ix_mode, ix_w, row) && cell_valid(src_valid, has_valid, null_from, row)) {
        stw(out, d, w, ldw(src, row, w));
    } else {
        stw(out, d, w, 0);
        vclear(out_valid, d);
    }
}

// 0 class, 1 match, 2 positions, 3 n, 4 probe rows out, 5 build rows out, 6
// probe row width, 7 build row width. Each kept row writes its probe row and
// its matched build row at its position.
kernel void jm_rows(device const uchar* cls [[buffer(0)]],
                    device const uint* match [[buffer(1)]],
                    device const uint* pos [[buffer(2)]],
                    constant uint& n [[buffer(3)]],
                    device char* probe_rows [[buffer(4)]],
                    device char* build_rows [[buffer(5)]],
                    constant uint& pw [[buffer(6)]],
                    constant uint& bw [[buffer(7)]],
                    uint gid [[thread_position_in_grid]]) {
    if (gid >= n || cls[gid] == 0) {
        return;
    }
    uint d = pos[gid];
    stw(probe_rows, d, pw, long(gid));
    stw(build_rows, d, bw, long(match[gid]));
}

// 0 source lane, 1 its validity, 2 has-validity, 3-6 the index binding, 7 n,
// 8 output lane, 9 output validity (all ones at start), 10 width.
kernel void ix_gather(device const char* src [[buffer(0)]],
                      device const ulong* src_valid [[buffer(1)]],
                      constant uint& has_valid [[buffer(2)]],
                      device const char* ix [[buffer(3)]],
                      device const ulong* ix_valid [[buffer(4)]],
                      constant uint& ix_mode [[buffer(5)]],
                      constant uint& ix_w [[buffer(6)]],
                      constant uint& n [[buffer(7)]],
                      device char* out [[buffer(8)]],
                      device atomic_uint* out_valid [[buffer(9)]],
                      constant uint& w [[buffer(10)]],
                      uint gid [[thread_position_in_grid]]) {
    if (gid >= n) {
        return;
    }
    uint row = gid;
    if (via_index(ix, ix_valid, ix_mode, ix_w, row) && cell_valid(src_valid, has_valid, NO_ROW, row)) {
        stw(out, gid, w, ldw(src, row, w));
    } else {
        stw(out, gid, w, 0);
        vclear(out_valid, gid);
    }
}

// ---- WHERE masks evaluated from the device program ---------------------------

struct GMaskU {
    uint n;
    uint n_preds;
    uint n_lanes;
    uint pad;
};

// Sums one flag per thread by halving; thread 0 gets the block's count.
static inline uint block_count(threadgroup uint* red, uint tid, uint f) {
    red[tid] = f;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            red[tid] += red[tid + s];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    return red[0];
}

// Lanes at 0..23, 24 lane table, 25 program, 26 IN lists, 27 GMaskU {rows,
// terms, lanes, 0}, 28 mask out (one byte per row). Grid-stride, so that the
// lane table is read once per thread.
kernel void gbx_fused_mask_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                               device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                               device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                               device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                               device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                               device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                               device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                               device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                               device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                               device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                               device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                               device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                               device const GLaneMeta* meta [[buffer(24)]],
                               device const GPred* prog [[buffer(25)]],
                               device const long* in_lists [[buffer(26)]],
                               constant GMaskU& u [[buffer(27)]],
                               device uchar* mask [[buffer(28)]],
                               uint gid [[thread_position_in_grid]],
                               uint grid [[threads_per_grid]]) {
    LaneSet ls;
    ls.data[0] = l0;
    ls.data[1] = l1;
    ls.data[2] = l2;
    ls.data[3] = l3;
    ls.data[4] = l4;
    ls.data[5] = l5;
    ls.data[6] = l6;
    ls.data[7] = l7;
    ls.data[8] = l8;
    ls.data[9] = l9;
    ls.data[10] = l10;
    ls.data[11] = l11;
    ls.valid[0] = v0;
    ls.valid[1] = v1;
    ls.valid[2] = v2;
    ls.valid[3] = v3;
    ls.valid[4] = v4;
    ls.valid[5] = v5;
    ls.valid[6] = v6;
    ls.valid[7] = v7;
    ls.valid[8] = v8;
    ls.valid[9] = v9;
    ls.valid[10] = v10;
    ls.valid[11] = v11;
    lanes_meta(ls, meta);
    for (uint row = gid; row < u.n; row += grid) {
        mask[row] = gpred_eval(ls, prog, u.n_preds, in_lists, row) ? 1 : 0;
    }
}

// 0 permutation (bound at the key offset), 1 row-order mask, 2 n, 3 block
// counts out, 4 sorted mask out (one byte per position of the range);
// threadgroup memory 1024 bytes. The counts equal gbx_sel_counts_i64's.
kernel void gbx_sel_smask_i64(device const uint* perm [[buffer(0)]],
                              device const uchar* mask [[buffer(1)]],
                              constant uint& n [[buffer(2)]],
                              device uint* counts [[buffer(3)]],
                              device uchar* smask [[buffer(4)]],
                              threadgroup uint* red [[threadgroup(0)]],
                              uint gid [[thread_position_in_grid]],
                              uint tid [[thread_position_in_threadgroup]],
                              uint group [[threadgroup_position_in_grid]]) {
    uint f = 0;
    if (gid < n) {
        f = mask[perm[gid]] != 0 ? 1u : 0u;
        smask[gid] = uchar(f);
    }
    uint total = block_count(red, tid, f);
    if (tid == 0) {
        counts[group] = total;
    }
}

// Lanes at 0..23, 24 lane table, 25 program, 26 IN lists, 27 GMaskU {n (the
// range), terms, lanes, 0}, 28 permutation at the key offset, 29 block counts
// out, 30 sorted mask out; threadgroup memory 1024 bytes. Evaluates the
// program at each position's row: no row-order mask is made.
kernel void gbx_smask_eval_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                               device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                               device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                               device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                               device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                               device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                               device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                               device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                               device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                               device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                               device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                               device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                               device const GLaneMeta* meta [[buffer(24)]],
                               device const GPred* prog [[buffer(25)]],
                               device const long* in_lists [[buffer(26)]],
                               constant GMaskU& u [[buffer(27)]],
                               device const uint* perm [[buffer(28)]],
                               device uint* counts [[buffer(29)]],
                               device uchar* smask [[buffer(30)]],
                               threadgroup uint* red [[threadgroup(0)]],
                               uint gid [[thread_position_in_grid]],
                               uint tid [[thread_position_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]]) {
    LaneSet ls;
    ls.data[0] = l0;
    ls.data[1] = l1;
    ls.data[2] = l2;
    ls.data[3] = l3;
    ls.data[4] = l4;
    ls.data[5] = l5;
    ls.data[6] = l6;
    ls.data[7] = l7;
    ls.data[8] = l8;
    ls.data[9] = l9;
    ls.data[10] = l10;
    ls.data[11] = l11;
    ls.valid[0] = v0;
    ls.valid[1] = v1;
    ls.valid[2] = v2;
    ls.valid[3] = v3;
    ls.valid[4] = v4;
    ls.valid[5] = v5;
    ls.valid[6] = v6;
    ls.valid[7] = v7;
    ls.valid[8] = v8;
    ls.valid[9] = v9;
    ls.valid[10] = v10;
    ls.valid[11] = v11;
    lanes_meta(ls, meta);
    uint f = 0;
    if (gid < u.n) {
        f = gpred_eval(ls, prog, u.n_preds, in_lists, perm[gid]) ? 1u : 0u;
        smask[gid] = uchar(f);
    }
    uint total = block_count(red, tid, f);
    if (tid == 0) {
        counts[group] = total;
    }
}

// ---- direct group-by -------------------------------------------------------------
// One pass over the rows in storage order: the WHERE program per row, then the
// row's dense group id (1 or 2 bytes) picks the accumulators every payload
// folds into. Lanes as for the WHERE programs; 28 uniforms, 29 partials (per
// threadgroup and group 1 + 5 * payloads words: count(*), then lo, hi, cnt,
// mn, mx per payload), 30 the group-id lane.

struct GDirU {
    uint n;
    uint n_preds;
    uint n_pays;
    uint n_groups;
    uint gw;
    uint p0;
    uint p1;
    uint p2;
};

struct GDirSlabU {
    uint n;
    uint n_preds;
    uint n_pays;
    uint n_groups;
    uint gw;
    uint ncopy;
    uint minmax;
    uint pad;
};

// Thread copies of the uniforms, field by field (a constant-space record does
// not copy into a thread one whole).
static inline GDirU dir_uniforms(constant GDirU& u) {
    GDirU t;
    t.n = u.n;
    t.n_preds = u.n_preds;
    t.n_pays = u.n_pays;
    t.n_groups = u.n_groups;
    t.gw = u.gw;
    t.p0 = u.p0;
    t.p1 = u.p1;
    t.p2 = u.p2;
    return t;
}

static inline GDirSlabU slab_uniforms(constant GDirSlabU& u) {
    GDirSlabU t;
    t.n = u.n;
    t.n_preds = u.n_preds;
    t.n_pays = u.n_pays;
    t.n_groups = u.n_groups;
    t.gw = u.gw;
    t.ncopy = u.ncopy;
    t.minmax = u.minmax;
    t.pad = u.pad;
    return t;
}

struct GDirMergeU {
    uint ntg;
    uint n_groups;
    uint n_pays;
    uint pad;
};

static inline void lanes_bind(thread LaneSet& ls, device const GLaneMeta* meta,
                              device const char* l0, device const ulong* v0, device const char* l1,
                              device const ulong* v1, device const char* l2, device const ulong* v2,
                              device const char* l3, device const ulong* v3, device const char* l4,
                              device const ulong* v4, device const char* l5, device const ulong* v5,
                              device const char* l6, device const ulong* v6, device const char* l7,
                              device const ulong* v7, device const char* l8, device const ulong* v8,
                              device const char* l9, device const ulong* v9, device const char* l10,
                              device const ulong* v10, device const char* l11, device const ulong* v11) {
    ls.data[0] = l0;
    ls.data[1] = l1;
    ls.data[2] = l2;
    ls.data[3] = l3;
    ls.data[4] = l4;
    ls.data[5] = l5;
    ls.data[6] = l6;
    ls.data[7] = l7;
    ls.data[8] = l8;
    ls.data[9] = l9;
    ls.data[10] = l10;
    ls.data[11] = l11;
    ls.valid[0] = v0;
    ls.valid[1] = v1;
    ls.valid[2] = v2;
    ls.valid[3] = v3;
    ls.valid[4] = v4;
    ls.valid[5] = v5;
    ls.valid[6] = v6;
    ls.valid[7] = v7;
    ls.valid[8] = v8;
    ls.valid[9] = v9;
    ls.valid[10] = v10;
    ls.valid[11] = v11;
    lanes_meta(ls, meta);
}

// Whether any lane is read through an index: decided once per dispatch, since
// testing the index per row costs when no statement is indexed.
static inline bool lanes_indexed(thread const LaneSet& ls) {
    for (uint l = 0; l < MAX_LANES; ++l) {
        if (ls.idx_slot[l] != NO_ROW) {
            return true;
        }
    }
    return false;
}

template <bool INDEXED>
static inline bool dir_cell(thread const LaneSet& ls, uint l, uint row, thread long& out) {
    if (INDEXED) {
        return lane_cell(ls, l, row, out);
    }
    if (ls.has_valid[l] != 0 && !vbit(ls.valid[l], row)) {
        return false;
    }
    out = ldw(ls.data[l], row, ls.width[l]);
    return true;
}

template <bool INDEXED>
static inline bool dir_eval(thread const LaneSet& ls, device const GPred* prog, uint n_preds,
                            device const long* in_lists, uint row) {
    for (uint t = 0; t < n_preds; ++t) {
        uint l = prog[t].lane;
        long cell = 0;
        bool valid = dir_cell<INDEXED>(ls, l, row, cell);
        if (!term_holds(prog[t].op, valid, cell, ls.is_f64[l], prog[t].value, in_lists, prog[t].list_off,
                        prog[t].n_list)) {
            return false;
        }
    }
    return true;
}

static inline uint group_id_at(device const uchar* ids, uint row, uint gw) {
    if (gw == 2) {
        return uint(((device const ushort*)ids)[row]);
    }
    return uint(ids[row]);
}

// ---- the group-id lane ----

// 0 sorted keys, 1 V, 2 block offsets (exclusive scan of gb_block_counts_i64),
// 3 permutation, 4 ids out (by row), 5 distinct keys out, 6 key width, 7 id
// width; threadgroup memory 32 bytes. A position's id is the index of the run
// that holds it.
kernel void gdir_ids_i64(device const char* keys [[buffer(0)]],
                         constant uint& n [[buffer(1)]],
                         device const uint* offsets [[buffer(2)]],
                         device const uint* perm [[buffer(3)]],
                         device uchar* ids [[buffer(4)]],
                         device char* distinct [[buffer(5)]],
                         constant uint& kw [[buffer(6)]],
                         constant uint& gw [[buffer(7)]],
                         threadgroup uint* sg [[threadgroup(0)]],
                         uint gid [[thread_position_in_grid]],
                         uint group [[threadgroup_position_in_grid]],
                         uint sgi [[simdgroup_index_in_threadgroup]],
                         uint lane [[thread_index_in_simdgroup]]) {
    uint f = run_flag(keys, 0, gid, n, kw);
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    if (gid >= n) {
        return;
    }
    uint id = offsets[group] + at + f - 1;
    uint row = perm[gid];
    if (gw == 2) {
        ((device ushort*)ids)[row] = ushort(id);
    } else {
        ids[row] = uchar(id);
    }
    if (f != 0) {
        stw(distinct, id, kw, ldw(keys, gid, kw));
    }
}

// 0 ids, 1 n, 2 id width, 3 value: every id set to the value (the NULL group's
// id; also touches fresh buffers' pages).
kernel void gdir_fill_ids(device uchar* ids [[buffer(0)]],
                          constant uint& n [[buffer(1)]],
                          constant uint& gw [[buffer(2)]],
                          constant uint& value [[buffer(3)]],
                          uint gid [[thread_position_in_grid]]) {
    if (gid >= n) {
        return;
    }
    if (gw == 2) {
        ((device ushort*)ids)[gid] = ushort(value);
    } else {
        ids[gid] = uchar(value);
    }
}

// ---- thread kernels: every thread keeps CAP accumulators of its own ----

template <uint CAP, bool INDEXED>
static inline void dir_thread_rows(thread const LaneSet& ls, device const GPred* prog, device const long* in_lists,
                                   device const uint* slots, GDirU u, device const uchar* ids, uint start,
                                   uint stride, thread long* cstar, thread Tup* acc) {
    for (uint row = start; row < u.n; row += stride) {
        if (!dir_eval<INDEXED>(ls, prog, u.n_preds, in_lists, row)) {
            continue;
        }
        uint g = group_id_at(ids, row, u.gw);
        if (g >= u.n_groups) {
            continue;
        }
        cstar[g] += 1;
        for (uint p = 0; p < u.n_pays; ++p) {
            long v;
            if (dir_cell<INDEXED>(ls, slots[p], row, v)) {
                tup_add(acc[g * u.n_pays + p], v);
            }
        }
    }
}

// The host keeps groups and groups * payloads within CAP.
template <uint CAP>
static inline void dir_thread_reduce(thread const LaneSet& ls, device const GPred* prog,
                                     device const long* in_lists, device const uint* slots, GDirU u,
                                     device const uchar* ids, device long* partials, threadgroup long* red,
                                     uint gid, uint grid, uint tid, uint group) {
    long cstar[CAP];
    Tup acc[CAP];
    for (uint i = 0; i < CAP; ++i) {
        cstar[i] = 0;
        acc[i] = tup_empty();
    }
    if (lanes_indexed(ls)) {
        dir_thread_rows<CAP, true>(ls, prog, in_lists, slots, u, ids, gid, grid, cstar, acc);
    } else {
        dir_thread_rows<CAP, false>(ls, prog, in_lists, slots, u, ids, gid, grid, cstar, acc);
    }
    uint stride = 1 + 5 * u.n_pays;
    for (uint g = 0; g < u.n_groups; ++g) {
        device long* block = partials + (ulong(group) * u.n_groups + g) * stride;
        long c = cstar[g];
        long zero = 0;
        reduce_pair(red, tid, 1, c, zero);
        if (tid == 0) {
            block[0] = c;
        }
        for (uint p = 0; p < u.n_pays; ++p) {
            Tup t = acc[g * u.n_pays + p];
            long lo = as_type<long>(t.lo);
            long hi = t.hi;
            long cnt = t.cnt;
            long unused = 0;
            long mn = t.mn;
            long mx = t.mx;
            reduce_pair(red, tid, 0, lo, hi);
            reduce_pair(red, tid, 1, cnt, unused);
            reduce_pair(red, tid, 2, mn, mx);
            if (tid == 0) {
                block[1 + 5 * p + 0] = lo;
                block[1 + 5 * p + 1] = hi;
                block[1 + 5 * p + 2] = cnt;
                block[1 + 5 * p + 3] = mn;
                block[1 + 5 * p + 4] = mx;
            }
        }
    }
}

// Threadgroup memory 4096 bytes (the halving reduction's two words a thread).
kernel void gdir_masked_8_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                              device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                              device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                              device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                              device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                              device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                              device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                              device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                              device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                              device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                              device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                              device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                              device const GLaneMeta* meta [[buffer(24)]],
                              device const GPred* prog [[buffer(25)]],
                              device const long* in_lists [[buffer(26)]],
                              device const uint* slots [[buffer(27)]],
                              constant GDirU& u [[buffer(28)]],
                              device long* partials [[buffer(29)]],
                              device const uchar* ids [[buffer(30)]],
                              threadgroup long* red [[threadgroup(0)]],
                              uint gid [[thread_position_in_grid]],
                              uint grid [[threads_per_grid]],
                              uint tid [[thread_position_in_threadgroup]],
                              uint group [[threadgroup_position_in_grid]]) {
    LaneSet ls;
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
    GDirU uu = dir_uniforms(u);
    uu.n_groups = min(uu.n_groups, 8u);
    uu.n_pays = uu.n_groups * uu.n_pays > 8u ? 0u : uu.n_pays;
    dir_thread_reduce<8>(ls, prog, in_lists, slots, uu, ids, partials, red, gid, grid, tid, group);
}

kernel void gdir_masked_32_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                               device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                               device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                               device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                               device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                               device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                               device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                               device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                               device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                               device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                               device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                               device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                               device const GLaneMeta* meta [[buffer(24)]],
                               device const GPred* prog [[buffer(25)]],
                               device const long* in_lists [[buffer(26)]],
                               device const uint* slots [[buffer(27)]],
                               constant GDirU& u [[buffer(28)]],
                               device long* partials [[buffer(29)]],
                               device const uchar* ids [[buffer(30)]],
                               threadgroup long* red [[threadgroup(0)]],
                               uint gid [[thread_position_in_grid]],
                               uint grid [[threads_per_grid]],
                               uint tid [[thread_position_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]]) {
    LaneSet ls;
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
    GDirU uu = dir_uniforms(u);
    uu.n_groups = min(uu.n_groups, 32u);
    uu.n_pays = uu.n_groups * uu.n_pays > 32u ? 0u : uu.n_pays;
    dir_thread_reduce<32>(ls, prog, in_lists, slots, uu, ids, partials, red, gid, grid, tid, group);
}

// ---- the slab kernel: 32-bit threadgroup atomics, replicated ----
// With s = g * P + p and R copies (copy = tid mod R): sum words at
// (6s + k) * R + copy, k 0-3 the unsigned 128-bit sum's limbs, 4 the count of
// negative values, 5 count(v); count(*) at 6GPR + gR + copy; with min/max,
// min at MB + 2sR + copy and max at MB + (2s + 1)R + copy (MB = 6GPR + GR),
// over the order-preserving image of the value's low 32 bits.

// Adds v to a limb; 1 when this add carried out of it.
static inline uint limb_add(threadgroup atomic_uint* w, uint v) {
    uint old = atomic_fetch_add_explicit(w, v, memory_order_relaxed);
    return (old + v < old) ? 1u : 0u;
}

template <bool INDEXED>
static inline void dir_slab_rows(thread const LaneSet& ls, device const GPred* prog, device const long* in_lists,
                                 device const uint* slots, GDirSlabU u, device const uchar* ids,
                                 threadgroup atomic_uint* slab, uint copy, uint start, uint stride) {
    uint G = u.n_groups;
    uint P = u.n_pays;
    uint R = u.ncopy;
    uint star = 6 * G * P * R;
    uint mb = star + G * R;
    for (uint row = start; row < u.n; row += stride) {
        if (!dir_eval<INDEXED>(ls, prog, u.n_preds, in_lists, row)) {
            continue;
        }
        uint g = group_id_at(ids, row, u.gw);
        if (g >= G) {
            continue;
        }
        atomic_fetch_add_explicit(slab + star + g * R + copy, 1u, memory_order_relaxed);
        for (uint p = 0; p < P; ++p) {
            long v;
            if (!dir_cell<INDEXED>(ls, slots[p], row, v)) {
                continue;
            }
            uint s = g * P + p;
            threadgroup atomic_uint* w = slab + 6 * s * R + copy;
            ulong bits = as_type<ulong>(v);
            uint carry = limb_add(w, uint(bits));
            uint up = limb_add(w + R, uint(bits >> 32));
            if (carry != 0) {
                up += limb_add(w + R, carry);
            }
            if (up != 0) {
                uint up2 = limb_add(w + 2 * R, up);
                if (up2 != 0) {
                    limb_add(w + 3 * R, up2);
                }
            }
            if (v < 0) {
                atomic_fetch_add_explicit(w + 4 * R, 1u, memory_order_relaxed);
            }
            atomic_fetch_add_explicit(w + 5 * R, 1u, memory_order_relaxed);
            if (u.minmax != 0) {
                uint image = as_type<uint>(int(v)) ^ 0x80000000u;
                atomic_fetch_min_explicit(slab + mb + 2 * s * R + copy, image, memory_order_relaxed);
                atomic_fetch_max_explicit(slab + mb + (2 * s + 1) * R + copy, image, memory_order_relaxed);
            }
        }
    }
}

static inline uint slab_word(threadgroup atomic_uint* slab, uint i) {
    return atomic_load_explicit(slab + i, memory_order_relaxed);
}

// 28 GDirSlabU; threadgroup memory: the replicated slab.
kernel void gdir_slab_i64(device const char* l0 [[buffer(0)]], device const ulong* v0 [[buffer(1)]],
                          device const char* l1 [[buffer(2)]], device const ulong* v1 [[buffer(3)]],
                          device const char* l2 [[buffer(4)]], device const ulong* v2 [[buffer(5)]],
                          device const char* l3 [[buffer(6)]], device const ulong* v3 [[buffer(7)]],
                          device const char* l4 [[buffer(8)]], device const ulong* v4 [[buffer(9)]],
                          device const char* l5 [[buffer(10)]], device const ulong* v5 [[buffer(11)]],
                          device const char* l6 [[buffer(12)]], device const ulong* v6 [[buffer(13)]],
                          device const char* l7 [[buffer(14)]], device const ulong* v7 [[buffer(15)]],
                          device const char* l8 [[buffer(16)]], device const ulong* v8 [[buffer(17)]],
                          device const char* l9 [[buffer(18)]], device const ulong* v9 [[buffer(19)]],
                          device const char* l10 [[buffer(20)]], device const ulong* v10 [[buffer(21)]],
                          device const char* l11 [[buffer(22)]], device const ulong* v11 [[buffer(23)]],
                          device const GLaneMeta* meta [[buffer(24)]],
                          device const GPred* prog [[buffer(25)]],
                          device const long* in_lists [[buffer(26)]],
                          device const uint* slots [[buffer(27)]],
                          constant GDirSlabU& u [[buffer(28)]],
                          device long* partials [[buffer(29)]],
                          device const uchar* ids [[buffer(30)]],
                          threadgroup atomic_uint* slab [[threadgroup(0)]],
                          uint gid [[thread_position_in_grid]],
                          uint grid [[threads_per_grid]],
                          uint tid [[thread_position_in_threadgroup]],
                          uint group [[threadgroup_position_in_grid]]) {
    LaneSet ls;
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
    GDirSlabU uu = slab_uniforms(u);
    uint G = uu.n_groups;
    uint P = uu.n_pays;
    uint R = max(uu.ncopy, 1u);
    uu.ncopy = R;
    uint star = 6 * G * P * R;
    uint mb = star + G * R;
    uint words = mb + (uu.minmax != 0 ? 2 * G * P * R : 0u);
    for (uint i = tid; i < words; i += BLOCK) {
        bool is_min = uu.minmax != 0 && i >= mb && ((i - mb) / R) % 2 == 0;
        atomic_store_explicit(slab + i, is_min ? 0xFFFFFFFFu : 0u, memory_order_relaxed);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint copy = tid % R;
    if (lanes_indexed(ls)) {
        dir_slab_rows<true>(ls, prog, in_lists, slots, uu, ids, slab, copy, gid, grid);
    } else {
        dir_slab_rows<false>(ls, prog, in_lists, slots, uu, ids, slab, copy, gid, grid);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    uint stride = 1 + 5 * P;
    for (uint i = tid; i < G * P + G; i += BLOCK) {
        if (i >= G * P) {
            uint g = i - G * P;
            long c = 0;
            for (uint k = 0; k < R; ++k) {
                c += long(slab_word(slab, star + g * R + k));
            }
            partials[(ulong(group) * G + g) * stride] = c;
            continue;
        }
        uint s = i;
        uint g = s / P;
        uint p = s % P;
        ulong lo = 0;
        ulong hi = 0;
        ulong negatives = 0;
        long cnt = 0;
        uint mn = 0xFFFFFFFFu;
        uint mx = 0;
        for (uint k = 0; k < R; ++k) {
            uint base = 6 * s * R + k;
            ulong part_lo = ulong(slab_word(slab, base)) | (ulong(slab_word(slab, base + R)) << 32);
            ulong part_hi = ulong(slab_word(slab, base + 2 * R)) | (ulong(slab_word(slab, base + 3 * R)) << 32);
            ulong sum_lo = lo + part_lo;
            hi += part_hi + (sum_lo < lo ? 1UL : 0UL);
            lo = sum_lo;
            negatives += ulong(slab_word(slab, base + 4 * R));
            cnt += long(slab_word(slab, base + 5 * R));
            if (uu.minmax != 0) {
                mn = min(mn, slab_word(slab, mb + 2 * s * R + k));
                mx = max(mx, slab_word(slab, mb + (2 * s + 1) * R + k));
            }
        }
        // Each negative value was added as its unsigned image, 2^64 too much.
        hi -= negatives;
        device long* block = partials + (ulong(group) * G + g) * stride + 1 + 5 * p;
        block[0] = as_type<long>(lo);
        block[1] = as_type<long>(hi);
        block[2] = cnt;
        bool known = uu.minmax != 0 && cnt != 0;
        block[3] = known ? long(as_type<int>(mn ^ 0x80000000u)) : I64_MAX;
        block[4] = known ? long(as_type<int>(mx ^ 0x80000000u)) : I64_MIN;
    }
}

// 0 partials, 1 GDirMergeU {threadgroups, groups, payloads, 0}, 2 totals (one
// block per group). One thread per (group, payload) and one per group for
// count(*), folding the threadgroups' blocks in order.
kernel void gdir_merge_i64(device const long* partials [[buffer(0)]],
                           constant GDirMergeU& u [[buffer(1)]],
                           device long* totals [[buffer(2)]],
                           uint gid [[thread_position_in_grid]]) {
    uint G = u.n_groups;
    uint P = u.n_pays;
    if (gid >= G * (P + 1)) {
        return;
    }
    uint stride = 1 + 5 * P;
    if (gid >= G * P) {
        uint g = gid - G * P;
        long c = 0;
        for (uint t = 0; t < u.ntg; ++t) {
            c += partials[(ulong(t) * G + g) * stride];
        }
        totals[ulong(g) * stride] = c;
        return;
    }
    uint g = gid / P;
    uint p = gid % P;
    Tup acc = tup_empty();
    for (uint t = 0; t < u.ntg; ++t) {
        device const long* b = partials + (ulong(t) * G + g) * stride + 1 + 5 * p;
        Tup x;
        x.lo = as_type<ulong>(b[0]);
        x.hi = b[1];
        x.cnt = b[2];
        x.cstar = 0;
        x.mn = b[3];
        x.mx = b[4];
        tup_merge(acc, x);
    }
    device long* out = totals + ulong(g) * stride + 1 + 5 * p;
    out[0] = as_type<long>(acc.lo);
    out[1] = acc.hi;
    out[2] = acc.cnt;
    out[3] = acc.mn;
    out[4] = acc.mx;
}
