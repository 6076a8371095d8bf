/*
 * Builds DuckDB scalar and table functions from a name, parameter types and callbacks, and
 * registers them on a connection. Both paths run alike: create the handle, describe it, attach the
 * resident context, register, destroy the handle, then throw if DuckDB refused. Callbacks later
 * get the context back from the extra info.
 */
#include "ext/store/function_registration.hpp"

#include <stdexcept>

namespace tavix_ext {

void register_scalar(duckdb_connection connection, const char* name, duckdb_scalar_function_t callback,
                     duckdb_type return_type, std::initializer_list<duckdb_type> parameters,
                     const std::shared_ptr<ResidentContext>& context) {
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, name);
    for (duckdb_type t : parameters) {
        duckdb_logical_type type = duckdb_create_logical_type(t);
        duckdb_scalar_function_add_parameter(f, type);
        duckdb_destroy_logical_type(&type);
    }
    duckdb_logical_type ret = duckdb_create_logical_type(return_type);
    duckdb_scalar_function_set_return_type(f, ret);
    duckdb_destroy_logical_type(&ret);
    // Without this DuckDB could fold a call with constant arguments or reuse its result, although
    // resident state may change between calls.
    duckdb_scalar_function_set_volatile(f);
    // NULL arguments reach the callback, which decides (some functions refuse them).
    duckdb_scalar_function_set_special_handling(f);
    duckdb_scalar_function_set_function(f, callback);
    // Each registration gets its own heap-allocated shared_ptr, which DuckDB frees through the
    // destroy callback, so the context lives at least as long as the function.
    duckdb_scalar_function_set_extra_info(f, resident_extra_info(context), resident_extra_info_destroy);
    const duckdb_state state = duckdb_register_scalar_function(connection, f);
    duckdb_destroy_scalar_function(&f);
    if (state == DuckDBError) throw std::runtime_error(std::string(name) + " registration failed");
}

// Parameters are positional and no return type is set here; a table function declares its result
// columns in `bind`.
void register_table(duckdb_connection connection, const char* name, std::initializer_list<duckdb_type> parameters,
                    duckdb_table_function_bind_t bind, duckdb_table_function_init_t init,
                    duckdb_table_function_t function, const std::shared_ptr<ResidentContext>& context) {
    duckdb_table_function f = duckdb_create_table_function();
    duckdb_table_function_set_name(f, name);
    for (duckdb_type t : parameters) {
        duckdb_logical_type type = duckdb_create_logical_type(t);
        duckdb_table_function_add_parameter(f, type);
        duckdb_destroy_logical_type(&type);
    }
    duckdb_table_function_set_extra_info(f, resident_extra_info(context), resident_extra_info_destroy);
    duckdb_table_function_set_bind(f, bind);
    duckdb_table_function_set_init(f, init);
    duckdb_table_function_set_function(f, function);
    const duckdb_state state = duckdb_register_table_function(connection, f);
    duckdb_destroy_table_function(&f);
    if (state == DuckDBError) throw std::runtime_error(std::string(name) + " registration failed");
}

} // namespace tavix_ext
