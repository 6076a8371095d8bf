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

