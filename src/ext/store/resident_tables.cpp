/*
 * Reports resident sets and their string-key dictionaries through DuckDB's bind, init and main
 * callbacks. Bind declares the result columns, init copies what it needs into a heap state, and
 * main writes rows from that state while its `next` cursor moves on from call to call. Because the
 * rows are copies, main needs neither the registry nor its lock. An exception thrown in a callback
 * body is turned into a DuckDB error at the boundary helpers, since it must not unwind into the C
 * API. Column positions in bind and main have to agree.
 */
#include "ext/store/resident_tables.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "ext/store/function_registration.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/identity_tag.hpp"

namespace tavix_ext {

namespace {

// This equals DuckDB's default vector size. Output vectors are written by row index without a
// further bound check, so a larger value could run past their end.
constexpr idx_t kMaxRowsPerCall = 2048;

template <class T>
void destroy_as(void* p) {
    // DuckDB keeps the state as a bare void*, so T has to be the very type that was released to
    // it, or the wrong destructor runs.
    delete static_cast<T*>(p);
}

void add_column(duckdb_bind_info info, const char* name, duckdb_type type) {
    duckdb_logical_type t = duckdb_create_logical_type(type);
    duckdb_bind_add_result_column(info, name, t);
    // The bind info keeps its own copy of the type, so the local handle is destroyed here, once
    // per column.
    duckdb_destroy_logical_type(&t);
}

template <class Fn>
void bind_boundary(duckdb_bind_info info, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        duckdb_bind_set_error(info, e.what());
    } catch (...) {
        duckdb_bind_set_error(info, "tavix: unknown error");
    }
}

template <class Fn>
void init_boundary(duckdb_init_info info, Fn&& fn) {
    try {
        // The context is fetched inside the try block, so a failure to get it is reported like one
        // in the body.
        fn(resident_context(duckdb_init_get_extra_info(info)));
    } catch (const std::exception& e) {
        duckdb_init_set_error(info, e.what());
    } catch (...) {
        duckdb_init_set_error(info, "tavix: unknown error");
    }
}

template <class Fn>
void main_boundary(duckdb_function_info info, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        duckdb_function_set_error(info, e.what());
    } catch (...) {
        duckdb_function_set_error(info, "tavix: unknown error");
    }
}

// ---- gpu_residents() ----

struct ResidentsRow {
    std::string name, origin;
    // Optional fields reach SQL as NULL when empty. The identity fields are filled for managed
    // sets alone, so an explicit set shows NULL there.
    std::optional<std::string> catalog, schema, table, columns;
    std::optional<std::int64_t> table_oid;
    std::string kind, dtype;
    std::int64_t rows = 0, rows_seen = 0, bytes = 0;
    std::string state;
    bool prepared = false;
    std::int64_t epoch = 0, hits = 0, refs = 0;
    std::string device;
    std::optional<std::int64_t> uploaded_at, last_used_at;
    std::optional<std::string> last_stats;
};

struct ResidentsInit {
    std::vector<ResidentsRow> rows;
    size_t next = 0;
};

const char* dtype_name(const tavix::ResidentColumn& c) { return c.dtype() == tavix::Dtype::I64 ? "I64" : "F64"; }

ResidentsRow describe(const std::shared_ptr<ResidentSet>& set) {
    // Runs without the registry lock. The counters and the state are atomics and can change
    // between two loads, so a row is a close picture of a set in use, not an exact one.
    ResidentsRow r;
    r.name = set->name;
    r.origin = set->managed ? "managed" : "explicit";
    if (set->managed) {
        r.catalog = set->catalog;
        r.schema = set->schema;
        r.table = set->table;
        r.table_oid = set->table_oid;
        r.columns = set->columns;
    }
    r.kind = set->view ? "view" : (set->pair ? "pair" : "column");
    if (set->key) r.dtype = dtype_name(*set->key);
    if (set->pair && set->key && set->value) r.dtype += std::string("/") + dtype_name(*set->value);
    r.rows = static_cast<std::int64_t>(set->rows);
    r.rows_seen = static_cast<std::int64_t>(set->rows_seen);
    // A view keeps 0 bytes, because its columns belong to the table's column store and would
    // otherwise be counted again for each view on them.
    if (!set->view) {
        std::uint64_t bytes = set->key ? set->key->resident_bytes() : 0;
        // Pointers are compared so that a column serving as both key and value, or as key and
        // lane, is counted once.
        if (set->value && set->value != set->key) bytes += set->value->resident_bytes();
        for (const auto& lane : set->lanes)
            if (lane && lane != set->key && lane != set->value) bytes += lane->resident_bytes();
        r.bytes = static_cast<std::int64_t>(bytes);
    }
    r.state = to_string(set->state.load(std::memory_order_acquire));
    r.prepared = set->key && set->key->prepared();
    r.epoch = static_cast<std::int64_t>(set->epoch);
    r.hits = static_cast<std::int64_t>(set->hits.load(std::memory_order_acquire));
    // Two references are not users: the registry's own and the one in the caller's snapshot. A
    // use_count of 5 therefore shows 3. A set dropped from the registry after the snapshot may
    // have a count of 1, and the clamp turns the resulting -1 into 0.
    r.refs = std::max<std::int64_t>(0, static_cast<std::int64_t>(set.use_count()) - 2);
    if (set->key) r.device = tavix::to_string(static_cast<tavix::Backend>(set->key->backend_tag()));
    // Zero stands for "not set" in both time fields and is shown as NULL rather than as 1970.
    if (set->uploaded_at != 0) r.uploaded_at = set->uploaded_at;
    const std::int64_t used = set->last_used_at.load(std::memory_order_acquire);
    if (used != 0) r.last_used_at = used;
    // last_stats is a plain string that other statements may replace, so it is copied under the
    // set's own mutex, which is held until the return.
    std::lock_guard<std::mutex> lock(set->stats_mu);
    if (!set->last_stats.empty()) r.last_stats = set->last_stats;
    return r;
}

void residents_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        // The order of these calls fixes the column numbers 0 to 20 that residents_main writes to.
        // A column inserted here shifts each one after it.
        const auto V = DUCKDB_TYPE_VARCHAR, B = DUCKDB_TYPE_BIGINT, T = DUCKDB_TYPE_TIMESTAMP;
        add_column(info, "name", V);
        add_column(info, "origin", V);
        add_column(info, "catalog", V);
        add_column(info, "schema", V);
        add_column(info, "table", V);
        add_column(info, "table_oid", B);
        add_column(info, "columns", V);
        add_column(info, "kind", V);
        add_column(info, "dtype", V);
        add_column(info, "rows", B);
        add_column(info, "rows_seen", B);
        add_column(info, "bytes", B);
        add_column(info, "state", V);
        add_column(info, "prepared", DUCKDB_TYPE_BOOLEAN);
        add_column(info, "epoch", B);
        add_column(info, "hits", B);
        add_column(info, "refs", B);
        add_column(info, "device", V);
        add_column(info, "uploaded_at", T);
        add_column(info, "last_used_at", T);
        add_column(info, "last_stats", V);
    });
}

void residents_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx) {
        std::vector<std::shared_ptr<ResidentSet>> snapshot;
        {
            // The lock covers only the copying of counted references. They keep the sets alive
            // while describe runs unlocked, even if a set is dropped from the registry meanwhile.
            std::lock_guard<std::mutex> lock(ctx.mu);
            for (const auto& [name, set] : ctx.sets) snapshot.push_back(set);
        }
        // The registry is a hash map with no useful order, so sorting by name gives a stable
        // listing.
        std::sort(snapshot.begin(), snapshot.end(),
                  [](const auto& a, const auto& b) { return a->name < b->name; });
        auto state = std::make_unique<ResidentsInit>();
        for (const auto& set : snapshot) state->rows.push_back(describe(set));
        // release() hands the state to DuckDB, which frees it through destroy_as when the scan
        // ends.
        duckdb_init_set_init_data(info, state.release(), destroy_as<ResidentsInit>);
    });
}

template <class T>
void put(duckdb_data_chunk out, idx_t col, idx_t row, const std::optional<T>& v) {
    // T must match the column's physical type, because the value is stored straight into the
    // vector's array: int64_t for BIGINT and for TIMESTAMP (microseconds since the epoch), bool
    // for BOOLEAN. Strings go through set_string instead.
    duckdb_vector vec = duckdb_data_chunk_get_vector(out, col);
    if (!v) {
        set_null(vec, row);
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) set_string(vec, row, *v);
    else static_cast<T*>(duckdb_vector_get_data(vec))[row] = *v;
}

template <class T>
void put(duckdb_data_chunk out, idx_t col, idx_t row, const T& v) {
    // Plain values are wrapped and passed on. An optional argument picks the overload above, which
    // is the more specialized one, so this does not call itself.
    put(out, col, row, std::optional<T>(v));
}

void residents_main(duckdb_function_info info, duckdb_data_chunk output) {
    main_boundary(info, [&] {
        auto* state = static_cast<ResidentsInit*>(duckdb_function_get_init_data(info));
        idx_t count = 0;
        // With 5,000 rows, successive calls return 2,048, 2,048 and 904 rows, then a chunk of size
        // 0, which tells DuckDB that the scan is over.
        for (; count < kMaxRowsPerCall && state->next < state->rows.size(); ++count, ++state->next) {
            const ResidentsRow& r = state->rows[state->next];
            put(output, 0, count, r.name);
            put(output, 1, count, r.origin);
            put(output, 2, count, r.catalog);
            put(output, 3, count, r.schema);
            put(output, 4, count, r.table);
            put(output, 5, count, r.table_oid);
            put(output, 6, count, r.columns);
            put(output, 7, count, r.kind);
            put(output, 8, count, r.dtype);
            put(output, 9, count, r.rows);
            put(output, 10, count, r.rows_seen);
            put(output, 11, count, r.bytes);
            put(output, 12, count, r.state);
            put(output, 13, count, r.prepared);
            put(output, 14, count, r.epoch);
            put(output, 15, count, r.hits);
            put(output, 16, count, r.refs);
            put(output, 17, count, r.device);
            put(output, 18, count, r.uploaded_at);
            put(output, 19, count, r.last_used_at);
            put(output, 20, count, r.last_stats);
        }
        duckdb_data_chunk_set_size(output, count);
    });
}

// ---- gpu_resident_dictionary(name, n) ----

struct DictBind {
    std::string name;
    std::int64_t n = 0;
};

struct DictInit {
    // Copied from the set's dictionary, so main does not depend on the set staying resident.
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    size_t next = 0;
};

void dictionary_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        duckdb_value name = duckdb_bind_get_parameter(info, 0);
        duckdb_value n = duckdb_bind_get_parameter(info, 1);
        // A NULL argument is only noted here and thrown further down, after both duckdb_value
        // handles have been destroyed. An earlier throw would leak them.
        const bool missing = duckdb_is_null_value(name) || duckdb_is_null_value(n);
        auto bind = std::make_unique<DictBind>();
        if (!missing) {
            char* text = duckdb_get_varchar(name);
            bind->name = text != nullptr ? text : "";
            // duckdb_get_varchar returns an allocated string that the caller has to free. It has
            // been copied into bind->name by now.
            duckdb_free(text);
            bind->n = duckdb_get_int64(n);
        }
        duckdb_destroy_value(&name);
        duckdb_destroy_value(&n);
        if (missing) throw std::runtime_error("gpu_resident_dictionary: name and n may not be NULL");
        // The range is checked before any column is added, as n decides the result's shape: n = 3
        // gives id, c0, c1 and c2.
        if (bind->n < 1 || bind->n > 8) throw std::runtime_error("gpu_resident_dictionary: n must be between 1 and 8");
        add_column(info, "id", DUCKDB_TYPE_BIGINT);
        for (std::int64_t i = 0; i < bind->n; ++i) {
            std::string name = "c";
            name += std::to_string(i);
            add_column(info, name.c_str(), DUCKDB_TYPE_VARCHAR);
        }
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<DictBind>);
    });
}

void dictionary_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx) {
        const auto* bind = static_cast<const DictBind*>(duckdb_init_get_bind_data(info));
        auto set = ctx.acquire(bind->name, "gpu_resident_dictionary", true);
        // Only an exact set with a VARCHAR key has hashes to translate back. For other sets the
        // function fails instead of returning an empty result.
        if (!set->exact || !set->string_key)
            throw std::runtime_error("gpu_resident_dictionary: '" + bind->name +
                                     "' has no string key (upload it with gpu_upload_rows_exact and a VARCHAR key)");
        auto state = std::make_unique<DictInit>();
        if (set->key_dict) state->entries.assign(set->key_dict->begin(), set->key_dict->end());
        // Hashes are compared as unsigned, but id is a signed BIGINT. A hash of 2^63 or more is
        // shown as a negative id and still sorts after the positive ones.
        std::sort(state->entries.begin(), state->entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        duckdb_init_set_init_data(info, state.release(), destroy_as<DictInit>);
    });
}

void dictionary_main(duckdb_function_info info, duckdb_data_chunk output) {
    main_boundary(info, [&] {
        const auto* bind = static_cast<const DictBind*>(duckdb_function_get_bind_data(info));
        auto* state = static_cast<DictInit*>(duckdb_function_get_init_data(info));
        std::vector<std::pair<bool, std::string>> parts;
        idx_t count = 0;
        for (; count < kMaxRowsPerCall && state->next < state->entries.size(); ++count, ++state->next) {
            const auto& [hash, text] = state->entries[state->next];
            // The cast keeps the 64 bits, so id equals the key as it reads in a BIGINT column.
            put(output, 0, count, static_cast<std::int64_t>(hash));
            // `parts` is reused from row to row to save allocations. The loop below reads n
            // entries, so split_tuple has to leave at least that many for each text.
            split_tuple(text, bind->n, parts);
            for (std::int64_t i = 0; i < bind->n; ++i) {
                duckdb_vector vec = duckdb_data_chunk_get_vector(output, static_cast<idx_t>(i + 1));
                if (parts[i].first) set_string(vec, count, parts[i].second);
                else set_null(vec, count);
            }
        }
        duckdb_data_chunk_set_size(output, count);
    });
}

} // namespace

void register_resident_tables(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    // The two parameter types are listed in the order in which dictionary_bind reads them, by
    // position 0 and 1.
    register_table(connection, "gpu_resident_dictionary", {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT}, dictionary_bind,
                   dictionary_init, dictionary_main, context);
    register_table(connection, "gpu_residents", {}, residents_bind, residents_init, residents_main, context);
}

} // namespace tavix_ext
