// A table that changes between two statements: the client still answers
// with DuckDB's rows, takes the stale path once (counted), and serves the
// table again after uploading it anew. Also a LIMIT whose rows tie.

#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

const char* const kTable =
    "CREATE OR REPLACE TABLE t AS SELECT (i % 10)::INTEGER AS k, (i % 4)::INTEGER AS j, (i * 7) % 1000 AS v, "
    "['ab', '', NULL, 'c d'][i % 4 + 1] AS s FROM range(2000) q(i)";
const char* const kByKey = "SELECT k, sum(v) AS total, count(*) AS n FROM t GROUP BY k";
const char* const kByText = "SELECT s, sum(v) AS total FROM t WHERE j < 3 GROUP BY s";

class Freshness : public ClientTest {
protected:
    void expect_path(const Answer& a, Path path, const std::string& reason) {
        EXPECT_EQ(a.report.path, path) << a.report.statement << "\n" << describe(a.report);
        EXPECT_EQ(a.report.reason, reason) << a.report.statement << "\n" << describe(a.report);
    }
};

TEST_F(Freshness, AChangedTableIsAnsweredNativelyOnceThenUploadedAgain) {
    const struct {
        const char* change;
        bool through_client; // else behind the client's back, on the same connection
    } cases[] = {
        {"INSERT INTO t SELECT 3, 1, 5, 'new' FROM range(7)", true},
        {"UPDATE t SET v = v + 1, s = 'changed' WHERE k = 3", true},
        {"DELETE FROM t WHERE k = 4 OR s = ''", true},
        {"ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 1", true},
        {"INSERT INTO t VALUES (3, 1, 7, 'y')", false},
        {"DELETE FROM t WHERE k = 5", false},
        {"CREATE OR REPLACE TABLE t AS SELECT k, j, v * 2 AS v, s FROM t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        db.query(kTable);
        client = std::make_unique<Client>(db.connection());
        client->accelerate("t");
        expect_path(expect_native_answer(kByKey, false), Path::Accelerated, "rewritten");
        expect_path(expect_native_answer(kByText, false), Path::Accelerated, "rewritten");

        if (c.through_client)
            expect_path(client->run(c.change), Path::Native, "not_select");
        else
            db.query(c.change);
        expect_path(expect_native_answer(kByKey, false), Path::Native, "stale");
        const Answer again = expect_native_answer(kByText, false);
        expect_path(again, Path::Accelerated, "rewritten");
        EXPECT_TRUE(again.report.refreshed);
        EXPECT_EQ(again.report.uploaded_lanes, std::vector<std::string>{"k#s"}); // lanes of the old upload are gone
        expect_path(expect_native_answer(kByKey, false), Path::Accelerated, "rewritten");

        const Counters& n = client->counters();
        EXPECT_EQ(n.native_by_reason.at("stale"), 1u);
        EXPECT_EQ(n.refreshes, 1u);
        EXPECT_EQ(client->tables().at(0).rows, std::stoull(value("SELECT count(*) FROM t")));
    }
}

TEST_F(Freshness, ADroppedTableIsForgotten) {
    for (bool through_client : {true, false}) {
        SCOPED_TRACE(through_client ? "dropped through the client" : "dropped behind its back");
        db.query(kTable);
        client = std::make_unique<Client>(db.connection());
        client->accelerate("t");
        expect_path(client->run(kByKey), Path::Accelerated, "rewritten");
        if (through_client)
            client->run("DROP TABLE t");
        else
            db.query("DROP TABLE t");

        // DuckDB's answer is its error.
        const std::string want = native_error(kByKey);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(run_error(kByKey), want);
        EXPECT_EQ(client->last_report().reason, "stale");
        EXPECT_TRUE(client->tables().empty());
        EXPECT_EQ(client->counters().native_by_reason.at("stale"), 1u);

        // A new table of the same name is not accelerated until asked.
        db.query(kTable);
        expect_path(expect_native_answer(kByKey, false), Path::Native, "no_accelerated_table");
        client->accelerate("t");
        expect_path(expect_native_answer(kByKey, false), Path::Accelerated, "rewritten");
    }
}

// A failing guard would abort an open transaction, so inside one statements
// run as written; the writes it held are gone after a rollback.
TEST_F(Freshness, InsideATransactionStatementsRunAsWritten) {
    for (bool through_client : {true, false}) {
        SCOPED_TRACE(through_client ? "through the client" : "begun behind its back");
        db.query(kTable);
        client = std::make_unique<Client>(db.connection());
        client->accelerate("t");
        expect_path(expect_native_answer(kByKey, false), Path::Accelerated, "rewritten");
        auto statement = [&](const char* sql) {
            if (through_client)
                client->run(sql);
            else
                db.query(sql);
        };
        statement("BEGIN TRANSACTION");
        statement("INSERT INTO t SELECT 1, 1, 1, 'x' FROM range(3)"); // the guard would fire
        expect_path(expect_native_answer(kByKey, false), Path::Native, "transaction");
        expect_path(expect_native_answer("SELECT k, sum(v) AS total FROM t GROUP BY k ORDER BY total DESC LIMIT 1", true),
                    Path::Native, "transaction");
        try {
            client->accelerate("t");
            ADD_FAILURE() << "accelerated inside a transaction";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("inside an explicit transaction"), std::string::npos) << e.what();
        }
        statement("ROLLBACK"); // the transaction is still alive to be rolled back
        const Answer after = expect_native_answer(kByKey, false);
        EXPECT_EQ(after.report.reason, through_client ? "stale" : "rewritten") << describe(after.report);
        expect_path(expect_native_answer(kByKey, false), Path::Accelerated, "rewritten");
        EXPECT_EQ(value("SELECT count(*) FROM t"), "2000");
    }
}

// An UPDATE behind the client's back keeps the row count, which is all the
// rewritten statement's guard checks; a packed key lane uploaded afterwards
// refuses a value outside the bounds it was told instead of mis-packing it.
TEST_F(Freshness, APackedKeyOutsideItsRecordedBoundsFailsItsUpload) {
    db.query(kTable);
    client->accelerate("t");
    db.query("UPDATE t SET k = 1000 WHERE v = 7");
    const char* by_pair = "SELECT k, j, sum(v) FROM t GROUP BY k, j";
    const Answer stale = expect_native_answer(by_pair, false);
    expect_path(stale, Path::Native, "stale");
    EXPECT_NE(stale.report.detail.find("left the bounds"), std::string::npos) << stale.report.detail;
    const Answer again = expect_native_answer(by_pair, false);
    expect_path(again, Path::Accelerated, "rewritten");
    EXPECT_TRUE(again.report.refreshed);
}

// The device's top-k cannot tell which of tied groups DuckDB would keep.
TEST_F(Freshness, ATopKOverTiedValuesAnswersThroughTheFallback) {
    // Counts 300, 300, 300, 100: the first two places tie with the third.
    db.query("CREATE TABLE tie AS SELECT CASE WHEN i < 900 THEN i % 3 ELSE 3 END AS g, i AS v FROM range(1000) q(i)");
    client->accelerate("tie");
    const char* sql = "SELECT g, count(*) AS n FROM tie GROUP BY g ORDER BY n DESC LIMIT 2";
    const Answer a = client->run(sql);
    expect_path(a, Path::Native, "ties");
    EXPECT_NE(a.report.detail.find("TAVIX_TIES: "), std::string::npos);
    // Which of the tied groups DuckDB keeps is its own choice: the counts
    // are DuckDB's, and every row is a real group.
    const Table want = db.query(sql);
    ASSERT_EQ(a.table.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < want.rows.size(); ++i) {
        EXPECT_EQ(a.table.rows[i][1], want.rows[i][1]);
        EXPECT_EQ(value("SELECT count(*) FROM tie WHERE g = " + a.table.rows[i][0].value()), a.table.rows[i][1].value());
    }
    EXPECT_EQ(client->counters().native_by_reason.at("ties"), 1u);
    // Without the tie the same statement is served.
    expect_path(expect_native_answer("SELECT g, sum(v) AS s FROM tie GROUP BY g ORDER BY s DESC LIMIT 2", true),
                Path::Accelerated, "rewritten");
}

} // namespace
} // namespace tavix::client::test
