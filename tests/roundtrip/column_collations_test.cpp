// Finding the collation a column was declared with, which a rewrite context
// must name: read from the CREATE statement DuckDB writes back, for the forms
// DuckDB produces, and carried into a context the rewrite then refuses.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "column_collations.hpp"
#include "duckdb_session.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"

namespace tavix_ext {
namespace {

using Collations = std::map<std::string, std::string>;

TEST(ColumnCollations, ReadFromTheTablesOwnCreateStatement) {
    tavix_host::Session db;
    const struct {
        const char* create;
        Collations want;
    } cases[] = {
        {"CREATE TABLE c1 (a VARCHAR COLLATE NOCASE, b VARCHAR, d INTEGER)", {{"a", "NOCASE"}}},
        {"CREATE TABLE c2 (\"Odd, (name)\" VARCHAR COLLATE nocase, \"x\"\"y\" VARCHAR COLLATE noaccent)",
         {{"odd, (name)", "nocase"}, {"x\"y", "noaccent"}}},
        {"CREATE TABLE c3 (p DECIMAL(8,2) DEFAULT 1.5, s VARCHAR DEFAULT 'collate x' COLLATE NOCASE.NOACCENT, "
         "CHECK (p > 0 AND s <> ','), t VARCHAR)",
         {{"s", "NOCASE.NOACCENT"}}},
        {"CREATE TABLE c4 (k BIGINT PRIMARY KEY, v VARCHAR NOT NULL)", {}},
        {"CREATE TABLE \"Mixed Case\" (Name VARCHAR COLLATE NOCASE)", {{"name", "NOCASE"}}},
    };
    for (const auto& c : cases) {
        db.query(c.create);
        const std::string table =
            db.query("SELECT table_name FROM duckdb_tables() ORDER BY table_oid DESC LIMIT 1").rows[0][0].value();
        EXPECT_EQ(tavix_host::column_collations(db, "memory", "main", table), c.want) << c.create;
    }
    EXPECT_TRUE(tavix_host::column_collations(db, "memory", "main", "missing").empty());
}

// A context built with what the catalog says keeps a NOCASE key off the device.
TEST(ColumnCollations, AContextThatNamesThemIsRefused) {
    tavix_host::Session db;
    db.load_extension(TAVIX_EXTENSION_FILE);
    db.query("CREATE TABLE n (k VARCHAR COLLATE NOCASE, v BIGINT)");
    db.query("INSERT INTO n VALUES ('a', 1), ('A', 2), ('b', 3)");
    const std::string tag = "tavix:v1:memory:main:n:1:k,v";
    db.query("SELECT gpu_upload_rows_exact('" + tag + "', strlen(k) || ':' || k, v, [], [], []) FROM n");

    const std::string sql = "SELECT k, sum(v) FROM n GROUP BY k";
    nlohmann::json columns = nlohmann::json::object();
    const auto collations = tavix_host::column_collations(db, "memory", "main", "n");
    for (const auto& row : db.query("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'n'").rows) {
        nlohmann::json column = {{"type", *row[1]}};
        if (auto it = collations.find(*row[0]); it != collations.end()) column["collation"] = it->second;
        columns[*row[0]] = column;
    }
    const nlohmann::json ctx = {{"tag", tag},
                                {"table", {{"catalog", "memory"}, {"schema", "main"}, {"name", "n"}}},
                                {"backend", "metal"}, {"rows", 3}, {"ready", true}, {"exact", true},
                                {"columns", columns},
                                {"stats", {{"k", {{"has_null", false}}}, {"v", {{"has_null", false}}}}},
                                {"outputs", {{{"name", "k"}, {"type", "VARCHAR"}}, {{"name", "sum(v)"}, {"type", "HUGEINT"}}}}};
    const std::string tree = db.query("SELECT json_serialize_sql('" + sql + "')").rows[0][0].value();
    const auto out = nlohmann::json::parse(rewrite_with(tree, ctx.dump(), do_rewrite));
    EXPECT_EQ(out["tavix"]["reason"], "collation") << out["tavix"].dump();
    // DuckDB itself folds 'a' and 'A' into one group, which a byte-wise key would not.
    EXPECT_EQ(db.query("SELECT count(*) FROM (" + sql + ")").rows[0][0].value(), "2");
}

} // namespace
} // namespace tavix_ext
