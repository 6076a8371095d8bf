#pragma once
// The few DuckDB C API calls the client makes, each failure turned into an
// exception carrying DuckDB's message.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "duckdb.h"

namespace tavix::client {

// A failure the client reports: its message says what went wrong.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A result as text: column names, type names and rows (nullopt = NULL).
struct Table {
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// DuckDB's name of a type ("INTEGER", "DECIMAL(18,2)", "VARCHAR[]", ...).
std::string type_name(duckdb_logical_type type);
// Takes the rows out of a materialised result (values cast to text).
Table materialize(duckdb_result& result);

// Runs SQL the client built itself; the table of its last statement.
Table query(duckdb_connection connection, const std::string& sql);

// One statement of a user's text, prepared as it was written.
class Prepared {
public:
    Prepared() = default;
    Prepared(Prepared&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Prepared& operator=(Prepared&& other) noexcept;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared();

    // SQL the client built itself, one statement; throws with DuckDB's message.
    static Prepared text(duckdb_connection connection, const std::string& sql);

    duckdb_statement_type type() const;
    // Name and type of each result column, as DESCRIBE would give them.
    std::vector<std::pair<std::string, std::string>> columns() const;
    Table execute();

private:
    friend class Statements;
    duckdb_prepared_statement statement_ = nullptr;
};

// The statements of a text, as DuckDB's parser splits it.
class Statements {
public:
    // Throws with the parser's message when the text does not parse.
    Statements(duckdb_connection connection, const std::string& sql);
    ~Statements();
    Statements(const Statements&) = delete;
    Statements& operator=(const Statements&) = delete;

    std::size_t size() const { return count_; }
    // Binds statement i; throws with the binder's message.
    Prepared prepare(std::size_t i) const;

private:
    duckdb_connection connection_;
    duckdb_extracted_statements extracted_ = nullptr;
    std::size_t count_ = 0;
};

} // namespace tavix::client
