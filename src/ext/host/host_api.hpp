#pragma once
// Every host call in the extension goes through the function table DuckDB
// hands over at load; duckdb_extension.h maps each duckdb_* name onto it.

#include <cstddef>

#include "duckdb_extension.h"

DUCKDB_EXTENSION_EXTERN

namespace tavix_ext {

// The stable "v1.2.0" table is exactly this size; only that prefix is copied.
constexpr std::size_t kHostApiBytes = 2856;
constexpr const char* kHostApiVersion = "v1.2.0";

// Copies the host's table into the library-wide one.
void install_host_api(const void* table);

// A function of the table, which lives in the library that holds the host.
const void* host_library_function(const void* table);

} // namespace tavix_ext
