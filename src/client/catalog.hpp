#pragma once
// What the client reads from DuckDB's catalog and settings: where a table
// name leads, a table's columns and CREATE statement, and the session's
// defaults that change what a statement means.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/duckdb_calls.hpp"
#include "duckdb.h"

namespace tavix::client {

struct TablePlace {
    std::string catalog, schema, name; // as the catalog spells them
    std::int64_t oid = -1;

    std::string qualified() const; // catalog.schema.name, each part quoted when it needs to be
    bool same_place(const TablePlace& other) const; // same catalog, schema and name
};

struct SessionDefaults {
    std::string database, schema;                                    // current_database(), current_schema()
    std::string default_order, default_null_order, default_collation; // as current_setting gives them

    bool operator==(const SessionDefaults&) const = default;
};

// What one query tells about the session: its transaction id, its defaults,
// and every table (in any catalog and schema) named like one of the names
// asked about, in any case.
struct CatalogSnapshot {
    std::string txid;
    SessionDefaults defaults;
    std::vector<TablePlace> tables;
};

CatalogSnapshot catalog_snapshot(duckdb_connection connection, const std::vector<std::string>& names);
// The query behind it when some table is found, to prepare once and run
// often, and what its result tells (nothing when no table was found).
std::string catalog_snapshot_sql(const std::vector<std::string>& names);
std::optional<CatalogSnapshot> read_snapshot(const Table& result);

// The table a name written in SQL leads to ("t", "s.t", "c.s.t", parts
// unquoted), the way DuckDB's binder looks it up: an unqualified name in the
// temporary catalog first, then in the current schema, then in the current
// catalog's main schema; "a.b" as schema a of the current catalog, else as
// catalog a's main schema. Nothing for views or tables that do not exist.
// `tables` must hold the tables named like the last part.
std::optional<TablePlace> resolve_table(const std::vector<TablePlace>& tables, const std::vector<std::string>& parts,
                                        const SessionDefaults& defaults);
// The same, asking the catalog.
std::optional<TablePlace> find_table(duckdb_connection connection, const std::vector<std::string>& parts);

struct CatalogColumn {
    std::string name, type;
};

// The columns in table order, with DuckDB's type names.
std::vector<CatalogColumn> table_columns(duckdb_connection connection, const TablePlace& table);
// The table's CREATE statement as DuckDB writes it back (empty if unknown).
std::string create_statement(duckdb_connection connection, const TablePlace& table);

} // namespace tavix::client
