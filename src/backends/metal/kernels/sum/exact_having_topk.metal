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

