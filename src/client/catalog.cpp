/*
 * Finds the table a SQL name leads to, and reads its columns and CREATE statement through DuckDB's
 * catalog functions. catalog_snapshot fetches the session's settings and the candidate tables,
 * read_snapshot decodes the rows by position, and resolve_table picks among the candidates in
 * memory, without another query. find_table chains these steps for a single name. The column order
 * in the SQL and the indexes in read_snapshot must change together.
 */
#include "client/catalog.hpp"

#include "client/duckdb_calls.hpp"
#include "client/sql_text.hpp"

namespace tavix::client {

namespace {

// Upper-case letters do not count as plain, so Orders is shown quoted and orders is not. An empty
// name or a leading digit also leads to quoting.
bool plain_identifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string shown(const std::string& part) { return plain_identifier(part) ? part : sql_identifier(part); }

std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

} // namespace

std::string TablePlace::qualified() const { return shown(catalog) + "." + shown(schema) + "." + shown(name); }

// Leaves the oid out, so a table replaced under the same name still matches and a caller can
// compare oids itself.
bool TablePlace::same_place(const TablePlace& other) const {
    return same_name(catalog, other.catalog) && same_name(schema, other.schema) && same_name(name, other.name);
}

namespace {

// Six columns, read back as indexes 0 to 5; the table columns follow from 6.
const char* const kSessionColumns = "txid_current()::VARCHAR, current_database(), current_schema(), "
                                    "current_setting('default_order')::VARCHAR, "
                                    "current_setting('default_null_order')::VARCHAR, "
                                    "current_setting('default_collation')::VARCHAR";

} // namespace

// For t and U the list is lower('t'), lower('U'), which matches the lowered table_name. With no
// names it becomes IN (NULL), which matches no row.
std::string catalog_snapshot_sql(const std::vector<std::string>& names) {
    std::string in;
    for (const std::string& n : names) in += (in.empty() ? "lower(" : ", lower(") + sql_literal(n) + ")";
    // The session's values repeat on each table's row; only when no table is
    // found are they asked for alone (a join of the two costs more).
    return std::string("SELECT ") + kSessionColumns +
           ", database_name, schema_name, table_name, table_oid FROM duckdb_tables() WHERE lower(table_name) IN (" +
           (in.empty() ? "NULL" : in) + ")";
}

std::optional<CatalogSnapshot> read_snapshot(const Table& t) {
    if (t.rows.empty()) return std::nullopt;
    CatalogSnapshot s;
    const auto& first = t.rows.at(0);
    s.txid = text(first.at(0));
    s.defaults = {text(first.at(1)), text(first.at(2)), text(first.at(3)), text(first.at(4)), text(first.at(5))};
    // Rows of the session-only query stop after six columns and add no table, so one reader serves
    // both queries.
    for (const auto& row : t.rows)
        if (row.size() > 6) s.tables.push_back({text(row.at(6)), text(row.at(7)), text(row.at(8)), std::stoll(text(row.at(9)))});
    return s;
}

CatalogSnapshot catalog_snapshot(duckdb_connection connection, const std::vector<std::string>& names) {
    if (!names.empty())
        if (auto s = read_snapshot(query(connection, catalog_snapshot_sql(names)))) return std::move(*s);
    // A SELECT without FROM gives one row, so there is a snapshot to dereference here.
    return *read_snapshot(query(connection, std::string("SELECT ") + kSessionColumns));
}

std::optional<TablePlace> resolve_table(const std::vector<TablePlace>& tables, const std::vector<std::string>& parts,
                                        const SessionDefaults& defaults) {
    // Also keeps parts.back() below from being called on an empty list.
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    auto at = [&](const std::string& catalog, const std::string& schema) -> std::optional<TablePlace> {
        for (const TablePlace& p : tables)
            if (same_name(p.name, parts.back()) && same_name(p.catalog, catalog) && same_name(p.schema, schema)) return p;
        return std::nullopt;
    };
    std::optional<TablePlace> place;
    if (parts.size() == 3) {
        place = at(parts[0], parts[1]);
    } else if (parts.size() == 2) {
        place = at(defaults.database, parts[0]);
        if (!place) place = at(parts[0], "main");
    } else {
        // The order decides which table wins: a temporary table hides a permanent one of the same
        // name. The last lookup adds something only when the current schema is not main.
        place = at("temp", "main");
        if (!place) place = at(defaults.database, defaults.schema);
        if (!place) place = at(defaults.database, "main");
    }
    return place;
}

std::optional<TablePlace> find_table(duckdb_connection connection, const std::vector<std::string>& parts) {
    if (parts.empty()) return std::nullopt;
    // Only the last part is asked for. resolve_table matches catalog and schema itself, and needs
    // the same-named tables of other schemas for its fallbacks.
    const CatalogSnapshot s = catalog_snapshot(connection, {parts.back()});
    return resolve_table(s.tables, parts, s.defaults);
}

// Names are compared exactly here, unlike in the snapshot query, so the place must carry the
// catalog's own spelling, as one from resolve_table does.
std::vector<CatalogColumn> table_columns(duckdb_connection connection, const TablePlace& table) {
    const Table t = query(connection, "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = " +
                                          sql_literal(table.catalog) + " AND schema_name = " + sql_literal(table.schema) +
                                          " AND table_name = " + sql_literal(table.name) + " ORDER BY column_index");
    std::vector<CatalogColumn> out;
    for (const auto& row : t.rows) out.push_back({text(row.at(0)), text(row.at(1))});
    return out;
}

// An empty result stands both for no matching table and for a NULL in the sql column.
std::string create_statement(duckdb_connection connection, const TablePlace& table) {
    const Table t = query(connection, "SELECT sql FROM duckdb_tables() WHERE database_name = " + sql_literal(table.catalog) +
                                          " AND schema_name = " + sql_literal(table.schema) +
                                          " AND table_name = " + sql_literal(table.name));
    return t.rows.empty() ? std::string() : text(t.rows[0].at(0));
}

} // namespace tavix::client
