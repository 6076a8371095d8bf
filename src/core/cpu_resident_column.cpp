/*
 * Keeps a column in host memory as 64-bit words with validity words beside them, filled by copying
 * raw data or by taking over vectors.
 */
#include "core/cpu_resident_column.hpp"

#include <cstring>

namespace tavix {

CpuResidentColumn::CpuResidentColumn(const void* data, u64 n, Dtype dtype)
    : values_(n), dtype_(dtype) {
    // Doubles keep their bits; with n = 0, data may be null.
    if (n != 0) std::memcpy(values_.data(), data, n * sizeof(u64));
}

CpuResidentColumn::CpuResidentColumn(std::vector<u64> values, std::vector<u64> validity,
                                     u64 null_count, Dtype dtype)
    : values_(std::move(values)), validity_(std::move(validity)), null_count_(null_count),
      dtype_(dtype) {}

u64 CpuResidentColumn::resident_bytes() const {
    return values_.size() * sizeof(u64) + validity_.size() * sizeof(u64);
}

} // namespace tavix
