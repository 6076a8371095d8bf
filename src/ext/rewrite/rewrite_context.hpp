#pragma once
// The context a caller passes with a statement to the transparent rewrite:
// which resident set may answer it and what is known about the table.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ext/rewrite/rewrite_types.hpp"

namespace tavix_ext {

using json = nlohmann::json;

// One component of the set's key; the bounds matter only for packed keys.
struct KeyPart {
    std::string column;
    ColType type;
    std::int64_t min = 0;
    std::int64_t range = 0; // max - min + 2 once bounds are known
    std::int64_t mult = 1;
};

struct Context {
    // A set whose freshness a rewritten statement checks.
    struct Guard {
        std::string tag, catalog, schema, table;
    };
    struct Output {
        std::string name, type;
    };
    // A predicate lane column and its lane name ("i0", "f0", "s0", ...).
    struct Lane {
        std::string column, lane;
        ColType type;
    };

    std::string tag;
    std::string catalog, schema, table;
    bool has_table_oid = false; // the table's "oid", where the caller gives it
    std::int64_t table_oid = 0;
    std::string backend;
    bool has_rows = false;
    std::int64_t rows = 0;
    bool ready = false, exact = false, decode_per_key = false;
    std::string default_collation, default_order, default_null_order;
    std::vector<Guard> guards;
    std::vector<Output> outputs;
    bool has_min_rows = false;
    std::int64_t min_rows = 0;
    json keys;  // the "keys" array as given, null when absent
    json stats; // the "stats" object as given, null when absent

    // Read from the tag's column list.
    std::vector<KeyPart> key;
    bool has_payload = false;
    std::string payload;
    ColType payload_type;
    std::vector<Lane> lanes;
    // Set by the shared checks: the key lane holds hashes of tuple-encoded texts.
    bool tuple_key = false;

    // Type of a table column by name (case-insensitive); no flag set when unknown.
    ColType column_type(const std::string& name) const;
    // The first predicate lane of a column by name (case-insensitive); null when none.
    const Lane* lane_of(const std::string& column) const;
    // The "stats" entry of a column by name (case-insensitive); null when absent.
    const json* column_stats(const std::string& name) const;
    // Anything but an explicit "has_null": false in the statistics may hold NULLs.
    bool may_hold_nulls(const std::string& column) const;

    std::map<std::string, ColType> columns; // keyed by lower-cased name
    // By lower-cased name: the index of a column's first lane, and the member
    // of "stats" that names a column first. A statement asks once per term,
    // and a context may list very many columns.
    std::map<std::string, std::size_t> lane_index;
    std::map<std::string, std::string> stats_members;
};

std::string ascii_lower(std::string s);

// Members read leniently: "" / false when the node is not an object, or the
// member is missing or of another type.
std::string sfield(const json& node, const char* name);
bool is_true(const json& node, const char* name);
// A JSON integer that fits int64; false for anything else.
bool as_int64(const json& value, std::int64_t& out);

// Throws Reject("error", ...) for a context that is not an object or holds a
// malformed guard. Members of the wrong JSON type count as absent.
Context parse_context(const json& context);

} // namespace tavix_ext
