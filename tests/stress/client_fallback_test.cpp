// A statement the client runs as written after its rewritten form met a
// changed table must answer as DuckDB does, although another connection keeps
// changing the table: each change widens a column's range, so a plan made
// before it (DuckDB plans a GROUP BY over a narrow integer range as a perfect
// hash sized by the column's statistics) cannot take the rows made after it.

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "stress_support.hpp"

namespace tavix::stress {
namespace {

TEST(ClientFallback, AnswersWhileAnotherConnectionWidensTheKeys) {
    Database db(TAVIX_EXTENSION_FILE);
    duckdb_connection reader = db.first();
    duckdb_connection writer = db.connect();
    ASSERT_TRUE(run_sql(reader, "CREATE TABLE t AS SELECT i AS id, i % 5 AS g, i AS x FROM range(1000) q(i)").ok);
    tavix::client::Client client(reader);
    client.accelerate("t");

    // Every change adds a row (the guard of a rewritten statement fails) whose
    // key lies just outside every key before it.
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changing([&] {
        for (int i = 1; !stop.load() && i < 5000; ++i) {
            const std::string g = std::to_string(i % 2 == 0 ? 4 + i / 2 : -(i / 2) - 1);
            if (!run_sql(writer, "INSERT INTO t VALUES (" + std::to_string(1000 + i) + ", " + g + ", 1)").ok) break;
            changes.fetch_add(1);
        }
    });
    int native = 0;
    std::string failure;
    for (int n = 0; n < 150 && failure.empty(); ++n) {
        try {
            const tavix::client::Answer a = client.run("SELECT g, sum(x) FROM t GROUP BY g");
            native += a.report.path == tavix::client::Path::Native;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    stop.store(true);
    changing.join();
    EXPECT_EQ(failure, "") << "after " << changes.load() << " changes";
    EXPECT_GT(native, 0) << "no statement met a changed table";
}

} // namespace
} // namespace tavix::stress
