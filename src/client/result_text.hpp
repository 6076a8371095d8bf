#pragma once
// A materialised result's cells as the text DuckDB's own cast to VARCHAR
// gives them, read from the result's chunks: integers and strings written
// directly, other scalar types through DuckDB's value cast. Results holding a
// type not read this way go through the per-cell calls instead (the two ways
// of reading a result cannot be mixed).

#include <optional>
#include <string>
#include <vector>

#include "duckdb.h"

namespace tavix::client {

using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// Whether every column of the result can be read from its chunks.
bool chunk_readable(duckdb_result& result);
// The rows; only for a result chunk_readable accepts.
TextRows chunk_rows(duckdb_result& result);
// The rows through duckdb_value_varchar, for any result.
TextRows cell_rows(duckdb_result& result);

} // namespace tavix::client
