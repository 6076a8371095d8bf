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
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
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
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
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

