#pragma once
// How the table column store holds a table's columns and its grouping keys,
// and the SQL that uploads them: every value as the rewrite reads it back
// (days for DATE, microseconds for TIMESTAMP, unscaled integers for DECIMAL,
// texts for VARCHAR), every key lane as the rewrite decodes it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/catalog.hpp"

namespace tavix::client {

enum class ColumnKind { Integer, Decimal, Date, Timestamp, Double, Varchar, Other };

struct TableColumn {
    std::string name, type, collation; // as the catalog gives them
    ColumnKind kind = ColumnKind::Other;
    int width = 0, scale = 0; // DECIMAL
    std::string not_stored;   // why the store does not hold the column; empty when it does
    // Statistics of the last upload, in stored units.
    bool has_null = true;
    std::optional<std::int64_t> min, max;

    bool stored() const { return not_stored.empty(); }
    bool integer_lane() const; // held as a BIGINT lane
};

// The column's kind, and whether and why not the store holds it.
TableColumn describe_column(const CatalogColumn& column, const std::map<std::string, std::string>& collations);

// A name the identity tag can carry (no ':', ',' or '+', not "-" or "k#...").
bool taggable_column(const std::string& name);

// "tavix:v1:<catalog>:<schema>:<table>:<oid>": the store key, and the prefix
// of every tag of the table.
std::string table_identity(const TablePlace& table);

// One upload of every stored column under the store tag, row-aligned by
// rowid, with the statistics in the same pass: result columns rows uploaded,
// count(*), then count, min, max per stored column in table order (min and
// max NULL for columns that are not integer lanes).
std::string upload_columns_sql(const TablePlace& table, const std::vector<TableColumn>& columns);

// A grouping key held in one key-only lane ("k#a+b"), encoded as the rewrite
// decodes it: packed digits for two or three integer components, the hash of
// a length-prefixed tuple text when a component is VARCHAR or DECIMAL or
// there are more than three.
struct KeyLane {
    std::string name;                                          // "k#" + components joined by "+"
    bool tuple = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds; // packed: min and max of each component
};

// Whether a key of these components is a tuple key (as the rewrite decides).
bool tuple_key(const std::vector<const TableColumn*>& components);
// The lane a key of these components needs; nothing for a single component
// that the store already holds as it is.
std::optional<KeyLane> key_lane_for(const std::vector<const TableColumn*>& components);
std::string upload_key_lane_sql(const TablePlace& table, const KeyLane& lane,
                                const std::vector<const TableColumn*>& components);

} // namespace tavix::client
