/*
 * Builds the JSON nodes of DuckDB's serialized syntax tree from which a rewritten statement is put
 * together: expressions, table references and query nodes. Expression nodes start from one helper
 * that sets the fields they share, and their builders add the fields of the class. Nodes are
 * passed by value and moved into their parents, and no state is kept between calls. On top of
 * these, the output builders turn the integer columns of the resident functions back into the
 * types the statement's outputs must have.
 */
#include "ext/rewrite/syntax_tree.hpp"

#include "ext/rewrite/rewrite_types.hpp"

namespace tavix_ext {

namespace {

json expression(const char* cls, const char* type, const std::string& alias) {
    return json{{"class", cls}, {"type", type}, {"alias", alias}, {"query_location", kNoQueryLocation}};
}

// Names the column without a table, so the name must be unambiguous in the rewritten FROM.
json ref(const std::string& column) { return j_colref(column, ""); }

} // namespace

// The null type_info suits types without parameters; a DECIMAL needs j_decimal_type to carry its
// width and scale.
json j_type(const std::string& name) { return json{{"id", name}, {"type_info", nullptr}}; }

json j_decimal_type(int width, int scale) {
    return json{{"id", "DECIMAL"},
                {"type_info",
                 {{"type", "DECIMAL_TYPE_INFO"}, {"alias", ""}, {"extension_info", nullptr}, {"width", width}, {"scale", scale}}}};
}

json j_colref(const std::string& name, const std::string& alias) {
    json j = expression("COLUMN_REF", "COLUMN_REF", alias);
    j["column_names"] = json::array({name});
    return j;
}

json j_colref2(const std::string& table, const std::string& column) {
    json j = expression("COLUMN_REF", "COLUMN_REF", "");
    j["column_names"] = json::array({table, column});
    return j;
}

json j_const_varchar(const std::string& text) {
    json j = expression("CONSTANT", "VALUE_CONSTANT", "");
    j["value"] = {{"type", j_type("VARCHAR")}, {"is_null", false}, {"value", text}};
    return j;
}

json j_const_bigint(std::int64_t value) {
    json j = expression("CONSTANT", "VALUE_CONSTANT", "");
    j["value"] = {{"type", j_type("BIGINT")}, {"is_null", false}, {"value", value}};
    return j;
}

json j_cast(json child, json type, const std::string& alias) {
    json j = expression("CAST", "OPERATOR_CAST", alias);
    j["child"] = std::move(child);
    j["cast_type"] = std::move(type);
    // A value that cannot be cast raises an error; with try_cast it would silently become NULL.
    j["try_cast"] = false;
    return j;
}

// Infix operators are function calls too: "*" and "+" come through here with is_operator true and
// their two operands as children.
json j_function(const std::string& name, json children, bool is_operator, const std::string& alias) {
    json j = expression("FUNCTION", "FUNCTION", alias);
    j["function_name"] = name;
    j["schema"] = "";
    j["catalog"] = "";
    j["children"] = std::move(children);
    j["filter"] = nullptr;
    j["order_bys"] = {{"type", "ORDER_MODIFIER"}, {"orders", json::array()}};
    j["distinct"] = false;
    j["is_operator"] = is_operator;
    j["export_state"] = false;
    return j;
}

json j_window(const std::string& type, const std::string& function_name, json expr, const std::string& order_type,
              const std::string& null_order) {
    json j = expression("WINDOW", type.c_str(), "");
    j["function_name"] = function_name;
    j["schema"] = "";
    j["catalog"] = "";
    j["children"] = json::array();
    // With no partitions the window ranks over the whole result, which the ties check needs.
    j["partitions"] = json::array();
    j["orders"] = json::array({{{"type", order_type}, {"null_order", null_order}, {"expression", std::move(expr)}}});
    j["start"] = "UNBOUNDED_PRECEDING";
    j["end"] = "CURRENT_ROW_RANGE";
    j["start_expr"] = nullptr;
    j["end_expr"] = nullptr;
    j["offset_expr"] = nullptr;
    j["default_expr"] = nullptr;
    j["ignore_nulls"] = false;
    j["filter_expr"] = nullptr;
    j["exclude_clause"] = "NO_OTHER";
    j["distinct"] = false;
    j["arg_orders"] = json::array();
    return j;
}

// Converts an integer column to the wanted type: BIGINT stays a bare reference, a DECIMAL with
// decimals goes through a multiplication, and the rest are casts. The alias sits on the outermost
// node, since that one names the output.
json j_output(const std::string& column, const std::string& type, const std::string& alias) {
    const ColType t = parse_type(type);
    if (t.decimal) {
        if (t.scale > 18) reject("decimal", "output scale " + std::to_string(t.scale));
        if (t.scale >= 1) {
            // The unscaled integer times 10^-s: a DECIMAL of scale s.
            json one = expression("CONSTANT", "VALUE_CONSTANT", "");
            // For scale 2 the constant is a DECIMAL(3,2) whose unscaled value is 1, that is 0.01,
            // so 1234 in the column comes out as 12.34. No floating-point step is involved.
            one["value"] = {{"type", j_decimal_type(t.scale + 1, t.scale)}, {"is_null", false}, {"value", 1}};
            return j_function("*", json::array({j_cast(ref(column), j_decimal_type(38 - t.scale, 0), ""), std::move(one)}),
                              true, alias);
        }
        // At scale 0 the integer is already the value, and only its type changes.
        return j_cast(ref(column), j_decimal_type(t.width, 0), alias);
    }
    std::string name = type;
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The tree names a type by its id, so the SQL alias INT has to become INTEGER.
    if (name == "INT") name = "INTEGER";
    if (name == "BIGINT") return j_colref(column, alias);
    return j_cast(ref(column), j_type(name), alias);
}

// Adds the types whose integer is an encoding and not the value itself, and leaves the others to
// j_output. A DATE is held as days from 1970-01-01, so 31 comes out as 1970-02-01.
json j_output_exact(const std::string& column, const std::string& type, const std::string& alias) {
    const ColType t = parse_type(type);
    if (t.date)
        return j_function("+",
                          json::array({j_cast(j_const_varchar("1970-01-01"), j_type("DATE"), ""),
                                       j_cast(ref(column), j_type("INTEGER"), "")}),
                          true, alias);
    // With one argument, make_timestamp reads microseconds since the epoch.
    if (t.timestamp) return j_function("make_timestamp", json::array({ref(column)}), false, alias);
    // The product that j_output builds for a scaled DECIMAL is wider than a type such as
    // DECIMAL(12,2), so it is cast back to the declared width. The inner node gets no alias
    // because the outer cast carries it.
    if (t.decimal && t.width != 38 && t.scale >= 1)
        return j_cast(j_output(column, "DECIMAL(38," + std::to_string(t.scale) + ")", ""),
                      j_decimal_type(t.width, t.scale), alias);
    return j_output(column, type, alias);
}

json j_avg_decimal(const std::string& sum_column, const std::string& count_column, std::int64_t scale,
                   const std::string& alias) {
    // Both columns are qualified with "r", so the statement that uses this must give its table
    // function that alias.
    return j_function("gpu_avg_decimal",
                      json::array({j_colref2("r", sum_column), j_colref2("r", count_column), j_const_bigint(scale)}),
                      false, alias);
}

// Builds a QUALIFY condition that raises an error when the order of the first k rows is not
// unique. In a run of equal rows, the rank equals the row number only for the first. With k = 2
// and the values 9, 7, 7 the ranks are 1, 2, 2 and the row numbers 1, 2, 3: the third row has
// neither an equal pair nor a rank above 2, so the statement fails. With 9, 8, 7 its rank is 3 and
// it passes. Ties wholly beyond k do no harm.
json j_ties_qualify(json expr, const std::string& order_type, const std::string& null_order, std::int64_t k,
                    const std::string& name) {
    // expr is copied into both windows; rank and row number can be compared only when they follow
    // the same order.
    const json rank = j_window("WINDOW_RANK", "rank", expr, order_type, null_order);
    const json row_number = j_window("WINDOW_ROW_NUMBER", "row_number", expr, order_type, null_order);
    json equal = expression("COMPARISON", "COMPARE_EQUAL", "");
    equal["left"] = rank;
    equal["right"] = row_number;
    json beyond = expression("COMPARISON", "COMPARE_GREATERTHAN", "");
    beyond["left"] = rank;
    beyond["right"] = j_const_bigint(k);
    json either = expression("CONJUNCTION", "CONJUNCTION_OR", "");
    either["children"] = json::array({std::move(equal), std::move(beyond)});
    json check = expression("CASE", "CASE_EXPR", "");
    check["case_checks"] = json::array(
        {{{"when_expr", std::move(either)}, {"then_expr", j_cast(j_const_varchar("t"), j_type("BOOLEAN"), "")}}});
    check["else_expr"] = j_function(
        "error",
        json::array({j_const_varchar("TAVIX_TIES: the first " + std::to_string(k) + " rows are not ordered uniquely by " + name)}),
        false, "");
    return check;
}

// Wraps a decoding that may yield NULL: a NULL raw value passes through, but a raw value that is
// present and decodes to NULL raises the message. A failed decoding therefore cannot pass for a
// genuine NULL.
json j_checked_decode(json value, json raw, const std::string& message, const std::string& alias) {
    json raw_null = expression("OPERATOR", "OPERATOR_IS_NULL", "");
    raw_null["children"] = json::array({std::move(raw)});
    json value_present = expression("OPERATOR", "OPERATOR_IS_NOT_NULL", "");
    // value is needed twice, so it is copied here and moved only into the result branch below.
    value_present["children"] = json::array({value});
    json either = expression("CONJUNCTION", "CONJUNCTION_OR", "");
    either["children"] = json::array({std::move(raw_null), std::move(value_present)});
    json check = expression("CASE", "CASE_EXPR", alias);
    check["case_checks"] = json::array({{{"when_expr", std::move(either)}, {"then_expr", std::move(value)}}});
    check["else_expr"] = j_function("error", json::array({j_const_varchar(message)}), false, "");
    return check;
}

// Builds an ungrouped SELECT of the single item the caller supplies. The catalog, schema and table
// are used only when with_table is true.
json j_count_star_select(const std::string& catalog, const std::string& schema, const std::string& table, json item,
                         bool with_table) {
    json from;
    if (with_table) {
        from = {{"type", "BASE_TABLE"},        {"alias", ""},          {"sample", nullptr},
                {"query_location", kNoQueryLocation}, {"schema_name", schema}, {"table_name", table},
                {"catalog_name", catalog},      {"column_name_alias", json::array()}, {"at_clause", nullptr}};
    } else {
        // A SELECT without a FROM clause still yields one row, so the item is evaluated once.
        from = {{"type", "EMPTY"}, {"alias", ""}, {"sample", nullptr}, {"query_location", kNoQueryLocation}};
    }
    return json{{"type", "SELECT_NODE"},
                {"modifiers", json::array()},
                {"cte_map", {{"map", json::array()}}},
                {"select_list", json::array({std::move(item)})},
                {"from_table", std::move(from)},
                {"where_clause", nullptr},
                {"group_expressions", json::array()},
                {"group_sets", json::array()},
                {"aggregate_handling", "STANDARD_HANDLING"},
                {"having", nullptr},
                {"sample", nullptr},
                {"qualify", nullptr}};
}

json j_comparison(const std::string& type, json left, json right) {
    json j = expression("COMPARISON", type.c_str(), "");
    j["left"] = std::move(left);
    j["right"] = std::move(right);
    return j;
}

json j_conjunction(const std::string& type, json children) {
    json j = expression("CONJUNCTION", type.c_str(), "");
    j["children"] = std::move(children);
    return j;
}

json j_table_function(const std::string& name, json args, const std::string& alias) {
    return {{"type", "TABLE_FUNCTION"},
            {"alias", alias},
            {"sample", nullptr},
            {"query_location", kNoQueryLocation},
            {"function", j_function(name, std::move(args), false, "")},
            {"column_name_alias", json::array()},
            {"with_ordinality", "WITHOUT_ORDINALITY"}};
}

// condition may be null, as in the cross join that plain_rewrite builds for the guard.
json j_join(json left, json right, json condition, const std::string& join_type, const std::string& ref_type) {
    return {{"type", "JOIN"},
            {"alias", ""},
            {"sample", nullptr},
            {"query_location", kNoQueryLocation},
            {"left", std::move(left)},
            {"right", std::move(right)},
            {"condition", std::move(condition)},
            {"join_type", join_type},
            {"ref_type", ref_type},
            {"using_columns", json::array()},
            {"delim_flipped", false},
            {"duplicate_eliminated_columns", json::array()}};
}

// The query node is wrapped like a whole statement, with a parameter map of its own that stays
// empty.
json j_subquery(json node, const std::string& alias) {
    return {{"type", "SUBQUERY"},
            {"alias", alias},
            {"sample", nullptr},
            {"query_location", kNoQueryLocation},
            {"subquery", {{"node", std::move(node)}, {"named_param_map", json::array()}}},
            {"column_name_alias", json::array()}};
}

// setop_all keeps duplicates; without it, equal rows from the two sides would collapse into one.
json j_union_all(json left, json right) {
    return {{"type", "SET_OPERATION_NODE"},
            {"modifiers", json::array()},
            {"cte_map", {{"map", json::array()}}},
            {"setop_type", "UNION"},
            {"left", std::move(left)},
            {"right", std::move(right)},
            {"setop_all", true},
            {"children", json::array()}};
}

} // namespace tavix_ext
