// Uploads the pool cap refuses (run under a 1 MB cap, which the extension
// reads once per process): the client says so, keeps every table it had, and
// a table whose refresh is refused is answered by DuckDB until accelerated
// again.

#include <cstdlib>

#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

class PoolCap : public ClientTest {
protected:
    void SetUp() override {
        if (std::getenv("TAVIX_EXACT_UPLOAD_POOL_MAX_MB") == nullptr)
            GTEST_SKIP() << "runs as client.pool_cap, under TAVIX_EXACT_UPLOAD_POOL_MAX_MB=1";
        ClientTest::SetUp();
        // One thread: no parallel upload states beside each other.
        db.query("SET threads = 1");
    }

    void expect_path(const std::string& sql, Path path, const std::string& reason) {
        const Answer a = expect_native_answer(sql, false);
        EXPECT_EQ(a.report.path, path) << sql << "\n" << describe(a.report);
        EXPECT_EQ(a.report.reason, reason) << sql << "\n" << describe(a.report);
    }
};

TEST_F(PoolCap, RefusedUploadsLoseNothing) {
    // 2,000 rows of three lanes (row id, k, v) and a text lane fit in 1 MB; 60,000 do not.
    db.query("CREATE TABLE small AS SELECT i % 7 AS k, i AS v, 'n' || (i % 5) AS s FROM range(2000) q(i)");
    db.query("CREATE TABLE big AS SELECT i % 7 AS k, i AS v FROM range(60000) q(i)");
    client->accelerate("small");
    const char* by_key = "SELECT k, sum(v) FROM small GROUP BY k";
    expect_path(by_key, Path::Accelerated, "rewritten");

    try {
        client->accelerate("big");
        ADD_FAILURE() << "accelerated above the cap";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("accelerate: uploading memory.main.big failed:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("out of buffer memory"), std::string::npos) << e.what();
    }
    ASSERT_EQ(client->tables().size(), 1u);
    expect_path(by_key, Path::Accelerated, "rewritten");
    expect_path("SELECT s, sum(v) FROM small GROUP BY s", Path::Accelerated, "rewritten"); // a key lane still fits
    expect_path("SELECT k, sum(v) FROM big GROUP BY k", Path::Native, "no_accelerated_table");

    // The table outgrows the pool behind the client's back: its refresh is refused once, not on every statement.
    db.query("INSERT INTO small SELECT i % 7, i, 'm' FROM range(60000) q(i)");
    expect_path(by_key, Path::Native, "stale");
    expect_path(by_key, Path::Native, "refresh_failed");
    expect_path(by_key, Path::Native, "refresh_failed");
    EXPECT_EQ(client->tables().at(0).state, "refresh failed");
    EXPECT_NE(client->last_report().detail.find("out of buffer memory"), std::string::npos) << client->last_report().detail;

    db.query("DELETE FROM small WHERE s = 'm'");
    client->accelerate("small");
    expect_path(by_key, Path::Accelerated, "rewritten");
}

} // namespace
} // namespace tavix::client::test
