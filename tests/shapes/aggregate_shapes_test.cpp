// Every aggregate tavix registers, in every SQL shape DuckDB accepts for an
// aggregate: grouped and not, FILTER, DISTINCT, GROUPING SETS, windows of
// each frame kind DuckDB runs differently, and ORDER BY inside the call.
// The streaming aggregates must give DuckDB's own answer; the uploads must
// upload exactly the rows the shape hands them. Each shape runs in a process
// of its own (one test each), so a crash fails that shape alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "duckdb_session.hpp"

namespace {

using tavix_host::Session;

// The table, the aggregates, the shapes and the uploads are shared with the
// test run in DuckDB's Node client, so both hosts see the same cases.
struct Aggregate {
    std::string tavix;
    std::string native;
    std::string column;
};

// `{f}` is the aggregate applied to `{x}`; both sides of the comparison use
// the same text, so the rows line up by `id` or by the group columns.
struct Shape {
    std::string name;
    std::string select; // columns k (the row's place) and r (the result)
    bool one_state = false; // every row reaches the one state
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

struct Cases {
    // t: 10,000 rows over five chunks: NULLs, repeated values, a NaN and the
    // 64-bit extremes (for min and max only; sums stay far from overflow).
    std::string table;
    std::vector<Aggregate> streaming;
    std::vector<Shape> shapes;
    std::vector<std::string> uploads;
};

// Read when the tests are registered; a missing or malformed file stops the
// run with a message rather than leaving no test to fail.
const Cases& cases() {
    static const Cases loaded = [] {
        try {
            std::ifstream in(TAVIX_SHAPES_FILE);
            if (!in) throw std::runtime_error("cannot read the file");
            const nlohmann::json j = nlohmann::json::parse(in);
            Cases c;
            for (const auto& line : j.at("table")) c.table += line.get<std::string>() + "\n";
            for (const auto& a : j.at("streaming"))
                c.streaming.push_back({a.at("tavix").get<std::string>(), a.at("native").get<std::string>(),
                                       a.at("column").get<std::string>()});
            for (const auto& s : j.at("shapes"))
                c.shapes.push_back({s.at("name").get<std::string>(), s.at("select").get<std::string>(),
                                    s.value("one_state", false)});
            for (const auto& u : j.at("uploads")) c.uploads.push_back(u.get<std::string>());
            return c;
        } catch (const std::exception& e) {
            std::cerr << TAVIX_SHAPES_FILE << ": " << e.what() << "\n";
            std::exit(2);
        }
    }();
    return loaded;
}

std::string fill(std::string text, const std::string& f, const std::string& x) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{f}", f}, {"{x}", x}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

class Shapes : public testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        db_.load_extension(TAVIX_EXTENSION_FILE);
        db_.query(cases().table);
    }
    Session db_;
};

// Row for row, the answer DuckDB's own aggregate gives.
TEST_P(Shapes, StreamingAggregatesAnswerAsDuckDB) {
    const Shape& shape = GetParam();
    for (const char* threads : {"1", "4"}) {
        db_.query(std::string("SET threads = ") + threads);
        for (const Aggregate& a : cases().streaming) {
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
    for (const std::string& call : cases().uploads) {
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
        if (shape.one_state && call.rfind("gpu_upload(", 0) == 0) {
            db_.query(select);
            EXPECT_EQ(db_.query("SELECT gpu_sum_resident('u') = (SELECT sum(v) FROM t)").rows.at(0).at(0).value(), "true");
        }
        EXPECT_EQ(db_.query("SELECT 42").rows.at(0).at(0).value(), "42");
        db_.query("SELECT gpu_drop_resident('u')");
    }
}

INSTANTIATE_TEST_SUITE_P(Every, Shapes, testing::ValuesIn(cases().shapes),
                         [](const testing::TestParamInfo<Shape>& info) { return info.param.name; });

} // namespace
