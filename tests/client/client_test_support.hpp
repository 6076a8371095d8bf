#pragma once
// A DuckDB with the built tavix extension loaded and a client on the same
// connection. DuckDB's own answer to a statement is the oracle.

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "duckdb_session.hpp"

namespace tavix::client::test {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.load_extension(TAVIX_EXTENSION_FILE);
        client = std::make_unique<Client>(db.connection());
    }

    // The statement through the client, checked against DuckDB running it
    // itself: the same column names and types, and the same rows, in order
    // when the statement's ORDER BY makes the order total.
    Answer expect_native_answer(const std::string& sql, bool ordered) {
        const Table want = db.query(sql);
        Answer got = client->run(sql);
        EXPECT_EQ(got.table.names, want.names) << sql;
        EXPECT_EQ(got.table.types, want.types) << sql;
        auto a = got.table.rows, b = want.rows;
        if (!ordered) {
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
        }
        EXPECT_EQ(a, b) << sql << "\n(" << to_string(got.report.path) << ", " << got.report.reason << ": "
                        << got.report.detail << ")\n" << got.report.rewritten_sql;
        return got;
    }

    // The message of the failure `run` raises; empty when it answered.
    std::string run_error(const std::string& sql) {
        try {
            client->run(sql);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // DuckDB's message for a failing statement, prepared as written (as the
    // client and tavix-shell run statements).
    std::string native_error(const std::string& sql) {
        try {
            db.execute_prepared(sql);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::string value(const std::string& sql) { return db.query(sql).rows.at(0).at(0).value_or("NULL"); }

    tavix_host::Session db;
    std::unique_ptr<Client> client;
};

// Explains a report in a failure message.
inline std::string describe(const Report& r) {
    return std::string(to_string(r.path)) + " / " + r.reason + " / " + r.detail;
}

} // namespace tavix::client::test
