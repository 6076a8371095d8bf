#pragma once
// The host's side of narrow lanes (unified memory): the same sign-extending
// load and truncating store as the kernels' ldw / stw.

#include <cstring>

#include "core/types.hpp"

namespace tavix::metal {

inline i64 load_width(const void* lane, u64 i, u32 width) {
    const char* p = static_cast<const char*>(lane);
    switch (width) {
    case 1: return static_cast<signed char>(p[i]);
    case 2: { int16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
    default: { i64 v; std::memcpy(&v, p + 8 * i, 8); return v; }
    }
}

inline void store_width(void* lane, u64 i, u32 width, i64 value) {
    char* p = static_cast<char*>(lane);
    switch (width) {
    case 1: p[i] = static_cast<char>(value); break;
    case 2: { const auto v = static_cast<int16_t>(value); std::memcpy(p + 2 * i, &v, 2); break; }
    case 4: { const auto v = static_cast<int32_t>(value); std::memcpy(p + 4 * i, &v, 4); break; }
    default: std::memcpy(p + 8 * i, &value, 8); break;
    }
}

} // namespace tavix::metal
