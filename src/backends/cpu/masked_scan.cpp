/*
 * Computes sum, count, least and greatest over the kept rows of a block of packed values.
 * masked_stats picks the kernel for the lane's width, and the keep bytes decide which rows take
 * part. NULL rows are stored as 0 in the lane, so mask_validity has to clear their keep bytes
 * first, or they would count as rows holding the base. Results stay relative to the base: the sum
 * of the real values is sum + count * base.
 */
#include "backends/cpu/masked_scan.hpp"

#include "core/resident_column.hpp"

// Each kernel is compiled twice where the compiler can pick at load time: for
// the baseline instruction set and for AVX2, whose unsigned 32-bit min and
// max the baseline lacks. Not under ThreadSanitizer: the loader runs the
// choosing function before the sanitizer's runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__APPLE__) && \
    !defined(__SANITIZE_THREAD__)
#define TAVIX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVIX_VECTOR_CLONES
#endif

namespace tavix {

namespace {

// Written with masks instead of branches so that the loop vectorises.
#define TAVIX_MASKED_STATS(T, Name)                                                                              \
    TAVIX_VECTOR_CLONES void Name(const T* x, const u8* keep, u64 n, PackedStats& out) {                         \
        u64 sum = 0, count = 0;                                                                                  \
        T lo = static_cast<T>(~T{0}), hi = 0;                                                                    \
        for (u64 i = 0; i < n; ++i) {                                                                            \
            const T m = static_cast<T>(T{0} - static_cast<T>(keep[i]));                                          \
            const T v = x[i];                                                                                    \
            sum += static_cast<u64>(static_cast<T>(v & m));                                                      \
            count += keep[i];                                                                                    \
            const T low = static_cast<T>(v | static_cast<T>(~m));                                                \
            const T high = static_cast<T>(v & m);                                                                \
            lo = low <= lo ? low : lo;                                                                            \
            hi = high > hi ? high : hi;                                                                          \
        }                                                                                                        \
        out.sum = sum;                                                                                           \
        out.count = count;                                                                                       \
        out.min = count == 0 ? ~u64{0} : lo;                                                                     \
        out.max = hi;                                                                                            \
    }

// A keep byte of 1 becomes an all-ones mask, since 0 - 1 wraps, and 0 stays 0. A dropped row thus
// adds 0 to the sum, offers the type's largest value to the minimum and 0 to the maximum, changing
// none of them. Values 5, 9, 3 with keep 1, 0, 1 give sum 8, count 2, min 3, max 5. Any other keep
// byte would spoil both mask and count.
TAVIX_MASKED_STATS(u8, stats_u8)
TAVIX_MASKED_STATS(u16, stats_u16)
TAVIX_MASKED_STATS(u32, stats_u32)

#undef TAVIX_MASKED_STATS

} // namespace

PackedStats masked_stats(const PackedLane& lane, u64 begin, const u8* keep, u64 n) {
    PackedStats out;
    // The offset applies to the lane alone; keep is indexed from the start of the block.
    if (lane.width == 1) stats_u8(lane.as<u8>() + begin, keep, n, out);
    else if (lane.width == 2) stats_u16(lane.as<u16>() + begin, keep, n, out);
    else stats_u32(lane.as<u32>() + begin, keep, n, out);
    return out;
}

void mask_validity(const u64* validity, u64 begin, u8* keep, u64 n) {
    if (validity == nullptr) return;
    // ANDing can clear a byte but not set one, so rows a filter has already dropped stay dropped.
    // The bitmap is indexed by the column's row, keep by the position in the block.
    for (u64 i = 0; i < n; ++i) keep[i] &= row_valid(validity, begin + i) ? 1 : 0;
}

} // namespace tavix
