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
        if (!gpred_eval<INDEXED>(ls, prog, u.n_preds, in_lists, row)) {
            continue;
        }
        uint g = group_id_at(ids, row, u.gw);
        if (g >= u.n_groups) {
            continue;
        }
        cstar[g] += 1;
        for (uint p = 0; p < u.n_pays; ++p) {
            long v;
            if (lane_cell<INDEXED>(ls, slots[p], row, v)) {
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
        if (!gpred_eval<INDEXED>(ls, prog, u.n_preds, in_lists, row)) {
            continue;
        }
        uint g = group_id_at(ids, row, u.gw);
        if (g >= G) {
            continue;
        }
        atomic_fetch_add_explicit(slab + star + g * R + copy, 1u, memory_order_relaxed);
        for (uint p = 0; p < P; ++p) {
            long v;
            if (!lane_cell<INDEXED>(ls, slots[p], row, v)) {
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
