/*
 * Helpers that read DuckDB's JSON syntax tree for the rewrite, settle names and defaults, and
 * translate comparison node types to and from the shared codes. They keep no state and leave the
 * tree they are given unchanged. A shape the rewrite cannot carry ends in reject, while softer
 * lookups return an empty string or 0 and leave the decision to the caller. The comparison helpers
 * share one numbering, so a result of cmp_code can pass through mirrored and then cmp_text.
 */
#include "ext/rewrite/tree_access.hpp"

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_types.hpp"

namespace tavix_ext {

const json& field(const json& node, const char* name) {
    if (!node.is_object()) reject("shape", std::string("missing field ") + name);
    auto it = node.find(name);
    if (it == node.end()) reject("shape", std::string("missing field ") + name);
    return *it;
}

// Reuses the const lookup so both forms refuse in the same way. Casting const away is allowed
// because the node came in as non-const.
json& field(json& node, const char* name) { return const_cast<json&>(field(static_cast<const json&>(node), name)); }

bool is_null(const json& node, const char* name) {
    if (!node.is_object()) return true;
    auto it = node.find(name);
    return it == node.end() || it->is_null();
}

bool ieq(const std::string& a, const std::string& b) { return ascii_lower(a) == ascii_lower(b); }

bool binary_collation(const std::string& collation) { return collation.empty() || ieq(collation, "binary"); }

bool holds_something(const json& v) { return !v.is_null() && !((v.is_array() || v.is_object()) && v.empty()); }

std::string column_ref(const json& expr, const std::string& table, const std::string& alias) {
    if (sfield(expr, "class") != "COLUMN_REF") return "";
    auto it = expr.find("column_names");
    if (it == expr.end() || !it->is_array()) return "";
    const json& names = *it;
    for (const json& n : names)
        if (!n.is_string()) return "";
    if (names.size() == 1) return names[0].get<std::string>();
    // With two parts, the qualifier must be the table or its alias. For table t with alias a, both
    // t.x and a.x give x, while b.x gives the empty string, as do names of three or more parts.
    if (names.size() == 2) {
        const std::string q = names[0].get<std::string>();
        if (ieq(q, table) || (!alias.empty() && ieq(q, alias))) return names[1].get<std::string>();
    }
    return "";
}

std::string aggregate_call_name(const json& expr) {
    if (sfield(expr, "class") != "FUNCTION") return "";
    if (!is_null(expr, "filter")) reject("shape", "FILTER on an aggregate");
    if (is_true(expr, "distinct")) reject("shape", "DISTINCT inside an aggregate");
    // The orders list may be present but empty, so its presence alone is no reason to refuse.
    if (expr.contains("order_bys") && expr["order_bys"].is_object() && expr["order_bys"].contains("orders") &&
        holds_something(expr["order_bys"]["orders"]))
        reject("shape", "ORDER BY inside an aggregate");
    const std::string schema = sfield(expr, "schema");
    if (!schema.empty() && !ieq(schema, "main")) reject("shape", "schema-qualified function");
    return ascii_lower(sfield(expr, "function_name"));
}

json ranked_expression(const json& term_expression, const json& output_expression, const std::string& name) {
    const std::string n = ascii_lower(name);
    static const char* const plain[] = {"key", "id", "ok", "count_star"};
    static const char* const numbered[] = {"sum", "count", "min", "max", "avg", "c"};
    bool shadowed = false;
    for (const char* p : plain) shadowed = shadowed || n == p;
    // A prefix counts only when nothing but digits follows it: sum and sum12 are shadowed, summary
    // is not.
    for (const char* p : numbered) {
        const std::size_t len = std::char_traits<char>::length(p);
        if (n.compare(0, len, p) != 0) continue;
        bool digits = true;
        for (std::size_t i = len; i < n.size(); ++i) digits = digits && n[i] >= '0' && n[i] <= '9';
        // "c" alone is no column; "sum", "count", ... are, and so are their numbered forms.
        shadowed = shadowed || (digits && (n.size() > len || len > 1));
    }
    if (!shadowed) return term_expression;
    json e = output_expression;
    e["alias"] = "";
    return e;
}

namespace {
// Both tables are indexed by the comparison code, so their entries must stay in the same order.
// Slot 0 is the empty string that cmp_text and cmp_type return for a code outside 1 to 6.
const char* const kTexts[] = {"", ">", ">=", "<", "<=", "=", "!="};
const char* const kTypes[] = {"",
                              "COMPARE_GREATERTHAN",
                              "COMPARE_GREATERTHANOREQUALTO",
                              "COMPARE_LESSTHAN",
                              "COMPARE_LESSTHANOREQUALTO",
                              "COMPARE_EQUAL",
                              "COMPARE_NOTEQUAL"};
} // namespace

int cmp_code(const std::string& type) {
    for (int c = 1; c <= 6; ++c)
        if (type == kTypes[c]) return c;
    return 0;
}

const char* cmp_text(int cmp) { return kTexts[cmp >= 0 && cmp <= 6 ? cmp : 0]; }
const char* cmp_type(int cmp) { return kTypes[cmp >= 0 && cmp <= 6 ? cmp : 0]; }

int mirrored(int cmp) {
    // Only the ordering codes trade places, 1 with 3 and 2 with 4; equality and inequality read
    // the same from either side.
    static const int m[] = {0, 3, 4, 1, 2, 5, 6};
    return cmp >= 0 && cmp <= 6 ? m[cmp] : 0;
}

std::string order_direction(const std::string& order_type, const std::string& default_order) {
    if (order_type == "DESCENDING") return "desc";
    if (order_type == "ASCENDING") return "asc";
    if (order_type != "ORDER_DEFAULT") return "";
    if (ieq(default_order, "DESC") || ieq(default_order, "DESCENDING")) return "desc";
    if (ieq(default_order, "ASC") || ieq(default_order, "ASCENDING")) return "asc";
    return "";
}

bool nulls_last(const std::string& null_order, const std::string& default_null_order) {
    auto last = [](const std::string& s) { return ieq(s, "NULLS LAST") || ieq(s, "NULLS_LAST"); };
    // An empty default counts as NULLS LAST, but an empty null_order does not: it falls through to
    // the last line and gives false.
    if (null_order == "ORDER_DEFAULT") return default_null_order.empty() || last(default_null_order);
    return last(null_order);
}

} // namespace tavix_ext
