/*
 * Wraps DuckDB's C API so that results come back as tables of text and failures as
 * std::runtime_error. A Session opens a database and one connection, and its query and
 * execute_prepared both run on that connection, materialize the result and then destroy it.
 * Messages live in memory DuckDB owns, so they are copied before the handle holding them is
 * released and the exception thrown. The script splitter needs no session: it scans text once and
 * yields pieces that a caller can run one at a time.
 */
#include "duckdb_session.hpp"

#include "client/sql_text.hpp"

#include <cctype>

namespace tavix_host {

namespace {

// Frees the config when the Session constructor ends, including when it throws after a failed open
// or connect.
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
    // DuckDB takes this option only while opening; it cannot be switched on in a running database.
    duckdb_set_config(cfg.config, "allow_unsigned_extensions", "true");
    char* error = nullptr;
    if (duckdb_open_ext(path.empty() ? nullptr : path.c_str(), &database_, cfg.config, &error) ==
        DuckDBError) {
        std::string message = error != nullptr ? error : "duckdb_open_ext failed";
        duckdb_free(error);
        throw std::runtime_error(message);
    }
    if (duckdb_connect(database_, &connection_) == DuckDBError) {
        // The destructor does not run for a constructor that throws, so the open database is
        // closed here.
        duckdb_close(&database_);
        throw std::runtime_error("duckdb_connect failed");
    }
}

Session::~Session() {
    // The connection goes before the database it belongs to.
    duckdb_disconnect(&connection_);
    duckdb_close(&database_);
}

void Session::load_extension(const std::string& file) { query("LOAD " + sql_literal(file)); }

Table Session::query(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(connection_, sql.c_str(), &result) == DuckDBError) {
        std::string message = result_error(result);
        // A failed query still fills in a result that must be destroyed, after its message has
        // been copied.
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
    // Zero statements means either a parse error or text with nothing to run; only the error
    // message tells them apart.
    if (count == 0) {
        const char* e = duckdb_extract_statements_error(extracted);
        std::string message = e != nullptr ? e : "";
        duckdb_destroy_extracted(&extracted);
        if (message.empty()) return Table{}; // only comments or whitespace
        throw std::runtime_error(message);
    }
    Table last;
    // Each statement is prepared after the one before it has run, so "CREATE TABLE t(i INT);
    // SELECT * FROM t" works. Earlier tables are overwritten and the last is returned.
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

std::string sql_literal(const std::string& text) { return tavix::client::sql_literal(text); }

std::vector<ScriptItem> split_script(const std::string& sql, bool dot_commands) {
    std::vector<ScriptItem> out;
    std::string current;
    bool code = false;       // `current` holds more than white space and comments
    bool line_start = true;  // only white space since the last line break
    // Ends the piece being gathered. White space alone is dropped, but a piece of comments alone
    // is kept; execute_prepared answers that with an empty Table.
    auto flush = [&] {
        const size_t first = current.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const size_t last = current.find_last_not_of(" \t\r\n");
            out.push_back({false, current.substr(first, last - first + 1)});
        }
        current.clear();
        code = false;
    };
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        const bool at_line_start = line_start;
        line_start = c == '\n' || (line_start && (c == ' ' || c == '\t' || c == '\r'));
        // Without the test of `code`, a statement continued on a new line with ".5" would be cut
        // in two.
        if (c == '.' && dot_commands && at_line_start && !code) {
            // A command: the rest of the line, between statements only.
            flush();
            const size_t j = sql.find('\n', i);
            const size_t end = j == std::string::npos ? sql.size() : j;
            out.push_back({true, sql.substr(i, end - i)});
            // Stops one short so that ++i lands on the line break, which sets line_start for the
            // next line.
            i = end - 1;
        } else if (c == '\'' || c == '"') {
            // Quoted text; a doubled quote stays inside.
            size_t j = i + 1;
            while (j < sql.size()) {
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) { j += 2; continue; }
                    break;
                }
                ++j;
            }
            // An unclosed quote leaves j at the end of the text; append clips the count and the
            // loop ends.
            current.append(sql, i, j - i + 1);
            code = true;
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
            // A "$" with no second "$" after the tag characters, such as the parameter $1, is
            // ordinary text.
            if (j < sql.size() && sql[j] == '$') {
                const std::string tag = sql.substr(i, j - i + 1);
                // Only the whole tag closes the string: in "$a$x;y$a$" the tag is "$a$", close is
                // 6 and end is 9, so the semicolon does not split.
                const size_t close = sql.find(tag, j + 1);
                const size_t end = close == std::string::npos ? sql.size() : close + tag.size();
                current.append(sql, i, end - i);
                i = end - 1;
            } else {
                current += c;
            }
            code = true;
        } else if (c == ';') {
            flush();
        } else {
            current += c;
            code = code || !(c == ' ' || c == '\t' || c == '\r' || c == '\n');
        }
    }
    flush();
    return out;
}

std::vector<std::string> split_statements(const std::string& sql) {
    std::vector<std::string> out;
    // With dot commands off no item is a command, so the flag can be ignored.
    for (ScriptItem& item : split_script(sql, false)) out.push_back(std::move(item.text));
    return out;
}

std::string type_name(duckdb_logical_type type) { return tavix::client::type_name(type); }

Table materialize(duckdb_result& result) { return tavix::client::materialize(result); }

} // namespace tavix_host
