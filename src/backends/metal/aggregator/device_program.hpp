#pragma once
// A WHERE program as the device evaluates it per row: a table of at most 12
// lanes (each a column, read directly or through an index lane), one 24-byte
// term per predicate, and the IN values of all terms in one list.

#include <string>
#include <vector>

#include "backends/metal/columns/metal_resident_column.hpp"
#include "core/records.hpp"

namespace tavix::metal {

inline constexpr u32 kProgramLanes = 12;
inline constexpr u32 kNoIndexLane = 0xFFFFFFFFu;

// What a kernel reads of one lane.
struct LaneMeta {
    u32 width = 8;
    u32 has_valid = 0;
    u32 is_f64 = 0;
    u32 idx_slot = kNoIndexLane;
};

struct ProgramTerm {
    u32 lane;
    u32 op;
    u32 list_off;
    u32 n_list;
    i64 value;
};
static_assert(sizeof(ProgramTerm) == 24, "the kernels' term layout");

class LaneTable {
public:
    // The lane of (column, index lane), added when new; none past 12 lanes.
    // Returns false when the table is full.
    bool add(const MetalResidentColumn& column, u32 index_lane, u32& lane);
    u64 size() const { return columns_.size(); }
    const std::vector<const MetalResidentColumn*>& columns() const { return columns_; }
    // All 12 records; absent lanes read as {8, 0, 0, none}.
    const LaneMeta* records() const { return meta_; }

private:
    std::vector<const MetalResidentColumn*> columns_;
    LaneMeta meta_[kProgramLanes];
};

struct DeviceProgram {
    std::vector<ProgramTerm> terms;
    std::vector<i64> in_lists;
    // A term on `lane`: the predicate's op (any unknown op reads as EQ) and
    // value, its IN values appended to the list.
    void add_term(u32 lane, const Predicate& p);
};

} // namespace tavix::metal
