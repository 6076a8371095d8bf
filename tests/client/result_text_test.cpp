// Results read from their chunks give, cell for cell, the text DuckDB's own
// per-cell call gives: every type read that way, with NULLs, extremes and
// values whose text is easy to get wrong, across chunk boundaries.

#include <functional>

#include "client/result_text.hpp"
#include "client_test_support.hpp"

namespace tavix::client::test {
namespace {

// Runs each statement once per reader and compares the two sets of text cell by cell, with the
// per-cell reader as the reference.
class ResultText : public ClientTest {
protected:
    // Owns the result for the length of one call: read only borrows it, and what it returns must
    // not point into it, since it is destroyed before returning. A failed query is recorded as a
    // test failure and gives no rows, leaving readable as the caller set it.
    TextRows rows(const std::string& sql, const std::function<TextRows(duckdb_result&)>& read, bool* readable = nullptr) {
        duckdb_result result;
        if (duckdb_query(db.connection(), sql.c_str(), &result) == DuckDBError) {
            // The message belongs to the result, so it is copied before the destroy; a failed
            // query's result has to be destroyed too.
            const std::string message = duckdb_result_error(&result);
            duckdb_destroy_result(&result);
            ADD_FAILURE() << sql << ": " << message;
            return {};
        }
        // Asked before read gets the result, so the answer describes it untouched.
        if (readable != nullptr) *readable = chunk_readable(result);
        TextRows out = read(result);
        duckdb_destroy_result(&result);
        return out;
    }
    // The statement runs twice, so it must give the same rows in the same order both times: random
    // values belong in a stored table, and several rows need an ORDER BY.
    void expect_same_text(const std::string& sql, bool readable_expected) {
        bool readable = false;
        const TextRows want = rows(sql, cell_rows);
        const TextRows got = rows(sql, [](duckdb_result& r) { return chunk_readable(r) ? chunk_rows(r) : cell_rows(r); },
                                  &readable);
        EXPECT_EQ(readable, readable_expected) << sql;
        // Stops here on a mismatch, because the loop below indexes both sides by the same row
        // number.
        ASSERT_EQ(got.size(), want.size()) << sql;
        for (std::size_t r = 0; r < got.size(); ++r) ASSERT_EQ(got[r], want[r]) << sql << "\nrow " << r;
    }
};

TEST_F(ResultText, EveryTypeReadFromChunksMatchesDuckDBsOwnText) {
    db.query("SELECT setseed(0.25)");
    // 5000 rows span three of DuckDB's 2048-row vectors. The four decimals cover its 16, 32, 64
    // and 128-bit storage. The suffix of s takes 5 bytes, so i = 7 gives 12 bytes, still inline in
    // a string_t, and i = 8 gives 13, stored outside it.
    db.query(
        "CREATE TABLE v AS SELECT i, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE (random() * 255 - 128)::TINYINT END AS i8, "
        "(random() * 65535 - 32768)::SMALLINT AS i16, (random() * 4e9 - 2e9)::INTEGER AS i32, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE ((random() - 0.5) * 1.8e19)::BIGINT END AS i64, "
        "(random() * 255)::UTINYINT AS u8, (random() * 65535)::USMALLINT AS u16, (random() * 4e9)::UINTEGER AS u32, "
        "(random() * 1.8e19)::UBIGINT AS u64, "
        "((random() - 0.5) * 1e38)::HUGEINT AS i128, (random() * 1e38)::UHUGEINT AS u128, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE random() < 0.5 END AS b, "
        "(random() * 1e6 - 5e5)::FLOAT AS f32, (random() - 0.5) * pow(10, (random() * 600 - 300)::INTEGER) AS f64, "
        "(random() * 1998 - 999)::DECIMAL(4,1) AS d4, (random() * 2e7 - 1e7)::DECIMAL(9,2) AS d9, "
        "(random() * 2e15 - 1e15)::DECIMAL(18,3) AS d18, ((random() - 0.5) * 1e27)::DECIMAL(38,10) AS d38, "
        "DATE '1900-01-01' + (random() * 100000)::INTEGER AS dt, "
        "TIMESTAMP '1960-01-01' + to_microseconds((random() * 4e15)::BIGINT) AS ts, "
        "CASE WHEN i % 11 = 0 THEN NULL ELSE repeat(chr(65 + (i % 26)::INTEGER), (i % 40)::INTEGER) || 'é€' END AS s "
        "FROM range(5000) q(i)");
    // Negative i sorts these rows first. In d9, -0.05 is stored as -5 at scale 2, so the sign must
    // survive a whole part of zero.
    db.query(
        "INSERT INTO v (i, i8, i16, i32, i64, u8, u16, u32, u64, i128, u128, b, f32, f64, d4, d9, d18, d38, dt, ts, s) "
        "VALUES (-1, -128, -32768, -2147483648, -9223372036854775808, 0, 0, 0, 0, "
        "-170141183460469231731687303715884105728, 0, false, 'nan', '-inf', -999.9, -9999999.99, "
        "-999999999999999.999, -9999999999999999999999999999.9999999999, '-infinity', '-infinity', ''), "
        "(-2, 127, 32767, 2147483647, 9223372036854775807, 255, 65535, 4294967295, 18446744073709551615, "
        "170141183460469231731687303715884105727, 340282366920938463463374607431768211455, true, 'inf', "
        "'-0.0', 0.1, 0.01, -0.001, 0.0000000001, 'infinity', 'infinity', 'a'), "
        "(-3, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, NULL, 1e-40, 4.9e-324, 0, -0.05, 1, -1, '1970-01-01', "
        "'1970-01-01 00:00:00.000001', NULL)");
    expect_same_text("SELECT * FROM v ORDER BY i", true);
    // Every fifth generated i64 is NULL, so one group has a NULL key and a NULL sum(i64); the
    // integer sums come back as HUGEINT.
    expect_same_text("SELECT i64, sum(i32), sum(i64), avg(f64) FROM v GROUP BY i64 ORDER BY 1", true);
    // With no rows, the result must still count as readable.
    expect_same_text("SELECT * FROM v WHERE false", true);
    // A type not read from chunks sends the whole result through the per-cell calls.
    expect_same_text("SELECT i, [i8, i16] AS l, INTERVAL 1 DAY * i8 AS iv FROM v ORDER BY i", false);
}

} // namespace
} // namespace tavix::client::test
