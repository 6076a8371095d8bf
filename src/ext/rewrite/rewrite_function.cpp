/*
 * Exposes the rewrite to SQL as a scalar function of two VARCHARs. DuckDB calls rewrite_exec with
 * a chunk of rows, and each row's tree and context go through rewrite_with, with do_rewrite making
 * the decision. A refused statement is therefore an ordinary result string, not a query error.
 */
#include "ext/rewrite/rewrite_function.hpp"

#include <string>

#include "ext/host/host_values.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"

namespace tavix_ext {

namespace {

std::string rewrite_ast(const std::string& tree_text, const std::string& context_text) {
    return rewrite_with(tree_text, context_text, do_rewrite);
}

void rewrite_exec(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    try {
        const ScalarArgs args{input};
        for (idx_t row = 0; row < args.rows(); ++row) {
            // A NULL in either argument makes that row NULL; the remaining rows are still
            // processed.
            if (!args.valid(0, row) || !args.valid(1, row)) {
                set_null(output, row);
                continue;
            }
            set_string(output, row, rewrite_ast(args.text(0, row), args.text(1, row)));
        }
    } catch (const std::exception& e) {
        // DuckDB calls this through its C API, which exceptions must not cross, so they are
        // reported as a function error instead.
        duckdb_scalar_function_set_error(info, e.what());
    } catch (...) {
        duckdb_scalar_function_set_error(info, "gpu_rewrite_ast: unknown error");
    }
}

} // namespace

void register_gpu_rewrite(duckdb_connection connection) {
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, "gpu_rewrite_ast");
    duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_scalar_function_add_parameter(fn, varchar);
    duckdb_scalar_function_add_parameter(fn, varchar);
    duckdb_scalar_function_set_return_type(fn, varchar);
    // The function keeps its own copy of the type, so the handle can be released before
    // registration.
    duckdb_destroy_logical_type(&varchar);
    duckdb_scalar_function_set_function(fn, rewrite_exec);
    const duckdb_state state = duckdb_register_scalar_function(connection, fn);
    // Released before the state is tested, so the throw below does not leak the handle.
    duckdb_destroy_scalar_function(&fn);
    if (state != DuckDBSuccess) throw std::runtime_error("gpu_rewrite_ast registration failed");
}

} // namespace tavix_ext
