// Kernels with the mistakes the emulated device must catch. Each is valid
// Metal; each is wrong on a GPU.

#include <metal_stdlib>
using namespace metal;

// The halving sum of block_sums without the barrier between its steps.
kernel void sum_missing_barrier(device const uint* input [[buffer(0)]],
                                device uint* sums [[buffer(1)]],
                                threadgroup uint* scratch [[threadgroup(0)]],
                                uint gid [[thread_position_in_grid]],
                                uint tid [[thread_position_in_threadgroup]],
                                uint group [[threadgroup_position_in_grid]],
                                uint threads [[threads_per_threadgroup]]) {
    scratch[tid] = input[gid];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = threads / 2; s > 0; s >>= 1) {
        if (tid < s) {
            scratch[tid] += scratch[tid + s];
        }
    }
    if (tid == 0) {
        sums[group] = scratch[0];
    }
}

// Threads past the end return before the barrier the others wait at.
kernel void return_before_barrier(device uint* out [[buffer(0)]],
                                  constant uint& n [[buffer(1)]],
                                  threadgroup uint* scratch [[threadgroup(0)]],
                                  uint gid [[thread_position_in_grid]],
                                  uint tid [[thread_position_in_threadgroup]]) {
    if (gid >= n) {
        return;
    }
    scratch[tid] = gid;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    out[gid] = scratch[0];
}

// Odd and even threads wait at different barriers.
kernel void barrier_per_branch(device uint* out [[buffer(0)]],
                               threadgroup uint* scratch [[threadgroup(0)]],
                               uint tid [[thread_position_in_threadgroup]]) {
    scratch[tid] = tid;
    if (tid & 1) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
    } else {
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    out[tid] = scratch[tid ^ 1];
}

// The last thread reads one word past the threadgroup memory.
kernel void read_past_threadgroup(device uint* out [[buffer(0)]],
                                  threadgroup uint* scratch [[threadgroup(0)]],
                                  uint tid [[thread_position_in_threadgroup]]) {
    scratch[tid] = tid;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    out[tid] = scratch[tid + 1];
}

// The last thread reads one word past its input buffer.
kernel void read_past_buffer(device const uint* input [[buffer(0)]],
                             device uint* out [[buffer(1)]],
                             uint gid [[thread_position_in_grid]]) {
    out[gid] = input[gid + 1];
}
