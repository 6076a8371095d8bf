// Joins of two resident sets: the join sum and count functions, the join
// materialisation that builds a new exact set, and the row-pair table
// functions gpu_join_rows_resident and gpu_inner_join.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/diagnostics.hpp"
#include "core/hybrid_factories.hpp"
#include "ext/store/function_registration.hpp"
#include "ext/host/host_values.hpp"
#include "ext/sql/join_functions.hpp"
#include "ext/host/settings.hpp"
#include "ext/store/upload_publish.hpp"
#include "ext/sql/where_program.hpp"

namespace tavix_ext {

namespace {

using tavix::JoinKind;
using tavix::u64;

// Row limit passed to join_rows_resident. The environment variable is read once, on the first
// call, and kept in a static for the life of the process, so changing it later has no effect. An
// unset variable gives the default silently, while text that parse_million_rows rejects gives the
// same default with a warning on stderr.
std::uint64_t join_rows_cap() {
    static const std::uint64_t cap = [] {
        constexpr std::uint64_t kDefault = 100'000'000;
        const char* text = std::getenv("TAVIX_JOIN_ROWS_MAX_M");
        if (text == nullptr) return kDefault;
        if (auto rows = parse_million_rows(text)) return *rows;
        // The warning prints the fallback in the variable's own unit, millions: 100 here is the
        // 100'000'000 rows of kDefault.
        std::fprintf(stderr,
                     "[tavix] ignoring TAVIX_JOIN_ROWS_MAX_M='%s'; using %llu\n", text, 100ULL);
        return kDefault;
    }();
    return cap;
}

// Selects at compile time how many arguments join_aggregate reads, which column types it accepts
// and which result field it writes.
enum class Variant { Sum, Count, SumF64 };

// The label depends on the variant alone, so inner, left, semi and anti joins of one variant are
// recorded under the same operation name.
const char* op_name(Variant v) {
    return v == Variant::Sum ? "join_sum_resident" : v == Variant::Count ? "join_count_resident" : "join_sum_resident_f64";
}

// One body serves the four join kinds and three variants registered in join_register order below.
// Each row of the chunk names its own columns and runs its own join, so a chunk of 10 non-NULL
// rows makes 10 device calls. The registered return type must agree with V, because the output
// vector is written through a double pointer for SumF64 and an int64 pointer otherwise.
template <JoinKind Kind, Variant V>
void join_aggregate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        // Sums take probe key, payload and build key; counts take probe key and build key. The
        // build key is therefore read at n_args - 1, which is index 2 for sums and index 1 for
        // counts.
        const idx_t n_args = V == Variant::Count ? 2 : 3;
        const std::string fn = V == Variant::SumF64 ? "gpu_*join_sum_resident_f64" : "gpu_join_*_resident";
        for (idx_t row = 0; row < args.rows(); ++row) {
            bool any_null = false;
            for (idx_t c = 0; c < n_args; ++c) any_null = any_null || !args.valid(c, row);
            if (any_null) {
                // A NULL argument makes only this row's result NULL; the remaining rows are still
                // computed.
                set_null(output, row);
                continue;
            }
            auto probe = resident_acquire_column(ctx, args.text(0, row), fn);
            // A count has no payload of its own, so the probe key column stands in for one. That
            // lets it share the i64 join call below, whose sum it then ignores in favour of the
            // matched count.
            auto payload = V == Variant::Count ? probe : resident_acquire_column(ctx, args.text(1, row), fn);
            auto build = resident_acquire_column(ctx, args.text(n_args - 1, row), fn);
            if (V == Variant::SumF64) {
                // The _f64 variant still joins on BIGINT keys; only its payload is DOUBLE. The
                // other variants need BIGINT throughout, and for a count the payload check simply
                // repeats the probe check.
                if (probe.second->dtype() != tavix::Dtype::I64 || build.second->dtype() != tavix::Dtype::I64)
                    throw std::runtime_error(fn + ": key columns must be BIGINT");
                if (payload.second->dtype() != tavix::Dtype::F64)
                    throw std::runtime_error(fn + ": payload must be a DOUBLE resident column \u2014 for BIGINT payloads "
                                                  "use the non-_f64 variant");
            } else if (probe.second->dtype() != tavix::Dtype::I64 || payload.second->dtype() != tavix::Dtype::I64 ||
                       build.second->dtype() != tavix::Dtype::I64) {
                throw std::runtime_error(
                    "gpu_join_*_resident operates on BIGINT resident columns (f64 keys/payloads are not in the v0.5 join "
                    "ABI)");
            }
            tavix::HybridAggregator& agg = resident_aggregator(ctx);
            tavix::JoinAggResult r;
            {
                // The device lock spans the join and the recording of its statistics. Name lookup
                // and type checks happen before it is taken, so a bad argument is rejected without
                // holding the device.
                auto lock = resident_device_lock(ctx);
                r = V == Variant::SumF64 ? agg.join_sum_resident_f64(*probe.second, *payload.second, *build.second, Kind)
                                         : agg.join_sum_resident_i64(*probe.second, *payload.second, *build.second, Kind);
                record_join_stats(ctx, probe.first.get(), op_name(V), r);
            }
            if (V == Variant::Count) {
                // A count with no matches is an ordinary 0, whereas the sums below turn matched ==
                // 0 into NULL, as SQL's SUM does over no rows. A sum that merely adds up to 0 over
                // matched rows stays 0.
                static_cast<std::int64_t*>(duckdb_vector_get_data(output))[row] = r.matched;
            } else if (r.matched == 0) {
                set_null(output, row);
            } else if (V == Variant::SumF64) {
                static_cast<double*>(duckdb_vector_get_data(output))[row] = r.sum_f64;
            } else {
                static_cast<std::int64_t*>(duckdb_vector_get_data(output))[row] = r.sum_i64;
            }
        }
    });
}

// ---- gpu_join_materialize ----

struct ParsedLane {
    // Side and column in the form join_materialize takes; the column pointer is borrowed from the
    // resident set it was looked up in.
    tavix::JoinLane lane;
    // Lane type as the checks in materialize_one use it: 'i' for BIGINT, 'f' for DOUBLE, 's' for
    // VARCHAR.
    char kind;
    // Not owned, and may be null. The caller must keep both input sets alive until it has copied
    // the dictionary.
    const StringDict* dict;
};

// Splits the comma-separated list, trims spaces and tabs, and resolves each name against the side
// its prefix picks. " p.a , b.c ," yields p.a from the probe set and b.c from the build set, in
// that order. The order matters, because materialize_one gives lanes their role by position.
std::vector<ParsedLane> parse_join_lanes(const std::string& lanes, const ResidentSet& probe, const ResidentSet& build) {
    const std::string fn = "gpu_join_materialize";
    std::vector<std::string> tokens;
    size_t start = 0;
    while (true) {
        const size_t comma = lanes.find(',', start);
        tokens.push_back(lanes.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::vector<ParsedLane> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string t = tokens[i];
        const size_t b = t.find_first_not_of(" \t");
        t = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(" \t") - b + 1);
        if (t.empty()) {
            // An empty last token is tolerated, which permits a trailing comma and also makes a
            // wholly blank list return no lanes; the caller's minimum-count check rejects that
            // case. An empty token anywhere else is an error.
            if (i + 1 == tokens.size()) continue;
            throw std::runtime_error(fn + ": empty lane in '" + lanes + "'");
        }
        // Three characters is the shortest valid lane: the two-character prefix and at least one
        // character of name.
        if (t.size() < 3 || (t.compare(0, 2, "p.") != 0 && t.compare(0, 2, "b.") != 0))
            throw std::runtime_error(fn + ": lane '" + t + "' must be p.<lane> or b.<lane>");
        const bool on_build = t[0] == 'b';
        const LaneRef ref = join_lane_of(on_build ? build : probe, t.substr(2), fn.c_str());
        out.push_back({tavix::JoinLane{ref.column, static_cast<tavix::u8>(on_build ? 1 : 0), nullptr}, ref.kind, ref.dict});
    }
    return out;
}

// True for a tagged output whose extra field starts with "join-" or "joinu-" and contains no '.',
// and whose column list does have a key, meaning it is neither "-" nor starts with "-,". For
// example, extra "join-x" with columns "k,v" qualifies, while columns "-,v" does not. The result
// only sets the note read around the join.
bool key_only_hint(const UploadBuf& buf) {
    const std::string& extra = buf.fields.extra;
    const std::string& columns = buf.fields.columns;
    return buf.tagged && extra.size() >= 5 && (extra.rfind("join-", 0) == 0 || extra.rfind("joinu-", 0) == 0) &&
           extra.find('.') == std::string::npos && columns != "-" && columns.rfind("-,", 0) != 0;
}

// Keeps the dependency list flat. An input that already has dependencies contributes those instead
// of itself, so a join of joined sets refers straight to the underlying sets. If J was built from
// A and B, joining J with C records A, B and C. Entries are appended without removing duplicates.
void add_dependencies(const std::shared_ptr<ResidentSet>& input, SetDeps& deps) {
    if (!input->deps.empty()) deps.insert(deps.end(), input->deps.begin(), input->deps.end());
    else deps.emplace_back(input->name, input);
}

// Runs one materialisation from start to finish: validate names and tag, acquire both sets,
// resolve and check the lanes, join on the device, then publish the resulting columns as a new
// exact set. Checks throw before the device is touched, and nothing is published unless the join
// returns. Returns the number of output rows.
std::int64_t materialize_one(ResidentContext& ctx, const std::string& out, const std::string& probe_name,
                             const std::string& probe_lane, const std::string& build_name,
                             const std::string& build_lane, const std::string& lanes) {
    const std::string fn = "gpu_join_materialize";
    auto fail = [&](const std::string& m) { throw std::runtime_error(fn + ": " + m); };
    if (out.empty()) fail("empty output name");
    if (out == probe_name || out == build_name) fail("the output name must differ from both inputs");
    UploadBuf buf;
    buf.name = out;
    buf.has_name = true;
    // A tag-shaped name must parse, since its fields decide below whether the output has a key
    // lane. A plain name leaves buf.tagged false and so needs both a key and a payload.
    if (is_tag(out)) {
        const std::string problem = parse_tag(out, buf.fields);
        if (!problem.empty()) fail(problem);
        buf.tagged = true;
    }
    // The epoch is read before either input is acquired, so an epoch change made while the join is
    // running is later than the value stored here. Reading it after the acquires would lose that
    // ordering.
    buf.start_epoch = ctx.epoch.load(std::memory_order_acquire);
    const auto start = std::chrono::steady_clock::now();

    // These handles are held to the end of the function because the parsed lanes carry raw column
    // and dictionary pointers.
    auto probe = ctx.acquire(probe_name, fn, true);
    auto build = ctx.acquire(build_name, fn, true);
    if (!probe->exact || !build->exact)
        fail("both inputs must be exact sets (gpu_upload_pair_exact / gpu_upload_rows_exact / gpu_join_materialize)");
    const LaneRef pj = join_lane_of(*probe, probe_lane, fn.c_str());
    const LaneRef bj = join_lane_of(*build, build_lane, fn.c_str());
    if (pj.kind != 'i' || bj.kind != 'i') fail("the join lanes must be BIGINT lanes");

    const std::vector<ParsedLane> parsed = parse_join_lanes(lanes, *probe, *build);
    // A tagged output whose column list is "-" or starts with "-," has no key lane, provided the
    // extra field contains no '.'.
    const bool keyless = buf.tagged && buf.fields.extra.find('.') == std::string::npos &&
                         (buf.fields.columns == "-" || buf.fields.columns.rfind("-,", 0) == 0);
    // s is the index of the first predicate lane, and s - 1 is the payload. With a key,
    // "p.k,p.amount,b.flag" gives key 0, payload 1 and predicates from 2. Keyless,
    // "p.amount,b.flag" gives payload 0 and predicates from 1.
    const size_t s = keyless ? 1 : 2;
    if (parsed.size() < s) fail(s == 1 ? "lanes needs at least a payload" : "lanes needs at least a key and a payload");
    if (parsed.size() > 66) fail("at most 66 output lanes");
    // The key may be BIGINT or VARCHAR. A VARCHAR key is published with its dictionary further
    // down.
    if (s == 2 && parsed[0].kind == 'f') fail("the key lane may not be a DOUBLE lane");
    if (parsed[s - 1].kind != 'i') fail("the payload lane must be a BIGINT lane");
    u64 n_i64 = 0, n_f64 = 0, n_str = 0;
    int order = 0; // i, then f, then s
    for (size_t i = s; i < parsed.size(); ++i) {
        const int rank = parsed[i].kind == 'i' ? 0 : parsed[i].kind == 'f' ? 1 : 2;
        // Ranks must not decrease, so kinds i, i, f, s pass, while f followed by i fails because 0
        // < 1. The grouping is what lets three counts describe the types of the remaining columns
        // when they are handed to publish_set.
        if (rank < order) fail("predicate lanes must list BIGINT lanes first, then DOUBLE, then VARCHAR");
        order = rank;
        (rank == 0 ? n_i64 : rank == 1 ? n_f64 : n_str) += 1;
    }

    std::vector<tavix::JoinLane> join_lanes;
    for (const ParsedLane& p : parsed) join_lanes.push_back(p.lane);
    tavix::JoinMaterializeResult r;
    {
        // The destructor clears the note however the block is left, so a join that throws does not
        // leave the hint set.
        struct ResetNote {
            ~ResetNote() { tavix::key_only_lanes_note() = 0; }
        } reset_note;
        tavix::key_only_lanes_note() = key_only_hint(buf) ? 1 : 0;
        auto lock = resident_device_lock(ctx);
        // The join lanes only match rows and are passed apart from the output lanes. To appear in
        // the new set, a join key must also be listed in lanes.
        r = resident_aggregator(ctx).join_materialize(*pj.column, *bj.column, join_lanes.data(), join_lanes.size());
    }

    // Dictionaries are pushed in lane order, with the key's first. A VARCHAR lane without a
    // dictionary gets an empty one, so that later dictionaries keep their positions relative to
    // the string lanes.
    if (s == 2 && parsed[0].kind == 's') {
        buf.string_key = true;
        buf.dicts.push_back(parsed[0].dict != nullptr ? *parsed[0].dict : StringDict{});
    }
    for (size_t i = s; i < parsed.size(); ++i)
        if (parsed[i].kind == 's') buf.dicts.push_back(parsed[i].dict != nullptr ? *parsed[i].dict : StringDict{});
    SetDeps deps;
    add_dependencies(probe, deps);
    add_dependencies(build, deps);
    // No rows were appended to this buffer, so its row count comes from the join result.
    buf.rows_seen = r.rows_out;

    // Result columns are taken by the same positions as the parsed lanes: index 0 is the key if
    // there is one, s - 1 the payload, and the rest follow in checked type order. A null key tells
    // publish_set that the set is keyless. Ownership moves out of r here, but its counters stay
    // usable for the statistics line below.
    std::unique_ptr<tavix::ResidentColumn> key = s == 2 ? std::move(r.columns[0]) : nullptr;
    std::unique_ptr<tavix::ResidentColumn> value = std::move(r.columns[s - 1]);
    std::vector<std::unique_ptr<tavix::ResidentColumn>> rest;
    for (size_t i = s; i < r.columns.size(); ++i) rest.push_back(std::move(r.columns[i]));
    publish_set(ctx, buf, std::move(key), std::move(value), true, fn, true, std::move(rest), n_i64, n_f64, n_str,
                std::move(deps));

    char line[512];
    std::snprintf(line, sizeof line,
                  "op=join_materialize set=%s rows_probe=%zu rows_build=%zu rows_out=%zu null_key_rows=%zu lanes=%zu "
                  "kernel_ms=%.3f wall_ms=%.3f total_ms=%.3f",
                  out.c_str(), static_cast<size_t>(r.rows_probe), static_cast<size_t>(r.rows_build),
                  static_cast<size_t>(r.rows_out), static_cast<size_t>(r.null_key_rows), parsed.size(), r.kernel_ms,
                  r.wall_ms,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    {
        // Reached only once publish_set has returned, so a failed materialisation leaves the
        // previous statistics in place. The text is formatted before the lock to keep the locked
        // part to one assignment.
        std::lock_guard<std::mutex> lock(ctx.stats_mu);
        ctx.last_stats = line;
    }
    return static_cast<std::int64_t>(r.rows_out);
}

// Unlike the join aggregates, a NULL argument is an error here and not a NULL result, because the
// call creates a set and needs a definite name and inputs. Rows are handled one after another, so
// an error in a later row comes after earlier rows have already published theirs.
void join_materialize(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < args.rows(); ++row) {
            for (idx_t c = 0; c < 6; ++c)
                if (!args.valid(c, row)) throw std::runtime_error("gpu_join_materialize: arguments may not be NULL");
            out[row] = materialize_one(ctx, args.text(0, row), args.text(1, row), args.text(2, row), args.text(3, row),
                                       args.text(4, row), args.text(5, row));
        }
    });
}

// ---- row pairs ----

struct PairsInit {
    // Parallel arrays: entry i of both forms one output pair. A negative build entry means the
    // probe row has no partner.
    std::vector<std::int64_t> probe, build;
    // Index of the next pair to emit. It needs no lock because DuckDB scans a C API table function
    // on one thread unless its init raises the limit, and neither init here does.
    size_t next = 0;
};

// Holds set names, not columns, so the sets are looked up when the scan is initialised and not
// while the query is being bound.
struct RowsBind {
    std::string probe, build;
    JoinKind kind = JoinKind::Inner;
};

// Deleter callback given to DuckDB along with a released pointer. T must be the exact type that
// was allocated, since the void pointer carries no type.
template <class T>
void destroy_as(void* p) {
    delete static_cast<T*>(p);
}

// Declares the output schema shared by both pair functions. The order must match pairs_main, which
// writes probe indexes to column 0 and build indexes to column 1.
void add_pair_columns(duckdb_bind_info info) {
    for (const char* name : {"probe_idx", "build_idx"}) {
        duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        duckdb_bind_add_result_column(info, name, t);
        duckdb_destroy_logical_type(&t);
    }
}

// Scan callback for both pair functions. The join has already been done in init, so this only
// copies the buffered pairs out in chunks. 5000 pairs leave as 2048, 2048 and 904 rows, and the
// next call sets size 0, which tells DuckDB that the scan is finished.
void pairs_main(duckdb_function_info info, duckdb_data_chunk output) {
    auto* init = static_cast<PairsInit*>(duckdb_function_get_init_data(info));
    auto* probe = static_cast<std::int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)));
    duckdb_vector build_vec = duckdb_data_chunk_get_vector(output, 1);
    auto* build = static_cast<std::int64_t*>(duckdb_vector_get_data(build_vec));
    idx_t n = 0;
    // 2048 is DuckDB's default vector size; writing more would run past the output vectors.
    for (; n < 2048 && init->next < init->probe.size(); ++n, ++init->next) {
        probe[n] = init->probe[init->next];
        build[n] = init->build[init->next];
        // Unmatched rows surface as SQL NULL in build_idx, so the negative marker does not reach
        // the query.
        if (build[n] < 0) set_null(build_vec, n);
    }
    duckdb_data_chunk_set_size(output, n);
}

// Reads the two set names and the join kind, and reports failures through DuckDB's bind error, as
// exceptions must not cross the C interface. The kind is matched without regard to case.
void rows_bind(duckdb_bind_info info) {
    try {
        duckdb_value v[3];
        bool missing = false;
        for (idx_t i = 0; i < 3; ++i) {
            v[i] = duckdb_bind_get_parameter(info, i);
            missing = missing || v[i] == nullptr || duckdb_is_null_value(v[i]);
        }
        auto text = [](duckdb_value value) {
            // DuckDB allocates this string for the caller, so it is copied and then released with
            // duckdb_free.
            char* s = duckdb_get_varchar(value);
            std::string out = s != nullptr ? s : "";
            duckdb_free(s);
            return out;
        };
        auto bind = std::make_unique<RowsBind>();
        std::string kind;
        if (!missing) {
            bind->probe = text(v[0]);
            bind->build = text(v[1]);
            kind = lower_copy(text(v[2]));
        }
        // The parameter handles are released before any of the throws below, so neither a NULL
        // argument nor an unknown kind leaks them.
        for (auto& value : v) duckdb_destroy_value(&value);
        if (missing) throw std::runtime_error("gpu_join_rows_resident: arguments may not be NULL");
        if (kind == "inner") bind->kind = JoinKind::Inner;
        else if (kind == "left") bind->kind = JoinKind::Left;
        else if (kind == "semi") bind->kind = JoinKind::Semi;
        else if (kind == "anti") bind->kind = JoinKind::Anti;
        else
            throw std::runtime_error("gpu_join_rows_resident: kind must be 'inner', 'left', 'semi' or 'anti' "
                                     "(right/full compose from these with sides swapped)");
        add_pair_columns(info);
        // DuckDB owns the bind data from here on and frees it through the callback.
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<RowsBind>);
    } catch (const std::exception& e) {
        duckdb_bind_set_error(info, e.what());
    }
}

// Performs the whole join and keeps its pairs in host memory for pairs_main. Since the sets are
// resolved here, a missing set is reported when execution starts and not at bind.
void rows_init(duckdb_init_info info) {
    try {
        ResidentContext& ctx = resident_context(duckdb_init_get_extra_info(info));
        const auto* bind = static_cast<const RowsBind*>(duckdb_init_get_bind_data(info));
        auto probe = resident_acquire_column(ctx, bind->probe, "gpu_join_rows_resident");
        auto build = resident_acquire_column(ctx, bind->build, "gpu_join_rows_resident");
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        tavix::JoinRowsResult r;
        {
            // The inner block releases the device before formatting statistics and handing over
            // the results.
            auto lock = resident_device_lock(ctx);
            r = agg.join_rows_resident(*probe.second, *build.second, bind->kind, join_rows_cap());
        }
        // The line must be built before the moves below, because out_rows is taken from
        // r.probe_rows.size().
        char line[256];
        std::snprintf(line, sizeof line,
                      "op=join_rows_resident rows_probe=%zu rows_build=%zu out_rows=%zu wall_ms=%.3f kernel_ms=%.3f "
                      "transfer_ms=%.3f",
                      static_cast<size_t>(r.rows_probe), static_cast<size_t>(r.rows_build), r.probe_rows.size(),
                      r.wall_ms, r.kernel_ms, r.transfer_ms);
        resident_record_stats(ctx, probe.first.get(), line);
        auto init = std::make_unique<PairsInit>();
        init->probe = std::move(r.probe_rows);
        init->build = std::move(r.build_rows);
        duckdb_init_set_init_data(info, init.release(), destroy_as<PairsInit>);
    } catch (const std::exception& e) {
        duckdb_init_set_error(info, e.what());
    }
}

// Copies of both list arguments, kept because the parameter handles are destroyed before bind
// returns.
struct InnerBind {
    std::vector<std::int64_t> build, probe;
};

// Appends the list's elements to out. Each child handle belongs to the caller and is destroyed
// after reading. False means a child could not be obtained, in which case out may already hold the
// elements before it.
bool read_list(duckdb_value list, std::vector<std::int64_t>& out) {
    const idx_t n = duckdb_get_list_size(list);
    for (idx_t i = 0; i < n; ++i) {
        duckdb_value child = duckdb_get_list_child(list, i);
        if (child == nullptr) return false;
        out.push_back(duckdb_is_null_value(child) ? 0 : duckdb_get_int64(child));
        duckdb_destroy_value(&child);
    }
    return true;
}

void inner_bind(duckdb_bind_info info) {
    try {
        if (duckdb_bind_get_parameter_count(info) != 2)
            throw std::runtime_error("gpu_inner_join expects two LIST(BIGINT) arguments");
        duckdb_value a = duckdb_bind_get_parameter(info, 0);
        duckdb_value b = duckdb_bind_get_parameter(info, 1);
        const bool missing = a == nullptr || b == nullptr || duckdb_is_null_value(a) || duckdb_is_null_value(b);
        auto bind = std::make_unique<InnerBind>();
        // The lists are read only when both arguments are present. Errors are held in flags and
        // thrown after both handles are destroyed. The first argument is the build side and the
        // second the probe side, the reverse of the output column order.
        const bool ok = missing || (read_list(a, bind->build) && read_list(b, bind->probe));
        duckdb_destroy_value(&a);
        duckdb_destroy_value(&b);
        if (missing) throw std::runtime_error("gpu_inner_join: null argument");
        if (!ok) throw std::runtime_error("gpu_inner_join: failed to read LIST arguments");
        add_pair_columns(info);
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<InnerBind>);
    } catch (const std::exception& e) {
        duckdb_bind_set_error(info, e.what());
    }
}

// Joins the two bound lists directly, without resident sets or a ResidentContext.
void inner_init(duckdb_init_info info) {
    try {
        const auto* bind = static_cast<const InnerBind*>(duckdb_init_get_bind_data(info));
        // One join object is created on first use and shared by the whole process. The mutex
        // covers both its creation and its use, so concurrent gpu_inner_join queries run one at a
        // time. If creation throws, the pointer stays null and the next call tries again.
        static std::mutex mu;
        static std::unique_ptr<tavix::HybridHashJoinProbe> probe;
        std::lock_guard<std::mutex> lock(mu);
        if (!probe) probe = tavix::make_hybrid_hashjoin_probe();
        tavix::InnerJoinResult r =
            probe->inner_join_i64(bind->build.data(), bind->build.size(), bind->probe.data(), bind->probe.size());
        auto init = std::make_unique<PairsInit>();
        init->probe = std::move(r.probe_rows);
        init->build = std::move(r.build_rows);
        duckdb_init_set_init_data(info, init.release(), destroy_as<PairsInit>);
    } catch (const std::exception& e) {
        duckdb_init_set_error(info, e.what());
    }
}

// Takes ownership of the logical types in params and destroys each one once it is added. A null
// context registers the function without extra info, which is valid only if its init does not ask
// for a context: inner_init does not, rows_init does.
void register_pairs_table(duckdb_connection c, const char* name, std::vector<duckdb_logical_type> params,
                          duckdb_table_function_bind_t bind, duckdb_table_function_init_t init,
                          const std::shared_ptr<ResidentContext>* context) {
    duckdb_table_function f = duckdb_create_table_function();
    duckdb_table_function_set_name(f, name);
    for (duckdb_logical_type& t : params) {
        duckdb_table_function_add_parameter(f, t);
        duckdb_destroy_logical_type(&t);
    }
    duckdb_table_function_set_bind(f, bind);
    duckdb_table_function_set_init(f, init);
    duckdb_table_function_set_function(f, pairs_main);
    if (context != nullptr)
        duckdb_table_function_set_extra_info(f, resident_extra_info(*context), resident_extra_info_destroy);
    const duckdb_state state = duckdb_register_table_function(c, f);
    // The local handle is destroyed before the state is checked, so it is released on failure as
    // well.
    duckdb_destroy_table_function(&f);
    if (state == DuckDBError) throw std::runtime_error(std::string(name) + " registration failed");
}

// The caller owns the returned type; here register_pairs_table destroys it. The child can be freed
// at once because the list type keeps its own copy.
duckdb_logical_type list_of_bigint() {
    duckdb_logical_type child = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_logical_type list = duckdb_create_list_type(child);
    duckdb_destroy_logical_type(&child);
    return list;
}

} // namespace

// The six VARCHAR parameters are, in order: output name, probe set, probe join lane, build set,
// build join lane and output lanes.
void register_join_materialize(duckdb_connection c, const std::shared_ptr<ResidentContext>& ctx) {
    const auto V = DUCKDB_TYPE_VARCHAR;
    register_scalar(c, "gpu_join_materialize", join_materialize, DUCKDB_TYPE_BIGINT, {V, V, V, V, V, V}, ctx);
}

// Each parameter list must match the variant's n_args, three for sums and two for counts, and each
// return type must match the pointer type join_aggregate writes through: DOUBLE for SumF64, BIGINT
// for the others.
void register_join_scalars(duckdb_connection c, const std::shared_ptr<ResidentContext>& ctx) {
    const auto V = DUCKDB_TYPE_VARCHAR, B = DUCKDB_TYPE_BIGINT, D = DUCKDB_TYPE_DOUBLE;
    using K = JoinKind;
    register_scalar(c, "gpu_join_sum_resident", join_aggregate<K::Inner, Variant::Sum>, B, {V, V, V}, ctx);
    register_scalar(c, "gpu_join_count_resident", join_aggregate<K::Inner, Variant::Count>, B, {V, V}, ctx);
    register_scalar(c, "gpu_join_sum_resident_f64", join_aggregate<K::Inner, Variant::SumF64>, D, {V, V, V}, ctx);
    register_scalar(c, "gpu_left_join_sum_resident", join_aggregate<K::Left, Variant::Sum>, B, {V, V, V}, ctx);
    register_scalar(c, "gpu_left_join_count_resident", join_aggregate<K::Left, Variant::Count>, B, {V, V}, ctx);
    register_scalar(c, "gpu_left_join_sum_resident_f64", join_aggregate<K::Left, Variant::SumF64>, D, {V, V, V}, ctx);
    register_scalar(c, "gpu_semi_join_sum_resident", join_aggregate<K::Semi, Variant::Sum>, B, {V, V, V}, ctx);
    register_scalar(c, "gpu_semi_join_count_resident", join_aggregate<K::Semi, Variant::Count>, B, {V, V}, ctx);
    register_scalar(c, "gpu_semi_join_sum_resident_f64", join_aggregate<K::Semi, Variant::SumF64>, D, {V, V, V}, ctx);
    register_scalar(c, "gpu_anti_join_sum_resident", join_aggregate<K::Anti, Variant::Sum>, B, {V, V, V}, ctx);
    register_scalar(c, "gpu_anti_join_count_resident", join_aggregate<K::Anti, Variant::Count>, B, {V, V}, ctx);
    register_scalar(c, "gpu_anti_join_sum_resident_f64", join_aggregate<K::Anti, Variant::SumF64>, D, {V, V, V}, ctx);
}

// Both functions scan through pairs_main and differ only in bind, init and the need for a context.
void register_gpu_join(duckdb_connection c, const std::shared_ptr<ResidentContext>& ctx) {
    register_pairs_table(c, "gpu_inner_join", {list_of_bigint(), list_of_bigint()}, inner_bind, inner_init, nullptr);
    register_pairs_table(c, "gpu_join_rows_resident",
                         {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR), duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR),
                          duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR)},
                         rows_bind, rows_init, &ctx);
    std::fprintf(stderr, "[tavix] registered gpu_inner_join + gpu_join_rows_resident\n");
}

} // namespace tavix_ext
