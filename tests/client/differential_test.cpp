// Ordinary statements through the client against DuckDB's own answers: the
// rows must be DuckDB's whichever way a statement ran, and every statement the
// rewrite serves must actually have been accelerated, not quietly sent native.

#include <map>

#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

// NULLs in every column but w, the ends of BIGINT (sums beyond 64 bits),
// empty and quoted and non-ASCII strings, a leap day, microseconds, negative
// DECIMALs, and a column type the store does not hold (BOOLEAN).
const char* const kTables = R"(
CREATE TABLE m AS SELECT
  i AS id,
  CASE WHEN i % 17 = 0 THEN NULL ELSE (i % 11)::INTEGER END AS g,
  CASE WHEN i % 23 = 0 THEN NULL ELSE (i % 5)::SMALLINT - 2 END AS h,
  CASE WHEN i % 19 = 0 THEN NULL ELSE ['', 'a', 'O''Brien', 'ünï', 'x y', 'B'][i % 6 + 1] END AS s,
  CASE WHEN i % 29 = 0 THEN NULL ELSE DATE '2024-02-25' + (i % 9)::INTEGER END AS d,
  CASE WHEN i % 31 = 0 THEN NULL ELSE make_timestamp(1704067200000000 + (i % 7) * 1000001) END AS ts,
  CASE WHEN i % 37 = 0 THEN NULL ELSE CAST(((i * 7) % 41 - 20) * 0.25 AS DECIMAL(8,2)) END AS p,
  CASE WHEN i % 13 = 0 THEN NULL WHEN i = 5 THEN 9223372036854775807 WHEN i = 7 THEN -9223372036854775808
       ELSE (i * 7919) % 100003 - 50000 END AS v,
  ((i * 31) % 1000)::INTEGER AS w,
  CASE WHEN i % 10 = 0 THEN NULL ELSE (i % 100) / 8 END::DOUBLE AS f,
  i % 3 = 0 AS b
FROM range(3000) t(i);
CREATE TABLE dim AS SELECT i AS g, 'l' || i AS label FROM range(11) t(i);
)";

// One statement and the route it should take. `reason` is empty for an accelerated case, where the
// test expects "rewritten" instead. Set `ordered` only when no two rows can tie, as with ORDER BY
// g after GROUP BY g: rows are then compared position by position, and a tie could come back
// either way round.
struct Case {
    const char* sql;
    bool accelerated; // the rewrite serves it
    const char* reason; // why it runs natively
    bool ordered;     // its ORDER BY orders the rows totally
};

// The totals checked later are computed from this list, so a new case needs no number changed, but
// it must not modify `m`, which all cases share. Some pairs mark a boundary: f may appear in a
// filter but not in a sum, and conditions joined by AND are served while OR is not. Thresholds are
// chosen to split the groups: HAVING count(*) >= 450 keeps the six strings, with 473 or 474 rows
// each, and drops the NULL group with 158.
const Case kCorpus[] = {
    // Served: every key kind, the aggregates, WHERE, HAVING, ORDER BY / LIMIT.
    {"SELECT g, sum(v), count(*) FROM m GROUP BY g", true, "", false},
    {"SELECT g, count(v), min(v), max(v), avg(v) FROM m GROUP BY g", true, "", false},
    {"SELECT s, sum(w) AS total, count(*) FROM m GROUP BY s", true, "", false},
    {"SELECT d, min(ts), max(ts), count(ts) FROM m GROUP BY d", true, "", false},
    {"SELECT ts, sum(w), min(d) FROM m GROUP BY ts", true, "", false},
    {"SELECT p, count(*), sum(w) FROM m GROUP BY p", true, "", false},
    {"SELECT g, h, sum(v) FROM m GROUP BY g, h", true, "", false},
    {"SELECT s, g, count(*), sum(w) FROM m GROUP BY s, g", true, "", false},
    {"SELECT g, h, d, count(*) FROM m GROUP BY g, h, d", true, "", false},
    {"SELECT g, sum(p), avg(p), min(p), max(p) FROM m GROUP BY g", true, "", false},
    {"SELECT g, sum(w), max(v), min(h), count(d) FROM m GROUP BY g", true, "", false},
    {"SELECT g, sum(w) FROM m WHERE h > 0 AND s = 'a' GROUP BY g", true, "", false},
    {"SELECT g, sum(w) FROM m WHERE d >= DATE '2024-02-28' AND d < DATE '2024-03-02' GROUP BY g", true, "", false},
    {"SELECT g, count(*) FROM m WHERE v IS NOT NULL AND w BETWEEN 100 AND 600 GROUP BY g", true, "", false},
    {"SELECT g, sum(w) FROM m WHERE s IN ('', 'x y') AND f < 6.5 GROUP BY g", true, "", false},
    {"SELECT s, sum(w) FROM m WHERE s = 'O''Brien' GROUP BY s", true, "", false},
    {"SELECT g, avg(w) FROM m WHERE ts > TIMESTAMP '2024-01-01 00:00:02.000002' GROUP BY g", true, "", false},
    {"SELECT g, sum(w) AS total FROM m GROUP BY g HAVING sum(w) > 135000", true, "", false},
    {"SELECT s, count(*) AS n FROM m GROUP BY s HAVING count(*) >= 450", true, "", false},
    {"SELECT g, sum(w) AS total FROM m GROUP BY g ORDER BY total DESC LIMIT 3", true, "", true},
    {"SELECT g, sum(v) AS total FROM m GROUP BY g ORDER BY g NULLS FIRST", true, "", true},
    {"SELECT h, max(d) AS latest FROM m GROUP BY h ORDER BY h DESC LIMIT 2", true, "", true},
    {"SELECT m.g, sum(m.w) FROM m GROUP BY m.g", true, "", false},
    {"SELECT x.g, count(*) FROM main.m AS x WHERE x.h = 1 GROUP BY x.g", true, "", false},
    // Refused by the rewrite: DuckDB answers.
    {"SELECT g, median(w) FROM m GROUP BY g", false, "shape", false},
    {"SELECT g, string_agg(s, ',' ORDER BY s) FROM m GROUP BY g", false, "shape", false},
    {"SELECT g, count(DISTINCT s) FROM m GROUP BY g", false, "shape", false},
    {"SELECT sum(w), count(*) FROM m", false, "shape", false},
    {"SELECT g, sum(f) FROM m GROUP BY g", false, "double", false},
    {"SELECT g, sum(w) FROM m WHERE h = 1 OR s = 'a' GROUP BY g", false, "shape", false},
    {"SELECT g % 3 AS r, sum(w) FROM m GROUP BY g % 3", false, "shape", false},
    {"SELECT b, count(*) FROM m GROUP BY b", false, "shape", false},
    {"SELECT m.g, dim.label, sum(m.w) FROM m JOIN dim ON m.g = dim.g GROUP BY m.g, dim.label", false, "shape", false},
    {"SELECT g, sum(w) FROM m WHERE g IN (SELECT g FROM dim WHERE label LIKE 'l1%') GROUP BY g", false, "shape", false},
    {"SELECT * FROM (SELECT g, sum(w) AS t FROM m GROUP BY g) WHERE t > 0", false, "shape", false},
    {"SELECT id, w FROM m WHERE w > 990 ORDER BY id", false, "shape", true},
    {"SELECT g, sum(w) FROM m GROUP BY ROLLUP (g)", false, "shape", false},
    {"WITH c AS (SELECT * FROM m) SELECT g, count(*) FROM c GROUP BY g", false, "shape", false},
    {"SELECT g, sum(w) FROM m GROUP BY g UNION ALL SELECT 99, 1", false, "shape", false},
    {"SELECT label, count(*) FROM dim GROUP BY label", false, "no_accelerated_table", false},
    // Not SELECT statements.
    {"DESCRIBE m", false, "not_select", true},
    {"SUMMARIZE SELECT g, w FROM m", false, "not_select", false},
    {"CREATE OR REPLACE TEMP TABLE scratch AS SELECT g, sum(w) AS t FROM m GROUP BY g", false, "not_select", true},
    {"PRAGMA table_info('m')", false, "not_select", true},
};

class Differential : public ClientTest {};

TEST_F(Differential, EveryStatementAnswersAsDuckDBAndTheServedOnesAreAccelerated) {
    db.query(kTables);
    const AcceleratedTable t = client->accelerate("m");
    EXPECT_EQ(t.rows, 3000u);
    // The whole list is compared, so `b` must be the only column left out; the nullable columns
    // and the DOUBLE are all held.
    EXPECT_EQ(t.skipped, std::vector<std::string>{"b BOOLEAN (the rewrite serves no BOOLEAN column)"});

    // Both tallies are built from what the corpus expects, not from the reports, so comparing them
    // with the client's counters is an independent check.
    std::uint64_t accelerated = 0;
    std::map<std::string, std::uint64_t> reasons;
    for (const Case& c : kCorpus) {
        // The statement runs twice on one connection, first directly in DuckDB and then through
        // the client. A statement that creates something must therefore be repeatable, which is
        // why the corpus uses CREATE OR REPLACE.
        const Answer a = expect_native_answer(c.sql, c.ordered);
        const Report& r = a.report;
        if (c.accelerated) {
            ++accelerated;
            EXPECT_EQ(r.path, Path::Accelerated) << c.sql << "\n" << describe(r);
            EXPECT_EQ(r.reason, "rewritten") << c.sql;
            // The rewritten text must really call the GPU grouping function, so a report that
            // merely claims acceleration does not pass.
            EXPECT_NE(r.rewritten_sql.find("gpu_groupby_exact"), std::string::npos) << r.rewritten_sql;
        } else {
            ++reasons[c.reason];
            EXPECT_EQ(r.path, Path::Native) << c.sql;
            EXPECT_EQ(r.reason, c.reason) << c.sql << "\n" << describe(r);
            // A native report must not carry SQL that was never used.
            EXPECT_TRUE(r.rewritten_sql.empty()) << c.sql;
        }
    }
    const Counters& n = client->counters();
    // Only statements sent through client->run count. The direct runs that produce the expected
    // rows do not, so each corpus entry adds exactly one.
    EXPECT_EQ(n.statements, std::size(kCorpus));
    EXPECT_EQ(n.accelerated, accelerated);
    EXPECT_EQ(n.native, std::size(kCorpus) - accelerated);
    // Comparing the whole map also catches a reason that no case expects, not just a wrong count
    // for a known one.
    EXPECT_EQ(n.native_by_reason, reasons);
    // Nothing in the corpus writes to `m`, so creating the temporary table must not cause a
    // refresh.
    EXPECT_EQ(n.refreshes, 0u);
    // Key-only lanes were uploaded for the keys that need them, once each.
    const auto lanes = client->tables().at(0).key_lanes;
    // A lane's name joins the key columns with + in the order GROUP BY lists them: GROUP BY s, g
    // gives k#s+g. The list covers a string key, a DECIMAL key and keys of two and three columns.
    for (const char* lane : {"k#s", "k#p", "k#g+h", "k#s+g", "k#g+h+d"})
        EXPECT_NE(std::find(lanes.begin(), lanes.end(), lane), lanes.end()) << lane;
}

// The session's defaults change what a statement means; the context follows them.
TEST_F(Differential, SessionOrderSettingsAreFollowed) {
    db.query(kTables);
    client->accelerate("m");
    // The settings add up: the second round still has the descending order from the first, so it
    // tests both defaults together.
    for (const char* setting : {"SET default_order = 'DESC'", "SET default_null_order = 'NULLS_FIRST'"}) {
        // The client shares its connection with `db`, so the setting also governs the direct run
        // that supplies the expected rows.
        client->run(setting);
        // Neither statement spells out a direction or a place for NULLs, so both depend on the
        // defaults. `g` has a NULL group, which makes the null order visible in the first. In the
        // second, a wrong direction would make LIMIT 4 pick other groups, not just another order.
        for (const char* sql : {"SELECT g, sum(w) AS total FROM m GROUP BY g ORDER BY g",
                                "SELECT g, sum(w) AS total FROM m GROUP BY g ORDER BY total LIMIT 4"}) {
            // Rows are compared in place here, because sorting both sides first would hide the
            // very mistake this test looks for.
            const Answer a = expect_native_answer(sql, true);
            EXPECT_EQ(a.report.path, Path::Accelerated) << setting << ": " << sql << "\n" << describe(a.report);
        }
    }
}

} // namespace
} // namespace tavix::client::test
