// ---- joins on a sorted build side ------------------------------------------

// 0 probe keys, 1 payload, 2 sorted build keys, 3 partials (2 words a block:
// sum, matched), 4 n_probe, 5 n_build, 6 kind, 7 probe width, 8 payload
// width, 9 build width; threadgroup memory 4096 bytes. Grid-stride.
kernel void join_sum_i64(device const char* probe [[buffer(0)]],
                         device const char* payload [[buffer(1)]],
                         device const char* build [[buffer(2)]],
                         device long* partials [[buffer(3)]],
                         constant uint& n [[buffer(4)]],
                         constant uint& nb [[buffer(5)]],
                         constant uint& kind [[buffer(6)]],
                         constant uint& pw [[buffer(7)]],
                         constant uint& vw [[buffer(8)]],
                         constant uint& bw [[buffer(9)]],
                         threadgroup long* slots [[threadgroup(0)]],
                         uint gid [[thread_position_in_grid]],
                         uint grid [[threads_per_grid]],
                         uint tid [[thread_position_in_threadgroup]],
                         uint group [[threadgroup_position_in_grid]]) {
    ulong sum = 0;
    ulong matched = 0;
    for (uint i = gid; i < n; i += grid) {
        uint first;
        ulong c = join_mult(kind, join_matches(build, nb, bw, ldw(probe, i, pw), first));
        if (c != 0) {
            sum += c * as_type<ulong>(ldw(payload, i, vw));
            matched += c;
        }
    }
    slots[2 * tid] = as_type<long>(sum);
    slots[2 * tid + 1] = as_type<long>(matched);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[2 * tid] = wrapping_add(slots[2 * tid], slots[2 * (tid + s)]);
            slots[2 * tid + 1] = wrapping_add(slots[2 * tid + 1], slots[2 * (tid + s) + 1]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        partials[2 * group] = slots[0];
        partials[2 * group + 1] = slots[1];
    }
}

// 0 partials, 1 result (sum, matched), 2 block count; one threadgroup,
// threadgroup memory 4096 bytes.
kernel void join_sum_partials_i64(device const long* partials [[buffer(0)]],
                                  device long* result [[buffer(1)]],
                                  constant uint& g [[buffer(2)]],
                                  threadgroup long* slots [[threadgroup(0)]],
                                  uint tid [[thread_position_in_threadgroup]]) {
    long sum = 0;
    long matched = 0;
    for (uint i = tid; i < g; i += BLOCK) {
        sum = wrapping_add(sum, partials[2 * i]);
        matched = wrapping_add(matched, partials[2 * i + 1]);
    }
    slots[2 * tid] = sum;
    slots[2 * tid + 1] = matched;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = BLOCK / 2; s > 0; s >>= 1) {
        if (tid < s) {
            slots[2 * tid] = wrapping_add(slots[2 * tid], slots[2 * (tid + s)]);
            slots[2 * tid + 1] = wrapping_add(slots[2 * tid + 1], slots[2 * (tid + s) + 1]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        result[0] = slots[0];
        result[1] = slots[1];
    }
}

// 0 probe keys, 1 sorted build, 2 multiplier per probe row (u32), 3 n_probe,
// 4 n_build, 5 kind, 6 probe width, 7 build width. Grid-stride.
kernel void join_mult_i64(device const char* probe [[buffer(0)]],
                          device const char* build [[buffer(1)]],
                          device uint* mult [[buffer(2)]],
                          constant uint& n [[buffer(3)]],
                          constant uint& nb [[buffer(4)]],
                          constant uint& kind [[buffer(5)]],
                          constant uint& pw [[buffer(6)]],
                          constant uint& bw [[buffer(7)]],
                          uint gid [[thread_position_in_grid]],
                          uint grid [[threads_per_grid]]) {
    for (uint i = gid; i < n; i += grid) {
        uint first;
        mult[i] = uint(join_mult(kind, join_matches(build, nb, bw, ldw(probe, i, pw), first)));
    }
}

// 0 probe keys, 1 sorted build, 2 match counts (u32), 3 first sorted
// positions (u32), 4 n_probe, 5 n_build, 6 probe width, 7 build width.
// Grid-stride.
kernel void join_lookup_i64(device const char* probe [[buffer(0)]],
                            device const char* build [[buffer(1)]],
                            device uint* counts [[buffer(2)]],
                            device uint* firsts [[buffer(3)]],
                            constant uint& n [[buffer(4)]],
                            constant uint& nb [[buffer(5)]],
                            constant uint& pw [[buffer(6)]],
                            constant uint& bw [[buffer(7)]],
                            uint gid [[thread_position_in_grid]],
                            uint grid [[threads_per_grid]]) {
    for (uint i = gid; i < n; i += grid) {
        uint first;
        counts[i] = join_matches(build, nb, bw, ldw(probe, i, pw), first);
        firsts[i] = first;
    }
}

