// What the client is given that it cannot use: each refusal is an exception
// with a message saying why, and the client, its tables and their
// acceleration stay as they were.

#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

class BadInput : public ClientTest {};

// One client goes through all the refusals in turn, so the checks after each case also catch
// damage that builds up.
TEST_F(BadInput, RefusedAcceleratesLoseNothing) {
    // The 500 rows made here reappear in the message expected for accelerating the same table
    // twice.
    db.query("CREATE TABLE good AS SELECT i % 7 AS k, i AS v FROM range(500) q(i)");
    client->accelerate("good");
    // An empty `setup` means there is nothing to create first. `message` only has to occur
    // somewhere in the error text, so a case may give just the telling part.
    const struct {
        const char* setup;
        const char* table;
        const char* message;
    } cases[] = {
        {"", "missing", "accelerate: no table named 'missing'"},
        {"", "main.good", "accelerate: memory.main.good is already accelerated (500 rows); nothing changed"},
        {"CREATE VIEW vw AS SELECT * FROM good", "vw", "no table named 'vw' (views cannot be accelerated)"},
        {"CREATE TABLE odd_types AS SELECT true AS b, 1::HUGEINT AS h, [1] AS l FROM range(3)", "odd_types",
         "has no column the store can hold: b BOOLEAN (the rewrite serves no BOOLEAN column), h HUGEINT"},
        {"CREATE TABLE has_rowid AS SELECT 1 AS rowid, 2 AS v", "has_rowid", "has a column named rowid"},
        {"CREATE TABLE \"a:b\" AS SELECT 1 AS v", "\"a:b\"", "cannot be named in an identity tag"},
        {"", "\"unterminated", "unterminated quote"},
        {"", "a.b.c.d", "more than catalog, schema and table"},
        {"", "", "malformed table name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        if (*c.setup) db.query(c.setup);
        try {
            client->accelerate(c.table);
            // Reached only when accelerate returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accelerated";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Only `good` may be listed. ASSERT ends the test here because the later cases would start
        // from a wrong state.
        ASSERT_EQ(client->tables().size(), 1u);
        const Answer a = expect_native_answer("SELECT k, sum(v) FROM good GROUP BY k", false);
        // Matching rows are not enough, since a fallback to DuckDB would give them too; the path
        // shows that the acceleration survived.
        EXPECT_EQ(a.report.path, Path::Accelerated) << describe(a.report);
    }
}

// Names that would change the client's SQL if it spliced them in as they are.
TEST_F(BadInput, NamesAreQuotedWhereverTheClientWritesThem) {
    // This table is the witness: the table name below contains a DROP of it, which would run if
    // the name were pasted in without quoting.
    db.query("CREATE TABLE keep AS SELECT 1 AS x");
    db.query(R"(CREATE SCHEMA "Odd ""Schema""")");
    // The column names cover a space, an embedded double quote and two SQL keywords, each of which
    // breaks a statement when left unquoted.
    db.query(R"(CREATE TABLE "Odd ""Schema"""."t'; DROP TABLE keep; --" AS SELECT i % 5 AS "Group Key",
                i AS "v""q", 'x' || (i % 3) AS "select", DATE '2024-01-01' + (i % 4)::INTEGER AS "from"
                FROM range(300) q(i))");
    const AcceleratedTable t = client->accelerate(R"("Odd ""Schema"""."t'; DROP TABLE keep; --")");
    // Names come back in plain form, without SQL quoting: the column written "v""q" is reported as
    // v"q.
    EXPECT_EQ(t.columns, (std::vector<std::string>{"Group Key", "v\"q", "select", "from"}));
    const std::string table = R"("Odd ""Schema"""."t'; DROP TABLE keep; --")";
    // Between them the statements use the odd names as keys, in a filter and inside aggregates, so
    // the rewrite has to quote them in each of those places.
    for (const std::string& sql :
         {"SELECT \"Group Key\", sum(\"v\"\"q\") AS total FROM " + table + " WHERE \"select\" = 'x1' GROUP BY \"Group Key\"",
          "SELECT \"select\", \"from\", count(*) FROM " + table + " GROUP BY \"select\", \"from\"",
          "SELECT \"from\", \"Group Key\", max(\"v\"\"q\") FROM " + table + " GROUP BY \"from\", \"Group Key\""}) {
        const Answer a = expect_native_answer(sql, false);
        EXPECT_EQ(a.report.path, Path::Accelerated) << sql << "\n" << describe(a.report);
    }
    // The count is still 1; had the DROP run, this query would fail for want of the table.
    EXPECT_EQ(value("SELECT count(*) FROM keep"), "1");
    // The table is found again by its name as written, in any case.
    try {
        client->accelerate(R"("odd ""schema"""."T'; drop table keep; --")");
        ADD_FAILURE() << "accelerated twice";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("already accelerated"), std::string::npos) << e.what();
    }
}

// Columns the store does not hold, or whose collation the rewrite does not
// compare by, keep the statements that read them native.
TEST_F(BadInput, ColumnsTheRewriteCannotServeKeepTheirStatementsNative) {
    db.query("CREATE TABLE wide (k BIGINT, v BIGINT, big DECIMAL(38,2), flag BOOLEAN, f4 FLOAT, name VARCHAR COLLATE NOCASE)");
    // List positions start at 1, hence the + 1. Under NOCASE 'a' and 'A' compare equal, so a
    // byte-wise comparison would split a group that DuckDB keeps whole.
    db.query("INSERT INTO wide SELECT i % 4, i, i * 1000000000000, i % 2 = 0, i, ['a', 'A', 'b'][i % 3 + 1] "
             "FROM range(400) q(i)");
    const AcceleratedTable t = client->accelerate("wide");
    // `name` is held despite its collation, so it is the statements reading it that go native, not
    // the column that is skipped. The other three, big, flag and f4, make up the skipped count
    // below.
    EXPECT_EQ(t.columns, (std::vector<std::string>{"k", "v", "name"}));
    EXPECT_EQ(t.skipped.size(), 3u);
    // The first five cases must fall back, each with its own reason, and the last two must be
    // accelerated, which shows that unsupported columns do not spoil the rest of the table.
    const struct {
        const char* sql;
        Path path;
        const char* reason;
    } cases[] = {
        {"SELECT k, sum(v) FROM wide WHERE big > 5000000000000 GROUP BY k", Path::Native, "column_not_resident"},
        {"SELECT flag, count(*) FROM wide GROUP BY flag", Path::Native, "shape"},
        {"SELECT k, count(*) FROM wide WHERE f4 > 3 GROUP BY k", Path::Native, "shape"},
        {"SELECT name, count(*) FROM wide GROUP BY name", Path::Native, "collation"},
        {"SELECT k, sum(v) FROM wide WHERE name = 'a' GROUP BY k", Path::Native, "collation"},
        // A key is uploaded from its text: a DECIMAL too wide for a lane still groups.
        {"SELECT big, count(*), sum(v) FROM wide GROUP BY big", Path::Accelerated, "rewritten"},
        {"SELECT k, sum(v) FROM wide GROUP BY k", Path::Accelerated, "rewritten"},
    };
    for (const auto& c : cases) {
        const Answer a = expect_native_answer(c.sql, false);
        EXPECT_EQ(a.report.path, c.path) << c.sql << "\n" << describe(a.report);
        EXPECT_EQ(a.report.reason, c.reason) << c.sql << "\n" << describe(a.report);
    }
}

TEST_F(BadInput, StatementsDuckDBRefusesFailAsDuckDBFailsThem) {
    db.query("CREATE TABLE good AS SELECT i % 7 AS k, i AS v FROM range(500) q(i)");
    client->accelerate("good");
    // In turn: a syntax error, an unknown column, a good statement followed by a broken one, and a
    // missing table.
    for (const char* sql : {"SELEC 1", "SELECT nothing FROM good GROUP BY k", "SELECT k, sum(v) FROM good GROUP BY k; SELEC",
                            "SELECT k, sum(v) FROM missing GROUP BY k"}) {
        const std::string want = native_error(sql);
        // An empty message would mean DuckDB accepted the statement, leaving nothing to compare.
        ASSERT_FALSE(want.empty()) << sql;
        EXPECT_EQ(run_error(sql), want) << sql;
        EXPECT_EQ(client->last_report().path, Path::Native);
        // The report has to be updated even though run threw; otherwise it would still describe an
        // earlier statement.
        EXPECT_EQ(client->last_report().reason, "error") << sql;
    }
    // One for each statement in the loop. native_error goes straight to the session, so it adds
    // nothing to the client's counters.
    EXPECT_EQ(client->counters().native_by_reason.at("error"), 4u);
    // A text of several statements runs them all and answers with the last.
    const Answer several = client->run("SELECT 1 AS one; SELECT k, sum(v) AS total FROM good WHERE k = 2 GROUP BY k");
    EXPECT_EQ(several.report.reason, "several_statements");
    EXPECT_EQ(several.table.names, (std::vector<std::string>{"k", "total"}));
    // The filter k = 2 leaves a single group, so the rows can be compared without sorting.
    EXPECT_EQ(several.table.rows, db.query("SELECT k, sum(v) AS total FROM good WHERE k = 2 GROUP BY k").rows);
    // And the client goes on serving.
    EXPECT_EQ(expect_native_answer("SELECT k, sum(v) FROM good GROUP BY k", false).report.path, Path::Accelerated);
}

// The session never loads the extension, and the refusal must come from the Client constructor,
// not from a later call.
TEST(ClientWithoutTavix, IsRefusedWithAClearMessage) {
    tavix_host::Session plain;
    try {
        Client client(plain.connection());
        ADD_FAILURE() << "made a client";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("the tavix extension is not loaded on this connection"), std::string::npos)
            << e.what();
    }
}

// Where the backend is the CPU, a client may be told to leave statements to DuckDB.
TEST(ClientOnTheCpu, CanLeaveEveryStatementToDuckDB) {
    tavix_host::Session db;
    db.load_extension(TAVIX_EXTENSION_FILE);
    // The option under test concerns the CPU backend only, so any other build skips the test.
    if (db.query("SELECT gpu_build_info()").rows.at(0).at(0)->find("runtime=cpu") == std::string::npos)
        GTEST_SKIP() << "this build runs on a GPU";
    db.query("CREATE TABLE t AS SELECT i % 7 AS k, i AS v FROM range(100) q(i)");
    Options options;
    options.accelerate_on_cpu = false;
    Client client(db.connection(), options);
    // Accelerating the table first rules out the lack of an accelerated table as the cause of the
    // native answer.
    client.accelerate("t");
    const Answer a = client.run("SELECT k, sum(v) FROM t GROUP BY k");
    EXPECT_EQ(a.report.reason, "backend") << describe(a.report);
    // A second client on the same connection, with default options, names the backend.
    EXPECT_EQ(Client(db.connection()).backend(), "cpu-resident");
}

} // namespace
} // namespace tavix::client::test
