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

// ---- bitonic sort of (key, value) pairs ----
//
// Sorts by key, then by the value's bits, over a power-of-two length padded
// with the largest pair: a pad that ties with a row is that row's twin, so
// the first n places hold exactly the rows. The engines sort with the radix
// sort; these are kept building and correct. A sort is: pad, a local sort of
// each 512-element block, then for every stage k above 512 the global steps
// whose partner lies in another block and one local merge for the rest.

constant uint BITONIC_BLOCK = 512;

static inline bool bitonic_less(long ka, long va, long kb, long vb) {
    return ka < kb || (ka == kb && as_type<ulong>(va) < as_type<ulong>(vb));
}

// Places [n, padded) take the largest pair.
// bindings: 0 keys, 1 values, 2 n, 3 padded; ceil((padded - n)/256) groups of 256.
kernel void bitonic_pad_i64(device long* keys [[buffer(0)]],
                            device long* vals [[buffer(1)]],
                            constant uint& n [[buffer(2)]],
                            constant uint& padded [[buffer(3)]],
                            uint gid [[thread_position_in_grid]]) {
    uint i = n + gid;
    if (i >= n && i < padded) {
        keys[i] = 0x7fffffffffffffffl;
        vals[i] = -1;
    }
}

// One compare-exchange step of stage k at distance j over the whole array.
// bindings: 0 keys, 1 values, 2 j, 3 k, 4 padded; ceil(padded/256) groups of 256.
kernel void bitonic_step_i64(device long* keys [[buffer(0)]],
                             device long* vals [[buffer(1)]],
                             constant uint& j [[buffer(2)]],
                             constant uint& k [[buffer(3)]],
                             constant uint& padded [[buffer(4)]],
                             uint gid [[thread_position_in_grid]]) {
    uint i = gid;
    uint partner = i ^ j;
    if (i >= padded || partner <= i || partner >= padded) {
        return;
    }
    bool ascending = (i & k) == 0u;
    long ka = keys[i], va = vals[i], kb = keys[partner], vb = vals[partner];
    if (ascending ? bitonic_less(kb, vb, ka, va) : bitonic_less(ka, va, kb, vb)) {
        keys[i] = kb;
        vals[i] = vb;
        keys[partner] = ka;
        vals[partner] = va;
    }
}

// The steps j = from, from/2, ..., 1 of stage k inside one block held in
// threadgroup memory; each of the 256 threads owns one pair per step.
static inline void bitonic_block_steps(threadgroup long* tkeys, threadgroup long* tvals, uint base, uint k, uint from,
                                       uint tid) {
    for (uint j = from; j > 0u; j >>= 1) {
        uint i = 2u * j * (tid / j) + (tid % j);
        uint partner = i + j;
        bool ascending = ((base + i) & k) == 0u;
        long ka = tkeys[i], va = tvals[i], kb = tkeys[partner], vb = tvals[partner];
        if (ascending ? bitonic_less(kb, vb, ka, va) : bitonic_less(ka, va, kb, vb)) {
            tkeys[i] = kb;
            tvals[i] = vb;
            tkeys[partner] = ka;
            tvals[partner] = va;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
}

static inline void bitonic_load_block(device const long* keys, device const long* vals, threadgroup long* tkeys,
                                      threadgroup long* tvals, uint base, uint padded, uint tid) {
    for (uint e = tid; e < BITONIC_BLOCK; e += RADIX_THREADS) {
        bool inside = base + e < padded;
        tkeys[e] = inside ? keys[base + e] : 0x7fffffffffffffffl;
        tvals[e] = inside ? vals[base + e] : -1;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
}

static inline void bitonic_store_block(device long* keys, device long* vals, threadgroup const long* tkeys,
                                       threadgroup const long* tvals, uint base, uint padded, uint tid) {
    for (uint e = tid; e < BITONIC_BLOCK; e += RADIX_THREADS) {
        if (base + e < padded) {
            keys[base + e] = tkeys[e];
            vals[base + e] = tvals[e];
        }
    }
}

// Stages k = 2 .. 512 of each block, directions taken from the global index.
// bindings: 0 keys, 1 values, 2 padded; ceil(padded/512) groups of 256;
// threadgroup memory 8192 bytes.
kernel void bitonic_local_sort_i64(device long* keys [[buffer(0)]],
                                   device long* vals [[buffer(1)]],
                                   constant uint& padded [[buffer(2)]],
                                   threadgroup long* mem [[threadgroup(0)]],
                                   uint tid [[thread_position_in_threadgroup]],
                                   uint block [[threadgroup_position_in_grid]]) {
    threadgroup long* tkeys = mem;
    threadgroup long* tvals = mem + BITONIC_BLOCK;
    uint base = block * BITONIC_BLOCK;
    bitonic_load_block(keys, vals, tkeys, tvals, base, padded, tid);
    for (uint k = 2; k <= BITONIC_BLOCK; k <<= 1) {
        bitonic_block_steps(tkeys, tvals, base, k, k >> 1, tid);
    }
    bitonic_store_block(keys, vals, tkeys, tvals, base, padded, tid);
}

// The steps j = 256 .. 1 of stage k (k > 512) inside each block.
// bindings: 0 keys, 1 values, 2 padded, 3 k; padded/512 groups of 256;
// threadgroup memory 8192 bytes.
kernel void bitonic_local_merge_i64(device long* keys [[buffer(0)]],
                                    device long* vals [[buffer(1)]],
                                    constant uint& padded [[buffer(2)]],
                                    constant uint& k [[buffer(3)]],
                                    threadgroup long* mem [[threadgroup(0)]],
                                    uint tid [[thread_position_in_threadgroup]],
                                    uint block [[threadgroup_position_in_grid]]) {
    threadgroup long* tkeys = mem;
    threadgroup long* tvals = mem + BITONIC_BLOCK;
    uint base = block * BITONIC_BLOCK;
    bitonic_load_block(keys, vals, tkeys, tvals, base, padded, tid);
    bitonic_block_steps(tkeys, tvals, base, k, BITONIC_BLOCK / 2u, tid);
    bitonic_store_block(keys, vals, tkeys, tvals, base, padded, tid);
}

// ---- hash partitioning and the single-purpose group-by and join engines ----
//
// A key's hash is the 64-bit MurmurHash3 finaliser of its bits. Its low 15
// bits pick one of 32768 partitions; bits 16..25 the first slot of the
// partition's 1024-slot table in threadgroup memory, so that the two are
// independent. Slot states: 0 empty, 1 locked, 2 committed. Partitioned
// kernels run one group of 64 threads per partition, the others groups of
// 256 striding over the grid (64-bit positions: the grid may reach 2^32).

constant uint PART_COUNT = 32768;
constant uint PART_SLOTS = 1024;
constant uint PART_ATTEMPTS = 4096;
constant uint SLOT_EMPTY = 0;
constant uint SLOT_LOCKED = 1;
constant uint SLOT_COMMITTED = 2;
constant uint NO_BUILD_ROW = 0xffffffffu;

static inline ulong slot_hash(long key) {
    ulong x = as_type<ulong>(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdul;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ul;
    x ^= x >> 33;
    return x;
}

static inline uint hash_partition(ulong h) { return uint(h & ulong(PART_COUNT - 1u)); }
static inline uint first_slot(ulong h) { return uint(h >> 16) & (PART_SLOTS - 1u); }

// Rows per partition: counts[p] += 1 for each row.
// bindings: 0 keys, 1 n, 2 counts (32768 words, zeroed); ceil(n/256) groups.
kernel void partition_count_hash(device const long* keys [[buffer(0)]],
                                 constant uint& n [[buffer(1)]],
                                 device atomic_uint* counts [[buffer(2)]],
                                 uint gid [[thread_position_in_grid]],
                                 uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n; i += grid) {
        atomic_fetch_add_explicit(&counts[hash_partition(slot_hash(keys[i]))], 1u, memory_order_relaxed);
    }
}

// Each row to its partition's slice, at the next place of the partition (the
// order inside a slice is whatever the atomics give).
// bindings: 0 keys, 1 values, 2 n, 3 offsets (32769 words), 4 write
// positions (32768 words, zeroed), 5 scattered keys, 6 scattered values;
// ceil(n/256) groups.
kernel void partition_scatter_hash(device const long* keys [[buffer(0)]],
                                   device const long* vals [[buffer(1)]],
                                   constant uint& n [[buffer(2)]],
                                   device const uint* offsets [[buffer(3)]],
                                   device atomic_uint* cursor [[buffer(4)]],
                                   device long* out_keys [[buffer(5)]],
                                   device long* out_vals [[buffer(6)]],
                                   uint gid [[thread_position_in_grid]],
                                   uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n; i += grid) {
        long key = keys[i];
        uint p = hash_partition(slot_hash(key));
        uint dest = offsets[p] + atomic_fetch_add_explicit(&cursor[p], 1u, memory_order_relaxed);
        out_keys[dest] = key;
        out_vals[dest] = vals[i];
    }
}

// One partition's wrapping sums in a 1024-slot table, then its groups
// appended to the output. A row that finds no slot in 4096 attempts (more
// than 1024 distinct keys in the partition) is counted in *unplaced and
// left out: the host answers such a call another way.
// bindings: 0 scattered keys, 1 scattered values, 2 offsets, 3 output count,
// 4 output keys, 5 output sums, 6 unplaced rows; 32768 groups of 64;
// threadgroup memory 20480 bytes.
kernel void partition_hash_aggregate_slotlock_i64(device const long* keys [[buffer(0)]],
                                                  device const long* vals [[buffer(1)]],
                                                  device const uint* offsets [[buffer(2)]],
                                                  device atomic_uint* out_count [[buffer(3)]],
                                                  device long* out_keys [[buffer(4)]],
                                                  device long* out_sums [[buffer(5)]],
                                                  device atomic_uint* unplaced [[buffer(6)]],
                                                  threadgroup ulong* mem [[threadgroup(0)]],
                                                  uint tid [[thread_position_in_threadgroup]],
                                                  uint threads [[threads_per_threadgroup]],
                                                  uint part [[threadgroup_position_in_grid]]) {
    threadgroup long* tkeys = (threadgroup long*)mem;
    threadgroup ulong* tsums = mem + PART_SLOTS;
    threadgroup atomic_uint* state = (threadgroup atomic_uint*)(mem + 2u * PART_SLOTS);
    for (uint s = tid; s < PART_SLOTS; s += threads) {
        atomic_store_explicit(&state[s], SLOT_EMPTY, memory_order_relaxed);
        tkeys[s] = 0;
        tsums[s] = 0;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    uint end = offsets[part + 1u];
    for (uint r = offsets[part] + tid; r < end; r += threads) {
        long key = keys[r];
        ulong val = as_type<ulong>(vals[r]);
        uint slot = first_slot(slot_hash(key));
        bool placed = false;
        for (uint attempt = 0; attempt < PART_ATTEMPTS && !placed; ++attempt) {
            uint seen = atomic_load_explicit(&state[slot], memory_order_relaxed);
            if (seen == SLOT_EMPTY) {
                uint expected = SLOT_EMPTY;
                if (atomic_compare_exchange_weak_explicit(&state[slot], &expected, SLOT_LOCKED, memory_order_relaxed,
                                                          memory_order_relaxed)) {
                    tkeys[slot] = key;
                    tsums[slot] = val;
                    atomic_store_explicit(&state[slot], SLOT_COMMITTED, memory_order_relaxed);
                    placed = true;
                }
            } else if (seen == SLOT_COMMITTED) {
                if (tkeys[slot] != key) {
                    slot = (slot + 1u) & (PART_SLOTS - 1u);
                    continue;
                }
                uint expected = SLOT_COMMITTED;
                if (atomic_compare_exchange_weak_explicit(&state[slot], &expected, SLOT_LOCKED, memory_order_relaxed,
                                                          memory_order_relaxed)) {
                    tsums[slot] += val;
                    atomic_store_explicit(&state[slot], SLOT_COMMITTED, memory_order_relaxed);
                    placed = true;
                }
            }
            // Locked, or lost the race: the same slot is read again.
        }
        if (!placed) {
            atomic_fetch_add_explicit(unplaced, 1u, memory_order_relaxed);
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    for (uint s = tid; s < PART_SLOTS; s += threads) {
        if (atomic_load_explicit(&state[s], memory_order_relaxed) == SLOT_COMMITTED) {
            uint at = atomic_fetch_add_explicit(out_count, 1u, memory_order_relaxed);
            out_keys[at] = tkeys[s];
            out_sums[at] = as_type<long>(tsums[s]);
        }
    }
}

// 1 where a run of equal sorted keys starts.
// bindings: 0 sorted keys, 1 n, 2 flags; ceil(n/256) groups.
kernel void segment_run_flags_i64(device const long* keys [[buffer(0)]],
                                  constant uint& n [[buffer(1)]],
                                  device uint* flags [[buffer(2)]],
                                  uint gid [[thread_position_in_grid]],
                                  uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n; i += grid) {
        flags[i] = (i == 0 || keys[i] != keys[i - 1]) ? 1u : 0u;
    }
}

// The flagged positions, in no particular order, and their count.
// bindings: 0 flags, 1 n, 2 starts, 3 count (zeroed); ceil(n/256) groups.
kernel void segment_run_mark_starts_i64(device const uint* flags [[buffer(0)]],
                                        constant uint& n [[buffer(1)]],
                                        device uint* starts [[buffer(2)]],
                                        device atomic_uint* count [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]],
                                        uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n; i += grid) {
        if (flags[i] != 0u) {
            starts[atomic_fetch_add_explicit(count, 1u, memory_order_relaxed)] = uint(i);
        }
    }
}

// One run per thread: its key and the wrapping sum of its values.
// bindings: 0 sorted keys, 1 values, 2 starts, 3 runs, 4 n, 5 out keys,
// 6 out sums; ceil(runs/256) groups.
kernel void segment_run_sum_i64(device const long* keys [[buffer(0)]],
                                device const long* vals [[buffer(1)]],
                                device const uint* starts [[buffer(2)]],
                                constant uint& runs [[buffer(3)]],
                                constant uint& n [[buffer(4)]],
                                device long* out_keys [[buffer(5)]],
                                device long* out_sums [[buffer(6)]],
                                uint gid [[thread_position_in_grid]],
                                uint grid [[threads_per_grid]]) {
    for (ulong r = gid; r < runs; r += grid) {
        uint start = starts[r];
        long key = keys[start];
        ulong sum = 0;
        for (uint i = start; i < n && keys[i] == key; ++i) {
            sum += as_type<ulong>(vals[i]);
        }
        out_keys[r] = key;
        out_sums[r] = as_type<long>(sum);
    }
}

// ---- hash join ----
//
// INT64_MIN marks an empty slot's key, so the host refuses it as a build key.

// Row ids 0 .. n-1.
// bindings: 0 ids, 1 n; ceil(n/256) groups.
kernel void hashjoin_fill_iota_i64(device long* ids [[buffer(0)]],
                                   constant uint& n [[buffer(1)]],
                                   uint gid [[thread_position_in_grid]],
                                   uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n; i += grid) {
        ids[i] = long(i);
    }
}

// An empty global table.
// bindings: 0 states, 1 keys, 2 cap; ceil(cap/256) groups.
kernel void hashjoin_init_table(device uint* states [[buffer(0)]],
                                device long* keys [[buffer(1)]],
                                constant uint& cap [[buffer(2)]],
                                uint gid [[thread_position_in_grid]],
                                uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < cap; i += grid) {
        states[i] = SLOT_EMPTY;
        keys[i] = -0x7fffffffffffffffl - 1;
    }
}

// Every build row claims a slot of its own from hash & (cap - 1) on: keys are
// never compared here, so duplicates take several slots, and a locked slot
// is passed rather than waited on. A row walks at most cap slots; with no
// more rows than slots it always lands.
// bindings: 0 build keys, 1 n_build, 2 states, 3 keys, 4 build rows, 5 cap
// (a power of two); groups of 256 striding over the rows.
kernel void hashjoin_build_slotlock_i64(device const long* build [[buffer(0)]],
                                        constant uint& n_build [[buffer(1)]],
                                        device atomic_uint* states [[buffer(2)]],
                                        device long* keys [[buffer(3)]],
                                        device uint* rows [[buffer(4)]],
                                        constant uint& cap [[buffer(5)]],
                                        uint gid [[thread_position_in_grid]],
                                        uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n_build; i += grid) {
        long key = build[i];
        if (key == -0x7fffffffffffffffl - 1) {
            continue;
        }
        uint slot = uint(slot_hash(key)) & (cap - 1u);
        for (uint walked = 0; walked < cap;) {
            if (atomic_load_explicit(&states[slot], memory_order_relaxed) == SLOT_EMPTY) {
                uint expected = SLOT_EMPTY;
                if (atomic_compare_exchange_weak_explicit(&states[slot], &expected, SLOT_LOCKED, memory_order_relaxed,
                                                          memory_order_relaxed)) {
                    keys[slot] = key;
                    rows[slot] = uint(i);
                    atomic_store_explicit(&states[slot], SLOT_COMMITTED, memory_order_relaxed);
                    break;
                }
                if (expected == SLOT_EMPTY) {
                    continue; // a spurious failure: the slot is still free
                }
            }
            slot = (slot + 1u) & (cap - 1u);
            ++walked;
        }
    }
}

// Each probe row walks from its key's slot to the first empty one and keeps
// the smallest build row with its key.
// bindings: 0 probe keys, 1 n_probe, 2 states, 3 keys, 4 build rows, 5 cap,
// 6 out probe rows, 7 out build rows, 8 count (zeroed); groups of 256
// striding over the rows.
kernel void hashjoin_probe_slotlock_i64(device const long* probe [[buffer(0)]],
                                        constant uint& n_probe [[buffer(1)]],
                                        device const uint* states [[buffer(2)]],
                                        device const long* keys [[buffer(3)]],
                                        device const uint* rows [[buffer(4)]],
                                        constant uint& cap [[buffer(5)]],
                                        device long* out_probe [[buffer(6)]],
                                        device long* out_build [[buffer(7)]],
                                        device atomic_uint* count [[buffer(8)]],
                                        uint gid [[thread_position_in_grid]],
                                        uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n_probe; i += grid) {
        long key = probe[i];
        uint slot = uint(slot_hash(key)) & (cap - 1u);
        uint best = NO_BUILD_ROW;
        for (uint walked = 0; walked < cap && states[slot] != SLOT_EMPTY; ++walked) {
            if (keys[slot] == key) {
                best = min(best, rows[slot]);
            }
            slot = (slot + 1u) & (cap - 1u);
        }
        if (best != NO_BUILD_ROW) {
            uint at = atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
            out_probe[at] = long(i);
            out_build[at] = long(best);
        }
    }
}

// Each probe row against its partition's build slice, in the slice's order:
// the first equal key is the match.
// bindings: 0 probe keys (row order), 1 n_probe, 2 build scattered keys,
// 3 build scattered rows, 4 build offsets, 5 out probe rows, 6 out build
// rows, 7 count (zeroed); ceil(n_probe/256) groups.
kernel void hashjoin_probe_partition_i64(device const long* probe [[buffer(0)]],
                                         constant uint& n_probe [[buffer(1)]],
                                         device const long* build_keys [[buffer(2)]],
                                         device const long* build_rows [[buffer(3)]],
                                         device const uint* build_offsets [[buffer(4)]],
                                         device long* out_probe [[buffer(5)]],
                                         device long* out_build [[buffer(6)]],
                                         device atomic_uint* count [[buffer(7)]],
                                         uint gid [[thread_position_in_grid]],
                                         uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n_probe; i += grid) {
        long key = probe[i];
        uint p = hash_partition(slot_hash(key));
        uint end = build_offsets[p + 1u];
        for (uint j = build_offsets[p]; j < end; ++j) {
            if (build_keys[j] == key) {
                uint at = atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
                out_probe[at] = long(i);
                out_build[at] = build_rows[j];
                break;
            }
        }
    }
}

// One partition's build rows in a 1024-slot table of distinct keys, each
// holding its smallest build row, then the partition's probe rows looked up
// in it. A build row that finds no slot in 4096 attempts (more than 1024
// distinct keys in the partition) raises *overflow: the host then answers
// the call another way.
// bindings: 0 build scattered keys, 1 build scattered rows, 2 build offsets,
// 3 probe scattered keys, 4 probe scattered rows, 5 probe offsets, 6 count
// (zeroed), 7 out probe rows, 8 out build rows, 9 overflow (zeroed); 32768
// groups of 64; threadgroup memory 16384 bytes.
kernel void partition_hashjoin_i64(device const long* build_keys [[buffer(0)]],
                                   device const long* build_rows [[buffer(1)]],
                                   device const uint* build_offsets [[buffer(2)]],
                                   device const long* probe_keys [[buffer(3)]],
                                   device const long* probe_rows [[buffer(4)]],
                                   device const uint* probe_offsets [[buffer(5)]],
                                   device atomic_uint* count [[buffer(6)]],
                                   device long* out_probe [[buffer(7)]],
                                   device long* out_build [[buffer(8)]],
                                   device atomic_uint* overflow [[buffer(9)]],
                                   threadgroup ulong* mem [[threadgroup(0)]],
                                   uint tid [[thread_position_in_threadgroup]],
                                   uint threads [[threads_per_threadgroup]],
                                   uint part [[threadgroup_position_in_grid]]) {
    threadgroup long* tkeys = (threadgroup long*)mem;
    threadgroup atomic_uint* state = (threadgroup atomic_uint*)(mem + PART_SLOTS);
    threadgroup atomic_uint* trow = (threadgroup atomic_uint*)(mem + PART_SLOTS + PART_SLOTS / 2u);
    for (uint s = tid; s < PART_SLOTS; s += threads) {
        atomic_store_explicit(&state[s], SLOT_EMPTY, memory_order_relaxed);
        atomic_store_explicit(&trow[s], NO_BUILD_ROW, memory_order_relaxed);
        tkeys[s] = -0x7fffffffffffffffl - 1;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    uint build_end = build_offsets[part + 1u];
    for (uint r = build_offsets[part] + tid; r < build_end; r += threads) {
        long key = build_keys[r];
        uint row = uint(build_rows[r]);
        uint slot = first_slot(slot_hash(key));
        bool placed = false;
        for (uint attempt = 0; attempt < PART_ATTEMPTS && !placed; ++attempt) {
            uint seen = atomic_load_explicit(&state[slot], memory_order_relaxed);
            if (seen == SLOT_EMPTY) {
                uint expected = SLOT_EMPTY;
                if (atomic_compare_exchange_weak_explicit(&state[slot], &expected, SLOT_LOCKED, memory_order_relaxed,
                                                          memory_order_relaxed)) {
                    tkeys[slot] = key;
                    atomic_fetch_min_explicit(&trow[slot], row, memory_order_relaxed);
                    atomic_store_explicit(&state[slot], SLOT_COMMITTED, memory_order_relaxed);
                    placed = true;
                }
                continue; // claimed, or the same slot is read again
            }
            if (seen == SLOT_COMMITTED && tkeys[slot] == key) {
                atomic_fetch_min_explicit(&trow[slot], row, memory_order_relaxed);
                placed = true;
                continue;
            }
            // Another key, or a slot still being written: the next slot.
            slot = (slot + 1u) & (PART_SLOTS - 1u);
        }
        if (!placed) {
            atomic_fetch_add_explicit(overflow, 1u, memory_order_relaxed);
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    uint probe_end = probe_offsets[part + 1u];
    for (uint r = probe_offsets[part] + tid; r < probe_end; r += threads) {
        long key = probe_keys[r];
        uint slot = first_slot(slot_hash(key));
        uint best = NO_BUILD_ROW;
        for (uint walked = 0; walked < PART_SLOTS; ++walked) {
            if (atomic_load_explicit(&state[slot], memory_order_relaxed) == SLOT_EMPTY) {
                break;
            }
            if (tkeys[slot] == key) {
                best = min(best, atomic_load_explicit(&trow[slot], memory_order_relaxed));
            }
            slot = (slot + 1u) & (PART_SLOTS - 1u);
        }
        if (best != NO_BUILD_ROW) {
            uint at = atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
            out_probe[at] = probe_rows[r];
            out_build[at] = long(best);
        }
    }
}

// Each probe key's lower bound in the sorted build keys; an equal key there
// is the match, with the smallest build row of its run (the sort is stable).
// bindings: 0 probe keys, 1 probe rows, 2 sorted build keys, 3 their build
// rows, 4 n_probe, 5 n_build, 6 out probe rows, 7 out build rows, 8 count
// (zeroed); ceil(n_probe/256) groups.
kernel void hashjoin_merge_sorted_i64(device const long* probe [[buffer(0)]],
                                      device const long* probe_rows [[buffer(1)]],
                                      device const long* build_keys [[buffer(2)]],
                                      device const long* build_rows [[buffer(3)]],
                                      constant uint& n_probe [[buffer(4)]],
                                      constant uint& n_build [[buffer(5)]],
                                      device long* out_probe [[buffer(6)]],
                                      device long* out_build [[buffer(7)]],
                                      device atomic_uint* count [[buffer(8)]],
                                      uint gid [[thread_position_in_grid]],
                                      uint grid [[threads_per_grid]]) {
    for (ulong i = gid; i < n_probe; i += grid) {
        long key = probe[i];
        uint lo = 0;
        uint hi = n_build;
        while (lo < hi) {
            uint mid = lo + (hi - lo) / 2u;
            if (build_keys[mid] < key) {
                lo = mid + 1u;
            } else {
                hi = mid;
            }
        }
        if (lo < n_build && build_keys[lo] == key) {
            uint at = atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
            out_probe[at] = probe_rows[i];
            out_build[at] = build_rows[lo];
        }
    }
}
