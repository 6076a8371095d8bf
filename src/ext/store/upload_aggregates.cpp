/*
 * Collects the rows of upload aggregates in per-state buffers and, at finalize, appends them to an
 * open session or publishes them as a resident set. DuckDB drives the order: a state is
 * initialized, updated chunk by chunk, possibly combined with other threads' states, finalized and
 * destroyed. Update and combine reserve pool bytes before they add rows. A failure in finalize
 * frees that state's buffer and, through note_upload_failure, dooms the others. The exported
 * helpers let other upload functions reuse the same states, registration and finalize loop.
 */
#include "ext/store/upload_aggregates.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "ext/host/aggregate_states.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/upload_pool.hpp"
#include "ext/store/upload_publish.hpp"
#include "ext/store/upload_session.hpp"

namespace tavix_ext {

namespace {

UploadState* const* as_states(duckdb_aggregate_state* states) {
    // DuckDB's handles are opaque, and each one points to the bytes that upload_init prepared as
    // an UploadState.
    return reinterpret_cast<UploadState* const*>(states);
}

// A failed finalize: its state's buffer goes at once, the statement's others
// with the sweep.
void release_failed(UploadState* s) {
    // Call this from a catch handler: note_upload_failure looks at the exception in flight to
    // decide whether the other buffers must go too.
    release_state_buf(s);
    note_upload_failure();
}

template <class Fn>
void guarded(duckdb_function_info info, const char* fn, Fn&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        // The message goes out unchanged, so it has to name its function already. `fn` is used
        // only for exceptions without a message.
        duckdb_aggregate_function_set_error(info, e.what());
    } catch (...) {
        duckdb_aggregate_function_set_error(info, (std::string(fn) + ": unknown error").c_str());
    }
}

// gpu_upload (one lane per row) and gpu_upload_pair (key, then value).
template <bool Pair, tavix::Dtype D>
void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* raw_states) {
    const std::string fn = Pair ? "gpu_upload_pair" : "gpu_upload";
    const idx_t n = duckdb_data_chunk_get_size(input);
    guarded(info, fn.c_str(), [&] { failing_loudly([&] {
        ResidentContext& ctx = resident_context(duckdb_aggregate_function_get_extra_info(info));
        UploadState* const* states = as_states(raw_states);
        // The size is tested first because an empty chunk may have no states[0] to look at.
        if (n == 0 || !tagged(states[0])) return;
        const bool per_row = states_per_row(raw_states, n); // before anything is reserved
        duckdb_vector name_vec = duckdb_data_chunk_get_vector(input, 0);
        const auto* names = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(name_vec));
        const std::uint64_t* name_valid = duckdb_vector_get_validity(name_vec);
        duckdb_vector key_vec = duckdb_data_chunk_get_vector(input, 1);
        // Without Pair, the key and value vectors are the same input column, and the key's
        // validity is not tested.
        duckdb_vector val_vec = duckdb_data_chunk_get_vector(input, Pair ? 2 : 1);
        const auto* keys = static_cast<const std::int64_t*>(duckdb_vector_get_data(key_vec));
        const std::uint64_t* key_valid = duckdb_vector_get_validity(key_vec);
        // DOUBLE values are copied as their raw 64 bits. The buffer's dtype D records how to read
        // them later.
        const auto* vals = static_cast<const std::int64_t*>(duckdb_vector_get_data(val_vec)); // f64 as bits
        const std::uint64_t* val_valid = duckdb_vector_get_validity(val_vec);

        constexpr std::uint64_t lanes_per_row = Pair ? 2 : 1;
        // This is the most the chunk can need, as if no row were skipped: 2,048 pair rows take
        // 2,048 * 2 * 8 = 32,768 bytes. chunk.wrote() reports below what was really used.
        const std::uint64_t reserved = n * lanes_per_row * 8;
        // `first` is declared before `chunk`, so it is destroyed after it and the first buffer's
        // hold outlasts the reservation.
        BufferUse first;
        ChunkReservation chunk = reserve_chunk(first, states[0], D, reserved, false, fn);
        std::string error;
        // This remembers the last accepted name so that a constant name costs one 16-byte compare
        // per row. Equal bytes mean equal inline text, or the same length and pointer. Unequal
        // bytes prove nothing, since the same long text may sit at two addresses, so such rows
        // take the full text compare.
        const UploadBuf* checked_buf = nullptr; // the name of this row equals that buffer's
        duckdb_string_t checked_raw{};
        BufferUse use;
        for (idx_t i = 0; i < n; ++i) {
            UploadState* s = per_row ? states[i] : states[0];
            if (!tagged(s)) continue;
            UploadBuf& buf = state_buf(s, D);
            use.hold(buf);
            // Counted before the NULL tests, so rows_seen includes skipped rows: 10 rows with 3
            // NULL values give rows_seen 10 and 7 stored rows.
            ++buf.rows_seen;
            // A row without a value is dropped before its name is looked at, so a NULL name on
            // such a row is no error.
            if (!value_valid(val_valid, i) || (Pair && !value_valid(key_valid, i))) continue;
            if (!value_valid(name_valid, i)) {
                error = fn + ": name may not be NULL";
                break;
            }
            const bool same_as_checked =
                checked_buf == &buf && std::memcmp(&names[i], &checked_raw, sizeof(duckdb_string_t)) == 0;
            if (!same_as_checked) {
                const std::string_view name = string_at(names, i);
                if (buf.has_name) {
                    if (name != buf.name) {
                        error = fn + ": one aggregate received two different names ('" + buf.name + "' and '" +
                                std::string(name) + "') \u2014 use a constant name" +
                                (Pair ? "" : ", or GROUP BY the name column");
                        break;
                    }
                } else if (!set_buf_name(ctx, buf, name, fn, error)) {
                    break;
                }
                // The cache is tied to the buffer as well as to the name, because with a state per
                // row the next row may belong to another buffer whose name is not yet checked.
                checked_buf = &buf;
                std::memcpy(&checked_raw, &names[i], sizeof(duckdb_string_t));
            }
            // Lanes are interleaved by row, as key, value, key, value. Finalize relies on this
            // when it divides the lane count by 2.
            std::int64_t* lanes = buf.reserve_lanes(lanes_per_row);
            if (Pair) {
                lanes[0] = keys[i];
                lanes[1] = vals[i];
            } else {
                lanes[0] = vals[i];
            }
            // The buffer's byte count and the reservation must grow by the same amount, or the
            // pool's accounting drifts from what the buffer holds.
            buf.bytes += lanes_per_row * 8;
            chunk.wrote(lanes_per_row * 8);
        }
        if (!error.empty()) throw std::runtime_error(error);
    }); });
}

// What every upload's finalize does per state: NULL for a state without
// rows, a failure for rows a sweep gave back (rather than reading as none),
// then the rows appended to the open session or published as the set; a
// failure frees the state's rows and fails the statement. `rows_of(buf)` is
// the buffer's row count (0 for none) and `publish(ctx, buf)` publishes it.
template <class RowsOf, class Publish>
void finalize_uploads(duckdb_function_info info, duckdb_aggregate_state* raw_states, duckdb_vector result,
                      idx_t count, idx_t offset, const std::string& fn, bool pair, bool exact,
                      RowsOf&& rows_of, Publish&& publish) {
    UploadState* const* states = as_states(raw_states);
    auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(result));
    ResidentContext* ctx = nullptr;
    try {
        // The context is resolved once, outside the per-state handling, as no state has to be
        // released if this fails.
        ctx = &resident_context(duckdb_aggregate_function_get_extra_info(info));
    } catch (const std::exception& e) {
        duckdb_aggregate_function_set_error(info, e.what());
        return;
    }
    for (idx_t i = 0; i < count; ++i) {
        UploadState* s = states[i];
        const idx_t row = offset + i;
        try {
            if (!tagged(s) || s->id == 0 || s->buf == nullptr) {
                // Result rows are written from `offset` on, so the vector index is offset + i
                // while the state index stays i.
                out[row] = 0;
                set_null(result, row);
                continue;
            }
            UploadBuf& buf = *s->buf;
            BufferUse use;
            // The hold is taken before the sweep check and lasts through publishing. If something
            // throws, `use` is destroyed before the catch block runs, so release_failed works on a
            // buffer that this loop no longer holds.
            use.hold(buf);
            check_not_swept(buf, fn);
            const std::uint64_t rows = rows_of(buf);
            if (rows == 0) {
                out[row] = 0;
                set_null(result, row);
                continue;
            }
            // With an open session the result is the number of rows this state added, not the
            // session's total. Otherwise it is what publishing returns.
            if (session_append(*ctx, buf, pair, buf.dtype, fn, exact))
                out[row] = static_cast<std::int64_t>(rows);
            else
                out[row] = static_cast<std::int64_t>(publish(*ctx, buf));
        } catch (const std::exception& e) {
            release_failed(s);
            duckdb_aggregate_function_set_error(info, (fn + " failed: " + e.what()).c_str());
            // The first failure ends the loop, as the statement is lost anyway. The states after
            // it are not finalized, and their memory is left to the sweep and to upload_destroy.
            return;
        } catch (...) {
            release_failed(s);
            duckdb_aggregate_function_set_error(info, (fn + " failed: unknown error").c_str());
            return;
        }
    }
}

template <bool Pair>
void finalize(duckdb_function_info info, duckdb_aggregate_state* raw_states, duckdb_vector result, idx_t count,
              idx_t offset) {
    const std::string fn = Pair ? "gpu_upload_pair" : "gpu_upload";
    finalize_uploads(
        info, raw_states, result, count, offset, fn, Pair, false,
        [](const UploadBuf& buf) { return buf.lane_count() / (Pair ? 2 : 1); },
        [&](ResidentContext& ctx, UploadBuf& buf) { return finish_upload(ctx, buf, Pair, buf.dtype, fn); });
}

duckdb_aggregate_function make_upload(const char* name, const std::shared_ptr<ResidentContext>& context,
                                      std::initializer_list<duckdb_type> parameters, duckdb_aggregate_update_t update_fn,
                                      duckdb_aggregate_finalize_t finalize_fn) {
    std::vector<duckdb_logical_type> types;
    // The types created here are destroyed by new_upload_function, which takes them over.
    for (duckdb_type t : parameters) types.push_back(duckdb_create_logical_type(t));
    return new_upload_function(name, context, std::move(types), update_fn, finalize_fn);
}

void register_set(duckdb_connection connection, const char* name, duckdb_aggregate_function a,
                  duckdb_aggregate_function b, const std::string& assembly_error, const std::string& register_error) {
    register_upload_set(connection, name, {a, b}, assembly_error, register_error);
}

// Moves each source state's rows into its target; throws on a mismatch or
// when the pool cannot take the merged copy.
void merge_states(UploadState* const* src_states, UploadState* const* dst_states, idx_t count) {
    for (idx_t i = 0; i < count; ++i) {
        UploadState* src = src_states[i];
        UploadState* dst = dst_states[i];
        // A source without rows has nothing to give. The src == dst test keeps a state from
        // appending its own segments to itself.
        if (!tagged(src) || !tagged(dst) || src->id == 0 || src->buf == nullptr || src == dst) continue;
        UploadBuf& from = *src->buf;
        // The target's buffer is requested with the source's dtype, since a target that has not
        // seen a row has none of its own yet.
        UploadBuf& to = state_buf(dst, from.dtype);
        BufferUse from_use, to_use;
        from_use.hold(from);
        to_use.hold(to);
        to.swept = to.swept || from.swept; // rows of a swept source are gone from the merge too
        // The name, its parsed tag fields and the start epoch belong together, so a nameless
        // target takes all of them from the source.
        if (!to.has_name && from.has_name) {
            to.name = from.name;
            to.has_name = true;
            to.tagged = from.tagged;
            to.fields = from.fields;
            to.start_epoch = from.start_epoch;
        }
        // An exact_lanes of 0 means that no row has fixed the layout yet. Once both sides have one
        // they must agree, because the merged lanes are later cut into rows with a single stride,
        // and a second width would shift each row behind it.
        if (from.exact_lanes != 0) {
            if (to.exact_lanes != 0) {
                if (to.n_i64 != from.n_i64 || to.n_f64 != from.n_f64 || to.n_str != from.n_str ||
                    to.string_key != from.string_key)
                    throw std::runtime_error(
                        "gpu_upload_rows_exact: combine merged two different predicate list lengths \u2014 the "
                        "lists must have the same length on every row");
            } else {
                to.exact_lanes = from.exact_lanes;
                to.n_i64 = from.n_i64;
                to.n_f64 = from.n_f64;
                to.n_str = from.n_str;
                to.string_key = from.string_key;
                to.exact_pool = from.exact_pool;
            }
        }
        if (!from.dicts.empty()) {
            bool collision = false;
            for (size_t d = 0; d < from.dicts.size(); ++d)
                for (const auto& [hash, text] : from.dicts[d]) to.note_string(d, hash, text.data(), text.size(), collision);
            if (collision)
                throw std::runtime_error(
                    "gpu_upload_rows_exact: two different strings hash alike (64-bit collision) \u2014 this set "
                    "cannot be resident; the statement runs native");
        } else if (to.has_name && from.has_name) {
            if (to.name != from.name)
                throw std::runtime_error("gpu_upload: combine merged two different names ('" + to.name + "' and '" +
                                         from.name + "')");
            to.start_epoch = std::min(to.start_epoch, from.start_epoch);
        }
        const std::uint64_t lanes = from.lane_count();
        // The source's byte count is left as it is, so the target needs a reservation of its own:
        // 1,000 pair rows are 2,000 lanes, or 16,000 bytes. Reserving comes before the target's
        // counts and segments change, so a full pool leaves those untouched.
        if (!reserve_upload_bytes(lanes * 8, to.exact_pool || from.exact_pool))
            throw std::runtime_error(out_of_buffer_memory("gpu_upload"));
        to.bytes += lanes * 8;
        to.rows_seen += from.rows_seen;
        for (const SegView& v : from.all_views()) to.segments.push_back(v);
        if (from.columns_mode) {
            to.columns_mode = true;
            // One source that arrived out of order is enough to mark the whole merge as unordered,
            // and later merges cannot clear the mark.
            to.unordered = to.unordered || from.unordered;
            to.chunks.insert(to.chunks.end(), from.chunks.begin(), from.chunks.end());
        }
    }
}

} // namespace

void register_upload_set(duckdb_connection connection, const char* name,
                         std::vector<duckdb_aggregate_function> overloads, const std::string& assembly_error,
                         const std::string& register_error) {
    // Takes over the overloads: each one is destroyed here, whether or not registration succeeds,
    // so callers must not use them afterwards.
    duckdb_aggregate_function_set set = duckdb_create_aggregate_function_set(name);
    bool failed = false;
    for (duckdb_aggregate_function& f : overloads) {
        // The call stands to the left of `|| failed`, so it still runs after an earlier failure.
        // The other way round, short-circuiting would skip it.
        failed = duckdb_add_aggregate_function_to_set(set, f) == DuckDBError || failed;
        duckdb_destroy_aggregate_function(&f);
    }
    if (failed) {
        duckdb_destroy_aggregate_function_set(&set);
        throw std::runtime_error(assembly_error);
    }
    const duckdb_state registered = duckdb_register_aggregate_function_set(connection, set);
    // The set is destroyed before the result is tested, so the throw below cannot leak it. DuckDB
    // has its own copy once registration succeeds.
    duckdb_destroy_aggregate_function_set(&set);
    if (registered == DuckDBError) throw std::runtime_error(register_error);
}

duckdb_aggregate_function new_upload_function(const char* name, const std::shared_ptr<ResidentContext>& context,
                                              std::vector<duckdb_logical_type> parameters,
                                              duckdb_aggregate_update_t update_fn,
                                              duckdb_aggregate_finalize_t finalize_fn) {
    // The caller owns the returned function and has to destroy it. register_upload_set does so for
    // the overloads passed to it.
    duckdb_aggregate_function f = duckdb_create_aggregate_function();
    duckdb_aggregate_function_set_name(f, name);
    for (duckdb_logical_type& type : parameters) {
        duckdb_aggregate_function_add_parameter(f, type);
        duckdb_destroy_logical_type(&type);
    }
    duckdb_logical_type ret = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_aggregate_function_set_return_type(f, ret);
    duckdb_destroy_logical_type(&ret);
    duckdb_aggregate_function_set_functions(f, upload_state_size, upload_init, update_fn, upload_combine, finalize_fn);
    duckdb_aggregate_function_set_destructor(f, upload_destroy);
    // By default DuckDB keeps rows with a NULL argument away from an aggregate. With special
    // handling they reach update, which needs them to count rows_seen and to reject NULL names.
    duckdb_aggregate_function_set_special_handling(f);
    // Each function gets its own counted reference to the context, freed by the destroy callback
    // when DuckDB drops the function.
    duckdb_aggregate_function_set_extra_info(f, resident_extra_info(context), resident_extra_info_destroy);
    return f;
}

std::string out_of_buffer_memory(const std::string& fn) {
    return fn + ": out of buffer memory (gpu_upload buffers exceed the pool cap; raise TAVIX_UPLOAD_POOL_MAX_MB if "
                "intentional \u2014 note gpu_upload inside a window frame buffers quadratically and is almost never "
                "what you want)";
}

ChunkReservation reserve_chunk(BufferUse& first, UploadState* first_state, tavix::Dtype dtype, std::uint64_t bytes,
                               bool exact, const std::string& fn) {
    // The first buffer is held before the pool is asked for bytes. The guard is built only after
    // the reservation succeeded, so a refused one has nothing to give back.
    first.hold(state_buf(first_state, dtype));
    if (!reserve_upload_bytes(bytes, exact)) throw std::runtime_error(out_of_buffer_memory(fn));
    return ChunkReservation(bytes);
}

bool set_buf_name(ResidentContext& ctx, UploadBuf& buf, std::string_view name, const std::string& fn,
                  std::string& error) {
    buf.name = std::string(name);
    buf.has_name = true;
    // Names that are not identity tags are accepted as they are. One that starts out as a tag but
    // does not parse is an error, and the caller has to stop on false, since the buffer already
    // carries the name by then.
    if (is_tag(buf.name)) {
        const std::string problem = parse_tag(buf.name, buf.fields);
        if (!problem.empty()) {
            error = fn + ": " + problem;
            return false;
        }
        buf.tagged = true;
    }
    // Taken when the buffer gets its name, before its first row is stored. If the epoch is 7 here
    // and an invalidation of the name raises it to 8 during the upload, ResidentContext::publish
    // can refuse the set when given 7 as since_epoch.
    buf.start_epoch = ctx.epoch.load(std::memory_order_acquire);
    return true;
}

// The size is fixed because the rows live in the buffer a state points to, not in the state
// itself.
idx_t upload_state_size(duckdb_function_info) { return sizeof(UploadState); }

void upload_init(duckdb_function_info, duckdb_aggregate_state state) {
    init_upload_state(reinterpret_cast<UploadState*>(state));
}

void note_upload_failure() noexcept {
    if (const std::exception_ptr failure = std::current_exception()) {
        try {
            // Rethrowing is how the type of the current exception is found out. The second handler
            // swallows the rest, as nothing may leave a noexcept function. Without a current
            // exception the call counts as a genuine failure.
            std::rethrow_exception(failure);
        } catch (const UploadDiscarded&) {
            return; // collateral of a failure that has doomed the buffers already
        } catch (...) {
        }
    }
    doom_existing_buffers();
}

void upload_combine(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                    idx_t count) {
    // merge_states releases nothing, so the sources still own their buffers afterwards and give
    // them up in upload_destroy.
    guarded(info, "gpu_upload", [&] { failing_loudly([&] { merge_states(as_states(source), as_states(target), count); }); });
}

void finalize_exact_layout(duckdb_function_info info, duckdb_aggregate_state* raw_states, duckdb_vector result, idx_t count,
                           idx_t offset, const std::string& fn, ExactFinish finish) {
    // Here the lanes per row vary with the layout: 20 lanes at exact_lanes = 5 are 4 rows. The
    // test for 0 covers a buffer whose layout was never set and avoids a division by zero.
    finalize_uploads(
        info, raw_states, result, count, offset, fn, true, true,
        [](const UploadBuf& buf) -> std::uint64_t { return buf.exact_lanes == 0 ? 0 : buf.lane_count() / buf.exact_lanes; },
        [&](ResidentContext& ctx, UploadBuf& buf) { return finish(ctx, buf, fn); });
}

void upload_destroy(duckdb_aggregate_state* states, idx_t count) {
    try {
        // This can meet states whose buffer release_failed has already freed, so releasing has to
        // accept a state without one.
        destroy_upload_states(as_states(states), count);
    } catch (...) {
        // Releasing cannot fail; nothing to report without a function info.
    }
}

void register_upload_aggregates(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    // DuckDB picks the overload by the value's type. The declared type and the template's Dtype
    // must match, because update copies raw 64-bit values and a wrong pairing would label the bits
    // of a DOUBLE as an integer.
    register_set(connection, "gpu_upload",
                 make_upload("gpu_upload", context, {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT},
                             update<false, tavix::Dtype::I64>, finalize<false>),
                 make_upload("gpu_upload", context, {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_DOUBLE},
                             update<false, tavix::Dtype::F64>, finalize<false>),
                 "gpu_upload overload set assembly failed", "gpu_upload function set registration failed");
    // In the pair form the Dtype describes the value alone, as the key is BIGINT in both
    // overloads.
    register_set(connection, "gpu_upload_pair",
                 make_upload("gpu_upload_pair", context, {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT},
                             update<true, tavix::Dtype::I64>, finalize<true>),
                 make_upload("gpu_upload_pair", context, {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_DOUBLE},
                             update<true, tavix::Dtype::F64>, finalize<true>),
                 "gpu_upload_pair overload set assembly failed", "gpu_upload_pair registration failed");
}

} // namespace tavix_ext
