// Kernels that use the emulated device the way the backend's kernels do:
// threadgroup memory with barriers, simdgroup functions, atomics, 2-D grids.

#include <metal_stdlib>
using namespace metal;

// Each threadgroup sums its slice twice: by halving over threadgroup memory
// with a barrier after every step, and by simd_sum per simdgroup. Both land
// in sums[2 * group], sums[2 * group + 1]. Threadgroup memory holds one word
// per thread and then one per simdgroup.
kernel void block_sums(device const uint* input [[buffer(0)]],
                       device uint* sums [[buffer(1)]],
                       constant uint& n [[buffer(2)]],
                       threadgroup uint* scratch [[threadgroup(0)]],
                       uint gid [[thread_position_in_grid]],
                       uint tid [[thread_position_in_threadgroup]],
                       uint group [[threadgroup_position_in_grid]],
                       uint threads [[threads_per_threadgroup]],
                       uint simd_group [[simdgroup_index_in_threadgroup]],
                       uint lane [[thread_index_in_simdgroup]]) {
    uint value = gid < n ? input[gid] : 0;
    scratch[tid] = value;
    uint simd_total = simd_sum(value);
    if (lane == 0) {
        scratch[threads + simd_group] = simd_total;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = threads / 2; s > 0; s >>= 1) {
        if (tid < s) {
            scratch[tid] += scratch[tid + s];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0) {
        uint by_simd = 0;
        for (uint g = 0; g < (threads + 31) / 32; ++g) {
            by_simd += scratch[threads + g];
        }
        sums[2 * group] = scratch[0];
        sums[2 * group + 1] = by_simd;
    }
}

kernel void count_multiples_of_three(device const uint* input [[buffer(0)]],
                                     device atomic_uint* count [[buffer(1)]],
                                     constant uint& n [[buffer(2)]],
                                     uint gid [[thread_position_in_grid]]) {
    if (gid < n && input[gid] % 3 == 0) {
        atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
    }
}

// Four answers per thread from simdgroup functions, some called by only part
// of the simdgroup: those see only the lanes that called them.
kernel void simd_answers(device uint* out [[buffer(0)]],
                         uint tid [[thread_index_in_threadgroup]],
                         uint group [[threadgroup_position_in_grid]],
                         uint threads [[threads_per_threadgroup]],
                         uint lane [[thread_index_in_simdgroup]]) {
    device uint* mine = out + 4 * (group * threads + tid);
    mine[0] = simd_prefix_exclusive_sum(1u);
    if (lane & 1) {
        mine[1] = simd_sum(1u);
    } else {
        mine[1] = simd_prefix_exclusive_sum(2u);
    }
    mine[2] = uint(ulong(simd_ballot(lane % 3 == 0)));
    mine[3] = simd_shuffle(lane * 10, ushort(lane ^ 1));
}

kernel void grid_positions(device uint* out [[buffer(0)]],
                           uint2 position [[thread_position_in_grid]],
                           uint2 grid [[threads_per_grid]]) {
    out[position.y * grid.x + position.x] = position.x | (position.y << 16);
}
