/*
 * Narrows 64-bit values to offsets from their minimum: build picks the width and allocates one
 * buffer, then each parallel chunk packs its own range of rows into it.
 */
#include "backends/cpu/packed_lane.hpp"

#include "backends/cpu/parallel_chunks.hpp"
#include "core/resident_column.hpp"

namespace tavix {

namespace {

template <class T>
void pack(const i64* values, const u64* validity, i64 base, T* out, u64 begin, u64 end) {
    if (validity == nullptr) {
        for (u64 r = begin; r < end; ++r) out[r] = static_cast<T>(static_cast<u64>(values[r]) - static_cast<u64>(base));
        return;
    }
    // The range covers non-NULL values, so a NULL row's word might not fit the width; it is stored
    // as 0.
    for (u64 r = begin; r < end; ++r)
        out[r] = row_valid(validity, r) ? static_cast<T>(static_cast<u64>(values[r]) - static_cast<u64>(base)) : T{0};
}

} // namespace

std::unique_ptr<PackedLane> PackedLane::build(const i64* values, const u64* validity, u64 rows, i64 min, i64 max) {
    // Unsigned subtraction gives the true distance even where max - min would overflow i64. Min -5
    // and max 250 give 255, which still fits one byte.
    const u64 range = static_cast<u64>(max) - static_cast<u64>(min);
    if (max < min || range > 0xffffffffu) return nullptr;
    auto lane = std::make_unique<PackedLane>();
    lane->width = range <= 0xff ? 1 : (range <= 0xffff ? 2 : 4);
    lane->base = min;
    lane->rows = rows;
    lane->data = large_buffer<u8>(rows * lane->width);
    u8* raw = lane->data.get();
    const unsigned width = lane->width;
    parallel_chunks<int>(rows, [&](u64 begin, u64 end) {
        if (width == 1) pack(values, validity, min, raw, begin, end);
        else if (width == 2) pack(values, validity, min, reinterpret_cast<u16*>(raw), begin, end);
        else pack(values, validity, min, reinterpret_cast<u32*>(raw), begin, end);
        return 0;
    });
    return lane;
}

} // namespace tavix
