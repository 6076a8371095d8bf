// The exact uploads: rows kept whole, NULLs included (as 0 with a cleared
// validity bit), with extra BIGINT / DOUBLE / VARCHAR predicate lanes and
// VARCHAR keys stored as 64-bit hashes beside a dictionary of their texts.

#include <stdexcept>

#include "ext/store/exact_uploads.hpp"
#include "ext/host/aggregate_states.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/upload_aggregates.hpp"
#include "ext/store/upload_pool.hpp"
#include "ext/store/upload_publish.hpp"
#include "ext/store/upload_session.hpp"

namespace tavix_ext {

namespace {

UploadState* const* as_states(duckdb_aggregate_state* states) {
    return reinterpret_cast<UploadState* const*>(states);
}

// A hash lane stands in for the text itself, so two texts sharing one hash would compare equal in
// every later predicate or grouping. The update therefore fails with this message instead of
// storing such a row.
const char* const kCollision =
    "gpu_upload_rows_exact: two different strings hash alike (64-bit collision) \u2014 this set cannot be resident; "
    "the statement runs native";

// Marks lane `lane` of the row that starts at `first` NULL in the current segment.
void mark_null(UploadBuf& buf, std::int64_t* first, std::uint64_t lane) {
    // Must run after reserve_lanes has returned `first` and before the next reservation, because
    // the row is located inside buf.current. With 5 lanes per row and `first` 15 lanes past
    // seg.data, the row index is 15 / 5 = 3. buf.exact_lanes must already be set, since it is the
    // divisor.
    Segment& seg = *buf.current;
    const std::uint64_t c = buf.exact_lanes;
    seg.mark_lane_null(static_cast<std::uint64_t>(first - seg.data) / c, lane, c);
    first[lane] = 0;
}

// One value per SQL overload, used as a template argument. Pair has no lists, Rows5 takes BIGINT
// and DOUBLE lists, Rows6 adds a VARCHAR list, and RowsStringKey has that list and a VARCHAR key
// as well.
enum class Form { Pair, Rows5, Rows6, RowsStringKey };

// Takes one input chunk: reserves for its widest row, then writes each row as 8-byte lanes in the
// order key, value, BIGINTs, DOUBLEs, string hashes. The first row of a state fixes its name and
// lane layout, and later rows must match both. An exception ends the chunk and becomes the
// aggregate's error.
template <Form F>
void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* raw_states) {
    const std::string fn = F == Form::Pair ? "gpu_upload_pair_exact" : "gpu_upload_rows_exact";
    constexpr bool has_lists = F != Form::Pair;
    constexpr bool has_strings = F == Form::Rows6 || F == Form::RowsStringKey;
    constexpr bool string_key = F == Form::RowsStringKey;
    try {
        ResidentContext& ctx = resident_context(duckdb_aggregate_function_get_extra_info(info));
        const idx_t n = duckdb_data_chunk_get_size(input);
        UploadState* const* states = as_states(raw_states);
        // The size test comes first because states[0] is read only when there is at least one row.
        if (n == 0 || !tagged(states[0])) return;
        const bool per_row = states_per_row(raw_states, n); // before anything is reserved
        const Column names(duckdb_data_chunk_get_vector(input, 0));
        const Column keys(duckdb_data_chunk_get_vector(input, 1));
        const Column vals(duckdb_data_chunk_get_vector(input, 2));
        // These stay default-constructed where the overload has no such argument, so every use
        // below is guarded by has_lists or has_strings.
        ListColumn ints, doubles, strings;
        if (has_lists) {
            ints = ListColumn(duckdb_data_chunk_get_vector(input, 3));
            doubles = ListColumn(duckdb_data_chunk_get_vector(input, 4));
        }
        if (has_strings) strings = ListColumn(duckdb_data_chunk_get_vector(input, 5));

        // Reserve for the widest row of the chunk.
        std::uint64_t widest = 2;
        if (has_lists) {
            for (idx_t i = 0; i < n; ++i) {
                // The key and the value take two lanes. The entry of a NULL list is not read here;
                // the row loop refuses that row with its own message.
                std::uint64_t w = 2;
                if (ints.list.valid(i)) w += ints.entry(i).length;
                if (doubles.list.valid(i)) w += doubles.entry(i).length;
                if (has_strings && strings.list.valid(i)) w += strings.entry(i).length;
                widest = std::max(widest, w);
            }
        }
        // An upper bound, as each row is charged at the widest width: 2048 rows of at most 5 lanes
        // reserve 2048 * 5 * 8 = 81920 bytes. What is really stored is reported through
        // chunk.wrote.
        const std::uint64_t reserved = n * widest * 8;
        BufferUse first;
        ChunkReservation chunk = reserve_chunk(first, states[0], tavix::Dtype::I64, reserved, true, fn);

        BufferUse use;
        for (idx_t i = 0; i < n; ++i) {
            UploadState* s = per_row ? states[i] : states[0];
            if (!tagged(s)) continue;
            UploadBuf& buf = state_buf(s, tavix::Dtype::I64);
            use.hold(buf);
            buf.exact_pool = true;
            // Counted before the checks below, so a row that is then refused is included.
            ++buf.rows_seen;
            if (!names.valid(i)) throw std::runtime_error(fn + ": name may not be NULL");
            if (has_lists && (!ints.list.valid(i) || !doubles.list.valid(i) || (has_strings && !strings.list.valid(i))))
                throw std::runtime_error(fn + ": the predicate lists may not be NULL (use [] for none)");
            const std::string_view name = string_at(static_cast<const duckdb_string_t*>(names.data), i);
            // The first row names the buffer and later rows are only compared with it, so one
            // aggregate cannot mix two sets.
            if (buf.has_name) {
                if (name != buf.name)
                    throw std::runtime_error(fn + ": one aggregate received two different names ('" + buf.name +
                                             "' and '" + std::string(name) + "') \u2014 use a constant name");
            } else {
                std::string error;
                if (!set_buf_name(ctx, buf, name, fn, error)) throw std::runtime_error(error);
            }

            const std::uint64_t n_i64 = has_lists ? ints.entry(i).length : 0;
            const std::uint64_t n_f64 = has_lists ? doubles.entry(i).length : 0;
            const std::uint64_t n_str = has_strings ? strings.entry(i).length : 0;
            // Zero means no layout yet, since a fixed layout has at least the two lanes of key and
            // value. Lists of 2 BIGINTs, 1 DOUBLE and 1 VARCHAR give 2 + 2 + 1 + 1 = 6 lanes.
            if (buf.exact_lanes == 0) {
                // The three counts are kept beside their sum because the sum alone is not enough:
                // lists of 2/1 and 1/2 both need 5 lanes but place their columns differently.
                buf.n_i64 = n_i64;
                buf.n_f64 = n_f64;
                buf.n_str = n_str;
                buf.string_key = string_key;
                buf.exact_lanes = 2 + n_i64 + n_f64 + n_str;
                // A row is written through one pointer and its NULL bits belong to one segment, so
                // it may not be wider than a segment.
                if (buf.exact_lanes > Segment::kLanes)
                    throw std::runtime_error(fn + ": a row needs more lanes than one buffer segment holds");
            } else if (buf.n_i64 != n_i64 || buf.n_f64 != n_f64 || buf.n_str != n_str) {
                if (F == Form::Rows5)
                    throw std::runtime_error(fn + ": predicate list length changed between rows (" +
                                             std::to_string(buf.n_i64) + "/" + std::to_string(buf.n_f64) + " then " +
                                             std::to_string(n_i64) + "/" + std::to_string(n_f64) +
                                             ") \u2014 every row must carry the same columns");
                throw std::runtime_error(fn +
                                         ": predicate list length changed between rows \u2014 every row must carry "
                                         "the same columns");
            }

            std::int64_t* row = buf.reserve_lanes(buf.exact_lanes);
            // Shared by all note_string calls of the row and tested once after its last lane,
            // before the row's bytes are counted.
            bool collision = false;
            // Lane 0: the key, or the hash of its text (noted in dictionary 0).
            if (!keys.valid(i)) {
                mark_null(buf, row, 0);
            } else if (string_key) {
                const std::string_view text = string_at(static_cast<const duckdb_string_t*>(keys.data), i);
                const std::uint64_t h = hash64(text.data(), text.size());
                // The hash keeps its 64 bits and is only viewed as signed. Equality of texts
                // carries over to the lanes, but their sort order does not.
                row[0] = static_cast<std::int64_t>(h);
                buf.note_string(0, h, text.data(), text.size(), collision);
            } else {
                row[0] = keys.at<std::int64_t>(i);
            }
            if (vals.valid(i)) row[1] = vals.at<std::int64_t>(i);
            else mark_null(buf, row, 1);
            // Runs on across the copy_list calls, which capture it by reference, so their order
            // defines the layout. With 2 BIGINTs, 1 DOUBLE and 1 VARCHAR the lanes are 2 and 3,
            // then 4, then 5.
            std::uint64_t lane = 2;
            auto copy_list = [&](const ListColumn& list, std::uint64_t count, bool hashed, std::uint64_t dict_base) {
                const duckdb_list_entry e = list.entry(i);
                for (std::uint64_t j = 0; j < count; ++j, ++lane) {
                    // List elements of all rows lie in one child vector, so an entry with offset 6
                    // finds its second element (j = 1) at child row 7.
                    const std::uint64_t at = e.offset + j;
                    if (!list.child.valid(at)) {
                        mark_null(buf, row, lane);
                    } else if (hashed) {
                        const std::string_view text = string_at(static_cast<const duckdb_string_t*>(list.child.data), at);
                        const std::uint64_t h = hash64(text.data(), text.size());
                        row[lane] = static_cast<std::int64_t>(h);
                        buf.note_string(dict_base + j, h, text.data(), text.size(), collision);
                    } else {
                        row[lane] = list.child.at<std::int64_t>(at); // doubles as their bits
                    }
                }
            };
            if (has_lists) {
                copy_list(ints, n_i64, false, 0);
                copy_list(doubles, n_f64, false, 0);
            }
            // Dictionary 0 belongs to the key when the key is a string, so the list's element j
            // then uses dictionary 1 + j. With a BIGINT key it uses dictionary j.
            if (has_strings) copy_list(strings, n_str, true, string_key ? 1 : 0);
            if (collision) throw std::runtime_error(kCollision);
            // Reached only by complete rows; a row of 5 lanes adds 40 bytes to both the buffer and
            // the chunk reservation.
            buf.bytes += buf.exact_lanes * 8;
            chunk.wrote(buf.exact_lanes * 8);
        }
    } catch (const std::exception& e) {
        // DuckDB calls this through its C interface, which exceptions must not cross, so both
        // handlers turn them into an error on the function info.
        note_upload_failure();
        duckdb_aggregate_function_set_error(info, e.what());
    } catch (...) {
        note_upload_failure();
        duckdb_aggregate_function_set_error(info, (fn + ": unknown error").c_str());
    }
}

// Shares finalize_exact_layout between all forms; only the function name differs, and it matches
// the one update puts in its messages.
template <Form F>
void finalize(duckdb_function_info info, duckdb_aggregate_state* states, duckdb_vector result, idx_t count,
              idx_t offset) {
    finalize_exact_layout(info, states, result, count, offset,
                          F == Form::Pair ? "gpu_upload_pair_exact" : "gpu_upload_rows_exact", finish_upload_exact);
}

// The caller owns the returned type. The child type is only needed while the list type is built,
// so it is destroyed here.
duckdb_logical_type list_of(duckdb_type child) {
    duckdb_logical_type c = duckdb_create_logical_type(child);
    duckdb_logical_type list = duckdb_create_list_type(c);
    duckdb_destroy_logical_type(&c);
    return list;
}

duckdb_logical_type type_of(duckdb_type t) { return duckdb_create_logical_type(t); }

} // namespace

// The argument types listed here must keep the order in which update reads the chunk's vectors:
// name, key, value, BIGINT list, DOUBLE list, VARCHAR list. update reads raw data by that
// position, so a changed type or order would misread memory.
void register_exact_uploads(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    const auto V = DUCKDB_TYPE_VARCHAR, B = DUCKDB_TYPE_BIGINT, D = DUCKDB_TYPE_DOUBLE;
    duckdb_aggregate_function pair = new_upload_function("gpu_upload_pair_exact", context,
                                                         {type_of(V), type_of(B), type_of(B)},
                                                         update<Form::Pair>, finalize<Form::Pair>);
    const duckdb_state registered = duckdb_register_aggregate_function(connection, pair);
    // Destroyed before the result is tested, so the throw below leaks no handle.
    duckdb_destroy_aggregate_function(&pair);
    if (registered == DuckDBError) throw std::runtime_error("gpu_upload_pair_exact registration failed");

    const char* rows = "gpu_upload_rows_exact";
    // The argument count separates the five-argument form from the others, and the type of the
    // key, BIGINT or VARCHAR, separates the two six-argument forms.
    register_upload_set(
        connection, rows,
        {new_upload_function(rows, context, {type_of(V), type_of(B), type_of(B), list_of(B), list_of(D)},
                             update<Form::Rows5>, finalize<Form::Rows5>),
         new_upload_function(rows, context, {type_of(V), type_of(B), type_of(B), list_of(B), list_of(D), list_of(V)},
                             update<Form::Rows6>, finalize<Form::Rows6>),
         new_upload_function(rows, context, {type_of(V), type_of(V), type_of(B), list_of(B), list_of(D), list_of(V)},
                             update<Form::RowsStringKey>, finalize<Form::RowsStringKey>)},
        "gpu_upload_rows_exact overload set assembly failed", "gpu_upload_rows_exact registration failed");
}

} // namespace tavix_ext
