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

