/*
 * Builds one resident set from several statements, and records and checks row counts by name.
 * Begin stores a session in ctx.sessions, session_append adds buffers to it, and finish takes it
 * out, rebuilds an UploadBuf from it and runs finish_upload; abort takes it out and drops it. The
 * mutex ctx.mu guards the map and the sessions in it, while a session that has been taken out
 * belongs to its taker alone, so the slow transfer runs without the lock. Independently of
 * sessions, note_rows_fn publishes a set without columns that carries just a row count, and
 * assert_rows_fn compares a count with what a set recorded.
 */
#include "ext/store/upload_session.hpp"

#include <cstdio>
#include <stdexcept>

#include "ext/store/function_registration.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/store/upload_aggregates.hpp"
#include "ext/store/upload_publish.hpp"

namespace tavix_ext {

// Holds ctx.mu throughout, so a finish or abort cannot take the session away halfway. A differing
// kind, a full pool and a hash collision are all raised before the session is changed, which
// leaves it open and usable with its earlier appends.
bool session_append(ResidentContext& ctx, UploadBuf& buf, bool pair, tavix::Dtype dtype, const std::string& fn,
                    bool exact) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    auto it = ctx.sessions.find(buf.name);
    if (it == ctx.sessions.end()) return false;
    UploadSession& s = *it->second;
    // The first append fixes the kind and later ones must match it. For exact uploads each count
    // is compared, not just the total: 2 integer and 1 double lanes make the same row width as 1
    // and 2, but lane 3 would change its type.
    if (s.has_kind) {
        const bool differs = s.pair != pair || s.dtype != dtype || s.exact != exact ||
                             s.columns_mode != buf.columns_mode ||
                             (exact && (s.exact_lanes != buf.exact_lanes || s.n_i64 != buf.n_i64 ||
                                        s.n_f64 != buf.n_f64 || s.n_str != buf.n_str || s.string_key != buf.string_key));
        if (differs)
            throw std::runtime_error(fn + ": segment kind differs from the open upload session '" + s.name +
                                     "' (all segments must use the same upload function, types and predicate lists)");
    }
    const std::uint64_t lanes = buf.lane_count();
    // A lane is 8 bytes, so 1,000 lanes reserve 8,000 bytes.
    if (!reserve_upload_bytes(lanes * 8, exact))
        throw std::runtime_error(fn + ": out of buffer memory for the upload session '" + s.name +
                                 "' (gpu_upload buffers exceed the pool cap; raise TAVIX_UPLOAD_POOL_MAX_MB if "
                                 "intentional \u2014 note gpu_upload inside a window frame buffers quadratically and is "
                                 "almost never what you want)");
    // Returns the reservation if the dictionary merge throws. Once the session has taken the bytes
    // over, this guard holds 0 and releases nothing.
    PoolCharge reserved(lanes * 8);
    // Merge the dictionaries into a copy first, so that a collision leaves the session as it was.
    std::vector<std::unordered_map<std::uint64_t, std::string>> dicts = s.dicts;
    // The session may have seen fewer dictionaries so far; growing the copy keeps dicts[d] in
    // range below.
    if (dicts.size() < buf.dicts.size()) dicts.resize(buf.dicts.size());
    for (size_t d = 0; d < buf.dicts.size(); ++d) {
        for (const auto& [hash, text] : buf.dicts[d]) {
            // try_emplace leaves an existing entry alone. The same string arriving in two appends
            // is normal; a different text under the same hash would make two strings
            // indistinguishable, since the lanes carry just the hash.
            auto [entry, inserted] = dicts[d].try_emplace(hash, text);
            if (!inserted && entry->second != text)
                throw std::runtime_error(fn + ": two different strings hash alike (64-bit collision) \u2014 this set "
                                              "cannot be resident; the statement runs native");
        }
    }
    s.dicts = std::move(dicts);
    // Adopted only after every check has passed, so a failed first append leaves the session open
    // to a different kind.
    if (!s.has_kind) {
        s.has_kind = true;
        s.pair = pair;
        s.dtype = dtype;
        s.exact = exact;
        if (exact) {
            s.exact_lanes = buf.exact_lanes;
            s.n_i64 = buf.n_i64;
            s.n_f64 = buf.n_f64;
            s.n_str = buf.n_str;
            s.string_key = buf.string_key;
        }
    }
    s.charge.add(reserved.take()); // now held by the session
    s.lane_count += lanes;
    s.rows_seen += buf.rows_seen;
    s.appends += 1;
    // Only the views are stored, no lane data is copied. Their order is the order in which the
    // appends obtained the lock.
    for (const SegView& v : buf.all_views()) s.segments.push_back(v);
    if (buf.columns_mode) {
        s.columns_mode = true;
        // Sticky: one unordered append makes the whole session unordered.
        s.unordered = s.unordered || buf.unordered;
        s.chunks.insert(s.chunks.end(), buf.chunks.begin(), buf.chunks.end());
    }
    return true;
}

namespace {

// Divides a session's lanes into rows for the status: 12 lanes are 3 rows with exact_lanes = 4 and
// 6 rows for a pair. It is 0 before the first append, so callers must test it before dividing.
std::uint64_t lanes_per_row(const UploadSession& s) {
    if (!s.has_kind) return 0;
    if (s.exact || s.columns_mode) return s.exact_lanes;
    return s.pair ? 2 : 1;
}

} // namespace

// A second begin under the same name replaces the open session and discards what was appended to
// it.
void upload_begin_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            auto session = std::make_shared<UploadSession>();
            session->name = name;
            // Parsed before the lock is taken, so a malformed tag throws while an open session of
            // that name is still untouched.
            if (is_tag(session->name)) {
                const std::string problem = parse_tag(session->name, session->fields);
                if (!problem.empty()) throw std::runtime_error("gpu_upload_begin: " + problem);
                session->tagged = true;
            }
            session->started_at = wall_clock_us();
            std::shared_ptr<UploadSession> replaced; // its segments and charge go after the lock
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                // Read under the same lock that stores the session. Finish passes it on as the
                // start epoch, against which publish decides whether the name was invalidated
                // meanwhile.
                session->epoch = ctx.epoch.load(std::memory_order_acquire);
                // The lookup creates an empty slot for a new name, in which case `replaced` stays
                // null.
                auto& slot = ctx.sessions[session->name];
                replaced = std::move(slot);
                slot = session;
            }
            out[row] = true;
        });
    });
}

// Finishing works once per begin: the session leaves the map before anything is checked or
// uploaded, so after any error the upload has to start again from gpu_upload_begin. A NULL name
// gives a NULL result instead of an error.
void upload_finish_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < args.rows(); ++row) {
            if (!args.valid(0, row)) {
                set_null(output, row);
                continue;
            }
            const std::string name = args.text(0, row);
            std::shared_ptr<UploadSession> s;
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                auto it = ctx.sessions.find(name);
                if (it != ctx.sessions.end()) {
                    // Once erased, a late session_append finds no session and returns false, so
                    // nothing can be added during the transfer.
                    s = std::move(it->second);
                    ctx.sessions.erase(it);
                }
            }
            if (!s)
                throw std::runtime_error("TAVIX_UPLOAD_DISCARDED: gpu_upload_finish: no open upload session for '" + name +
                                         "' \u2014 it was never begun, already finished, or invalidated while open");
            // The session is already out of the map here, so this error closes it too.
            if (s->lane_count == 0)
                throw std::runtime_error("TAVIX_UPLOAD_EMPTY: gpu_upload_finish: the upload session '" + name +
                                         "' received no rows");
            // Segments are copied as views, while dictionaries and chunks are moved. `s` stays
            // alive through finish_upload, so the pool keeps counting the bytes as long as the
            // transfer reads them.
            UploadBuf buf;
            buf.name = s->name;
            buf.has_name = true;
            buf.tagged = s->tagged;
            buf.fields = s->fields;
            buf.dtype = s->dtype;
            buf.segments = s->segments;
            buf.rows_seen = s->rows_seen;
            buf.start_epoch = s->epoch;
            // The nonzero exact_lanes is what sends finish_upload down the exact route, and the
            // counts tell it the type of each lane.
            if (s->exact) {
                buf.exact_lanes = s->exact_lanes;
                buf.n_i64 = s->n_i64;
                buf.n_f64 = s->n_f64;
                buf.n_str = s->n_str;
                buf.string_key = s->string_key;
                buf.dicts = std::move(s->dicts);
                buf.exact_pool = true;
            }
            if (s->columns_mode) {
                buf.columns_mode = true;
                buf.chunks = std::move(s->chunks);
                buf.unordered = s->unordered;
            }
            // The session's charge is returned when `s` goes, whether this succeeds or throws.
            out[row] = static_cast<std::int64_t>(finish_upload(ctx, buf, s->pair, s->dtype, "gpu_upload_finish"));
        }
    });
}

// Returns true if a session was open and false if there was none, which is not an error.
void upload_abort_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            // Declared outside the locked block so that the segments are freed and the charge
            // returned after ctx.mu is released.
            std::shared_ptr<UploadSession> gone;
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                auto it = ctx.sessions.find(name);
                if (it != ctx.sessions.end()) {
                    gone = std::move(it->second);
                    ctx.sessions.erase(it);
                }
            }
            out[row] = gone != nullptr;
        });
    });
}

// The text is formatted under the lock, because `s` is a plain reference into the map and an
// append or abort could change or free it otherwise.
void upload_status_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            std::string json = "{\"open\":false}";
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                auto it = ctx.sessions.find(name);
                if (it != ctx.sessions.end()) {
                    const UploadSession& s = *it->second;
                    const std::uint64_t per_row = lanes_per_row(s);
                    char text[512];
                    // "segments" reports the number of appends, not of stored views, and an exact
                    // session shows the kind of its pair flag. The name is left out, which bounds
                    // the length: six numbers of at most 20 digits fit easily in 512 bytes.
                    std::snprintf(text, sizeof text,
                                  "{\"open\":true,\"segments\":%zu,\"rows\":%zu,\"rows_seen\":%zu,\"bytes\":%zu,"
                                  "\"kind\":\"%s\",\"epoch\":%llu,\"invalidated\":%s,\"started_at_us\":%lld}",
                                  static_cast<size_t>(s.appends), static_cast<size_t>(per_row ? s.lane_count / per_row : 0),
                                  static_cast<size_t>(s.rows_seen), static_cast<size_t>(s.bytes()),
                                  !s.has_kind ? "unset" : (s.pair ? "pair" : "column"),
                                  static_cast<unsigned long long>(s.epoch),
                                  ctx.invalidated_since_locked(name, s.epoch) ? "true" : "false",
                                  static_cast<long long>(s.started_at));
                    json = text;
                }
            }
            set_string(output, row, json);
        });
    });
}

// The published set has no key or value, only rows_seen and the state Ready, which is all
// assert_rows_fn looks at.
void note_rows_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < args.rows(); ++row) {
            // Validity is tested before the value is read, since the slot of a NULL row holds no
            // meaningful number.
            if (!args.valid(0, row) || !args.valid(1, row) || args.value<std::int64_t>(1, row) < 0)
                throw std::runtime_error("gpu_note_rows: name and a non-negative row count are required");
            const std::string name = args.text(0, row);
            if (name.empty()) throw std::runtime_error("gpu_note_rows: empty name");
            auto set = std::make_shared<ResidentSet>();
            set->name = name;
            set->rows_seen = static_cast<std::uint64_t>(args.value<std::int64_t>(1, row));
            set->uploaded_at = wall_clock_us();
            set->state.store(SetState::Ready);
            if (is_tag(name)) {
                TagFields f;
                const std::string problem = parse_tag(name, f);
                if (!problem.empty()) throw std::runtime_error("gpu_note_rows: " + problem);
                set->managed = true;
                set->catalog = f.catalog;
                set->schema = f.schema;
                set->table = f.table;
                set->table_oid = f.table_oid;
                set->columns = f.columns;
                set->extra = f.extra;
            }
            // The epoch is loaded right here, so only an invalidation between this load and the
            // publish can refuse the note.
            if (!ctx.publish(set, ctx.epoch.load(std::memory_order_acquire)))
                throw std::runtime_error("TAVIX_UPLOAD_DISCARDED: gpu_note_rows: '" + name + "' was invalidated meanwhile");
            out[row] = true;
        }
    });
}

// Yields true or throws, never false, so a failed check stops the statement. Each failure carries
// the TAVIX_STALE prefix, NULL arguments included.
void assert_rows_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < args.rows(); ++row) {
            if (!args.valid(0, row)) throw std::runtime_error("TAVIX_STALE: gpu_assert_rows: set name is NULL");
            const std::string name = args.text(0, row);
            if (!args.valid(1, row))
                throw std::runtime_error("TAVIX_STALE: gpu_assert_rows: row count for '" + name + "' is NULL");
            const std::int64_t rows = args.value<std::int64_t>(1, row);
            std::shared_ptr<ResidentSet> set;
            {
                std::lock_guard<std::mutex> lock(ctx.mu);
                // Taking a shared pointer under the lock keeps the set alive for the checks after
                // it, even if it is replaced meanwhile.
                set = ctx.find_or_view_locked(name);
            }
            if (!set) throw std::runtime_error("TAVIX_STALE: gpu_assert_rows: no resident set named '" + name + "'");
            // Tested before the count, because an invalidated set can still have a matching number
            // of rows.
            if (set->state.load(std::memory_order_acquire) == SetState::Stale)
                throw std::runtime_error("TAVIX_STALE: gpu_assert_rows: resident set '" + name + "' was invalidated (epoch " +
                                         std::to_string(set->epoch) + ")");
            // Compares with rows_seen, the source's row count, not with the rows stored. The sign
            // is tested first, as -1 cast to unsigned would become 2^64 - 1.
            if (rows < 0 || static_cast<std::uint64_t>(rows) != set->rows_seen)
                throw std::runtime_error("TAVIX_STALE: gpu_assert_rows: resident set '" + name + "' is stale: table has " +
                                         std::to_string(rows) + " rows, the set was uploaded from " +
                                         std::to_string(set->rows_seen));
            out[row] = true;
        }
    });
}

} // namespace tavix_ext
