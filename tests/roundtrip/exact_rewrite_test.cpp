// Statements over exact resident sets, serialised by DuckDB, rewritten by the
// loaded extension's gpu_rewrite_ast, read back and run: every rewritten
// statement must return DuckDB's own answer.

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "duckdb_session.hpp"
#include "exact_sets.hpp"
#include "rewrite_test_support.hpp"
#include "ext/rewrite/exact_rewrite.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"
#include "ext/rewrite/temporal_literals.hpp"

namespace tavix_ext {
namespace {

using tavix_host::sql_literal;
using test::Rows;

// NULL keys and payloads, 64-bit extremes (sums beyond 64 bits), NaN, a group
// whose payload is all NULL (z = -1), quotes and non-ASCII text.
const char* const kTable = R"(
CREATE TABLE x AS SELECT
  i,
  CASE WHEN i % 53 = 0 THEN NULL ELSE (i * 7) % 40 END::INTEGER AS a,
  CASE WHEN i % 61 = 0 THEN NULL ELSE i % 11 - 5 END::SMALLINT AS b,
  ((i // 7) % 4)::BIGINT AS c,
  CASE WHEN i % 59 = 0 THEN NULL ELSE DATE '2023-12-20' + (i % 30)::INTEGER END AS dt,
  CASE WHEN i % 67 = 0 THEN NULL ELSE make_timestamp(1704067200000000 + (i % 17) * 1500000) END AS ts,
  CASE WHEN i % 43 = 0 THEN NULL ELSE ['north', 'south', 'east', 'west', 'O''Brien', '', 'ünï'][i % 7 + 1] END AS s,
  'c' || (i % 3) AS s2,
  CASE WHEN i % 47 = 0 THEN NULL ELSE ((i % 13) * 25 - 100) / 100 END::DECIMAL(8,2) AS dk,
  CASE WHEN i % 29 = 0 THEN NULL WHEN i % 5003 = 1 THEN 9223372036854775807 WHEN i % 5003 = 2 THEN -9223372036854775808
       ELSE (hash(i) % 2000001)::BIGINT - 1000000 END AS v,
  CASE WHEN i % 31 = 0 THEN NULL ELSE (i * 13) % 1000 - 500 END::INTEGER AS w,
  CASE WHEN i % 37 = 0 THEN NULL ELSE ((hash(i + 7) % 2000000)::BIGINT - 1000000) / 1000 END::DECIMAL(12,3) AS p,
  CASE WHEN i % 89 = 0 THEN NULL WHEN i % 97 = 0 THEN 'nan'::DOUBLE ELSE (i % 100) / 8 END::DOUBLE AS f,
  CASE WHEN i % 29 = 0 THEN -1 ELSE i % 10 END::INTEGER AS z,
  CASE WHEN i % 71 = 0 THEN NULL ELSE (hash(i + 3) % 60001)::BIGINT - 30000 END::SMALLINT AS sm,
  CASE WHEN i % 73 = 0 THEN NULL ELSE ((hash(i + 11) % 19999)::BIGINT - 9999) / 10 END::DECIMAL(4,1) AS dq
FROM range(24000) r(i))";

// The sets the corpus reads; the tag's column list is key[+key...],payload,lanes.
const char* const kSets[] = {
    "a,v,w,f,s,dt,ts,p", // 0: lanes w i0, f f0, s s0, dt i1, ts i2, p i3
    "dt,p,v",            // 1: DATE key, DECIMAL payload, lane v i0
    "ts,v,w",            // 2: TIMESTAMP key
    "s,v,w",             // 3: VARCHAR key, lane w i0
    "a+b,v,w",           // 4: packed key
    "a+b+c,v",           // 5: packed key of three
    "s+s2,v",            // 6: two VARCHAR components
    "dk,v,p",            // 7: DECIMAL key (a tuple key)
    "a+b+c+dt,v",        // 8: four components (a tuple key)
    "z,v,p",             // 9: a group whose payload is all NULL
    "c,-",               // 10: no payload
    "c,sm,dq",           // 11: SMALLINT payload, DECIMAL(4,1) lane: averaged over 64-bit sums
    "c+dt,v",            // 12: packed key with a DATE component
    "ts+c,v,w",          // 13: packed key with a TIMESTAMP component
    "s2,v",              // 14: VARCHAR key without NULLs
};

// The tests share one DuckDB session, one table x and one collection of uploaded sets, built once
// for the suite and held in static members. A test that changes x, replaces or drops one of these
// sets, or alters a session setting has to put it back before it ends, because the tests after it
// compare answers against the same state.
class ExactRewrite : public ::testing::Test {
protected:
    // The order is fixed: the extension supplies the gpu_ functions that the uploads call, and x
    // must exist before its rows can be uploaded.
    static void SetUpTestSuite() {
        db = new tavix_host::Session();
        db->load_extension(TAVIX_EXTENSION_FILE);
        db->query(kTable);
        // The position of an entry in kSets becomes the set number used in the case tables. A new
        // set therefore belongs at the end of the list; one inserted in the middle would shift the
        // number of every set behind it.
        sets = new test::ExactSets(*db, "x", std::vector<std::string>(std::begin(kSets), std::end(kSets)));
        sets->upload_all();
    }
    // The sets object was constructed from *db, so it is deleted first, while the session it was
    // given is still alive.
    static void TearDownTestSuite() {
        delete sets;
        sets = nullptr;
        delete db;
        db = nullptr;
    }

    static std::string tag_of(int set) { return sets->tag_of(set); }
    static std::string upload_sql(int set) { return sets->upload_sql(set); }
    // Returns the JSON context that goes to the rewriter with a statement. It is returned by
    // value, so a test can patch or erase members for one case without disturbing the next.
    static json context_for(const std::string& sql, int set) { return sets->context_for(sql, set); }
    static json rewrite(const std::string& sql, const json& ctx) { return sets->rewrite(sql, ctx); }
    // Turns a rewritten tree back into SQL text. The text can be run again and again, which the
    // staleness tests depend on: they rewrite once, then change a table or drop a set between runs
    // of the same text.
    static std::string sql_of(const json& rewritten) { return test::sql_of(*db, rewritten); }
    // Pass true for sort when the statement has no total order, since neither DuckDB nor the
    // rewritten statement then promises a row order. With false the order itself is part of what
    // is compared.
    static test::Rows rows(const std::string& sql, bool sort) { return test::rows(*db, sql, sort); }

    // Finds the group-by table function in a rewritten statement. The FROM clause is a join with
    // the guard subquery on its right; its left side is either the function itself or, when keys
    // are decoded through the dictionary, a second join with the function on the left. The result
    // points into out, so out must outlive it, and the tree must really be a rewritten one,
    // because a missing member cannot be looked up in a const json.
    static const json& call_of(const json& out) {
        const json* from = &out["statements"][0]["node"]["from_table"]["left"];
        if ((*from)["type"] == "JOIN") from = &(*from)["left"];
        return (*from)["function"];
    }

    // Both pointers are null outside the suite's run. SetUpTestSuite allocates the objects and
    // TearDownTestSuite frees them; no test owns or replaces them.
    static tavix_host::Session* db;
    static test::ExactSets* sets;
};

tavix_host::Session* ExactRewrite::db = nullptr;
test::ExactSets* ExactRewrite::sets = nullptr;

// Checks the shape of each rewrite, then runs it beside the original. Constants are moved to the
// column's own integer scale: on the INTEGER w, w > 1.5 becomes i0 > 1 and w >= 1.5 becomes i0 >=
// 2, and on the DECIMAL(12,3) p, 1.5 becomes 1500. Since no integer equals 1.5, w != 1.5 keeps
// exactly the non-NULL rows, hence "is not null". A NULL in an IN list can be dropped, because a
// WHERE treats the unknown result like false.
TEST_F(ExactRewrite, RewrittenStatementsGiveDuckDBsAnswer) {
    const struct {
        int set;
        // The statement is written against x itself, so the same text serves as input to the
        // rewriter and as the query that yields the expected rows.
        const char* sql;
        // Expected value of the form member: "plain", "having" or "topk". An ORDER BY or a LIMIT
        // does not imply "topk"; with an OFFSET, an avg or a second sort key the expected form is
        // "plain".
        const char* form;
        const char* function;
        // A null pointer means that the rewriter must refuse the statement, and form and function
        // are then not looked at. An empty string is different: it means a rewrite that carries no
        // WHERE terms. Several terms are separated by semicolons, so a BETWEEN gives two of them.
        const char* program; // the WHERE program passed, when the case shows one
        bool ordered;        // the statement's order is total: compare in order
    } cases[] = {
        // One integer key, the aggregates over the payload and other lanes.
        {0, "SELECT a, count(*) FROM x GROUP BY a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, sum(v), count(v), count(*), min(v), max(v) FROM x GROUP BY a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, avg(v) AS mean FROM x GROUP BY a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, sum(v), max(w) FROM x GROUP BY a", "plain", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT a, min(dt), max(ts), count(dt) FROM x GROUP BY a", "plain", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT a, sum(p), avg(p), min(p), max(p) FROM x GROUP BY a", "plain", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT a, avg(w), sum(w), count(*) FROM x GROUP BY a", "plain", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT x.a AS grp, sum(x.v) AS total FROM main.x GROUP BY x.a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT q.a, sum(q.v) FROM x AS q GROUP BY q.a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT sum(v), a FROM x GROUP BY a", "plain", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT count(*) FROM x GROUP BY a", "plain", "gpu_groupby_exact_resident", "", false},
        // WHERE programs.
        {0, "SELECT a, sum(v) FROM x WHERE w > 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 > 1", false},
        {0, "SELECT a, sum(v) FROM x WHERE w >= 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 >= 2", false},
        {0, "SELECT a, sum(v) FROM x WHERE w < 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 < 2", false},
        {0, "SELECT a, sum(v) FROM x WHERE w <= 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 <= 1", false},
        {0, "SELECT a, count(*) FROM x WHERE w != 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 is not null", false},
        {0, "SELECT a, count(*) FROM x WHERE 100 > w GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i0 < 100", false},
        {0, "SELECT a, count(*) FROM x WHERE w IN (1, 1.5, NULL, -7) GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "i0 in (1, -7)", false},
        {0, "SELECT a, count(*), sum(v) FROM x WHERE w BETWEEN -100 AND 250 GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "i0 >= -100; i0 <= 250", false},
        {0, "SELECT a, sum(v) FROM x WHERE p = 1.5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "i3 = 1500", false},
        {0, "SELECT a, sum(v) FROM x WHERE p > -0.25 AND p <= 250 GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "i3 > -250; i3 <= 250000", false},
        {0, "SELECT a, sum(v) FROM x WHERE f = 0.125 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "f0 = 0.125", false},
        {0, "SELECT a, count(*) FROM x WHERE f = 0.1 OR f IS NULL GROUP BY a", "", "", nullptr, false},
        {0, "SELECT a, count(*) FROM x WHERE f != 0.1 AND f <= 12.3 GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "f0 != 0.10000000000000001; f0 <= 12.300000000000001", false},
        {0, "SELECT a, count(*) FROM x WHERE f > 12 GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "f0 > 12", false},
        {0, "SELECT a, count(*) FROM x WHERE f = 'nan'::DOUBLE GROUP BY a", "", "", nullptr, false},
        {0, "SELECT a, count(*) FROM x WHERE s = 'O''Brien' GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "s0 = 'O''Brien'", false},
        {0, "SELECT a, count(*) FROM x WHERE s != 'north' AND s IN ('south', 'ünï', NULL, '') GROUP BY a", "plain",
         "gpu_groupby_exact_resident_where", "s0 != 'north'; s0 in ('south', 'ünï', '')", false},
        {0, "SELECT a, count(*) FROM x WHERE dt >= DATE '2024-01-01' GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "i1 >= 19723", false},
        {0, "SELECT a, count(*) FROM x WHERE dt BETWEEN DATE '2023-12-25' AND DATE '2024-01-02' GROUP BY a", "plain",
         "gpu_groupby_exact_resident_where", "i1 >= 19716; i1 <= 19724", false},
        {0, "SELECT a, count(*) FROM x WHERE ts < TIMESTAMP '2024-01-01 00:00:12.5' GROUP BY a", "plain",
         "gpu_groupby_exact_resident_where", "i2 < 1704067212500000", false},
        {0, "SELECT a, count(*) FROM x WHERE ts IN (TIMESTAMP '2024-01-01 00:00:03', TIMESTAMP '2024-01-01T00:00:06') GROUP BY a",
         "plain", "gpu_groupby_exact_resident_where", "i2 in (1704067203000000, 1704067206000000)", false},
        {0, "SELECT a, count(*) FROM x WHERE s IS NULL GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "s0 is null", false},
        {0, "SELECT a, count(*) FROM x WHERE v IS NOT NULL AND a = 5 GROUP BY a", "plain", "gpu_groupby_exact_resident_where",
         "v is not null; k = 5", false},
        {0, "SELECT a, count(*) FROM x WHERE a IS NULL GROUP BY a", "plain", "gpu_groupby_exact_resident_where", "k is null", false},
        // HAVING on the device and as an outer filter.
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) > 100", "having", "gpu_groupby_exact_resident_having", "", false},
        {0, "SELECT a, sum(v) FROM x WHERE w > 0 GROUP BY a HAVING count(*) >= 290", "having",
         "gpu_groupby_exact_resident_where_having", "i0 > 0", false},
        {0, "SELECT a, count(v) FROM x GROUP BY a HAVING 600 > count(v)", "having", "gpu_groupby_exact_resident_having", "", false},
        {0, "SELECT a, min(v) FROM x GROUP BY a HAVING min(v) <= -999000", "having", "gpu_groupby_exact_resident_having", "", false},
        {0, "SELECT a, sum(p) FROM x GROUP BY a HAVING sum(p) < 1000.5", "having", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT a, max(p), count(*) FROM x GROUP BY a HAVING max(p) >= 999.9", "having", "gpu_groupby_exact_multi", "", false},
        {0, "SELECT a, avg(v) FROM x GROUP BY a HAVING avg(v) > 2", "having", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) != 10", "having", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, count(*) FROM x GROUP BY a HAVING count(*) = 600", "having", "gpu_groupby_exact_resident", "", false},
        {0, "SELECT a, avg(p) FROM x GROUP BY a HAVING avg(p) < 0", "having", "gpu_groupby_exact_multi", "", false},
        // ORDER BY, LIMIT and top-k.
        {0, "SELECT a, sum(v) AS total FROM x GROUP BY a ORDER BY total DESC LIMIT 5", "topk", "gpu_groupby_exact_resident_topk", "", true},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY sum(v) LIMIT 3", "topk", "gpu_groupby_exact_resident_topk", "", true},
        // An alias that is also a column of the table function ("min") ranks the aliased output.
        {0, "SELECT a, sum(v) AS min FROM x GROUP BY a ORDER BY min DESC LIMIT 3", "topk", "gpu_groupby_exact_resident_topk", "", true},
        {0, "SELECT a, max(w), sum(v) FROM x WHERE w > -400 GROUP BY a ORDER BY 3 DESC LIMIT 4", "topk", "gpu_groupby_exact_multi", "i0 > -400", true},
        {0, "SELECT a, min(v) FROM x WHERE s = 'east' GROUP BY a ORDER BY min(v) ASC LIMIT 2", "topk",
         "gpu_groupby_exact_resident_where_topk", "s0 = 'east'", true},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY 2 DESC LIMIT 5 OFFSET 1", "plain", "gpu_groupby_exact_resident", "", true},
        {0, "SELECT a, avg(v) FROM x GROUP BY a ORDER BY avg(v) DESC LIMIT 5", "plain", "gpu_groupby_exact_resident", "", true},
        {0, "SELECT a, min(dt) FROM x GROUP BY a ORDER BY min(dt), a LIMIT 5", "plain", "gpu_groupby_exact_multi", "", true},
        {0, "SELECT a, count(*) FROM x GROUP BY a ORDER BY a", "plain", "gpu_groupby_exact_resident", "", true},
        {0, "SELECT a AS g, sum(v) FROM x GROUP BY a ORDER BY g DESC NULLS FIRST", "plain", "gpu_groupby_exact_resident", "", true},
        // DATE, TIMESTAMP, VARCHAR and DECIMAL keys.
        {1, "SELECT dt, sum(p), count(*) FROM x GROUP BY dt", "plain", "gpu_groupby_exact_resident", "", false},
        {1, "SELECT dt, min(v), avg(p) FROM x WHERE dt < DATE '2024-01-05' GROUP BY dt ORDER BY dt", "plain",
         "gpu_groupby_exact_multi", "k < 19727", true},
        {2, "SELECT ts, count(*), sum(v) FROM x GROUP BY ts ORDER BY ts", "plain", "gpu_groupby_exact_resident", "", true},
        {3, "SELECT s, sum(v), count(*) FROM x GROUP BY s", "plain", "gpu_groupby_exact_resident", "", false},
        {3, "SELECT s AS name, sum(v) FROM x WHERE s = 'O''Brien' OR s IS NULL GROUP BY s", "", "", nullptr, false},
        {3, "SELECT s, sum(v) FROM x WHERE s IN ('north', 'O''Brien') GROUP BY s", "plain", "gpu_groupby_exact_resident_where",
         "k in ('north', 'O''Brien')", false},
        {3, "SELECT s, sum(v) FROM x GROUP BY s ORDER BY sum(v) DESC LIMIT 3", "topk", "gpu_groupby_exact_resident_topk", "", true},
        {3, "SELECT s, count(*) FROM x GROUP BY s HAVING count(*) > 3000", "having", "gpu_groupby_exact_resident_having", "", false},
        {3, "SELECT s, max(w) FROM x WHERE w < 0 GROUP BY s ORDER BY s", "plain", "gpu_groupby_exact_multi", "i0 < 0", true},
        {7, "SELECT dk, sum(v), sum(p) FROM x GROUP BY dk", "plain", "gpu_groupby_exact_multi", "", false},
        {7, "SELECT dk, count(*) FROM x GROUP BY dk ORDER BY dk", "plain", "gpu_groupby_exact_resident", "", true},
        // Packed and tuple keys of several columns.
        {4, "SELECT a, b, sum(v), count(*) FROM x GROUP BY a, b", "plain", "gpu_groupby_exact_resident", "", false},
        {4, "SELECT b, a, max(w) FROM x GROUP BY a, b ORDER BY a, b", "plain", "gpu_groupby_exact_multi", "", true},
        {4, "SELECT a, b, sum(v) FROM x GROUP BY a, b ORDER BY 3 DESC LIMIT 7", "topk", "gpu_groupby_exact_resident_topk", "", true},
        {5, "SELECT a, b, c, count(*), sum(v) FROM x GROUP BY a, b, c", "plain", "gpu_groupby_exact_resident", "", false},
        {6, "SELECT s, s2, sum(v) FROM x GROUP BY s, s2", "plain", "gpu_groupby_exact_resident", "", false},
        {6, "SELECT s2, s, count(*) FROM x GROUP BY s, s2 HAVING count(*) >= 1100", "having", "gpu_groupby_exact_resident_having", "", false},
        {8, "SELECT a, b, c, dt, sum(v) FROM x GROUP BY a, b, c, dt", "plain", "gpu_groupby_exact_resident", "", false},
        {12, "SELECT dt, c, sum(v), count(*) FROM x GROUP BY c, dt", "plain", "gpu_groupby_exact_resident", "", false},
        {13, "SELECT c, ts, max(w) FROM x WHERE w > 0 GROUP BY ts, c ORDER BY ts, c", "plain", "gpu_groupby_exact_multi",
         "i0 > 0", true},
        // Groups whose payload is all NULL, and a set without payload.
        {9, "SELECT z, sum(v), min(v), avg(v), count(v), count(*) FROM x GROUP BY z", "plain", "gpu_groupby_exact_resident", "", false},
        {9, "SELECT z, sum(v) FROM x GROUP BY z ORDER BY sum(v) DESC LIMIT 11", "topk", "gpu_groupby_exact_resident_topk", "", true},
        {9, "SELECT z, sum(v) FROM x GROUP BY z ORDER BY sum(v) DESC NULLS FIRST LIMIT 3", "plain", "gpu_groupby_exact_resident", "", true},
        {9, "SELECT z, sum(p) FROM x GROUP BY z HAVING sum(p) > 0", "having", "gpu_groupby_exact_multi", "", false},
        {9, "SELECT z, sum(v) FROM x GROUP BY z HAVING sum(v) < 0", "having", "gpu_groupby_exact_resident_having", "", false},
        {9, "SELECT z, count(v), min(v) FROM x GROUP BY z HAVING count(v) < 1", "having", "gpu_groupby_exact_resident_having", "", false},
        {9, "SELECT z, max(v) FROM x GROUP BY z HAVING max(v) != 5", "having", "gpu_groupby_exact_resident", "", false},
        {10, "SELECT c, count(*) AS n FROM x GROUP BY c ORDER BY c", "plain", "gpu_groupby_exact_resident", "", true},
        // DuckDB averages these in double over a 64-bit sum, the others in long double.
        {11, "SELECT c, avg(sm), avg(dq), sum(dq) FROM x GROUP BY c", "plain", "gpu_groupby_exact_multi", "", false},
        {11, "SELECT c, avg(sm) FROM x WHERE dq > 0 GROUP BY c HAVING avg(sm) > -1000", "having",
         "gpu_groupby_exact_resident_where", "i0 > 0", false},
    };
    int rewritten = 0;
    for (const auto& c : cases) {
        // Adds the statement to every failure reported in this iteration, including those from
        // checks that print no SQL of their own.
        SCOPED_TRACE(c.sql);
        const json out = rewrite(c.sql, context_for(c.sql, c.set));
        // Tests the pointer and not the text, so cases with an empty program go on to the full
        // comparison below.
        if (!c.program) {
            // Not provably the same rows: refused, and the statement runs natively.
            EXPECT_FALSE(out["tavix"]["rewritten"].get<bool>()) << out["tavix"].dump();
            // The original statement has to run, which shows that it was refused for what it asks
            // and not because it is invalid SQL.
            EXPECT_NO_THROW(db->query(c.sql));
            continue;
        }
        // ASSERT ends the whole test on a mismatch, so later cases do not run. That is needed
        // here: the code below walks into the tree and relies on a rewritten statement being
        // there.
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << out["tavix"].dump();
        EXPECT_EQ(out["tavix"]["form"], c.form);
        EXPECT_EQ(out["tavix"]["set"], tag_of(c.set));
        const json& call = call_of(out);
        EXPECT_EQ(call["function_name"], c.function);
        const json& args = call["children"];
        const std::string fn = c.function;
        // The multi function takes the WHERE program as its second argument even when it is empty.
        // The other functions have it there only when their name contains _where; in
        // gpu_groupby_exact_resident_having, for example, the second argument is the aggregate. A
        // case without such an argument must therefore state an empty program.
        if (fn == "gpu_groupby_exact_multi")
            EXPECT_EQ(args[1]["value"]["value"], c.program);
        else if (fn.find("_where") != std::string::npos)
            EXPECT_EQ(args[1]["value"]["value"], c.program);
        else
            EXPECT_STREQ(c.program, "");

        const std::string sql = sql_of(out);
        const auto got = db->query(sql);
        const auto want = db->query(c.sql);
        // Names and types are part of the answer. An unaliased sum(v) must still be called
        // "sum(v)" and keep DuckDB's result type, although the value comes out of a table function
        // with columns of its own.
        EXPECT_EQ(got.names, want.names) << sql;
        EXPECT_EQ(got.types, want.types) << sql;
        // The same sort flag goes to both sides. Where the case claims a total order the rows stay
        // as returned, so a wrong ORDER BY or a misplaced NULL shows up as a difference.
        EXPECT_EQ(rows(sql, !c.ordered), rows(c.sql, !c.ordered)) << sql;
        ++rewritten;
    }
    // Counts the cases that reached the end of the loop. The floor fails the test if the corpus is
    // cut down or many of its cases are switched to refusals, which would otherwise still pass.
    EXPECT_GE(rewritten, 60);
}

// Compares whole argument lists. LIMIT 5 must ask for 6 groups, one more than the statement
// returns, because without it a tie across the cut could not be seen. A constant on the left flips
// the comparison: 100 <= count(*) arrives as count_star >= 100. Thresholds are unscaled too, so
// sum(p) >= 1.5 becomes 1500.
TEST_F(ExactRewrite, TableFunctionCallsCarryTheFiltersAndLanes) {
    // Returns the function name together with the plain values of its arguments. Each argument is
    // read as a constant node, whose value member wraps the actual value in a second member of the
    // same name.
    auto args_of = [&](int set, const std::string& sql) {
        const json out = rewrite(sql, context_for(sql, set));
        json args = json::array();
        for (const json& a : call_of(out)["children"]) args.push_back(a["value"]["value"]);
        return std::make_pair(call_of(out)["function_name"].get<std::string>(), args);
    };
    const std::string tag = tag_of(0);
    // The multi function has four arguments: tag, WHERE program, payload list and a trailing
    // clause, with empty strings where there is nothing to pass. The number after "having" or
    // "topk" is a position in the payload list, counted from 0. In the last case ORDER BY 3 means
    // min(w), whose lane i0 is at position 0, and the final 3 is LIMIT 2 plus one.
    const struct {
        const char* sql;
        const char* function;
        // Held as JSON so that the kind of each value is compared as well: the number 100 does not
        // equal the string "100".
        json args;
    } cases[] = {
        {"SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) > 100", "gpu_groupby_exact_resident_having",
         {tag, "sum", ">", 100}},
        {"SELECT a, sum(v) FROM x WHERE w = 3 GROUP BY a HAVING 100 <= count(*)", "gpu_groupby_exact_resident_where_having",
         {tag, "i0 = 3", "count_star", ">=", 100}},
        {"SELECT a, sum(v) FROM x GROUP BY a ORDER BY sum(v) DESC LIMIT 5", "gpu_groupby_exact_resident_topk",
         {tag, "sum", 6, "desc"}},
        {"SELECT a, sum(v), max(w) FROM x GROUP BY a", "gpu_groupby_exact_multi", {tag, "", "v, i0", ""}},
        {"SELECT a, max(w), sum(p) FROM x GROUP BY a HAVING sum(p) >= 1.5", "gpu_groupby_exact_multi",
         {tag, "", "i0, i3", "having 1 sum >= 1500"}},
        {"SELECT a, max(w), count(*) FROM x WHERE f IS NOT NULL GROUP BY a HAVING count(*) < 7", "gpu_groupby_exact_multi",
         {tag, "f0 is not null", "i0", "having 0 count_star < 7"}},
        {"SELECT a, count(*), min(w) FROM x GROUP BY a ORDER BY 3 ASC LIMIT 2", "gpu_groupby_exact_multi",
         {tag, "", "i0", "topk 0 min 3 asc"}},
    };
    for (const auto& c : cases) {
        const auto [function, args] = args_of(0, c.sql);
        EXPECT_EQ(function, c.function) << c.sql;
        EXPECT_EQ(args, c.args) << c.sql;
    }
}

// Every case must be turned down with an exact code and text. Some refusals mirror an accepted
// form: w != 1.5 can be written as a NULL test, but w = 1.5 has no integer to compare with. A
// semicolon separates terms in the WHERE program, so a string such as 'a;b' cannot be carried in
// it. The statement with nine max calls gets a patched tag that makes all nine columns part of the
// set, so that the limit of eight is what stops it.
TEST_F(ExactRewrite, RefusalsNameTheFirstFailingCheck) {
    // For statements DuckDB itself cannot bind.
    const char* const kTwoOutputs =
        R"j({"outputs": [{"name": "a", "type": "INTEGER"}, {"name": "sum(v)", "type": "HUGEINT"}]})j";
    // The reason is a short code shared by many cases, while the detail is the full sentence. Both
    // are matched exactly, so rewording a message in the rewriter means changing it here.
    const struct {
        int set;
        const char* sql;
        const char* context_patch; // merged into the context
        const char* reason;
        const char* detail;
    } cases[] = {
        // WHERE.
        {0, "SELECT a, sum(v) FROM x WHERE w = 1.5 GROUP BY a", "{}", "shape",
         "WHERE equality against a constant the column cannot hold"},
        {0, "SELECT a, sum(v) FROM x WHERE w IN (1.5) GROUP BY a", "{}", "shape", "IN list with no representable value"},
        {0, "SELECT a, sum(v) FROM x WHERE p = 1.2345 GROUP BY a", "{}", "shape",
         "WHERE equality against a constant the column cannot hold"},
        {0, "SELECT a, sum(v) FROM x WHERE p > 1.15e0 GROUP BY a", "{}", "shape", "floating constant against a DECIMAL column"},
        {0, "SELECT a, sum(v) FROM x WHERE s < 'b' GROUP BY a", "{}", "shape", "ordering comparison on a VARCHAR column"},
        {0, "SELECT a, sum(v) FROM x WHERE s = 'b' GROUP BY a", R"({"default_collation": "NOCASE"})", "collation",
         "default_collation 'NOCASE' with a VARCHAR comparison"},
        {0, "SELECT a, sum(v) FROM x WHERE s = 1 GROUP BY a", "{}", "shape", "VARCHAR column against a non-VARCHAR constant"},
        // Constants the WHERE program cannot carry are refused here, not failed later without a code.
        {0, "SELECT a, sum(v) FROM x WHERE s = 'a;b' GROUP BY a", "{}", "shape",
         "a constant the WHERE program cannot carry: s0 = 'a;b'"},
        {0, "SELECT a, sum(v) FROM x WHERE s IN ('north', 'x; y') GROUP BY a", "{}", "shape",
         "a constant the WHERE program cannot carry: s0 in ('north', 'x; y')"},
        {0, "SELECT a, sum(v) FROM x WHERE f = 5e-324 GROUP BY a", "{}", "shape",
         "a constant the WHERE program cannot carry: f0 = 4.9406564584124654e-324"},
        {0, "SELECT a, sum(v) FROM x WHERE dt = '2024-01-31' GROUP BY a", "{}", "shape",
         "WHERE on a DATE column against a constant that is not a plain literal of that type"},
        {0, "SELECT a, sum(v) FROM x WHERE ts = DATE '2024-01-31' GROUP BY a", "{}", "shape",
         "WHERE on a TIMESTAMP column against a constant that is not a plain literal of that type"},
        {0, "SELECT a, sum(v) FROM x WHERE dt = DATE '2024-13-01' GROUP BY a", "{}", "shape",
         "temporal constant '2024-13-01' is not a plain literal"},
        {0, "SELECT a, sum(v) FROM x WHERE dt = DATE '2023-02-29' GROUP BY a", "{}", "shape",
         "temporal constant '2023-02-29' is not a plain literal"},
        {0, "SELECT a, sum(v) FROM x WHERE dt IN (DATE '2024-01-01', NULL) GROUP BY a", "{}", "shape",
         "WHERE on a DATE column against a constant that is not a plain literal of that type"},
        {0, "SELECT a, sum(v) FROM x WHERE a = 1 OR w = 2 GROUP BY a", "{}", "shape", "OR in WHERE"},
        {0, "SELECT a, sum(v) FROM x WHERE w + 1 = 2 GROUP BY a", "{}", "shape", "WHERE on an expression"},
        {0, "SELECT a, sum(v) FROM x WHERE w NOT IN (1, 2) GROUP BY a", "{}", "shape", "WHERE COMPARE_NOT_IN"},
        {0, "SELECT a, sum(v) FROM x WHERE s LIKE 'n%' GROUP BY a", "{}", "shape", "WHERE expression of class FUNCTION"},
        {0, "SELECT a, sum(v) FROM x WHERE c = 1 GROUP BY a", "{}", "shape", "WHERE column 'c' is not in the resident set"},
        {0, "SELECT a, sum(v) FROM x WHERE w IN (w, 1) GROUP BY a", "{}", "shape", "IN over a non-constant"},
        {0, "SELECT a, sum(v) FROM x WHERE f > 'nan'::DOUBLE GROUP BY a", "{}", "shape", "not a constant"},
        {7, "SELECT dk, sum(v) FROM x WHERE dk = 1 GROUP BY dk", "{}", "shape",
         "WHERE on a non-VARCHAR dictionary key without its own lane"},
        // Aggregates and the select list.
        {0, "SELECT a, median(v) FROM x GROUP BY a", "{}", "shape", "aggregate median is not on the transparent path yet"},
        {0, "SELECT a, sum(v + 1) FROM x GROUP BY a", "{}", "shape", "sum over an expression"},
        {0, "SELECT a, sum(f) FROM x GROUP BY a", "{}", "double", "payload type DOUBLE"},
        {0, "SELECT a, avg(dt) FROM x GROUP BY a", "{}", "shape", "avg over a DATE payload"},
        {0, "SELECT a, count(s) FROM x GROUP BY a", "{}", "shape", "payload type 'VARCHAR'"},
        {0, "SELECT a, sum(c) FROM x GROUP BY a", "{}", "shape", "sum over a column that is not resident in the set"},
        {10, "SELECT c, sum(v) FROM x GROUP BY c", "{}", "shape", "sum over a set that holds only the key column"},
        {0, "SELECT a, b, count(*) FROM x GROUP BY a", "{}", "shape", "column that is not a GROUP BY key"},
        {0, "SELECT a, count(*) FILTER (WHERE w > 0) FROM x GROUP BY a", "{}", "shape", "FILTER on an aggregate"},
        {0, "SELECT a, max(v), max(i), max(b), max(c), max(w), max(z), max(sm), max(dt), max(ts) FROM x GROUP BY a",
         R"({"tag": "tavix:v1:memory:main:x:9:a,v,i,b,c,w,z,sm,dt,ts,p"})", "shape", "more than eight payload columns"},
        // HAVING.
        {0, "SELECT a, min(dt) FROM x GROUP BY a HAVING min(dt) > DATE '2024-01-01'", "{}", "shape",
         "HAVING over a temporal payload"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) > 1 AND count(*) > 2", "{}", "shape",
         "HAVING is not one comparison"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING a > 1", "{}", "shape", "HAVING is not on an aggregate"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) > count(*)", "{}", "shape", "HAVING threshold is not a constant"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a HAVING sum(v) > NULL", "{}", "shape", "NULL HAVING threshold"},
        // ORDER BY.
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY max(w)", "{}", "shape", "ORDER BY an aggregate that is not selected"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY min(v)", "{}", "shape", "ORDER BY an aggregate that is not selected"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY w", kTwoOutputs, "shape", "ORDER BY an expression the rewrite cannot map"},
        {4, "SELECT a, sum(v) FROM x GROUP BY a, b ORDER BY b", "{}", "shape", "ORDER BY a key that is not selected"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY CASE WHEN a > 1 THEN 1 END", "{}", "shape",
         "ORDER BY expression of class CASE"},
        {0, "SELECT a, sum(v) FROM x GROUP BY a ORDER BY 'x'", kTwoOutputs, "shape", "non-integer ordinal ORDER BY"},
        // Types of keys and payload, and the gates.
        {0, "SELECT f, count(*) FROM x GROUP BY f", R"({"tag": "tavix:v1:memory:main:x:1:f,v"})", "double", "key type DOUBLE"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"({"tag": "tavix:v1:memory:main:x:1:a,f"})", "double",
         "payload type DOUBLE"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"({"tag": "tavix:v1:memory:main:x:1:a,s2"})", "shape",
         "payload type 'VARCHAR'"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"j({"columns": {"v": "DECIMAL(20,2)"}})j", "decimal",
         "payload DECIMAL(20,2)"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"({"backend": "CPU"})", "backend", "backend CPU"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"({"thresholds": {"min_rows": 1000000}})", "threshold",
         "24000 rows below the floor"},
        {0, "SELECT a, count(*) FROM x GROUP BY a", R"({"ready": false})", "not_resident", "set is not ready"},
        {6, "SELECT s, s2, count(*) FROM x GROUP BY s, s2", R"({"default_collation": "nocase"})", "collation",
         "default_collation 'nocase' with a VARCHAR key"},
        // A column declared with COLLATE: DuckDB's type names do not show it, the caller does.
        {3, "SELECT s, count(*) FROM x GROUP BY s", R"({"columns": {"s": {"type": "VARCHAR", "collation": "NOCASE"}}})",
         "collation", "column 's' collates as 'NOCASE'"},
        {0, "SELECT a, count(*) FROM x WHERE s = 'east' GROUP BY a",
         R"({"columns": {"s": {"type": "VARCHAR", "collation": "NOCASE"}}})", "collation", "column 's' collates as 'NOCASE'"},
        {0, "SELECT a, count(*) FROM x WHERE s = 'east' GROUP BY a",
         R"({"columns": {"s": {"type": "VARCHAR", "collation": "binary"}}, "default_collation": "BINARY", "backend": "CPU"})",
         "backend", "backend CPU"},
    };
    for (const auto& c : cases) {
        json ctx = context_for(c.sql, c.set);
        // A merge patch changes just the members it names, going down into nested objects:
        // {"columns": {"v": "DECIMAL(20,2)"}} replaces the type of v and leaves the other columns
        // alone. An array such as outputs is replaced as a whole, and the empty patch changes
        // nothing.
        ctx.merge_patch(json::parse(c.context_patch));
        // A tag of another set brings no key bounds of its own.
        if (json::parse(c.context_patch).contains("tag")) ctx.erase("keys");
        const json out = rewrite(c.sql, ctx);
        EXPECT_EQ(out["tavix"]["reason"], c.reason) << c.sql << " " << out["tavix"].dump();
        // Reads as an empty string when the result has no detail, so a missing text is reported as
        // a mismatch with its SQL and does not end the test with an exception.
        EXPECT_EQ(out["tavix"].value("detail", ""), c.detail) << c.sql;
        EXPECT_FALSE(out["tavix"]["rewritten"].get<bool>()) << c.sql;
    }
}

// Dictionary keys can be turned back into column values in two ways, by a join with the dictionary
// or by a function call per key, and both must give DuckDB's rows. The cases cover a single
// VARCHAR key, two VARCHAR components, and a tuple key of four columns that uses the dictionary
// although none of them is a VARCHAR.
TEST_F(ExactRewrite, StringKeysDecodedPerKeyGiveTheSameRows) {
    for (const auto& [set, sql] : std::vector<std::pair<int, std::string>>{
             {3, "SELECT s, sum(v), count(*) FROM x GROUP BY s"},
             {6, "SELECT s2, s, min(v) FROM x GROUP BY s, s2"},
             {8, "SELECT dt, c, b, a, count(*) FROM x GROUP BY a, b, c, dt"},
         }) {
        json ctx = context_for(sql, set);
        const json joined = rewrite(sql, ctx);
        ASSERT_EQ(joined["tavix"]["reason"], "rewritten") << sql;
        // With keys joined to their dictionary, the left side of the guard join is itself a join:
        // the group-by on its left and the dictionary, under the alias d, on its right.
        const json& from = joined["statements"][0]["node"]["from_table"]["left"];
        ASSERT_EQ(from["type"], "JOIN") << sql;
        // A LEFT join keeps a group whose key finds no dictionary row. An inner join would drop
        // that group from the answer without a sign.
        EXPECT_EQ(from["join_type"], "LEFT");
        EXPECT_EQ(from["right"]["alias"], "d");
        EXPECT_EQ(from["right"]["function"]["function_name"], "gpu_resident_dictionary");

        // Nothing else in the context changes, so the differences between the two trees come from
        // this switch alone.
        ctx["decode_per_key"] = true;
        const json per_key = rewrite(sql, ctx);
        ASSERT_EQ(per_key["tavix"]["reason"], "rewritten") << sql;
        EXPECT_EQ(per_key["statements"][0]["node"]["from_table"]["left"]["type"], "TABLE_FUNCTION");
        // The whole tree is searched as text, so the check does not depend on where in the
        // statement the decoding call is placed.
        EXPECT_NE(per_key.dump().find("gpu_resident_dict_component"), std::string::npos);
        // None of the three statements has an ORDER BY, so both sides are sorted before they are
        // compared.
        EXPECT_EQ(rows(sql_of(per_key), true), rows(sql, true)) << sql;
        EXPECT_EQ(rows(sql_of(joined), true), rows(sql, true)) << sql;
    }
}

TEST_F(ExactRewrite, GuardsFailTheStatementWhenAnyListedTableChanged) {
    // The statement under test does not read y. It appears just in the guard list, which shows
    // that a guard can cover a table other than the one being grouped.
    db->query("CREATE TABLE y AS SELECT range AS k FROM range(10)");
    const std::string y_tag = "tavix:v1:memory:main:y:2:k,-";
    // Uploads a set with a key and nothing else: the payload is NULL and the lanes are empty,
    // matching the "-" in the payload position of the tag.
    db->query("SELECT gpu_upload_rows_exact(" + sql_literal(y_tag) + ", k, NULL::BIGINT, []::BIGINT[], []::DOUBLE[]) FROM y");

    const std::string q = "SELECT a, sum(v) FROM x WHERE w > 0 GROUP BY a";
    json ctx = context_for(q, 0);
    // An explicit list takes the place of the single check on the context's own set, so x has to
    // be listed here as well if its changes are to be noticed.
    ctx["guards"] = json::array({{{"tag", y_tag}, {"catalog", "memory"}, {"schema", "main"}, {"table", "y"}},
                                 {{"tag", tag_of(0)}, {"catalog", "memory"}, {"schema", "main"}, {"table", "x"}}});
    const json out = rewrite(q, ctx);
    ASSERT_EQ(out["tavix"]["reason"], "rewritten");
    const json& guard = out["statements"][0]["node"]["from_table"]["right"];
    EXPECT_EQ(guard["alias"], "gd");
    const json& inner = guard["subquery"]["node"]["from_table"];
    EXPECT_EQ(inner["alias"], "tavix_g");
    EXPECT_EQ(inner["subquery"]["node"]["type"], "SET_OPERATION_NODE");
    // The checks on the two tables are combined by a set operation. With ALL set, equal rows from
    // two guards are both kept and not folded into one.
    EXPECT_EQ(inner["subquery"]["node"]["setop_all"], true);
    // Written out once, before any table changes. The runs below use this same text, so a change
    // has to be noticed when the statement executes and not when it is rewritten.
    const std::string sql = sql_of(out);
    EXPECT_EQ(rows(sql, true), rows(q, true));

    // Runs the statement after a change, expects the stale error, undoes the change and expects
    // the right rows again. The last step shows that the failure came from the state of the table,
    // and it leaves the shared data as it was.
    auto stale = [&](const std::string& change, const std::string& undo) {
        db->query(change);
        test::expect_failure(*db, sql, "TAVIX_STALE: ");
        db->query(undo);
        EXPECT_EQ(rows(sql, true), rows(q, true));
    };
    stale("INSERT INTO y VALUES (99)", "DELETE FROM y WHERE k = 99");
    // The new row has i = -1 and NULL in every other column, so w > 0 leaves it out and DuckDB's
    // answer stays the same. The statement must fail all the same: the guard goes by the table,
    // not by whether this query would notice. No original row has a negative i, so the DELETE
    // removes exactly the added one.
    stale("INSERT INTO x (i) VALUES (-1)", "DELETE FROM x WHERE i = -1");

    // Without guards the context's own set is checked, and only that one.
    const json own = rewrite(q, context_for(q, 0));
    // This text comes from a context without guards, so the extra row in y must not disturb it,
    // although the guarded text above would fail at this point.
    const std::string own_sql = sql_of(own);
    db->query("INSERT INTO y VALUES (99)");
    EXPECT_EQ(rows(own_sql, true), rows(q, true));
    db->query("DELETE FROM y WHERE k = 99");
}

// A set dropped after the rewrite fails the statement as stale, whichever of
// its table functions DuckDB reaches first (the dictionary of a VARCHAR key,
// the group-by, the guard), in both decodings of a string key.
TEST_F(ExactRewrite, DroppedSetsFailAsStale) {
    for (const bool per_key : {false, true}) {
        const std::string q = "SELECT s, sum(v) FROM x GROUP BY s";
        json ctx = context_for(q, 3);
        ctx["decode_per_key"] = per_key;
        const json out = rewrite(q, ctx);
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << out["tavix"].dump();
        // Produced while the set is still resident. The drop that follows is therefore something
        // that only the running statement can discover.
        const std::string sql = sql_of(out);
        EXPECT_EQ(rows(sql, true), rows(q, true));
        db->query("SELECT gpu_drop_resident(" + sql_literal(tag_of(3)) + ")");
        test::expect_failure(*db, sql, "TAVIX_STALE: ");
        // Uploading the set again must make the old text valid once more. It also restores set 3
        // for the second pass of the loop and for later tests.
        db->query(upload_sql(3));
        EXPECT_EQ(rows(sql, true), rows(q, true));
    }
}

// A NULL single VARCHAR key is uploaded as NULL. A set that spelt it as the
// tuple's "N" (or held keys without their length) cannot answer: decoded keys
// fail the statement as stale, and NULL-sensitive WHERE terms on a key that
// may hold NULLs are refused, since nothing at run time could tell.
TEST_F(ExactRewrite, NullSingleVarcharKeysHaveOneEncoding) {
    // The grouped statement returns every key, so it cannot avoid a badly spelt one. The ranked
    // statement returns three groups and may leave those keys out, which is why the two have
    // different expectations below.
    const std::string grouped = "SELECT s, sum(v), count(*) FROM x GROUP BY s";
    const std::string ranked = "SELECT s, sum(v) FROM x GROUP BY s ORDER BY sum(v) DESC LIMIT 3";
    // The first spelling writes 'north' as '5:north', with the length in bytes, but turns NULL
    // into the text 'N'. The second stores the bare string without a length. In both cases the set
    // looks complete, and its tag says nothing about the spelling.
    for (const char* wrong : {"coalesce(strlen(s) || ':' || s, 'N')", "s"}) {
        SCOPED_TRACE(wrong);
        // Uploads under the tag of set 3, so the statements rewritten below read these keys in
        // place of the proper ones.
        db->query("SELECT gpu_upload_rows_exact(" + sql_literal(tag_of(3)) + ", " + wrong +
                  ", v, [w::BIGINT], []::DOUBLE[], []::VARCHAR[]) FROM x");
        for (const bool per_key : {false, true})
            for (const std::string& q : {grouped, ranked}) {
                json ctx = context_for(q, 3);
                ctx["decode_per_key"] = per_key;
                const json out = rewrite(q, ctx);
                // The rewrite itself still succeeds, because the context is the same as for a
                // proper set. The spelling can be noticed only when the keys are decoded.
                ASSERT_EQ(out["tavix"]["reason"], "rewritten") << q;
                const std::string sql = sql_of(out);
                if (q == grouped) {
                    test::expect_failure(*db, sql, "TAVIX_STALE: ");
                    continue;
                }
                // A top-k that leaves out every mis-spelt key may answer, but only rightly.
                try {
                    EXPECT_EQ(rows(sql, false), rows(q, false)) << sql;
                } catch (const std::exception& e) {
                    // A failed EXPECT does not throw, so this point is reached only when a
                    // statement fails, and the stale error is the one failure allowed.
                    EXPECT_NE(std::string(e.what()).find("TAVIX_STALE: "), std::string::npos) << e.what();
                }
            }
    }
    // Puts back the proper encoding. The loop after it runs both statements again, which shows
    // that the errors above came from the spelling of the keys and leaves set 3 usable for other
    // tests.
    db->query(upload_sql(3));
    for (const std::string& q : {grouped, ranked}) {
        const json out = rewrite(q, context_for(q, 3));
        EXPECT_EQ(rows(sql_of(out), q == grouped), rows(q, q == grouped)) << q;
    }

    // Terms that depend on telling NULL from a value are refused for s, which holds NULLs, and
    // accepted for s2, which has none. With != 'north', a real NULL drops out, whereas a NULL
    // spelt as 'N' would wrongly stay in. Equality with 'north' matches neither, so it is accepted
    // for both.
    const struct {
        int set;
        const char* sql;
        const char* program; // nullptr: refused
    } cases[] = {
        {3, "SELECT s, count(*) FROM x WHERE s IS NULL GROUP BY s", nullptr},
        {3, "SELECT s, count(*) FROM x WHERE s IS NOT NULL GROUP BY s", nullptr},
        {3, "SELECT s, count(*) FROM x WHERE s != 'north' GROUP BY s", nullptr},
        {3, "SELECT s, count(*) FROM x WHERE s = 'north' GROUP BY s", "k = 'north'"},
        {14, "SELECT s2, count(*) FROM x WHERE s2 != 'c1' AND s2 IS NOT NULL GROUP BY s2", "k != 'c1'; k is not null"},
        {14, "SELECT s2, sum(v) FROM x WHERE s2 IS NULL GROUP BY s2", "k is null"},
    };
    for (const auto& c : cases) {
        const json out = rewrite(c.sql, context_for(c.sql, c.set));
        if (!c.program) {
            EXPECT_EQ(out["tavix"]["reason"], "shape") << c.sql;
            continue;
        }
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << c.sql;
        EXPECT_EQ(call_of(out)["children"][1]["value"]["value"], c.program);
        EXPECT_EQ(rows(sql_of(out), true), rows(c.sql, true)) << c.sql;
    }
}

// A context that does not state the default null order must not make the
// answer depend on it: with DuckDB ranking NULLs first, the group whose sum
// is NULL still comes first. Counts are never NULL and keep the top-k form.
TEST_F(ExactRewrite, TopKDoesNotAssumeTheDefaultNullOrder) {
    // The setting applies to the shared session, so it also governs the original statements that
    // supply the expected rows. It is reset at the end of the test.
    db->query("SET default_null_order = 'nulls_first'");
    // In set 9 the group z = -1 has only NULL payloads, so its sum and max are NULL and their
    // place depends on the setting. In the count(*) case that group has 828 rows and the others
    // 2317 or more, so LIMIT 1 cuts at no tie and the top-k form can answer.
    const struct {
        const char* sql;
        const char* form;
    } cases[] = {
        {"SELECT z, sum(v) AS s FROM x GROUP BY z ORDER BY s DESC LIMIT 3", "plain"},
        {"SELECT z, max(v) AS m FROM x GROUP BY z ORDER BY m LIMIT 2", "plain"},
        {"SELECT z, count(v) AS n FROM x GROUP BY z ORDER BY n DESC, z LIMIT 3", "plain"},
        {"SELECT z, count(*) AS n FROM x WHERE z <> 3 GROUP BY z ORDER BY n LIMIT 1", "topk"},
    };
    for (const auto& c : cases) {
        json ctx = context_for(c.sql, 9);
        // Without this member the rewriter cannot know how the session ranks NULLs, and it has to
        // choose a form that is right under either setting.
        ctx.erase("default_null_order");
        const json out = rewrite(c.sql, ctx);
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << c.sql << "\n" << out["tavix"].dump();
        EXPECT_EQ(out["tavix"]["form"], c.form) << c.sql;
        // Compared in the returned order, because the place of the NULL group is the very thing
        // being tested.
        EXPECT_EQ(rows(sql_of(out), false), rows(c.sql, false)) << c.sql;
    }
    db->query("RESET default_null_order");
}

// avg bit for bit as DuckDB computes it for every signed integer width and
// DECIMAL storage width (the rewrite refuses unsigned payloads): 32,649 ones among 35,266 rows is a mean whose double and
// long double quotients round apart.
TEST_F(ExactRewrite, AveragesMatchDuckDBForEveryWidth) {
    // There is a single group holding 32,649 ones and 2,617 zeros. The column n is the source from
    // which each typed column is filled, so every width averages the same values.
    db->query("CREATE TABLE av AS SELECT 1::BIGINT AS g, (i < 32649)::INTEGER AS n FROM range(35266) r(i)");
    // Each type comes with the expression for its unscaled integer. A DECIMAL(4,1) holding 1.0 is
    // stored as 10, hence n * 10. The DECIMAL widths span DuckDB's 16-bit, 32-bit and 64-bit
    // storage.
    const std::pair<const char*, const char*> widths[] = {
        {"TINYINT", "n"},           {"SMALLINT", "n"},          {"INTEGER", "n"},
        {"BIGINT", "n"},            {"DECIMAL(3,0)", "n"},      {"DECIMAL(4,1)", "n * 10"},
        {"DECIMAL(9,2)", "n * 100"}, {"DECIMAL(18,3)", "n * 1000"},
    };
    for (const auto& [type, unscaled] : widths) {
        const std::string column = "c_" + std::to_string(&type - &widths[0].first);
        db->query("ALTER TABLE av ADD COLUMN " + column + " " + type);
        db->query("UPDATE av SET " + column + " = n::" + type);
        const std::string tag = "tavix:v1:memory:main:av:3:g," + column;
        // The payload is uploaded as BIGINT whatever the column type, so the type reaches the
        // rewriter only through the columns member of the context below.
        db->query("SELECT gpu_upload_rows_exact(" + sql_literal(tag) + ", g, (" + unscaled + ")::BIGINT, [], []) FROM av");
        const std::string q = "SELECT g, avg(" + column + ") AS m FROM av GROUP BY g";
        // Written by hand because the suite's sets all belong to x. The key bounds are 1 to 1,
        // matching the single group, and the row count is that of av.
        const json ctx = {{"tag", tag},
                          {"table", {{"catalog", "memory"}, {"schema", "main"}, {"name", "av"}}},
                          {"backend", "metal"}, {"rows", 35266}, {"ready", true}, {"exact", true},
                          {"columns", {{"g", "BIGINT"}, {column, type}}},
                          {"stats", {{"g", {{"has_null", false}}}, {column, {{"has_null", false}}}}},
                          {"keys", json::array({{{"min", 1}, {"max", 1}}})},
                          {"outputs", test::outputs_of(*db, q)}};
        const json out = rewrite(q, ctx);
        ASSERT_EQ(out["tavix"]["reason"], "rewritten") << type << " " << out["tavix"].dump();
        // The answer is one row, so there is nothing to sort. The value must agree with DuckDB's
        // own average, with no tolerance.
        EXPECT_EQ(rows(sql_of(out), false), rows(q, false)) << type;
    }
    db->query("DROP TABLE av");
}

// A DOUBLE column against DECIMAL literals of every length and scale: the
// WHERE program must compare with exactly the double DuckDB derives from the
// literal, so the rows on both sides of it (its neighbours in the column)
// are selected as DuckDB selects them.
TEST_F(ExactRewrite, DecimalLiteralsAgainstADoubleColumnAsDuckDBConvertsThem) {
    // The seed is fixed and the numbers are taken by remainder, not through a library
    // distribution, so the same literals are generated on every run and every platform.
    std::mt19937_64 rng(20261215);
    std::vector<std::string> literals;
    for (int i = 0; i < 240; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 18);
        const int scale = static_cast<int>(rng() % (digits + 1));
        std::string d;
        // The first digit is never 0, so a literal really has the chosen number of significant
        // digits.
        for (int j = 0; j < digits; ++j) d += static_cast<char>('0' + (j == 0 ? 1 + rng() % 9 : rng() % 10));
        std::string text = rng() % 2 ? "-" : "";
        // Places the decimal point scale digits from the right. The digits 12345 with scale 2 give
        // 123.45, and with scale 0 they stay the integer 12345. When scale equals the number of
        // digits, a 0 goes in front, so 123 with scale 3 gives 0.123.
        text.append(scale == digits ? "0" : d.substr(0, digits - scale));
        if (scale > 0) text.append(1, '.').append(d, digits - scale, scale);
        literals.push_back(text);
    }
    db->query("CREATE TABLE dl (g BIGINT, v BIGINT, f DOUBLE)");
    // Each literal gets a group of three rows: its double, the next double above and the next
    // below. Comparing with the right double counts 1 row for =, 1 for < and 2 for >=. If the
    // constant were one step too high, = would still count 1, but < would count 2 and >= 1, so
    // equality alone would not reveal the error.
    for (size_t i = 0; i < literals.size(); ++i) {
        const std::string x = literals[i] + "::DOUBLE", g = std::to_string(i);
        db->query("INSERT INTO dl VALUES (" + g + ", 1, " + x + "), (" + g + ", 1, nextafter(" + x + ", 1e308)), (" + g +
                  ", 1, nextafter(" + x + ", -1e308))");
    }
    const std::string tag = "tavix:v1:memory:main:dl:4:g,v,f";
    db->query("SELECT gpu_upload_rows_exact(" + sql_literal(tag) + ", g, v, [], [f]) FROM dl");
    int decimal = 0;
    for (const std::string& literal : literals) {
        for (const char* cmp : {"=", "<", ">="}) {
            const std::string q = "SELECT g, count(*) AS n FROM dl WHERE f " + std::string(cmp) + " " + literal + " GROUP BY g";
            // Counts checks and not literals, three for each DECIMAL literal out of 720 checks in
            // all. Literals with scale 0 are integers to DuckDB and do not count.
            if (db->query("SELECT typeof(" + literal + ")").rows[0][0]->rfind("DECIMAL", 0) == 0) ++decimal;
            // Describes dl as uploaded: three rows for each literal, no NULLs, and group numbers
            // that lie within the stated key bounds.
            const json ctx = {{"tag", tag},
                              {"table", {{"catalog", "memory"}, {"schema", "main"}, {"name", "dl"}}},
                              {"backend", "metal"}, {"rows", 3 * literals.size()}, {"ready", true}, {"exact", true},
                              {"columns", {{"g", "BIGINT"}, {"v", "BIGINT"}, {"f", "DOUBLE"}}},
                              {"stats", {{"g", {{"has_null", false}}}, {"v", {{"has_null", false}}}, {"f", {{"has_null", false}}}}},
                              {"keys", json::array({{{"min", 0}, {"max", static_cast<std::int64_t>(literals.size())}}})},
                              {"outputs", test::outputs_of(*db, q)}};
            const json out = rewrite(q, ctx);
            if (out["tavix"]["reason"] != "rewritten") {
                // Records the failure and moves on, so that one run lists every literal that is
                // refused and not just the first.
                ADD_FAILURE() << q << " " << out["tavix"].dump();
                continue;
            }
            EXPECT_EQ(rows(sql_of(out), true), rows(q, true)) << q;
        }
    }
    EXPECT_GT(decimal, 300); // most literals are DECIMAL constants, the case that matters
    db->query("DROP TABLE dl");
}

// The rewrite succeeds with the top-k form, since a tie depends on the data and shows only when
// the statement runs. In set 10 the 24,000 rows give c = 0 a count of 6003 and the other three
// groups 5999 each. The cut after two rows therefore falls between equal counts, and which group
// came second would be arbitrary.
TEST_F(ExactRewrite, TopKRefusesToCutThroughTies) {
    const struct {
        int set;
        const char* sql;
        // The text names the sort column by its alias and gives the LIMIT as the statement has it,
        // not the larger number of groups requested from the device.
        const char* message;
    } cases[] = {
        // Every c group of set 10 has 6000 rows: their counts all tie.
        {10, "SELECT c, count(*) AS n FROM x GROUP BY c ORDER BY n DESC LIMIT 2",
         "TAVIX_TIES: the first 2 rows are not ordered uniquely by n"},
        // Counts 2318, 2318, 2317, 2317, ...: the cut after 3 goes through a tie. The alias
        // names a column of the table function whose sums do not tie; the check must not rank those.
        {9, "SELECT z, count(*) AS sum FROM x GROUP BY z ORDER BY sum DESC LIMIT 3",
         "TAVIX_TIES: the first 3 rows are not ordered uniquely by sum"},
    };
    for (const auto& c : cases) {
        const json out = rewrite(c.sql, context_for(c.sql, c.set));
        ASSERT_EQ(out["tavix"]["form"], "topk") << c.sql;
        try {
            db->query(sql_of(out));
            // Reached only if the query returned rows. Recording a failure does not throw, so the
            // handler below does not swallow it.
            ADD_FAILURE() << "no ties error: " << c.sql;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Every member of real trees replaced by values of other kinds, or removed:
// each variant still comes back as a result, never as an exception.
TEST_F(ExactRewrite, DamagedTreesAreResultsNotFailures) {
    // A fixed seed makes the damage the same on each run, so a failing path can be reproduced.
    std::mt19937_64 rng(7);
    // Covers the kinds of JSON value: null, array, object, integer, fraction, string and boolean.
    // An array with content is included because code may look past an empty one.
    const json replacements[] = {nullptr, json::array(), json::object(), 1, -1.5, "x", true, json::array({1, 2})};
    for (const auto& [set, sql] : std::vector<std::pair<int, std::string>>{
             {0, "SELECT a, sum(v), max(w) FROM x WHERE w IN (1, 2) AND dt >= DATE '2024-01-01' GROUP BY a HAVING sum(v) > 5 ORDER BY 2 DESC LIMIT 3"},
             {6, "SELECT s, s2, avg(v) FROM x WHERE v > 0 GROUP BY s, s2 HAVING avg(v) < 1 ORDER BY s"},
             {4, "SELECT a, b, min(v) FROM x GROUP BY a, b ORDER BY min(v) LIMIT 2"},
         }) {
        const json ctx = context_for(sql, set);
        // DuckDB's own serialised tree is the starting point, so the damage is done to the real
        // structure that the rewriter receives.
        const json tree = json::parse(db->query("SELECT json_serialize_sql(" + sql_literal(sql) + ")").rows.at(0).at(0).value());
        // Flattening gives one object that maps the path of each leaf to its value, so any leaf
        // can be picked with equal chance. Empty arrays and objects become null here and stay null
        // when the tree is rebuilt, so the variants differ from the original in that respect too.
        const json flat = tree.flatten();
        std::vector<std::string> paths;
        for (auto it = flat.begin(); it != flat.end(); ++it) paths.push_back(it.key());
        int rewritten = 0;
        for (int round = 0; round < 400; ++round) {
            // Each round starts from a fresh copy, so damage does not add up from one round to the
            // next.
            json damaged = flat;
            const std::string& path = paths[rng() % paths.size()];
            if (rng() % 4 == 0)
                damaged.erase(path);
            else
                damaged[path] = replacements[rng() % std::size(replacements)];
            json variant;
            try {
                // Rebuilding accepts only plain values at the leaves, so a round that put an array
                // or object there throws and is skipped. Those kinds still reach the rewriter
                // through the replacement of a parent node below.
                variant = damaged.unflatten();
            } catch (const json::exception&) {
                continue;
            }
            // Cut one level above the leaf too, so whole nodes change kind.
            if (round % 3 == 0) {
                const auto parent = json::json_pointer(path).parent_pointer();
                // A leaf directly under the root has an empty parent path, and replacing that
                // would discard the whole document, so it is left out. The parent is also looked
                // up first, because it disappears when its only leaf was erased.
                if (!parent.empty() && variant.contains(parent)) variant[parent] = replacements[rng() % std::size(replacements)];
            }
            std::string out_text;
            // Calls the rewriter directly with text for tree and context, without going through
            // SQL, so an exception would surface here and not as a DuckDB error. The result
            // variable is declared outside because the macro runs its statement in a block of its
            // own.
            ASSERT_NO_THROW(out_text = rewrite_with(variant.dump(), ctx.dump(), do_rewrite)) << path;
            const json out = json::parse(out_text);
            // Even for a tree it cannot use, the rewriter must return its result member, so a
            // caller can read the outcome in the same way as for a good one.
            ASSERT_TRUE(out.contains("tavix")) << path;
            rewritten += out["tavix"]["rewritten"].get<bool>() ? 1 : 0;
        }
        EXPECT_GT(rewritten, 0) << sql; // damage to members the rewrite does not read passes through
    }
}

} // namespace
} // namespace tavix_ext
