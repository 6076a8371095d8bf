// ---- two-pass reductions -------------------------------------------------
// Pass 1: every thread folds a grid-stride slice, the threadgroup halves its
// slots down to one and thread 0 writes the group's partial. Pass 2: one
// threadgroup folds the partials the same way.

kernel void sum_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant uint& w [[buffer(3)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = 0;
    for (uint i = gid; i < n; i += grid) {
        acc = wrapping_add(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = wrapping_add(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void sum_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        acc = wrapping_add(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = wrapping_add(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

kernel void min_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant long& init [[buffer(3)]],
                    constant uint& w [[buffer(4)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = init;
    for (uint i = gid; i < n; i += grid) {
        acc = min(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = min(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void min_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = partials[0];
    for (uint i = tid; i < g; i += BLOCK) {
        acc = min(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = min(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

kernel void max_i64(device const char* input [[buffer(0)]],
                    device long* partials [[buffer(1)]],
                    constant uint& n [[buffer(2)]],
                    constant long& init [[buffer(3)]],
                    constant uint& w [[buffer(4)]],
                    threadgroup long* slots [[threadgroup(0)]],
                    uint gid [[thread_position_in_grid]],
                    uint grid [[threads_per_grid]],
                    uint tid [[thread_position_in_threadgroup]],
                    uint group [[threadgroup_position_in_grid]]) {
    long acc = init;
    for (uint i = gid; i < n; i += grid) {
        acc = max(acc, ldw(input, i, w));
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = max(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[group] = slots[0];
    }
}

kernel void max_partials_i64(device const long* partials [[buffer(0)]],
                             device long* result [[buffer(1)]],
                             constant uint& g [[buffer(2)]],
                             threadgroup long* slots [[threadgroup(0)]],
                             uint tid [[thread_position_in_threadgroup]]) {
    long acc = partials[0];
    for (uint i = tid; i < g; i += BLOCK) {
        acc = max(acc, partials[i]);
    }
    slots[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[tid] = max(slots[tid], slots[tid + s]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
    }
}

// ---- fused aggregate -----------------------------------------------------
// One read per element for four answers. Threadgroup memory holds four slots
// per thread: sum, min, max, count.

static inline void agg_fold(threadgroup long* slots, uint tid, uint s) {
    slots[4 * tid + 0] = wrapping_add(slots[4 * tid + 0], slots[4 * (tid + s) + 0]);
    slots[4 * tid + 1] = min(slots[4 * tid + 1], slots[4 * (tid + s) + 1]);
    slots[4 * tid + 2] = max(slots[4 * tid + 2], slots[4 * (tid + s) + 2]);
    slots[4 * tid + 3] = slots[4 * tid + 3] + slots[4 * (tid + s) + 3];
}

kernel void agg_all_i64(device const char* input [[buffer(0)]],
                        device long* partials [[buffer(1)]],
                        constant uint& n [[buffer(2)]],
                        constant uint& w [[buffer(3)]],
                        threadgroup long* slots [[threadgroup(0)]],
                        uint gid [[thread_position_in_grid]],
                        uint grid [[threads_per_grid]],
                        uint tid [[thread_position_in_threadgroup]],
                        uint group [[threadgroup_position_in_grid]]) {
    long sum = 0;
    long lo = I64_MAX;
    long hi = I64_MIN;
    long count = 0;
    for (uint i = gid; i < n; i += grid) {
        long v = ldw(input, i, w);
        sum = wrapping_add(sum, v);
        lo = min(lo, v);
        hi = max(hi, v);
        count += 1;
    }
    slots[4 * tid + 0] = sum;
    slots[4 * tid + 1] = lo;
    slots[4 * tid + 2] = hi;
    slots[4 * tid + 3] = count;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            agg_fold(slots, tid, s);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        for (uint k = 0; k < 4; ++k) {
            partials[4 * group + k] = slots[k];
        }
    }
}

kernel void agg_all_partials_i64(device const long* partials [[buffer(0)]],
                                 device long* result [[buffer(1)]],
                                 constant uint& g [[buffer(2)]],
                                 threadgroup long* slots [[threadgroup(0)]],
                                 uint tid [[thread_position_in_threadgroup]]) {
    long sum = 0;
    long lo = I64_MAX;
    long hi = I64_MIN;
    long count = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        sum = wrapping_add(sum, partials[4 * i + 0]);
        lo = min(lo, partials[4 * i + 1]);
        hi = max(hi, partials[4 * i + 2]);
        count += partials[4 * i + 3];
    }
    slots[4 * tid + 0] = sum;
    slots[4 * tid + 1] = lo;
    slots[4 * tid + 2] = hi;
    slots[4 * tid + 3] = count;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            agg_fold(slots, tid, s);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        for (uint k = 0; k < 4; ++k) {
            result[k] = slots[k];
        }
    }
}

