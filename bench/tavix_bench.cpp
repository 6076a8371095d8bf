// The benchmark program: figures are ratios measured in one process against
// DuckDB's native statements or a plain loop over the same data.
//
// usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--engine-rows N] [--repeat N]
//                    [--no-groupby] [--no-rewrite] [--rewrite-only] [--groupby-only] [--joins-only]
//                    [--summary]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backends/cpu/cpu_aggregator.hpp"
#include "core/group_filter.hpp"
#include "client/client.hpp"
#include "duckdb_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Settings that main fills from the command line. Each row count belongs to different sections:
// rows sizes the tables made in DuckDB, reduce_rows the array in cpu_reductions, engine_rows the
// columns in cpu_engine. Changing one leaves the data of the others as it was.
struct Options {
    std::string extension = TAVIX_DEFAULT_EXTENSION;
    std::uint64_t rows = 10'000'000;
    // At 8 bytes a value the default makes an array of 0.8 GB in cpu_reductions.
    std::uint64_t reduce_rows = 100'000'000;
    std::uint64_t engine_rows = 10'000'000;
    // An upper figure rather than the count used everywhere. With the default 15, streaming and
    // the CPU reductions take 15 runs, resident_uploads 5, groupby_families and
    // transparent_rewrite 5, cpu_engine 3; the joins use a fixed 3.
    int repeat = 15;
    bool groupby = true;
    bool rewrite = true;
    // The three "only" flags can be combined. As soon as one is set, main runs just the sections
    // named that way and no longer looks at groupby and rewrite.
    bool rewrite_only = false;
    bool groupby_only = false;
    bool joins_only = false;
    bool summary = false;
};

// Median wall time of `repeat` runs after one warm-up run, in milliseconds.
double median_ms(int repeat, const std::function<void()>& fn) {
    // Untimed, so work that a statement does on its first call alone stays out of the median. fn
    // therefore runs repeat + 1 times and has to tolerate being repeated.
    fn();
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // For an even count this is the upper of the two middle values: 4 runs give index 2, the third
    // smallest. repeat must be at least 1, since the vector would otherwise be empty; main clamps
    // --repeat and the sections clamp what they derive from it.
    return times[times.size() / 2];
}

// Medians of two measurements taken in alternation, so that drift of the
// machine affects both sides alike.
std::pair<double, double> interleaved_median_ms(int repeat, const std::function<void()>& a,
                                                const std::function<void()>& b) {
    // Both sides get their warm-up before the first timed run, so neither is timed while the other
    // has yet to run at all.
    a();
    b();
    std::vector<double> ta, tb;
    for (int i = 0; i < repeat; ++i) {
        // The order is a, b, a, b and so on, so the two samples of one iteration lie next to each
        // other in time.
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            (side == 0 ? a : b)();
            (side == 0 ? ta : tb).push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    // The sides are sorted independently, so the two medians may come from different iterations.
    // Callers divide them, which gives a ratio of medians, not a median of ratios.
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

// What --summary prints after everything else: "RATIO <section>/<measurement>
// <DuckDB time / tavix time>" and "BANDWIDTH <measurement> <tavix GB/s> <loop GB/s>".
std::vector<std::string> summary_lines;

// Makes a label into a single word, so that a summary line splits cleanly on spaces. A run of
// other characters becomes one underscore, and none is put at the start or left at the end:
// "gpu_sum(BIGINT)" gives "gpu_sum_BIGINT", and "join sum (inner)" gives "join_sum_inner".
std::string summary_name(std::string text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// Takes DuckDB's time first and tavix's second, the reverse of the order in which the callers'
// pairs hold them. 20 ms against 8 ms is stored as 2.500, so above 1 means tavix was faster. Only
// the measurement goes through summary_name; the section must already be a plain word.
void record_ratio(const std::string& section, const std::string& measurement, double native_ms, double ours_ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", native_ms / ours_ms);
    summary_lines.push_back("RATIO " + section + "/" + summary_name(measurement) + " " + buf);
}

// Times each gpu_ aggregate over an ordinary table against DuckDB's own, on one integer and one
// floating-point column. Nothing is uploaded by name here, so every run reads the table again.
void streaming_aggregates(const Options& o) {
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.5)");
    // i lies between -1e9 and 1e9 and d between -1e6 and 1e6, so both signs occur and min and max
    // have something to find. Even if all of the default 10 million rows held 1e9, the sum would
    // be 1e16, well inside a BIGINT.
    session.query("CREATE TABLE bench AS SELECT (random() * 2e9)::BIGINT - 1000000000 AS i, "
                  "random() * 2e6 - 1e6 AS d FROM range(" + std::to_string(o.rows) + ")");
    std::printf("Streaming aggregates on %llu rows (median of %d; ratio = tavix / DuckDB, lower is better)\n",
                static_cast<unsigned long long>(o.rows), o.repeat);
    std::printf("  %-22s %12s %12s %8s\n", "aggregate", "tavix ms", "DuckDB ms", "ratio");
    for (const char* column : {"i", "d"}) {
        for (const char* agg : {"sum", "min", "max"}) {
            const std::string ours = std::string("SELECT gpu_") + agg + "(" + column + ") FROM bench";
            const std::string native = std::string("SELECT ") + agg + "(" + column + ") FROM bench";
            // The answers must agree before the times mean anything.
            const auto a = session.query(ours).rows.at(0).at(0);
            const auto b = session.query(native).rows.at(0).at(0);
            // The sum over DOUBLE is left out of the comparison because floating-point addition
            // depends on the order of the rows, so two correct sums can differ in their last
            // digits. The other five results do not depend on order and must match exactly.
            if (std::string(agg) != "sum" || std::string(column) == "i") {
                if (a != b) std::printf("  MISMATCH %s: %s vs %s\n", ours.c_str(), a->c_str(), b->c_str());
            }
            const auto [t_ours, t_native] =
                interleaved_median_ms(o.repeat, [&] { session.query(ours); }, [&] { session.query(native); });
            const std::string label = std::string("gpu_") + agg + "(" + (column[0] == 'i' ? "BIGINT" : "DOUBLE") + ")";
            std::printf("  %-22s %12.2f %12.2f %8.2f\n", label.c_str(), t_ours, t_native, t_ours / t_native);
            // The table shows tavix / DuckDB while the summary stores the inverse, so RATIO lines
            // read "higher is better" in every section.
            record_ratio("streaming", label, t_native, t_ours);
        }
    }
}

// Uploads against DuckDB writing the same columns into a table, and a
// resident reduction against DuckDB's sum over the same column.
void resident_uploads(const Options& o) {
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.25)");
    session.query("CREATE TABLE src AS SELECT (random() * 1e6)::BIGINT AS k, (random() * 2e9)::BIGINT - 1000000000 AS v "
                  "FROM range(" + std::to_string(o.rows) + ")");
    // A third of the requested runs, but never fewer than 3: 15 gives 5, and 6 gives 3 instead of
    // 2.
    const int repeat = std::max(3, o.repeat / 3);
    std::printf("\nResident uploads on %llu rows (median of %d; ratio = tavix / DuckDB, lower is better)\n",
                static_cast<unsigned long long>(o.rows), repeat);
    std::printf("  %-44s %10s %10s %8s %12s\n", "operation", "tavix ms", "DuckDB ms", "ratio", "Mrows/s");
    // Runs one pair of statements and both prints and records it. The rate is rows per millisecond
    // divided by 1e3: 10 million rows in 20 ms are 500 Mrows/s. The upload statements run several
    // times under one name, which is why the DuckDB side uses CREATE OR REPLACE.
    auto row = [&](const char* name, const std::string& ours, const std::string& native) {
        const auto [t_ours, t_native] = interleaved_median_ms(repeat, [&] { session.query(ours); },
                                                              [&] { session.query(native); });
        std::printf("  %-44s %10.2f %10.2f %8.2f %12.1f\n", name, t_ours, t_native, t_ours / t_native,
                    static_cast<double>(o.rows) / t_ours / 1e3);
        record_ratio("uploads", name, t_native, t_ours);
    };
    row("gpu_upload vs CREATE TABLE AS (1 column)", "SELECT gpu_upload('bench_v', v) FROM src",
        "CREATE OR REPLACE TABLE copy1 AS SELECT v FROM src");
    row("gpu_upload_pair vs CREATE TABLE AS (2 columns)", "SELECT gpu_upload_pair('bench_kv', k, v) FROM src",
        "CREATE OR REPLACE TABLE copy2 AS SELECT k, v FROM src");
    // Reads the set 'bench_v' that the first row above uploaded, so this check and the row after
    // it have to stay below that upload. Both sums cover the same column v of src.
    const auto a = session.query("SELECT gpu_sum_resident('bench_v')").rows.at(0).at(0);
    const auto b = session.query("SELECT sum(v) FROM src").rows.at(0).at(0);
    if (a != b) std::printf("  MISMATCH gpu_sum_resident: %s vs %s\n", a->c_str(), b->c_str());
    row("gpu_sum_resident vs sum", "SELECT gpu_sum_resident('bench_v')", "SELECT sum(v) FROM src");
}

// The group-by functions against the equivalent native statements on the
// same 10 M rows, with few and with many distinct keys. The engine behind
// them is the CPU reference, so the ratio native / resident shows how far
// the later fast paths have to go.
void groupby_families(const Options& o) {
    // Uploads the same rows under a key of few values and a key of many, reports the upload and
    // first-use costs, then runs every statement family on both keys. The uploads have to come
    // first, because the families refer to the sets by name.
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.75)");
    const std::string n = std::to_string(o.rows);
    // k1 takes about a thousand distinct values and k2 up to about a million, so at 10 million
    // rows a group holds some 10,000 rows or some 10. i0, i1 and f0 serve as filter columns and as
    // a second payload.
    session.query("CREATE TABLE g AS SELECT (random() * 1000)::BIGINT AS k1, (random() * 1000000)::BIGINT AS k2, "
                  "(random() * 2e6)::BIGINT - 1000000 AS v, (random() * 100)::BIGINT AS i0, "
                  "(random() * 1000)::BIGINT AS i1, random() * 10 AS f0 FROM range(" + n + ")");
    // Between 1 and 5 runs, however large --repeat is.
    const int repeat = std::max(1, std::min(o.repeat, 5));
    std::printf("\nGroup-by functions on %llu rows (medians of 5 interleaved runs after a warm-up; ratio = DuckDB / tavix, "
                "higher is better)\n", static_cast<unsigned long long>(o.rows));
    {
        // One run without a warm-up, unlike median_ms. It is meant for the figures where the first
        // call itself is the thing measured.
        auto timed = [](const std::function<void()>& fn) {
            const auto t0 = Clock::now();
            fn();
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        // Medians of 3 interleaved runs: the first of each in a fresh process mostly
        // measures how fast the host maps fresh memory (see docs/performance.md).
        const double cold_ms = timed([&] { session.query("SELECT gpu_upload_rows_exact('gk1', k1, v, [i0, i1], [f0]) FROM g"); });
        // Each of the two cold statements runs once before the interleaved runs below. Moving
        // either after them would turn it into a repeated run.
        const double cold_ctas = timed([&] { session.query("CREATE OR REPLACE TABLE g_copy AS SELECT k1, v, i0, i1, f0 FROM g"); });
        // These runs also leave 'gk1' behind for the group-by that follows.
        const auto [ms, ctas] = interleaved_median_ms(
            3, [&] { session.query("SELECT gpu_upload_rows_exact('gk1', k1, v, [i0, i1], [f0]) FROM g"); },
            [&] { session.query("CREATE OR REPLACE TABLE g_copy AS SELECT k1, v, i0, i1, f0 FROM g"); });
        session.query("DROP TABLE g_copy");
        std::printf("  first upload of the process %.1f ms, first CREATE TABLE AS %.1f ms (ratio %.3f)\n", cold_ms,
                    cold_ctas, cold_ctas / cold_ms);
        // The first group-by after the upload, with whatever preparation it needs.
        const std::string first = "SELECT count(*) FROM (SELECT * FROM gpu_groupby_exact_resident('gk1'))";
        // Has to be the first group-by on 'gk1' after its last upload; an earlier one would
        // already have paid for the preparation this figure is meant to include. DuckDB's figure
        // next to it is a median of warmed runs.
        const double first_ms = timed([&] { session.query(first); });
        const double native_ms =
            median_ms(3, [&] { session.query("SELECT count(*) FROM (SELECT k1, sum(v), count(v), count(*), min(v), "
                                             "max(v), avg(v) FROM g GROUP BY 1)"); });
        // The digit at the end of a set name selects the key: gk1 and pk1 are keyed by k1, gk2 and
        // pk2 by k2. The families below insert that digit into their statements. 'col' has no key
        // and is used by the top-k at the end.
        session.query("SELECT gpu_upload_rows_exact('gk2', k2, v, [i0, i1], [f0]) FROM g");
        session.query("SELECT gpu_upload_pair('pk1', k1, v) FROM g");
        session.query("SELECT gpu_upload_pair('pk2', k2, v) FROM g");
        session.query("SELECT gpu_upload('col', v) FROM g");
        std::printf("  gpu_upload_rows_exact, 2 BIGINT + 1 DOUBLE lanes: %.1f ms, %.1f M rows/s; CREATE TABLE AS of the "
                    "same columns %.1f ms (ratio %.3f)\n",
                    ms, static_cast<double>(o.rows) / ms / 1e3, ctas, ctas / ms);
        std::printf("  first exact group-by after the upload (1,000 keys): %.1f ms, DuckDB %.1f ms (ratio %.3f)\n",
                    first_ms, native_ms, native_ms / first_ms);
        record_ratio("groupby", "upload_rows_exact vs CREATE TABLE AS", ctas, ms);
        record_ratio("groupby", "first exact group-by after upload 1000 keys", native_ms, first_ms);

        // Bandwidth of the 1,000-key exact group-by: the bytes of the lanes it reads (a
        // two-byte group id and an eight-byte value per row) per second, against a plain
        // loop summing as many bytes.
        const double exact_ms = median_ms(5, [&] { session.query(first); });
        // Two bytes and eight bytes per row, the same widths as the lanes counted for the
        // group-by, so that both bandwidths divide the same number of bytes. The fill values do
        // not matter, only the memory read.
        std::vector<std::uint16_t> ids(o.rows, 1);
        std::vector<std::int64_t> vals(o.rows, 3);
        // A write to a volatile has to be carried out, so the compiler cannot drop the summing
        // loop as unused.
        volatile std::int64_t sink = 0;
        const double loop_ms = median_ms(5, [&] {
            std::int64_t s = 0;
            for (std::uint64_t i = 0; i < o.rows; ++i) s += ids[i] + vals[i];
            sink = s;
        });
        (void)sink;
        // 2 + 8 bytes a row; 10 million rows make 100 MB.
        const double bytes = static_cast<double>(o.rows) * 10;
        char line[128];
        // Bytes per millisecond divided by 1e6 are GB/s: 100 MB in 5 ms give 1e8 / 5 / 1e6 = 20.
        std::snprintf(line, sizeof line, "BANDWIDTH groupby_exact_1000_keys %.2f %.2f", bytes / exact_ms / 1e6,
                      bytes / loop_ms / 1e6);
        summary_lines.push_back(line);
        std::printf("  exact group-by, 1,000 keys: %.2f GB/s of lanes read; a plain loop over as many bytes %.2f GB/s\n",
                    bytes / exact_ms / 1e6, bytes / loop_ms / 1e6);
    }
    std::printf("  %-40s %-10s %10s %10s %8s\n", "family", "keys", "tavix ms", "DuckDB ms", "ratio");
    // One measured statement in its two spellings. Each pattern needs exactly one %s and no other
    // percent sign, because fill passes it to snprintf with a single argument.
    struct Family {
        const char* name;
        const char* ours;   // %s: set suffix (1 or 2)
        const char* native; // %s: key column
    };
    // Each statement is wrapped in an outer count(*), so one row comes back and fetching a large
    // result is not part of the time. In the filtered families the terms separated by a semicolon
    // correspond to AND on the DuckDB side. The global aggregate has no key, so its native form
    // takes the %s as a constant column.
    const Family families[] = {
        {"groupby_sum_resident", "SELECT count(*) FROM gpu_groupby_sum_resident('pk%s')",
         "SELECT count(*) FROM (SELECT %s, sum(v), count(*) FROM g GROUP BY 1)"},
        {"groupby_count_resident", "SELECT count(*) FROM gpu_groupby_count_resident('pk%s')",
         "SELECT count(*) FROM (SELECT %s, count(*) FROM g GROUP BY 1)"},
        {"groupby_exact_resident", "SELECT count(*) FROM (SELECT * FROM gpu_groupby_exact_resident('gk%s'))",
         "SELECT count(*) FROM (SELECT %s, sum(v), count(v), count(*), min(v), max(v), avg(v) FROM g GROUP BY 1)"},
        {"groupby_exact_resident_where (2 terms)",
         "SELECT count(*) FROM (SELECT * FROM gpu_groupby_exact_resident_where('gk%s', 'i0 < 50; f0 >= 2.5'))",
         "SELECT count(*) FROM (SELECT %s, sum(v), count(v), count(*), min(v), max(v), avg(v) FROM g "
         "WHERE i0 < 50 AND f0 >= 2.5 GROUP BY 1)"},
        {"groupby_exact_resident_topk (10)",
         "SELECT count(*) FROM (SELECT * FROM gpu_groupby_exact_resident_topk('gk%s', 'sum', 10, 'desc'))",
         "SELECT count(*) FROM (SELECT %s, sum(v) AS s FROM g GROUP BY 1 ORDER BY s DESC LIMIT 10)"},
        {"groupby_exact_multi (2 payloads)",
         "SELECT count(*) FROM (SELECT * FROM gpu_groupby_exact_multi('gk%s', '', 'v,i1', ''))",
         "SELECT count(*) FROM (SELECT %s, count(*), sum(v), count(v), min(v), max(v), avg(v), sum(i1), count(i1), "
         "min(i1), max(i1), avg(i1) FROM g GROUP BY 1)"},
        {"agg_exact_global (2 payloads, 1 term)",
         "SELECT count(*) FROM (SELECT * FROM gpu_agg_exact_global('gk%s', 'i0 < 50', 'v,i1'))",
         "SELECT count(*) FROM (SELECT count(*), sum(v), count(v), min(v), max(v), avg(v), sum(i1), count(i1), "
         "min(i1), max(i1), avg(i1), '%s' FROM g WHERE i0 < 50)"},
    };
    // The format is chosen at run time, so the compiler cannot check it against the argument; it
    // should only ever get patterns from the table above. A statement longer than 511 characters
    // would be cut off, so buf has to grow with the patterns.
    auto fill = [](const char* fmt, const std::string& arg) {
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, arg.c_str());
        return std::string(buf);
    };
    for (const Family& f : families) {
        for (const char* keys : {"1", "2"}) {
            const std::string ours = fill(f.ours, keys);
            // "1" goes with k1 and "2" with k2, matching the sets uploaded above. If the two got
            // out of step, the sides would group by different keys.
            const std::string native = fill(f.native, std::string(keys) == "1" ? "k1" : "k2");
            const auto [t_ours, t_native] =
                interleaved_median_ms(repeat, [&] { session.query(ours); }, [&] { session.query(native); });
            // The key count becomes part of the name; without it both runs of a family would get
            // the same name in the summary.
            record_ratio("groupby", std::string(f.name) + (std::string(keys) == "1" ? " 1000 keys" : " 1000000 keys"),
                         t_native, t_ours);
            std::printf("  %-40s %-10s %10.1f %10.1f %8.3f\n", f.name, std::string(keys) == "1" ? "1,000" : "1,000,000",
                        t_ours, t_native, t_native / t_ours);
        }
    }
    const auto [t_ours, t_native] = interleaved_median_ms(
        repeat, [&] { session.query("SELECT count(*) FROM gpu_topk_resident('col', 10, 'desc')"); },
        [&] { session.query("SELECT count(*) FROM (SELECT v FROM g ORDER BY v DESC LIMIT 10)"); });
    std::printf("  %-40s %-10s %10.1f %10.1f %8.3f\n", "topk_resident (10)", "-", t_ours, t_native, t_native / t_ours);
    record_ratio("groupby", "topk_resident 10", t_native, t_ours);
}

// Joins of resident sets against DuckDB's join, and column-store uploads
// against a CREATE TABLE AS of the same columns.
void joins_and_columns(const Options& o) {
    // Joins a probe table with a build side a tenth its size, then measures column uploads from
    // the same rows in two physical orders. The sets are uploaded ahead of the joins, so the join
    // times leave the upload out.
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.5)");
    const std::string n = std::to_string(o.rows);
    // At least one row, so that the build table is not empty when fewer than 10 rows are asked
    // for.
    const std::string b = std::to_string(std::max<std::uint64_t>(1, o.rows / 10));
    // Probe keys spread over 0 to 2b while the build side holds only the even numbers below 2b,
    // each once. About half the probe rows therefore find a partner, and never more than one. With
    // 10 million rows b is 1,000,000 and the build keys run from 0 to 1,999,998.
    session.query("CREATE TABLE probe AS SELECT (random() * " + b + " * 2)::BIGINT AS k, (random() * 2e6)::BIGINT AS v, "
                  "random() AS d FROM range(" + n + ")");
    session.query("CREATE TABLE build AS SELECT range * 2 AS k FROM range(" + b + ")");
    session.query("SELECT gpu_upload_pair('jp', k, v) FROM probe");
    session.query("SELECT gpu_upload('jb', k) FROM build");
    std::printf("\nJoins and column stores (%llu probe rows, %s build rows; median of 3; ratio = DuckDB / tavix, higher is "
                "better)\n", static_cast<unsigned long long>(o.rows), b.c_str());
    std::printf("  %-44s %10s %10s %8s\n", "operation", "tavix ms", "DuckDB ms", "ratio");
    // Compares the answers before timing. A sum over no matching rows is NULL, so the mismatch
    // message tests both values before reading their text. The ratio printed here is DuckDB /
    // tavix, the inverse of the one in resident_uploads.
    auto row = [&](const char* name, const std::string& ours, const std::string& native) {
        const auto a = session.query(ours).rows.at(0).at(0), c = session.query(native).rows.at(0).at(0);
        if (a != c) std::printf("  MISMATCH %s: %s vs %s\n", name, a ? a->c_str() : "NULL", c ? c->c_str() : "NULL");
        const auto [t_ours, t_native] =
            interleaved_median_ms(3, [&] { session.query(ours); }, [&] { session.query(native); });
        std::printf("  %-44s %10.1f %10.1f %8.3f\n", name, t_ours, t_native, t_native / t_ours);
        record_ratio("joins", name, t_native, t_ours);
    };
    row("join sum (inner)", "SELECT gpu_join_sum_resident('jp.k', 'jp.v', 'jb')",
        "SELECT sum(v)::BIGINT FROM probe JOIN build USING (k)");
    row("join count (inner)", "SELECT gpu_join_count_resident('jp.k', 'jb')",
        "SELECT count(*) FROM probe JOIN build USING (k)");
    // No probe key is NULL and the build keys are unique, so this count and the inner join count
    // add up to the number of probe rows.
    row("anti join count", "SELECT gpu_anti_join_count_resident('jp.k', 'jb')",
        "SELECT count(*) FROM probe WHERE NOT EXISTS (SELECT 1 FROM build WHERE build.k = probe.k)");
    // id is numbered before the final ORDER BY random() scrambles the rows, so it remembers the
    // order they had in probe. The next statement sorts by it, which gives two tables with equal
    // contents that differ only in physical order.
    session.query("CREATE TABLE shuffled AS SELECT row_number() OVER () - 1 AS id, k, v, d FROM probe ORDER BY random()");
    session.query("CREATE TABLE ordered AS SELECT * FROM shuffled ORDER BY id");
    // The set name contains the source table, so the two uploads go to different names. It also
    // spells out the columns k,v,d, which must agree with the lists passed after id. The DuckDB
    // side copies the same three columns without id.
    auto upload = [&](const char* name, const char* source) {
        const std::string ours = std::string("SELECT gpu_upload_columns('tavix:v1:m:s:") + source +
                                 ":1:k,v,d:store', id, [k, v], [d], []) FROM " + source;
        const std::string native = std::string("CREATE OR REPLACE TABLE copy3 AS SELECT k, v, d FROM ") + source;
        const auto [t_ours, t_native] =
            interleaved_median_ms(3, [&] { session.query(ours); }, [&] { session.query(native); });
        std::printf("  %-44s %10.1f %10.1f %8.3f\n", name, t_ours, t_native, t_native / t_ours);
        record_ratio("joins", name, t_native, t_ours);
    };
    // The data is the same as in the next row, so the difference between the two is the cost of
    // rows arriving out of id order.
    upload("gpu_upload_columns, 3 columns, in row-id order", "ordered");
    upload("gpu_upload_columns, 3 columns, shuffled", "shuffled");
}

// The transparent rewrite as users meet it: ordinary statements through the
// client, which accelerates what the rewrite serves from the table's resident
// columns and runs the rest as written, against the same statements run by
// DuckDB alone. Times through the client include serialising, rewriting and
// any key lane uploaded on first use (warmed once before timing).
void transparent_rewrite(const Options& o) {
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.125)");
    const std::string n = std::to_string(o.rows);
    // About one value of v in a hundred is NULL, so count(v) and count(*) differ and avg has to
    // skip rows. The keys cover small integers, a wide BIGINT and strings, and a filter can use an
    // integer or a date.
    session.query("CREATE TABLE rw AS SELECT (random() * 1000)::INTEGER AS k1, (random() * 1000000)::BIGINT AS k2, "
                  "(random() * 8)::INTEGER AS c, 'city' || (random() * 1000)::INTEGER AS s, "
                  "CASE WHEN random() < 0.01 THEN NULL ELSE (random() * 2e6)::BIGINT - 1000000 END AS v, "
                  "(random() * 100)::INTEGER AS q, DATE '2020-01-01' + (random() * 1500)::INTEGER AS d "
                  "FROM range(" + n + ")");
    // Built on the session's own connection, so the client and the plain statements see the same
    // table.
    tavix::client::Client client(session.connection());
    // The cost of accelerating the table is measured once and printed in the heading; it is not
    // part of any statement's time.
    const auto upload_start = Clock::now();
    const auto table = client.accelerate("rw");
    const double upload_ms = std::chrono::duration<double, std::milli>(Clock::now() - upload_start).count();
    const char* corpus[] = {
        "SELECT k1, sum(v), count(*) FROM rw GROUP BY k1",
        "SELECT k1, sum(v), avg(v), min(v), max(v) FROM rw WHERE q < 50 AND d >= DATE '2022-01-01' GROUP BY k1",
        "SELECT k1, sum(v) AS total FROM rw GROUP BY k1 ORDER BY total DESC LIMIT 10",
        "SELECT k1, count(*) FROM rw WHERE q IN (1, 2, 3) GROUP BY k1 HAVING count(*) > 290",
        "SELECT k1, sum(v), max(q), min(d) FROM rw GROUP BY k1",
        "SELECT k2, sum(v), count(v) FROM rw GROUP BY k2",
        "SELECT k2, sum(v) FROM rw WHERE q BETWEEN 10 AND 60 GROUP BY k2 HAVING sum(v) > 1000000",
        "SELECT k2, sum(v) AS total FROM rw GROUP BY k2 ORDER BY total DESC LIMIT 10",
        "SELECT s, sum(v), count(*) FROM rw GROUP BY s",
        "SELECT s, avg(v) FROM rw WHERE q >= 90 GROUP BY s ORDER BY s",
        "SELECT k1, c, sum(v), count(*) FROM rw GROUP BY k1, c",
        "SELECT k1, c, sum(v) FROM rw GROUP BY k1, c ORDER BY 3 DESC LIMIT 5",
        // What the rewrite refuses runs as written.
        "SELECT k1, median(v) FROM rw GROUP BY k1",
        "SELECT count(DISTINCT k2) FROM rw",
    };
    std::printf("\nTransparent rewrite through the client on %llu rows: the table accelerated in %.0f ms "
                "(%zu columns); medians of %d interleaved runs after a warm-up (ratio = DuckDB / client, higher is "
                "better)\n",
                static_cast<unsigned long long>(o.rows), upload_ms, table.columns.size(), std::max(1, std::min(o.repeat, 5)));
    std::printf("  %-92s %-11s %9s %9s %9s %7s\n", "statement", "path", "client ms", "rewrite", "DuckDB ms", "ratio");
    const int repeat = std::max(1, std::min(o.repeat, 5));
    double client_total = 0, native_total = 0;
    std::vector<double> accelerated_ratios, prepare_us;
    for (const char* sql : corpus) {
        auto a = client.run(sql); // warm: key lanes uploaded on first use
        // GROUP BY without ORDER BY promises no order, so copies of both results are sorted by
        // whole rows before they are compared. The check thus covers which rows come back, not the
        // order in which they do.
        auto ours = a.table.rows, native = session.query(sql).rows;
        std::sort(ours.begin(), ours.end());
        std::sort(native.begin(), native.end());
        if (ours != native) std::printf("  MISMATCH %s\n", sql);
        // Copied before the timed runs, because each client.run brings a new report. The path and
        // the reason come from this first run, while the rewrite time printed below is read afresh
        // and belongs to the last timed run.
        const tavix::client::Report report = client.last_report();
        const auto [t_ours, t_native] =
            interleaved_median_ms(repeat, [&] { client.run(sql); }, [&] { session.query(sql); });
        const bool accelerated = report.path == tavix::client::Path::Accelerated;
        const std::string path = accelerated ? "accelerated" : "native";
        // The statement is cut to the column's 92 characters so that the figures stay aligned. The
        // temporary strings live until the end of the full call, so the pointers from c_str() are
        // valid while printf reads them.
        std::printf("  %-92s %-11s %9.1f %9.2f %9.1f %7.3f%s\n", std::string(sql).substr(0, 92).c_str(), path.c_str(),
                    t_ours, client.last_report().prepare_ms, t_native, t_native / t_ours,
                    accelerated ? "" : ("  (" + report.reason + ")").c_str());
        // The totals include statements that fell back to DuckDB; the list of ratios below holds
        // accelerated ones alone.
        client_total += t_ours;
        native_total += t_native;
        if (accelerated) {
            // Added before record_ratio, which uses the new size as the statement's number. The
            // number counts accelerated statements, not places in the corpus: if the third one
            // fell back, the fourth would be recorded as "statement 3".
            accelerated_ratios.push_back(t_native / t_ours);
            prepare_us.push_back(client.last_report().prepare_ms * 1e3);
            record_ratio("rewrite", "statement " + std::to_string(accelerated_ratios.size()), t_native, t_ours);
        }
    }
    // Both lists must be sorted before the middle element is a median and the front the lowest.
    // They grow together, so the one check for emptiness below covers both.
    std::sort(accelerated_ratios.begin(), accelerated_ratios.end());
    std::sort(prepare_us.begin(), prepare_us.end());
    if (!accelerated_ratios.empty())
        std::printf("  accelerated: %zu of %zu statements, median ratio %.2f (lowest %.2f); serialising and rewriting "
                    "a statement: median %.0f us\n",
                    accelerated_ratios.size(), std::size(corpus), accelerated_ratios[accelerated_ratios.size() / 2],
                    accelerated_ratios.front(), prepare_us[prepare_us.size() / 2]);
    // A ratio of total times, so slow statements weigh more. Pairs of 100 against 50 ms and 10
    // against 20 ms give 110 / 70 = 1.57, although their own ratios are 2 and 0.5.
    std::printf("  %-92s %-11s %9.1f %9s %9.1f %7.3f\n", "the whole corpus through the client, fallbacks included",
                "", client_total, "", native_total, native_total / client_total);
    record_ratio("rewrite", "corpus through the client", native_total, client_total);
}

// Results of the reductions are written here because a volatile write must be kept, and with it
// the loop that computed the value.
volatile std::int64_t sink;

// Compares the CPU aggregator with hand-written loops over one array in memory, without DuckDB.
// The four measurements run one after another, not in alternation.
void cpu_reductions(const Options& o) {
    const std::uint64_t n = o.reduce_rows;
    std::vector<std::int64_t> v(n);
    std::mt19937_64 rng(11);
    // The shift leaves 63 bits, 0 to 2^63 - 1, and the subtraction moves them to -2^62 to 2^62 -
    // 1. The fixed seed gives the same values in every run.
    for (auto& x : v) x = static_cast<std::int64_t>(rng() >> 1) - (std::int64_t{1} << 62);
    const double gb = static_cast<double>(n) * 8 / 1e9;
    tavix::CpuAggregator cpu;

    const double loop_sum = median_ms(o.repeat, [&] {
        // Values this large can carry the sum past the signed range after a few elements. Signed
        // overflow is undefined in C++, while unsigned addition wraps, so the loop adds as
        // unsigned and converts at the end.
        std::uint64_t s = 0;
        for (std::uint64_t i = 0; i < n; ++i) s += static_cast<std::uint64_t>(v[i]);
        sink = static_cast<std::int64_t>(s);
    });
    const double ours_sum = median_ms(o.repeat, [&] { sink = cpu.sum_i64(v.data(), n).i64; });
    const double loop_all = median_ms(o.repeat, [&] {
        std::uint64_t s = 0;
        // Starting from the opposite extremes lets the first element replace both. With no
        // elements they keep these values.
        std::int64_t mn = INT64_MAX, mx = INT64_MIN;
        for (std::uint64_t i = 0; i < n; ++i) {
            s += static_cast<std::uint64_t>(v[i]);
            mn = std::min(mn, v[i]);
            mx = std::max(mx, v[i]);
        }
        // Mixing the three results into one write keeps all of them in use; a result left out
        // could have its part of the loop removed.
        sink = static_cast<std::int64_t>(s) ^ mn ^ mx;
    });
    const double ours_all = median_ms(o.repeat, [&] {
        const auto r = cpu.agg_all_i64(v.data(), n);
        sink = r.sum ^ r.min ^ r.max;
    });

    std::printf("\nCPU reductions on %llu BIGINT values (%.1f GB; ratio = tavix / plain loop, lower is better)\n",
                static_cast<unsigned long long>(n), gb);
    std::printf("  %-22s %12s %12s %10s %10s %8s\n", "operation", "tavix ms", "loop ms", "tavix GB/s", "loop GB/s",
                "ratio");
    // Times are in milliseconds, hence the division by 1e3: 0.8 GB in 40 ms is 20 GB/s.
    auto row = [&](const char* name, double ours, double loop) {
        std::printf("  %-22s %12.2f %12.2f %10.2f %10.2f %8.2f\n", name, ours, loop, gb / (ours / 1e3),
                    gb / (loop / 1e3), ours / loop);
    };
    row("sum_i64", ours_sum, loop_sum);
    row("agg_all_i64", ours_all, loop_all);
}

// The CPU reference engine: the baseline later fast paths are measured against.
void cpu_engine(const Options& o) {
    using namespace tavix;
    // Calls the aggregator directly on columns uploaded once, so neither SQL nor the upload is
    // part of these times.
    const u64 n = o.engine_rows;
    const int repeat = std::max(1, std::min(o.repeat, 3));
    std::mt19937_64 rng(13);
    CpuAggregator cpu;
    std::vector<i64> few(n), many(n), vals(n), a(n), b(n);
    // The five columns draw from one generator in turn, so adding, removing or reordering a draw
    // changes all the data that follows, the probe keys included.
    for (u64 i = 0; i < n; ++i) {
        few[i] = static_cast<i64>(rng() % 1000);
        // At 10 million rows about two rows share each key, the opposite case to the roughly
        // 10,000 rows per key of few.
        many[i] = static_cast<i64>(rng() % 5'000'000);
        vals[i] = static_cast<i64>(rng() % 2'000'001) - 1'000'000;
        a[i] = static_cast<i64>(rng() % 100);
        b[i] = static_cast<i64>(rng() % 1000);
    }
    const u64 build_rows = std::max<u64>(1, n / 10);
    std::vector<i64> build(build_rows), probe(n);
    // Build keys are the multiples of 3 below 3 * build_rows, each once, and the probe keys are
    // drawn from that whole range. About a third of the probe rows match, each with a single build
    // row.
    for (u64 i = 0; i < build_rows; ++i) build[i] = static_cast<i64>(i * 3);
    for (u64 i = 0; i < n; ++i) probe[i] = static_cast<i64>(rng() % (build_rows * 3));
    auto few_c = cpu.upload_i64(few.data(), n), many_c = cpu.upload_i64(many.data(), n);
    auto vals_c = cpu.upload_i64(vals.data(), n), a_c = cpu.upload_i64(a.data(), n), b_c = cpu.upload_i64(b.data(), n);
    auto build_c = cpu.upload_i64(build.data(), build_rows), probe_c = cpu.upload_i64(probe.data(), n);
    // 2^40 is about 1.1e12, far above the number of groups that the default row count could
    // produce.
    const u64 cap = u64{1} << 40;
    const GroupByFilter none;
    // The predicates hold plain pointers into the uploaded columns, so a_c and b_c must outlive
    // the calls that use them. a is uniform over 0 to 99 and b over 0 to 999, so the terms keep
    // about 50% and 90% of the rows, and some 45% pass both.
    const Predicate preds[] = {{a_c.get(), PredOp::Lt, 50}, {b_c.get(), PredOp::Ge, 100}};
    GroupByFilter top10;
    top10.topk = 10;
    top10.desc = 1;

    std::printf("\nCPU reference engine on %llu rows (median of %d; higher is better)\n",
                static_cast<unsigned long long>(n), repeat);
    std::printf("  %-44s %10s %12s\n", "operation", "ms", "Mrows/s");
    // The rate counts n rows whatever the operation, so for the join it covers the probe side and
    // not the build side. 10 million rows in 50 ms are 200 Mrows/s.
    auto row = [&](const std::string& name, const std::function<void()>& fn) {
        const double ms = median_ms(repeat, fn);
        std::printf("  %-44s %10.1f %12.1f\n", name.c_str(), ms, static_cast<double>(n) / ms / 1e3);
    };
    row("group-by sum, 1,000 keys", [&] { cpu.groupby_sum_resident_i64(*few_c, *vals_c, cap, none); });
    row("group-by sum, 5,000,000 keys", [&] { cpu.groupby_sum_resident_i64(*many_c, *vals_c, cap, none); });
    row("exact group-by, 1,000 keys, 2 predicates", [&] {
        cpu.groupby_exact_masked_resident(*few_c, vals_c.get(), preds, 2, cap, none);
    });
    row("exact group-by, top-10 by sum", [&] { cpu.groupby_exact_resident(*few_c, vals_c.get(), cap, top10); });
    row("join sum, " + std::to_string(build_rows) + "-row build side", [&] {
        cpu.join_sum_resident_i64(*probe_c, *vals_c, *build_c, JoinKind::Inner);
    });
    row("top-k 10", [&] { cpu.topk_resident(*vals_c, 10, true); });
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before anything is written to stdout, as the standard requires of setvbuf. It
    // makes each finished line appear at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows while a long run goes on
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of the tests that ask for
        // has_value, so it ends in the usage message and exit code 2.
        const bool has_value = i + 1 < argc;
        // The ++i consumes the value, so the loop does not take it for an option on its next turn.
        if (arg == "--extension" && has_value) o.extension = argv[++i];
        else if (arg == "--rows" && has_value) o.rows = std::stoull(argv[++i]);
        else if (arg == "--reduce-rows" && has_value) o.reduce_rows = std::stoull(argv[++i]);
        else if (arg == "--engine-rows" && has_value) o.engine_rows = std::stoull(argv[++i]);
        else if (arg == "--no-groupby") o.groupby = false;
        else if (arg == "--no-rewrite") o.rewrite = false;
        else if (arg == "--rewrite-only") o.rewrite_only = true;
        else if (arg == "--groupby-only") o.groupby_only = true;
        else if (arg == "--joins-only") o.joins_only = true;
        else if (arg == "--summary") o.summary = true;
        else if (arg == "--repeat" && has_value) o.repeat = std::max(1, std::stoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--engine-rows N] "
                                 "[--repeat N] [--no-groupby] [--no-rewrite] [--rewrite-only] [--groupby-only] [--joins-only] [--summary]\n");
            return 2;
        }
    }
    try {
        // Combined "only" flags all take effect, in the fixed order below and not in that of the
        // command line: --rewrite-only --joins-only runs the joins first.
        if (o.rewrite_only || o.groupby_only || o.joins_only) {
            if (o.joins_only) joins_and_columns(o);
            if (o.groupby_only) groupby_families(o);
            if (o.rewrite_only) transparent_rewrite(o);
        } else {
            streaming_aggregates(o);
            resident_uploads(o);
            joins_and_columns(o);
            cpu_reductions(o);
            cpu_engine(o);
            if (o.groupby) groupby_families(o);
            if (o.rewrite) transparent_rewrite(o);
        }
        // Printed after every section because the lines are collected while they run, so they
        // appear in the order of the sections. An exception from a section skips this block, and
        // the program then ends with exit code 1.
        if (o.summary) {
            std::printf("\nSummary\n");
            for (const std::string& line : summary_lines) std::printf("%s\n", line.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavix_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
