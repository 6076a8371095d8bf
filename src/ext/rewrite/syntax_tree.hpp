#pragma once
// Builders of the nodes the rewrite writes into DuckDB's JSON syntax tree
// (the format of json_serialize_sql / json_deserialize_sql). Each returns a
// new value; members come out in ascending key order.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tavix_ext {

using json = nlohmann::json;

// No source location.
constexpr std::uint64_t kNoQueryLocation = 18446744073709551615ULL;

json j_type(const std::string& name);
json j_decimal_type(int width, int scale);
json j_colref(const std::string& name, const std::string& alias);
json j_colref2(const std::string& table, const std::string& column);
json j_const_varchar(const std::string& text);
json j_const_bigint(std::int64_t value);
json j_cast(json child, json type, const std::string& alias);
json j_function(const std::string& name, json children, bool is_operator, const std::string& alias);
json j_window(const std::string& type, const std::string& function_name, json expression,
              const std::string& order_type, const std::string& null_order);

// The output expression of a table-function column read back as `type`.
json j_output(const std::string& column, const std::string& type, const std::string& alias);
// The same on the exact path (dates, timestamps and narrower decimals too).
json j_output_exact(const std::string& column, const std::string& type, const std::string& alias);
json j_avg_decimal(const std::string& sum_column, const std::string& count_column, std::int64_t scale,
                   const std::string& alias);
// The top-k ties check placed in QUALIFY: fails when the first k rows are
// not ordered uniquely by the expression.
json j_ties_qualify(json expression, const std::string& order_type, const std::string& null_order, std::int64_t k,
                    const std::string& name);
// `value` where it is NULL only for a NULL `raw`; any other row fails the
// statement with `message` (a set whose encoding the statement cannot trust).
json j_checked_decode(json value, json raw, const std::string& message, const std::string& alias);
// Composite nodes the rewrite assembles around the table-function call.
json j_comparison(const std::string& type, json left, json right);
json j_conjunction(const std::string& type, json children);
json j_table_function(const std::string& name, json args, const std::string& alias);
json j_join(json left, json right, json condition, const std::string& join_type, const std::string& ref_type);
json j_subquery(json node, const std::string& alias);
json j_union_all(json left, json right);

json j_count_star_select(const std::string& catalog, const std::string& schema, const std::string& table, json item,
                         bool with_table);

} // namespace tavix_ext
