#pragma once
// Pieces every thread of the stress program shares: running a statement and
// keeping its error, telling the errors a racing statement may meet from all
// others, comparing answers, counting what was checked, and knowing which
// statement each thread is running (for a hang or a crash report).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/duckdb_calls.hpp"

namespace tavix::stress {

using Table = tavix::client::Table;
using Clock = std::chrono::steady_clock;

struct Outcome {
    bool ok = false;
    Table table;
    std::string error;
};

Outcome run_sql(duckdb_connection connection, const std::string& sql);

// An in-memory database with the extension loaded, and connections to it
// that live as long as it does.
class Database {
public:
    explicit Database(const std::string& extension);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    duckdb_connection connect();
    duckdb_connection first() const { return connections_.front(); }

private:
    duckdb_database db_ = nullptr;
    std::mutex mu_;
    std::vector<duckdb_connection> connections_;
};

// The code of an error that a statement may meet while other connections
// upload, drop and invalidate what it reads (the pool cap included); empty
// for every other error, which is a fault.
std::string accepted_error(const std::string& message);

// Whether two answers hold the same rows (in order when `ordered`): integers
// and text exactly, numbers with a fraction within 1e-9 relative.
bool same_rows(const Table& got, const Table& want, bool ordered);
// Rows, column names and types alike.
bool same_table(const Table& got, const Table& want, bool ordered);
// A table as text for a failure report, at most `max_rows` rows.
std::string show(const Table& t, std::size_t max_rows = 16);
// The first cell ("NULL" for NULL, "<none>" without rows).
std::string first_cell(const Table& t);

// Counts of what was checked and which accepted errors were met; the
// failures with everything needed to reproduce them.
class Recorder {
public:
    void checked(const std::string& family, std::uint64_t n = 1);
    void accepted(const std::string& code);
    void note(const std::string& what); // a count that is neither a check nor an error
    void fail(const std::string& report);
    bool failed() const { return failed_.load(); }
    std::uint64_t checked_total() const;
    std::uint64_t checked_count(const std::string& family) const;
    void print(std::FILE* out) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t> checked_, errors_, notes_;
    std::vector<std::string> failures_;
    std::atomic<bool> failed_{false};
};

// One slot per thread: the statement it is running and since when. The text
// is kept in a fixed buffer so that a signal handler can print it.
class InFlight {
public:
    static constexpr int kSlots = 16;
    int add(const std::string& worker);
    void begin(int slot, const std::string& sql);
    void end(int slot);
    // Statements running for longer than `limit`, one per line; empty when none.
    std::string overdue(std::chrono::seconds limit) const;
    std::string describe() const;
    // Writes every running statement to standard error with write(2) only.
    void dump_from_signal(int sig) const;

private:
    struct Slot {
        char worker[32] = {};
        char text[1024] = {};
        std::atomic<bool> busy{false};
        std::atomic<std::int64_t> since_ms{0};
    };
    Slot slots_[kSlots];
    std::atomic<int> used_{0};
};

// A statement run by a worker, with its slot kept up to date.
Outcome run_watched(InFlight& flight, int slot, duckdb_connection connection, const std::string& sql);

} // namespace tavix::stress
