// The syntax-tree builders, node by node.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ext/rewrite/rewrite_guard.hpp"
#include "ext/rewrite/rewrite_types.hpp"
#include "ext/rewrite/syntax_tree.hpp"

namespace tavix_ext {
namespace {

// Every expression and table node the builders write has no source location.
void expect_no_location(const json& j) {
    if (j.is_object()) {
        // Expressions carry "class"; table references carry "sample" and "alias".
        if (j.contains("class") || (j.contains("sample") && j.contains("alias"))) {
            // at throws when the member is missing, so a node that lacks a location fails the test
            // just like one with a wrong value.
            EXPECT_EQ(j.at("query_location").get<std::uint64_t>(), kNoQueryLocation) << j.dump();
        }
        // Descends into each member, whether or not this object was itself checked, because
        // expressions are nested inside plain objects and arrays.
        for (const auto& [key, value] : j.items()) expect_no_location(value);
    } else if (j.is_array()) {
        for (const auto& value : j) expect_no_location(value);
    }
}

TEST(SyntaxTree, Outputs) {
    // A DECIMAL output is rebuilt from an unscaled integer by multiplying it with a decimal
    // constant. For scale 2, a stored 12345 times 0.01 gives 123.45.
    const json dec = j_output("sum", "DECIMAL(38,2)", "total");
    EXPECT_EQ(dec["function_name"], "*");
    EXPECT_EQ(dec["is_operator"], true);
    EXPECT_EQ(dec["alias"], "total");
    // The integer is cast to scale 0 with the 38 - 2 = 36 digits that remain before the point.
    EXPECT_EQ(dec["children"][0]["cast_type"], j_decimal_type(36, 0));
    EXPECT_EQ(dec["children"][0]["child"]["column_names"], json::array({"sum"}));
    EXPECT_EQ(dec["children"][1]["value"]["type"], j_decimal_type(3, 2));
    // The constant is held unscaled: 1 in a DECIMAL(3,2) is 0.01.
    EXPECT_EQ(dec["children"][1]["value"]["value"], 1);
    try {
        // A scale of 19 is refused with a Reject, so an attempt that calls this reports "decimal"
        // as its reason.
        j_output("sum", "DECIMAL(38,19)", "t");
        ADD_FAILURE();
    } catch (const Reject& r) {
        EXPECT_EQ(r.reason, "decimal");
        EXPECT_EQ(r.detail, "output scale 19");
    }
    // With scale 0 there is nothing to multiply, and a cast is enough.
    EXPECT_EQ(j_output("s", "decimal(10,0)", "a")["cast_type"], j_decimal_type(10, 0));
    // A BIGINT output is the bare column with its alias, without a cast; other integer types are
    // cast, and the alias int is written as INTEGER.
    EXPECT_EQ(j_output("count", "BIGINT", "n"), j_colref("count", "n"));
    const json as_int = j_output("count", "int", "n");
    EXPECT_EQ(as_int["class"], "CAST");
    EXPECT_EQ(as_int["cast_type"], j_type("INTEGER"));
    EXPECT_EQ(j_output("x", "double", "")["cast_type"], j_type("DOUBLE"));

    // An exact set stores a DATE as a count of days, so the output adds that integer to
    // 1970-01-01.
    const json day = j_output_exact("min", "DATE", "first_day");
    EXPECT_EQ(day["function_name"], "+");
    EXPECT_EQ(day["alias"], "first_day");
    EXPECT_EQ(day["children"][0], j_cast(j_const_varchar("1970-01-01"), j_type("DATE"), ""));
    EXPECT_EQ(day["children"][1], j_cast(j_colref("min", ""), j_type("INTEGER"), ""));
    const json ts = j_output_exact("t", "timestamp", "at");
    // DuckDB's make_timestamp with one argument takes microseconds since the epoch, the form in
    // which the set stores a TIMESTAMP.
    EXPECT_EQ(ts["function_name"], "make_timestamp");
    EXPECT_EQ(ts["is_operator"], false);
    const json narrow = j_output_exact("sum", "DECIMAL(18,2)", "s");
    EXPECT_EQ(narrow["cast_type"], j_decimal_type(18, 2));
    // A DECIMAL narrower than 38 digits is first built at full width and then cast down. The inner
    // expression has no alias, since the outer cast carries it.
    EXPECT_EQ(narrow["child"], j_output("sum", "DECIMAL(38,2)", ""));
    EXPECT_EQ(j_output_exact("sum", "DECIMAL(38,2)", "s"), j_output("sum", "DECIMAL(38,2)", "s"));

    const json avg = j_avg_decimal("sum0", "count0", 2, "a");
    EXPECT_EQ(avg["function_name"], "gpu_avg_decimal");
    EXPECT_EQ(avg["children"][0]["column_names"], json::array({"r", "sum0"}));
    // The scale travels as the third argument, so the function can place the decimal point itself.
    EXPECT_EQ(avg["children"][2]["value"]["value"], 2);
    for (const json& j : {dec, as_int, day, ts, narrow, avg}) expect_no_location(j);
}

TEST(SyntaxTree, TiesCheckAndGuardSelect) {
    const json ties = j_ties_qualify(j_colref("total", ""), "DESCENDING", "NULLS_LAST", 10, "total");
    EXPECT_EQ(ties["type"], "CASE_EXPR");
    const json& when = ties["case_checks"][0]["when_expr"];
    // rank and row_number agree until a tie: for totals 9, 7, 7 the ranks are 1, 2, 2 and the row
    // numbers 1, 2, 3, so the third row differs. The second alternative brings in the limit of 10.
    EXPECT_EQ(when["type"], "CONJUNCTION_OR");
    EXPECT_EQ(when["children"][0]["left"]["type"], "WINDOW_RANK");
    EXPECT_EQ(when["children"][0]["right"]["function_name"], "row_number");
    EXPECT_EQ(when["children"][1]["type"], "COMPARE_GREATERTHAN");
    EXPECT_EQ(when["children"][1]["right"]["value"]["value"], 10);
    // A row that meets neither alternative reaches the else branch, whose argument is this
    // message.
    EXPECT_EQ(ties["else_expr"]["children"][0]["value"]["value"],
              "TAVIX_TIES: the first 10 rows are not ordered uniquely by total");
    expect_no_location(ties);

    const json guard = j_count_star_select("memory", "main", "t",
                                           j_function("gpu_assert_rows",
                                                      json::array({j_const_varchar("tag"),
                                                                   j_function("count_star", json::array(), false, "")}),
                                                      false, "ok"),
                                           true);
    EXPECT_EQ(guard["from_table"]["table_name"], "t");
    EXPECT_EQ(guard["from_table"]["catalog_name"], "memory");
    // With empty names and a final false, the select reads from no table.
    EXPECT_EQ(j_count_star_select("", "", "", j_colref("ok", ""), false)["from_table"]["type"], "EMPTY");
    expect_no_location(guard);
    // Members come out in ascending key order.
    const std::string text = guard.dump();
    EXPECT_LT(text.find("\"aggregate_handling\""), text.find("\"cte_map\""));
}

TEST(RewriteTypes, ParseType) {
    struct Case {
        const char* name;
        const char* flag;
        // Both stay 0 except for decimals; the 20 in VARCHAR(20) is not kept.
        int width, scale;
    };
    const Case cases[] = {
        {"bigint", "integral", 0, 0},     {"INT1", "integral", 0, 0},   {"short", "integral", 0, 0},
        {"DECIMAL(18,3)", "decimal", 18, 3}, {"numeric(9,0)", "decimal", 9, 0}, {"float8", "double", 0, 0},
        {"REAL", "double", 0, 0},         {"date", "date", 0, 0},       {"TIMESTAMP WITHOUT TIME ZONE", "timestamp", 0, 0},
        {"datetime", "timestamp", 0, 0},  {"text", "varchar", 0, 0},    {"VARCHAR(20)", "varchar", 0, 0},
        {"HUGEINT", "", 0, 0},            {"BOOLEAN", "", 0, 0},        {"INTEGER[]", "", 0, 0},
    };
    for (const Case& c : cases) {
        const ColType t = parse_type(c.name);
        // Folds the flags into one word for comparison. An empty word means that no flag is set,
        // as for HUGEINT, and for INTEGER[], which must not pass as an INTEGER.
        const std::string flag = t.integral ? "integral" : t.decimal ? "decimal" : t.is_double ? "double"
                                 : t.date ? "date" : t.timestamp ? "timestamp" : t.varchar ? "varchar" : "";
        EXPECT_EQ(flag, c.flag) << c.name;
        EXPECT_EQ(t.width, c.width) << c.name;
        EXPECT_EQ(t.scale, c.scale) << c.name;
        // The name keeps the caller's spelling, although matching ignores case.
        EXPECT_EQ(t.name, c.name);
    }
}

// The guard over many sets: every set checked exactly once, in the order
// listed, and the UNION ALL nested no deeper than the logarithm of their
// number (a chain, as deep as the list is long, overflowed the stack when
// written out for 100,000 sets).
TEST(SyntaxTree, GuardsOfManySetsNestShallowly) {
    struct Walk {
        std::vector<std::string> tags;
        int deepest_union = 0;
        // unions is passed by value, so it counts the set operations above a node on its own path;
        // siblings do not add to each other.
        void visit(const json& j, int unions) {
            if (j.is_object()) {
                if (j.contains("type") && j["type"] == "SET_OPERATION_NODE") deepest_union = std::max(deepest_union, ++unions);
                if (j.contains("function_name") && j["function_name"] == "gpu_assert_rows")
                    tags.push_back(j["children"][0]["value"]["value"].get<std::string>());
                for (const auto& [key, value] : j.items()) visit(value, unions);
            } else if (j.is_array()) {
                for (const auto& value : j) visit(value, unions);
            }
        }
    };
    const struct {
        // The context's own set is checked too, so n guards make n + 1 sets, and the expected
        // depth is log2(n + 1) rounded up: 7 guards are 8 sets and depth 3, 8 guards are 9 sets
        // and depth 4.
        int guards;
        int deepest_union;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {1000, 10}};
    for (const auto& c : cases) {
        Context ctx;
        ctx.tag = "tavix:v1:m:s:t:1:k,v";
        ctx.table = "t";
        // The context's own tag must come first, ahead of the guards.
        std::vector<std::string> want = {ctx.tag};
        for (int i = 0; i < c.guards; ++i) {
            const std::string table = "u" + std::to_string(i);
            ctx.guards.push_back({"tavix:v1:m:s:" + table + ":1:k", "m", "s", table});
            want.push_back(ctx.guards.back().tag);
        }
        const json guard = j_guard(ctx);
        Walk walk;
        walk.visit(guard, 0);
        EXPECT_EQ(walk.tags, want) << c.guards;
        EXPECT_EQ(walk.deepest_union, c.deepest_union) << c.guards;
        // The tree must survive being written and read back unchanged.
        EXPECT_EQ(json::parse(guard.dump()), guard) << c.guards;
    }
}

} // namespace
} // namespace tavix_ext
