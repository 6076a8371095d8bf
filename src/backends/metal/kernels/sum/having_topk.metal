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

