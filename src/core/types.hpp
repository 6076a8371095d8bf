#pragma once
// Backend-neutral enumerations. Their numeric values are stored, compared and
// printed, so they are fixed.

#include <cstdint>
#include <string>

namespace tavix {

using i64 = std::int64_t;
using u64 = std::uint64_t;
using u32 = std::uint32_t;
using u16 = std::uint16_t;
using u8 = std::uint8_t;
using f64 = double;

enum class Dtype : u8 { I64 = 0, F64 = 1 };

enum class Backend : u8 { CPU = 0, CUDA = 1, Metal = 2 };

enum class JoinKind : u8 { Inner = 0, Left = 1, Semi = 2, Anti = 3 };

enum class ColumnPlacement : u8 { Unknown = 0, Device = 1, Host = 2 };

// Which value vector a HAVING / top-k filter reads.
enum class FilterAgg : u8 { SumI64 = 0, SumF64 = 1, Count = 2, Exact = 3 };

enum class DispatchReason : u8 {
    SmallN_CpuWins = 0,
    Cold_BelowGpuBreakeven = 1,
    Cold_AboveGpuBreakeven = 2,
    Hot_GpuAlwaysWins = 3,
    GpuUnavailable = 4,
    F64_NoGpuDoubles = 5,
    Resident_OnCpu = 6,
    GroupBy_LowCard_CpuWins = 10,
    GroupBy_HighCard_GpuWins = 11,
    GroupBy_Borderline_GpuTry = 12,
    GroupBy_HugeN_CpuWins = 13,
    Join_SmallN_CpuWins = 20,
    Join_LargeProbe_GpuWins = 21,
};

std::string to_string(Backend backend);
std::string to_string(DispatchReason reason);

// Join weight of one probe row that matches m build rows.
constexpr u64 join_weight(JoinKind kind, u64 m) {
    switch (kind) {
    case JoinKind::Inner: return m;
    case JoinKind::Left: return m > 0 ? m : 1;
    case JoinKind::Semi: return m > 0 ? 1 : 0;
    case JoinKind::Anti: return m == 0 ? 1 : 0;
    }
    return 0;
}

} // namespace tavix
