#pragma once
// tavix::client: ordinary SQL served from resident columns where the
// extension's rewrite can answer it, and by DuckDB itself everywhere else.
//
//   tavix::client::Client client(connection);       // tavix loaded on it
//   client.accelerate("sales");                      // uploads the table's columns
//   auto answer = client.run("SELECT city, sum(amount) FROM sales GROUP BY city");
//   answer.table.rows;  answer.report.path;  answer.report.reason;
//
// A statement the rewrite refuses, one that meets a changed table
// (TAVIX_STALE) or an ambiguous LIMIT (TAVIX_TIES), runs as written. DuckDB's
// C API only; a client is used by one thread at a time, like its connection.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/duckdb_calls.hpp"

namespace tavix::client {

struct Options {
    // The rewrite serves no statement for a session whose backend is the CPU,
    // where DuckDB itself is usually as fast. A client asked to accelerate a
    // table still does so there (the CPU backend answers from the resident
    // columns) unless this is false.
    bool accelerate_on_cpu = true;
    // The rewrite's row floor ("thresholds"."min_rows"); 0 sets none, as the
    // product's own contexts do.
    std::int64_t min_rows = 0;
};

enum class Path { Accelerated, Native };
const char* to_string(Path path);

// What happened to one statement.
struct Report {
    std::string statement;
    Path path = Path::Native;
    // "rewritten" when accelerated; otherwise why not: the rewrite's reason
    // word ("shape", "double", "collation", ...), or "stale", "ties",
    // "not_select", "no_accelerated_table", "several_statements",
    // "column_not_resident", "empty_table", "refresh_failed", "transaction",
    // "error".
    std::string reason;
    std::string detail;         // the rewrite's detail, or the error text
    std::string table;          // the accelerated table the statement read
    std::string rewritten_sql;  // the statement that ran, when accelerated
    std::string form;           // the rewrite's form when accelerated: "plain", "having", "topk"
    bool refreshed = false;     // the table was uploaded again first
    bool reused = false;        // the rewrite made for the same text before ran again, nothing it rests on changed
    std::vector<std::string> uploaded_lanes; // key-only lanes uploaded for it
    double prepare_ms = 0;      // serialising, looking up, rewriting (checking, when reused)
    double upload_ms = 0;       // refresh and key lanes
    double execute_ms = 0;      // running (a failed accelerated attempt and the fallback included)
    double total_ms = 0;
};

struct Answer {
    Table table;
    Report report;
};

struct Counters {
    std::uint64_t statements = 0, accelerated = 0, native = 0, refreshes = 0;
    std::map<std::string, std::uint64_t> native_by_reason; // adds up to `native`
};

// An accelerated table as the client keeps it.
struct AcceleratedTable {
    std::string name; // catalog.schema.table
    std::uint64_t rows = 0;
    std::vector<std::string> columns;   // held by the store
    std::vector<std::string> skipped;   // "name TYPE (why)"
    std::vector<std::string> key_lanes; // key-only lanes uploaded so far
    std::string state;                  // "fresh", "stale", "refresh due", "refresh failed"
};

class Client {
public:
    // Throws when tavix is not loaded on the connection. The connection must
    // outlive the client.
    explicit Client(duckdb_connection connection, Options options = {});
    // Drops the resident columns of the tables it accelerated.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Uploads every column of the table the store can hold (others are
    // skipped and listed) with its statistics and row count. Throws for a
    // table that does not exist, one already accelerated, one without a
    // column the store can hold, an upload that fails (the pool cap), or a
    // call inside an explicit transaction; tables accelerated before are kept
    // as they were.
    AcceleratedTable accelerate(const std::string& table);

    // Runs one statement, accelerated when it can be, else as written
    // (always as written inside an explicit transaction, which a failing
    // guard would abort; a text
    // of several statements runs them in order, as written, and answers with
    // the last one's rows). A statement that fails natively throws DuckDB's
    // message; its report is still counted and kept as last_report().
    Answer run(const std::string& sql);

    std::vector<AcceleratedTable> tables() const;
    const Counters& counters() const;
    const Report& last_report() const;
    // The backend named to the rewrite.
    const std::string& backend() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavix::client
