// ---- WHERE terms ---------------------------------------------------------------
// Predicate ops: 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=, 6 IS NULL, 7 IS NOT NULL,
// 8 IN; other values compare as =. Cells compare through an order-preserving
// unsigned image: signed integers with the sign bit flipped, doubles by total
// order (NaN greatest and equal to itself, -0.0 equal to +0.0).

static inline ulong f64_image(ulong b) {
    ulong mag = b & 0x7fffffffffffffffUL;
    if (mag > 0x7ff0000000000000UL) {
        return ~0UL;
    }
    if (mag == 0) {
        return SIGN64; // both zeros sit between the negatives and the positives
    }
    return (b & SIGN64) != 0 ? ~b : (b | SIGN64);
}

static inline ulong ord_image(long v, uint is_f64) {
    return is_f64 != 0 ? f64_image(as_type<ulong>(v)) : (as_type<ulong>(v) ^ SIGN64);
}

static inline bool op_holds(uint op, ulong a, ulong b) {
    if (op == 1) {
        return a != b;
    }
    if (op == 2) {
        return a < b;
    }
    if (op == 3) {
        return a <= b;
    }
    if (op == 4) {
        return a > b;
    }
    if (op == 5) {
        return a >= b;
    }
    return a == b;
}

// One term on a cell: valid tells whether the cell holds a value.
static inline bool term_holds(uint op, bool valid, long cell, uint is_f64, long value, device const long* in_list,
                              uint list_off, uint n_list) {
    if (op == 6) {
        return !valid;
    }
    if (op == 7) {
        return valid;
    }
    if (!valid) {
        return false;
    }
    ulong a = ord_image(cell, is_f64);
    if (op == 8) {
        for (uint k = 0; k < n_list; ++k) {
            if (ord_image(in_list[list_off + k], is_f64) == a) {
                return true;
            }
        }
        return false;
    }
    return op_holds(op, a, ord_image(value, is_f64));
}

// 0 lane, 1 validity, 2 has-validity, 3 null suffix start (rows from it on
// are NULL; 0xffffffff for none), 4 n, 5 is_f64, 6 op, 7 value, 8 IN list, 9
// IN count, 10 first (1 writes, 0 ANDs), 11 mask (a byte per row), 12 width.
kernel void gbx_mask_i64(device const char* lane [[buffer(0)]],
                         device const ulong* valid [[buffer(1)]],
                         constant uint& has_valid [[buffer(2)]],
                         constant uint& null_from [[buffer(3)]],
                         constant uint& n [[buffer(4)]],
                         constant uint& is_f64 [[buffer(5)]],
                         constant uint& op [[buffer(6)]],
                         constant long& value [[buffer(7)]],
                         device const long* in_list [[buffer(8)]],
                         constant uint& n_list [[buffer(9)]],
                         constant uint& first [[buffer(10)]],
                         device uchar* mask [[buffer(11)]],
                         constant uint& w [[buffer(12)]],
                         uint i [[thread_position_in_grid]]) {
    if (i >= n) {
        return;
    }
    bool ok = i < null_from && (has_valid == 0 || vbit(valid, i));
    bool pass = term_holds(op, ok, ok ? ldw(lane, i, w) : 0, is_f64, value, in_list, 0, n_list);
    if (first != 0) {
        mask[i] = pass ? 1 : 0;
    } else {
        mask[i] = (pass && mask[i] != 0) ? 1 : 0;
    }
}

// 0 permutation (bound at the key offset), 1 row mask, 2 n, 3 block counts;
// threadgroup memory 32 bytes. Counts the range positions whose row passes.
kernel void gbx_sel_counts_i64(device const uint* perm [[buffer(0)]],
                               device const uchar* mask [[buffer(1)]],
                               constant uint& n [[buffer(2)]],
                               device uint* counts [[buffer(3)]],
                               threadgroup uint* sg [[threadgroup(0)]],
                               uint gid [[thread_position_in_grid]],
                               uint tid [[thread_position_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]],
                               uint sgi [[simdgroup_index_in_threadgroup]],
                               uint lane [[thread_index_in_simdgroup]]) {
    uint f = (gid < n && mask[perm[gid]] != 0) ? 1u : 0u;
    uint total;
    block_prefix(f, sg, sgi, lane, total);
    if (tid == 0) {
        counts[group] = total;
    }
}

// 0 sorted keys (whole), 1 permutation (bound at the key offset), 2 mask, 3
// n, 4 block offsets, 5 compacted keys, 6 compacted permutation, 7 key width,
// 8 key offset, 9 sorted-mask flag (1: the mask is by range position, 0: by
// row); threadgroup memory 32 bytes.
kernel void gbx_sel_compact_i64(device const char* keys [[buffer(0)]],
                                device const uint* perm [[buffer(1)]],
                                device const uchar* mask [[buffer(2)]],
                                constant uint& n [[buffer(3)]],
                                device const uint* offsets [[buffer(4)]],
                                device char* out_keys [[buffer(5)]],
                                device uint* out_perm [[buffer(6)]],
                                constant uint& kw [[buffer(7)]],
                                constant uint& koff [[buffer(8)]],
                                constant uint& sorted_mask [[buffer(9)]],
                                threadgroup uint* sg [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint group [[threadgroup_position_in_grid]],
                                uint sgi [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    uint f = 0;
    if (gid < n) {
        f = (sorted_mask != 0 ? mask[gid] : mask[perm[gid]]) != 0 ? 1u : 0u;
    }
    uint total;
    uint at = block_prefix(f, sg, sgi, lane, total);
    if (f != 0) {
        uint d = offsets[group] + at;
        stw(out_keys, d, kw, ldw(keys, koff + gid, kw));
        out_perm[d] = perm[gid];
    }
}

