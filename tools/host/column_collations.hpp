#pragma once
// The collation each column of a table was declared with. DuckDB's type
// names, duckdb_columns() and information_schema do not show it; the table's
// CREATE statement in duckdb_tables() does, as DuckDB writes it back. Whoever
// builds a rewrite context passes these on as the columns' "collation".

#include <map>
#include <string>

#include "duckdb_session.hpp"

namespace tavix_host {

// Lower-cased column name -> collation as declared (e.g. "NOCASE"), for the
// columns declared with COLLATE; empty when the table is not found.
std::map<std::string, std::string> column_collations(Session& db, const std::string& catalog, const std::string& schema,
                                                     const std::string& table);

// The same, read from the text of a CREATE TABLE statement.
std::map<std::string, std::string> collations_in_create(const std::string& create_sql);

} // namespace tavix_host
