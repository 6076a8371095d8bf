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

