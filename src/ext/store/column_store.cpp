// gpu_upload_columns and the table column store: columns of one table
// uploaded once, aligned by row id, and served as views.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/diagnostics.hpp"
#include "ext/store/function_registration.hpp"
#include "ext/host/aggregate_states.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/store/table_store.hpp"
#include "ext/store/upload_aggregates.hpp"
#include "ext/store/upload_pool.hpp"
#include "ext/store/upload_publish.hpp"
#include "ext/store/upload_session.hpp"

namespace tavix_ext {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// DuckDB hands over an array of opaque state handles; each is read here as a pointer to an
// UploadState, so the array can be indexed by row without copying.
UploadState* const* as_states(duckdb_aggregate_state* states) {
    return reinterpret_cast<UploadState* const*>(states);
}

// One counter for the whole process, starting at 1. columns_update takes one number per call,
// which lets a chunk record tell rows of this call from rows an earlier call left in the same
// segment.
std::atomic<std::uint64_t>& update_tokens() {
    static std::atomic<std::uint64_t> next{1};
    return next;
}

// Buffers one input chunk row by row: each row becomes `c` consecutive 8-byte lanes in a segment,
// with the row id in lane 0, then the BIGINT, DOUBLE and VARCHAR list elements in that order.
// finish_upload_columns depends on this lane order when it assigns types, names and dictionaries.
// No exception leaves the function; errors go to DuckDB through `info`.
void columns_update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* raw_states) {
    const std::string fn = "gpu_upload_columns";
    try {
        ResidentContext& ctx = resident_context(duckdb_aggregate_function_get_extra_info(info));
        const idx_t n = duckdb_data_chunk_get_size(input);
        UploadState* const* states = as_states(raw_states);
        if (n == 0 || !tagged(states[0])) return;
        const bool per_row = states_per_row(raw_states, n); // before anything is reserved
        const Column names(duckdb_data_chunk_get_vector(input, 0));
        const Column ids(duckdb_data_chunk_get_vector(input, 1));
        const ListColumn lists[3] = {ListColumn(duckdb_data_chunk_get_vector(input, 2)),
                                     ListColumn(duckdb_data_chunk_get_vector(input, 3)),
                                     ListColumn(duckdb_data_chunk_get_vector(input, 4))};
        // Finds the widest row of the chunk, counting one lane for the row id, so that the
        // reservation below covers the worst case. With 2048 rows and a widest row of 4 list
        // elements, widest is 5 and 2048 * 5 * 8 = 81920 bytes are reserved. NULL lists add
        // nothing here; the row loop rejects them.
        std::uint64_t widest = 1;
        for (idx_t i = 0; i < n; ++i) {
            std::uint64_t w = 1;
            for (const ListColumn& l : lists)
                if (l.list.valid(i)) w += l.entry(i).length;
            widest = std::max(widest, w);
        }
        const std::uint64_t reserved = n * widest * 8;
        BufferUse first;
        ChunkReservation chunk = reserve_chunk(first, states[0], tavix::Dtype::I64, reserved, true, fn);
        // Taken once per call, after the reservation succeeded, and compared with the token of the
        // last chunk record to decide where a new run of rows starts.
        const std::uint64_t token = update_tokens().fetch_add(1);

        BufferUse use;
        for (idx_t i = 0; i < n; ++i) {
            // In a grouped aggregate each row may belong to another state; otherwise states[0]
            // serves the whole chunk.
            UploadState* s = per_row ? states[i] : states[0];
            if (!tagged(s)) continue;
            UploadBuf& buf = state_buf(s, tavix::Dtype::I64);
            use.hold(buf);
            buf.exact_pool = true;
            buf.columns_mode = true;
            // Counted before the row is checked, while the chunk record counts a row once its
            // lanes are written. finish_upload_columns compares the two totals and refuses the
            // upload if they differ.
            ++buf.rows_seen;
            if (!names.valid(i)) throw std::runtime_error(fn + ": name may not be NULL");
            if (!ids.valid(i)) throw std::runtime_error(fn + ": the row id may not be NULL");
            for (const ListColumn& l : lists)
                if (!l.list.valid(i)) throw std::runtime_error(fn + ": the column lists may not be NULL (use [] for none)");
            const std::string_view name = string_at(static_cast<const duckdb_string_t*>(names.data), i);
            // The first row of a buffer sets the name and has its tag parsed; later rows need just
            // the string comparison. The tag must end in `store`, because the finish step takes
            // the lane names and the store key from its fields.
            if (buf.has_name) {
                if (name != buf.name)
                    throw std::runtime_error(fn + ": one aggregate received two different names \u2014 use a constant name");
            } else {
                std::string error;
                if (!set_buf_name(ctx, buf, name, fn, error)) throw std::runtime_error(error);
                if (!buf.tagged || buf.fields.extra != "store")
                    throw std::runtime_error(fn + ": the name must be a store tag "
                                                  "(tavix:v1:<catalog>:<schema>:<table>:<oid>:<lanes>:store)");
            }
            const std::uint64_t n_i64 = lists[0].entry(i).length, n_f64 = lists[1].entry(i).length,
                                n_str = lists[2].entry(i).length;
            // The first row fixes the layout of the whole buffer, and later rows must match all
            // three list lengths. With lists of 2, 1 and 1 elements, exact_lanes is 5. Comparing
            // only the sum would let a row with 1, 2 and 1 elements through and put doubles into a
            // BIGINT lane.
            if (buf.exact_lanes == 0) {
                buf.n_i64 = n_i64;
                buf.n_f64 = n_f64;
                buf.n_str = n_str;
                buf.exact_lanes = 1 + n_i64 + n_f64 + n_str;
                // A row is stored within one segment, so its lanes must fit there. This also keeps
                // the rows-per-segment division in place_rows from giving zero.
                if (buf.exact_lanes > Segment::kLanes)
                    throw std::runtime_error(fn + ": a row needs more lanes than one buffer segment holds");
            } else if (buf.n_i64 != n_i64 || buf.n_f64 != n_f64 || buf.n_str != n_str) {
                throw std::runtime_error(fn + ": list length changed between rows \u2014 every row must carry the same columns");
            }
            const std::uint64_t c = buf.exact_lanes;
            std::int64_t* row = buf.reserve_lanes(c);
            // Read after reserve_lanes, since that call may move on to another segment; the row
            // pointer and `seg` have to belong together for the subtraction below.
            Segment& seg = *buf.current;
            // Turns the lane offset into a row number within the segment. With c = 5 and a row
            // starting at lane 15, seg_row is 3. Null marks and chunk records both use this
            // number.
            const std::uint64_t seg_row = static_cast<std::uint64_t>(row - seg.data) / c;
            const std::int64_t id = ids.at<std::int64_t>(i);
            row[0] = id;
            bool collision = false;
            // Runs on across the three lists, whereas j restarts at 0 in each of them; lane 0
            // already holds the row id.
            std::uint64_t lane = 1;
            for (int kind = 0; kind < 3; ++kind) {
                const duckdb_list_entry e = lists[kind].entry(i);
                for (std::uint64_t j = 0; j < e.length; ++j, ++lane) {
                    // List elements of all rows lie in one child vector, so an element is found by
                    // its entry's offset plus its position in the list.
                    const std::uint64_t at = e.offset + j;
                    if (!lists[kind].child.valid(at)) {
                        // A null is recorded in the segment's null mask; the lane gets 0 so that
                        // it holds a defined value.
                        row[lane] = 0;
                        seg.mark_lane_null(seg_row, lane, c);
                    } else if (kind == 2) {
                        const std::string_view text =
                            string_at(static_cast<const duckdb_string_t*>(lists[kind].child.data), at);
                        // A string is stored as its 64-bit hash, and its text goes into the
                        // dictionary of string column j. Equal hashes with different texts set
                        // `collision`, because the lane alone could not tell the two apart.
                        const std::uint64_t h = hash64(text.data(), text.size());
                        row[lane] = static_cast<std::int64_t>(h);
                        buf.note_string(j, h, text.data(), text.size(), collision);
                    } else {
                        // Copies the 8 bytes unchanged for both BIGINT and DOUBLE. A double
                        // therefore keeps its bit pattern and is not converted;
                        // finish_upload_columns later declares those lanes F64.
                        row[lane] = lists[kind].child.at<std::int64_t>(at);
                    }
                }
            }
            // Chunk bookkeeping: one record per run of rows of this call in this segment.
            if (buf.chunks.empty() || buf.chunks.back()->token != token || buf.chunks.back()->segment.get() != &seg) {
                // A record stands for consecutive rows of one segment, so the start row and a
                // count describe it fully. The shared pointer to the segment keeps the row data
                // alive as long as the record exists.
                auto rec = std::make_shared<ChunkRec>();
                rec->first_id = rec->last_id = id;
                rec->segment = buf.current;
                rec->seg_row = seg_row;
                rec->token = token;
                buf.chunks.push_back(rec);
            } else if (id <= buf.chunks.back()->last_id) {
                // Ids must rise strictly within a record. An equal id counts as unordered too,
                // which sends the upload through place_rows, where duplicates are reported. Ids 4,
                // 7, 7 and 4, 7, 5 both set the flag.
                buf.unordered = true;
            }
            buf.chunks.back()->last_id = id;
            ++buf.chunks.back()->rows;
            // Raised once the row is complete and counted, so the error stops the statement
            // without leaving the record and rows_seen at odds.
            if (collision)
                throw std::runtime_error(fn + ": two different strings hash alike (64-bit collision) \u2014 this column "
                                              "cannot be resident; the statement runs native");
            // The bytes really used by this row, as opposed to the worst case reserved for the
            // chunk; a narrow row uses less than widest * 8.
            buf.bytes += c * 8;
            chunk.wrote(c * 8);
        }
    } catch (const std::exception& e) {
        note_upload_failure();
        duckdb_aggregate_function_set_error(info, e.what());
    } catch (...) {
        note_upload_failure();
        duckdb_aggregate_function_set_error(info, (fn + ": unknown error").c_str());
    }
}

void columns_finalize(duckdb_function_info info, duckdb_aggregate_state* states, duckdb_vector result, idx_t count,
                      idx_t offset) {
    // The shared finalize code walks the states and is given finish_upload_columns as the step
    // that turns one buffer into stored columns.
    finalize_exact_layout(info, states, result, count, offset, "gpu_upload_columns", finish_upload_columns);
}

// Runs fn(t, begin, end) on T threads over [0, n) in equal contiguous slices.
template <class Fn>
void in_slices(std::uint64_t n, unsigned threads, Fn&& fn) {
    // Rounded up, so the slices cover all of n. For n = 10 and 4 threads the slice is 3, giving
    // [0,3), [3,6), [6,9) and [9,10). Equal arguments give equal boundaries in each call, which
    // place_rows relies on when it counts in one pass and writes in the next.
    const std::uint64_t slice = (n + threads - 1) / std::max(1u, threads);
    std::vector<std::thread> pool;
    std::exception_ptr error;
    std::mutex error_mu;
    for (unsigned t = 0; t < threads; ++t) {
        // Both ends are capped at n, so with few items the last threads get an empty range. For n
        // = 5 and 4 threads the last range is [5,5). fn still runs for it and must cope with begin
        // == end.
        const std::uint64_t begin = std::min<std::uint64_t>(n, t * slice), end = std::min<std::uint64_t>(n, begin + slice);
        pool.emplace_back([&, t, begin, end] {
            // An exception that left a thread's function would end the process, so it is caught
            // here. The first one stored is kept and later ones are dropped.
            try {
                fn(t, begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mu);
                if (!error) error = std::current_exception();
            }
        });
    }
    // All threads are joined before the rethrow, because they hold references to locals of this
    // call and of the caller.
    for (std::thread& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

std::string pool_parenthesis() {
    return " (gpu_upload buffers exceed the pool cap; raise TAVIX_UPLOAD_POOL_MAX_MB if intentional \u2014 note "
           "gpu_upload inside a window frame buffers quadratically and is almost never what you want)";
}

// Puts the buffered rows into ascending row-id order in new segments.
std::vector<std::shared_ptr<Segment>> place_rows(const std::vector<std::shared_ptr<ChunkRec>>& recs, std::uint64_t rows,
                                                 std::uint64_t c, const std::string& fn, PoolCharge& charge) {
    // Below 2^32 rows, a row index fits the low half of a packed position, and index + 1 fits the
    // 32-bit slots used further down.
    if (rows >= (std::uint64_t{1} << 32))
        throw std::runtime_error(fn + ": " + std::to_string(rows) + " rows is above the placed path's limit of 2^32 rows");
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // One thread per started block of 65536 rows, up to the hardware count: 200000 rows ask for
    // 200000 / 65536 + 1 = 4 threads.
    const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(rows / 65536 + 1, hw));
    auto reserve = [&](std::uint64_t bytes, const char* what) {
        // The charge is added after the reservation succeeded, so a refused request is not given
        // back later. The caller owns `charge`, which also covers reservations made before a
        // throw.
        if (!reserve_upload_bytes(bytes, true)) throw std::runtime_error(fn + ": out of buffer memory " + what + pool_parenthesis());
        charge.add(bytes);
    };
    // 24 bytes per row: 16 for its (id, position) pair and 8 for its entry in `order`.
    reserve(rows * 24, "ordering the rows by row id");

    // Segments numbered by first appearance; each record's first output pair.
    std::vector<const Segment*> segs;
    std::vector<std::uint64_t> seg_of(recs.size()), start(recs.size());
    std::uint64_t total = 0;
    for (size_t r = 0; r < recs.size(); ++r) {
        auto it = std::find(segs.begin(), segs.end(), recs[r]->segment.get());
        seg_of[r] = static_cast<std::uint64_t>(it - segs.begin());
        if (it == segs.end()) segs.push_back(recs[r]->segment.get());
        // A running total gives each record its own range in `pairs`, so the threads can fill it
        // without locking. Records of 3, 5 and 2 rows start at 0, 3 and 8.
        start[r] = total;
        total += recs[r]->rows;
    }
    std::vector<std::pair<std::int64_t, std::uint64_t>> pairs(rows);
    // One minimum and maximum per thread, to avoid sharing. A thread with an empty slice leaves
    // the extreme start values, which do not affect the final minimum and maximum.
    std::vector<std::int64_t> mins(threads, INT64_MAX), maxs(threads, INT64_MIN);
    in_slices(recs.size(), threads, [&](unsigned t, std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) {
            const ChunkRec& rec = *recs[r];
            for (std::uint64_t k = 0; k < rec.rows; ++k) {
                const std::uint64_t seg_row = rec.seg_row + k;
                const std::int64_t id = rec.segment->data[seg_row * c];
                // The position packs the segment number into the high 32 bits and the row within
                // it into the low 32. Segment 2, row 7 becomes (2 << 32) | 7.
                pairs[start[r] + k] = {id, (seg_of[r] << 32) | seg_row};
                mins[t] = std::min(mins[t], id);
                maxs[t] = std::max(maxs[t], id);
            }
        }
    });
    const std::int64_t mn = *std::min_element(mins.begin(), mins.end());
    const std::int64_t mx = *std::max_element(maxs.begin(), maxs.end());
    // Computed in 128 bits because the distance between two 64-bit ids can exceed a signed 64-bit
    // value; ids from INT64_MIN to INT64_MAX span 2^64.
    const unsigned __int128 span = static_cast<unsigned __int128>(static_cast<__int128>(mx) - mn) + 1;

    std::vector<std::uint64_t> order(rows);
    // Widely spread ids are sorted; closely spaced ones are ranked through a table with one slot
    // per possible id, which needs no comparison sort. For 1000 rows the table is used up to a
    // span of 6096, and from 6097 the pairs are sorted. The limit keeps the table's size
    // proportional to the row count.
    if (static_cast<unsigned __int128>(2 * rows + 4096) < span) {
        std::sort(pairs.begin(), pairs.end());
        for (std::uint64_t i = 0; i < rows; ++i) {
            // After sorting, equal ids are neighbours, so comparing each pair with the one before
            // finds any duplicate.
            if (i > 0 && pairs[i].first == pairs[i - 1].first)
                throw std::runtime_error(fn + ": duplicate row id " + std::to_string(pairs[i].first) + " in the upload");
            order[i] = pairs[i].second;
        }
    } else {
        const std::uint64_t slots_n = static_cast<std::uint64_t>(span);
        reserve(slots_n * 4, "ordering the rows by row id");
        // Slot id - mn holds the pair's index plus one, and 0 means that no row has this id. Ids
        // 7, 5, 9 give mn = 5 and slots 2, 0, 1, 0, 3; reading the non-zero slots from left to
        // right yields pairs 1, 0, 2, which are the ids 5, 7, 9.
        std::vector<std::uint32_t> slots(slots_n, 0);
        in_slices(rows, threads, [&](unsigned, std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) slots[static_cast<std::uint64_t>(pairs[i].first - mn)] = static_cast<std::uint32_t>(i + 1);
        });
        std::vector<std::int64_t> bad(threads, 0);
        std::vector<char> has_bad(threads, 0);
        // Each row looks up its own slot again. Finding another index there means that another row
        // has the same id. Every thread stops at its first such row, and the error is raised on
        // the calling thread after the join.
        in_slices(rows, threads, [&](unsigned t, std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e && !has_bad[t]; ++i)
                if (slots[static_cast<std::uint64_t>(pairs[i].first - mn)] != i + 1) {
                    has_bad[t] = 1;
                    bad[t] = pairs[i].first;
                }
        });
        for (unsigned t = 0; t < threads; ++t)
            if (has_bad[t]) throw std::runtime_error(fn + ": duplicate row id " + std::to_string(bad[t]) + " in the upload");
        // The table is compacted in two passes: count the used slots per slice, then let each
        // thread write from its own offset. Counts 3, 0, 4 give offsets 0, 3, 3. The second pass
        // must use the same slot count and thread count, or the offsets would not fit its slices.
        std::vector<std::uint64_t> counts(threads, 0);
        in_slices(slots_n, threads, [&](unsigned t, std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) counts[t] += slots[i] != 0;
        });
        std::vector<std::uint64_t> offsets(threads, 0);
        std::uint64_t sum = 0;
        for (unsigned t = 0; t < threads; ++t) offsets[t] = sum, sum += counts[t];
        // Each row must own exactly one used slot. With fewer used slots than rows, the end of
        // `order` would stay zero and repeat row 0 of segment 0.
        if (sum != rows) throw std::runtime_error(fn + ": row-id ranking lost rows");
        in_slices(slots_n, threads, [&](unsigned t, std::uint64_t b, std::uint64_t e) {
            std::uint64_t at = offsets[t];
            for (std::uint64_t i = b; i < e; ++i)
                if (slots[i] != 0) order[at++] = pairs[slots[i] - 1].second;
        });
    }

    // Copy every row once into new segments, in parallel by segment.
    const std::uint64_t per_seg = Segment::kLanes / c;
    // Rows are not split across segments, so lanes left over at a segment's end stay unused. If a
    // segment takes 1000 rows, 2500 rows need 3 segments, the last holding 500.
    const std::uint64_t k = (rows + per_seg - 1) / per_seg;
    // Charged by whole segments, since each one is allocated at full size even when the last is
    // partly filled.
    reserve(k * Segment::kLanes * 8, "placing the rows by row id");
    std::vector<std::shared_ptr<Segment>> out(k);
    for (auto& s : out) s = std::make_shared<Segment>();
    // With n equal to the thread count every thread gets one call, and its range is ignored.
    // Thread t takes segments t, t + threads and so on. Each new segment has a single writer, so
    // its data and null masks need no lock.
    in_slices(threads, threads, [&](unsigned t, std::uint64_t, std::uint64_t) {
        for (std::uint64_t g = t; g < k; g += threads) {
            Segment& dst = *out[g];
            const std::uint64_t first = g * per_seg, last = std::min(rows, first + per_seg);
            for (std::uint64_t o = first; o < last; ++o) {
                // Unpacks the position made above: the high half picks the source segment, the low
                // half the row in it.
                const Segment& src = *segs[order[o] >> 32];
                const std::uint64_t src_row = order[o] & 0xffffffffu;
                const std::uint64_t dst_row = o - first;
                std::copy_n(src.data + src_row * c, c, dst.data + dst_row * c);
                // Nulls live in masks beside the data, so copying the lanes alone would turn them
                // into plain zeros. The mark is set again under the row's new number.
                for (std::uint64_t lane = 0; lane < c; ++lane)
                    if (!src.lane_valid(src_row, lane)) dst.mark_lane_null(dst_row, lane, c);
            }
            // Counted in lanes, not rows; finish_upload_columns divides by c to get the row count
            // back.
            dst.used = (last - first) * c;
        }
    });
    return out;
}

// Empty pieces are kept, so positions stay aligned with lanes: `a,,b` gives three names. The
// result has at least one element, since text without a comma is returned whole.
std::vector<std::string> split_names(const std::string& columns) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = columns.find(',', start);
        out.push_back(columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

} // namespace

// Turns a filled buffer into columns of a table store. It orders the rows by id, in place if the
// records allow it and through place_rows otherwise, uploads them as spans, and then publishes the
// columns under ctx.mu. The upload itself runs without that lock, which is why invalidation is
// checked afterwards. Returns the number of rows; throws if anything does not add up.
std::uint64_t finish_upload_columns(ResidentContext& ctx, UploadBuf& buf, const std::string& fn) {
    const std::uint64_t c = buf.exact_lanes;
    // One lane would be the row id alone, which is not stored as a column.
    if (c < 2) throw std::runtime_error(fn + ": no columns to upload");
    const std::vector<std::string> names = split_names(buf.fields.columns);
    // The tag names the lanes without the row id, hence c - 1. Names are matched to lanes purely
    // by position, so a differing count would attach them to the wrong data.
    if (names.size() != c - 1)
        throw std::runtime_error(fn + ": the tag names " + std::to_string(names.size()) + " lanes but " +
                                 std::to_string(c - 1) + " were uploaded");
    // A copy of the pointers, so sorting leaves the buffer's own list as it was.
    std::vector<std::shared_ptr<ChunkRec>> recs = buf.chunks;
    bool place = buf.unordered;
    if (!place) {
        // Ids already rise within each record, so if the sorted records do not overlap either, all
        // rows are in order and no row has to be copied. Records 1..100 and 101..200 pass. With
        // 1..100 and 100..200 the shared id 100 forces place_rows, which reports the duplicate.
        std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a->first_id < b->first_id; });
        for (size_t r = 1; r < recs.size() && !place; ++r) place = recs[r]->first_id <= recs[r - 1]->last_id;
    }
    std::uint64_t rows = 0;
    for (const auto& r : recs) rows += r->rows;
    if (rows != buf.rows_seen) throw std::runtime_error(fn + ": chunk bookkeeping lost rows");

    PoolCharge temporary; // every temporary reservation, returned at the end
    std::vector<std::shared_ptr<Segment>> placed;
    // The spans hold raw pointers into these vectors and into the segments, so `bitmaps`, `placed`
    // and `recs` have to stay alive until upload_rows_exact returns.
    std::vector<std::vector<const std::uint64_t*>> bitmaps;
    std::vector<tavix::Aggregator::RowSpan> spans;
    auto bitmaps_of = [&](const Segment& seg) {
        // One entry per lane; a null pointer means that no null was recorded for it. null_masks
        // may have fewer entries than c, hence the second bound.
        std::vector<const std::uint64_t*> b(c, nullptr);
        for (std::uint64_t l = 0; l < c && l < seg.null_masks.size(); ++l)
            if (!seg.null_masks[l].empty()) b[l] = seg.null_masks[l].data();
        return b;
    };
    double order_ms = 0.0;
    if (!place) {
        bitmaps.reserve(recs.size());
        std::uint64_t dest = 0;
        for (const auto& r : recs) {
            bitmaps.push_back(bitmaps_of(*r->segment));
            // The data pointer already starts at the record's first row, but the bitmaps cover the
            // whole segment, so seg_row is passed along as the bit offset. `dest` is the row's
            // place in the finished column and grows by each record's rows: 3, 5 and 2 rows go to
            // 0, 3 and 8.
            spans.push_back({r->segment->data + r->seg_row * c, r->rows, c, bitmaps.back().data(), dest, r->seg_row});
            dest += r->rows;
        }
    } else {
        const auto start = Clock::now();
        placed = place_rows(recs, rows, c, fn, temporary);
        order_ms = ms_since(start);
        bitmaps.reserve(placed.size());
        std::uint64_t dest = 0;
        for (const auto& s : placed) {
            bitmaps.push_back(bitmaps_of(*s));
            // A placed segment is used from its first row, so its bit offset is 0.
            spans.push_back({s->data, s->used / c, c, bitmaps.back().data(), dest, 0});
            dest += s->used / c;
        }
    }

    // Lanes start as I64, which suits the row id, the BIGINT lanes and the string hashes; just the
    // middle group becomes F64. With 2 BIGINT, 1 DOUBLE and 1 VARCHAR columns, c is 5 and lane 3
    // is the F64 one.
    std::vector<tavix::Dtype> types(c, tavix::Dtype::I64);
    for (std::uint64_t l = 1 + buf.n_i64; l < 1 + buf.n_i64 + buf.n_f64; ++l) types[l] = tavix::Dtype::F64;
    // Bit j stands for lane j, and names[j - 1] is its name because lane 0 has none. The names
    // `k#a,b` set bit 1, giving 2. The mask has 64 bits, so lanes from 64 on are not marked.
    std::uint64_t key_only = 0;
    for (std::uint64_t j = 1; j < c && j <= 63; ++j)
        if (names[j - 1].size() > 1 && names[j - 1].rfind("k#", 0) == 0) key_only |= std::uint64_t{1} << j;
    const auto upload_start = Clock::now();
    std::vector<std::unique_ptr<tavix::ResidentColumn>> columns;
    {
        // The note is shared state read through a reference, so it must return to 0 even if the
        // upload throws; otherwise the mask could be applied to a later upload with other lanes.
        struct ResetNote {
            ~ResetNote() { tavix::key_only_lanes_note() = 0; }
        } reset_note;
        tavix::key_only_lanes_note() = key_only;
        columns = resident_aggregator(ctx).upload_rows_exact(spans.data(), spans.size(), types.data(), c);
    }
    if (columns.size() != c) throw std::runtime_error(fn + ": upload_rows_exact returned the wrong column count");
    const double upload_ms = ms_since(upload_start);

    const std::string key = store_key(buf.fields);
    std::vector<std::shared_ptr<ResidentSet>> stale_views; // released after the lock
    {
        // Checking for invalidation and publishing happen under one lock, so no invalidation that
        // takes this lock can slip in between. An upload that began before an invalidation of the
        // same key is discarded, since its rows may be older than the table.
        std::lock_guard<std::mutex> lock(ctx.mu);
        if (ctx.invalidated_since_locked(key, buf.start_epoch))
            throw std::runtime_error("TAVIX_UPLOAD_DISCARDED: " + fn + ": upload into '" + key +
                                     "' discarded \u2014 the table was invalidated while the upload ran; run the upload again");
        std::shared_ptr<TableStore>& store = ctx.stores[key];
        // Columns of one store are aligned by row and must have the same length. With an unchanged
        // row count the new columns join the existing store. With another count a new store
        // replaces it, the former columns leave with it, and views built on them go stale.
        if (!store || store->rows != buf.rows_seen) {
            for (auto& [name, set] : ctx.sets)
                if (set->view && set->store_key == key) set->state.store(SetState::Stale);
            store = std::make_shared<TableStore>();
            store->key = key;
            store->catalog = buf.fields.catalog;
            store->schema = buf.fields.schema;
            store->table = buf.fields.table;
            store->table_oid = buf.fields.table_oid;
            store->rows = buf.rows_seen;
            store->epoch = ctx.epoch.load(std::memory_order_acquire);
        }
        const std::int64_t now = wall_clock_us();
        // Starts at 1: the row id has done its work in ordering the rows and is not stored.
        for (std::uint64_t j = 1; j < c; ++j) {
            auto col = std::make_shared<StoreColumn>();
            col->name = names[j - 1];
            col->column = std::move(columns[j]);
            col->is_string = j >= 1 + buf.n_i64 + buf.n_f64;
            if (col->is_string) {
                // Strings are the last group of lanes, so their dictionary number is what remains
                // after the row id and the numeric lanes. In the 2, 1, 1 layout lane 4 gives 4 - 1
                // - 2 - 1 = 0. A column without a dictionary entry gets an empty one. The
                // dictionary is moved out of the buffer, which can therefore be finished just
                // once.
                const std::uint64_t d = j - 1 - buf.n_i64 - buf.n_f64;
                col->dict = std::make_shared<const StringDict>(d < buf.dicts.size() ? std::move(buf.dicts[d]) : StringDict{});
            }
            col->uploaded_at = now;
            col->last_used_at.store(now);
            // A view built on the column this one replaces would answer from the old
            // values: it goes stale and the next access builds it again.
            if (const auto old = store->columns.find(col->name); old != store->columns.end())
                for (auto& [name, set] : ctx.sets)
                    if (set->view && set->store_key == key)
                        for (const auto& used : set->store_columns)
                            if (used == old->second) set->state.store(SetState::Stale);
            // Replaces an older column of that name. The older one stays alive as long as a view
            // still holds it.
            store->columns[col->name] = col;
        }
    }
    if (upload_trace_enabled())
        std::fprintf(stderr, "[tavix upload] %s '%s': rows=%zu lanes=%zu chunks=%zu placed=%d order=%.1f ms upload=%.1f ms (store %s)\n",
                     fn.c_str(), buf.name.c_str(), static_cast<size_t>(rows), static_cast<size_t>(c - 1), recs.size(),
                     place ? 1 : 0, order_ms, upload_ms, key.c_str());
    return rows;
}

// Builds a resident set from stored columns without uploading anything. The caller must hold
// ctx.mu, as `stores` is read and `sets` changed without locking here. A null result means that
// this name cannot be served from a store, for instance because a column is absent; nothing has
// been changed in that case.
std::shared_ptr<ResidentSet> ResidentContext::view_from_store_locked(const std::string& name) {
    if (!is_tag(name)) return nullptr;
    TagFields f;
    if (!parse_tag(name, f).empty()) return nullptr;
    // Tags ending in `store` name uploads and not views, so they are turned away here, as is any
    // other ending except `join` and `global`.
    if (!f.extra.empty() && f.extra != "join" && f.extra != "global") return nullptr;
    auto it = stores.find(store_key(f));
    if (it == stores.end()) return nullptr;
    const TableStore& store = *it->second;
    const std::vector<std::string> names = split_names(f.columns);
    // The first name is the key and the second the value; further names are extra lanes.
    if (names.size() < 2) return nullptr;
    auto stored = [&](const std::string& n) -> std::shared_ptr<StoreColumn> {
        auto c = store.columns.find(n);
        return c == store.columns.end() ? nullptr : c->second;
    };
    auto set = std::make_shared<ResidentSet>();
    std::shared_ptr<StoreColumn> key;
    bool keyless = false;
    // A `global` tag with `-` as its key has no grouping key, but the set still needs a key
    // column. The first named column found in the store fills that place: for `-,-,x` it is x. It
    // must not be a string, and `keyless` marks that its values are not a key.
    if (f.extra == "global" && names[0] == "-") {
        for (size_t i = 1; i < names.size() && !key; ++i)
            if (names[i] != "-") key = stored(names[i]);
        if (!key || key->is_string) return nullptr;
        keyless = true;
    } else {
        // A column stored under the `k#` name is preferred as the key; the plain name is the
        // fallback.
        key = stored("k#" + names[0]);
        if (!key) key = stored(names[0]);
        if (!key) return nullptr;
    }
    std::shared_ptr<StoreColumn> value;
    // `-` means that no value column is wanted. The key column stands in, so that `value` is set
    // in every view.
    if (names[1] == "-") {
        value = key;
    } else {
        value = stored(names[1]);
        if (!value || value->is_string) return nullptr;
    }
    // Lanes are regrouped as BIGINT, DOUBLE, then strings, keeping the tag's order within each
    // group. If the lanes after key and value are a string s and a BIGINT a, the set holds a
    // before s, although its `columns` text still lists s first.
    std::vector<std::shared_ptr<StoreColumn>> i64s, f64s, strs;
    for (size_t i = 2; i < names.size(); ++i) {
        auto c = stored(names[i]);
        if (!c) return nullptr;
        (c->is_string ? strs : c->column->dtype() == tavix::Dtype::F64 ? f64s : i64s).push_back(c);
    }
    set->name = name;
    set->managed = true;
    set->pair = set->exact = set->view = true;
    set->store_key = store.key;
    set->catalog = f.catalog;
    set->schema = f.schema;
    set->table = f.table;
    set->table_oid = f.table_oid;
    set->columns = f.columns;
    set->extra = f.extra;
    set->keyless = keyless;
    set->key = key->column;
    set->value = value->column;
    set->string_key = !keyless && key->is_string;
    if (set->string_key) set->key_dict = key->dict;
    // The source columns are remembered so that an upload replacing one of them can find this view
    // and mark it stale. When the value is `-`, the key is listed twice, which does no harm to
    // that search.
    set->store_columns = {key, value};
    for (auto* group : {&i64s, &f64s, &strs})
        for (const auto& c : *group) {
            set->lanes.push_back(c->column);
            set->store_columns.push_back(c);
            // One dictionary per string lane, in lane order. Strings form the last group, so
            // dictionary i belongs to lane n_i64 + n_f64 + i.
            if (c->is_string) set->lane_dicts.push_back(c->dict);
        }
    set->n_i64_lanes = i64s.size();
    set->n_f64_lanes = f64s.size();
    set->n_str_lanes = strs.size();
    set->rows = set->rows_seen = store.rows;
    // The view carries the epoch of its store and not the current one, because its data is as old
    // as that store.
    set->epoch = store.epoch;
    set->uploaded_at = wall_clock_us();
    set->state.store(SetState::Uploaded);
    // Stored under the full tag, replacing a stale view of the same name.
    sets[name] = set;
    return set;
}

namespace {

void drop_column(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const idx_t n = duckdb_data_chunk_get_size(input);
        duckdb_vector a = duckdb_data_chunk_get_vector(input, 0), b = duckdb_data_chunk_get_vector(input, 1);
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < n; ++row) {
            // A NULL argument yields false rather than NULL or an error.
            if (!value_valid(duckdb_vector_get_validity(a), row) || !value_valid(duckdb_vector_get_validity(b), row)) {
                out[row] = false;
                continue;
            }
            const std::string key = read_name(static_cast<const duckdb_string_t*>(duckdb_vector_get_data(a)), row);
            const std::string column = read_name(static_cast<const duckdb_string_t*>(duckdb_vector_get_data(b)), row);
            // Declared outside the locked block, so that the last references to views, column and
            // store are dropped after ctx.mu is released; freeing them does not hold up other
            // users of the context.
            std::vector<std::shared_ptr<ResidentSet>> removed;
            std::shared_ptr<StoreColumn> gone;
            std::shared_ptr<TableStore> empty_store;
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                auto s = ctx.stores.find(key);
                if (s != ctx.stores.end()) {
                    auto c = s->second->columns.find(column);
                    if (c != s->second->columns.end()) {
                        gone = c->second;
                        s->second->columns.erase(c);
                        for (auto it = ctx.sets.begin(); it != ctx.sets.end();) {
                            const ResidentSet& v = *it->second;
                            // Views are matched by the identity of the column object, so other
                            // views of the same store that do not use this column stay resident.
                            bool uses = v.view && v.store_key == key &&
                                        (v.key == gone->column || v.value == gone->column);
                            for (const auto& lane : v.lanes) uses = uses || (v.view && v.store_key == key && lane == gone->column);
                            if (uses) {
                                // Code that already holds this set keeps its pointer after the
                                // erase, and the state is how it can learn that the set is
                                // outdated.
                                it->second->state.store(SetState::Stale);
                                removed.push_back(std::move(it->second));
                                it = ctx.sets.erase(it);
                            } else {
                                ++it;
                            }
                        }
                        // A store without columns is removed, so the next upload for that key
                        // starts a fresh one, whatever its row count.
                        if (s->second->columns.empty()) {
                            empty_store = std::move(s->second);
                            ctx.stores.erase(s);
                        }
                    }
                }
            }
            out[row] = gone != nullptr;
        }
    });
}

// A copy of one column's figures, so the scan needs no lock and no live column. Zero in
// uploaded_at, last_used_at or width, and Unknown in placement, are shown as NULL.
struct StoreRow {
    std::string store, catalog, schema, table, column, dtype;
    std::int64_t table_oid = 0, rows = 0, bytes = 0, epoch = 0, uploaded_at = 0, last_used_at = 0;
    bool prepared = false;
    std::uint64_t width = 0;
    tavix::ColumnPlacement placement = tavix::ColumnPlacement::Unknown;
};

// State of one scan: the rows fixed at init and the position of the next one to emit.
struct StoreInit {
    std::vector<StoreRow> rows;
    size_t next = 0;
};

void store_bind(duckdb_bind_info info) {
    // The order is a contract with store_main, which writes by position: `store` is vector 0 and
    // `on_gpu` is vector 14. A new column has to be added in both places.
    const std::pair<const char*, duckdb_type> columns[] = {
        {"store", DUCKDB_TYPE_VARCHAR},  {"catalog", DUCKDB_TYPE_VARCHAR},     {"schema", DUCKDB_TYPE_VARCHAR},
        {"table", DUCKDB_TYPE_VARCHAR},  {"table_oid", DUCKDB_TYPE_BIGINT},    {"column", DUCKDB_TYPE_VARCHAR},
        {"dtype", DUCKDB_TYPE_VARCHAR},  {"rows", DUCKDB_TYPE_BIGINT},         {"bytes", DUCKDB_TYPE_BIGINT},
        {"prepared", DUCKDB_TYPE_BOOLEAN}, {"epoch", DUCKDB_TYPE_BIGINT},      {"uploaded_at", DUCKDB_TYPE_TIMESTAMP},
        {"last_used_at", DUCKDB_TYPE_TIMESTAMP}, {"width", DUCKDB_TYPE_BIGINT}, {"on_gpu", DUCKDB_TYPE_BOOLEAN},
    };
    for (const auto& [name, type] : columns) {
        duckdb_logical_type t = duckdb_create_logical_type(type);
        duckdb_bind_add_result_column(info, name, t);
        duckdb_destroy_logical_type(&t);
    }
}

void store_init(duckdb_init_info info) {
    try {
        ResidentContext& ctx = resident_context(duckdb_init_get_extra_info(info));
        auto init = std::make_unique<StoreInit>();
        // Only pointers are collected under the lock; sizes, placement and the rest are read after
        // it. The shared pointers keep a column alive even if it is dropped in the meantime, so
        // the listing may still show it.
        std::vector<std::pair<std::shared_ptr<TableStore>, std::shared_ptr<StoreColumn>>> snapshot;
        {
            std::lock_guard<std::mutex> lock(ctx.mu);
            for (const auto& [key, store] : ctx.stores)
                for (const auto& [name, col] : store->columns) snapshot.emplace_back(store, col);
        }
        for (const auto& [store, col] : snapshot) {
            StoreRow r;
            r.store = store->key;
            r.catalog = store->catalog;
            r.schema = store->schema;
            r.table = store->table;
            r.table_oid = store->table_oid;
            r.column = col->name;
            r.dtype = col->is_string ? "STR" : col->column->dtype() == tavix::Dtype::F64 ? "F64" : "I64";
            r.rows = static_cast<std::int64_t>(col->column->rows());
            r.bytes = static_cast<std::int64_t>(col->column->resident_bytes());
            r.prepared = col->column->prepared();
            r.epoch = static_cast<std::int64_t>(store->epoch);
            r.uploaded_at = col->uploaded_at;
            r.last_used_at = col->last_used_at.load();
            r.width = tavix::lane_storage_width(*col->column);
            r.placement = tavix::column_placement(*col->column);
            init->rows.push_back(std::move(r));
        }
        // Gives a fixed order by store and then column name, independent of how the maps are
        // ordered.
        std::sort(init->rows.begin(), init->rows.end(), [](const StoreRow& a, const StoreRow& b) {
            return a.store != b.store ? a.store < b.store : a.column < b.column;
        });
        // DuckDB takes ownership and calls the deleter when the scan ends, so the unique_ptr gives
        // the object up here.
        duckdb_init_set_init_data(info, init.release(), [](void* p) { delete static_cast<StoreInit*>(p); });
    } catch (const std::exception& e) {
        duckdb_init_set_error(info, e.what());
    }
}

void store_main(duckdb_function_info info, duckdb_data_chunk output) {
    auto* init = static_cast<StoreInit*>(duckdb_function_get_init_data(info));
    auto vec = [&](idx_t c) { return duckdb_data_chunk_get_vector(output, c); };
    auto i64 = [&](idx_t c, idx_t row, std::int64_t v) { static_cast<std::int64_t*>(duckdb_vector_get_data(vec(c)))[row] = v; };
    idx_t n = 0;
    // DuckDB calls this until it gets an empty chunk, and `next` carries the position between
    // calls. 2048 is DuckDB's standard vector size: 5000 rows come out as 2048, 2048, 904 and
    // finally 0.
    for (; n < 2048 && init->next < init->rows.size(); ++n, ++init->next) {
        const StoreRow& r = init->rows[init->next];
        set_string(vec(0), n, r.store);
        set_string(vec(1), n, r.catalog);
        set_string(vec(2), n, r.schema);
        set_string(vec(3), n, r.table);
        i64(4, n, r.table_oid);
        set_string(vec(5), n, r.column);
        set_string(vec(6), n, r.dtype);
        i64(7, n, r.rows);
        i64(8, n, r.bytes);
        static_cast<bool*>(duckdb_vector_get_data(vec(9)))[n] = r.prepared;
        i64(10, n, r.epoch);
        if (r.uploaded_at != 0) i64(11, n, r.uploaded_at);
        else set_null(vec(11), n);
        if (r.last_used_at != 0) i64(12, n, r.last_used_at);
        else set_null(vec(12), n);
        if (r.width != 0) i64(13, n, static_cast<std::int64_t>(r.width));
        else set_null(vec(13), n);
        // True for device placement, false for any other known placement, and NULL when the
        // placement is unknown.
        if (r.placement == tavix::ColumnPlacement::Unknown) set_null(vec(14), n);
        else static_cast<bool*>(duckdb_vector_get_data(vec(14)))[n] = r.placement == tavix::ColumnPlacement::Device;
    }
    duckdb_data_chunk_set_size(output, n);
}

// The child type can be destroyed once the list type exists, since DuckDB keeps its own copy. The
// returned list type belongs to the caller.
duckdb_logical_type list_of(duckdb_type child) {
    duckdb_logical_type c = duckdb_create_logical_type(child);
    duckdb_logical_type list = duckdb_create_list_type(c);
    duckdb_destroy_logical_type(&c);
    return list;
}

} // namespace

void register_column_store(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    // The parameter order must match the vector numbers in columns_update: name 0, row id 1, then
    // the BIGINT, DOUBLE and VARCHAR lists at 2 to 4.
    duckdb_aggregate_function f = new_upload_function(
        "gpu_upload_columns", context,
        {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR), duckdb_create_logical_type(DUCKDB_TYPE_BIGINT),
         list_of(DUCKDB_TYPE_BIGINT), list_of(DUCKDB_TYPE_DOUBLE), list_of(DUCKDB_TYPE_VARCHAR)},
        columns_update, columns_finalize);
    const duckdb_state state = duckdb_register_aggregate_function(connection, f);
    // Destroyed before the result is checked, so that it is released on the failure path as well.
    duckdb_destroy_aggregate_function(&f);
    if (state == DuckDBError) throw std::runtime_error("gpu_upload_columns registration failed");
}

void register_drop_column(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    register_scalar(connection, "gpu_drop_column", drop_column, DUCKDB_TYPE_BOOLEAN,
                    {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR}, context);
}

void register_store_columns_table(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    duckdb_table_function f = duckdb_create_table_function();
    duckdb_table_function_set_name(f, "gpu_store_columns");
    // The context travels as extra info together with its destroy callback, and store_init gets it
    // back from there.
    duckdb_table_function_set_extra_info(f, resident_extra_info(context), resident_extra_info_destroy);
    duckdb_table_function_set_bind(f, store_bind);
    duckdb_table_function_set_init(f, store_init);
    duckdb_table_function_set_function(f, store_main);
    const duckdb_state state = duckdb_register_table_function(connection, f);
    duckdb_destroy_table_function(&f);
    if (state == DuckDBError) throw std::runtime_error("gpu_store_columns registration failed");
}

} // namespace tavix_ext
