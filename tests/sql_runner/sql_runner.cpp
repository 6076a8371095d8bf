// Runs .test files against a real in-process DuckDB with the built extension
// loaded. The format follows DuckDB's sqllogictest files:
//
//   # a comment
//   statement ok
//   <sql, up to a blank line>
//
//   statement error
//   <sql>
//   ----
//   <text the error message must contain; optional>
//
//   query <column letters> [rowsort]
//   <sql>
//   ----
//   <one line per row; columns separated by tabs, or by single spaces when
//    the line has no tab; NULL for NULL>
//
//   onlyif metal | skipif metal   (or cpu), on the line before a record:
//   the record runs only on, or not on, a build whose default backend that is
//   (as gpu_build_info reports it). Where the backends store columns
//   differently, a file states both answers this way.
//
// Each file gets a fresh in-memory database. The run ends with the line
// "N passed, M failed".
//
// usage: tavix_sql_runner --extension FILE [--duckdb VERSION] TEST...
// With --duckdb, a file fails unless the host reports that version (as
// "v" VERSION): the test names which DuckDB it means to run in.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "duckdb_session.hpp"

namespace {

struct Record {
    enum class Kind { StatementOk, StatementError, Query } kind;
    int line = 0;
    bool rowsort = false;
    std::string sql;
    std::vector<std::string> expected;
    std::string onlyif, skipif;
};

std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

std::vector<Record> parse(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(trim_right(l));

    std::vector<Record> records;
    size_t i = 0;
    while (i < lines.size()) {
        const std::string& head = lines[i];
        if (head.empty() || head[0] == '#') {
            ++i;
            continue;
        }
        Record r;
        while (lines[i].rfind("onlyif ", 0) == 0 || lines[i].rfind("skipif ", 0) == 0) {
            (lines[i][0] == 'o' ? r.onlyif : r.skipif) = lines[i].substr(7);
            if (++i >= lines.size()) throw std::runtime_error(path + ": condition without a record");
        }
        const std::string& line = lines[i];
        r.line = static_cast<int>(i + 1);
        std::istringstream words(line);
        std::string w1, w2, w3;
        words >> w1 >> w2 >> w3;
        if (w1 == "statement" && w2 == "ok") {
            r.kind = Record::Kind::StatementOk;
        } else if (w1 == "statement" && w2 == "error") {
            r.kind = Record::Kind::StatementError;
        } else if (w1 == "query") {
            r.kind = Record::Kind::Query;
            r.rowsort = w3 == "rowsort";
        } else {
            throw std::runtime_error(path + ":" + std::to_string(i + 1) + ": unknown record '" + line + "'");
        }
        ++i;
        while (i < lines.size() && !lines[i].empty() && lines[i] != "----") {
            r.sql += lines[i] + "\n";
            ++i;
        }
        if (i < lines.size() && lines[i] == "----") {
            ++i;
            while (i < lines.size() && !lines[i].empty()) r.expected.push_back(lines[i++]);
        }
        if (r.sql.empty())
            throw std::runtime_error(path + ":" + std::to_string(r.line) + ": record without SQL");
        records.push_back(std::move(r));
    }
    return records;
}

std::string render(const std::vector<std::optional<std::string>>& row, char sep) {
    std::string out;
    for (size_t c = 0; c < row.size(); ++c) {
        if (c) out += sep;
        out += row[c] ? *row[c] : "NULL";
    }
    return out;
}

// Compares the rows; on mismatch returns a description.
std::string compare(const Record& r, const tavix_host::Table& t) {
    std::vector<std::string> actual, expected;
    const size_t n = std::max(t.rows.size(), r.expected.size());
    for (size_t k = 0; k < n; ++k) {
        const std::string* exp = k < r.expected.size() ? &r.expected[k] : nullptr;
        const char sep = exp != nullptr && exp->find('\t') == std::string::npos ? ' ' : '\t';
        if (k < t.rows.size()) actual.push_back(render(t.rows[k], sep));
        if (exp != nullptr) expected.push_back(*exp);
    }
    if (r.rowsort) {
        std::sort(actual.begin(), actual.end());
        std::sort(expected.begin(), expected.end());
    }
    if (actual == expected) return "";
    std::string msg = "expected:\n";
    for (const auto& e : expected) msg += "  " + e + "\n";
    msg += "actual:\n";
    for (const auto& a : actual) msg += "  " + a + "\n";
    return msg;
}

} // namespace

int main(int argc, char** argv) {
    std::string extension, duckdb_version;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--extension" && i + 1 < argc) {
            extension = argv[++i];
        } else if (arg == "--duckdb" && i + 1 < argc) {
            duckdb_version = argv[++i];
        } else {
            files.push_back(arg);
        }
    }
    if (extension.empty() || files.empty()) {
        std::cerr << "usage: tavix_sql_runner --extension FILE [--duckdb VERSION] TEST...\n";
        return 2;
    }

    int passed = 0, failed = 0;
    for (const std::string& file : files) {
        try {
            const std::vector<Record> records = parse(file);
            tavix_host::Session session;
            if (!duckdb_version.empty()) {
                const std::string host = session.query("SELECT version()").rows.at(0).at(0).value_or("");
                if (host != "v" + duckdb_version)
                    throw std::runtime_error("the host is DuckDB " + host + ", not v" + duckdb_version);
            }
            session.load_extension(extension);
            const tavix_host::Table info = session.query("SELECT gpu_build_info()");
            const std::string backend =
                info.rows.at(0).at(0)->find(" runtime=metal") != std::string::npos ? "metal" : "cpu";
            for (const Record& r : records) {
                if ((!r.onlyif.empty() && r.onlyif != backend) || r.skipif == backend) continue;
                const std::string where = file + ":" + std::to_string(r.line);
                std::string failure;
                try {
                    tavix_host::Table t = session.query(r.sql);
                    if (r.kind == Record::Kind::StatementError)
                        failure = "statement succeeded but an error was expected";
                    else if (r.kind == Record::Kind::Query)
                        failure = compare(r, t);
                } catch (const std::exception& e) {
                    const std::string message = e.what();
                    if (r.kind != Record::Kind::StatementError) {
                        failure = "unexpected error: " + message;
                    } else if (!r.expected.empty()) {
                        std::string want;
                        for (size_t k = 0; k < r.expected.size(); ++k) want += (k ? "\n" : "") + r.expected[k];
                        if (message.find(want) == std::string::npos)
                            failure = "error message\n  " + message + "\ndoes not contain\n  " + want;
                    }
                }
                if (failure.empty()) {
                    ++passed;
                } else {
                    ++failed;
                    std::cerr << "FAIL " << where << "\n" << r.sql << failure << "\n\n";
                }
            }
        } catch (const std::exception& e) {
            ++failed;
            std::cerr << "FAIL " << file << ": " << e.what() << "\n";
        }
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
