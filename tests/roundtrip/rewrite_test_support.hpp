#pragma once
// What the rewrite's round-trip tests ask of DuckDB: a statement's outputs as
// a client reports them, the SQL a rewritten tree reads back as, and rows.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duckdb_session.hpp"

namespace tavix_ext::test {

using json = nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// One {"name", "type"} per result column, as DESCRIBE gives them; empty for
// statements DuckDB cannot bind (refused before outputs matter).
inline json outputs_of(tavix_host::Session& db, const std::string& sql) {
    json outputs = json::array();
    try {
        for (const auto& row : db.query("DESCRIBE " + sql).rows)
            outputs.push_back({{"name", row.at(0).value()}, {"type", row.at(1).value()}});
    } catch (const std::exception&) {
        outputs = json::array();
    }
    return outputs;
}

// The statement a rewritten tree describes.
inline std::string sql_of(tavix_host::Session& db, const json& rewritten) {
    return db.query("SELECT json_deserialize_sql(" + tavix_host::sql_literal(rewritten.dump()) + ")").rows.at(0).at(0).value();
}

// Runs a statement that must fail with a message containing `text`.
inline void expect_failure(tavix_host::Session& db, const std::string& sql, const std::string& text) {
    try {
        db.query(sql);
        ADD_FAILURE() << "answered instead of failing with '" << text << "': " << sql;
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

inline Rows rows(tavix_host::Session& db, const std::string& sql, bool sort) {
    auto r = db.query(sql).rows;
    if (sort) std::sort(r.begin(), r.end());
    return r;
}

} // namespace tavix_ext::test
