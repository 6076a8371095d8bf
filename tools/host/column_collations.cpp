/*
 * Looks up the CREATE statement DuckDB keeps for one table and leaves the reading of its COLLATE
 * clauses to the client library.
 */
#include "column_collations.hpp"

#include "client/sql_text.hpp"

namespace tavix_host {

std::map<std::string, std::string> collations_in_create(const std::string& sql) {
    return tavix::client::collations_in_create(sql);
}

std::map<std::string, std::string> column_collations(Session& db, const std::string& catalog, const std::string& schema,
                                                     const std::string& table) {
    const Table t = db.query("SELECT sql FROM duckdb_tables() WHERE database_name = " + sql_literal(catalog) +
                             " AND schema_name = " + sql_literal(schema) + " AND table_name = " + sql_literal(table));
    // No such table, or a NULL in its sql column, gives an empty map.
    if (t.rows.empty() || !t.rows[0].at(0)) return {};
    return collations_in_create(*t.rows[0][0]);
}

} // namespace tavix_host
