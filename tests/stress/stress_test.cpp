// Several connections on one in-process DuckDB at once, with the tavix
// extension loaded: uploaders (every upload kind and sessions) onto a few
// shared names, queriers of every family, a thread that invalidates, drops
// and lists, two clients whose statements go through the rewrite, and a
// connection that changes a table all along. Every answer is judged (see
// stress_workload.hpp for how); any other answer, any error outside the few
// a race may cause, a crash or a hang fails the run with the statement. At
// the end every upload-pool byte must be back: with all connections idle, an
// upload of exactly the pool's cap fits and one value more is refused.
//
//   tavix_stress --extension FILE [--seconds N] [--seed N] [--queriers N] [--quick-setup]
// The pool cap comes from TAVIX_UPLOAD_POOL_MAX_MB (8 when unset).

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "client/client.hpp"
#include "client/sql_text.hpp"
#include "stress_support.hpp"
#include "stress_workload.hpp"

namespace tavix::stress {
namespace {

// Also handed to build_workload. Owners count from 1 to this number, and owner 1 is the uploader
// that builds sets from the changing table.
constexpr int kUploaders = 2;

// ---------------------------------------------------------------------------
// Versions of the changing table and the answers computed for each.

class Versions {
public:
    using Answers = std::vector<Table>;

    // The answers are moved into their shared object before the lock is taken, so readers wait
    // only for the map assignment. The mutator calls this before it raises started, so whoever
    // reads a version number from started or done finds its answers here.
    void put(std::int64_t v, Answers answers) {
        auto shared = std::make_shared<const Answers>(std::move(answers));
        std::unique_lock<std::shared_mutex> lock(mu_);
        answers_[v] = std::move(shared);
    }
    // Hands out shared ownership, so a caller can go on comparing tables after the lock is
    // released. A version that was never put gives null.
    std::shared_ptr<const Answers> get(std::int64_t v) const {
        std::shared_lock<std::shared_mutex> lock(mu_);
        auto it = answers_.find(v);
        return it == answers_.end() ? nullptr : it->second;
    }
    // Committing: bumped before COMMIT. Done: after it returned. A snapshot
    // taken after reading done() sees at least that version; one taken
    // before reading started() sees at most that one.
    std::atomic<std::int64_t> started{0}, done{0};

private:
    mutable std::shared_mutex mu_;
    // Nothing is erased: a client's store may still hold an old version, and its answers are
    // needed to judge it.
    std::map<std::int64_t, std::shared_ptr<const Answers>> answers_;
};

using Range = std::pair<std::int64_t, std::int64_t>;

// The uploads of one name built from the changing table (one uploader runs
// them, one after the other), to know which versions its set may hold.
class History {
public:
    // The returned index stays valid as an id because uploads_ only grows. vb is the value of done
    // read before the statement was sent, the oldest version the upload can have read.
    int begin(std::uint64_t tick, std::int64_t vb) {
        std::lock_guard<std::mutex> lock(mu_);
        uploads_.push_back({tick, kRunning, vb, 0, false, false});
        return static_cast<int>(uploads_.size() - 1);
    }
    // ve is the value of started read after the statement returned, so [vb, ve] encloses the
    // version the upload read. Until this call the entry counts as running, even if the statement
    // has already returned.
    void end(int id, std::uint64_t tick, std::int64_t ve, bool ok) {
        std::lock_guard<std::mutex> lock(mu_);
        Upload& u = uploads_[static_cast<std::size_t>(id)];
        u.end = tick;
        u.ve = ve;
        u.ok = ok;
        u.done = true;
    }
    // A query that ran between ticks qs and qe met the set of the last
    // upload that had succeeded before it began, or of one running at the
    // same time. A running upload read at most version `now`.
    std::vector<Range> ranges(std::uint64_t qs, std::uint64_t qe, std::int64_t now) const {
        // Ticks come from one counter and are unique, so an upload's end never equals qs. An
        // upload therefore enters through the first loop (end < qs) or the second (end > qs), not
        // through both.
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Range> out;
        // Uploads of a name run one after the other, so the first hit from the back is the latest
        // success. With successes ended at ticks 5 and 9 and a query begun at 12, only the one of
        // tick 9 counts: it replaced the other.
        for (std::size_t i = uploads_.size(); i-- > 0;) {
            const Upload& u = uploads_[i];
            if (u.done && u.ok && u.end < qs) {
                out.push_back({u.vb, u.ve});
                break;
            }
        }
        for (const Upload& u : uploads_) {
            // A failed upload adds no candidate versions. What the query met is then explained by
            // an earlier success or by another upload that overlapped it.
            if (u.done && !u.ok) continue;
            // An upload from tick 8 to 14 overlaps a query from 10 to 12, since 8 < 12 and 14 >
            // 10. While it is running ve is still 0, so `now` stands in as the upper bound.
            if (u.start < qe && (!u.done || u.end > qs)) out.push_back({u.vb, u.done ? u.ve : now});
        }
        return out;
    }

private:
    // A placeholder for the end of a running upload. The decisions in ranges() go by `done`, not
    // by this value.
    static constexpr std::uint64_t kRunning = ~std::uint64_t{0};
    struct Upload {
        std::uint64_t start, end;
        std::int64_t vb, ve;
        bool ok, done;
    };
    mutable std::mutex mu_;
    std::vector<Upload> uploads_;
};

// ---------------------------------------------------------------------------
// What every thread shares.

struct Shared {
    Workload w;
    Recorder rec;
    InFlight flight;
    Versions versions;
    // Filled before the workers start and only looked up afterwards, so the map itself needs no
    // lock; each History has its own.
    std::map<int, std::unique_ptr<History>> history; // per name built from the changing table
    // A logical clock for ordering queries against uploads. A tick taken before a statement is
    // sent and one taken after it returned enclose it.
    std::atomic<std::uint64_t> tick{1};
    // Set once the running time is over. Workers test it between rounds, so a statement under way
    // is finished and judged first.
    std::atomic<bool> stop{false};
    std::uint64_t seed = 0;
    // A running average of how long a query over a set takes: the
    // invalidating thread waits a few of them between its strikes, so that
    // on a slow device (or under a sanitizer) queries still meet their sets.
    std::atomic<std::int64_t> query_us{1000};
};

// A moving average with weight 1/8: from 1000 us, a query of 1800 us moves it to 1000 + 800 / 8 =
// 1100. Integer division leaves it alone for differences under 8 us. It only sets how long threads
// sleep; no judgement depends on it.
void note_query_time(Shared& sh, Clock::time_point start) {
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const std::int64_t avg = sh.query_us.load();
    sh.query_us.store(avg + (us - avg) / 8);
}

// Returns the value before the increment, so no two callers get the same tick.
std::uint64_t next_tick(Shared& sh) { return sh.tick.fetch_add(1); }

// An index from 0 to n - 1. n must not be 0, since the remainder would then be undefined; callers
// with a list that may be empty test it first.
int pick(std::mt19937_64& rng, std::size_t n) { return static_cast<int>(rng() % n); }

// The failure text: the statement, what came back, what was expected.
std::string report(const std::string& sql, const Outcome& o, const std::string& expected) {
    std::string s = "statement: " + sql + "\n";
    s += o.ok ? "answer:\n" + show(o.table) : "error: " + o.error + "\n";
    return s + "expected:\n" + expected;
}

// An error: counted when a race may cause it, a failure otherwise.
void judge_error(Shared& sh, const std::string& sql, const Outcome& o, const std::string& expected) {
    // An empty code means that no race explains this error. Any other code is the key under which
    // the accepted error is counted.
    const std::string code = accepted_error(o.error);
    if (code.empty())
        sh.rec.fail(report(sql, o, expected + "(or one of the errors a race may cause)\n"));
    else
        sh.rec.accepted(code);
}

// Versions in the ranges whose answer in `slot` equals `got`.
bool some_version_matches(Shared& sh, const std::vector<Range>& ranges, int slot, const Table& got, bool ordered,
                          bool with_types, std::string& tried) {
    // Ranges may overlap, and a version is compared once only: [3, 5] and [4, 6] are tried as 5,
    // 4, 3 and then 6. This also keeps repeats out of the failure text.
    std::vector<std::int64_t> seen;
    for (const auto& [lo, hi] : ranges)
        for (std::int64_t v = hi; v >= lo; --v) {
            if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
            seen.push_back(v);
            auto answers = sh.versions.get(v);
            // A version with no stored answers cannot be matched and is passed over, without an
            // entry in `tried`.
            if (!answers) continue;
            const Table& want = (*answers)[static_cast<std::size_t>(slot)];
            // Statements through a client are judged by same_table, probes over uploaded sets by
            // same_rows; with_types chooses between them.
            if (with_types ? same_table(got, want, ordered) : same_rows(got, want, ordered)) return true;
            // The size is tested before appending, so the text may pass 4000 characters by one
            // version's table. The limit cuts the report only; the search goes on over the
            // remaining versions.
            if (tried.size() < 4000) tried += "version " + std::to_string(v) + ":\n" + show(want, 8);
        }
    // `tried` is still empty only when no version in the ranges had answers to compare. An answer
    // came back all the same, so the set existed when nothing could have built it.
    if (tried.empty()) tried = "(no version could have been uploaded: the set should not exist)\n";
    return false;
}

std::string ranges_text(const std::vector<Range>& ranges) {
    std::string s;
    for (const auto& [lo, hi] : ranges) {
        // Keeps the message readable when a client's answer allows many single-version ranges.
        if (s.size() > 300) {
            s += "...";
            break;
        }
        s += '[';
        s += std::to_string(lo);
        s += ", ";
        s += std::to_string(hi);
        s += "] ";
    }
    return s;
}

// Judges the answer of a probe over fixed or segmented data.
void judge_probe(Shared& sh, const Probe& p, const Outcome& o) {
    // p.expected holds one table per dataset the name may be built from: index 0 the whole data,
    // the later ones a single segment each. A name with fixed data has one entry and needs no
    // labels in the text.
    const Template& t = sh.w.templates[static_cast<std::size_t>(p.tmpl)];
    std::string expected;
    for (std::size_t v = 0; v < p.expected.size(); ++v)
        expected += (p.expected.size() > 1 ? sh.w.names[p.name].variants[v].label + ":\n" : "") + show(p.expected[v]);
    if (!o.ok) return judge_error(sh, p.sql, o, expected);
    for (std::size_t v = 0; v < p.expected.size(); ++v) {
        // The first match decides, and the whole data is tried first. An answer that fits both the
        // whole and a segment is therefore not noted as a segment.
        if (!same_rows(o.table, p.expected[v], t.ordered)) continue;
        // A session invalidated while open lets its later segments publish themselves.
        if (v > 0) sh.rec.note("session name answered with one segment");
        return sh.rec.checked(t.family);
    }
    sh.rec.fail(report(p.sql, o, expected));
}

// The row count an upload returned, against the rows its data holds.
void judge_upload(Shared& sh, const std::string& family, const std::string& sql, const Outcome& o,
                  const std::string& rows) {
    // Counts are compared as text, the first cell against `rows`. This also serves
    // gpu_upload_finish, which returns the row count of the set it publishes.
    if (!o.ok) return judge_error(sh, sql, o, rows + "\n");
    if (first_cell(o.table) != rows) return sh.rec.fail(report(sql, o, rows + "\n"));
    sh.rec.checked(family);
}

// ---------------------------------------------------------------------------
// Listings: what gpu_residents() and gpu_store_columns() show must fit.

void check_residents(Shared& sh, duckdb_connection c, int slot) {
    // The listing is taken while other threads upload and drop, so which sets appear is not
    // judged. What is judged is that a listed set has the right kind, a known state and counts
    // that its data can give.
    const std::string sql = "SELECT name, kind, rows, rows_seen, state FROM gpu_residents()";
    const Outcome o = run_watched(sh.flight, slot, c, sql);
    if (!o.ok) return judge_error(sh, sql, o, "a listing\n");
    for (const auto& row : o.table.rows) {
        const std::string name = row.at(0).value_or("");
        const int i = sh.w.name_index(name);
        if (i < 0) continue; // the clients' views and sets
        const NameDef& n = sh.w.names[static_cast<std::size_t>(i)];
        const std::string state = row.at(4).value_or("");
        std::string problem;
        if (row.at(1).value_or("") != n.listed_kind) problem = "kind should be " + n.listed_kind;
        if (state != "ready" && state != "uploaded" && state != "stale") problem = "unknown state";
        // Sets built from the changing table are left out because their row counts move with its
        // versions. A problem already found is kept, not replaced by one about the counts.
        if (n.data != Data::Versions && problem.empty()) {
            bool fits = false;
            // One pair of counts per dataset, and one that fits is enough: a session name may hold
            // the whole data or one segment. A seen count of NULL in the workload means that
            // rows_seen is not compared.
            for (const auto& [held, seen] : sh.w.counts[static_cast<std::size_t>(i)])
                fits = fits || (row.at(2).value_or("") == held && (seen == "NULL" || row.at(3).value_or("") == seen));
            if (!fits) {
                problem = "rows/rows_seen fit no data it can be built from:";
                for (const auto& [held, seen] : sh.w.counts[static_cast<std::size_t>(i)])
                    problem += " " + held + "/" + seen;
            }
        }
        if (!problem.empty()) return sh.rec.fail(report(sql, o, "set '" + name + "': " + problem + "\n"));
    }
    sh.rec.checked("list.gpu_residents");
}

void check_store_columns(Shared& sh, duckdb_connection c, int slot) {
    const std::string sql = "SELECT store, \"column\", rows FROM gpu_store_columns()";
    const Outcome o = run_watched(sh.flight, slot, c, sql);
    if (!o.ok) return judge_error(sh, sql, o, "a listing\n");
    // Stores that match none of the three cases below pass without a check.
    for (const auto& row : o.table.rows) {
        const std::string store = row.at(0).value_or("");
        const std::string column = row.at(1).value_or("");
        const std::string rows = row.at(2).value_or("");
        std::string problem;
        if (store == sh.w.shared_store_key) {
            if (column != "k" && column != "v" && column != "i0" && column != "d" && column != "s") problem = "unknown column";
            // Assigned after the column test, so a wrong row count is the problem reported when
            // both are wrong.
            if (rows != "3000") problem = "rows should be 3000";
        } else if (std::find(sh.w.session_store_keys.begin(), sh.w.session_store_keys.end(), store) !=
                   sh.w.session_store_keys.end()) {
            if (column != "k" && column != "v") problem = "unknown column";
            // A session store may hold the whole table or one segment. Segments are half-open, so
            // one from lo to hi has hi - lo rows: 1000 to 2500 would give 1500.
            bool fits = rows == "3000";
            for (const auto& [lo, hi] : sh.w.segments) fits = fits || rows == std::to_string(hi - lo);
            if (!fits) problem = "rows fit neither the table nor a segment";
        } else if (store.rfind("tavix:v1:memory:main:src_a:", 0) == 0) {
            // rfind with position 0 tests whether the key starts with the prefix. What follows the
            // prefix is not looked at.
            if (rows != "3000") problem = "the client's store of src_a should hold 3000 rows";
        }
        if (!problem.empty())
            return sh.rec.fail(report(sql, o, "store '" + store + "' column '" + column + "': " + problem + "\n"));
    }
    sh.rec.checked("list.gpu_store_columns");
}

// ---------------------------------------------------------------------------
// Queriers.

void run_probe(Shared& sh, duckdb_connection c, int slot, const Probe& p) {
    const NameDef& n = sh.w.names[static_cast<std::size_t>(p.name)];
    if (n.data != Data::Versions) {
        const auto start = Clock::now();
        const Outcome o = run_watched(sh.flight, slot, c, p.sql);
        // Only answered queries enter the average, so that refusals which return at once do not
        // shorten the sleeps that depend on it.
        if (o.ok) note_query_time(sh, start);
        return judge_probe(sh, p, o);
    }
    const Template& t = sh.w.templates[static_cast<std::size_t>(p.tmpl)];
    // Taken before the statement is sent. An upload that ended before this tick was complete when
    // the query began, so the query cannot have met anything older than the last such success.
    const std::uint64_t qs = next_tick(sh);
    const Outcome o = run_watched(sh.flight, slot, c, p.sql);
    const std::uint64_t qe = next_tick(sh);
    // started is read after the query returned. The mutator raises it before COMMIT, so a running
    // upload whose set the query met cannot have read a version above this value.
    const auto ranges = sh.history.at(p.name)->ranges(qs, qe, sh.versions.started.load());
    if (!o.ok) return judge_error(sh, p.sql, o, "an answer of a version in " + ranges_text(ranges) + "\n");
    std::string tried;
    // The set is right if it equals the table at any one version in the ranges. An answer that
    // mixes rows of two versions matches none and fails, unless it happens to equal a version's
    // answer.
    if (some_version_matches(sh, ranges, p.slot, o.table, t.ordered, false, tried)) return sh.rec.checked(t.family + ".changing");
    sh.rec.fail(report(p.sql, o, "the answer of a version in " + ranges_text(ranges) + ":\n" + tried));
}

void querier(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed) {
    // Each worker has its own generator, so the choices of a worker follow from its seed alone.
    // How the threads interleave is still up to the scheduler.
    std::mt19937_64 rng(seed);
    // A failure recorded by any thread ends the loops of all of them, so the run stops at about
    // the first wrong answer.
    while (!sh.stop.load() && !sh.rec.failed()) {
        // Of 100 rounds about 90 are probes, 5 list the sets and 5 list the store columns.
        const int r = pick(rng, 100);
        if (r < 90)
            run_probe(sh, c, slot, sh.w.probes[static_cast<std::size_t>(pick(rng, sh.w.probes.size()))]);
        else if (r < 95)
            check_residents(sh, c, slot);
        else
            check_store_columns(sh, c, slot);
    }
}

// ---------------------------------------------------------------------------
// Uploaders.

const std::string& held_rows(Shared& sh, int name, std::size_t variant) {
    // counts holds pairs of rows held and rows seen for each dataset of a name; an upload returns
    // the first of the pair. Variant 0 is the whole data.
    return sh.w.counts[static_cast<std::size_t>(name)][variant].first;
}

void upload_fixed(Shared& sh, duckdb_connection c, int slot, std::mt19937_64& rng) {
    // A name is entered as many times as its weight. With three ordinary names and st:big the list
    // has 3 * 4 + 1 = 13 entries, so st:big is drawn once in 13 times.
    std::vector<int> candidates;
    for (std::size_t i = 0; i < sh.w.names.size(); ++i) {
        const NameDef& n = sh.w.names[i];
        // Names without an upload statement and the materialized set have no place here; the
        // latter has its own statement, run by materialize().
        if (n.data != Data::Fixed || n.upload.empty() || n.kind == Mat) continue;
        // The large one fills a good part of the pool: less often.
        for (int k = 0; k < (n.name == "st:big" ? 1 : 4); ++k) candidates.push_back(static_cast<int>(i));
    }
    const int i = candidates[static_cast<std::size_t>(pick(rng, candidates.size()))];
    const NameDef& n = sh.w.names[static_cast<std::size_t>(i)];
    const std::string sql = upload_sql(n, n.variants[0]);
    judge_upload(sh, n.upload_family, sql, run_watched(sh.flight, slot, c, sql), held_rows(sh, i, 0));
}

void upload_store(Shared& sh, duckdb_connection c, int slot, std::mt19937_64& rng) {
    const StoreUpload& u = sh.w.store_uploads[static_cast<std::size_t>(pick(rng, sh.w.store_uploads.size()))];
    // The expected count is the same for every store upload in the list, whichever of them is
    // drawn.
    judge_upload(sh, u.family, u.sql, run_watched(sh.flight, slot, c, u.sql), "3000");
}

void materialize(Shared& sh, duckdb_connection c, int slot) {
    const int i = sh.w.name_index("st:mat");
    judge_upload(sh, "join.materialize", sh.w.materialize, run_watched(sh.flight, slot, c, sh.w.materialize),
                 held_rows(sh, i, 0));
}

// One session over the three segments: finished, or aborted on the way. A
// segment that fails leaves a session that would publish a mix, so it is
// aborted then.
void session(Shared& sh, duckdb_connection c, int slot, std::mt19937_64& rng, int owner) {
    // An uploader opens sessions only on names it owns. Two uploaders thus cannot mix segments in
    // one session or finish each other's, and the expected row counts hold.
    std::vector<int> mine;
    for (std::size_t i = 0; i < sh.w.names.size(); ++i)
        if (sh.w.names[i].data == Data::Segments && sh.w.names[i].owner == owner) mine.push_back(static_cast<int>(i));
    const int i = mine[static_cast<std::size_t>(pick(rng, mine.size()))];
    const NameDef& n = sh.w.names[static_cast<std::size_t>(i)];
    const std::string name = tavix::client::sql_literal(n.target);

    const std::string begin = "SELECT gpu_upload_begin(" + name + ")";
    const Outcome b = run_watched(sh.flight, slot, c, begin);
    if (!b.ok) return judge_error(sh, begin, b, "true\n");
    // Only true is right here: the name belongs to this thread, which finishes or aborts its
    // session before it begins another.
    if (first_cell(b.table) != "true") return sh.rec.fail(report(begin, b, "true\n"));
    sh.rec.checked("session.begin");

    // One session in five is given up after segment index 0, 1 or 2. With the value 1 the loop
    // ends after s = 2, since s - 1 equals it; with 2 all three segments are uploaded and still
    // not finished. -1 matches no segment.
    const int abort_after = pick(rng, 5) == 0 ? pick(rng, 3) : -1;
    bool complete = true;
    // Starts at 1 because variant 0 is the whole data, which a session puts together from the
    // segments in the later variants.
    for (std::size_t s = 1; s < n.variants.size() && complete; ++s) {
        const std::string sql = upload_sql(n, n.variants[s]);
        const Outcome o = run_watched(sh.flight, slot, c, sql);
        judge_upload(sh, n.upload_family, sql, o, held_rows(sh, i, s));
        complete = o.ok && static_cast<int>(s) - 1 != abort_after;
        // Asked after about every fourth segment, also after the one that ends the loop. The set
        // may be invalidated at any time, so only the start of the status object is checked, not
        // whether it says open.
        if (pick(rng, 4) == 0) {
            const std::string status = "SELECT gpu_upload_status(" + name + ")";
            const Outcome st = run_watched(sh.flight, slot, c, status);
            if (!st.ok) {
                judge_error(sh, status, st, "a status\n");
            } else if (first_cell(st.table).rfind("{\"open\":", 0) != 0) {
                sh.rec.fail(report(status, st, "a status object\n"));
            } else {
                sh.rec.checked("session.status");
            }
        }
    }
    if (!complete) {
        const std::string abort = "SELECT gpu_upload_abort(" + name + ")";
        const Outcome a = run_watched(sh.flight, slot, c, abort);
        if (!a.ok) return judge_error(sh, abort, a, "true or false\n");
        const std::string v = first_cell(a.table);
        // Both answers are right: the invalidating thread may have closed the session before the
        // abort got there.
        if (v != "true" && v != "false") return sh.rec.fail(report(abort, a, "true or false\n"));
        return sh.rec.checked("session.abort");
    }
    const std::string finish = "SELECT gpu_upload_finish(" + name + ")";
    // A finished session must hold the rows of all segments together, which is the count of
    // variant 0.
    judge_upload(sh, "session.finish", finish, run_watched(sh.flight, slot, c, finish), held_rows(sh, i, 0));
}

// Rows of the changing table at versions [lo, hi] by the counts of `name`.
bool rows_of_some_version(Shared& sh, int name, std::int64_t lo, std::int64_t hi, const std::string& rows) {
    // The place of this name's count statement among the answers stored per version; names differ
    // in which rows they keep, so each has its own.
    const int count_slot = sh.w.count_slot[static_cast<std::size_t>(name)];
    for (std::int64_t v = lo; v <= hi; ++v) {
        auto answers = sh.versions.get(v);
        if (answers && first_cell((*answers)[static_cast<std::size_t>(count_slot)]) == rows) return true;
    }
    return false;
}

void upload_changing(Shared& sh, duckdb_connection c, int slot, std::mt19937_64& rng) {
    std::vector<int> mine;
    for (std::size_t i = 0; i < sh.w.names.size(); ++i)
        if (sh.w.names[i].data == Data::Versions) mine.push_back(static_cast<int>(i));
    const int i = mine[static_cast<std::size_t>(pick(rng, mine.size()))];
    const NameDef& n = sh.w.names[static_cast<std::size_t>(i)];
    const std::string sql = upload_sql(n, n.variants[0]);
    History& h = *sh.history.at(i);
    // Read before the statement is sent. The upload's snapshot comes later, so it sees at least
    // this version; read afterwards, the bound could lie above what was uploaded.
    const std::int64_t vb = sh.versions.done.load();
    // Entered before the statement runs. Otherwise a querier could already meet the new set while
    // the history knew of no upload that might have built it.
    const int id = h.begin(next_tick(sh), vb);
    const Outcome o = run_watched(sh.flight, slot, c, sql);
    // Read after the statement returned, as the mutator raises started before COMMIT: the upload
    // cannot have seen a version beyond it. With done at 7 before and started at 8 now, the set
    // holds version 7 or 8.
    const std::int64_t ve = sh.versions.started.load();
    h.end(id, next_tick(sh), ve, o.ok);
    if (!o.ok) return judge_error(sh, sql, o, "a row count\n");
    if (!rows_of_some_version(sh, i, vb, ve, first_cell(o.table)))
        return sh.rec.fail(report(sql, o, "the rows of a version in [" + std::to_string(vb) + ", " + std::to_string(ve) + "]\n"));
    sh.rec.checked(n.upload_family);
}

void uploader(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed, int owner) {
    std::mt19937_64 rng(seed);
    while (!sh.stop.load() && !sh.rec.failed()) {
        // Sets live for a few queries at least, however slow the device.
        std::this_thread::sleep_for(std::chrono::microseconds(sh.query_us.load()));
        // Fixed sets take 40 of 100 rounds, stores 12, the materialized set 6 and sessions 22. The
        // last 20 go to the changing table for owner 1 and to fixed sets for the others. Keeping
        // these uploads with one owner is what makes them run one after the other, as History
        // needs.
        const int r = pick(rng, 100);
        if (r < 40)
            upload_fixed(sh, c, slot, rng);
        else if (r < 52)
            upload_store(sh, c, slot, rng);
        else if (r < 58)
            materialize(sh, c, slot);
        else if (r < 80)
            session(sh, c, slot, rng, owner);
        else if (owner == 1)
            upload_changing(sh, c, slot, rng);
        else
            upload_fixed(sh, c, slot, rng);
    }
    // Nothing of this uploader's stays open.
    for (const NameDef& n : sh.w.names)
        if (n.data == Data::Segments && n.owner == owner)
            run_watched(sh.flight, slot, c, "SELECT gpu_upload_abort(" + tavix::client::sql_literal(n.target) + ")");
}

// ---------------------------------------------------------------------------
// The thread that invalidates, drops and lists.

void chaos(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // True and false are both right, since other threads create and remove the same things at any
    // moment. An answer that is neither, such as an empty cell, fails the run.
    auto expect_bool = [&](const std::string& sql, const std::string& family) {
        const Outcome o = run_watched(sh.flight, slot, c, sql);
        if (!o.ok) return judge_error(sh, sql, o, "true or false\n");
        const std::string v = first_cell(o.table);
        if (v != "true" && v != "false") return sh.rec.fail(report(sql, o, "true or false\n"));
        sh.rec.checked(family);
    };
    while (!sh.stop.load() && !sh.rec.failed()) {
        // 4 to 33 ms plus twice the average query time. With an average of 50 ms the pause is at
        // least 104 ms, so some queries find their sets in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 + pick(rng, 30)) +
                                    std::chrono::microseconds(2 * sh.query_us.load()));
        const int r = pick(rng, 100);
        if (r < 35) {
            const std::string sql = "SELECT gpu_invalidate(" +
                                    tavix::client::sql_literal(sh.w.prefixes[static_cast<std::size_t>(pick(rng, sh.w.prefixes.size()))]) + ")";
            const Outcome o = run_watched(sh.flight, slot, c, sql);
            if (!o.ok) {
                judge_error(sh, sql, o, "a count\n");
            } else {
                const std::string v = first_cell(o.table);
                // The empty string is tested on its own because the search for a non-digit finds
                // nothing in it. A minus sign is no digit, so a negative count fails too.
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                    sh.rec.fail(report(sql, o, "a count of sets and stores, at least 0\n"));
                else
                    sh.rec.checked("chaos.invalidate");
            }
        } else if (r < 60) {
            expect_bool("SELECT gpu_drop_resident(" +
                            tavix::client::sql_literal(sh.w.drop_names[static_cast<std::size_t>(pick(rng, sh.w.drop_names.size()))]) + ")",
                        "chaos.drop_resident");
        } else if (r < 75) {
            // The target is taken from a live listing, so that the drop usually hits a column that
            // exists. It may be gone by the time the drop runs, and then false is the right
            // answer.
            const std::string list = "SELECT store, \"column\" FROM gpu_store_columns()";
            const Outcome o = run_watched(sh.flight, slot, c, list);
            if (!o.ok) {
                judge_error(sh, list, o, "a listing\n");
                continue;
            }
            // An empty listing is normal right after an invalidation, and pick needs at least one
            // row.
            if (o.table.rows.empty()) continue;
            const auto& row = o.table.rows[static_cast<std::size_t>(pick(rng, o.table.rows.size()))];
            expect_bool("SELECT gpu_drop_column(" + tavix::client::sql_literal(row.at(0).value_or("")) + ", " +
                            tavix::client::sql_literal(row.at(1).value_or("")) + ")",
                        "chaos.drop_column");
        } else if (r < 88) {
            check_residents(sh, c, slot);
        } else if (r < 94) {
            check_store_columns(sh, c, slot);
        } else {
            // kind is a set of bits; a name qualifies when it has at least one of these. The list
            // must not be empty, as pick divides by its size.
            std::vector<std::string> prepared;
            for (const NameDef& n : sh.w.names)
                if (n.kind & (PairI64 | Exact | Rows | RowsStr | Mat)) prepared.push_back(n.name);
            expect_bool("SELECT gpu_prepare_resident(" +
                            tavix::client::sql_literal(prepared[static_cast<std::size_t>(pick(rng, prepared.size()))]) + ")",
                        "chaos.prepare_resident");
        }
    }
}

// ---------------------------------------------------------------------------
// Clients: ordinary SQL through the rewrite.

// Accelerates the table again when the client gave up on it (a refresh
// refused by the pool cap or raced by an invalidation).
bool ensure_accelerated(Shared& sh, tavix::client::Client& client, const std::string& table) {
    // Each stress client accelerates one table, so one entry in a good state is enough. A new
    // client has no entries and falls through to accelerate, which is how the first acceleration
    // happens.
    for (const auto& t : client.tables())
        if (t.state != "refresh failed") return true;
    try {
        client.accelerate(table);
        sh.rec.checked("client.accelerate");
        return true;
    } catch (const std::exception& e) {
        // The same rule as in judge_error: a known race is counted and the caller tries again
        // after a short sleep, anything else fails the run.
        const std::string code = accepted_error(e.what());
        if (code.empty())
            sh.rec.fail(std::string("accelerate(") + table + ") failed: " + e.what());
        else
            sh.rec.accepted(code);
        return false;
    }
}

// Called once the answer has been found right, on either path. The counts and the reasons for
// running natively show in the summary how much of the run really went through the rewrite.
void count_path(Shared& sh, const std::string& table, const tavix::client::Answer& a) {
    if (a.report.path == tavix::client::Path::Accelerated) {
        sh.rec.checked("client." + table + ".accelerated");
    } else {
        sh.rec.checked("client." + table + ".native");
        sh.rec.note("client." + table + " native: " + a.report.reason);
    }
}

void client_fixed(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tavix::client::Client client(c);
    while (!sh.stop.load() && !sh.rec.failed()) {
        if (!ensure_accelerated(sh, client, "src_a")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const ClientStatement& s = sh.w.client_fixed[static_cast<std::size_t>(pick(rng, sh.w.client_fixed.size()))];
        // client.run does not pass through run_watched, so the statement is entered by hand for
        // the watchdog and the crash dump. It must be ended on the exception path as well, or a
        // finished statement would later look like a hang.
        sh.flight.begin(slot, "client: " + s.sql);
        try {
            const tavix::client::Answer a = client.run(s.sql);
            sh.flight.end(slot);
            // The source table does not change, so there is one right answer, whether the client
            // used the rewrite or ran the statement as written.
            if (!same_table(a.table, s.expected, s.ordered)) {
                Outcome o{true, a.table, ""};
                sh.rec.fail(report(s.sql + "\n(" + to_string(a.report.path) + ", " + a.report.reason + ": " + a.report.detail +
                                       ")\nrewritten: " + a.report.rewritten_sql,
                                   o, show(s.expected)));
            } else {
                count_path(sh, "src_a", a);
            }
        } catch (const std::exception& e) {
            sh.flight.end(slot);
            // No error is excused here, not even one a race may cause elsewhere: the caller of the
            // client must get an answer whatever happens to the sets behind it.
            sh.rec.fail("statement through the client: " + s.sql + "\nerror: " + e.what() + "\nexpected:\n" + show(s.expected));
        }
    }
}

std::string rows_at(Shared& sh, std::int64_t v) {
    // The row count is one of the answers stored per version. An unknown version gives an empty
    // string.
    auto answers = sh.versions.get(v);
    return answers ? first_cell((*answers)[static_cast<std::size_t>(sh.w.rows_slot)]) : "";
}

std::vector<std::string> rows_between(Shared& sh, std::int64_t lo, std::int64_t hi) {
    std::vector<std::string> out;
    for (std::int64_t v = lo; v <= hi; ++v) out.push_back(rows_at(sh, v));
    return out;
}

void client_changing(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tavix::client::Client client(c);
    std::int64_t floor = 0; // the oldest version the store may hold
    while (!sh.stop.load() && !sh.rec.failed()) {
        // Read before a possible accelerate, which builds the store from a later snapshot. The
        // store then holds at least this version.
        const std::int64_t before = sh.versions.done.load();
        // Looked at before ensure_accelerated, which returns true both for a store that was there
        // and for one it has just built. Only in the second case may floor move. This client
        // accelerates one table, so entry 0 is that table.
        const bool had = !client.tables().empty() && client.tables()[0].state != "refresh failed";
        if (!ensure_accelerated(sh, client, "mut")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!had) floor = before;
        const ClientStatement& s = sh.w.client_changing[static_cast<std::size_t>(pick(rng, sh.w.client_changing.size()))];
        // Together with ve below it encloses the versions the table itself can have shown while
        // the statement ran.
        const std::int64_t vb = sh.versions.done.load();
        sh.flight.begin(slot, "client: " + s.sql);
        try {
            const tavix::client::Answer a = client.run(s.sql);
            sh.flight.end(slot);
            const std::int64_t ve = sh.versions.started.load();
            // A refresh during this statement read the table after vb was taken, so older versions
            // are no longer possible. Without a refresh floor stays, as the store may be many
            // versions old.
            if (a.report.refreshed) floor = vb;
            // Run as written, it read the table as it was meanwhile. Answered
            // from the store, it read the store's version, which the guard
            // let through only with the row count the table had meanwhile.
            std::vector<Range> ranges;
            if (a.report.path == tavix::client::Path::Accelerated) {
                // Take floor 3, vb 6, ve 7 and row counts 2000, 2001, 1999, 2003, 2000 for
                // versions 3 to 7. The table showed 2003 or 2000 rows meanwhile, so the store may
                // hold version 3, 6 or 7; versions 4 and 5 would have been stopped by the guard.
                const auto counts = rows_between(sh, vb, ve);
                for (std::int64_t v = floor; v <= ve; ++v)
                    if (std::find(counts.begin(), counts.end(), rows_at(sh, v)) != counts.end()) ranges.push_back({v, v});
            } else {
                ranges.push_back({vb, ve});
            }
            std::string tried;
            if (!some_version_matches(sh, ranges, s.slot, a.table, s.ordered, true, tried)) {
                Outcome o{true, a.table, ""};
                sh.rec.fail(report(s.sql + "\n(" + to_string(a.report.path) + ", " + a.report.reason + ": " + a.report.detail +
                                       ")\nrewritten: " + a.report.rewritten_sql,
                                   o, "the answer of a version in " + ranges_text(ranges) + ":\n" + tried));
            } else {
                count_path(sh, "mut", a);
            }
        } catch (const std::exception& e) {
            sh.flight.end(slot);
            sh.rec.fail("statement through the client: " + s.sql + "\nerror: " + e.what());
        }
    }
}

// ---------------------------------------------------------------------------
// The connection that changes `mut`.

Versions::Answers answers_now(Shared& sh, duckdb_connection c, int slot) {
    // The position of a statement in per_version is the slot by which probes, counts and client
    // statements look up their answers, so the order must be kept. The mutator calls this inside
    // its open transaction and gets the answers of the version it is about to commit.
    Versions::Answers out;
    for (const std::string& sql : sh.w.per_version) {
        Outcome o = run_watched(sh.flight, slot, c, sql);
        if (!o.ok) throw std::runtime_error("the native statement failed: " + sql + "\n" + o.error);
        out.push_back(std::move(o.table));
    }
    return out;
}

void mutator(Shared& sh, duckdb_connection c, int slot, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Counts up and is never reset, so no two inserted rows share an id.
    std::int64_t next_id = 1'000'000;
    // The count assumed for the first choice of a change; after that it is the real count, read
    // inside each transaction.
    std::int64_t rows = 2000;
    // A whole number spread around zero: value(13) draws 0 to 12 and takes off 6, giving -6 to 6,
    // and value(500) gives -250 to 249.
    auto value = [&](int span) { return std::to_string(pick(rng, static_cast<std::size_t>(span)) - span / 2); };
    auto insert = [&](int n) {
        std::string sql = "INSERT INTO mut VALUES ";
        for (int i = 0; i < n; ++i) {
            // About one g and one x in ten are NULL, so that the NULL handling of the sets is
            // exercised along with the values. The fourth column gets quarters from 0 to 19.75.
            const bool null_g = pick(rng, 10) == 0, null_x = pick(rng, 10) == 0;
            sql += std::string(i ? ", " : "") + "(" + std::to_string(next_id++) + ", " + (null_g ? "NULL" : value(13)) + ", " +
                   (null_x ? "NULL" : value(500)) + ", " + std::to_string(pick(rng, 80)) + " / 4.0, " +
                   (pick(rng, 4) == 0 ? "NULL" : "'" + std::string(1, static_cast<char>('a' + pick(rng, 3))) + "'") + ")";
        }
        return sql;
    };
    auto remove = [&](int n) {
        // Ordering by the hash of a shifted id picks rows from all over the table, and other ones
        // each time, instead of the oldest or newest.
        return "DELETE FROM mut WHERE id IN (SELECT id FROM mut ORDER BY hash(id + " + std::to_string(rng() % 100000) +
               ") LIMIT " + std::to_string(n) + ")";
    };
    while (!sh.stop.load() && !sh.rec.failed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + pick(rng, 90)));
        std::vector<std::string> change;
        const int r = pick(rng, 100);
        const int n = 1 + pick(rng, 4);
        // Keeps the table between about 1850 and 2150 rows. At 1849 it inserts whatever r is; at
        // 2150 it no longer inserts for r below 25 but deletes; above 2150 it deletes for any r.
        // The changes after these two thus run only inside the band.
        if ((r < 25 && rows < 2150) || rows < 1850) {
            change.push_back(insert(n));
        } else if (r < 50 || rows > 2150) {
            change.push_back(remove(n));
        } else if (r < 70) {
            // The drawn g may match no row. The transaction still becomes a new version, with the
            // same answers as the one before.
            change.push_back("UPDATE mut SET x = x + " + value(40) + " WHERE g = " + value(13));
        } else if (r < 80) {
            change.push_back("UPDATE mut SET g = " + value(13) + " WHERE id % 97 = " + std::to_string(pick(rng, 97)));
        } else if (r < 90) {
            // The same row count, other rows: a row-count guard cannot tell.
            change.push_back(insert(n));
            // The removal may hit rows the insert has just added, as both run in one transaction.
            // The count stays the same either way.
            change.push_back(remove(n));
        } else {
            // 'a' becomes 'b'; 'b', 'c' and NULL all become 'a', since a comparison with NULL is
            // not true and falls to ELSE. So this change also turns NULLs into values.
            change.push_back("UPDATE mut SET t = CASE WHEN t = 'a' THEN 'b' ELSE 'a' END, y = y + 1 WHERE id % 13 = " +
                             std::to_string(pick(rng, 13)));
        }
        try {
            auto must = [&](const std::string& sql) {
                Outcome o = run_watched(sh.flight, slot, c, sql);
                // This is the only connection that writes to mut, so no conflict excuses an error;
                // the exception fails the run below.
                if (!o.ok) throw std::runtime_error(sql + "\n" + o.error);
                return o.table;
            };
            must("BEGIN TRANSACTION");
            for (const std::string& sql : change) must(sql);
            rows = std::stoll(first_cell(must("SELECT count(*) FROM mut")));
            // Only this thread writes started and done, so reading and adding one without a lock
            // gives the next number.
            const std::int64_t v = sh.versions.started.load() + 1;
            // The answers are computed in the open transaction and stored before the number is
            // made known. In the other order a reader could see version v in started and find no
            // answers for it.
            sh.versions.put(v, answers_now(sh, c, slot));
            // Must come before COMMIT. Other connections may see the new rows as soon as the
            // commit takes effect, before this thread runs on, and their upper bound has to
            // include v by then.
            sh.versions.started.store(v);
            must("COMMIT");
            // Must come after COMMIT returned. Raised earlier, it would promise readers a version
            // their snapshot might not yet see, and right answers of the version before would be
            // judged wrong.
            sh.versions.done.store(v);
            sh.rec.checked("mutate.version");
        } catch (const std::exception& e) {
            sh.rec.fail(std::string("the changing connection failed: ") + e.what());
        }
    }
}

// ---------------------------------------------------------------------------
// Before and after: every answer once, one statement at a time.

// Uploads every name as it is at the start and checks every probe over each
// of its datasets; the sessions once through a real session.
void sequential_check(Shared& sh, duckdb_connection c, bool all_variants) {
    // Nothing runs at the same time, so no error is accepted here and the count must match at
    // once.
    auto must_upload = [&](const std::string& sql, const std::string& rows) {
        const Outcome o = run_sql(c, sql);
        if (!o.ok || first_cell(o.table) != rows) sh.rec.fail(report(sql, o, rows + "\n"));
    };
    auto probes_of = [&](int name, std::size_t variant) {
        for (const Probe& p : sh.w.probes) {
            if (p.name != name) continue;
            const Outcome o = run_sql(c, p.sql);
            const Template& t = sh.w.templates[static_cast<std::size_t>(p.tmpl)];
            const NameDef& n = sh.w.names[static_cast<std::size_t>(name)];
            const Table* want = nullptr;
            // Declared outside the branch because `want` points into it; it keeps the answers
            // alive until the comparison and the report are done.
            std::shared_ptr<const Versions::Answers> answers;
            if (n.data == Data::Versions) {
                // No change is under way during this check, so done names exactly the version the
                // set was built from.
                answers = sh.versions.get(sh.versions.done.load());
                want = &(*answers)[static_cast<std::size_t>(p.slot)];
            } else {
                want = &p.expected[variant];
            }
            if (!o.ok || !same_rows(o.table, *want, t.ordered))
                sh.rec.fail("(one statement at a time, " + n.variants[variant].label + ")\n" + report(p.sql, o, show(*want)));
            else
                sh.rec.checked("sequential");
        }
    };
    for (std::size_t i = 0; i < sh.w.names.size(); ++i) {
        const NameDef& n = sh.w.names[i];
        const int name = static_cast<int>(i);
        // These names have no upload of their own here: their probes run over what is already
        // resident at this point of the list.
        if (n.kind == Joins) {
            probes_of(name, 0);
            continue;
        }
        if (n.data == Data::Fixed) {
            if (n.listed_kind == "view")
                must_upload(sh.w.store_uploads[0].sql, "3000");
            else
                must_upload(upload_sql(n, n.variants[0]), held_rows(sh, name, 0));
            probes_of(name, 0);
        } else if (n.data == Data::Segments) {
            // The uploaders' session names differ in name only: one of them checks every segment.
            const bool segments = all_variants && n.owner == 1;
            // Without the segment check v starts at the size and the loop does nothing. With it,
            // each segment is uploaded with no session open, becomes the whole set, and is probed
            // against the answers of that segment alone.
            for (std::size_t v = segments ? 1 : n.variants.size(); v < n.variants.size(); ++v) {
                must_upload(upload_sql(n, n.variants[v]), held_rows(sh, name, v));
                probes_of(name, v);
            }
            const std::string literal = tavix::client::sql_literal(n.target);
            must_upload("SELECT gpu_upload_begin(" + literal + ")", "true");
            for (std::size_t v = 1; v < n.variants.size(); ++v)
                must_upload(upload_sql(n, n.variants[v]), held_rows(sh, name, v));
            // The finished session leaves the full set under the name, so the queriers start with
            // something to meet.
            must_upload("SELECT gpu_upload_finish(" + literal + ")", held_rows(sh, name, 0));
            probes_of(name, 0);
        } else {
            // Goes through the history like an upload under stress. Otherwise a querier that met
            // this set before the first stress upload would find no version that could have built
            // it.
            const int id = sh.history.at(name)->begin(next_tick(sh), sh.versions.done.load());
            const std::string sql = upload_sql(n, n.variants[0]);
            const Outcome o = run_sql(c, sql);
            sh.history.at(name)->end(id, next_tick(sh), sh.versions.started.load(), o.ok);
            if (!o.ok) sh.rec.fail(report(sql, o, "a row count\n"));
            probes_of(name, 0);
        }
    }
    check_residents(sh, c, 0);
    check_store_columns(sh, c, 0);
}

// Each client statement once through a client of its own, against DuckDB.
void sequential_clients(Shared& sh, duckdb_connection c) {
    // An exception from this client is not caught here; it ends the program through main.
    tavix::client::Client client(c);
    client.accelerate("src_a");
    client.accelerate("mut");
    // The second round runs with the client and its stores as the first left them, and must give
    // the same answers.
    for (int round = 0; round < 2; ++round) {
        for (const ClientStatement& s : sh.w.client_fixed) {
            const tavix::client::Answer a = client.run(s.sql);
            if (!same_table(a.table, s.expected, s.ordered))
                sh.rec.fail("(one statement at a time, " + a.report.reason + ")\n" +
                            report(s.sql, Outcome{true, a.table, ""}, show(s.expected)));
            count_path(sh, "sequential.src_a", a);
        }
        auto answers = sh.versions.get(sh.versions.done.load());
        for (const ClientStatement& s : sh.w.client_changing) {
            const tavix::client::Answer a = client.run(s.sql);
            const Table& want = (*answers)[static_cast<std::size_t>(s.slot)];
            if (!same_table(a.table, want, s.ordered))
                sh.rec.fail("(one statement at a time, " + a.report.reason + ")\n" +
                            report(s.sql, Outcome{true, a.table, ""}, show(want)));
            count_path(sh, "sequential.mut", a);
        }
    }
}

// With nothing else running: an upload of exactly the pool's cap fits and
// one value more is refused; the refusal gives everything back.
bool pool_probe(duckdb_connection c, std::uint64_t cap_bytes, std::string& detail) {
    // Values of range are BIGINT, 8 bytes each, so a cap of 8 MiB is 8388608 / 8 = 1048576 values.
    const std::string n = std::to_string(cap_bytes / 8);
    const std::string fits = "SELECT gpu_upload('stress:probe', x) FROM range(" + n + ") t(x)";
    const std::string over = "SELECT gpu_upload('stress:probe', x) FROM range(" + n + " + 1) t(x)";
    // With one thread DuckDB does not split the aggregate into partial states of several threads,
    // so the upload is a single one up to its end. The setting is reset below, also when a step
    // fails.
    bool ok = run_sql(c, "SET threads = 1").ok;
    const Outcome a = run_sql(c, fits);
    const Outcome b = run_sql(c, over);
    // The first upload again, after the refusal: if the refused one had kept any of its bytes,
    // this one would no longer fit.
    const Outcome d = run_sql(c, fits);
    run_sql(c, "SELECT gpu_drop_resident('stress:probe')");
    ok = run_sql(c, "RESET threads").ok && ok;
    detail = fits + " -> " + (a.ok ? first_cell(a.table) : a.error) + "\n" + over + " -> " +
             (b.ok ? first_cell(b.table) : b.error) + "\nagain -> " + (d.ok ? first_cell(d.table) : d.error) + "\n";
    // The refusal must be the one for lack of buffer memory. Any other error on the larger upload
    // would say nothing about the pool.
    return ok && a.ok && first_cell(a.table) == n && !b.ok && b.error.find("out of buffer memory") != std::string::npos &&
           d.ok && first_cell(d.table) == n;
}

// ---------------------------------------------------------------------------

InFlight* g_flight = nullptr;

// The statements in flight are written first, as they matter most if the stack walk fails as well.
// The trace goes straight to file descriptor 2 without allocating. Then the default action is
// restored and the signal raised again, so the process still ends with the original signal.
extern "C" void on_fatal_signal(int sig) {
    if (g_flight != nullptr) g_flight->dump_from_signal(sig);
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct Options {
    std::string extension;
    double seconds = 40;
    std::uint64_t seed = 0;
    int queriers = 2;
    bool quick_setup = false; // check the sessions' single segments only under stress
};

Options parse(int argc, char** argv) {
    Options o;
    // The clock is only the default. run() prints the seed in use, so the same choices can be
    // asked for again with --seed.
    o.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--extension")
            o.extension = value();
        else if (a == "--seconds")
            o.seconds = std::stod(value());
        else if (a == "--seed")
            o.seed = std::stoull(value());
        else if (a == "--quick-setup")
            o.quick_setup = true;
        else if (a == "--queriers")
            o.queriers = std::max(1, std::min(8, std::stoi(value())));
        else
            throw std::runtime_error("unknown argument " + a);
    }
    // The extension is the one argument without a default.
    if (o.extension.empty()) throw std::runtime_error("usage: tavix_stress --extension FILE [--seconds N] [--seed N] [--queriers N] [--quick-setup]");
    return o;
}

int run(const Options& opt) {
    // Set before the database is opened, so that the extension and the probe work with the same
    // cap. A value already in the environment is kept.
    if (std::getenv("TAVIX_UPLOAD_POOL_MAX_MB") == nullptr) setenv("TAVIX_UPLOAD_POOL_MAX_MB", "8", 1);
    const std::uint64_t cap_mb = std::stoull(std::getenv("TAVIX_UPLOAD_POOL_MAX_MB"));
    const std::uint64_t cap_bytes = cap_mb * 1'048'576;
    std::printf("stress: %s, %.0f s, seed %llu, upload pool cap %llu MiB\n", opt.extension.c_str(), opt.seconds,
                static_cast<unsigned long long>(opt.seed), static_cast<unsigned long long>(cap_mb));
    std::fflush(stdout);

    Database db(opt.extension);
    duckdb_connection c0 = db.first();
    auto sh = std::make_unique<Shared>();
    sh->seed = opt.seed;
    // Set before the handlers are installed, so that a crash in the setup can already name what
    // was running.
    g_flight = &sh->flight;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, on_fatal_signal);

    std::string detail;
    // Comes before everything else: only if the probe is exact on a fresh pool does the same probe
    // at the end show that all bytes came back.
    if (!pool_probe(c0, cap_bytes, detail)) {
        std::fprintf(stderr, "stress: the pool probe is not exact on an idle pool:\n%s", detail.c_str());
        return 1;
    }
    std::printf("pool probe before: an upload of the whole cap fits, one value more is refused\n");

    const auto setup_start = Clock::now();
    for (const std::string& sql : create_tables_sql()) {
        const Outcome o = run_sql(c0, sql);
        if (!o.ok) throw std::runtime_error(sql + "\n" + o.error);
    }
    sh->w = build_workload(c0, kUploaders);
    // Must be complete before sequential_check and the workers, which look histories up with at()
    // and would throw for a missing one.
    for (std::size_t i = 0; i < sh->w.names.size(); ++i)
        if (sh->w.names[i].data == Data::Versions) sh->history[static_cast<int>(i)] = std::make_unique<History>();
    // The table as created is version 0, in line with started and done, which both begin at 0.
    sh->versions.put(0, answers_now(*sh, c0, sh->flight.add("setup")));
    sequential_check(*sh, c0, !opt.quick_setup);
    sequential_clients(*sh, c0);
    // Wrong answers without concurrency are no races, so the stress run is not started on top of
    // them.
    if (sh->rec.failed()) {
        std::fprintf(stderr, "stress: the answers differ with one statement at a time\n");
        return 1;
    }
    std::printf("setup: %zu names, %zu statements over them, %zu through clients; checked one at a time in %.1f s\n",
                sh->w.names.size(), sh->w.probes.size(), sh->w.client_fixed.size() + sh->w.client_changing.size(),
                std::chrono::duration<double>(Clock::now() - setup_start).count());
    std::fflush(stdout);

    std::vector<std::thread> threads;
    auto spawn = [&](const std::string& worker, auto fn, auto... args) {
        // The connection and the slot are made on this thread, before the worker starts. Each
        // worker has a connection to itself, so statements overlap across connections but not
        // within one.
        duckdb_connection c = db.connect();
        const int slot = sh->flight.add(worker);
        // fn and its arguments are copied into the thread; sh is held by reference and outlives
        // it, as the threads are joined below. The catch is needed because an exception that
        // leaves a thread function terminates the process.
        threads.emplace_back([&sh, fn, c, slot, args...] {
            try {
                fn(*sh, c, slot, args...);
            } catch (const std::exception& e) {
                sh->rec.fail(std::string("a worker stopped: ") + e.what());
            }
        });
    };
    // The offsets give each worker its own seed: 11 and 22 for the uploaders, 101 to 108 at most
    // for the queriers, then 201, 301, 302 and 401.
    const std::uint64_t seed = opt.seed;
    const auto start = Clock::now();
    for (int u = 1; u <= kUploaders; ++u) spawn("uploader " + std::to_string(u), uploader, seed + 11 * u, u);
    for (int q = 1; q <= opt.queriers; ++q) spawn("querier " + std::to_string(q), querier, seed + 100 + q);
    spawn("invalidator", chaos, seed + 201);
    spawn("client src_a", client_fixed, seed + 301);
    spawn("client mut", client_changing, seed + 302);
    spawn("mutator", mutator, seed + 401);

    // The watchdog: a statement that runs this long is a hang.
    const std::chrono::seconds hang(std::max(120, static_cast<int>(opt.seconds) * 3));
    std::atomic<bool> joined{false};
    // Keeps running after stop is set, since a hang would show up in the joins below, where this
    // thread waits without a limit.
    std::thread watchdog([&] {
        while (!joined.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::string late = sh->flight.overdue(hang);
            if (!late.empty()) {
                std::fprintf(stderr, "\nSTRESS FAILURE: a statement hangs\n%s\nall threads:\n%s", late.c_str(),
                             sh->flight.describe().c_str());
                std::fflush(stderr);
                // Leaves at once without destructors: the hung thread cannot be joined, and
                // closing the database under it might block as well.
                std::_Exit(3);
            }
        }
    });
    // Looks every 100 ms, so a failure ends the run early instead of after the full time.
    while (!sh->rec.failed() && Clock::now() - start < std::chrono::duration<double>(opt.seconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sh->stop.store(true);
    // The watchdog is told to end only after all workers are joined, so this wait is covered too.
    for (std::thread& t : threads) t.join();
    joined.store(true);
    watchdog.join();
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();

    // Everything uploaded again answers exactly, one statement at a time.
    if (!sh->rec.failed()) sequential_check(*sh, c0, false);
    // Runs even after a failure, as a leak is worth knowing then too. All workers are joined, so
    // no upload is under way that could still hold pool bytes.
    const bool probe_ok = pool_probe(c0, cap_bytes, detail);
    if (!probe_ok)
        sh->rec.fail("upload-pool bytes were not all given back: with every connection idle,\n" + detail);

    std::printf("ran %.1f s with %zu connections at once; %llu versions of mut\n", ran, threads.size(),
                static_cast<unsigned long long>(sh->versions.done.load()));
    sh->rec.print(stdout);
    if (probe_ok) std::printf("pool probe after: every upload-pool byte came back\n");
    std::fflush(stdout);
    // The exit codes: 0 for a clean run, 1 for a failure found, 2 from main for a bad argument or
    // an exception in the setup, 3 from the watchdog for a hang.
    return sh->rec.failed() ? 1 : 0;
}

} // namespace
} // namespace tavix::stress

int main(int argc, char** argv) {
    try {
        return tavix::stress::run(tavix::stress::parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stress: %s\n", e.what());
        return 2;
    }
}
