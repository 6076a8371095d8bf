#pragma once
// Reading and writing DuckDB vector values without a host call per row.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ext/host/host_api.hpp"

namespace tavix_ext {

// DuckDB keeps strings of up to 12 bytes inline.
inline std::string_view string_at(const duckdb_string_t* data, std::uint64_t row) {
    const duckdb_string_t& s = data[row];
    const std::uint32_t len = s.value.inlined.length;
    if (len <= 12) return {s.value.inlined.inlined, len};
    return {s.value.pointer.ptr, len};
}

// The VARCHAR at that row, embedded zero bytes kept.
inline std::string read_name(const duckdb_string_t* data, std::uint64_t row) {
    return std::string(string_at(data, row));
}

inline bool value_valid(const std::uint64_t* validity, std::uint64_t row) {
    return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1u) != 0;
}

// Sets a result row NULL, making the validity mask writable first.
inline void set_null(duckdb_vector vector, std::uint64_t row) {
    duckdb_vector_ensure_validity_writable(vector);
    duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

inline void set_string(duckdb_vector vector, std::uint64_t row, std::string_view text) {
    duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
}

// One input vector: its data and validity.
struct Column {
    const void* data = nullptr;
    const std::uint64_t* validity = nullptr;

    Column() = default;
    explicit Column(duckdb_vector v) : data(duckdb_vector_get_data(v)), validity(duckdb_vector_get_validity(v)) {}
    bool valid(std::uint64_t row) const { return value_valid(validity, row); }
    template <class T>
    T at(std::uint64_t row) const {
        return static_cast<const T*>(data)[row];
    }
};

// A LIST input vector and its child vector.
struct ListColumn {
    Column list;
    Column child;

    ListColumn() = default;
    explicit ListColumn(duckdb_vector v) : list(v), child(duckdb_list_vector_get_child(v)) {}
    duckdb_list_entry entry(std::uint64_t row) const { return list.at<duckdb_list_entry>(row); }
};

// The argument columns of a scalar function call.
struct ScalarArgs {
    duckdb_data_chunk input;
    idx_t rows() const { return duckdb_data_chunk_get_size(input); }
    duckdb_vector vec(idx_t c) const { return duckdb_data_chunk_get_vector(input, c); }
    bool valid(idx_t c, idx_t row) const { return value_valid(duckdb_vector_get_validity(vec(c)), row); }
    std::string text(idx_t c, idx_t row) const {
        return read_name(static_cast<const duckdb_string_t*>(duckdb_vector_get_data(vec(c))), row);
    }
    template <class T>
    T value(idx_t c, idx_t row) const {
        return static_cast<const T*>(duckdb_vector_get_data(vec(c)))[row];
    }
};

// Calls fn(row, name) for every row whose first argument is present; a NULL
// first argument gives a NULL result row.
template <class Fn>
void for_each_named_row(const ScalarArgs& args, duckdb_vector output, Fn&& fn) {
    for (idx_t row = 0; row < args.rows(); ++row) {
        if (!args.valid(0, row)) {
            set_null(output, row);
            continue;
        }
        fn(row, args.text(0, row));
    }
}

} // namespace tavix_ext
