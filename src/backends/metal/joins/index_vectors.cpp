// Index vectors: an I64 column whose cells are row ids of another column. The
// range is proved once per index, so the kernels read through it unchecked.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"

namespace tavix::metal {

namespace {

// Checks index columns and gathers a column through one into a new resident column.
// materialise_indexed first calls check_index, which finds the index's smallest and largest valid
// cell once and keeps them on the index, then allocates the output, runs the gather and wraps the
// buffers. The output bitmap starts with all bits set, including those past the last row, so the
// null count must mask the final word: for 70 rows only the low 6 bits of the second word count.
u64 valid_bits(const mtl::Buffer& bitmap, u64 rows) {
    const auto* words = static_cast<const u64*>(const_cast<mtl::Buffer&>(bitmap).contents());
    u64 valid = 0;
    for (u64 w = 0; w < rows / 64; ++w) valid += static_cast<u64>(__builtin_popcountll(words[w]));
    if (rows % 64 != 0) valid += static_cast<u64>(__builtin_popcountll(words[rows / 64] & ((u64{1} << (rows % 64)) - 1)));
    return valid;
}

} // namespace

void MetalAggregator::check_index(const MetalResidentColumn& index, const MetalResidentColumn& column,
                                  const std::string& name, const char* what) {
    if (index.dtype() != Dtype::I64) throw std::runtime_error(name + ": the index of " + what + " must be I64");
    const u64 rows = column.rows();
    if (rows >= (u64{1} << 32)) throw std::runtime_error(name + ": an indexed column of more than 2^32 rows");
    i64 lo = 0, hi = -1;
    {
        auto& cell = const_cast<MetalResidentColumn&>(index);
        // Held during the whole scan, so concurrent callers wait for one result instead of
        // scanning twice. The range belongs to the index alone and can be compared with any column
        // later.
        std::lock_guard<std::mutex> lock(cell.range_mu);
        if (!cell.range_known) {
            const std::shared_ptr<mtl::Buffer> lane = index.ensure_lane();
            const u64* bitmap = index.validity() ? static_cast<const u64*>(index.validity()->contents()) : nullptr;
            i64 mn = INT64_MAX, mx = INT64_MIN;
            bool any = false;
            for (u64 r = 0; r < index.rows(); ++r) {
                // Null cells are left out, as their stored numbers address nothing.
                if (!row_valid(bitmap, r)) continue;
                const i64 v = load_width(lane->contents(), r, index.width());
                mn = std::min(mn, v);
                mx = std::max(mx, v);
                any = true;
            }
            // Without a valid cell the range keeps its initial values; the hi < lo test below lets
            // an empty range pass.
            if (any) {
                cell.range_min = mn;
                cell.range_max = mx;
            }
            cell.range_known = true;
        }
        lo = cell.range_min;
        hi = cell.range_max;
    }
    // lo >= 0 is tested first so that the unsigned cast of hi is meaningful. For 10 rows a largest
    // cell of 9 passes, while 10 or a smallest cell of -1 throws.
    if (hi < lo || (lo >= 0 && static_cast<u64>(hi) < rows)) return;
    throw std::runtime_error(name + ": an index cell of " + what + " addresses a row outside a column with " +
                             std::to_string(rows) + " rows");
}

// Fills four consecutive slots: cells, validity, mode and cell width. The mode is 0 for no index,
// 1 for an index without nulls and 2 for one with a bitmap.
void MetalAggregator::bind_index(KernelCall& call, const MetalResidentColumn* index, u32 first) {
    if (index == nullptr) {
        call.buf(first, dummy_).buf(first + 1, dummy_).u32v(first + 2, 0).u32v(first + 3, 8);
        return;
    }
    const bool nullable = index->validity() != nullptr;
    call.buf(first, index->ensure_lane())
        .buf(first + 1, nullable ? index->validity() : dummy_)
        .u32v(first + 2, nullable ? 2 : 1)
        .u32v(first + 3, index->width());
}

// Returns false on a failed allocation so that the caller can throw with its own name. The minimum
// lengths keep a result of zero rows from asking for an empty buffer.
bool MetalAggregator::alloc_gather_out(GatherOut& out, u64 rows, u32 width) {
    out.lane = device_->newBufferWithLength(std::max<u64>(rows * width, 16));
    out.validity = device_->newBufferWithLength(std::max<u64>(bitmap_words(rows) * 8, 8));
    if (out.lane == nullptr || out.validity == nullptr) return false;
    std::memset(out.validity->contents(), 0xFF, out.validity->length());
    return true;
}

std::unique_ptr<MetalResidentColumn> MetalAggregator::gathered_column(const GatherOut& out, u64 rows, Dtype dtype,
                                                                      u32 width) {
    auto column = std::make_unique<MetalResidentColumn>(out.lane, rows, dtype, ctx_, width);
    // Reads the bitmap on the host, so the gather must have finished. A result without nulls gets
    // no bitmap, which lets later kernels take the non-nullable path.
    const u64 nulls = rows - valid_bits(*out.validity, rows);
    if (nulls != 0) column->set_validity(out.validity, nulls);
    return column;
}

std::unique_ptr<MetalResidentColumn> MetalAggregator::materialise_indexed(const MetalResidentColumn& column,
                                                                          const MetalResidentColumn& index,
                                                                          const std::string& name, const char* what,
                                                                          double& ms) {
    // Must come before the gather, because the kernel does not check the row ids it follows.
    check_index(index, column, name, what);
    const u64 n = index.rows();
    const u32 width = column.width();
    GatherOut out;
    if (!alloc_gather_out(out, n, width)) throw std::runtime_error(name + ": device allocation failed (Metal)");
    if (n != 0) {
        const bool nullable = column.validity() != nullptr;
        KernelCall call(*queue_);
        call.kernel(pso("ix_gather"))
            .buf(0, column.ensure_lane())
            .buf(1, nullable ? column.validity() : dummy_)
            .u32v(2, nullable ? 1 : 0);
        // Uses slots 3 to 6, which is why the row count follows at 7.
        bind_index(call, &index, 3);
        call.u32v(7, static_cast<u32>(n)).buf(8, out.lane).buf(9, out.validity).u32v(10, width).run_threads(n);
        ms += call.finish(name + ": gather");
    }
    return gathered_column(out, n, column.dtype(), width);
}

} // namespace tavix::metal
