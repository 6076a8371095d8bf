// Whole-column reductions and the kernels of the resident group-by and join
// paths. Integer lanes are stored at 1, 2, 4 or 8 bytes a value; every kernel
// takes the width as a uniform and goes through ldw / stw. Sums wrap modulo
// 2^64 (the group-by's 128-bit sums carry into a second word explicitly).

#include <metal_stdlib>
using namespace metal;

#define BLOCK 256
#define I64_MAX 0x7fffffffffffffffL
#define I64_MIN (-I64_MAX - 1)

// Element i of a lane stored at width w, sign-extended; any width other than
// 1, 2 or 4 is a full 8-byte value.
static inline long ldw(device const char* lane, uint i, uint w) {
    if (w == 1) {
        return long(lane[i]);
    }
    if (w == 2) {
        return long(((device const short*)lane)[i]);
    }
    if (w == 4) {
        return long(((device const int*)lane)[i]);
    }
    return ((device const long*)lane)[i];
}

// Truncating store of v as element i at width w.
static inline void stw(device char* lane, uint i, uint w, long v) {
    if (w == 1) {
        lane[i] = char(v);
    } else if (w == 2) {
        ((device short*)lane)[i] = short(v);
    } else if (w == 4) {
        ((device int*)lane)[i] = int(v);
    } else {
        ((device long*)lane)[i] = v;
    }
}

static inline long wrapping_add(long a, long b) {
    return as_type<long>(as_type<ulong>(a) + as_type<ulong>(b));
}

