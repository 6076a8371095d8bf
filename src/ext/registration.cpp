/*
 * Registers the extension's SQL functions on one connection. Each streaming aggregate becomes an
 * overload set with a BIGINT and a DOUBLE member; the resident, join, group-by and rewrite
 * families follow. The resident, join and group-by steps receive the same context pointer, so they
 * work on shared state, while the rewrite step gets only the connection. An exception in a step
 * ends the sequence, so the closing line on stderr appears only after all of them have returned.
 */
#include "ext/registration.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/factories.hpp"
#include "core/metal_factories.hpp"
#include "ext/sql/groupby_functions.hpp"
#include "ext/sql/join_functions.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/sql/resident_functions.hpp"
#include "ext/rewrite/rewrite_function.hpp"
#include "ext/streaming/streaming_aggregates.hpp"

namespace tavix_ext {

namespace {

void register_streaming_set(duckdb_connection connection, const char* name, StreamingOp op) {
    duckdb_aggregate_function_set set = duckdb_create_aggregate_function_set(name);
    duckdb_aggregate_function as_bigint = make_streaming_aggregate(name, op, DUCKDB_TYPE_BIGINT);
    duckdb_aggregate_function as_double = make_streaming_aggregate(name, op, DUCKDB_TYPE_DOUBLE);
    const duckdb_state added_bigint = duckdb_add_aggregate_function_to_set(set, as_bigint);
    const duckdb_state added_double = duckdb_add_aggregate_function_to_set(set, as_double);
    // Both function handles are released before the results are looked at, so the throw below
    // leaks neither. The set is likewise destroyed before either throw.
    duckdb_destroy_aggregate_function(&as_bigint);
    duckdb_destroy_aggregate_function(&as_double);
    if (added_bigint == DuckDBError || added_double == DuckDBError) {
        duckdb_destroy_aggregate_function_set(&set);
        throw std::runtime_error(std::string(name) + " overload set assembly failed");
    }
    const duckdb_state registered = duckdb_register_aggregate_function_set(connection, set);
    duckdb_destroy_aggregate_function_set(&set);
    if (registered == DuckDBError)
        throw std::runtime_error(std::string(name) + " function set registration failed");
}

} // namespace

// The default backend's name; a test build says its GPU is emulated.
static std::string backend_label() {
    // The emulated suffix needs both conditions: a build with another default backend prints the
    // bare backend name, whatever its Metal build kind is.
    std::string label = tavix::to_string(tavix::default_backend());
    if (tavix::default_backend() == tavix::Backend::Metal && std::string(tavix::metal_build_kind()) == "metal-emulated")
        label += ", emulated device";
    return label;
}

void register_gpu_sum(duckdb_connection connection) {
    register_streaming_set(connection, "gpu_sum", StreamingOp::Sum);
    register_streaming_set(connection, "gpu_min", StreamingOp::Min);
    register_streaming_set(connection, "gpu_max", StreamingOp::Max);

    std::shared_ptr<ResidentContext> context = make_resident_context();
    register_gpu_resident(connection, context);
    register_gpu_join(connection, context);
    register_gpu_groupby(connection, context);
    register_gpu_rewrite(connection);
    std::fprintf(stderr,
                 "[tavix] registered gpu_sum / gpu_min / gpu_max streaming aggregates + "
                 "resident-column functions (gpu_upload, gpu_*_resident) (backend=%s)\n",
                 backend_label().c_str());
}

} // namespace tavix_ext
