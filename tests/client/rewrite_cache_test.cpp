// A statement met again runs the rewrite made for it before, unless
// something it rests on changed: the table's catalog entry, where its name
// leads, the session's defaults, an open transaction, the rows. Each such
// change between two runs must still give DuckDB's own answer.

#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

const char* const kTable =
    "CREATE OR REPLACE TABLE t AS SELECT (i % 10)::INTEGER AS k, (i * 7) % 1000 AS v FROM range(2000) q(i)";
// Ordered by the key with a LIMIT: a changed default order changes the rows.
const char* const kTop = "SELECT k, sum(v) AS total, count(*) AS n FROM t GROUP BY k ORDER BY k LIMIT 3";

class RewriteCache : public ClientTest {};

TEST_F(RewriteCache, ARepeatedStatementReusesItsRewriteUntilSomethingItRestsOnChanges) {
    const struct {
        const char* name;
        std::vector<const char*> change; // behind the client's back, on the same connection
        std::vector<const char*> undo;
        const char* path; // of the statement after the change
    } cases[] = {
        {"nothing changed", {}, {}, "accelerated"},
        {"rows added", {"INSERT INTO t VALUES (1, 5)"}, {}, "native"},
        {"replaced with as many rows", {"CREATE OR REPLACE TABLE t AS SELECT k, v * 2 AS v FROM t"}, {}, "native"},
        {"a temporary table takes the name",
         {"CREATE TEMP TABLE t AS SELECT k + 1 AS k, v FROM main.t"}, {"DROP TABLE temp.main.t"}, "native"},
        {"another schema comes first",
         {"CREATE SCHEMA other", "CREATE TABLE other.t AS SELECT k, v + 1 AS v FROM main.t", "SET schema = 'other'"},
         {"SET schema = 'main'", "DROP SCHEMA other CASCADE"}, "native"},
        {"default order", {"SET default_order = 'descending'"}, {"RESET default_order"}, "accelerated"},
        {"default null order", {"SET default_null_order = 'nulls_first_on_asc_last_on_desc'"},
         {"RESET default_null_order"}, "accelerated"},
        {"an open transaction", {"BEGIN TRANSACTION"}, {"ROLLBACK"}, "native"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.query(kTable);
        client = std::make_unique<Client>(db.connection());
        client->accelerate("t");
        const Answer first = expect_native_answer(kTop, true);
        EXPECT_EQ(first.report.path, Path::Accelerated) << describe(first.report);
        EXPECT_FALSE(first.report.reused);
        const Answer second = expect_native_answer(kTop, true);
        EXPECT_EQ(second.report.path, Path::Accelerated) << describe(second.report);
        EXPECT_TRUE(second.report.reused);

        for (const char* sql : c.change) db.query(sql);
        const Answer after = expect_native_answer(kTop, true);
        EXPECT_STREQ(to_string(after.report.path), c.path) << describe(after.report);
        EXPECT_EQ(after.report.reused, std::string(c.name) == "nothing changed" || std::string(c.name) == "rows added")
            << "a rewrite kept past a change it rests on";
        for (const char* sql : c.undo) db.query(sql);
    }
}

TEST_F(RewriteCache, ADroppedTableFailsAsDuckDBFailsAndIsForgotten) {
    db.query(kTable);
    client->accelerate("t");
    client->run(kTop);
    EXPECT_TRUE(client->run(kTop).report.reused);
    db.query("DROP TABLE t");
    const std::string want = native_error(kTop);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(run_error(kTop), want);
    EXPECT_TRUE(client->tables().empty());
    // The same table made again is DuckDB's, not the forgotten upload.
    db.query(kTable);
    db.query("UPDATE t SET v = v + 1");
    const Answer again = expect_native_answer(kTop, true);
    EXPECT_EQ(again.report.reason, "no_accelerated_table") << describe(again.report);
}

TEST_F(RewriteCache, WritesThroughTheClientAreNeverAnsweredFromTheOldRewrite) {
    db.query(kTable);
    client->accelerate("t");
    for (const char* write : {"UPDATE t SET v = v + 1 WHERE k = 0", "DELETE FROM t WHERE k = 1",
                              "INSERT INTO t VALUES (0, 1)"}) {
        SCOPED_TRACE(write);
        client->run(kTop);
        EXPECT_TRUE(client->run(kTop).report.reused);
        client->run(write);
        EXPECT_FALSE(expect_native_answer(kTop, true).report.reused);
    }
}

} // namespace
} // namespace tavix::client::test
