// Uploads that create device columns. Plain uploads keep 8-byte values;
// exact uploads keep NULLs in a validity bitmap and store each integer lane
// at the narrowest width its values fit.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "backends/metal/runtime/host_slices.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/diagnostics.hpp"
#include "core/relaxed_atomics.hpp"

namespace tavix::metal {

namespace {

// The tests use rows > 1048575, so 2^20 rows is the first size that fans out.
constexpr u64 kThreadedRows = 1048575; // more rows than this fan out

// Runs task(i) for i in [0, count) on `workers` threads taking indexes from a
// shared counter; on the calling thread alone when workers is 1.
template <class Task> void run_indexed(u64 count, unsigned workers, const Task& task) {
    if (workers <= 1 || count <= 1) {
        for (u64 i = 0; i < count; ++i) task(i);
        return;
    }
    // fetch_add hands each index to one worker, so no task runs twice, and a worker stops at the
    // first index at or past count. Which worker gets which index is not fixed, so tasks must not
    // rely on each other's order.
    std::atomic<u64> next{0};
    auto work = [&] {
        for (u64 i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
    // The calling thread is the last worker, hence workers - 1 started threads. The joins must
    // come before the return because the threads use next and task by reference. A task must not
    // throw: an exception leaving a std::thread ends the program.
    work();
    for (auto& t : threads) t.join();
}

// Gives at most 8 threads and no more than there are tasks: 3 tasks on a 16-thread host give 3
// workers. The outer max turns 0 tasks into 1 worker, which run_indexed handles on the calling
// thread.
unsigned worker_count(u64 tasks) {
    return static_cast<unsigned>(std::max<u64>(1, std::min<u64>({host_threads(), 8, tasks})));
}

// Copies the words into a device buffer; bit r & 63 of word r >> 6 is 1 when row r is not NULL. An
// empty bitmap becomes one all-ones word, so no buffer of length zero is requested.
std::shared_ptr<mtl::Buffer> bitmap_buffer(mtl::Device& device, const std::vector<u64>& words, const char* what) {
    std::vector<u64> padded = words;
    if (padded.empty()) padded.push_back(~u64{0});
    auto buffer = device.newBufferWithBytes(padded.data(), padded.size() * 8);
    if (buffer == nullptr) throw std::runtime_error(std::string(what) + ": validity allocation failed (Metal)");
    return buffer;
}

// Counts whole words by popcount and the rows past the last full word bit by bit, since the unused
// high bits of that word start as ones and would pass for valid rows. For 70 rows, word 0 is
// counted at once and rows 64 to 69 singly.
u64 popcount_nulls(const std::vector<u64>& bitmap, u64 rows) {
    u64 valid = 0;
    for (u64 w = 0; w < rows / 64; ++w) valid += static_cast<u64>(__builtin_popcountll(bitmap[w]));
    for (u64 r = rows / 64 * 64; r < rows; ++r) valid += (bitmap[r >> 6] >> (r & 63)) & 1u;
    return rows - valid;
}

} // namespace

// Copies n 8-byte values unchanged without looking at their range, so the column has width 8 and a
// null count of 0. With n == 0 it still allocates one byte and skips the memcpy, so data is not
// read.
std::unique_ptr<MetalResidentColumn> MetalAggregator::make_resident(const void* data, u64 n, Dtype dtype,
                                                                     const char* what) {
    auto lane = device_->newBufferWithLength(std::max<u64>(n * 8, 1));
    if (lane == nullptr) throw std::runtime_error(std::string(what) + ": device allocation failed (Metal)");
    if (n != 0) std::memcpy(lane->contents(), data, n * 8);
    return std::make_unique<MetalResidentColumn>(std::move(lane), n, dtype, ctx_, 8);
}

Aggregator::ColumnPtr MetalAggregator::upload_i64(const i64* data, u64 n) {
    return make_resident(data, n, Dtype::I64, "upload_i64");
}

Aggregator::ColumnPtr MetalAggregator::upload_f64(const f64* data, u64 n) {
    return make_resident(data, n, Dtype::F64, "upload_f64");
}

// Splits key, value, key, value sequences into two lanes, the spans following each other in order.
// The spans' validity is not read here. val_type only labels the second lane: its 8 bytes move as
// an integer, so a double has to arrive as its bit pattern.
Aggregator::ResidentPair MetalAggregator::upload_pair_interleaved(const KvSpan* spans, u64 n_spans, Dtype val_type) {
    u64 rows = 0;
    for (u64 s = 0; s < n_spans; ++s) rows += spans[s].rows;
    auto keys = device_->newBufferWithLength(std::max<u64>(rows * 8, 1));
    auto vals = device_->newBufferWithLength(std::max<u64>(rows * 8, 1));
    if (keys == nullptr || vals == nullptr)
        throw std::runtime_error("upload_pair_interleaved: device allocation failed (Metal)");
    i64* k = static_cast<i64*>(keys->contents());
    i64* v = static_cast<i64*>(vals->contents());
    u64 at = 0;
    for (u64 s = 0; s < n_spans; ++s)
        for (u64 j = 0; j < spans[s].rows; ++j, ++at) {
            k[at] = spans[s].pairs[2 * j];
            v[at] = spans[s].pairs[2 * j + 1];
        }
    ResidentPair pair;
    pair.keys = std::make_unique<MetalResidentColumn>(std::move(keys), rows, Dtype::I64, ctx_, 8);
    pair.vals = std::make_unique<MetalResidentColumn>(std::move(vals), rows, val_type, ctx_, 8);
    return pair;
}

// Rewrites each lane whose width is below 8 into a smaller buffer and passes the others through.
// Each width must hold all values stored in its lane, including the 0 in NULL slots, because
// nothing here checks the range.
std::vector<std::shared_ptr<mtl::Buffer>> MetalAggregator::narrow_lanes(std::vector<std::shared_ptr<mtl::Buffer>> buffers,
                                                                        const std::vector<u32>& widths, u64 rows,
                                                                        const char* caller) {
    struct Chunk {
        size_t lane;
        u64 begin, end;
    };
    std::vector<std::shared_ptr<mtl::Buffer>> narrow(buffers.size());
    std::vector<Chunk> chunks;
    // An eighth of the rows, rounded up, but at least 65536: 4,000,000 rows give 8 chunks of
    // 500,000 per lane, and 100,000 rows give one of 65,536 and one of 34,464. The chunks of all
    // narrowed lanes share one list, so workers spread over lanes as well as rows.
    const u64 chunk_rows = std::max<u64>((rows + 7) / 8, 65536);
    for (size_t l = 0; l < buffers.size(); ++l) {
        if (widths[l] == 8) continue;
        narrow[l] = device_->newBufferWithLength(std::max<u64>(rows * widths[l], 1));
        if (narrow[l] == nullptr) throw std::runtime_error(std::string(caller) + ": narrow allocation failed (Metal)");
        for (u64 b = 0; b < rows; b += chunk_rows) chunks.push_back({l, b, std::min(rows, b + chunk_rows)});
    }
    const unsigned workers = rows > kThreadedRows ? worker_count(chunks.size()) : 1;
    // Chunks cover separate rows or separate outputs, so the workers write without a lock.
    run_indexed(chunks.size(), workers, [&](u64 c) {
        const Chunk& chunk = chunks[c];
        const i64* wide = static_cast<const i64*>(buffers[chunk.lane]->contents());
        void* out = narrow[chunk.lane]->contents();
        for (u64 r = chunk.begin; r < chunk.end; ++r) store_width(out, r, widths[chunk.lane], wide[r]);
    });
    // The wide buffers may be replaced only now that run_indexed has joined its workers, which
    // read from them. Until here both copies exist, so peak memory exceeds that of the wide lanes
    // alone.
    for (size_t l = 0; l < buffers.size(); ++l)
        if (narrow[l] != nullptr) buffers[l] = std::move(narrow[l]);
    return buffers;
}

// One pass writes both lanes at 8 bytes while gathering bitmap, null count and range; narrowing
// has to be a second step because the width is unknown until the last value is seen.
Aggregator::ResidentPair MetalAggregator::upload_pair_exact(const KvSpan* spans, u64 n_spans, Dtype val_type) {
    if (val_type != Dtype::I64)
        throw std::runtime_error(
            "upload_pair_exact: DOUBLE payloads are not on the exact path (docs/TRANSPARENT_DESIGN.md \u00a74.7)");
    u64 rows = 0;
    for (u64 s = 0; s < n_spans; ++s) rows += spans[s].rows;
    std::vector<std::shared_ptr<mtl::Buffer>> wide = {device_->newBufferWithLength(std::max<u64>(rows * 8, 1)),
                                                      device_->newBufferWithLength(std::max<u64>(rows * 8, 1))};
    if (wide[0] == nullptr || wide[1] == nullptr)
        throw std::runtime_error("upload_pair_exact: device allocation failed (Metal)");
    std::vector<u64> bitmaps[2] = {std::vector<u64>(bitmap_words(rows), ~u64{0}),
                                   std::vector<u64>(bitmap_words(rows), ~u64{0})};
    u64 nulls[2] = {0, 0};
    // The range starts inverted, so a lane without a single valid value ends with lo > hi, which
    // lane_width_for answers with width 1.
    i64 lo[2] = {INT64_MAX, INT64_MAX}, hi[2] = {INT64_MIN, INT64_MIN};
    i64* out[2] = {static_cast<i64*>(wide[0]->contents()), static_cast<i64*>(wide[1]->contents())};
    u64 at = 0;
    for (u64 s = 0; s < n_spans; ++s) {
        const KvSpan& span = spans[s];
        // Validity is indexed by j, the row within the span, while the output and its bitmap use
        // at, the row across all spans.
        const u64* valid[2] = {span.key_valid, span.val_valid};
        for (u64 j = 0; j < span.rows; ++j, ++at)
            for (int c = 0; c < 2; ++c) {
                if (!row_valid(valid[c], j)) {
                    // A NULL slot holds 0, which fits every width, and stays out of lo and hi, so
                    // it cannot widen the lane. Row 70 clears bit 6 of word 1.
                    out[c][at] = 0;
                    bitmaps[c][at >> 6] &= ~(u64{1} << (at & 63));
                    ++nulls[c];
                    continue;
                }
                const i64 v = span.pairs[2 * j + c];
                out[c][at] = v;
                lo[c] = std::min(lo[c], v);
                hi[c] = std::max(hi[c], v);
            }
    }
    std::vector<u32> widths = {lane_width_for(lo[0], hi[0]), lane_width_for(lo[1], hi[1])};
    wide = narrow_lanes(std::move(wide), widths, rows, "upload_pair_exact");
    std::unique_ptr<MetalResidentColumn> columns[2];
    for (int c = 0; c < 2; ++c) {
        columns[c] = std::make_unique<MetalResidentColumn>(wide[c], rows, Dtype::I64, ctx_, widths[c]);
        // The bitmap is attached only when a NULL exists: build_sort_cache takes a non-null
        // validity buffer as the sign that rows must be filtered.
        if (nulls[c] != 0)
            columns[c]->set_validity(bitmap_buffer(*device_, bitmaps[c], "upload_pair_exact"), nulls[c]);
    }
    ResidentPair pair;
    pair.keys = std::move(columns[0]);
    pair.vals = std::move(columns[1]);
    return pair;
}

// Checks and places all spans before allocating any lane, fills 8-byte lanes from the row-wise
// input, then picks the widths and builds one column per lane.
std::vector<Aggregator::ColumnPtr> MetalAggregator::upload_rows_exact(const RowSpan* spans, u64 n_spans,
                                                                      const Dtype* lane_types, u64 n_lanes) {
    if (n_lanes == 0) throw std::runtime_error("upload_rows_exact: no lanes");
    if (lane_types[0] != Dtype::I64) throw std::runtime_error("upload_rows_exact: the key lane must be I64");
    u64 rows = 0;
    for (u64 s = 0; s < n_spans; ++s) rows += spans[s].rows;
    // A limit of 0 turns the check off. The size is that of the lanes before narrowing: 4 lanes of
    // 1,000,000 rows count as 32,000,000 bytes, printed as 30 MiB.
    const u64 limit = refuse_above_bytes();
    if (limit != 0 && n_lanes * rows * 8 > limit)
        throw std::runtime_error("upload_rows_exact: device allocation failed (Metal): " +
                                 std::to_string((n_lanes * rows * 8) >> 20) + " MiB over the " +
                                 std::to_string(limit >> 20) + " MiB TAVIX_METAL_UPLOAD_REFUSE_MB a test set");
    std::vector<u64> dest(n_spans);
    u64 next = 0;
    for (u64 s = 0; s < n_spans; ++s) {
        if (spans[s].lanes != n_lanes) throw std::runtime_error("upload_rows_exact: span lane count differs");
        // An appended span continues after the span before it, even if that one named its own
        // destination. With spans of 4, 3 and 3 rows placed as append, 7, append, the starts are
        // 0, 7 and 10, and the third is refused because no rows remain after 10.
        dest[s] = spans[s].dest == kAppend ? next : spans[s].dest;
        // dest[s] > rows is tested first so that the subtraction cannot wrap below zero.
        if (dest[s] > rows || spans[s].rows > rows - dest[s])
            throw std::runtime_error("upload_rows_exact: span destination out of range");
        next = dest[s] + spans[s].rows;
    }
    // Spans that write disjoint rows may fill at once; otherwise they run in
    // order, so that a row written twice keeps the later write.
    bool disjoint = true;
    {
        std::vector<std::pair<u64, u64>> ranges;
        for (u64 s = 0; s < n_spans; ++s) ranges.emplace_back(dest[s], dest[s] + spans[s].rows);
        // Once sorted by start, an overlap shows up between neighbours. The ranges are half-open,
        // so [0, 4) and [4, 7) count as disjoint.
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); ++i)
            if (ranges[i].first < ranges[i - 1].second) disjoint = false;
    }

    std::vector<std::shared_ptr<mtl::Buffer>> wide(n_lanes);
    // The spans' row counts add up to rows, so spans that do not overlap cover every row and their
    // lanes need no clearing.
    for (auto& buffer : wide) {
        buffer = device_->newBufferWithLength(std::max<u64>(rows * 8, 1));
        if (buffer == nullptr) throw std::runtime_error("upload_rows_exact: device allocation failed (Metal)");
        // Overlapping spans can leave rows no span writes; they read 0, as on
        // the CPU, not whatever the device's new buffer held.
        if (!disjoint) std::memset(buffer->contents(), 0, rows * 8);
    }
    // Spans may share bitmap words, so bits are changed atomically.
    std::vector<std::vector<u64>> bitmaps(n_lanes, std::vector<u64>(bitmap_words(rows), ~u64{0}));
    // Each span and lane pair has its own slot, so concurrent tasks record their ranges without a
    // lock and the slots are merged after the join.
    std::vector<i64> span_lo(n_spans * n_lanes, INT64_MAX), span_hi(n_spans * n_lanes, INT64_MIN);
    run_indexed(n_spans, rows > kThreadedRows && disjoint ? worker_count(n_spans) : 1, [&](u64 s) {
        const RowSpan& span = spans[s];
        for (u64 l = 0; l < n_lanes; ++l) {
            i64* out = static_cast<i64*>(wide[l]->contents()) + dest[s];
            const u64* valid = span.valid != nullptr ? span.valid[l] : nullptr;
            i64 lo = INT64_MAX, hi = INT64_MIN;
            for (u64 j = 0; j < span.rows; ++j) {
                const u64 row = dest[s] + j;
                // Spans with different rows can still meet in one word: if one ends and the next
                // starts at row 100, both change word 1, which holds rows 64 to 127.
                u64& word = bitmaps[l][row >> 6];
                const u64 bit = u64{1} << (row & 63);
                // The source bit is counted from the span's valid_offset, not from its destination
                // row.
                if (!row_valid(valid, span.valid_offset + j)) {
                    out[j] = 0;
                    fetch_and_relaxed(word, ~bit);
                    continue;
                }
                // The source is stored row by row: with 3 lanes, row 2 of lane 1 is element 7.
                const i64 v = span.data[j * n_lanes + l];
                out[j] = v;
                // A row written again keeps the later write, NULL or not.
                if (!disjoint) fetch_or_relaxed(word, bit);
                // A value that a later span overwrites still counts, so the range may be wider
                // than the final lane needs but not too narrow for it.
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            span_lo[s * n_lanes + l] = lo;
            span_hi[s * n_lanes + l] = hi;
        }
    });

    std::vector<u32> widths(n_lanes, 8);
    for (u64 l = 0; l < n_lanes; ++l) {
        // Other lanes stay at 8 bytes: their lo and hi compare bit patterns as integers, which
        // says nothing about a narrower form.
        if (lane_types[l] != Dtype::I64) continue;
        i64 lo = INT64_MAX, hi = INT64_MIN;
        for (u64 s = 0; s < n_spans; ++s) {
            // A span with only NULLs contributes INT64_MAX and INT64_MIN, which leave the result
            // unchanged.
            lo = std::min(lo, span_lo[s * n_lanes + l]);
            hi = std::max(hi, span_hi[s * n_lanes + l]);
        }
        widths[l] = lane_width_for(lo, hi);
    }
    wide = narrow_lanes(std::move(wide), widths, rows, "upload_rows_exact");

    const u64 key_only = key_only_lanes_note();
    std::vector<ColumnPtr> out;
    out.reserve(n_lanes);
    for (u64 l = 0; l < n_lanes; ++l) {
        auto column = std::make_unique<MetalResidentColumn>(wide[l], rows, lane_types[l], ctx_, widths[l]);
        // Counted from the final bitmap, so rows written twice count once.
        const u64 nulls = popcount_nulls(bitmaps[l], rows);
        if (nulls != 0) column->set_validity(bitmap_buffer(*device_, bitmaps[l], "upload_rows_exact"), nulls);
        // Bit l of the note marks lane l. Shifting a u64 by 64 or more is undefined, so lanes from
        // 64 on are left unmarked.
        column->set_key_only(l < 64 && ((key_only >> l) & 1u) != 0);
        out.push_back(std::move(column));
    }
    return out;
}

} // namespace tavix::metal
