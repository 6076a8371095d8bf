/*
 * Decides how each table column can be uploaded and writes the SQL that does it through
 * gpu_upload_columns. describe_column sorts a catalog column into a kind or records why it is not
 * stored; upload_columns_sql then sends the stored columns and asks for their counts and bounds.
 * For keys, key_lane_for chooses between a packed integer and a text, and upload_key_lane_sql
 * writes the expression for that choice. Packed keys take their bounds from min and max on the
 * columns, so these need filling in before key_lane_for runs.
 */
#include "client/table_columns.hpp"

#include <cstdio>

#include "client/sql_text.hpp"

namespace tavix::client {

namespace {

std::string pow10_text(int n) {
    std::string text(static_cast<std::size_t>(n) + 1, '0');
    text[0] = '1';
    return text;
}

// The value a BIGINT lane holds for the column.
std::string integer_value(const TableColumn& c) {
    const std::string id = sql_identifier(c.name);
    // Lanes, statistics and key digits share these expressions, so bounds and values are in the
    // same unit: days for DATE, microseconds for TIMESTAMP and the unscaled integer for DECIMAL,
    // where 12.34 at scale 2 becomes 1234.
    switch (c.kind) {
    case ColumnKind::Date: return "(" + id + " - DATE '1970-01-01')::BIGINT";
    case ColumnKind::Timestamp: return "epoch_us(" + id + ")";
    case ColumnKind::Decimal: return c.scale == 0 ? id + "::BIGINT" : "(" + id + " * " + pow10_text(c.scale) + ")::BIGINT";
    default: return id + "::BIGINT";
    }
}

std::string component_text(const TableColumn& c) {
    // The byte length in front keeps joined components apart: 'a' and 'bc' give 1:a2:bc, while
    // 'ab' and 'c' give 2:ab1:c.
    const std::string text = "CAST(" + sql_identifier(c.name) + " AS VARCHAR)";
    return "strlen(" + text + ") || ':' || " + text;
}

} // namespace

bool TableColumn::integer_lane() const {
    // A DECIMAL over 18 digits keeps its kind, so the kind alone does not prove that the column
    // has a lane.
    return stored() && (kind == ColumnKind::Integer || kind == ColumnKind::Decimal || kind == ColumnKind::Date ||
                        kind == ColumnKind::Timestamp);
}

TableColumn describe_column(const CatalogColumn& column, const std::map<std::string, std::string>& collations) {
    TableColumn c;
    c.name = column.name;
    c.type = column.type;
    if (auto it = collations.find(ascii_lower(column.name)); it != collations.end()) c.collation = it->second;
    const std::string& t = column.type;
    if (t == "BIGINT" || t == "INTEGER" || t == "SMALLINT" || t == "TINYINT") {
        c.kind = ColumnKind::Integer;
    } else if (t.rfind("DECIMAL(", 0) == 0 && std::sscanf(t.c_str() + 8, "%d,%d", &c.width, &c.scale) == 2) {
        c.kind = ColumnKind::Decimal;
        // Wider DECIMALs can serve as keys (by their text), not as lanes.
        if (c.width > 18) c.not_stored = "DECIMAL wider than 18 digits does not fit a BIGINT lane";
    } else if (t == "DOUBLE") {
        c.kind = ColumnKind::Double;
    } else if (t == "DATE") {
        c.kind = ColumnKind::Date;
    } else if (t == "TIMESTAMP") {
        c.kind = ColumnKind::Timestamp;
    } else if (t == "VARCHAR") {
        c.kind = ColumnKind::Varchar;
    } else {
        c.not_stored = "the rewrite serves no " + t + " column";
    }
    if (c.stored() && !taggable_column(c.name)) c.not_stored = "its name cannot be written in an identity tag";
    return c;
}

bool taggable_column(const std::string& name) {
    // The tag joins names with these characters and key lanes start with k#, so such a name would
    // be ambiguous: a column called a,b would read as two.
    return !name.empty() && name != "-" && name.rfind("k#", 0) != 0 && name.find_first_of(":,+") == std::string::npos;
}

std::string table_identity(const TablePlace& table) {
    // The oid gives a table dropped and created again under its old name a new identity.
    return "tavix:v1:" + table.catalog + ":" + table.schema + ":" + table.name + ":" + std::to_string(table.oid);
}

std::string upload_columns_sql(const TablePlace& table, const std::vector<TableColumn>& columns) {
    std::string names, ints, doubles, strings, stats;
    auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
    std::vector<const TableColumn*> order; // BIGINT lanes, then DOUBLE, then VARCHAR: the tag lists them so
    // Three passes keep the declared order within each lane type: s VARCHAR, d DOUBLE, i INTEGER
    // are tagged i,d,s.
    for (int pass = 0; pass < 3; ++pass)
        for (const TableColumn& c : columns) {
            if (!c.stored()) continue;
            const int lane = c.kind == ColumnKind::Double ? 1 : c.kind == ColumnKind::Varchar ? 2 : 0;
            if (lane != pass) continue;
            order.push_back(&c);
            add(lane == 0 ? ints : lane == 1 ? doubles : strings,
                lane == 0 ? integer_value(c) : sql_identifier(c.name) + (lane == 1 ? "::DOUBLE" : "::VARCHAR"));
        }
    for (const TableColumn* c : order) names += (names.empty() ? "" : ",") + c->name;
    // Statistics follow the declared order, not the tag's. Each stored column takes three places,
    // with NULL where it has no integer bounds, so counting from 0 the second stored column's
    // count is at place 5.
    for (const TableColumn& c : columns) {
        if (!c.stored()) continue;
        const std::string id = sql_identifier(c.name);
        if (c.integer_lane())
            stats += ", count(" + id + "), min(" + integer_value(c) + "), max(" + integer_value(c) + ")";
        else
            stats += ", count(" + id + "), NULL, NULL";
    }
    const std::string tag = table_identity(table) + ":" + names + ":store";
    return "SELECT gpu_upload_columns(" + sql_literal(tag) + ", rowid, [" + ints + "]::BIGINT[], [" + doubles +
           "]::DOUBLE[], [" + strings + "]::VARCHAR[]), count(*)" + stats + " FROM " + sql_identifier(table.catalog) +
           "." + sql_identifier(table.schema) + "." + sql_identifier(table.name);
}

bool tuple_key(const std::vector<const TableColumn*>& components) {
    bool tuple = components.size() > 3;
    for (const TableColumn* c : components)
        tuple = tuple || c->kind == ColumnKind::Varchar || c->kind == ColumnKind::Decimal;
    return tuple;
}

std::optional<KeyLane> key_lane_for(const std::vector<const TableColumn*>& components) {
    KeyLane lane;
    lane.tuple = tuple_key(components);
    if (components.size() == 1 && !lane.tuple) return std::nullopt;
    lane.name = "k#";
    for (std::size_t i = 0; i < components.size(); ++i) lane.name += (i ? "+" : "") + components[i]->name;
    // Bounds are 0 to 0 when min and max are unset; a NULL value gets its digit before the bounds
    // are tested.
    if (!lane.tuple)
        for (const TableColumn* c : components) lane.bounds.emplace_back(c->min.value_or(0), c->max.value_or(0));
    return lane;
}

std::string upload_key_lane_sql(const TablePlace& table, const KeyLane& lane,
                                const std::vector<const TableColumn*>& components) {
    std::string value;
    if (lane.tuple && components.size() == 1) {
        // A NULL key stays NULL; the rewrite tells it from every text.
        value = component_text(*components[0]);
    } else if (lane.tuple) {
        // N marks a NULL and cannot be mistaken for a text, which starts with its length: 'ab' and
        // NULL give 2:abN.
        for (const TableColumn* c : components)
            value += (value.empty() ? "" : " || ") + std::string("coalesce(") + component_text(*c) + ", 'N')";
    } else {
        // Digits value - min + 1 (0 for NULL) in mixed radix, the last component
        // lowest. A value outside the bounds the rewrite is told fails the
        // upload instead of spilling into its neighbour's digit.
        __int128 mult = 1;
        // With a in 0..9 and b in 5..7, b has radix 7 - 5 + 2 = 4. The row a = 3, b = 6 has digits
        // 4 and 2, so its key is 4 * 4 + 2 = 18.
        for (std::size_t i = components.size(); i-- > 0;) {
            const TableColumn& c = *components[i];
            const auto [lo, hi] = lane.bounds[i];
            const std::string v = integer_value(c);
            // NULL is tested first, since BETWEEN on a NULL is not true and would fall through to
            // error().
            const std::string digit =
                "CASE WHEN " + sql_identifier(c.name) + " IS NULL THEN 0::HUGEINT WHEN " + v + " BETWEEN " +
                std::to_string(lo) + " AND " + std::to_string(hi) + " THEN " + v + "::HUGEINT - (" + std::to_string(lo) +
                ") + 1 ELSE error(" +
                sql_literal("tavix client: " + c.name + " left the bounds recorded when " + table.name +
                            " was uploaded; upload it again") +
                ") END";
            value = "(" + digit + ") * " + std::to_string(static_cast<long long>(mult)) + (value.empty() ? "" : " + ") + value;
            // The range holds hi - lo + 1 values plus the digit for NULL. Widening before the
            // subtraction keeps a very wide range from overflowing 64 bits.
            mult *= static_cast<__int128>(hi) - lo + 2;
        }
        // The digits are added up as HUGEINT, and this cast fails the upload when a key does not
        // fit a BIGINT.
        value = "CAST(" + value + " AS BIGINT)";
    }
    const std::string tag = table_identity(table) + ":" + lane.name + ":store";
    const bool text = lane.tuple;
    return "SELECT gpu_upload_columns(" + sql_literal(tag) + ", rowid, [" + (text ? "" : value) + "]::BIGINT[], []::DOUBLE[], [" +
           (text ? value : "") + "]::VARCHAR[]) FROM " + sql_identifier(table.catalog) + "." +
           sql_identifier(table.schema) + "." + sql_identifier(table.name);
}

} // namespace tavix::client
