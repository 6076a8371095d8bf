/*
 * Wraps DuckDB's C API so that handles are released by destructors and failures surface as thrown
 * Error values. SQL text either runs directly through query, or becomes a Prepared that can be
 * inspected before it is executed; Statements splits a longer text and prepares its parts by
 * index. Both ways of running end in take_result, which throws DuckDB's message or has materialize
 * copy names, types and rows into a Table that no longer needs the result.
 */
#include "client/duckdb_calls.hpp"

#include "client/result_text.hpp"

namespace tavix::client {

namespace {

std::string result_error(duckdb_result& result) {
    const char* e = duckdb_result_error(&result);
    return e != nullptr ? e : "unknown DuckDB error";
}

// The rows of a statement just run, or its error; the result is freed either way.
Table take_result(duckdb_state state, duckdb_result& result) {
    // The message belongs to the result, so the Error is built from it before the result is
    // destroyed.
    if (state == DuckDBError) {
        Error error(result_error(result));
        duckdb_destroy_result(&result);
        throw error;
    }
    Table t = materialize(result);
    duckdb_destroy_result(&result);
    return t;
}

} // namespace

// An alias wins over the type id: a JSON column, stored as VARCHAR, is named "JSON". The caller
// keeps ownership of the type handle.
std::string type_name(duckdb_logical_type type) {
    char* alias = duckdb_logical_type_get_alias(type);
    if (alias != nullptr) {
        std::string s = alias;
        duckdb_free(alias);
        return s;
    }
    switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    // Width and scale are part of the name, so width 18 and scale 2 give "DECIMAL(18,2)".
    case DUCKDB_TYPE_DECIMAL:
        return "DECIMAL(" + std::to_string(duckdb_decimal_width(type)) + "," +
               std::to_string(duckdb_decimal_scale(type)) + ")";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    // Recursion names nested lists from the inside out: a list of INTEGER lists becomes
    // "INTEGER[][]". The child handle is a separate one and has to be destroyed here.
    case DUCKDB_TYPE_LIST: {
        duckdb_logical_type child = duckdb_list_type_child_type(type);
        std::string s = type_name(child) + "[]";
        duckdb_destroy_logical_type(&child);
        return s;
    }
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_SQLNULL: return "NULL";
    default: return "TYPE" + std::to_string(static_cast<int>(duckdb_get_type_id(type)));
    }
}

// Leaves the result for the caller to destroy. Names and types share the column index, and are
// filled even when there are no rows.
Table materialize(duckdb_result& result) {
    Table t;
    const idx_t columns = duckdb_column_count(&result);
    for (idx_t c = 0; c < columns; ++c) {
        t.names.emplace_back(duckdb_column_name(&result, c));
        duckdb_logical_type type = duckdb_column_logical_type(&result, c);
        t.types.push_back(type_name(type));
        duckdb_destroy_logical_type(&type);
    }
    t.rows = chunk_readable(result) ? chunk_rows(result) : cell_rows(result);
    return t;
}

// DuckDB fills the result on failure too, which is where take_result finds the message.
Table query(duckdb_connection connection, const std::string& sql) {
    duckdb_result result;
    return take_result(duckdb_query(connection, sql.c_str(), &result), result);
}

// The old statement is released before the new one is taken over, and the source is left null so
// that its destructor doesn't destroy the same handle. Without the self check, the handle would be
// destroyed and then kept.
Prepared& Prepared::operator=(Prepared&& other) noexcept {
    if (this != &other) {
        if (statement_ != nullptr) duckdb_destroy_prepare(&statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Prepared::~Prepared() {
    if (statement_ != nullptr) duckdb_destroy_prepare(&statement_);
}

// A failed prepare still leaves a statement holding the error text; p owns it and destroys it as
// the exception unwinds.
Prepared Prepared::text(duckdb_connection connection, const std::string& sql) {
    Prepared p;
    if (duckdb_prepare(connection, sql.c_str(), &p.statement_) == DuckDBError) {
        const char* e = duckdb_prepare_error(p.statement_);
        throw Error(e != nullptr ? e : "prepare failed");
    }
    return p;
}

duckdb_statement_type Prepared::type() const { return duckdb_prepared_statement_type(statement_); }

// Describes the result's columns without running the statement.
std::vector<std::pair<std::string, std::string>> Prepared::columns() const {
    std::vector<std::pair<std::string, std::string>> out;
    const idx_t n = duckdb_prepared_statement_column_count(statement_);
    for (idx_t i = 0; i < n; ++i) {
        // The name is the caller's to free, though declared const.
        const char* name = duckdb_prepared_statement_column_name(statement_, i);
        duckdb_logical_type type = duckdb_prepared_statement_column_logical_type(statement_, i);
        out.emplace_back(name != nullptr ? name : "", type_name(type));
        duckdb_free(const_cast<char*>(name));
        duckdb_destroy_logical_type(&type);
    }
    return out;
}

Table Prepared::execute() {
    duckdb_result result;
    return take_result(duckdb_execute_prepared(statement_, &result), result);
}

// A count of zero has two meanings: with a message the text didn't parse, without one it held no
// statement, as with an empty text, and the object is valid but empty. The throw leaves the
// constructor, so the destructor won't run and the handle must be destroyed first, after its
// message is copied.
Statements::Statements(duckdb_connection connection, const std::string& sql) : connection_(connection) {
    count_ = duckdb_extract_statements(connection, sql.c_str(), &extracted_);
    if (count_ == 0) {
        const char* e = duckdb_extract_statements_error(extracted_);
        std::string message = e != nullptr ? e : "";
        if (!message.empty()) {
            duckdb_destroy_extracted(&extracted_);
            throw Error(message);
        }
    }
}

Statements::~Statements() { duckdb_destroy_extracted(&extracted_); }

// Takes a zero-based index below the count. Preparing binds names against the current catalog, so
// in "CREATE TABLE t(a INT); SELECT a FROM t" the second statement can be prepared only once the
// first has run.
Prepared Statements::prepare(std::size_t i) const {
    Prepared p;
    if (duckdb_prepare_extracted_statement(connection_, extracted_, i, &p.statement_) == DuckDBError) {
        const char* e = duckdb_prepare_error(p.statement_);
        throw Error(e != nullptr ? e : "prepare failed");
    }
    return p;
}

} // namespace tavix::client
