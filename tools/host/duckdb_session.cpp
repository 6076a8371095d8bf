#include "duckdb_session.hpp"

#include <cctype>

namespace tavix_host {

namespace {

struct Config {
    duckdb_config config = nullptr;
    Config() {
        if (duckdb_create_config(&config) == DuckDBError) throw std::runtime_error("duckdb_create_config failed");
    }
    ~Config() { duckdb_destroy_config(&config); }
};

std::string result_error(duckdb_result& result) {
    const char* e = duckdb_result_error(&result);
    return e != nullptr ? e : "unknown DuckDB error";
}

} // namespace

Session::Session(const std::string& path) {
    Config cfg;
    duckdb_set_config(cfg.config, "allow_unsigned_extensions", "true");
    char* error = nullptr;
    if (duckdb_open_ext(path.empty() ? nullptr : path.c_str(), &database_, cfg.config, &error) ==
        DuckDBError) {
        std::string message = error != nullptr ? error : "duckdb_open_ext failed";
        duckdb_free(error);
        throw std::runtime_error(message);
    }
    if (duckdb_connect(database_, &connection_) == DuckDBError) {
        duckdb_close(&database_);
        throw std::runtime_error("duckdb_connect failed");
    }
}

Session::~Session() {
    duckdb_disconnect(&connection_);
    duckdb_close(&database_);
}

void Session::load_extension(const std::string& file) { query("LOAD " + sql_literal(file)); }

Table Session::query(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(connection_, sql.c_str(), &result) == DuckDBError) {
        std::string message = result_error(result);
        duckdb_destroy_result(&result);
        throw std::runtime_error(message);
    }
    Table t = materialize(result);
    duckdb_destroy_result(&result);
    return t;
}

Table Session::execute_prepared(const std::string& statement) {
    duckdb_extracted_statements extracted = nullptr;
    const idx_t count = duckdb_extract_statements(connection_, statement.c_str(), &extracted);
    if (count == 0) {
        const char* e = duckdb_extract_statements_error(extracted);
        std::string message = e != nullptr ? e : "";
        duckdb_destroy_extracted(&extracted);
        if (message.empty()) return Table{}; // only comments or whitespace
        throw std::runtime_error(message);
    }
    Table last;
    for (idx_t i = 0; i < count; ++i) {
        duckdb_prepared_statement prepared = nullptr;
        if (duckdb_prepare_extracted_statement(connection_, extracted, i, &prepared) == DuckDBError) {
            std::string message = duckdb_prepare_error(prepared);
            duckdb_destroy_prepare(&prepared);
            duckdb_destroy_extracted(&extracted);
            throw std::runtime_error(message);
        }
        duckdb_result result;
        const duckdb_state state = duckdb_execute_prepared(prepared, &result);
        duckdb_destroy_prepare(&prepared);
        if (state == DuckDBError) {
            std::string message = result_error(result);
            duckdb_destroy_result(&result);
            duckdb_destroy_extracted(&extracted);
            throw std::runtime_error(message);
        }
        last = materialize(result);
        duckdb_destroy_result(&result);
    }
    duckdb_destroy_extracted(&extracted);
    return last;
}

std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> split_statements(const std::string& sql) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        const size_t first = current.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const size_t last = current.find_last_not_of(" \t\r\n");
            out.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // Quoted text; a doubled quote stays inside.
            size_t j = i + 1;
            while (j < sql.size()) {
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) { j += 2; continue; }
                    break;
                }
                ++j;
            }
            current.append(sql, i, j - i + 1);
            i = j;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const size_t j = sql.find('\n', i);
            const size_t end = j == std::string::npos ? sql.size() : j;
            current.append(sql, i, end - i);
            i = end - 1;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const size_t j = sql.find("*/", i + 2);
            const size_t end = j == std::string::npos ? sql.size() : j + 2;
            current.append(sql, i, end - i);
            i = end - 1;
        } else if (c == '$') {
            // $tag$ ... $tag$
            size_t j = i + 1;
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
            if (j < sql.size() && sql[j] == '$') {
                const std::string tag = sql.substr(i, j - i + 1);
                const size_t close = sql.find(tag, j + 1);
                const size_t end = close == std::string::npos ? sql.size() : close + tag.size();
                current.append(sql, i, end - i);
                i = end - 1;
            } else {
                current += c;
            }
        } else if (c == ';') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return out;
}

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
    case DUCKDB_TYPE_DECIMAL: {
        return "DECIMAL(" + std::to_string(duckdb_decimal_width(type)) + "," +
               std::to_string(duckdb_decimal_scale(type)) + ")";
    }
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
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

Table materialize(duckdb_result& result) {
    Table t;
    const idx_t columns = duckdb_column_count(&result);
    for (idx_t c = 0; c < columns; ++c) {
        t.names.emplace_back(duckdb_column_name(&result, c));
        duckdb_logical_type type = duckdb_column_logical_type(&result, c);
        t.types.push_back(type_name(type));
        duckdb_destroy_logical_type(&type);
    }
    const idx_t rows = duckdb_row_count(&result);
    t.rows.reserve(rows);
    for (idx_t r = 0; r < rows; ++r) {
        std::vector<std::optional<std::string>> row;
        row.reserve(columns);
        for (idx_t c = 0; c < columns; ++c) {
            if (duckdb_value_is_null(&result, c, r)) {
                row.emplace_back(std::nullopt);
                continue;
            }
            char* text = duckdb_value_varchar(&result, c, r);
            row.emplace_back(text != nullptr ? std::string(text) : std::string());
            duckdb_free(text);
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

} // namespace tavix_host
