// Compiles as it is; with TAVIX_FAULT it counts in a 64-bit atomic, which
// Apple GPUs do not have, and must not compile.

#include <metal_stdlib>
using namespace metal;

#ifdef TAVIX_FAULT
typedef atomic<ulong> counter_t;
typedef ulong count_t;
#else
typedef atomic_uint counter_t;
typedef uint count_t;
#endif

kernel void count_all(device counter_t* count [[buffer(0)]],
                      uint gid [[thread_position_in_grid]]) {
    atomic_fetch_add_explicit(count, count_t(1), memory_order_relaxed);
}
