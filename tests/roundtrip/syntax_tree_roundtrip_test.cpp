// Trees built by the syntax-tree builders, read back by DuckDB's own
// json_deserialize_sql and run: the node formats are DuckDB's.

#include <gtest/gtest.h>

#include "duckdb_session.hpp"
#include "ext/rewrite/syntax_tree.hpp"

namespace tavix_ext {
namespace {

// A SELECT node as the SQL text DuckDB reads back from it.
std::string to_sql(tavix_host::Session& s, json select) {
    // The envelope json_deserialize_sql takes: an error flag and a list of statements, here a
    // single one whose node is the tree under test.
    const json statement = {{"error", false}, {"statements", json::array({{{"node", std::move(select)}, {"named_param_map", json::array()}}})}};
    // at() and value() throw on a missing row or a NULL, so a tree that yields no text ends the
    // test here.
    const auto t = s.query("SELECT json_deserialize_sql(" + tavix_host::sql_literal(statement.dump()) + ")");
    return t.rows.at(0).at(0).value();
}

TEST(SyntaxTreeRoundTrip, OutputsReadBackAndRun) {
    tavix_host::Session s;
    // The raw integers are chosen for their scaled readings: 12345 at two decimals is 123.45,
    // 19000 days after 1970-01-01 is 2022-01-08, and 1700000000000000 microseconds after it is
    // 2023-11-14 22:13:20.
    s.query("CREATE TABLE r AS SELECT 12345::BIGINT AS sum0, 10::BIGINT AS count0, 19000::BIGINT AS day, "
            "1700000000000000::BIGINT AS ts, 7::BIGINT AS n");
    json select = j_count_star_select("", "", "r", j_output("sum0", "DECIMAL(38,2)", "total"), true);
    select["select_list"].push_back(j_output_exact("sum0", "DECIMAL(18,2)", "narrow"));
    select["select_list"].push_back(j_output_exact("day", "DATE", "first_day"));
    select["select_list"].push_back(j_output_exact("ts", "TIMESTAMP", "at"));
    select["select_list"].push_back(j_output("n", "int", "n_int"));
    select["select_list"].push_back(j_output("n", "BIGINT", "n"));
    const std::string sql = to_sql(s, select);
    const auto t = s.query(sql);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.names, (std::vector<std::string>{"total", "narrow", "first_day", "at", "n_int", "n"}));
    EXPECT_EQ(t.types[0], "DECIMAL(38,2)");
    EXPECT_EQ(*t.rows[0][0], "123.45");
    EXPECT_EQ(t.types[1], "DECIMAL(18,2)");
    EXPECT_EQ(*t.rows[0][1], "123.45");
    EXPECT_EQ(*t.rows[0][2], "2022-01-08");
    EXPECT_EQ(*t.rows[0][3], "2023-11-14 22:13:20");
    EXPECT_EQ(t.types[4], "INTEGER");
    EXPECT_EQ(*t.rows[0][5], "7");
}

TEST(SyntaxTreeRoundTrip, TiesCheckFailsOnATieAtTheCut) {
    tavix_host::Session db;
    db.query("CREATE TABLE ranked AS SELECT * FROM (VALUES (1, 50), (2, 40), (3, 40), (4, 10)) v(id, total)");
    // The tree carries only the ties check; ORDER BY and LIMIT are appended as text. QUALIFY is
    // evaluated before LIMIT, so the check can see the row after the cut although the answer stops
    // at k. For k = 2 that is id 3, whose 40 equals the last total kept.
    auto top = [&](std::int64_t k) {
        json select = j_count_star_select("", "", "ranked", j_colref("id", ""), true);
        select["select_list"].push_back(j_colref("total", ""));
        select["qualify"] = j_ties_qualify(j_colref("total", ""), "DESCENDING", "NULLS_LAST", k, "total");
        return to_sql(db, select) + " ORDER BY total DESC LIMIT " + std::to_string(k);
    };
    EXPECT_EQ(db.query(top(1)).rows.size(), 1u); // rows 1 and 2 differ
    try {
        db.query(top(2)); // rows 2 and 3 tie at the cut
        ADD_FAILURE() << "no ties error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("TAVIX_TIES: the first 2 rows are not ordered uniquely by total"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(db.query(top(3)), std::exception); // the tie lies within the first 3
    // Without id 3 the totals are 50, 40 and 10: no two are equal, and no row is left beyond the
    // third.
    db.query("DELETE FROM ranked WHERE id = 3");
    EXPECT_EQ(db.query(top(3)).rows.size(), 3u);
}

TEST(SyntaxTreeRoundTrip, GuardSelectReadsBack) {
    tavix_host::Session s;
    s.query("CREATE TABLE t AS SELECT range AS x FROM range(5)");
    const json item = j_function("count_star", json::array(), false, "ok");
    // Unlike the tests above, this one names the catalog and schema; an in-memory DuckDB calls
    // them memory and main. The expected 5 is the row count of range(5).
    const std::string sql = to_sql(s, j_count_star_select("memory", "main", "t", item, true));
    EXPECT_EQ(*s.query(sql).rows.at(0).at(0), "5");
}

} // namespace
} // namespace tavix_ext
