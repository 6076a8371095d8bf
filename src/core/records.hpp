#pragma once
// Inputs of the grouped and joined operations.

#include "core/resident_column.hpp"

namespace tavix {

// HAVING and top-k applied to a grouped result.
struct GroupByFilter {
    enum class Agg : u8 { Sum = 0, Count = 1, CountStar = 2, Min = 3, Max = 4, Avg = 5 };

    // Bits of output_mask.
    static constexpr u32 OutKeys = 1;
    static constexpr u32 OutSum = 2;
    static constexpr u32 OutCount = 4;
    static constexpr u32 OutCountStar = 8;
    static constexpr u32 OutMin = 16;
    static constexpr u32 OutMax = 32;

    u8 op = 0; // 0 none, 1 >, 2 >=, 3 <, 4 <=
    i64 threshold_i64 = 0;
    f64 threshold_f64 = 0.0;
    u64 topk = 0; // 0 = no top-k
    u8 desc = 0;
    Agg agg = Agg::Sum;
    u32 output_mask = 0;

    bool active() const { return op != 0 || topk != 0; }
};

enum class PredOp : u8 {
    Eq = 0,
    Ne = 1,
    Lt = 2,
    Le = 3,
    Gt = 4,
    Ge = 5,
    IsNull = 6,
    IsNotNull = 7,
    In = 8,
};

// One WHERE term over a column. Values are i64, or the bit pattern of an f64
// when the column is F64.
struct Predicate {
    const ResidentColumn* column = nullptr;
    PredOp op = PredOp::Eq;
    u64 value = 0;
    const u64* in_values = nullptr;
    u64 in_count = 0;
    const ResidentColumn* index = nullptr;
};

struct MultiPayload {
    const ResidentColumn* column = nullptr;
    u32 output_mask = 0; // 0: computed only as the filter payload
    const ResidentColumn* index = nullptr;
};

// With an index, logical row r reads `column` at the row that index row r
// holds; a NULL index row makes the logical row NULL.
struct IndexedColumn {
    const ResidentColumn* column = nullptr;
    const ResidentColumn* index = nullptr;
};

struct JoinLane {
    const ResidentColumn* column = nullptr;
    u8 build_side = 0; // 1 = build side, 0 = probe side
    const ResidentColumn* index = nullptr;
};

} // namespace tavix
