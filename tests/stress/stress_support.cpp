/*
 * Runs SQL against one in-memory DuckDB from several threads, compares answers and tallies the
 * results. run_watched marks a thread's slot busy around run_sql, which turns an exception into an
 * Outcome; the error text can then go to accepted_error, or the table to same_rows or same_table,
 * and the verdict to a Recorder. A Recorder guards its maps with a mutex, while InFlight relies on
 * atomics and fixed buffers so that a signal handler can read it. A thread must take its slot with
 * add before it calls begin.
 */
#include "stress_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "client/sql_text.hpp"

namespace tavix::stress {

namespace {

// Milliseconds on the steady clock: only the difference of two readings means anything, and
// changes to the system time do not disturb it.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Numbers DuckDB and tavix may round differently in the last bits: averages
// and DOUBLE sums. Integers and HUGEINTs never take this path.
bool fractional(const std::string& text) {
    // Plain words pass too, "red" for its e; same_cell turns them away later, when strtod does not
    // consume the whole text.
    return text.find_first_of(".eE") != std::string::npos || text.find("nan") != std::string::npos ||
           text.find("inf") != std::string::npos;
}

// NULL equals only NULL. Identical text is settled before any parsing, so the tolerance applies
// only to cells that are written differently.
bool same_cell(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    if (*a == *b) return true;
    // One fractional side is enough to go on, so "5" and "5.0" still compare as numbers, while "5"
    // and "6" stop here.
    if (!fractional(*a) && !fractional(*b)) return false;
    char* end_a = nullptr;
    char* end_b = nullptr;
    const double x = std::strtod(a->c_str(), &end_a);
    const double y = std::strtod(b->c_str(), &end_b);
    if (*end_a != 0 || *end_b != 0) return false;
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // Infinities must not reach the tolerance below: against a finite number both the difference
    // and the allowance would be infinite, and the two would pass as equal.
    if (std::isinf(x) || std::isinf(y)) return x == y;
    // The allowance is relative above 1 and a flat 1e-9 below it: near 1000000 a gap of 0.001
    // passes, near 0.001 only one of 0.000000001.
    return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// Cuts the text to fit and always ends it with a zero byte. The size must be at least 1, since
// size - 1 would wrap around at 0.
void copy_text(char* to, std::size_t size, const std::string& from) {
    const std::size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

void write_all(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        // write may take only part of the text, so the loop goes on from where it stopped; an
        // error ends it, as a dying process has nowhere to report one.
        const ssize_t n = ::write(2, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

Outcome run_sql(duckdb_connection connection, const std::string& sql) {
    Outcome o;
    try {
        o.table = tavix::client::query(connection, sql);
        o.ok = true;
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

Database::Database(const std::string& extension) {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) throw std::runtime_error("duckdb_create_config failed");
    // DuckDB refuses to load an unsigned extension unless this is set when the database is opened.
    duckdb_set_config(config, "allow_unsigned_extensions", "true");
    char* error = nullptr;
    const duckdb_state state = duckdb_open_ext(nullptr, &db_, config, &error);
    duckdb_destroy_config(&config);
    if (state == DuckDBError) {
        // The message is copied before duckdb_free releases the buffer it came from.
        std::string message = error != nullptr ? error : "duckdb_open_ext failed";
        duckdb_free(error);
        throw std::runtime_error(message);
    }
    // This connection is the first in the list, so it is also the one that first() hands out.
    duckdb_connection c = connect();
    Outcome o = run_sql(c, "LOAD " + tavix::client::sql_literal(extension));
    if (!o.ok) throw std::runtime_error("LOAD failed: " + o.error);
}

// Connections are closed before the database they belong to. No thread may still be using one at
// this point.
Database::~Database() {
    for (duckdb_connection& c : connections_) duckdb_disconnect(&c);
    duckdb_close(&db_);
}

duckdb_connection Database::connect() {
    duckdb_connection c = nullptr;
    if (duckdb_connect(db_, &c) == DuckDBError) throw std::runtime_error("duckdb_connect failed");
    // The lock covers only the list, which several threads may extend at once. The handle stays
    // owned by the Database, so callers must not disconnect it.
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(c);
    return c;
}

std::string accepted_error(const std::string& message) {
    // The order matters only for a message carrying two of them, such as the
    // finish of a session that is no longer open.
    static const char* const kAccepted[] = {
        "TAVIX_STALE: ",         "TAVIX_TIES: ",          "TAVIX_UPLOAD_DISCARDED: ", "TAVIX_UPLOAD_EMPTY: ",
        "no resident set named", "no resident column named", "no open upload session", "out of buffer memory",
    };
    for (const char* code : kAccepted)
        if (message.find(code) != std::string::npos) return code;
    return "";
}

// Unordered rows are compared as sorted copies, so duplicates count: two equal rows do not match
// one. The size checks come first because the loops index both sides with the same r and c.
bool same_rows(const Table& got, const Table& want, bool ordered) {
    if (got.rows.size() != want.rows.size()) return false;
    auto a = got.rows;
    auto b = want.rows;
    if (!ordered) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
    }
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) return false;
        for (std::size_t c = 0; c < a[r].size(); ++c)
            if (!same_cell(a[r][c], b[r][c])) return false;
    }
    return true;
}

bool same_table(const Table& got, const Table& want, bool ordered) {
    return got.names == want.names && got.types == want.types && same_rows(got, want, ordered);
}

std::string show(const Table& t, std::size_t max_rows) {
    std::ostringstream out;
    for (std::size_t c = 0; c < t.names.size(); ++c)
        out << (c ? " | " : "") << t.names[c] << (c < t.types.size() ? " " + t.types[c] : "");
    out << "\n";
    // Sorted so that two tables with the same rows read alike in a report, whatever order they
    // arrived in.
    auto rows = t.rows;
    std::sort(rows.begin(), rows.end());
    for (std::size_t r = 0; r < rows.size() && r < max_rows; ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) out << (c ? " | " : "") << rows[r][c].value_or("NULL");
        out << "\n";
    }
    if (rows.size() > max_rows) out << "... " << rows.size() << " rows (sorted)\n";
    if (rows.empty()) out << "(no rows)\n";
    return out.str();
}

std::string first_cell(const Table& t) {
    if (t.rows.empty() || t.rows[0].empty()) return "<none>";
    return t.rows[0][0].value_or("NULL");
}

void Recorder::checked(const std::string& family, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    checked_[family] += n;
}

void Recorder::accepted(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    ++errors_[code];
}

void Recorder::note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++notes_[what];
}

void Recorder::fail(const std::string& report) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first 20 reports are kept, but a later one is still printed and still sets the
    // flag. Printing at once, with a flush, gets the report out even if the process dies soon
    // after.
    if (failures_.size() < 20) failures_.push_back(report);
    failed_.store(true);
    std::fprintf(stderr, "\nSTRESS FAILURE\n%s\n", report.c_str());
    std::fflush(stderr);
}

std::uint64_t Recorder::checked_total() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t n = 0;
    for (const auto& [family, count] : checked_) n += count;
    return n;
}

std::uint64_t Recorder::checked_count(const std::string& family) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = checked_.find(family);
    // Looks the family up without operator[], which would add an entry and cannot be used on a
    // const map.
    return it == checked_.end() ? 0 : it->second;
}

void Recorder::print(std::FILE* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Summed here rather than through checked_total, which would lock the same non-recursive mutex
    // again and deadlock.
    std::uint64_t total = 0;
    for (const auto& [family, count] : checked_) total += count;
    std::fprintf(out, "statements checked: %llu\n", static_cast<unsigned long long>(total));
    for (const auto& [family, count] : checked_)
        std::fprintf(out, "  %-34s %8llu\n", family.c_str(), static_cast<unsigned long long>(count));
    std::fprintf(out, "accepted errors:\n");
    for (const auto& [code, count] : errors_)
        std::fprintf(out, "  %-34s %8llu\n", code.c_str(), static_cast<unsigned long long>(count));
    if (!notes_.empty()) std::fprintf(out, "other counts:\n");
    for (const auto& [what, count] : notes_)
        std::fprintf(out, "  %-34s %8llu\n", what.c_str(), static_cast<unsigned long long>(count));
    if (!failures_.empty()) std::fprintf(out, "failures: %zu (shown above as they happened)\n", failures_.size());
}

int InFlight::add(const std::string& worker) {
    // fetch_add gives each caller a different slot without a lock. Slots are never handed back, so
    // the 17th call aborts, even if earlier workers have finished.
    const int slot = used_.fetch_add(1);
    if (slot >= kSlots) {
        std::fprintf(stderr, "stress: more than %d workers\n", kSlots);
        std::abort();
    }
    copy_text(slots_[slot].worker, sizeof slots_[slot].worker, worker);
    return slot;
}

void InFlight::begin(int slot, const std::string& sql) {
    Slot& s = slots_[slot];
    // Busy goes down while the text and start time are replaced and comes up last. Raised earlier,
    // it could pair a new statement with the old start time and make overdue report it as hung.
    s.busy.store(false);
    copy_text(s.text, sizeof s.text, sql);
    s.since_ms.store(now_ms());
    s.busy.store(true);
}

void InFlight::end(int slot) { slots_[slot].busy.store(false); }

std::string InFlight::overdue(std::chrono::seconds limit) const {
    std::string out;
    const std::int64_t now = now_ms();
    // The second bound matters because used_ passes kSlots when add is called once too often, just
    // before it aborts.
    for (int i = 0; i < used_.load() && i < kSlots; ++i) {
        const Slot& s = slots_[i];
        if (s.busy.load() && now - s.since_ms.load() > limit.count() * 1000)
            out += std::string(s.worker) + " has run for " + std::to_string((now - s.since_ms.load()) / 1000) +
                   " s: " + s.text + "\n";
    }
    return out;
}

std::string InFlight::describe() const {
    std::string out;
    const std::int64_t now = now_ms();
    for (int i = 0; i < used_.load() && i < kSlots; ++i) {
        const Slot& s = slots_[i];
        out += std::string("  ") + s.worker + ": ";
        out += s.busy.load() ? "running for " + std::to_string(now - s.since_ms.load()) + " ms: " + s.text : "idle";
        out += "\n";
    }
    return out;
}

// Takes no lock and builds no std::string: the thread the signal interrupted may be inside the
// allocator, and waiting for it would hang the handler.
void InFlight::dump_from_signal(int sig) const {
    char line[96];
    std::snprintf(line, sizeof line, "\nstress: signal %d; statements running when the process died:\n", sig);
    write_all(line);
    for (int i = 0; i < used_.load() && i < kSlots; ++i) {
        const Slot& s = slots_[i];
        // end leaves the old text in place, so without this check finished statements would be
        // listed as running.
        if (!s.busy.load()) continue;
        write_all("  ");
        write_all(s.worker);
        write_all(": ");
        write_all(s.text);
        write_all("\n");
    }
}

// run_sql returns a statement's error in the Outcome instead of throwing it, so end is reached
// after a failed statement too and the slot does not stay busy.
Outcome run_watched(InFlight& flight, int slot, duckdb_connection connection, const std::string& sql) {
    flight.begin(slot, sql);
    Outcome o = run_sql(connection, sql);
    flight.end(slot);
    return o;
}

} // namespace tavix::stress
