#pragma once
// A resident column of the CPU backend: 64-bit words in host memory.

#include <vector>

#include "core/large_pages.hpp"
#include "core/resident_column.hpp"

namespace tavix {

class CpuResidentColumn final : public ResidentColumn {
public:
    // A copy of n raw values, no NULLs.
    CpuResidentColumn(const void* data, u64 n, Dtype dtype);
    // Moved storage; `validity` may be empty when null_count is 0.
    CpuResidentColumn(WordVector values, WordVector validity, u64 null_count, Dtype dtype);
    // The same from ordinary vectors (copied).
    CpuResidentColumn(const std::vector<u64>& values, const std::vector<u64>& validity, u64 null_count,
                      Dtype dtype);

    int backend_tag() const override { return 0; }
    Dtype dtype() const override { return dtype_; }
    u64 rows() const override { return values_.size(); }
    u64 resident_bytes() const override;
    u64 null_count() const override { return null_count_; }

    // Raw words: i64 values, or f64 bit patterns.
    const u64* words() const { return values_.data(); }
    const i64* i64_data() const { return reinterpret_cast<const i64*>(values_.data()); }
    // Null when the column has no validity bitmap.
    const u64* validity() const { return validity_.empty() ? nullptr : validity_.data(); }
    bool valid(u64 row) const { return row_valid(validity(), row); }

private:
    WordVector values_;
    WordVector validity_;
    u64 null_count_ = 0;
    Dtype dtype_;
};

} // namespace tavix
