// Every aggregate tavix registers, in every SQL shape DuckDB accepts for an
// aggregate: grouped and not, FILTER, DISTINCT, GROUPING SETS, windows of
// each frame kind DuckDB runs differently, and ORDER BY inside the call.
// The streaming aggregates must give DuckDB's own answer; the uploads must
// upload exactly the rows the shape hands them. Each shape runs in a process
// of its own (one test each), so a crash fails that shape alone.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "duckdb_session.hpp"

namespace {

using tavix_host::Session;

// 10,000 rows over five chunks: NULLs, repeated values, a NaN and the 64-bit
// extremes (for min and max only; sums stay far from overflow).
const char* const kTable = R"(
CREATE TABLE t AS
SELECT i AS id, i % 7 AS g, (i * 7919) % 10007 AS o,
       CASE WHEN i % 11 = 0 THEN NULL ELSE (i * 104729) % 2001 - 1000 END AS v,
       CASE WHEN i % 13 = 0 THEN NULL WHEN i = 4321 THEN 'NaN'::DOUBLE
            ELSE ((i * 15485863) % 4001 - 2000)::DOUBLE END AS d,
       CASE WHEN i % 17 = 0 THEN NULL WHEN i = 77 THEN -9223372036854775808 WHEN i = 9000 THEN 9223372036854775807
            ELSE (i * 2654435761) % 1000003 END AS e
FROM range(10000) r(i))";

struct Aggregate {
    const char* tavix;
    const char* native;
    const char* column;
};

const Aggregate kStreaming[] = {
    {"gpu_sum", "sum", "v"}, {"gpu_min", "min", "e"}, {"gpu_max", "max", "e"},
    {"gpu_sum", "sum", "d"}, {"gpu_min", "min", "d"}, {"gpu_max", "max", "d"},
};

// `{f}` is the aggregate applied to `{x}`; both sides of the comparison use
// the same text, so the rows line up by `id` or by the group columns.
struct Shape {
    const char* name;
    const char* select; // columns k (the row's place) and r (the result)
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

const Shape kShapes[] = {
    {"ungrouped", "SELECT 0 AS k, {f}({x}) AS r FROM t"},
    {"grouped", "SELECT g AS k, {f}({x}) AS r FROM t GROUP BY g"},
    {"filter", "SELECT g AS k, {f}({x}) FILTER (WHERE o % 3 = 0) AS r FROM t GROUP BY g"},
    {"distinct", "SELECT g AS k, {f}(DISTINCT {x}) AS r FROM t GROUP BY g"},
    {"grouping_sets", "SELECT coalesce(g, -1) AS k, {f}({x}) AS r FROM t GROUP BY GROUPING SETS ((g), ())"},
    {"empty", "SELECT 0 AS k, {f}({x}) AS r FROM t WHERE id < 0"},
    {"empty_grouped", "SELECT g AS k, {f}({x}) AS r FROM t WHERE id < 0 GROUP BY g"},
    {"window_whole", "SELECT id AS k, {f}({x}) OVER () AS r FROM t"},
    {"window_partition", "SELECT id AS k, {f}({x}) OVER (PARTITION BY g) AS r FROM t"},
    {"window_unbounded_frame",
     "SELECT id AS k, {f}({x}) OVER (PARTITION BY g ORDER BY o ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
     "FOLLOWING) AS r FROM t"},
    {"window_running", "SELECT id AS k, {f}({x}) OVER (ORDER BY o, id) AS r FROM t"},
    {"window_sliding", "SELECT id AS k, {f}({x}) OVER (ORDER BY id ROWS BETWEEN 5 PRECEDING AND 5 FOLLOWING) AS r FROM t"},
    {"window_exclude",
     "SELECT id AS k, {f}({x}) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND 3 FOLLOWING EXCLUDE CURRENT ROW) AS r "
     "FROM t"},
    {"window_distinct", "SELECT id AS k, {f}(DISTINCT {x}) OVER (PARTITION BY g) AS r FROM t"},
    {"window_filter", "SELECT id AS k, {f}({x}) FILTER (WHERE o % 2 = 0) OVER (PARTITION BY g) AS r FROM t"},
    {"order_by_in_call", "SELECT 0 AS k, {f}({x} ORDER BY o DESC) AS r FROM t"},
    {"order_by_in_call_grouped", "SELECT g AS k, {f}({x} ORDER BY o DESC, id) AS r FROM t GROUP BY g"},
    {"order_by_in_window_call", "SELECT id AS k, {f}({x} ORDER BY o) OVER (PARTITION BY g) AS r FROM t"},
};

std::string fill(std::string text, const std::string& f, const std::string& x) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{f}", f}, {"{x}", x}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

class Shapes : public testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        db_.load_extension(TAVIX_EXTENSION_FILE);
        db_.query(kTable);
    }
    Session db_;
};

// Row for row, the answer DuckDB's own aggregate gives.
TEST_P(Shapes, StreamingAggregatesAnswerAsDuckDB) {
    const Shape& shape = GetParam();
    for (const char* threads : {"1", "4"}) {
        db_.query(std::string("SET threads = ") + threads);
        for (const Aggregate& a : kStreaming) {
            const std::string ours = fill(shape.select, a.tavix, a.column);
            const std::string theirs = fill(shape.select, a.native, a.column);
            SCOPED_TRACE(ours + " (threads=" + threads + ")");
            const auto count = db_.query("SELECT count(*) FROM (" + ours + ")").rows.at(0).at(0).value();
            const auto differ = db_.query("SELECT count(*) FROM (" + ours + ") a FULL JOIN (" + theirs +
                                          ") b USING (k) WHERE a.r IS DISTINCT FROM b.r")
                                    .rows.at(0)
                                    .at(0)
                                    .value();
            EXPECT_EQ(differ, "0");
            EXPECT_EQ(count, db_.query("SELECT count(*) FROM (" + theirs + ")").rows.at(0).at(0).value());
        }
    }
}

// The uploads put exactly the rows a shape hands one state into the set the
// name names: where every row reaches one state (no grouping, no frame, ORDER
// BY inside the call), the set then holds the column's non-NULL values. Other
// shapes must answer or fail with a message, and leave the database usable.
TEST_P(Shapes, UploadsTakeTheRowsTheirStateIsGiven) {
    const Shape& shape = GetParam();
    const std::string uploads[] = {
        "gpu_upload('u', {x})",
        "gpu_upload_pair('u', id, {x})",
        "gpu_upload_pair_exact('u', id, {x})",
        "gpu_upload_rows_exact('u', id, {x}, [o], [], [])",
        "gpu_upload_columns('tavix:v1:memory:main:t:1:id,v:store', id, [{x}], [], [])",
    };
    const bool one_state = std::string(shape.name) == "ungrouped" || std::string(shape.name) == "order_by_in_call";
    for (const std::string& call : uploads) {
        // Stand the call in for the aggregate: `{f}({x}...)` becomes the upload.
        std::string select = shape.select;
        const size_t at = select.find("{f}(");
        const size_t close = select.find(')', at);
        std::string args = select.substr(at + 4, close - at - 4);
        const std::string order = args.find(" ORDER BY") != std::string::npos ? args.substr(args.find(" ORDER BY")) : "";
        const bool distinct = args.rfind("DISTINCT ", 0) == 0;
        std::string upload = fill(call, "", "v");
        if (!order.empty()) upload.insert(upload.size() - 1, order);
        if (distinct) upload.insert(upload.find('(') + 1, "DISTINCT ");
        select.replace(at, close - at + 1, upload);
        SCOPED_TRACE(select);
        try {
            db_.query("SELECT count(*) FROM (" + select + ")");
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "") << "failed without a message";
        }
        if (one_state && call.rfind("gpu_upload(", 0) == 0) {
            db_.query(select);
            EXPECT_EQ(db_.query("SELECT gpu_sum_resident('u') = (SELECT sum(v) FROM t)").rows.at(0).at(0).value(), "true");
        }
        EXPECT_EQ(db_.query("SELECT 42").rows.at(0).at(0).value(), "42");
        db_.query("SELECT gpu_drop_resident('u')");
    }
}

INSTANTIATE_TEST_SUITE_P(Every, Shapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

} // namespace
