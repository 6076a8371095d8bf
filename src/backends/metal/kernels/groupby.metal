// The device sort: an LSD radix sort with 8-bit digits over 64-bit keys,
// stable, whose result every grouped aggregate, join and top-k reads as a
// column's sort cache. Compiled with language version 3.2.

#include <metal_stdlib>
using namespace metal;

// A pass works on blocks of 1024 keys, 4 per thread of a 256-thread group:
// 8 simdgroups of 32 lanes.
constant uint RADIX_THREADS = 256;
constant uint RADIX_BLOCK = 1024;
constant uint RADIX_BUCKETS = 256;
constant uint RADIX_SIMDGROUPS = 8;

// Exclusive prefix sum of one value per thread over the 256 threads; the
// group's total goes to *total. sums holds 9 words. Both barriers are inside,
// but a second scan rewrites sums before its first barrier, so callers pass
// a barrier between two scans.
static inline uint radix_group_scan(uint value, threadgroup uint* sums, uint lane, uint sg, thread uint* total) {
    uint before = simd_prefix_exclusive_sum(value);
    if (lane == 31) {
        sums[sg] = before + value;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sg == 0) {
        uint own = lane < RADIX_SIMDGROUPS ? sums[lane] : 0u;
        uint start = simd_prefix_exclusive_sum(own);
        if (lane < RADIX_SIMDGROUPS) {
            sums[lane] = start;
        }
        if (lane == RADIX_SIMDGROUPS - 1) {
            sums[RADIX_SIMDGROUPS] = start + own;
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    *total = sums[RADIX_SIMDGROUPS];
    return sums[sg] + before;
}

// The keys of one thread's 4 slots of a block: one 32-byte load when the
// block is full, bounds-checked scalars in the tail (missing slots read 0).
static inline void radix_load4(device const ulong* src, uint base, uint first, uint count, thread ulong* out) {
    if (count == RADIX_BLOCK) {
        ulong4 v = ((device const ulong4*)(src + base))[first / 4];
        out[0] = v.x;
        out[1] = v.y;
        out[2] = v.z;
        out[3] = v.w;
    } else {
        for (uint j = 0; j < 4; ++j) {
            out[j] = first + j < count ? src[base + first + j] : 0ul;
        }
    }
}

// Signed order becomes unsigned byte order, and back.
// bindings: 0 keys, 1 n; ceil(n/256) groups of 256; no threadgroup memory.
kernel void radix_flip_sign_bit(device ulong* keys [[buffer(0)]],
                                constant uint& n [[buffer(1)]],
                                uint gid [[thread_position_in_grid]]) {
    if (gid < n) {
        keys[gid] ^= 0x8000000000000000ul;
    }
}

// Per block of 1024 keys, how many fall in each bucket of the digit at shift.
// bindings: 0 keys, 1 n, 2 shift, 3 hist (blocks x 256 words); ceil(n/1024)
// groups of 256; threadgroup memory 1024 bytes.
kernel void radix_histogram(device const ulong* keys [[buffer(0)]],
                            constant uint& n [[buffer(1)]],
                            constant uint& shift [[buffer(2)]],
                            device uint* hist [[buffer(3)]],
                            threadgroup atomic_uint* counts [[threadgroup(0)]],
                            uint tid [[thread_position_in_threadgroup]],
                            uint block [[threadgroup_position_in_grid]]) {
    uint base = block * RADIX_BLOCK;
    uint count = min(n - base, RADIX_BLOCK);
    uint first = tid * 4;
    atomic_store_explicit(&counts[tid], 0u, memory_order_relaxed);
    ulong k[4];
    radix_load4(keys, base, first, count, k);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint j = 0; j < 4; ++j) {
        if (first + j < count) {
            atomic_fetch_add_explicit(&counts[uint(k[j] >> shift) & 255u], 1u, memory_order_relaxed);
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    hist[block * RADIX_BUCKETS + tid] = atomic_load_explicit(&counts[tid], memory_order_relaxed);
}

// One group per bucket sums that bucket's count over every block.
// bindings: 0 hist, 1 blocks, 2 totals (256 words); 256 groups of 256;
// threadgroup memory 32 bytes.
kernel void radix_bucket_totals(device const uint* hist [[buffer(0)]],
                                constant uint& blocks [[buffer(1)]],
                                device uint* totals [[buffer(2)]],
                                threadgroup uint* sums [[threadgroup(0)]],
                                uint tid [[thread_position_in_threadgroup]],
                                uint bucket [[threadgroup_position_in_grid]],
                                uint lane [[thread_index_in_simdgroup]],
                                uint sg [[simdgroup_index_in_threadgroup]]) {
    uint acc = 0;
    for (uint b = tid; b < blocks; b += RADIX_THREADS) {
        acc += hist[b * RADIX_BUCKETS + bucket];
    }
    acc = simd_sum(acc);
    if (lane == 0) {
        sums[sg] = acc;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid == 0) {
        uint total = 0;
        for (uint s = 0; s < RADIX_SIMDGROUPS; ++s) {
            total += sums[s];
        }
        totals[bucket] = total;
    }
}

// Where each bucket starts in the output: exclusive scan of the totals.
// bindings: 0 totals, 1 offsets (256 words); 1 group of 256; threadgroup
// memory 64 bytes.
kernel void radix_bucket_offsets(device const uint* totals [[buffer(0)]],
                                 device uint* offsets [[buffer(1)]],
                                 threadgroup uint* sums [[threadgroup(0)]],
                                 uint tid [[thread_position_in_threadgroup]],
                                 uint lane [[thread_index_in_simdgroup]],
                                 uint sg [[simdgroup_index_in_threadgroup]]) {
    uint total;
    offsets[tid] = radix_group_scan(totals[tid], sums, lane, sg, &total);
}

// Where each block's share of a bucket starts: the bucket's offset plus its
// count in earlier blocks, scanned 256 blocks at a time.
// bindings: 0 hist, 1 blocks, 2 offsets, 3 scan (blocks x 256 words); 256
// groups of 256; threadgroup memory 64 bytes.
kernel void radix_per_bucket_scan(device const uint* hist [[buffer(0)]],
                                  constant uint& blocks [[buffer(1)]],
                                  device const uint* offsets [[buffer(2)]],
                                  device uint* scan [[buffer(3)]],
                                  threadgroup uint* sums [[threadgroup(0)]],
                                  uint tid [[thread_position_in_threadgroup]],
                                  uint bucket [[threadgroup_position_in_grid]],
                                  uint lane [[thread_index_in_simdgroup]],
                                  uint sg [[simdgroup_index_in_threadgroup]]) {
    uint running = offsets[bucket];
    for (uint chunk = 0; chunk < blocks; chunk += RADIX_THREADS) {
        uint b = chunk + tid;
        uint count = b < blocks ? hist[b * RADIX_BUCKETS + bucket] : 0u;
        uint total;
        uint before = radix_group_scan(count, sums, lane, sg, &total);
        if (b < blocks) {
            scan[b * RADIX_BUCKETS + bucket] = running + before;
        }
        running += total;
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
}

// One stable pass on the digit at shift. The block is first ordered by digit
// in threadgroup memory, so that each bucket's keys leave as one contiguous
// run: 8 stable 0/1 splits, one per digit bit, move 16-bit slot numbers
// rather than the 16-byte pairs, which keeps the group under 32 KB. Slots past
// the tail count as bit 1 and end up behind every key.
// bindings: 0 in keys, 1 in values, 2 n, 3 shift, 4 scan, 5 out keys, 6 out
// values; ceil(n/1024) groups of 256; threadgroup memory 20544 bytes.
kernel void radix_scatter(device const ulong* in_keys [[buffer(0)]],
                          device const ulong* in_vals [[buffer(1)]],
                          constant uint& n [[buffer(2)]],
                          constant uint& shift [[buffer(3)]],
                          device const uint* scan [[buffer(4)]],
                          device ulong* out_keys [[buffer(5)]],
                          device ulong* out_vals [[buffer(6)]],
                          threadgroup ulong* mem [[threadgroup(0)]],
                          uint tid [[thread_position_in_threadgroup]],
                          uint block [[threadgroup_position_in_grid]],
                          uint lane [[thread_index_in_simdgroup]],
                          uint sg [[simdgroup_index_in_threadgroup]]) {
    // Keys 8 KB, values 8 KB, slot order 2 KB, digits 1 KB, bucket counts
    // 1 KB, scan words 64 bytes.
    threadgroup ulong* tkeys = mem;
    threadgroup ulong* tvals = mem + RADIX_BLOCK;
    threadgroup ushort* order = (threadgroup ushort*)(mem + 2 * RADIX_BLOCK);
    threadgroup uchar* digits = (threadgroup uchar*)(mem + 2 * RADIX_BLOCK + 256);
    threadgroup atomic_uint* counts = (threadgroup atomic_uint*)(mem + 2 * RADIX_BLOCK + 384);
    threadgroup uint* starts = (threadgroup uint*)(mem + 2 * RADIX_BLOCK + 384);
    threadgroup uint* sums = (threadgroup uint*)(mem + 2 * RADIX_BLOCK + 512);

    uint base = block * RADIX_BLOCK;
    uint count = min(n - base, RADIX_BLOCK);
    uint first = tid * 4;
    atomic_store_explicit(&counts[tid], 0u, memory_order_relaxed);
    ulong k[4];
    ulong v[4];
    radix_load4(in_keys, base, first, count, k);
    radix_load4(in_vals, base, first, count, v);
    for (uint j = 0; j < 4; ++j) {
        tkeys[first + j] = k[j];
        tvals[first + j] = v[j];
        order[first + j] = ushort(first + j);
        digits[first + j] = uchar(k[j] >> shift);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint j = 0; j < 4; ++j) {
        if (first + j < count) {
            atomic_fetch_add_explicit(&counts[uint(k[j] >> shift) & 255u], 1u, memory_order_relaxed);
        }
    }

    // Each split reads its 4 slots before the scan's first barrier and writes
    // after its second, so one order array serves both.
    for (uint bit = 0; bit < 8; ++bit) {
        ushort slot[4];
        uint one[4];
        uint zeros = 0;
        for (uint j = 0; j < 4; ++j) {
            slot[j] = order[first + j];
            one[j] = uint(slot[j]) >= count ? 1u : (uint(digits[slot[j]]) >> bit) & 1u;
            zeros += 1u - one[j];
        }
        uint all_zeros;
        uint zero_at = radix_group_scan(zeros, sums, lane, sg, &all_zeros);
        uint one_at = all_zeros + first - zero_at;
        for (uint j = 0; j < 4; ++j) {
            if (one[j] != 0u) {
                order[one_at++] = slot[j];
            } else {
                order[zero_at++] = slot[j];
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    // The block's own start of each bucket, in place of its count.
    uint mine = atomic_load_explicit(&counts[tid], memory_order_relaxed);
    uint block_total;
    uint start = radix_group_scan(mine, sums, lane, sg, &block_total);
    starts[tid] = start;
    threadgroup_barrier(mem_flags::mem_threadgroup);

    // Consecutive threads write consecutive places of a bucket's run.
    for (uint p = tid; p < count; p += RADIX_THREADS) {
        uint s = order[p];
        uint d = digits[s];
        uint dest = scan[block * RADIX_BUCKETS + d] + (p - starts[d]);
        out_keys[dest] = tkeys[s];
        out_vals[dest] = tvals[s];
    }
}

// Signed min and max of the keys, one pair per group, for the host to fold:
// the byte passes above the keys' varying range are skipped.
// bindings: 0 keys, 1 n, 2 partials (4096 bytes: group g's min as two
// halves, low first, at words 2g, 2g+1; its max at words 512 + 2g, 513 + 2g);
// 256 groups of 256, grid-stride; threadgroup memory 4096 bytes. A group
// without keys writes INT64_MAX and INT64_MIN.
kernel void radix_minmax_i64(device const long* keys [[buffer(0)]],
                             constant uint& n [[buffer(1)]],
                             device uint* partials [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint gid [[thread_position_in_grid]],
                             uint grid [[threads_per_grid]],
                             uint tid [[thread_position_in_threadgroup]],
                             uint group [[threadgroup_position_in_grid]]) {
    long lo = 0x7fffffffffffffffl;
    long hi = -0x7fffffffffffffffl - 1;
    for (uint i = gid; i < n; i += grid) {
        long k = keys[i];
        lo = min(lo, k);
        hi = max(hi, k);
    }
    slots[tid] = lo;
    slots[RADIX_THREADS + tid] = hi;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = RADIX_THREADS / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = min(slots[tid], slots[tid + s]);
            slots[RADIX_THREADS + tid] = max(slots[RADIX_THREADS + tid], slots[RADIX_THREADS + tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        ulong a = as_type<ulong>(slots[0]);
        ulong b = as_type<ulong>(slots[RADIX_THREADS]);
        partials[2 * group] = uint(a);
        partials[2 * group + 1] = uint(a >> 32);
        partials[512 + 2 * group] = uint(b);
        partials[512 + 2 * group + 1] = uint(b >> 32);
    }
}

// The cache: keys truncated to w bytes (1, 2, 4, any other width 8), values
// to 32-bit row ids.
// bindings: 0 sorted keys, 1 sorted values, 2 n, 3 w, 4 packed keys,
// 5 permutation; ceil(n/256) groups of 256; no threadgroup memory.
kernel void radix_pack_cache(device const ulong* keys [[buffer(0)]],
                             device const ulong* vals [[buffer(1)]],
                             constant uint& n [[buffer(2)]],
                             constant uint& w [[buffer(3)]],
                             device uchar* packed [[buffer(4)]],
                             device uint* perm [[buffer(5)]],
                             uint gid [[thread_position_in_grid]]) {
    if (gid >= n) {
        return;
    }
    ulong k = keys[gid];
    if (w == 1) {
        packed[gid] = uchar(k);
    } else if (w == 2) {
        ((device ushort*)packed)[gid] = ushort(k);
    } else if (w == 4) {
        ((device uint*)packed)[gid] = uint(k);
    } else {
        ((device ulong*)packed)[gid] = k;
    }
    perm[gid] = uint(vals[gid]);
}
