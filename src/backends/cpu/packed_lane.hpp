#pragma once
// A BIGINT column's values less their minimum, in 1, 2 or 4 bytes a row when
// the range allows: what a scan reads instead of the 8-byte words, so a pass
// moves a quarter or less of the memory. NULL rows hold 0.

#include <memory>

#include "core/large_pages.hpp"
#include "core/types.hpp"

namespace tavix {

struct PackedLane {
    unsigned width = 0; // bytes per row: 1, 2 or 4
    i64 base = 0;       // the least non-NULL value; a row holds value - base
    u64 rows = 0;
    LargeBuffer<u8> data;

    template <class T>
    const T* as() const {
        return reinterpret_cast<const T*>(data.get());
    }
    u64 bytes() const { return rows * width; }
    // The largest packed value: every row's value - base is at most this.
    u64 span() const { return width == 4 ? 0xffffffffu : (u64{1} << (8 * width)) - 1; }

    // Null when the values' range needs more than 4 bytes. Throws
    // std::bad_alloc when the memory is not there.
    static std::unique_ptr<PackedLane> build(const i64* values, const u64* validity, u64 rows, i64 min, i64 max);
};

// Calls f with the packed values typed by their width (u8, u16 or u32).
template <class F>
decltype(auto) with_packed(const PackedLane& p, F&& f) {
    if (p.width == 1) return f(p.as<u8>());
    if (p.width == 2) return f(p.as<u16>());
    return f(p.as<u32>());
}

} // namespace tavix
