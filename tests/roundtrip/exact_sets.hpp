/*
 * Loads one DuckDB table into the extension as several sets and describes each set to the rewrite.
 * Construction reads the oid and column types, upload_all runs one generated SELECT per set, and
 * context_for builds the JSON that rewrite hands over with a statement. Tags, integer forms and
 * key bounds come from the same helpers on both sides, so upload and description stay in step.
 * Bounds are queried afresh on each call, so the key columns must have the same ranges at upload
 * and at context time.
 */
#pragma once
// Exact resident sets of one DuckDB table, uploaded the way a client would:
// under identity tags, with keys encoded as the rewrite decodes them (values,
// packed digits, or tuple-encoded texts), and the context a client passes to
// gpu_rewrite_ast built from DuckDB's catalog, settings and statistics.
//
// A set is written "key[+key...],payload,lane,lane...", "-" for no payload.

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "column_collations.hpp"
#include "duckdb_session.hpp"
#include "ext/rewrite/rewrite_types.hpp"
#include "rewrite_test_support.hpp"

namespace tavix_ext::test {

// Empty fields are kept and the last one is pushed after the loop: "a,,b" gives three parts and an
// empty string gives one, so element 0 exists for any input.
inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

class ExactSets {
public:
    // Reads the table's oid and column types; uploads nothing yet.
    ExactSets(tavix_host::Session& db, std::string table, std::vector<std::string> sets)
        : db_(db), table_(std::move(table)), sets_(std::move(sets)) {
        using tavix_host::sql_literal;
        // The oid becomes part of every tag and is read just once, so the table must exist before
        // this object is built; at(0) throws when the catalog has no such table.
        identity_ = "tavix:v1:memory:main:" + table_ + ":" +
                    *db_.query("SELECT table_oid FROM duckdb_tables() WHERE table_name = " + sql_literal(table_)).rows.at(0).at(0) +
                    ":";
        for (const auto& row :
             db_.query("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = " + sql_literal(table_)).rows)
            types_[*row.at(0)] = *row.at(1);
    }

    void upload_all() const {
        for (int set = 0; set < static_cast<int>(sets_.size()); ++set) db_.query(upload_sql(set));
    }

    const std::string& spec(int set) const { return sets_.at(set); }
    std::size_t size() const { return sets_.size(); }
    std::string tag_of(int set) const { return identity_ + sets_.at(set); }
    const std::map<std::string, std::string>& types() const { return types_; }
    std::vector<std::string> key_of(int set) const { return split(split(sets_.at(set), ',')[0], '+'); }

    // A column as the integer the set stores for it.
    std::string as_integer(const std::string& column) const {
        // Decimals are scaled up to whole numbers: 1.25 in a DECIMAL(6,2) is stored as 125.
        // upload_sql keeps DOUBLE and VARCHAR lanes away from here, but passes the payload
        // unchecked, so a payload needs an integer form.
        const ColType t = parse_type(types_.at(column));
        if (t.date) return "(" + column + " - DATE '1970-01-01')::BIGINT";
        if (t.timestamp) return "epoch_us(" + column + ")";
        if (t.decimal)
            return "(" + column + " * " + std::to_string(static_cast<long long>(std::pow(10, t.scale))) + ")::BIGINT";
        return column + "::BIGINT";
    }

    bool tuple_key(const std::vector<std::string>& key) const {
        // More than three columns, or one VARCHAR or DECIMAL among them, turns the whole key into
        // text: g1+g2 is packed, while gdec alone and gs+g1 are tuples.
        bool tuple = key.size() > 3;
        for (const auto& k : key) tuple = tuple || parse_type(types_.at(k)).varchar || parse_type(types_.at(k)).decimal;
        return tuple;
    }

    std::pair<std::int64_t, std::int64_t> bounds(const std::string& column) const {
        // min and max are NULL for an empty or all-NULL column, which then yields 0 and 0.
        const auto r =
            db_.query("SELECT min(" + as_integer(column) + "), max(" + as_integer(column) + ") FROM " + table_).rows.at(0);
        return {std::stoll(r.at(0).value_or("0")), std::stoll(r.at(1).value_or("0"))};
    }

    // The key lane as the rewrite decodes it: the value, packed digits, or
    // the tuple encoding of the components' texts (a single VARCHAR key's
    // NULL stays a NULL key).
    std::string key_sql(const std::vector<std::string>& key) const {
        if (tuple_key(key)) {
            if (key.size() == 1) return "strlen(" + key[0] + "::VARCHAR) || ':' || " + key[0] + "::VARCHAR";
            std::string out;
            // The byte length before each text marks where it ends, so neighbours cannot run
            // together: gs 'zz' with g1 3 gives 2:zz1:3.
            for (const auto& k : key)
                out += (out.empty() ? "" : " || ") + std::string("coalesce(strlen(") + k + "::VARCHAR) || ':' || " + k +
                       "::VARCHAR, 'N')";
            return out;
        }
        if (key.size() == 1) return as_integer(key[0]);
        std::string out;
        std::int64_t mult = 1;
        // Runs backwards so that the last column is the lowest digit. Digit 0 means NULL and the
        // minimum is digit 1, hence the radix hi - lo + 2. With g1 in -3..3 and g2 in -20..20, g2
        // has radix 42 and the pair (-3, -20) packs to 1 * 42 + 1 = 43.
        for (std::size_t i = key.size(); i-- > 0;) {
            const auto [lo, hi] = bounds(key[i]);
            out += (out.empty() ? "" : " + ") + std::string("coalesce(") + as_integer(key[i]) + " - (" +
                   std::to_string(lo) + ") + 1, 0) * " + std::to_string(mult);
            mult *= hi - lo + 2;
        }
        return out;
    }

    std::string upload_sql(int set) const {
        const auto entries = split(sets_.at(set), ',');
        std::string ints, doubles, strings;
        // Lanes start after key and payload. Each list keeps the spec's order among its own kind:
        // gs,v,w,t,f,s uploads integers [w, t], doubles [f] and strings [s].
        for (std::size_t i = 2; i < entries.size(); ++i) {
            const ColType t = parse_type(types_.at(entries[i]));
            std::string& list = t.is_double ? doubles : t.varchar ? strings : ints;
            list += (list.empty() ? "" : ", ") + (t.is_double || t.varchar ? entries[i] : as_integer(entries[i]));
        }
        const std::string value = entries[1] == "-" ? "NULL::BIGINT" : as_integer(entries[1]);
        // The casts give a list without lanes its element type.
        return "SELECT gpu_upload_rows_exact(" + tavix_host::sql_literal(tag_of(set)) + ", " +
               key_sql(split(entries[0], '+')) + ", " + value + ", [" + ints + "]::BIGINT[], [" + doubles +
               "]::DOUBLE[], [" + strings + "]::VARCHAR[]) FROM " + table_;
    }

    std::string setting(const std::string& name) const {
        return db_.query("SELECT current_setting(" + tavix_host::sql_literal(name) + ")::VARCHAR").rows.at(0).at(0).value_or("");
    }

    // What a client passes: the set, the table and its columns from the
    // catalog, the session's settings, key bounds, statistics and the outputs.
    json context_for(const std::string& sql, int set) const {
        json ctx = {{"tag", tag_of(set)},
                    {"table", {{"catalog", "memory"}, {"schema", "main"}, {"name", table_}}},
                    {"backend", "metal"},
                    {"rows", std::stoll(*db_.query("SELECT count(*) FROM " + table_).rows.at(0).at(0))},
                    {"ready", true},
                    {"exact", true},
                    {"default_order", setting("default_order")},
                    {"default_collation", setting("default_collation")},
                    {"default_null_order", setting("default_null_order")},
                    {"columns", json::object()},
                    {"stats", json::object()},
                    {"keys", json::array()},
                    {"outputs", json::array()}};
        const auto collations = tavix_host::column_collations(db_, "memory", "main", table_);
        std::string nulls;
        // count(name) skips NULLs, so it falls below count(*) exactly when the column holds one.
        for (const auto& [name, type] : types_) {
            const auto collation = collations.find(name);
            ctx["columns"][name] =
                collation == collations.end() ? json(type) : json{{"type", type}, {"collation", collation->second}};
            nulls += (nulls.empty() ? "" : ", ") + std::string("count(*) > count(") + name + ")";
        }
        const auto has_null = db_.query("SELECT " + nulls + " FROM " + table_).rows.at(0);
        std::size_t i = 0;
        // Walks the map in the same name order in which the SELECT list was built, so result i
        // belongs to this column.
        for (const auto& entry : types_) ctx["stats"][entry.first] = {{"has_null", *has_null.at(i++) == "true"}};
        const auto key = key_of(set);
        for (const auto& k : key) {
            // A text key has no digits to describe; otherwise these are the bounds key_sql packed
            // with, needed to undo the packing.
            if (tuple_key(key)) {
                ctx["keys"].push_back(json::object());
                continue;
            }
            const auto [lo, hi] = bounds(k);
            ctx["keys"].push_back({{"min", lo}, {"max", hi}});
        }
        ctx["outputs"] = outputs_of(db_, sql);
        return ctx;
    }

    // Through the SQL function, as a client calls it.
    json rewrite(const std::string& sql, const json& ctx) const {
        const std::string q = "SELECT gpu_rewrite_ast(json_serialize_sql(" + tavix_host::sql_literal(sql) + "), " +
                              tavix_host::sql_literal(ctx.dump()) + ")";
        return json::parse(db_.query(q).rows.at(0).at(0).value());
    }

private:
    // Not owned; the session must outlive this object.
    tavix_host::Session& db_;
    std::string table_;
    std::vector<std::string> sets_;
    std::string identity_;
    std::map<std::string, std::string> types_;
};

} // namespace tavix_ext::test
