#pragma once
// What the client reads from a statement's serialised syntax tree (DuckDB's
// json_serialize_sql) before it asks the rewrite: the tables the statement
// reads, and which columns of its FROM table it groups by, aggregates and
// filters on. The rewrite itself decides whether the statement can be served.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::client {

using json = nlohmann::json;

struct TableRef {
    std::string catalog, schema, name, alias; // as written; empty parts were not written
    std::vector<std::string> parts() const;   // the written parts, outermost first
};

// Every base-table reference in the tree: FROM, joins, subqueries, CTE bodies.
std::vector<TableRef> base_tables(const json& tree);

// The FROM of a tree holding one SELECT node that reads one base table.
std::optional<TableRef> single_from(const json& tree);

struct ColumnUse {
    bool keys_are_columns = false;       // every GROUP BY expression names a column of the table
    std::vector<std::string> keys;       // those names, in GROUP BY order
    std::vector<std::string> aggregated; // names read inside calls (select list, HAVING, ORDER BY), first use first
    std::vector<std::string> filtered;   // names WHERE reads, first use first
};

// The columns of `from` that the tree's SELECT node reads, as written.
ColumnUse column_use(const json& tree, const TableRef& from);

} // namespace tavix::client
