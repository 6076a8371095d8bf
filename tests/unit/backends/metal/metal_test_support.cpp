/*
 * Copies a resident column out row by row for the tests to compare, calling ensure_lane first and
 * loading each value at the column's own width.
 */
#include "metal_test_support.hpp"

#include "backends/metal/runtime/lane_access.hpp"

namespace metal_test {

std::vector<Cell> read_back(const MetalResidentColumn& column) {
    std::shared_ptr<tavix::mtl::Buffer> lane = column.ensure_lane();
    // Without a validity buffer, row_valid gets a null bitmap.
    const u64* bitmap = column.validity() ? static_cast<const u64*>(column.validity()->contents()) : nullptr;
    std::vector<Cell> out;
    for (u64 r = 0; r < column.rows(); ++r) {
        if (row_valid(bitmap, r)) out.push_back(tavix::metal::load_width(lane->contents(), r, column.width()));
        else out.push_back(std::nullopt);
    }
    return out;
}

} // namespace metal_test
