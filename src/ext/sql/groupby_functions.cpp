// The group-by table functions: GROUP BY, global aggregates and top-k
// answered from resident sets. Bind checks the parameters and declares the
// columns, init runs the whole computation on the shared backend and records
// a statistics line, the function callback streams the result in chunks.

#include "ext/sql/groupby_functions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/diagnostics.hpp"
#include "ext/host/host_values.hpp"
#include "ext/host/settings.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/sql/where_program.hpp"

namespace tavix_ext {

namespace {

using tavix::GroupByFilter;
using tavix::u32;
using tavix::u64;
using tavix::GroupByResidentResult;
// Upper bound on the rows emit writes per callback. It matches DuckDB's standard vector size, and
// the writers index raw vector memory without a bounds check, so a larger value would write past
// the end of the chunk's vectors.
constexpr idx_t kChunkRows = 2048;

enum class GbOp { SumI64 = 0, SumF64 = 1, Count = 2 };
// The bind templates fix the form at compile time. The init functions work it out again from the
// filter, where a nonzero topk means TopK, otherwise a nonzero op means Having, and otherwise the
// form is Plain. That works because bind rejects k below 1 and parse_cmp hands out codes from 1
// up.
enum class GbForm { Plain = 0, Having = 1, TopK = 2 };

// ---- the row cap ----

std::uint64_t groupby_rows_cap() {
    // The variable is read on the first call and the answer kept for the life of the process, so
    // changing the environment later has no effect. C++ runs this initializer once even when
    // several queries arrive together.
    static const std::uint64_t cap = [] {
        constexpr std::uint64_t kDefault = 100'000'000;
        const char* text = std::getenv("TAVIX_GROUPBY_ROWS_MAX_M");
        if (text == nullptr) return kDefault;
        // A value that does not parse is reported on stderr and then replaced by the default, so a
        // typo in the environment does not make the queries fail.
        if (auto rows = parse_million_rows(text)) return *rows;
        std::fprintf(stderr,
                     "[tavix] ignoring TAVIX_GROUPBY_ROWS_MAX_M='%s' (not a positive integer in range); using %llu\n", text, 100ULL);
        return kDefault;
    }();
    return cap;
}

// ---- bind helpers ----

struct Param {
    // Owned by this object: duckdb_bind_get_parameter hands out a value the caller must destroy,
    // and the destructor does so even when a check in bind throws. Copying is deleted because two
    // owners would destroy the same value twice.
    duckdb_value value = nullptr;
    explicit Param(duckdb_bind_info info, idx_t i) : value(duckdb_bind_get_parameter(info, i)) {}
    ~Param() { duckdb_destroy_value(&value); }
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;
    bool null() const { return value == nullptr || duckdb_is_null_value(value); }
    std::string text() const {
        // DuckDB allocates this string, so it is copied and then released with duckdb_free. A null
        // pointer becomes an empty string, which is why the bind functions test null() first:
        // otherwise a NULL argument would look like ''.
        char* s = duckdb_get_varchar(value);
        std::string out = s != nullptr ? s : "";
        duckdb_free(s);
        return out;
    }
    std::int64_t i64() const { return duckdb_get_int64(value); }
    double f64() const { return duckdb_get_double(value); }
};

// Columns get their index from the order of these calls. The row writers address columns by that
// index, so reordering the calls in a bind function means changing its init and row function too.
void add_column(duckdb_bind_info info, const std::string& name, duckdb_type type) {
    duckdb_logical_type t = duckdb_create_logical_type(type);
    duckdb_bind_add_result_column(info, name.c_str(), t);
    duckdb_destroy_logical_type(&t);
}

// Matches DuckDB's delete callback signature. T must be the exact type that was released into
// DuckDB, because the void pointer carries no type and a different T would run the wrong
// destructor.
template <class T>
void destroy_as(void* p) {
    delete static_cast<T*>(p);
}

GroupByFilter fresh_filter() {
    GroupByFilter f;
    f.desc = 1;
    // Bits 1, 2, 4, 8, 16 and 32 together, standing for key, sum, count, count_star, min and max
    // as gx_init maps them. The simple pair functions keep this full mask, while gx_init and
    // gm_init replace it with what the query projects.
    f.output_mask = 63;
    return f;
}

// Codes start at 1 because an op of 0 means that no comparison was given. The text must match
// exactly, so ' >' or '=' returns false and leaves op untouched; the callers turn that into a bind
// error.
bool parse_cmp(const std::string& cmp, std::uint8_t& op) {
    if (cmp == ">") op = 1;
    else if (cmp == ">=") op = 2;
    else if (cmp == "<") op = 3;
    else if (cmp == "<=") op = 4;
    else return false;
    return true;
}

// DuckDB calls bind through a C function pointer, so no exception may leave it. Whatever body
// throws becomes the statement's bind error, which lets the helpers report problems with fail()
// from any depth.
template <class Body>
void bind_boundary(duckdb_bind_info info, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        duckdb_bind_set_error(info, e.what());
    } catch (...) {
        duckdb_bind_set_error(info, "tavix: unknown error");
    }
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// ---- output writers ----

// An output chunk's vectors and their data, looked up once a chunk rather
// than once a cell: a million-group result has millions of cells.
class OutChunk {
public:
    // The pointers belong to this one chunk, so emit builds a new OutChunk for each callback.
    // Column numbers here are output positions, which differ from declared column numbers when the
    // query projects a subset.
    explicit OutChunk(duckdb_data_chunk chunk) {
        const idx_t n = duckdb_data_chunk_get_column_count(chunk);
        for (idx_t c = 0; c < n; ++c) {
            vectors_.push_back(duckdb_data_chunk_get_vector(chunk, c));
            data_.push_back(duckdb_vector_get_data(vectors_.back()));
        }
    }
    duckdb_vector vector(idx_t col) const { return vectors_[col]; }
    template <class T>
    T* data(idx_t col) const {
        return static_cast<T*>(data_[col]);
    }

private:
    std::vector<duckdb_vector> vectors_;
    std::vector<void*> data_;
};

void put_i64(const OutChunk& out, idx_t col, idx_t row, std::int64_t v) { out.data<std::int64_t>(col)[row] = v; }
void put_f64(const OutChunk& out, idx_t col, idx_t row, double v) { out.data<double>(col)[row] = v; }
void put_null(const OutChunk& out, idx_t col, idx_t row) { set_null(out.vector(col), row); }
void put_hugeint(const OutChunk& out, idx_t col, idx_t row, std::int64_t lo, std::int64_t hi) {
    duckdb_hugeint h;
    // The low half is carried as a signed number but holds plain bits, so it is reinterpreted as
    // unsigned and the sign lives in hi alone. A sum of -5 arrives as lo = -5 and hi = -1, and is
    // stored as lower = 2^64 - 5 and upper = -1.
    h.lower = static_cast<std::uint64_t>(lo);
    h.upper = hi;
    out.data<duckdb_hugeint>(col)[row] = h;
}

// hi·2^64 + lo rounded once to double.
double exact_to_double(std::int64_t lo, std::int64_t hi) {
    const auto ulo = static_cast<std::uint64_t>(lo);
    // Small negative sums need their own path. For -5, lo is 2^64 - 5, which as a double rounds to
    // 2^64, so the general formula would give -2^64 + 2^64 = 0. Here ~ulo is 4 and the result is
    // -1 - 4 = -5.
    if (hi == -1) return -1.0 - static_cast<double>(~ulo);
    return std::fma(static_cast<double>(hi), 18446744073709551616.0, static_cast<double>(ulo));
}

// Reads a result vector that may be shorter than the group count or empty, as happens when an
// output was not requested. A missing entry reads as zero, so an empty key_null means that no key
// is NULL, and an empty counts makes put_exact write NULL.
template <class Vector>
typename Vector::value_type entry(const Vector& v, u64 g) {
    return g < v.size() ? v[g] : typename Vector::value_type{};
}

// Row count of an exact result. No single vector can be relied on, since the output mask decides
// which ones are wanted: a query that projects only the sum may leave keys empty. The longest
// vector gives the number of groups to emit.
std::uint64_t longest(const GroupByResidentResult& r) {
    return std::max({r.keys.size(), r.sums.size(), r.sums_f64.size(), r.counts.size(), r.sums_hi.size(),
                     r.counts_star.size(), r.mins.size(), r.maxs.size(), r.key_null.size()});
}

// One exact output (0 sum, 1 count, 2 min, 3 max, 4 avg) of group g.
void put_exact(const OutChunk& out, idx_t col, idx_t row, const GroupByResidentResult& r, u64 g, int output) {
    // The count of non-NULL payloads decides whether the other outputs exist. SQL gives NULL for
    // sum, min, max and avg over no values but 0 for the count, so a group whose payloads are all
    // NULL still gets a row. The inits must therefore request the count along with those outputs.
    const std::int64_t count = entry(r.counts, g);
    switch (output) {
    case 0:
        if (count == 0) put_null(out, col, row);
        else put_hugeint(out, col, row, entry(r.sums, g), entry(r.sums_hi, g));
        return;
    case 1: put_i64(out, col, row, count); return;
    case 2:
    case 3:
        if (count == 0) put_null(out, col, row);
        else put_i64(out, col, row, output == 2 ? entry(r.mins, g) : entry(r.maxs, g));
        return;
    default:
        // The average is divided from the exact 128-bit sum and not from a running double, so
        // rounding does not build up over the rows. A sum of 7 over 2 values gives 3.5. The zero
        // test also keeps the division away from 0/0.
        if (count == 0) put_null(out, col, row);
        else put_f64(out, col, row, exact_to_double(entry(r.sums, g), entry(r.sums_hi, g)) / static_cast<double>(count));
    }
}

// The attribute lets the compiler check the arguments of the statistics lines against their format
// strings, which is why the callers cast their counters to size_t for %zu.
std::string format_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char* fmt, ...) {
    // vsnprintf never writes past this buffer and always terminates it, so a line longer than 319
    // characters loses its tail. In the exact functions the tail is the path field.
    char line[320];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

struct Decision {
    std::string backend, reason;
};

// Reads what the shared aggregator decided for its latest call, so it must run under the same
// device lock as that call; otherwise another query could replace the decision in between. The
// names are copied into strings and remain valid after the lock is released.
Decision read_decision(ResidentContext& ctx) {
    const tavix::DispatchDecision& d = resident_aggregator(ctx).last_decision();
    return {tavix::to_string(static_cast<tavix::Backend>(d.backend)),
            tavix::to_string(static_cast<tavix::DispatchReason>(d.reason))};
}

// ---- init data ----

struct GroupInit {
    GroupByResidentResult result;             // simple and exact single-payload
    std::vector<GroupByResidentResult> multi; // multi: one per payload
    u64 lead = 0;                             // multi: the filter payload
    tavix::GlobalAggResult global;
    tavix::TopKResult topk;
    bool doubles = false; // sum_f64 / topk_f64
    GbOp op = GbOp::SumI64;
    // Declared column number for each output position, filled by the init functions whose table
    // functions support projection pushdown. The simple pair and top-k functions leave it empty
    // and write to fixed positions.
    std::vector<idx_t> projected;
    u64 rows = 0;
    // Next group to emit, kept between callbacks. It is a plain integer with no synchronisation,
    // so the scan depends on one callback at a time for this init data.
    u64 cursor = 0;
};

// With projection pushdown the output chunk holds just the requested columns in the requested
// order. For the exact function, a query that needs avg and then key yields {6, 0}: output vector
// 0 receives avg and vector 1 the key.
std::vector<idx_t> projected_columns(duckdb_init_info info) {
    std::vector<idx_t> cols;
    const idx_t n = duckdb_init_get_column_count(info);
    for (idx_t i = 0; i < n; ++i) cols.push_back(duckdb_init_get_column_index(info, i));
    return cols;
}

// Runs a whole computation behind the C boundary. Ownership passes to DuckDB after body has
// succeeded; if body throws, the unique_ptr frees the half-filled state and the message becomes
// the statement's error, so emit does not see an incomplete result.
template <class Body>
void init_boundary(duckdb_init_info info, Body&& body) {
    try {
        auto init = std::make_unique<GroupInit>();
        body(resident_context(duckdb_init_get_extra_info(info)), *init);
        duckdb_init_set_init_data(info, init.release(), destroy_as<GroupInit>);
    } catch (const std::exception& e) {
        duckdb_init_set_error(info, e.what());
    } catch (...) {
        duckdb_init_set_error(info, "tavix: unknown error");
    }
}

template <class Body>
void emit(duckdb_function_info info, duckdb_data_chunk output, Body&& write_row) {
    try {
        auto* init = static_cast<GroupInit*>(duckdb_function_get_init_data(info));
        const OutChunk out(output);
        idx_t n = 0;
        // The cursor moves with each written row, so the next callback continues where this one
        // stopped. A result of 5000 rows goes out as 2048, 2048 and 904 rows, and the following
        // call sets the size to 0, which tells DuckDB that the scan has ended.
        for (; n < kChunkRows && init->cursor < init->rows; ++n, ++init->cursor) write_row(*init, out, n, init->cursor);
        duckdb_data_chunk_set_size(output, n);
    } catch (const std::exception& e) {
        duckdb_function_set_error(info, e.what());
    } catch (...) {
        duckdb_function_set_error(info, "tavix: unknown error");
    }
}

// ---- simple pair functions ----

std::string gb_name(GbOp op, GbForm form) {
    std::string base = op == GbOp::SumI64 ? "gpu_groupby_sum_resident"
                       : op == GbOp::SumF64 ? "gpu_groupby_sum_resident_f64"
                                            : "gpu_groupby_count_resident";
    return base + (form == GbForm::Having ? "_having" : form == GbForm::TopK ? "_topk" : "");
}

// What bind hands to init. The set is stored by name and looked up when the query runs, so the
// declared columns depend on the function alone, and a missing set or a wrong column type shows up
// as an init error.
struct GbBind {
    std::string name;
    GbOp op = GbOp::SumI64;
    GroupByFilter filter = fresh_filter();
};

template <GbOp Op, GbForm Form>
void gb_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        const std::string fn = gb_name(Op, Form);
        auto bind = std::make_unique<GbBind>();
        bind->op = Op;
        Param name(info, 0);
        if (name.null()) fail(fn + ": name may not be NULL");
        bind->name = name.text();
        if (Form != GbForm::Plain) {
            // The two extra parameters swap roles with the form: Having takes the comparison and
            // then the threshold, TopK takes k and then the order. These positions must match the
            // parameter lists given at registration.
            Param a(info, 1), b(info, 2);
            if (a.null() || b.null()) fail(fn + ": arguments may not be NULL");
            if (Form == GbForm::Having) {
                if (!parse_cmp(a.text(), bind->filter.op)) fail(fn + ": comparison must be one of '>', '>=', '<', '<='");
                // The threshold goes into the field that matches the aggregate's type. Reading a
                // DOUBLE threshold through i64() would lose its fraction, so a bound of 2.5 could
                // not be expressed.
                if (Op == GbOp::SumF64) bind->filter.threshold_f64 = b.f64();
                else bind->filter.threshold_i64 = b.i64();
            } else {
                const std::int64_t k = a.i64();
                // Besides making no sense as a limit, a k of 0 would read as no top-k at all in
                // gb_init, and a negative k would become a huge number in the cast to unsigned
                // below.
                if (k < 1) fail(fn + ": k must be >= 1");
                const std::string order = lower_copy(b.text());
                if (order != "asc" && order != "desc") fail(fn + ": order must be 'asc' or 'desc'");
                bind->filter.topk = static_cast<u64>(k);
                bind->filter.desc = order == "desc" ? 1 : 0;
            }
        }
        add_column(info, "key", DUCKDB_TYPE_BIGINT);
        // The count functions have no sum column, so their count is column 1 and not column 2.
        // gb_function makes the same distinction when it writes.
        if (Op != GbOp::Count) add_column(info, "sum", Op == GbOp::SumF64 ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_BIGINT);
        add_column(info, "count", DUCKDB_TYPE_BIGINT);
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<GbBind>);
    });
}

void gb_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx, GroupInit& init) {
        const auto* bind = static_cast<const GbBind*>(duckdb_init_get_bind_data(info));
        const GbForm form = bind->filter.topk != 0 ? GbForm::TopK : bind->filter.op != 0 ? GbForm::Having : GbForm::Plain;
        const std::string fn = gb_name(bind->op, form);
        auto set = resident_acquire_set(ctx, bind->name, fn);
        const tavix::ResidentColumn* keys = set->key.get();
        // A bare column stores its data under key and has no payload. Counting needs nothing else,
        // so a bare column is accepted for Count and rejected for the sums just below.
        const tavix::ResidentColumn* values = set->pair ? set->value.get() : nullptr;
        if (!set->pair && bind->op != GbOp::Count)
            fail(fn + ": '" + bind->name + "' is a bare resident column, not a pair \u2014 create the pair with gpu_upload_pair");
        if (keys == nullptr) fail(fn + ": '" + bind->name + "' has no key column");
        const u64 cap = groupby_rows_cap();
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        GroupByResidentResult r;
        Decision d;
        {
            // The lock covers both the computation and the reading of its decision, and is
            // released before the statistics line is formatted. The aggregator is shared by the
            // queries of this context, so both steps belong to one critical section.
            auto lock = resident_device_lock(ctx);
            if (bind->op == GbOp::SumI64) {
                // The type test comes before the call because the aggregator entry point is chosen
                // by the function's name and not by the column. The message names the sibling
                // function of the same form, so a failed _having call is pointed to the other
                // _having function.
                if (values == nullptr || values->dtype() != tavix::Dtype::I64)
                    fail(fn + ": '" + bind->name + ".v' is DOUBLE \u2014 use " + gb_name(GbOp::SumF64, form));
                r = agg.groupby_sum_resident_i64(*keys, *values, cap, bind->filter);
            } else if (bind->op == GbOp::SumF64) {
                if (values == nullptr || values->dtype() != tavix::Dtype::F64)
                    fail(fn + ": '" + bind->name + ".v' is BIGINT \u2014 use " + gb_name(GbOp::SumI64, form));
                r = agg.groupby_sum_resident_f64(*keys, *values, cap, bind->filter);
            } else {
                if (keys->dtype() != tavix::Dtype::I64) fail(fn + ": keys must be a BIGINT resident column");
                r = agg.groupby_count_resident(*keys, cap, bind->filter);
            }
            d = read_decision(ctx);
        }
        init.op = bind->op;
        init.rows = r.keys.size();
        resident_record_stats(ctx, set.get(),
                              format_line("op=%s backend=%s reason=%s rows_in=%zu groups=%zu rows_out=%zu wall_ms=%.3f "
                                          "kernel_ms=%.3f transfer_ms=%.3f",
                                          fn.c_str() + 4, d.backend.c_str(), d.reason.c_str(),
                                          static_cast<size_t>(r.rows_in), static_cast<size_t>(r.groups_before_filter),
                                          static_cast<size_t>(init.rows), r.wall_ms, r.kernel_ms, r.transfer_ms));
        // Moved last because the statistics line above still reads the timings and counters from
        // r.
        init.result = std::move(r);
    });
}

void gb_function(duckdb_function_info info, duckdb_data_chunk output) {
    emit(info, output, [&](GroupInit& init, const OutChunk& out, idx_t row, u64 g) {
        const GroupByResidentResult& r = init.result;
        // Indexed directly because gb_init took the row count from keys, so g is in range here.
        // The other vectors go through entry, which yields 0 if one is shorter.
        put_i64(out, 0, row, r.keys[g]);
        if (init.op == GbOp::Count) {
            put_i64(out, 1, row, entry(r.counts, g));
            return;
        }
        if (init.op == GbOp::SumF64) put_f64(out, 1, row, entry(r.sums_f64, g));
        else put_i64(out, 1, row, entry(r.sums, g));
        put_i64(out, 2, row, entry(r.counts, g));
    });
}

// ---- exact single-payload functions ----

std::string gx_name(GbForm form, bool where) {
    return std::string("gpu_groupby_exact_resident") + (where ? "_where" : "") +
           (form == GbForm::Having ? "_having" : form == GbForm::TopK ? "_topk" : "");
}

struct GxBind {
    std::string name;
    GroupByFilter filter = fresh_filter();
    std::vector<WhereTerm> terms;
};

template <GbForm Form, bool Where>
void gx_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        const std::string fn = gx_name(Form, Where);
        auto bind = std::make_unique<GxBind>();
        Param name(info, 0);
        if (name.null()) fail(fn + ": name may not be NULL");
        bind->name = name.text();
        // The first parameter not yet consumed. The WHERE variants have one more parameter after
        // the name, which moves the aggregate, comparison and threshold from positions 1, 2, 3 to
        // 2, 3, 4.
        idx_t next = 1;
        if (Where) {
            Param where(info, next++);
            if (where.null()) fail(fn + ": the WHERE program may not be NULL (use '' for none)");
            // The parser reports a problem as its return text and an empty text means success.
            // Bind checks just the form of the program; whether its terms fit the set is settled
            // by resolve_where in gx_init, once the set is known.
            const std::string m = parse_where_program(where.text(), bind->terms);
            if (!m.empty()) fail(fn + ": " + m);
        }
        if (Form != GbForm::Plain) {
            Param agg(info, next), a(info, next + 1), b(info, next + 2);
            if (agg.null() || a.null() || b.null()) fail(fn + ": arguments may not be NULL");
            if (!gx_parse_agg(lower_copy(agg.text()), bind->filter.agg))
                fail(fn + ": aggregate must be one of 'sum', 'count', 'count_star', 'min', 'max'");
            if (Form == GbForm::Having) {
                if (!parse_cmp(a.text(), bind->filter.op)) fail(fn + ": comparison must be one of '>', '>=', '<', '<='");
                // The threshold is a 64-bit integer whatever the aggregate, including sum,
                // although the sum column itself is a 128-bit HUGEINT.
                bind->filter.threshold_i64 = b.i64();
            } else {
                const std::int64_t k = a.i64();
                if (k < 1) fail(fn + ": k must be >= 1");
                const std::string order = lower_copy(b.text());
                if (order != "asc" && order != "desc") fail(fn + ": order must be 'asc' or 'desc'");
                bind->filter.topk = static_cast<u64>(k);
                bind->filter.desc = order == "desc" ? 1 : 0;
            }
        }
        add_column(info, "key", DUCKDB_TYPE_BIGINT);
        add_column(info, "sum", DUCKDB_TYPE_HUGEINT);
        add_column(info, "count", DUCKDB_TYPE_BIGINT);
        add_column(info, "count_star", DUCKDB_TYPE_BIGINT);
        add_column(info, "min", DUCKDB_TYPE_BIGINT);
        add_column(info, "max", DUCKDB_TYPE_BIGINT);
        // The seven columns are declared in the order of the bits table in gx_init and the switch
        // in gx_function. A column added or moved here has to change in both places.
        add_column(info, "avg", DUCKDB_TYPE_DOUBLE);
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<GxBind>);
    });
}

// The exact functions depend on the NULL keys and NULL payloads being kept, so a set without the
// exact flag is refused even if its columns look right. Both columns must be BIGINT, since the
// exact sums are integer sums. The returned pointer keeps the set alive while the caller uses its
// columns.
std::shared_ptr<ResidentSet> acquire_exact_pair(ResidentContext& ctx, const std::string& name, const std::string& fn) {
    auto set = resident_acquire_set(ctx, name, fn);
    if (!set->pair || !set->exact || !set->key || !set->value)
        fail(fn + ": '" + name +
             "' was not uploaded by gpu_upload_pair_exact / gpu_upload_rows_exact \u2014 the exact GROUP BY needs the "
             "pair with its NULLs (gpu_upload_pair drops them)");
    if (set->key->dtype() != tavix::Dtype::I64 || set->value->dtype() != tavix::Dtype::I64)
        fail(fn + ": '" + name + "' must be a BIGINT key / BIGINT payload pair");
    return set;
}

std::string exact_path() {
    std::string path = tavix::exact_path_note();
    if (!tavix::exact_mask_note().empty()) path += "/" + tavix::exact_mask_note();
    return path;
}

// The notes are shared state that outlives a call, so they are emptied just before the aggregator
// runs and read right after it, inside one device lock. Without the reset a statistics line could
// show the path of an earlier query.
void clear_exact_notes() {
    tavix::exact_path_note().clear();
    tavix::exact_mask_note().clear();
}

void gx_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx, GroupInit& init) {
        const auto* bind = static_cast<const GxBind*>(duckdb_init_get_bind_data(info));
        init.projected = projected_columns(info);
        u32 mask = 0;
        // Output bits by declared column: key, sum, count, count_star, min, max. The last entry is
        // avg, which is not computed on its own but derived from sum and count, hence 2 | 4.
        static const u32 bits[] = {1, 2, 4, 8, 16, 32, 2 | 4};
        for (idx_t c : init.projected) mask |= c < 7 ? bits[c] : 0;
        // put_exact reads the count before writing these outputs, and a count that was not
        // computed reads as 0. A query for min alone starts with mask 16 and becomes 20; without
        // the added bit each of its rows would be NULL.
        if (mask & (2 | 16 | 32)) mask |= 4; // those outputs are NULL exactly when count is 0
        const GbForm form = bind->filter.topk != 0 ? GbForm::TopK : bind->filter.op != 0 ? GbForm::Having : GbForm::Plain;
        // The name follows the parsed terms and not the function that was called, so a _where call
        // whose program yields no terms is logged without _where.
        const std::string fn = gx_name(form, !bind->terms.empty());
        auto set = acquire_exact_pair(ctx, bind->name, fn);
        const ResolvedWhere where = resolve_where(*set, bind->terms, fn);
        // Bind data is const here and describes the statement, so the projection mask goes into a
        // copy. The same bind data can then serve another init with a different projection.
        GroupByFilter filter = bind->filter;
        filter.output_mask = mask;
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        const u64 cap = groupby_rows_cap();
        GroupByResidentResult r;
        Decision d;
        std::string path;
        {
            auto lock = resident_device_lock(ctx);
            clear_exact_notes();
            // Without predicates the unmasked entry point is used, so no row mask has to be
            // evaluated. Both calls get the same cap and filter, and both take the mask built
            // above.
            r = where.preds.empty()
                    ? agg.groupby_exact_resident(*set->key, set->value.get(), cap, filter)
                    : agg.groupby_exact_masked_resident(*set->key, set->value.get(), where.preds.data(),
                                                        where.preds.size(), cap, filter);
            path = exact_path();
            d = read_decision(ctx);
        }
        init.rows = longest(r);
        resident_record_stats(ctx, set.get(),
                              format_line("op=%s backend=%s reason=%s rows_in=%zu groups=%zu rows_out=%zu wall_ms=%.3f "
                                          "kernel_ms=%.3f transfer_ms=%.3f path=%s",
                                          fn.c_str() + 4, d.backend.c_str(), d.reason.c_str(),
                                          static_cast<size_t>(r.rows_in), static_cast<size_t>(r.groups_before_filter),
                                          static_cast<size_t>(init.rows), r.wall_ms, r.kernel_ms, r.transfer_ms,
                                          path.c_str()));
        init.result = std::move(r);
    });
}

void gx_function(duckdb_function_info info, duckdb_data_chunk output) {
    emit(info, output, [&](GroupInit& init, const OutChunk& out, idx_t row, u64 g) {
        const GroupByResidentResult& r = init.result;
        for (idx_t i = 0; i < init.projected.size(); ++i) {
            // The switch is on the declared column while the write goes to output position i.
            // Mixing the two would put values into a vector of another type as soon as a query
            // reorders or drops columns.
            switch (init.projected[i]) {
            case 0:
                if (entry(r.key_null, g) != 0) put_null(out, i, row);
                else put_i64(out, i, row, entry(r.keys, g));
                break;
            case 1: put_exact(out, i, row, r, g, 0); break;
            case 2: put_exact(out, i, row, r, g, 1); break;
            case 3: put_i64(out, i, row, entry(r.counts_star, g)); break;
            case 4: put_exact(out, i, row, r, g, 2); break;
            case 5: put_exact(out, i, row, r, g, 3); break;
            default: put_exact(out, i, row, r, g, 4); break;
            }
        }
    });
}

// ---- multi-payload and global ----

struct LaneBind {
    std::string name;
    std::vector<WhereTerm> terms;
    std::vector<std::string> lanes;
    GroupByFilter filter = fresh_filter();
    u64 filter_payload = 0;
};

// "v" or "i" followed by one to four digits; the pieces, lower-cased.
std::vector<std::string> parse_lanes(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lanes;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // ' V , i12' gives the pieces v and i12. An empty piece fails the test below, so '', 'v,'
        // and 'v,,i0' are all errors, and a returned list has at least one lane. Repeating a lane
        // is allowed and gives it a second group of columns.
        const std::string piece = lower_copy(trim_copy(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        const bool ok = piece == "v" || (piece.size() >= 2 && piece.size() <= 5 && piece[0] == 'i' &&
                                         piece.find_first_not_of("0123456789", 1) == std::string::npos);
        if (!ok) fail(prefix + "payload lane '" + piece + "' must be v or i<n>");
        lanes.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return lanes;
}

// Each lane adds five columns, numbered by its place in the list and not by its name: for 'v,i3'
// the sum of i3 is sum1. The inits recover lane and output by dividing by 5, so the group size and
// this order are fixed.
void add_payload_columns(duckdb_bind_info info, size_t lanes) {
    for (size_t i = 0; i < lanes; ++i) {
        const std::string n = std::to_string(i);
        add_column(info, "sum" + n, DUCKDB_TYPE_HUGEINT);
        add_column(info, "count" + n, DUCKDB_TYPE_BIGINT);
        add_column(info, "min" + n, DUCKDB_TYPE_BIGINT);
        add_column(info, "max" + n, DUCKDB_TYPE_BIGINT);
        add_column(info, "avg" + n, DUCKDB_TYPE_DOUBLE);
    }
}

void gm_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        const std::string prefix = "gpu_groupby_exact_multi: ";
        Param name(info, 0), where(info, 1), lanes(info, 2), filter(info, 3);
        if (name.null() || where.null() || lanes.null() || filter.null()) fail(prefix + "arguments may not be NULL");
        auto bind = std::make_unique<LaneBind>();
        bind->name = name.text();
        const std::string m = parse_where_program(where.text(), bind->terms);
        if (!m.empty()) fail(prefix + m);
        bind->lanes = parse_lanes(lanes.text(), prefix);
        // parse_lanes has already refused an empty list, so just the upper bound needs a test
        // here.
        if (bind->lanes.size() > 8) fail(prefix + "1 to 8 payload lanes");
        // Comes after the lanes are parsed because the filter names one of the payloads and the
        // parser needs their number to check it.
        const std::string f = parse_filter_spec(filter.text(), bind->lanes.size(), bind->filter, bind->filter_payload);
        if (!f.empty()) fail(prefix + f);
        add_column(info, "key", DUCKDB_TYPE_BIGINT);
        add_column(info, "count_star", DUCKDB_TYPE_BIGINT);
        add_payload_columns(info, bind->lanes.size());
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<LaneBind>);
    });
}

void gg_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        const std::string prefix = "gpu_agg_exact_global: ";
        Param name(info, 0), where(info, 1), lanes(info, 2);
        if (name.null() || where.null() || lanes.null()) fail(prefix + "arguments may not be NULL");
        auto bind = std::make_unique<LaneBind>();
        bind->name = name.text();
        const std::string m = parse_where_program(where.text(), bind->terms);
        if (!m.empty()) fail(prefix + m);
        const std::string lane_text = trim_copy(lanes.text());
        // Unlike the grouped function, an empty lane list is valid here and means count_star
        // alone. It must be caught before parse_lanes, which would reject the empty piece.
        if (!lane_text.empty()) bind->lanes = parse_lanes(lane_text, prefix);
        if (bind->lanes.size() > 8) fail(prefix + "at most 8 payload lanes");
        add_column(info, "count_star", DUCKDB_TYPE_BIGINT);
        add_payload_columns(info, bind->lanes.size());
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<LaneBind>);
    });
}

// Looser than acquire_exact_pair: it does not ask for a value column, because the statement may
// use predicate lanes only. Missing or wrongly typed payloads are found lane by lane in
// resolve_lanes.
std::shared_ptr<ResidentSet> acquire_exact_set(ResidentContext& ctx, const std::string& name, const std::string& fn) {
    auto set = resident_acquire_set(ctx, name, fn);
    if (!set->pair || !set->exact || !set->key) fail(fn + ": '" + name + "' is not an exact set");
    return set;
}

// Needs one mask per lane, in the same order. The payloads hold raw pointers into the set, so the
// caller must keep its shared_ptr until the aggregator has finished.
std::vector<tavix::MultiPayload> resolve_lanes(const ResidentSet& set, const std::vector<std::string>& lanes,
                                               const std::vector<u32>& masks, const std::string& fn) {
    std::vector<tavix::MultiPayload> payloads;
    for (size_t i = 0; i < lanes.size(); ++i) {
        const std::string& lane = lanes[i];
        const tavix::ResidentColumn* column = nullptr;
        if (lane == "v") {
            column = set.value.get();
        } else {
            // parse_lanes allows at most four digits after the i, so the conversion cannot
            // overflow.
            const u64 n = std::stoull(lane.substr(1));
            if (n >= set.n_i64_lanes)
                fail(fn + ": payload lane '" + lane + "' but the set has " + std::to_string(set.n_i64_lanes) +
                     " BIGINT predicate column(s)");
            // The declared lane count and the stored lanes are checked separately: a number within
            // the count but without a stored column becomes null and fails in the next test
            // instead of being read out of bounds.
            column = n < set.lanes.size() ? set.lanes[n].get() : nullptr;
        }
        if (column == nullptr || column->dtype() != tavix::Dtype::I64)
            fail(fn + ": payload lane '" + lane + "' is not a BIGINT lane");
        payloads.push_back({column, masks[i], nullptr});
    }
    return payloads;
}

// Per-payload output bits: sum, count, min, max, avg.
constexpr u32 kPayloadBits[] = {6, 4, 20, 36, 6};

void gm_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx, GroupInit& init) {
        const std::string fn = "gpu_groupby_exact_multi";
        const auto* bind = static_cast<const LaneBind*>(duckdb_init_get_bind_data(info));
        init.projected = projected_columns(info);
        GroupByFilter filter = bind->filter;
        filter.output_mask = 0;
        std::vector<u32> masks(bind->lanes.size(), 0);
        for (idx_t c : init.projected) {
            if (c == 0) filter.output_mask |= 1;
            else if (c == 1) filter.output_mask |= 8;
            else if ((c - 2) / 5 < masks.size()) masks[(c - 2) / 5] |= kPayloadBits[(c - 2) % 5];
        }
        auto set = acquire_exact_set(ctx, bind->name, fn);
        const std::vector<tavix::MultiPayload> payloads = resolve_lanes(*set, bind->lanes, masks, fn);
        const ResolvedWhere where = resolve_where(*set, bind->terms, fn);
        // The lead payload is the one the filter ranks or compares. Its result also supplies the
        // keys, NULL flags and count_star for the output rows, so one must be chosen even without
        // a filter, and then it is the first.
        const u64 lead = filter.active() ? bind->filter_payload : 0;
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        const u64 cap = groupby_rows_cap();
        Decision d;
        std::string path;
        {
            auto lock = resident_device_lock(ctx);
            clear_exact_notes();
            init.multi = agg.groupby_exact_masked_multi(*set->key, payloads.data(), payloads.size(), lead,
                                                        where.preds.data(), where.preds.size(), cap, filter);
            path = exact_path();
            d = read_decision(ctx);
        }
        init.lead = lead;
        // Results of lanes with an empty mask may have no entries, so the row count is the longest
        // vector over all the payloads.
        for (const GroupByResidentResult& r : init.multi) init.rows = std::max(init.rows, longest(r));
        size_t passes = 0;
        // The lead counts even when none of its outputs are projected, since the keys come from
        // it. With three lanes, only the second projected and the first leading, passes is 2 while
        // payloads is 3.
        for (size_t i = 0; i < payloads.size(); ++i) passes += (payloads[i].output_mask != 0 || i == lead) ? 1 : 0;
        // The checked access turns a result list that is too short into an init error. gm_function
        // can then index the lead without testing again.
        const GroupByResidentResult& r = init.multi.at(lead);
        resident_record_stats(ctx, set.get(),
                              format_line("op=groupby_exact_multi backend=%s reason=%s rows_in=%zu groups=%zu rows_out=%zu "
                                          "payloads=%zu passes=%zu wall_ms=%.3f kernel_ms=%.3f transfer_ms=0.000 path=%s",
                                          d.backend.c_str(), d.reason.c_str(), static_cast<size_t>(r.rows_in),
                                          static_cast<size_t>(r.groups_before_filter), static_cast<size_t>(init.rows),
                                          payloads.size(), passes, r.wall_ms, r.kernel_ms, path.c_str()));
    });
}

void gm_function(duckdb_function_info info, duckdb_data_chunk output) {
    emit(info, output, [&](GroupInit& init, const OutChunk& out, idx_t row, u64 g) {
        // Row g refers to the same group in each payload's result, so the key and count_star from
        // the lead are combined with the other payloads' aggregates by index alone. The results
        // must not be reordered separately.
        const GroupByResidentResult& lead = init.multi[init.lead];
        for (idx_t i = 0; i < init.projected.size(); ++i) {
            const idx_t c = init.projected[i];
            if (c == 0) {
                if (entry(lead.key_null, g) != 0) put_null(out, i, row);
                else put_i64(out, i, row, entry(lead.keys, g));
            } else if (c == 1) {
                put_i64(out, i, row, entry(lead.counts_star, g));
            } else {
                put_exact(out, i, row, init.multi[(c - 2) / 5], g, static_cast<int>((c - 2) % 5));
            }
        }
    });
}

void gg_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx, GroupInit& init) {
        const std::string fn = "gpu_agg_exact_global";
        const auto* bind = static_cast<const LaneBind*>(duckdb_init_get_bind_data(info));
        init.projected = projected_columns(info);
        std::vector<u32> masks(bind->lanes.size(), 0);
        for (idx_t c : init.projected)
            if (c >= 1 && (c - 1) / 5 < masks.size()) masks[(c - 1) / 5] |= kPayloadBits[(c - 1) % 5];
        auto set = acquire_exact_set(ctx, bind->name, fn);
        std::vector<tavix::MultiPayload> payloads = resolve_lanes(*set, bind->lanes, masks, fn);
        const ResolvedWhere where = resolve_where(*set, bind->terms, fn);
        // With neither payloads nor predicates every row counts: the key lane
        // serves as a payload whose outputs nobody reads.
        const bool count_only = payloads.empty() && where.preds.empty();
        // The mask of 0 requests no outputs from the key lane. The statistics line reports
        // bind->lanes.size(), so this added payload does not show up in payloads=.
        if (count_only) payloads.push_back({set->key.get(), 0, nullptr});
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        Decision d;
        {
            auto lock = resident_device_lock(ctx);
            init.global = agg.aggregate_exact_masked(payloads.data(), payloads.size(), where.preds.data(),
                                                     where.preds.size());
            d = read_decision(ctx);
        }
        // A global aggregate returns one row even when the predicates keep nothing: count_star and
        // the counts are then 0 and the other outputs are NULL.
        init.rows = 1;
        const tavix::GlobalAggResult& r = init.global;
        resident_record_stats(ctx, set.get(),
                              format_line("op=agg_exact_global backend=%s reason=%s rows_in=%zu groups=1 rows_out=1 "
                                          "payloads=%zu kept=%lld wall_ms=%.3f kernel_ms=%.3f transfer_ms=0.000",
                                          d.backend.c_str(), d.reason.c_str(), static_cast<size_t>(r.rows),
                                          bind->lanes.size(), static_cast<long long>(r.count_star), r.wall_ms,
                                          r.kernel_ms));
    });
}

void gg_function(duckdb_function_info info, duckdb_data_chunk output) {
    emit(info, output, [&](GroupInit& init, const OutChunk& out, idx_t row, u64) {
        const tavix::GlobalAggResult& r = init.global;
        for (idx_t i = 0; i < init.projected.size(); ++i) {
            const idx_t c = init.projected[i];
            if (c == 0) {
                put_i64(out, i, row, static_cast<std::int64_t>(r.count_star));
                continue;
            }
            const u64 p = (c - 1) / 5;
            // Packing the totals this way lets put_exact apply the same NULL and avg rules as the
            // grouped functions. It is rebuilt for each cell, which costs little because there is
            // a single row.
            GroupByResidentResult one; // the payload's totals as a one-group result
            one.sums = {entry(r.sums, p)};
            one.sums_hi = {entry(r.sums_hi, p)};
            one.counts = {entry(r.counts, p)};
            one.mins = {entry(r.mins, p)};
            one.maxs = {entry(r.maxs, p)};
            put_exact(out, i, row, one, 0, static_cast<int>((c - 1) % 5));
        }
    });
}

// ---- top-k over one column ----

struct TkBind {
    std::string name;
    std::int64_t k = 0;
    bool desc = true;
};

template <tavix::Dtype D>
void tk_bind(duckdb_bind_info info) {
    bind_boundary(info, [&] {
        const std::string fn = "gpu_topk_resident";
        Param name(info, 0), k(info, 1), order(info, 2);
        if (name.null() || k.null() || order.null()) fail(fn + ": name, k and order may not be NULL");
        auto bind = std::make_unique<TkBind>();
        bind->name = name.text();
        const std::string o = lower_copy(order.text());
        if (o != "asc" && o != "desc") fail(fn + ": order must be 'asc' or 'desc'");
        bind->desc = o == "desc";
        bind->k = k.i64();
        // A k of 0 is allowed here, unlike in the group-by top-k forms, because k is passed as its
        // own argument and 0 does not double as "no top-k". A negative k must be refused: cast to
        // unsigned in tk_init, -1 would become 2^64 - 1.
        if (bind->k < 0) fail(fn + ": k must be >= 0");
        add_column(info, "idx", DUCKDB_TYPE_BIGINT);
        add_column(info, "value", D == tavix::Dtype::F64 ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_BIGINT);
        duckdb_bind_set_bind_data(info, bind.release(), destroy_as<TkBind>);
    });
}

template <tavix::Dtype D>
void tk_init(duckdb_init_info info) {
    init_boundary(info, [&](ResidentContext& ctx, GroupInit& init) {
        const auto* bind = static_cast<const TkBind*>(duckdb_init_get_bind_data(info));
        const std::string fn = D == tavix::Dtype::F64 ? "gpu_topk_resident_f64" : "gpu_topk_resident";
        auto set = resident_acquire_set(ctx, bind->name, "gpu_topk_resident");
        // In a pair the payload is ranked, never the key. A bare column is stored under key, so
        // that is where its data is found.
        const tavix::ResidentColumn* column = set->pair ? set->value.get() : set->key.get();
        if (column == nullptr) fail(fn + ": '" + bind->name + "' has no column");
        if (column->dtype() != D)
            fail(fn + ": '" + bind->name + (column->dtype() == tavix::Dtype::F64 ? "' is DOUBLE \u2014 use gpu_topk_resident_f64"
                                                                                : "' is BIGINT \u2014 use gpu_topk_resident"));
        tavix::HybridAggregator& agg = resident_aggregator(ctx);
        Decision d;
        {
            auto lock = resident_device_lock(ctx);
            // The third argument picks the direction, and D has already been matched against the
            // column's type, so the values come back in the vector that tk_function selects
            // through doubles.
            init.topk = agg.topk_resident(*column, static_cast<u64>(bind->k), bind->desc);
            d = read_decision(ctx);
        }
        init.doubles = D == tavix::Dtype::F64;
        init.rows = init.topk.rows.size();
        const tavix::TopKResult& r = init.topk;
        resident_record_stats(ctx, set.get(),
                              format_line("op=topk_resident backend=%s reason=%s rows_in=%zu k=%zu wall_ms=%.3f "
                                          "kernel_ms=%.3f transfer_ms=%.3f",
                                          d.backend.c_str(), d.reason.c_str(), static_cast<size_t>(r.rows_in),
                                          static_cast<size_t>(init.rows), r.wall_ms, r.kernel_ms, r.transfer_ms));
    });
}

void tk_function(duckdb_function_info info, duckdb_data_chunk output) {
    emit(info, output, [&](GroupInit& init, const OutChunk& out, idx_t row, u64 g) {
        // The first column is the position the aggregator returned for the value. The row count
        // was taken from this vector, so direct indexing is in range, while the values go through
        // entry.
        put_i64(out, 0, row, static_cast<std::int64_t>(init.topk.rows[g]));
        if (init.doubles) put_f64(out, 1, row, entry(init.topk.values_f64, g));
        else put_i64(out, 1, row, entry(init.topk.values_i64, g));
    });
}

// ---- registration ----

void register_table_fn(duckdb_connection connection, const char* name, std::initializer_list<duckdb_type> parameters,
                       duckdb_table_function_bind_t bind, duckdb_table_function_init_t init,
                       duckdb_table_function_t function, const std::shared_ptr<ResidentContext>& context,
                       bool projection_pushdown) {
    duckdb_table_function f = duckdb_create_table_function();
    duckdb_table_function_set_name(f, name);
    // The flag must agree with how the row function writes. Functions that go through
    // init.projected can have it on; gb_function and tk_function write to fixed positions, and
    // with pushdown a query for count alone would put values into the wrong vectors.
    if (projection_pushdown) duckdb_table_function_supports_projection_pushdown(f, true);
    // The order of the types is the order in which bind reads its Param indexes. DuckDB casts the
    // arguments to these types, which is what lets bind call i64() or f64() without looking at the
    // type.
    for (duckdb_type t : parameters) {
        duckdb_logical_type type = duckdb_create_logical_type(t);
        duckdb_table_function_add_parameter(f, type);
        duckdb_destroy_logical_type(&type);
    }
    duckdb_table_function_set_bind(f, bind);
    duckdb_table_function_set_init(f, init);
    duckdb_table_function_set_function(f, function);
    // Each function gets its own handle to the shared context together with the callback that
    // releases it. init_boundary turns the handle back into the context when a query starts.
    duckdb_table_function_set_extra_info(f, resident_extra_info(context), resident_extra_info_destroy);
    const duckdb_state state = duckdb_register_table_function(connection, f);
    // Destroyed before the state is checked, so the throw below does not leak the function object.
    duckdb_destroy_table_function(&f);
    if (state == DuckDBError) throw std::runtime_error(std::string(name) + " registration failed");
}

} // namespace

// Each registration can throw, and the functions registered before that point stay registered,
// since nothing here undoes them. The order of the calls does not matter, but each one has to pair
// a bind, an init and a row function that agree on the bind data type and the column layout.
void register_gpu_groupby(duckdb_connection c, const std::shared_ptr<ResidentContext>& ctx) {
    const auto V = DUCKDB_TYPE_VARCHAR, B = DUCKDB_TYPE_BIGINT, D = DUCKDB_TYPE_DOUBLE;
    using F = GbForm;
    using O = GbOp;
    register_table_fn(c, "gpu_groupby_sum_resident", {V}, gb_bind<O::SumI64, F::Plain>, gb_init, gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_sum_resident_f64", {V}, gb_bind<O::SumF64, F::Plain>, gb_init, gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_count_resident", {V}, gb_bind<O::Count, F::Plain>, gb_init, gb_function, ctx, false);
    // The threshold is BIGINT for the integer sum and the count but DOUBLE for the f64 sum,
    // matching the field that gb_bind fills for each.
    register_table_fn(c, "gpu_groupby_sum_resident_having", {V, V, B}, gb_bind<O::SumI64, F::Having>, gb_init,
                      gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_sum_resident_f64_having", {V, V, D}, gb_bind<O::SumF64, F::Having>, gb_init,
                      gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_count_resident_having", {V, V, B}, gb_bind<O::Count, F::Having>, gb_init,
                      gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_sum_resident_topk", {V, B, V}, gb_bind<O::SumI64, F::TopK>, gb_init, gb_function,
                      ctx, false);
    register_table_fn(c, "gpu_groupby_sum_resident_f64_topk", {V, B, V}, gb_bind<O::SumF64, F::TopK>, gb_init,
                      gb_function, ctx, false);
    register_table_fn(c, "gpu_groupby_count_resident_topk", {V, B, V}, gb_bind<O::Count, F::TopK>, gb_init, gb_function,
                      ctx, false);
    // From here to gpu_agg_exact_global pushdown is on, so outputs the query does not ask for are
    // left out of the masks. The WHERE variants insert one VARCHAR after the name and otherwise
    // keep the parameter order of their plain forms.
    register_table_fn(c, "gpu_groupby_exact_resident", {V}, gx_bind<F::Plain, false>, gx_init, gx_function, ctx, true);
    register_table_fn(c, "gpu_groupby_exact_resident_having", {V, V, V, B}, gx_bind<F::Having, false>, gx_init,
                      gx_function, ctx, true);
    register_table_fn(c, "gpu_groupby_exact_resident_topk", {V, V, B, V}, gx_bind<F::TopK, false>, gx_init, gx_function,
                      ctx, true);
    register_table_fn(c, "gpu_groupby_exact_resident_where", {V, V}, gx_bind<F::Plain, true>, gx_init, gx_function, ctx,
                      true);
    register_table_fn(c, "gpu_groupby_exact_resident_where_having", {V, V, V, V, B}, gx_bind<F::Having, true>, gx_init,
                      gx_function, ctx, true);
    register_table_fn(c, "gpu_groupby_exact_resident_where_topk", {V, V, V, B, V}, gx_bind<F::TopK, true>, gx_init,
                      gx_function, ctx, true);
    register_table_fn(c, "gpu_groupby_exact_multi", {V, V, V, V}, gm_bind, gm_init, gm_function, ctx, true);
    register_table_fn(c, "gpu_agg_exact_global", {V, V, V}, gg_bind, gg_init, gg_function, ctx, true);
    // Bind, init and the declared value type must use the same Dtype. One row function serves both
    // because tk_init records the type in doubles.
    register_table_fn(c, "gpu_topk_resident", {V, B, V}, tk_bind<tavix::Dtype::I64>, tk_init<tavix::Dtype::I64>,
                      tk_function, ctx, false);
    register_table_fn(c, "gpu_topk_resident_f64", {V, B, V}, tk_bind<tavix::Dtype::F64>, tk_init<tavix::Dtype::F64>,
                      tk_function, ctx, false);
    std::fprintf(stderr, "[tavix] registered gpu_groupby_{sum,sum_f64,count,exact}_resident[_having|_topk] + "
                         "gpu_topk_resident[_f64]\n");
}

} // namespace tavix_ext
