// GROUP BY statements serialised by DuckDB, rewritten onto a resident pair
// set, read back and run against the loaded extension: the rewritten statement
// must give DuckDB's own answer, and refusals must name the failing check.

#include <algorithm>

#include <gtest/gtest.h>

#include "duckdb_session.hpp"
#include "rewrite_test_support.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"

namespace tavix_ext {
namespace {

// Checks the GROUP BY rewrite from both ends: statements it accepts must return the same names,
// types and rows as DuckDB, and statements it turns down must report an exact reason and detail.
// One session holds table t and its uploaded pair set for the whole suite. SQL becomes a JSON
// tree, is rewritten together with a JSON context, turns back into SQL and runs in that same
// session. Tests that change t must therefore put its rows back, since later tests read the same
// table against a set uploaded once. The threshold test at the end needs no session and calls its
// function directly.
const char* const kTag = "tavix:v1:memory:main:t:1:k,v";

// Fixture whose static helpers each do one step of the round trip. The session is static as well,
// so table creation and upload run once per suite and not once per test.
class ShapeRewrite : public ::testing::Test {
protected:
    // The order matters: the extension has to be loaded before gpu_upload_pair exists, and t has
    // to be filled before its rows are uploaded. Since 20000 = 97 * 206 + 18, keys 0 to 17 get 207
    // rows and keys 18 to 96 get 206. Several expected counts below depend on this split.
    static void SetUpTestSuite() {
        db = new tavix_host::Session();
        db->load_extension(TAVIX_EXTENSION_FILE);
        // Distinct per-key sums and counts, so top-k has no ties; negatives too.
        db->query("CREATE TABLE t AS SELECT i % 97 AS k, i * 3 - 5000 AS v FROM range(20000) r(i)");
        db->query(std::string("SELECT gpu_upload_pair('") + kTag + "', k, v) FROM t");
    }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }

    // The statement travels as a quoted SQL literal, so DuckDB parses it without running it. For a
    // statement it cannot serialise, such as the INSERT among the refusals, the result is still
    // JSON, with an error inside, and the rewriter has to recognise that.
    static json tree_of(const std::string& sql) {
        return json::parse(db->query("SELECT json_serialize_sql(" + tavix_host::sql_literal(sql) + ")").rows.at(0).at(0).value());
    }

    // What a client would pass: the set, the table, its statistics, and the
    // statement's outputs as DuckDB describes them.
    static json context_for(const std::string& sql) {
        // The statistics must agree with the data in SetUpTestSuite: v runs from 3 * 0 - 5000 =
        // -5000 to 3 * 19999 - 5000 = 54997, and k from 0 to 96. Change the CREATE TABLE and these
        // numbers, the row count and the expected results have to follow. The table's catalog,
        // schema and name must also match the fields in the tag, or the rewrite is refused.
        json ctx = {{"tag", kTag},
                    {"table", {{"catalog", "memory"}, {"schema", "main"}, {"name", "t"}}},
                    {"backend", "metal"},
                    {"rows", 20000},
                    {"ready", true},
                    {"columns", {{"k", "BIGINT"}, {"v", "BIGINT"}}},
                    {"stats", {{"k", {{"has_null", false}, {"min", 0}, {"max", 96}}},
                               {"v", {{"has_null", false}, {"min", -5000}, {"max", 54997}}}}},
                    {"outputs", json::array()}};
        // Stays an empty array when DuckDB cannot bind the statement, so a refusal case that has
        // to get past the outputs check must patch its own outputs in.
        ctx["outputs"] = test::outputs_of(*db, sql);
        return ctx;
    }

    // Both inputs go in as JSON text and the answer comes back as JSON text. A refusal is data
    // too, found under "tavix" as a reason and a detail, so callers have to look at the reason
    // before using the statement.
    static json rewrite(const std::string& sql, const json& ctx) {
        return json::parse(rewrite_with(tree_of(sql).dump(), ctx.dump(), do_rewrite));
    }

    static std::string sql_of(const json& rewritten) { return test::sql_of(*db, rewritten); }

    static test::Rows rows(const std::string& sql, bool sort) { return test::rows(*db, sql, sort); }

    static tavix_host::Session* db;
};

tavix_host::Session* ShapeRewrite::db = nullptr;

// Compares complete results, not just the shape of the tree, so a rewrite that picks the right
// function but loses an alias, a type or a row still fails.
TEST_F(ShapeRewrite, RewrittenStatementsGiveDuckDBsAnswer) {
    // The per-key sums lie between 5125589 (key 18) and 5179968 (key 17). The bounds 500000 and
    // 1.5e6 therefore keep all 97 keys, and <= 1900000 keeps none, which covers the empty result.
    // Both count bounds, > 206 and >= 207, keep the 18 keys with 207 rows. The form and the
    // function are listed separately because they can differ: with a sum and a count selected, a
    // HAVING on the count has form "having" but reads the plain sum function.
    const struct {
        const char* sql;
        const char* form;
        const char* function; // the table function the rewrite reads
    } cases[] = {
        {"SELECT k, sum(v) FROM t GROUP BY k", "plain", "gpu_groupby_sum_resident"},
        {"SELECT k, count(*) AS n FROM t GROUP BY k", "plain", "gpu_groupby_count_resident"},
        {"SELECT sum(v) AS s, k FROM t GROUP BY k ORDER BY 1 DESC LIMIT 10", "topk", "gpu_groupby_sum_resident_topk"},
        {"SELECT k, sum(v) FROM t GROUP BY k ORDER BY 2 ASC LIMIT 5", "topk", "gpu_groupby_sum_resident_topk"},
        {"SELECT k, sum(v) AS count FROM t GROUP BY k ORDER BY count DESC LIMIT 5", "topk", "gpu_groupby_sum_resident_topk"},
        {"SELECT k, sum(v) FROM t GROUP BY k ORDER BY 2 DESC LIMIT 10 OFFSET 5", "plain", "gpu_groupby_sum_resident"},
        {"SELECT t.k AS key, sum(t.v) FROM main.t GROUP BY t.k ORDER BY key", "plain", "gpu_groupby_sum_resident"},
        {"SELECT x.k, sum(x.v) FROM t AS x GROUP BY x.k ORDER BY sum(x.v) DESC LIMIT 4", "topk",
         "gpu_groupby_sum_resident_topk"},
        // No direction and no default order in the context: ORDER BY and LIMIT stay as written.
        {"SELECT x.k, sum(x.v) FROM t AS x GROUP BY x.k ORDER BY sum(x.v) LIMIT 4", "plain", "gpu_groupby_sum_resident"},
        {"SELECT k, sum(v) FROM t GROUP BY k HAVING 500000 < sum(v)", "having", "gpu_groupby_sum_resident_having"},
        {"SELECT k, sum(v) FROM t GROUP BY k HAVING sum(v) <= 1900000", "having", "gpu_groupby_sum_resident_having"},
        {"SELECT k, sum(v), count(*) FROM t GROUP BY k HAVING count(*) > 206", "having", "gpu_groupby_sum_resident"},
        {"SELECT k, count(*) FROM t GROUP BY k HAVING count(k) >= 207", "having", "gpu_groupby_count_resident_having"},
        {"SELECT k, sum(v) FROM t GROUP BY k HAVING sum(v) > 1.5e6", "having", "gpu_groupby_sum_resident_having"},
    };
    for (const auto& c : cases) {
        const json out = rewrite(c.sql, context_for(c.sql));
        // ASSERT ends the whole test at the first refused case, so the cases after it do not run.
        // The lines below need a rewritten tree to index into.
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << c.sql << "\n" << out["tavix"].dump();
        EXPECT_EQ(out["tavix"]["form"], c.form) << c.sql;
        EXPECT_EQ(out["tavix"]["set"], kTag) << c.sql;
        // The rewritten FROM is a node with a left side, and the table function that reads the set
        // sits there. A change to how the rewrite nests its FROM has to be followed here.
        const json& from = out["statements"][0]["node"]["from_table"];
        EXPECT_EQ(from["left"]["function"]["function_name"], c.function) << c.sql;

        const std::string sql = sql_of(out);
        // Row order is compared just for statements with a LIMIT. Without one, both results are
        // sorted first, because GROUP BY promises no order. This also means that the case ending
        // in ORDER BY key has its rows checked but not their order.
        const bool ordered = std::string(c.sql).find("LIMIT") != std::string::npos;
        const auto got = db->query(sql);
        const auto want = db->query(c.sql);
        // An unaliased aggregate gets its column name from its own text, as in sum(v), and reading
        // from a table function would change that name and perhaps the type unless the rewrite
        // restores them.
        EXPECT_EQ(got.names, want.names) << sql;
        EXPECT_EQ(got.types, want.types) << sql;
        EXPECT_EQ(rows(sql, !ordered), rows(c.sql, !ordered)) << c.sql << "\n" << sql;
    }
}

// The SQL is produced once, before the table changes, so the failure has to come from a check
// inside the statement at run time. Rewriting again after the INSERT would not test that.
TEST_F(ShapeRewrite, GuardFailsTheStatementWhenTheTableChanged) {
    const std::string q = "SELECT k, sum(v) FROM t GROUP BY k";
    const json out = rewrite(q, context_for(q));
    const std::string sql = sql_of(out);
    db->query("INSERT INTO t VALUES (1, 1)");
    EXPECT_THROW(db->query(sql), std::exception);
    // Both conditions are needed. The original data already has a row with v = 1, from i = 1667,
    // but its key is 1667 % 97 = 18, so this removes the inserted row alone. With the rows put
    // back, the same SQL must work again.
    db->query("DELETE FROM t WHERE k = 1 AND v = 1");
    EXPECT_EQ(rows(sql, true), rows(q, true));
}

// Guards listed in the context come on top of the set the statement reads:
// a change to the statement's own table still fails it.
TEST_F(ShapeRewrite, OwnSetIsGuardedWhateverElseIsListed) {
    db->query("CREATE TABLE u AS SELECT 1 AS k, 2 AS v");
    const char* const other = "tavix:v1:memory:main:u:1:k,v";
    db->query(std::string("SELECT gpu_upload_pair('") + other + "', k, v) FROM u");
    const std::string q = "SELECT k, sum(v) FROM t GROUP BY k";
    json ctx = context_for(q);
    // Lists u alone and leaves out t, the table the statement reads, so a failure after a change
    // to t can come only from the guard the rewrite adds by itself.
    ctx["guards"] = json::array({{{"tag", other}, {"catalog", "memory"}, {"schema", "main"}, {"table", "u"}}});
    const json out = rewrite(q, ctx);
    ASSERT_EQ(out["tavix"]["reason"], "rewritten") << out["tavix"].dump();
    const std::string sql = sql_of(out);
    // Shows that the statement answers while both tables are unchanged, so the failures in the
    // loop are due to the changes.
    EXPECT_EQ(rows(sql, true), rows(q, true));
    // Changes one table per round. Both DELETEs run each time, and the one for the untouched table
    // finds nothing: u holds (1, 2) and t has no original row with k = 1 and v = 1.
    for (const char* change : {"INSERT INTO t VALUES (1, 1)", "INSERT INTO u VALUES (1, 1)"}) {
        db->query(change);
        test::expect_failure(*db, sql, "TAVIX_STALE: ");
        db->query("DELETE FROM t WHERE k = 1 AND v = 1");
        db->query("DELETE FROM u WHERE k = 1 AND v = 1");
    }
    EXPECT_EQ(rows(sql, true), rows(q, true));
    // The session outlives this test, so the extra table is removed here.
    db->query("DROP TABLE u");
}

// Many guards are combined as a balanced UNION ALL; DuckDB reads it back and
// every listed set still fails the statement when its table changed.
TEST_F(ShapeRewrite, EveryOneOfManyGuardsIsChecked) {
    const std::string q = "SELECT k, sum(v) FROM t GROUP BY k";
    json ctx = context_for(q);
    ctx["guards"] = json::array();
    const int tables = 6;
    // Each table gets one row (1, 2), its own uploaded set under its own tag, and a guard entry
    // whose table matches that tag.
    for (int i = 0; i < tables; ++i) {
        const std::string u = "g" + std::to_string(i);
        const std::string tag = "tavix:v1:memory:main:" + u + ":1:k,v";
        db->query("CREATE TABLE " + u + " AS SELECT 1 AS k, 2 AS v");
        db->query("SELECT gpu_upload_pair('" + tag + "', k, v) FROM " + u);
        ctx["guards"].push_back({{"tag", tag}, {"catalog", "memory"}, {"schema", "main"}, {"table", u}});
    }
    const json out = rewrite(q, ctx);
    ASSERT_EQ(out["tavix"]["reason"], "rewritten") << out["tavix"].dump();
    const std::string sql = sql_of(out);
    EXPECT_EQ(rows(sql, true), rows(q, true));
    // Changes and restores one table at a time, so each round has a single stale set and a guard
    // dropped while combining them would show up as a statement that still answers. Deleting on v
    // = 1 leaves the original (1, 2).
    for (int i = 0; i < tables; ++i) {
        const std::string u = "g" + std::to_string(i);
        db->query("INSERT INTO " + u + " VALUES (1, 1)");
        test::expect_failure(*db, sql, "TAVIX_STALE: ");
        db->query("DELETE FROM " + u + " WHERE v = 1");
    }
    EXPECT_EQ(rows(sql, true), rows(q, true));
    for (int i = 0; i < tables; ++i) db->query("DROP TABLE g" + std::to_string(i));
}

// Trees that are not one statement, however they are broken.
TEST_F(ShapeRewrite, TreesWithoutOneStatementAreRefused) {
    // The context belongs to a statement that can be rewritten, so the tree is the only thing
    // wrong.
    const json ctx = context_for("SELECT k, sum(v) FROM t GROUP BY k");
    for (const char* tree : {R"({})", R"({"error": false})", R"({"statements": {}})", R"({"statements": []})"}) {
        const json out = json::parse(rewrite_with(tree, ctx.dump(), do_rewrite));
        EXPECT_EQ(out["tavix"]["reason"], "shape") << tree;
        // Reads the detail with a default because out is const, and operator[] on a const object
        // requires the key to exist.
        EXPECT_EQ(out["tavix"].value("detail", ""), "not exactly one statement") << tree;
    }
}

// With 18 keys tied at 207, any three of them would be a valid LIMIT 3, so the result could differ
// from DuckDB's. The tie is known only from the data: the rewrite itself succeeds with form
// "topk", and the error comes when the statement runs.
TEST_F(ShapeRewrite, TopKRefusesToCutThroughTies) {
    // 20000 rows over 97 keys: keys 0..17 have 207 rows each, so the top three counts tie.
    const std::string q = "SELECT k, count(v) AS n FROM t GROUP BY k ORDER BY n DESC LIMIT 3";
    const json out = rewrite(q, context_for(q));
    ASSERT_EQ(out["tavix"]["form"], "topk");
    const std::string sql = sql_of(out);
    try {
        db->query(sql);
        ADD_FAILURE() << "no ties error: " << sql;
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("TAVIX_TIES: the first 3 rows are not ordered uniquely by n"),
                  std::string::npos)
            << e.what();
    }
}

// Each case starts from a context that would pass and breaks it through a patch or through the
// statement, then expects the exact reason and detail. Some cases break two things to pin the
// order of checks or to show that one does not apply: count(*) with a huge payload range and
// "ready" false must end at not_resident, because a count needs no overflow bound.
TEST_F(ShapeRewrite, RefusalsNameTheFirstFailingCheck) {
    // For statements DuckDB itself cannot bind.
    const char* const kTwoOutputs = R"({"outputs": [{"name": "k", "type": "BIGINT"}, {"name": "s", "type": "HUGEINT"}]})";
    // Some numbers worked out: 1000000000 rows with a minimum of -1e10 could sum to -1e19, beyond
    // the int64 limit of about -9.22e18. A floor of 20001 rows is one more than t has. For the
    // packed key, 0 to 4611686018427387904 (2^62) takes 63 bits and 0 to 2 takes two, 65 side by
    // side, while 0 to 96 with -5000 to 55000 takes 7 + 16 and gets as far as the exact set check.
    const struct {
        const char* sql;
        const char* context_patch; // merged into the context
        const char* reason;
        const char* detail;
    } cases[] = {
        {"SELECT k, sum(v) FROM t GROUP BY 1", "{}", "shape", "ordinal GROUP BY"},
        {"SELECT k, sum(v) FROM t GROUP BY ROLLUP (k)", "{}", "shape", "ROLLUP / CUBE / GROUPING SETS"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"backend": "cpu"})", "backend", "backend cpu"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"stats": null})", "nulls", "no column statistics in context"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"stats": {"v": {"has_null": null}}})", "nulls",
         "key or payload may hold NULLs"},
        {"SELECT k, sum(v) FROM t GROUP BY k",
         R"({"rows": 1000000000, "stats": {"v": {"has_null": false, "min": -1e10, "max": 5}}})", "overflow",
         "sum may exceed int64"},
        {"SELECT k, count(*) FROM t GROUP BY k",
         R"({"rows": 1000000000, "stats": {"v": {"min": -1e10}}, "ready": false})", "not_resident",
         "set is not ready"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"thresholds": {"min_rows": 20001}})", "threshold",
         "20000 rows below the floor"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"ready": false})", "not_resident", "set is not ready"},
        {"SELECT k, sum(v) FROM t WHERE v > 0 GROUP BY k", "{}", "shape",
         "WHERE needs an exact set (gpu_upload_rows_exact)"},
        {"SELECT k, avg(v) FROM t GROUP BY k", "{}", "shape", "aggregate avg is not on the transparent path yet"},
        {"SELECT k, sum(DISTINCT v) FROM t GROUP BY k", "{}", "shape", "DISTINCT inside an aggregate"},
        {"SELECT k, sum(v) FILTER (WHERE v > 0) FROM t GROUP BY k", "{}", "shape", "FILTER on an aggregate"},
        {"SELECT k, sum(k) FROM t GROUP BY k", "{}", "shape", "sum over a column that is not the resident payload"},
        {"SELECT v, sum(v) FROM t GROUP BY v", "{}", "shape", "GROUP BY key is not the resident key"},
        {"SELECT k, sum(v) FROM u GROUP BY k", "{}", "shape", "table 'u' is not the resolved table"},
        {"SELECT k, sum(v) FROM other.t GROUP BY k", "{}", "shape", "schema does not match the resolved table"},
        {"SELECT * FROM t", "{}", "shape", "GROUP BY must have one to eight keys"},
        {"SELECT k, sum(v) FROM t GROUP BY ALL", "{}", "shape", "GROUP BY ALL"},
        {"WITH c AS (SELECT 1) SELECT k, sum(v) FROM t GROUP BY k", "{}", "shape", "CTE in scope"},
        {"SELECT k, sum(v) FROM t GROUP BY k HAVING sum(v) = 5", "{}", "shape", "HAVING comparison COMPARE_EQUAL"},
        {"SELECT k, sum(v) FROM t GROUP BY k ORDER BY 3", kTwoOutputs, "shape", "ordinal ORDER BY out of range"},
        {"SELECT k, sum(v) FROM t GROUP BY k ORDER BY v", kTwoOutputs, "shape", "ORDER BY an expression the rewrite cannot map"},
        {"SELECT sum(v) FROM t GROUP BY k ORDER BY k", "{}", "shape", "ORDER BY the key when the key is not selected"},
        {"SELECT k, sum(v) FROM t GROUP BY k ORDER BY count(*)", "{}", "shape",
         "ORDER BY an aggregate that is not selected"},
        {"SELECT k, rank() OVER () FROM t GROUP BY k", "{}", "shape", "window function"},
        {"INSERT INTO t VALUES (1, 2)", "{}", "error", "json_serialize_sql reported an error"},
        {"SELECT 1; SELECT 2", "{}", "shape", "not exactly one statement"},
        {"SELECT k, sum(v) FROM t GROUP BY k UNION ALL SELECT 1, 2", "{}", "shape", "not a SELECT"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"outputs": []})", "error",
         "context.outputs does not match the select list"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"tag": "tavix:v1:memory:main:t:1:k+v,-", "keys": [{}, {}]})",
         "error", "context.keys has no bounds for a packed key component"},
        {"SELECT k, v, count(*) FROM t GROUP BY k, v",
         R"({"tag": "tavix:v1:memory:main:t:1:k+v,-", "keys": [{"min": 0, "max": 96}, {"min": -5000, "max": 55000}]})",
         "shape", "packed or string keys need an exact set"},
        {"SELECT k, v, count(*) FROM t GROUP BY k, v",
         R"({"tag": "tavix:v1:memory:main:t:1:k+v,-", "keys": [{"min": 0, "max": 4611686018427387904}, {"min": 0, "max": 2}]})",
         "shape", "packed key does not fit in 64 bits"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"keys": [{"min": 5, "max": 4}]})", "error", "context.keys max < min"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"keys": [{}, {}]})", "error",
         "context.keys does not match the tag's key field"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"columns": {"k": "VARCHAR"}, "default_collation": "NOCASE"})",
         "collation", "default_collation 'NOCASE' with a VARCHAR key"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"columns": {"k": "DOUBLE", "v": "BIGINT"}})", "double",
         "key type DOUBLE"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"j({"columns": {"k": "BIGINT", "v": "DECIMAL(20,2)"}})j", "decimal",
         "payload DECIMAL(20,2)"},
        // Exact sets take their own path, which reads min and reaches the gates.
        {"SELECT k, min(v) FROM t GROUP BY k", R"({"exact": true, "ready": false})", "not_resident", "set is not ready"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"tag": ""})", "error", "context has no identity tag with a column list"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"guards": [{"tag": "x"}]})", "error",
         "context.guards entry needs a tag and a table"},
        // Without the facts that bound a sum, no sum is rewritten.
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"stats": {"v": {"has_null": false, "min": null, "max": null}}})",
         "overflow", "no min and max of the payload, or no row count, to bound the sum"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"stats": {"v": {"has_null": false, "max": null}}})", "overflow",
         "no min and max of the payload, or no row count, to bound the sum"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"rows": null})", "overflow",
         "no min and max of the payload, or no row count, to bound the sum"},
        {"SELECT k, count(*) FROM t GROUP BY k", R"({"rows": null, "stats": {"v": {"has_null": false}}, "ready": false})",
         "not_resident", "set is not ready"},
        // A set of another table is never read for this one.
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"tag": "tavix:v1:memory:main:twin:1:k,v"})", "error",
         "the tag names table memory.main.twin, not memory.main.t"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"tag": "tavix:v1:other:main:t:1:k,v"})", "error",
         "the tag names table other.main.t, not memory.main.t"},
        {"SELECT k, sum(v) FROM t GROUP BY k", R"({"table": {"oid": 7}})", "error",
         "the tag names table oid 1, not 7"},
        {"SELECT k, sum(v) FROM t GROUP BY k",
         R"({"guards": [{"tag": "tavix:v1:memory:main:t:1:k,v", "catalog": "memory", "schema": "main", "table": "u"}]})",
         "error", "a guard's tag names table memory.main.t, not memory.main.u"},
    };
    for (const auto& c : cases) {
        json ctx = context_for(c.sql);
        // A merge patch combines objects key by key, replaces arrays whole and treats null as
        // "remove this key". So {"stats": {"v": {"has_null": null}}} deletes has_null and keeps
        // min and max, which tests a missing fact and not a null value.
        ctx.merge_patch(json::parse(c.context_patch));
        const json out = rewrite(c.sql, ctx);
        EXPECT_EQ(out["tavix"]["reason"], c.reason) << c.sql << " " << c.context_patch;
        EXPECT_EQ(out["tavix"].value("detail", ""), c.detail) << c.sql << " " << c.context_patch;
        EXPECT_FALSE(out["tavix"]["rewritten"].get<bool>());
    }
}

// Sums are compared as integers at the payload's scale, so a constant is multiplied by 10^scale
// and any remaining fraction is rounded in the direction that keeps the comparison true for the
// same integers. It is a plain TEST under its own suite name because googletest does not allow
// TEST and TEST_F in one suite.
TEST(ShapeRewriteThresholds, HavingConstantsKeepTheirMeaningAtThePayloadScale) {
    // Builds a constant node in the form the serialised tree uses. A DECIMAL value is given
    // unscaled, so 15 with scale 1 means 1.5.
    auto constant = [](const json& type, const json& value) {
        return json{{"class", "CONSTANT"}, {"type", "VALUE_CONSTANT"}, {"value", {{"type", type}, {"is_null", false}, {"value", value}}}};
    };
    const json dec21 = {{"id", "DECIMAL"}, {"type_info", {{"width", 2}, {"scale", 1}}}};
    const json dbl = {{"id", "DOUBLE"}, {"type_info", nullptr}};
    const json i32 = {{"id", "INTEGER"}, {"type_info", nullptr}};
    // cmp 1 is >, 2 is >=, 3 is < and 4 is <=. For > and <= the fraction rounds down, for >= and <
    // it rounds up, toward minus or plus infinity and not toward zero: > -1.5 becomes > -2, and >=
    // -1.5 becomes >= -1. Scaling up leaves no fraction: 7 at scale 3 is 7000, and -0.25 at scale
    // 2 is exactly -25.
    const struct {
        json constant;
        int scale, cmp;
        std::int64_t want;
    } cases[] = {
        {constant(dec21, 15), 1, 1, 15},  // 1.5 on DECIMAL(10,1)
        {constant(dec21, 15), 0, 1, 1},   // sum > 1.5 on integers: sum > 1
        {constant(dec21, 15), 0, 2, 2},   // sum >= 1.5: sum >= 2
        {constant(dec21, 15), 0, 3, 2},   // sum < 1.5: sum < 2
        {constant(dec21, 15), 0, 4, 1},   // sum <= 1.5: sum <= 1
        {constant(dec21, -15), 0, 1, -2}, // sum > -1.5: sum > -2
        {constant(dec21, -15), 0, 2, -1},
        {constant(dec21, -20), 0, 2, -2}, // exact quotients unchanged
        {constant(dbl, 1.5), 0, 1, 1},
        {constant(dbl, 1.5), 0, 2, 2},
        {constant(dbl, -0.25), 2, 4, -25},
        {constant(i32, 7), 3, 1, 7000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threshold_of(c.constant, c.scale, c.cmp), c.want) << c.constant.dump() << " cmp " << c.cmp;

    // The int64 maximum fits at scale 0 but not after multiplying by 10. The double 1.15 is
    // refused at scale 2 although -0.25 is accepted above, because -0.25 has an exact binary value
    // and 1.15 does not.
    const struct {
        json constant;
        int scale;
        const char* reason;
        const char* detail;
    } refused[] = {
        {constant(i32, 9223372036854775807LL), 1, "overflow", "threshold does not fit int64 at the payload scale"},
        {constant(dbl, 1e300), 0, "shape", "floating threshold outside the exact integer range"},
        // DuckDB rounds the DECIMAL to double before comparing; 1.15e0 is not 1.15, and
        // "d > 1.15e0" is false for d = 1.15 although 100 * 1.15e0 rounds below 115.
        {constant(dbl, 1.15), 2, "shape", "floating constant against a DECIMAL column"},
        {constant(dbl, "x"), 0, "shape", "non-numeric floating constant"},
        {constant(i32, 1.5), 0, "shape", "non-integer constant payload"},
        {constant(dec21, "170141183460469231731687303715884105727"), 0, "decimal", "DECIMAL constant wider than int64"},
        {constant({{"id", "VARCHAR"}}, "a"), 0, "shape", "HAVING threshold of type VARCHAR"},
        {json{{"class", "COLUMN_REF"}}, 0, "shape", "HAVING threshold is not a constant"},
        {json{{"class", "CONSTANT"}, {"value", {{"type", i32}, {"is_null", true}}}}, 0, "shape", "NULL HAVING threshold"},
    };
    for (const auto& r : refused) {
        try {
            // Called without rewrite_with around it, so a refusal arrives as a thrown Reject and
            // not as JSON. The comparison is fixed at > because these constants are refused for
            // their type, value or size.
            threshold_of(r.constant, r.scale, 1);
            ADD_FAILURE() << r.constant.dump();
        } catch (const Reject& e) {
            EXPECT_EQ(e.reason, r.reason) << r.constant.dump();
            EXPECT_EQ(e.detail, r.detail) << r.constant.dump();
        }
    }
}

} // namespace
} // namespace tavix_ext
