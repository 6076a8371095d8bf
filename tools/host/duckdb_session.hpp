#pragma once
// A DuckDB database opened in this process through the C API, with unsigned
// extensions allowed so the freshly built tavix.duckdb_extension can load.
// Used by tavix-shell, the SQL test runner and the benchmark.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/duckdb_calls.hpp"
#include "duckdb.h"

namespace tavix_host {

// Column names, type names and rows as text (nullopt = NULL), as the client
// library reads results.
using Table = tavix::client::Table;

class Session {
public:
    // An in-memory database for an empty path, else the database file.
    explicit Session(const std::string& path = "");
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    duckdb_connection connection() const { return connection_; }

    // LOAD '<file>'; throws with DuckDB's message on failure.
    void load_extension(const std::string& file);
    // Runs one or more statements; the table of the last one.
    Table query(const std::string& sql);
    // Runs one statement through a prepared statement; throws on error.
    Table execute_prepared(const std::string& statement);

private:
    duckdb_database database_ = nullptr;
    duckdb_connection connection_ = nullptr;
};

// The text as a single-quoted SQL literal.
std::string sql_literal(const std::string& text);
// Statement texts of a script, split at top-level semicolons (quotes,
// comments and dollar-quoted strings respected); empty pieces dropped.
std::vector<std::string> split_statements(const std::string& sql);
// The same, with shell commands when `dot_commands` is set: a line that
// starts with "." where no statement has begun is one command (the line,
// dot included).
struct ScriptItem {
    bool command = false;
    std::string text;
};
std::vector<ScriptItem> split_script(const std::string& sql, bool dot_commands);
std::string type_name(duckdb_logical_type type);
// Takes the rows out of a materialised result (values cast to text).
Table materialize(duckdb_result& result);

} // namespace tavix_host
