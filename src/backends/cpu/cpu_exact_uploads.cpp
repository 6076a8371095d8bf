// Uploads that keep NULLs: the pair form (key, value) and the row-wise form
// with any number of lanes. A NULL stores 0 and clears its validity bit.

#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/parallel_chunks.hpp"

namespace tavix {

namespace {

// A lane under construction: values, a validity bitmap of all ones, NULLs seen.
struct LaneBuilder {
    WordVector values;
    WordVector validity;
    u64 nulls = 0;

    explicit LaneBuilder(u64 rows) : values(rows, 0), validity(bitmap_words(rows), ~u64{0}) {}

    bool is_null(u64 row) const { return ((validity[row >> 6] >> (row & 63)) & 1u) == 0; }

    // A row written twice (overlapping spans) keeps the later write.
    void set(u64 row, u64 value) {
        if (is_null(row)) {
            validity[row >> 6] |= u64{1} << (row & 63);
            --nulls;
        }
        values[row] = value;
    }

    void set_null(u64 row) {
        values[row] = 0;
        if (is_null(row)) return;
        validity[row >> 6] &= ~(u64{1} << (row & 63));
        ++nulls;
    }

    // The bitmap is dropped when the lane has no NULL. A large BIGINT lane is
    // packed here, so that the first query after the upload finds it ready.
    std::unique_ptr<ResidentColumn> finish(Dtype dtype) {
        if (nulls == 0) validity.clear();
        auto column = std::make_unique<CpuResidentColumn>(std::move(values), std::move(validity), nulls, dtype);
        if (column->rows() >= CpuResidentColumn::kPackMinRows) column->packed();
        return column;
    }
};

} // namespace

Aggregator::ResidentPair CpuAggregator::upload_pair_exact(const KvSpan* spans, u64 n_spans, Dtype val_type) {
    if (val_type != Dtype::I64)
        throw std::runtime_error(
            "upload_pair_exact: DOUBLE payloads are not on the exact path (docs/TRANSPARENT_DESIGN.md \u00a74.7)");
    u64 total = 0;
    for (u64 s = 0; s < n_spans; ++s) total += spans[s].rows;
    LaneBuilder keys(total), vals(total);
    u64 at = 0;
    for (u64 s = 0; s < n_spans; ++s) {
        const KvSpan& span = spans[s];
        for (u64 j = 0; j < span.rows; ++j, ++at) {
            if (row_valid(span.key_valid, j)) keys.set(at, static_cast<u64>(span.pairs[2 * j]));
            else keys.set_null(at);
            if (row_valid(span.val_valid, j)) vals.set(at, static_cast<u64>(span.pairs[2 * j + 1]));
            else vals.set_null(at);
        }
    }
    ResidentPair pair;
    pair.keys = keys.finish(Dtype::I64);
    pair.vals = vals.finish(Dtype::I64);
    return pair;
}

std::vector<Aggregator::ColumnPtr> CpuAggregator::upload_rows_exact(const RowSpan* spans, u64 n_spans,
                                                                    const Dtype* lane_types, u64 n_lanes) {
    if (n_lanes == 0) throw std::runtime_error("upload_rows_exact: no lanes");
    if (lane_types[0] != Dtype::I64) throw std::runtime_error("upload_rows_exact: the key lane must be I64");
    u64 total = 0;
    for (u64 s = 0; s < n_spans; ++s) {
        if (spans[s].lanes != n_lanes) throw std::runtime_error("upload_rows_exact: span lane count differs");
        total += spans[s].rows;
    }
    std::vector<u64> dest(n_spans);
    u64 next = 0; // end of the previous span
    for (u64 s = 0; s < n_spans; ++s) {
        dest[s] = spans[s].dest == kAppend ? next : spans[s].dest;
        if (dest[s] > total || spans[s].rows > total - dest[s])
            throw std::runtime_error("upload_rows_exact: span destination out of range");
        next = dest[s] + spans[s].rows;
    }
    // Each lane on its own: a column per task, the spans in order.
    std::vector<std::unique_ptr<LaneBuilder>> lanes(n_lanes);
    parallel_tasks(n_lanes, [&](u64 l) {
        auto lane = std::make_unique<LaneBuilder>(total);
        u64 fresh = 0; // rows from here on have not been written
        for (u64 s = 0; s < n_spans; ++s) {
            const RowSpan& span = spans[s];
            const u64 at = dest[s];
            const u64* bitmap = span.valid != nullptr ? span.valid[l] : nullptr;
            const i64* data = span.data + l;
            if (at >= fresh) {
                // Rows never written: a plain strided copy, then the NULLs.
                u64* values = lane->values.data() + at;
                for (u64 j = 0; j < span.rows; ++j) values[j] = static_cast<u64>(data[j * n_lanes]);
                if (bitmap != nullptr)
                    for (u64 j = 0; j < span.rows; ++j)
                        if (!row_valid(bitmap, span.valid_offset + j)) lane->set_null(at + j);
            } else {
                for (u64 j = 0; j < span.rows; ++j) {
                    if (bitmap != nullptr && !row_valid(bitmap, span.valid_offset + j))
                        lane->set_null(at + j);
                    else
                        lane->set(at + j, static_cast<u64>(data[j * n_lanes]));
                }
            }
            fresh = std::max(fresh, at + span.rows);
        }
        lanes[l] = std::move(lane);
    });
    std::vector<ColumnPtr> out;
    for (u64 l = 0; l < n_lanes; ++l) out.push_back(lanes[l]->finish(lane_types[l]));
    return out;
}

} // namespace tavix
