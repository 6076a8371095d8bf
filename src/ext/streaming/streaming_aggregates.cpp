/*
 * Exposes streaming sum, min and max to DuckDB through its C aggregate interface.
 * make_streaming_aggregate chooses an operation type from the operator and the column type, and
 * install registers the callbacks instantiated for it. The host then allocates the states and
 * drives them through init, update, combine, finalize and destroy, while each callback merely
 * casts the host's pointers and passes them to the state templates. Exceptions in update, combine
 * and finalize are turned into errors on the function info.
 */
#include "ext/streaming/streaming_aggregates.hpp"

#include <exception>
#include <stdexcept>

#include "ext/host/aggregate_states.hpp"
#include "ext/streaming/streaming_state.hpp"

namespace tavix_ext {

namespace {

// The host hands over an array of opaque pointers, each to a block of state_size bytes, so the
// array can be read as StreamState pointers.
StreamState* const* as_states(duckdb_aggregate_state* states) {
    return reinterpret_cast<StreamState* const*>(states);
}

void report(duckdb_function_info info, const char* what) {
    duckdb_aggregate_function_set_error(info, what);
}

// No callback may let an exception reach the host.
template <class Fn>
void guarded(duckdb_function_info info, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        report(info, e.what());
    } catch (...) {
        report(info, "tavix: unknown error in a streaming aggregate");
    }
}

idx_t state_size(duckdb_function_info) { return sizeof(StreamState); }

template <class Op>
void init(duckdb_function_info, duckdb_aggregate_state state) {
    init_state<Op>(reinterpret_cast<StreamState*>(state));
}

template <class Op>
void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
    guarded(info, [&] {
        if (duckdb_data_chunk_get_column_count(input) == 0) return;
        const idx_t n = duckdb_data_chunk_get_size(input);
        duckdb_vector column = duckdb_data_chunk_get_vector(input, 0);
        const auto* data = static_cast<const typename Op::T*>(duckdb_vector_get_data(column));
        // DuckDB returns a null mask when the vector has no NULLs, so update_states has to accept
        // one.
        const std::uint64_t* validity = duckdb_vector_get_validity(column);
        update_states<Op>(as_states(states), data, validity, n, states_per_row(states, n));
    });
}

template <class Op>
void combine(duckdb_function_info info, duckdb_aggregate_state* source,
             duckdb_aggregate_state* target, idx_t count) {
    guarded(info, [&] { combine_states<Op>(as_states(source), as_states(target), count); });
}

template <class Op>
void finalize(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_vector result,
              idx_t count, idx_t offset) {
    guarded(info, [&] {
        auto* out = static_cast<typename Op::T*>(duckdb_vector_get_data(result));
        std::uint64_t* validity = nullptr;
        finalize_states<Op>(as_states(source), count, out, offset, [&](std::uint64_t row) {
            // The mask is created at the first NULL result, so a result without NULLs needs none.
            // It must be fetched after ensure_validity_writable, as it may not exist before.
            if (validity == nullptr) {
                duckdb_vector_ensure_validity_writable(result);
                validity = duckdb_vector_get_validity(result);
            }
            duckdb_validity_set_row_invalid(validity, row);
        });
    });
}

void destroy(duckdb_aggregate_state* states, idx_t count) {
    try {
        destroy_states(as_states(states), count);
    } catch (...) {
        // Clearing tags cannot fail; nothing to report without a function info.
    }
}

template <class Op>
void install(duckdb_aggregate_function f) {
    duckdb_aggregate_function_set_functions(f, state_size, init<Op>, update<Op>, combine<Op>,
                                            finalize<Op>);
}

} // namespace

// The type is checked before anything is created, so the throw leaves no handle behind. The caller
// owns the returned function and must destroy it after registering it.
duckdb_aggregate_function make_streaming_aggregate(const char* name, StreamingOp op,
                                                   duckdb_type type) {
    const bool is_double = type == DUCKDB_TYPE_DOUBLE;
    if (!is_double && type != DUCKDB_TYPE_BIGINT)
        throw std::runtime_error(std::string(name) + ": only BIGINT and DOUBLE overloads exist");
    duckdb_aggregate_function f = duckdb_create_aggregate_function();
    duckdb_aggregate_function_set_name(f, name);
    duckdb_logical_type logical = duckdb_create_logical_type(type);
    duckdb_aggregate_function_add_parameter(f, logical);
    // The result has the input's type, which finalize relies on when it writes Op::T: a sum over
    // BIGINT is written as BIGINT.
    duckdb_aggregate_function_set_return_type(f, logical);
    duckdb_destroy_logical_type(&logical);
    // The chosen operation's T must match the declared type, because update reads the column's raw
    // data as T without conversion.
    switch (op) {
    case StreamingOp::Sum: is_double ? install<OpSumF64>(f) : install<OpSumI64>(f); break;
    case StreamingOp::Min: is_double ? install<OpMinF64>(f) : install<OpMinI64>(f); break;
    case StreamingOp::Max: is_double ? install<OpMaxF64>(f) : install<OpMaxI64>(f); break;
    }
    duckdb_aggregate_function_set_destructor(f, destroy);
    // NULL rows reach update, which skips them itself.
    duckdb_aggregate_function_set_special_handling(f);
    return f;
}

} // namespace tavix_ext
