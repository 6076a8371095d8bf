/*
 * Flattens WHERE terms into records for a kernel: LaneTable numbers each distinct pair of column
 * and index lane, and DeviceProgram appends terms that refer to lanes by that number.
 */
#include "backends/metal/aggregator/device_program.hpp"

namespace tavix::metal {

// Columns are matched by address and kept as raw pointers, so they must outlive the table. When
// the table is full, `lane` is left unchanged.
bool LaneTable::add(const MetalResidentColumn& column, u32 index_lane, u32& lane) {
    for (u32 l = 0; l < columns_.size(); ++l)
        if (columns_[l] == &column && meta_[l].idx_slot == index_lane) {
            lane = l;
            return true;
        }
    if (columns_.size() == kProgramLanes) return false;
    LaneMeta m;
    m.width = column.width();
    m.has_valid = column.validity() ? 1 : 0;
    m.is_f64 = column.dtype() == Dtype::F64 ? 1 : 0;
    m.idx_slot = index_lane;
    lane = static_cast<u32>(columns_.size());
    meta_[lane] = m;
    columns_.push_back(&column);
    return true;
}

void DeviceProgram::add_term(u32 lane, const Predicate& p) {
    ProgramTerm t{};
    t.lane = lane;
    const u32 op = static_cast<u32>(p.op);
    t.op = op <= 8 ? op : 0;
    t.value = static_cast<i64>(p.value);
    // Taken before the values are appended, so it marks where this term's own values start: after
    // a first term with 3 values, the next term gets 3.
    t.list_off = static_cast<u32>(in_lists.size());
    if (p.op == PredOp::In) {
        for (u64 i = 0; i < p.in_count; ++i) in_lists.push_back(static_cast<i64>(p.in_values[i]));
        t.n_list = static_cast<u32>(p.in_count);
    }
    terms.push_back(t);
}

} // namespace tavix::metal
