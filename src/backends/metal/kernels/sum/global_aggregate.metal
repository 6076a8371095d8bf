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
    lanes_bind(ls, meta, l0, v0, l1, v1, l2, v2, l3, v3, l4, v4, l5, v5, l6, v6, l7, v7, l8, v8, l9, v9, l10, v10,
               l11, v11);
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

