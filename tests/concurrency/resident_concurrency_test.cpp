// The resident context, the upload pool, sessions, the column store and the
// engines driven from several threads at once through the callbacks the
// extension registers, as DuckDB's workers call them. Built with
// ThreadSanitizer by the test command; every answer must equal the one the
// same statement gives when nothing else runs, or be one of the errors a race
// may legitimately cause.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ext/store/upload_buffer.hpp"
#include "ext/store/upload_pool.hpp"
#include "stand_in_host.hpp"

namespace tavix_test {
namespace {

using Type = InputColumn::Type;

double seconds_setting() {
    const char* text = std::getenv("TAVIX_CONCURRENCY_SECONDS");
    return text != nullptr ? std::atof(text) : TAVIX_CONCURRENCY_SECONDS;
}

// The rows every upload reads: small, with NULL keys and values, negative
// numbers, and strings on both sides of the 12-byte inline limit.
struct Source {
    std::vector<InputColumn> pair, single, exact, store;
    std::vector<InputColumn> halves[2]; // a pair upload's rows in two segments
    std::int64_t value_sum = 0;
    std::uint64_t values = 0; // rows with a value: what gpu_upload keeps
    std::uint64_t pairs = 0;  // rows with a key and a value: what gpu_upload_pair keeps
};

Source make_source(const std::string& pair_name, const std::string& single_name, const std::string& exact_name,
                   const std::string& store_tag, std::uint64_t rows) {
    Source s;
    InputColumn name_p{Type::Varchar, {}}, name_c{Type::Varchar, {}}, name_e{Type::Varchar, {}}, name_s{Type::Varchar, {}};
    InputColumn key{Type::BigInt, {}}, value{Type::BigInt, {}}, ints{Type::ListBigInt, {}}, dbls{Type::ListDouble, {}},
        strs{Type::ListVarchar, {}}, rowid{Type::BigInt, {}}, store_ints{Type::ListBigInt, {}},
        no_dbls{Type::ListDouble, {}}, no_strs{Type::ListVarchar, {}};
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        const Cell k = i % 97 == 0 ? Cell{} : Cell{n % 37 - 5};
        const Cell v = i % 53 == 0 ? Cell{} : Cell{(n * 7919) % 1000 - 300};
        name_p.cells.emplace_back(pair_name);
        name_c.cells.emplace_back(single_name);
        name_e.cells.emplace_back(exact_name);
        name_s.cells.emplace_back(store_tag);
        key.cells.push_back(k);
        value.cells.push_back(v);
        if (auto* x = std::get_if<std::int64_t>(&v)) {
            s.value_sum += *x;
            ++s.values;
            if (std::holds_alternative<std::int64_t>(k)) ++s.pairs;
        }
        ints.cells.emplace_back(std::vector<std::int64_t>{n % 11});
        dbls.cells.emplace_back(std::vector<double>{static_cast<double>(n % 13) * 0.5});
        strs.cells.emplace_back(std::vector<std::string>{i % 3 == 0 ? "short" : "a string longer than twelve bytes " +
                                                                                      std::to_string(n % 5)});
        rowid.cells.emplace_back(n);
        std::vector<std::int64_t> kv;
        kv.push_back(std::holds_alternative<std::int64_t>(k) ? std::get<std::int64_t>(k) : 0);
        kv.push_back(std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0);
        store_ints.cells.emplace_back(kv);
        no_dbls.cells.emplace_back(std::vector<double>{});
        no_strs.cells.emplace_back(std::vector<std::string>{});
    }
    s.pair = {name_p, key, value};
    s.single = {name_c, value};
    s.exact = {name_e, key, value, ints, dbls, strs};
    s.store = {name_s, rowid, store_ints, no_dbls, no_strs};
    for (int h = 0; h < 2; ++h)
        for (const InputColumn& c : s.pair) {
            InputColumn half{c.type, {}};
            half.cells.assign(c.cells.begin() + static_cast<long>(h * rows / 2),
                              c.cells.begin() + static_cast<long>((h + 1) * rows / 2));
            s.halves[h].push_back(half);
        }
    return s;
}

InputColumn text(const std::string& s) { return {Type::Varchar, {Cell{s}}}; }

// Rows as text, sorted: group-by results come in no promised order.
std::vector<std::vector<std::string>> sorted(std::vector<std::vector<std::string>> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The errors a race between uploads, queries, invalidations and drops may
// cause; anything else is a fault.
bool allowed_race_error(const std::string& e) {
    for (const char* code : {"TAVIX_STALE: ", "TAVIX_UPLOAD_DISCARDED: ", "TAVIX_UPLOAD_EMPTY: ", "no resident set named",
                             "no resident column named", "no open upload session", "out of buffer memory"})
        if (e.find(code) != std::string::npos) return true;
    return false;
}

// A statement that fails (two names in one upload). A failure gives back
// the rows of every buffer that exists, as a failed statement's states are
// mostly never destroyed; a combine already under way when another worker
// failed may leave its target's charge for the next failure to return.
void fail_one_upload() {
    const Outcome o = run_aggregate("gpu_upload", {{Type::Varchar, {Cell{std::string("x")}, Cell{std::string("y")}}},
                                                   {Type::BigInt, {Cell{std::int64_t{1}}, Cell{std::int64_t{2}}}}},
                                    1);
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error->find("two different names"), std::string::npos) << *o.error;
}

struct Query {
    std::string what;
    std::function<Outcome()> run;
};

constexpr const char* kStoreKey = "tavix:v1:db:main:t:7";
constexpr const char* kStoreTag = "tavix:v1:db:main:t:7:k,v:store";
constexpr const char* kView = "tavix:v1:db:main:t:7:k,v";

std::vector<Query> queries(int sessions) {
    std::vector<Query> q = {
        {"sum of c", [] { return call_scalar("gpu_sum_resident", {text("c")}); }},
        {"sum by key of p", [] { return run_table("gpu_groupby_sum_resident", {Cell{std::string("p")}}); }},
        {"count by key of p", [] { return run_table("gpu_groupby_count_resident", {Cell{std::string("p")}}); }},
        {"exact group-by of e", [] { return run_table("gpu_groupby_exact_resident", {Cell{std::string("e")}}); }},
        {"exact WHERE of e",
         [] {
             return run_table("gpu_groupby_exact_resident_where",
                              {Cell{std::string("e")}, Cell{std::string("i0 >= 3; f0 < 4.5; s0 != 'short'")}});
         }},
        {"exact top-k of e",
         [] {
             return run_table("gpu_groupby_exact_resident_topk",
                              {Cell{std::string("e")}, Cell{std::string("sum")}, Cell{std::int64_t{5}},
                               Cell{std::string("desc")}});
         }},
        {"multi-payload of e",
         [] {
             return run_table("gpu_groupby_exact_multi", {Cell{std::string("e")}, Cell{std::string("")},
                                                          Cell{std::string("v,i0")}, Cell{std::string("")}});
         }},
        {"join count p to c", [] { return call_scalar("gpu_join_count_resident", {text("p.k"), text("c")}); }},
        {"view over the store", [] { return run_table("gpu_groupby_exact_resident", {Cell{std::string(kView)}}); }},
    };
    for (int t = 0; t < sessions; ++t) {
        const std::string name = "session" + std::to_string(t);
        q.push_back({"session set " + name, [name] { return run_table("gpu_groupby_sum_resident", {Cell{name}}); }});
    }
    return q;
}

class ResidentConcurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_stand_in_host(); }
};

TEST_F(ResidentConcurrency, UploadsQueriesInvalidationsAndDropsOnSharedNames) {
    constexpr int kSessionThreads = 2;
    const Source src = make_source("p", "c", "e", kStoreTag, 6000);
    std::vector<Source> session_src;
    for (int t = 0; t < kSessionThreads; ++t)
        session_src.push_back(make_source("session" + std::to_string(t), "-", "-", kStoreTag, 3000));
    const std::uint64_t pool_before = tavix_ext::pool_used();

    // Each upload kind, with the row count it must report.
    const std::vector<std::pair<std::string, std::function<Outcome()>>> uploads = {
        {std::to_string(src.pairs), [&] { return run_aggregate("gpu_upload_pair", src.pair, 3); }},
        {std::to_string(src.values), [&] { return run_aggregate("gpu_upload", src.single, 2); }},
        {"6000", [&] { return run_aggregate("gpu_upload_rows_exact", src.exact, 3); }},
        {"6000", [&] { return run_aggregate("gpu_upload_columns", src.store, 2); }},
    };
    for (const auto& [rows, upload] : uploads) {
        const Outcome o = upload();
        ASSERT_FALSE(o.error) << *o.error;
        ASSERT_EQ(o.rows.at(0).at(0), rows);
    }
    auto session_upload = [&](int t, bool abort) -> std::optional<std::string> {
        const std::string name = "session" + std::to_string(t);
        Outcome o = call_scalar("gpu_upload_begin", {text(name)});
        for (int h = 0; h < 2 && !o.error; ++h) o = run_aggregate("gpu_upload_pair", session_src[t].halves[h], 2);
        if (!o.error) o = call_scalar(abort ? "gpu_upload_abort" : "gpu_upload_finish", {text(name)});
        if (o.error) return o.error;
        const std::string rows = abort ? "true" : std::to_string(session_src[t].pairs);
        if (o.rows.at(0).at(0) != rows) return "session answered " + o.rows.at(0).at(0) + ", not " + rows;
        return std::nullopt;
    };
    for (int t = 0; t < kSessionThreads; ++t) ASSERT_FALSE(session_upload(t, false));

    // What each query answers when nothing else runs.
    const std::vector<Query> qs = queries(kSessionThreads);
    std::vector<std::vector<std::vector<std::string>>> expected;
    for (const Query& q : qs) {
        const Outcome o = q.run();
        ASSERT_FALSE(o.error) << q.what << ": " << *o.error;
        ASSERT_FALSE(o.rows.empty()) << q.what;
        expected.push_back(sorted(o.rows));
    }
    EXPECT_EQ(expected[0], (std::vector<std::vector<std::string>>{{std::to_string(src.value_sum)}}));

    std::atomic<bool> stop{false};
    std::mutex failures_mu;
    std::vector<std::string> failures;
    std::atomic<std::uint64_t> checked{0}, answered{0}, race_errors{0};
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failures_mu);
        if (failures.size() < 20) failures.push_back(what);
    };
    auto check_error = [&](const std::string& what, const std::string& error) {
        ++checked;
        if (allowed_race_error(error))
            ++race_errors;
        else
            fail(what + ": unexpected error: " + error);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            while (!stop) {
                const auto& [rows, upload] = uploads[rng() % uploads.size()];
                const Outcome o = upload();
                if (o.error) check_error("upload", *o.error);
                else if (o.rows.at(0).at(0) != rows) fail("upload reported " + o.rows.at(0).at(0) + " rows, not " + rows);
                else ++checked;
            }
        });
    for (int t = 0; t < kSessionThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(200 + t);
            while (!stop) {
                if (auto e = session_upload(t, rng() % 4 == 0)) check_error("session", *e);
                else ++checked;
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(300 + t);
            while (!stop) {
                const size_t i = rng() % qs.size();
                const Outcome o = qs[i].run();
                if (o.error) {
                    check_error(qs[i].what, *o.error);
                } else if (sorted(o.rows) != expected[i]) {
                    std::string got;
                    for (const auto& row : sorted(o.rows))
                        for (const auto& cell : row) got += cell + " ";
                    fail(qs[i].what + ": a different answer: " + got.substr(0, 300));
                } else {
                    ++checked;
                    ++answered;
                }
            }
        });
    threads.emplace_back([&] {
        std::mt19937 rng(400);
        const std::vector<std::function<Outcome()>> changes = {
            [] { return call_scalar("gpu_invalidate", {text("p")}); },
            [] { return call_scalar("gpu_invalidate", {text(kStoreKey)}); },
            [] { return call_scalar("gpu_drop_resident", {text("e")}); },
            [] { return call_scalar("gpu_drop_resident", {text("c")}); },
            [] { return call_scalar("gpu_drop_column", {text(kStoreKey), text("v")}); },
            [] { return run_table("gpu_residents", {}); },
            [] { return run_table("gpu_store_columns", {}); },
        };
        while (!stop) {
            const Outcome o = changes[rng() % changes.size()]();
            if (o.error) check_error("change", *o.error);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_setting()));
    stop = true;
    for (std::thread& t : threads) t.join();
    // A session cut off between its segments holds its bytes until it closes.
    for (int t = 0; t < kSessionThreads; ++t) call_scalar("gpu_upload_abort", {text("session" + std::to_string(t))});

    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_GT(answered.load(), 0u);
    std::printf("[concurrency] %llu outcomes checked: %llu answers equal to the quiet ones, %llu race errors\n",
                static_cast<unsigned long long>(checked.load()), static_cast<unsigned long long>(answered.load()),
                static_cast<unsigned long long>(race_errors.load()));

    // Every byte the uploads charged comes back: from the buffers DuckDB
    // destroys, and from those of failed statements, which it mostly does not,
    // when the next failure sweeps them.
    fail_one_upload();
    EXPECT_EQ(tavix_ext::pool_used(), pool_before);
}

// Another statement's failure gives back the rows of buffers nobody is using
// at that moment, those of uploads still running included: such an upload
// must then fail, not publish nothing and report NULL rows as if it had none.
TEST_F(ResidentConcurrency, RowsGivenBackByAnotherFailureFailTheUpload) {
    const Source src = make_source("swept_pair", "swept_single", "swept_exact", kStoreTag, 3000);
    const std::vector<std::pair<std::string, std::vector<InputColumn>>> cases = {
        {"gpu_upload", src.single}, {"gpu_upload_pair", src.pair}, {"gpu_upload_rows_exact", src.exact}};
    for (const auto& [fn, columns] : cases) {
        const Outcome o = run_aggregate(fn, columns, 2, [] { fail_one_upload(); });
        ASSERT_TRUE(o.error) << fn << " answered " << o.rows.at(0).at(0);
        EXPECT_NE(o.error->find("TAVIX_UPLOAD_DISCARDED: " + fn + ": another upload failed"), std::string::npos)
            << *o.error;
    }
}

// Uploads near the cap from several threads: refusals are fine, but the
// charge of a combine (held twice while the source state lives) and of
// refused statements must all come back, so that the pool neither refuses
// for good nor wraps below zero.
TEST_F(ResidentConcurrency, PoolNearTheCapFromSeveralThreads) {
    const std::uint64_t cap = tavix_ext::upload_cap_bytes();
    ASSERT_LE(cap, std::uint64_t{16} << 20) << "run with TAVIX_UPLOAD_POOL_MAX_MB of 16 or less";
    const std::uint64_t pool_before = tavix_ext::pool_used();
    // Each statement buffers 40% of the cap, so two or three at once meet it.
    const std::uint64_t rows = cap * 2 / 5 / 8;
    std::vector<InputColumn> columns{{Type::Varchar, {}}, {Type::BigInt, {}}};
    std::atomic<std::uint64_t> refused{0}, done{0};
    std::vector<std::thread> threads;
    std::mutex failures_mu;
    std::vector<std::string> failures;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<InputColumn> mine{{Type::Varchar, std::vector<Cell>(rows, Cell{"big" + std::to_string(t)})},
                                          {Type::BigInt, std::vector<Cell>(rows, Cell{std::int64_t{t}})}};
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds_setting() / 2);
            while (std::chrono::steady_clock::now() < until) {
                const Outcome o = run_aggregate("gpu_upload", mine, 1 + t % 3);
                if (!o.error) {
                    ++done;
                    if (o.rows.at(0).at(0) != std::to_string(rows)) {
                        std::lock_guard<std::mutex> lock(failures_mu);
                        failures.push_back("rows " + o.rows.at(0).at(0));
                    }
                } else if (o.error->find("out of buffer memory") != std::string::npos ||
                           o.error->find("TAVIX_UPLOAD_DISCARDED: ") != std::string::npos) {
                    ++refused;
                } else {
                    std::lock_guard<std::mutex> lock(failures_mu);
                    failures.push_back(*o.error);
                }
                call_scalar("gpu_drop_resident", {text("big" + std::to_string(t))});
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    std::printf("[concurrency] near the cap: %llu uploads went through, %llu were refused\n",
                static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(refused.load()));
    fail_one_upload();
    EXPECT_EQ(tavix_ext::pool_used(), pool_before);

    // Afterwards a statement of half the cap goes through on two workers: its
    // combines charge its rows twice, which reaches the cap exactly.
    const std::uint64_t most = (cap - pool_before) / 16;
    columns[0].cells.assign(most, Cell{std::string("after")});
    columns[1].cells.assign(most, Cell{std::int64_t{1}});
    const Outcome o = run_aggregate("gpu_upload", columns, 2);
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.rows.at(0).at(0), std::to_string(most));
    call_scalar("gpu_drop_resident", {text("after")});
    EXPECT_EQ(tavix_ext::pool_used(), pool_before);
}

} // namespace
} // namespace tavix_test
