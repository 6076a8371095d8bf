// Scalar functions over resident sets: reductions, inspection, preparation,
// dropping and invalidation, decimal averages, dictionary components, the
// last statistics line and the build description. Registration of the whole
// resident family happens here too, in its fixed order.

#include "ext/sql/resident_functions.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/diagnostics.hpp"
#include "core/factories.hpp"
#include "core/metal_factories.hpp"
#include "ext/store/exact_uploads.hpp"
#include "ext/store/function_registration.hpp"
#include "ext/sql/join_functions.hpp"
#include "ext/host/host_values.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/resident_tables.hpp"
#include "ext/store/table_store.hpp"
#include "ext/store/upload_aggregates.hpp"
#include "ext/store/upload_session.hpp"

namespace tavix_ext {

namespace {

// Chosen as a template argument, so one body of reduce_i64 serves three SQL functions and each
// registration fixes its reduction at compile time.
enum class Reduction { Sum, Min, Max };

// Reduces one resident BIGINT column per input row, looked up by name. The output buffer is
// written as raw int64 values, so register_gpu_resident must declare the return type of each
// instantiation as BIGINT.
template <Reduction R>
void reduce_i64(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            // The column is a plain pointer into the set, so `set` has to stay in scope for as
            // long as the column is used, even though it otherwise serves only the statistics.
            auto [set, column] = resident_acquire_column(ctx, name, "gpu_*_resident");
            // Checked before the device lock is taken, so a DOUBLE column fails without waiting
            // for the device. The i64 reductions must not see such a column, and the result goes
            // out through r.i64.
            if (column->dtype() != tavix::Dtype::I64)
                throw std::runtime_error(
                    "resident column is DOUBLE \u2014 use gpu_sum_resident_f64 (resident f64 min/max are not in the v1 "
                    "backend ABI)");
            tavix::HybridAggregator& agg = resident_aggregator(ctx);
            // Held to the end of the lambda, so the reduction and its statistics record run under
            // one lock. It is taken anew for each row, which lets other device work in between the
            // rows of a chunk.
            auto lock = resident_device_lock(ctx);
            const tavix::AggResult r = R == Reduction::Sum   ? agg.sum_resident_i64(*column)
                                       : R == Reduction::Min ? agg.min_resident_i64(*column)
                                                             : agg.max_resident_i64(*column);
            record_agg_stats(ctx, set.get(), "resident_i64", r);
            out[row] = r.i64;
        });
    });
}

// The DOUBLE counterpart of reduce_i64, with a sum only. It follows the same order of acquire,
// type check, device lock, reduce and record, but reads the result from r.f64.
void sum_f64(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<double*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            auto [set, column] = resident_acquire_column(ctx, name, "gpu_sum_resident_f64");
            // A BIGINT column is refused and not converted, so the caller has to pick the function
            // that matches the stored type.
            if (column->dtype() != tavix::Dtype::F64)
                throw std::runtime_error("resident column is BIGINT \u2014 use gpu_sum_resident");
            tavix::HybridAggregator& agg = resident_aggregator(ctx);
            auto lock = resident_device_lock(ctx);
            const tavix::AggResult r = agg.sum_resident_f64(*column);
            record_agg_stats(ctx, set.get(), "sum_resident_f64", r);
            out[row] = r.f64;
        });
    });
}

// Describes one column and the set that owns it. State and prepared are separate facts: state
// belongs to the whole set, while prepared belongs to the named column, so the two halves of a set
// can differ in the latter.
void resident_info(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            auto [set, column] = resident_acquire_column(ctx, name, "gpu_resident_info");
            const std::string device = resident_aggregator(ctx).device_name();
            // snprintf bounds the text to 511 characters plus the terminator, whatever the length
            // of the device and set names.
            char line[512];
            std::snprintf(line, sizeof line, "dtype=%s rows=%zu device=%s set=%s origin=%s state=%s prepared=%s",
                          column->dtype() == tavix::Dtype::I64 ? "I64" : "F64", static_cast<size_t>(column->rows()),
                          device.c_str(), set->name.c_str(), set->managed ? "managed" : "explicit",
                          to_string(set->state.load()).c_str(), column->prepared() ? "true" : "false");
            set_string(output, row, line);
        });
    });
}

// Removes a set from the context's map by name and returns whether one was removed. An unknown
// name gives false, not an error. Only the map's reference goes away, so a caller still holding
// the shared pointer keeps a usable set.
void drop_resident(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            std::shared_ptr<ResidentSet> removed; // released after the lock
            {
                // Covers both lookups and the erase, so no other holder of ctx.mu can change the
                // map between finding the entry and removing it.
                std::lock_guard<std::mutex> lock(ctx.mu);
                auto it = ctx.sets.find(name);
                // An exact name wins. Only when there is none is a trailing ".k" or ".v" read as
                // one half of a pair: "orders.k" then looks for "orders". The length test keeps
                // name.size() - 2 from wrapping below zero.
                if (it == ctx.sets.end() && name.size() >= 2 && name[name.size() - 2] == '.' &&
                    (name.back() == 'k' || name.back() == 'v')) {
                    auto base = ctx.sets.find(name.substr(0, name.size() - 2));
                    // Accepted only for a set marked as a pair. Naming either half drops the whole
                    // set, key and value together.
                    if (base != ctx.sets.end() && base->second->pair) it = base;
                }
                if (it != ctx.sets.end()) {
                    // Moving the pointer out first leaves an empty entry for erase to destroy, so
                    // the set itself is not destroyed while ctx.mu is held.
                    removed = std::move(it->second);
                    ctx.sets.erase(it);
                }
            }
            out[row] = removed != nullptr;
        });
    });
}

// Prepares the named column and returns whether it is prepared afterwards. Preparing the key can
// also move the set from Uploaded to Ready; preparing any other column leaves the set's state
// alone.
void prepare_resident(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            auto [set, column] = resident_acquire_column(ctx, name, "gpu_prepare_resident");
            const bool is_key = column == set->key.get();
            // The expected value for the compare-exchange below, which overwrites it when the
            // exchange fails. It is declared per row so that each row starts again from Uploaded.
            SetState uploaded = SetState::Uploaded;
            // The key of a keyless set skips prepare() and counts as done. The exchange changes
            // the state only if it is still Uploaded, so a set that has moved on to another state
            // is not pulled back to Ready. The return ends this row, not the chunk.
            if (set->keyless && is_key) {
                set->state.compare_exchange_strong(uploaded, SetState::Ready);
                out[row] = true;
                return;
            }
            // Acquiring hands out a const column, while prepare() changes it in place, so readers
            // of the same set see the prepared column too.
            auto* mutable_column = const_cast<tavix::ResidentColumn*>(column);
            mutable_column->prepare();
            // prepare() may return without the column being prepared, so the flag is read again
            // before the set is declared Ready, and the row reports that flag instead of assuming
            // success.
            if (is_key && column->prepared()) set->state.compare_exchange_strong(uploaded, SetState::Ready);
            out[row] = column->prepared();
        });
    });
}

// Passes each name to the context and returns its result as a BIGINT; the matching of names to
// sets is left entirely to ResidentContext::invalidate.
void invalidate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
        for_each_named_row(args, output, [&](idx_t row, const std::string& name) {
            out[row] = static_cast<std::int64_t>(ctx.invalidate(name));
        });
    });
}

// An average from a 128-bit sum, a count and a decimal scale; NULL for a NULL
// argument, a zero count or a scale outside 0..38.
template <class Average>
void average_rows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, Average average) {
    // The context parameter is unnamed because an average depends on its three arguments alone.
    scalar_boundary(info, [&](ResidentContext&) {
        const ScalarArgs args{input};
        auto* out = static_cast<double*>(duckdb_vector_get_data(output));
        for (idx_t row = 0; row < args.rows(); ++row) {
            // Argument values are read only when all three are valid. The zeros used otherwise are
            // placeholders that never reach `average`.
            const bool present = args.valid(0, row) && args.valid(1, row) && args.valid(2, row);
            const std::int64_t count = present ? args.value<std::int64_t>(1, row) : 0;
            // The cast to unsigned turns a negative scale into a huge number, so the single test
            // scale >= 39 rejects both ends: -1 becomes 18446744073709551615.
            const std::uint64_t scale = present ? static_cast<std::uint64_t>(args.value<std::int64_t>(2, row)) : 0;
            if (!present || count == 0 || scale >= 39) {
                set_null(output, row);
                continue;
            }
            out[row] = average(args.value<duckdb_hugeint>(0, row), count, scale);
        }
    });
}

// Computes sum / (count * 10^scale) in double. A sum of 12345 with count 10 and scale 2 gives a
// divisor of 10 * 10 * 10 = 1000 and a result of 12.345.
void avg_decimal(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    average_rows(info, input, output, [](const duckdb_hugeint& sum, std::int64_t count, std::uint64_t scale) {
        double d = static_cast<double>(count);
        for (std::uint64_t i = 0; i < scale; ++i) d *= 10.0;
        // An upper half of -1 means a negative sum of at most 2^64 in size, handled apart to keep
        // small values exact. For -5 the lower half is 2^64 - 5 and its complement is 4, giving -1
        // - 4 = -5. The general formula would round the lower half up to 2^64 and cancel to 0. The
        // fma rounds product and addition once.
        const double s = sum.upper == -1 ? -1.0 - static_cast<double>(~sum.lower)
                                         : std::fma(static_cast<double>(sum.upper), 18446744073709551616.0,
                                                    static_cast<double>(sum.lower));
        return s / d;
    });
}

// DuckDB averages INTEGER, BIGINT and the wider DECIMALs over a 128-bit sum
// in long double (its own conversion of the sum included); the rewrite
// reproduces those averages bit for bit with this.
void avg_hugeint(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    average_rows(info, input, output, [](const duckdb_hugeint& sum, std::int64_t count, std::uint64_t scale) {
        double power = 1;
        for (std::uint64_t i = 0; i < scale; ++i) power *= 10.0;
        // The power of ten is built in double and only then multiplied into the long double
        // divisor. Building it in long double could change the last bits for large scales.
        long double d = static_cast<long double>(count);
        if (scale > 0) d *= power;
        // The upper half is scaled by UINT64_MAX, not by 2^64 as in avg_decimal, to follow
        // DuckDB's own conversion. With a 64-bit mantissa, upper 1 and lower 0 therefore give
        // 18446744073709551615. "Correcting" the factor would break the bit-for-bit match. The -1
        // branch yields -5 as -(4) - 1.
        const long double s = sum.upper == -1 ? -static_cast<long double>(UINT64_MAX - sum.lower) - 1
                                              : static_cast<long double>(sum.lower) +
                                                    static_cast<long double>(sum.upper) *
                                                        static_cast<long double>(UINT64_MAX);
        // Division happens in long double, and the result is rounded to double here.
        return static_cast<double>(s / d);
    });
}

// Turns a key hash back into text: looks the hash up in the set's key dictionary, splits the
// stored tuple and returns the component asked for. A NULL or unknown hash gives NULL, while a
// NULL name or index raises an error.
void dict_component(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        const ScalarArgs args{input};
        std::shared_ptr<ResidentSet> set;
        std::string set_name;
        std::vector<std::pair<bool, std::string>> parts;
        for (idx_t row = 0; row < args.rows(); ++row) {
            if (!args.valid(0, row) || !args.valid(2, row))
                throw std::runtime_error("gpu_resident_dict_component: name and component index may not be NULL");
            if (!args.valid(1, row)) {
                set_null(output, row);
                continue;
            }
            const std::string name = args.text(0, row);
            // Consecutive rows with the same name share one acquire. The held shared pointer also
            // keeps the set alive if it is dropped while the chunk is being processed.
            if (!set || name != set_name) {
                set = ctx.acquire(name, "gpu_resident_dict_component", false);
                set_name = name;
            }
            if (!set->exact || !set->string_key)
                throw std::runtime_error("gpu_resident_dict_component: '" + name + "' has no string key");
            // As with the decimal scale, a negative index wraps to a large unsigned value and
            // fails the upper bound check.
            const std::uint64_t index = static_cast<std::uint64_t>(args.value<std::int64_t>(2, row));
            if (index >= 8) throw std::runtime_error("gpu_resident_dict_component: component index must be 0..7");
            const auto hash = static_cast<std::uint64_t>(args.value<std::int64_t>(1, row));
            // The BIGINT argument carries the same 64 bits as the hash. Without a dictionary
            // `found` is a default iterator that must not be compared, which is why the next test
            // checks key_dict first.
            const auto found = set->key_dict ? set->key_dict->find(hash) : StringDict::const_iterator{};
            if (!set->key_dict || found == set->key_dict->end()) {
                set_null(output, row);
                continue;
            }
            // The count passed is one more than the zero-based index: component 2 asks for 3 parts
            // and then reads parts[2]. The vector is reused between rows.
            split_tuple(found->second, static_cast<std::int64_t>(index + 1), parts);
            // The flag in each part separates a NULL component from an empty string.
            if (!parts[index].first) set_null(output, row);
            else set_string(output, row, parts[index].second);
        }
    });
}

void last_stats(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        std::string line;
        {
            // The line is copied under the lock and written out after it is released, so every row
            // of the chunk shows the same text and recording is not held up.
            std::lock_guard<std::mutex> lock(ctx.stats_mu);
            line = ctx.last_stats;
        }
        const idx_t n = duckdb_data_chunk_get_size(input);
        for (idx_t row = 0; row < n; ++row) set_string(output, row, line);
    });
}

// Builds one line of space-separated key=value fields. Fields without information, such as
// device_allocated without a reporter or an empty device name, are left out, so a reader should go
// by key and not by position.
std::string build_info(ResidentContext& ctx) {
    std::string s = "compiled=cpu";
    const std::string metal = tavix::metal_build_kind();
    if (!metal.empty()) s += "," + metal;
    switch (tavix::default_backend()) {
    case tavix::Backend::CUDA: s += " runtime=cuda"; break;
    case tavix::Backend::Metal: s += " runtime=metal"; break;
    default: s += " runtime=cpu"; break;
    }
    const tavix::HybridAggregator& agg = resident_aggregator(ctx);
    auto flag = [&](const char* name, bool on) { s += std::string(" ") + name + (on ? "=true" : "=false"); };
    flag("exact", agg.exact_supported());
    flag("join", agg.join_supported());
    flag("global", agg.global_supported());
    flag("narrow", agg.narrow_lanes());
    s += " device_memory=" + std::to_string(agg.device_memory_bytes());
    tavix::DeviceAllocatedReporter reporter = nullptr;
    {
        // Only the function pointer is fetched under the lock. The reporter is called after
        // release, so it may take the same mutex without deadlocking.
        std::lock_guard<std::mutex> lock(tavix::notes_detail::mu());
        reporter = tavix::notes_detail::device_allocated_fn();
    }
    if (reporter != nullptr) s += " device_allocated=" + std::to_string(reporter());
    s += " store=true";
    s += " rebuilds=" + std::to_string(tavix::resident_cache_rebuilds().load()) + "/" +
         std::to_string(tavix::resident_lane_rebuilds().load());
    std::string device;
    // The name is put between single quotes on a single line, so quotes and line breaks are
    // stripped to keep the field's end recognisable.
    for (char c : tavix::device_name())
        if (c != '\n' && c != '\r' && c != '\'') device += c;
    if (!device.empty()) s += " device='" + device + "'";
    s += " avgf=53";
    return s;
}

void build_info_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    scalar_boundary(info, [&](ResidentContext& ctx) {
        // Built once per chunk, not per row, since it reads counters that can move; all rows of a
        // chunk therefore agree.
        const std::string line = build_info(ctx);
        const idx_t n = duckdb_data_chunk_get_size(input);
        for (idx_t row = 0; row < n; ++row) set_string(output, row, line);
    });
}

} // namespace

void register_gpu_resident(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context) {
    register_upload_aggregates(connection, context);
    register_exact_uploads(connection, context);
    register_column_store(connection, context);
    // Shorthand for the signatures below, where the type after the function is the return type and
    // the braces list the argument types.
    const auto V = DUCKDB_TYPE_VARCHAR, B = DUCKDB_TYPE_BIGINT;
    register_scalar(connection, "gpu_sum_resident", reduce_i64<Reduction::Sum>, B, {V}, context);
    register_scalar(connection, "gpu_min_resident", reduce_i64<Reduction::Min>, B, {V}, context);
    register_scalar(connection, "gpu_max_resident", reduce_i64<Reduction::Max>, B, {V}, context);
    register_scalar(connection, "gpu_sum_resident_f64", sum_f64, DUCKDB_TYPE_DOUBLE, {V}, context);
    register_scalar(connection, "gpu_resident_info", resident_info, V, {V}, context);
    register_scalar(connection, "gpu_drop_resident", drop_resident, DUCKDB_TYPE_BOOLEAN, {V}, context);
    register_scalar(connection, "gpu_prepare_resident", prepare_resident, DUCKDB_TYPE_BOOLEAN, {V}, context);
    register_scalar(connection, "gpu_invalidate", invalidate, B, {V}, context);
    register_join_materialize(connection, context);
    // The argument order of sum, count and scale must match columns 0, 1 and 2 as average_rows
    // reads them.
    register_scalar(connection, "gpu_avg_decimal", avg_decimal, DUCKDB_TYPE_DOUBLE, {DUCKDB_TYPE_HUGEINT, B, B},
                    context);
    register_scalar(connection, "gpu_avg_hugeint", avg_hugeint, DUCKDB_TYPE_DOUBLE, {DUCKDB_TYPE_HUGEINT, B, B},
                    context);
    register_scalar(connection, "gpu_note_rows", note_rows_fn, DUCKDB_TYPE_BOOLEAN, {V, B}, context);
    register_drop_column(connection, context);
    register_scalar(connection, "gpu_resident_dict_component", dict_component, V, {V, B, B}, context);
    register_scalar(connection, "gpu_upload_begin", upload_begin_fn, DUCKDB_TYPE_BOOLEAN, {V}, context);
    register_scalar(connection, "gpu_upload_finish", upload_finish_fn, B, {V}, context);
    register_scalar(connection, "gpu_upload_abort", upload_abort_fn, DUCKDB_TYPE_BOOLEAN, {V}, context);
    register_scalar(connection, "gpu_upload_status", upload_status_fn, V, {V}, context);
    register_scalar(connection, "gpu_assert_rows", assert_rows_fn, DUCKDB_TYPE_BOOLEAN, {V, B}, context);
    // With no arguments there is no column to iterate, so last_stats and build_info_fn take their
    // row count from the chunk itself.
    register_scalar(connection, "gpu_last_stats", last_stats, V, {}, context);
    register_scalar(connection, "gpu_build_info", build_info_fn, V, {}, context);
    register_resident_tables(connection, context);
    register_store_columns_table(connection, context);
    register_join_scalars(connection, context);
}

void register_gpu_resident(duckdb_connection connection) { register_gpu_resident(connection, make_resident_context()); }

} // namespace tavix_ext
