#pragma once
// The CPU engine's view of one input column: the column, an optional row
// indirection, and the logical row count.

#include <string>

#include "backends/cpu/cpu_resident_column.hpp"

namespace tavix {

struct Lane {
    const CpuResidentColumn* column = nullptr;
    const CpuResidentColumn* index = nullptr;
    u64 rows = 0; // logical rows: the index's rows when there is one

    // The physical row logical row r reads, or nothing when r is NULL.
    bool physical(u64 r, u64& p) const {
        if (index != nullptr) {
            if (!index->valid(r)) return false;
            p = index->words()[r];
        } else {
            p = r;
        }
        return column->valid(p);
    }
    bool valid(u64 r) const {
        u64 p;
        return physical(r, p);
    }
    // The 64-bit word of logical row r (0 for a NULL row).
    u64 word(u64 r) const {
        u64 p;
        return physical(r, p) ? column->words()[p] : 0;
    }
};

// Binds a column (and index) for operation `name`; `what` names the lane in
// messages. Every non-NULL index cell must address a row of the column.
Lane bind_lane(const ResidentColumn& column, const ResidentColumn* index, const std::string& name,
               const std::string& what);

} // namespace tavix
