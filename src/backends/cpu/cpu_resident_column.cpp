#include "backends/cpu/cpu_resident_column.hpp"

#include <cstring>

namespace tavix {

CpuResidentColumn::CpuResidentColumn(const void* data, u64 n, Dtype dtype) : dtype_(dtype) {
    if (n == 0) return;
    // Copy-construct rather than zero-fill and overwrite: one pass over the memory.
    const auto* words = static_cast<const u64*>(data);
    values_.assign(words, words + n);
}

CpuResidentColumn::CpuResidentColumn(WordVector values, WordVector validity, u64 null_count, Dtype dtype)
    : values_(std::move(values)), validity_(std::move(validity)), null_count_(null_count), dtype_(dtype) {}

CpuResidentColumn::CpuResidentColumn(const std::vector<u64>& values, const std::vector<u64>& validity,
                                     u64 null_count, Dtype dtype)
    : values_(values.begin(), values.end()), validity_(validity.begin(), validity.end()),
      null_count_(null_count), dtype_(dtype) {}

u64 CpuResidentColumn::resident_bytes() const {
    return values_.size() * sizeof(u64) + validity_.size() * sizeof(u64);
}

} // namespace tavix
