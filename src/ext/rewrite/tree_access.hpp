#pragma once
// Reading DuckDB's JSON syntax tree during the rewrite: members that must be
// there, names compared as SQL does, and the comparison codes both rewrite
// paths share.

#include <string>

#include <nlohmann/json.hpp>

namespace tavix_ext {

using json = nlohmann::json;

// The member `name` of an object; a missing one refuses the statement.
const json& field(const json& node, const char* name);
json& field(json& node, const char* name);
// True when the member is missing or JSON null.
bool is_null(const json& node, const char* name);
// Equality after ASCII lower-casing.
bool ieq(const std::string& a, const std::string& b);
// No collation, or the binary one: texts compare as their bytes.
bool binary_collation(const std::string& collation);
// Empty arrays, objects and nulls hold nothing.
bool holds_something(const json& v);

// The single column name a reference names in the FROM table, else "".
std::string column_ref(const json& expr, const std::string& table, const std::string& alias);

// The lower-cased function name of an aggregate call, after the checks every
// rewrite path makes (no FILTER, DISTINCT, ORDER BY or schema); "" for a node
// that is not a function call.
std::string aggregate_call_name(const json& expr);

// The expression a top-k ties check ranks: the ORDER BY term's reference to
// the output name, or the output's own expression when that name is also a
// column of the rewritten FROM ("sum", "key", "c0", ...), which QUALIFY would
// bind before the select-list alias.
json ranked_expression(const json& term_expression, const json& output_expression, const std::string& name);

// Comparison codes: 1 >, 2 >=, 3 <, 4 <=, 5 =, 6 !=; 0 for any other node type.
int cmp_code(const std::string& type);
const char* cmp_text(int cmp);
const char* cmp_type(int cmp);
// The comparison seen from the other side: a < x is x > a.
int mirrored(int cmp);

// "desc", "asc" or "" (unknown) for an ORDER BY term's type; a term without
// a direction takes the session's default order ("ASC" or "DESC", also spelt
// as DuckDB's setting reports it, "ASCENDING" / "DESCENDING").
std::string order_direction(const std::string& order_type, const std::string& default_order);
// Whether a term's NULLs come last: written so, or by default where the
// session's default null order (DuckDB's own default when not given) says so.
bool nulls_last(const std::string& null_order, const std::string& default_null_order);

} // namespace tavix_ext
