/*
 * Checks that a column, and the row index it may be read through, belong to this backend, and
 * binds them into a Lane. The index is scanned in full once here, because Lane's readers use its
 * cells as subscripts without another check.
 */
#include "backends/cpu/cpu_lane.hpp"

#include <stdexcept>

namespace tavix {

Lane bind_lane(const ResidentColumn& column, const ResidentColumn* index, const std::string& name,
               const std::string& what) {
    Lane lane;
    lane.column = dynamic_cast<const CpuResidentColumn*>(&column);
    if (lane.column == nullptr || column.backend_tag() != 0)
        throw std::runtime_error("ResidentColumn from wrong backend");
    lane.rows = column.rows();
    if (index == nullptr) return lane;

    lane.index = dynamic_cast<const CpuResidentColumn*>(index);
    if (lane.index == nullptr || index->backend_tag() != 0)
        throw std::runtime_error("ResidentColumn from wrong backend (index)");
    if (index->dtype() != Dtype::I64)
        throw std::runtime_error(name + ": the index of " + what + " must be I64");
    const u64 rows = column.rows();
    const i64* cells = lane.index->i64_data();
    for (u64 i = 0; i < index->rows(); ++i) {
        // A NULL cell addresses no row; Lane answers NULL for it.
        if (!lane.index->valid(i)) continue;
        if (cells[i] < 0 || static_cast<u64>(cells[i]) >= rows)
            throw std::runtime_error(name + ": index cell " + std::to_string(i) + " of " + what +
                                     " addresses row " + std::to_string(cells[i]) +
                                     " of a column with " + std::to_string(rows) + " rows");
    }
    // From here row counts mean index cells, so a column of 10 rows read through 4 cells has 4
    // logical rows.
    lane.rows = index->rows();
    return lane;
}

} // namespace tavix
