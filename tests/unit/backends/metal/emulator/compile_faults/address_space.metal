// Compiles as it is; with TAVIX_FAULT it hands a threadgroup pointer to a
// function that takes device memory, which Metal refuses, and so must clang.

#include <metal_stdlib>
using namespace metal;

static uint first(device const uint* values) {
    return values[0];
}

kernel void copy_first(device const uint* input [[buffer(0)]],
                       device uint* out [[buffer(1)]],
                       threadgroup uint* scratch [[threadgroup(0)]],
                       uint tid [[thread_position_in_threadgroup]]) {
    scratch[tid] = input[tid];
    threadgroup_barrier(mem_flags::mem_threadgroup);
#ifdef TAVIX_FAULT
    out[tid] = first(scratch);
#else
    out[tid] = first(input);
#endif
}
