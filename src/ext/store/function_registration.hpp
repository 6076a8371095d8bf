#pragma once
// Registering scalar and table functions with the resident context attached
// as counted extra info, and the exception boundary every callback uses.

#include <initializer_list>
#include <memory>
#include <string>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

// A volatile scalar function (never constant-folded). Throws
// "<name> registration failed".
void register_scalar(duckdb_connection connection, const char* name, duckdb_scalar_function_t callback,
                     duckdb_type return_type, std::initializer_list<duckdb_type> parameters,
                     const std::shared_ptr<ResidentContext>& context);

void register_table(duckdb_connection connection, const char* name, std::initializer_list<duckdb_type> parameters,
                    duckdb_table_function_bind_t bind, duckdb_table_function_init_t init,
                    duckdb_table_function_t function, const std::shared_ptr<ResidentContext>& context);

// Runs body(ctx); the first exception becomes the scalar function's error.
template <class Body>
void scalar_boundary(duckdb_function_info info, Body&& body) {
    try {
        body(resident_context(duckdb_scalar_function_get_extra_info(info)));
    } catch (const std::exception& e) {
        duckdb_scalar_function_set_error(info, e.what());
    } catch (...) {
        duckdb_scalar_function_set_error(info, "tavix: unknown error");
    }
}

} // namespace tavix_ext
