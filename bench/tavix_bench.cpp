// The benchmark program: figures are ratios measured in one process against
// DuckDB's native statements or a plain loop over the same data.
//
// usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--engine-rows N] [--repeat N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_aggregator.hpp"
#include "core/group_filter.hpp"
#include "duckdb_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string extension = TAVIX_DEFAULT_EXTENSION;
    std::uint64_t rows = 10'000'000;
    std::uint64_t reduce_rows = 100'000'000;
    std::uint64_t engine_rows = 10'000'000;
    int repeat = 15;
};

// Median wall time of `repeat` runs after one warm-up run, in milliseconds.
double median_ms(int repeat, const std::function<void()>& fn) {
    fn();
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Medians of two measurements taken in alternation, so that drift of the
// machine affects both sides alike.
std::pair<double, double> interleaved_median_ms(int repeat, const std::function<void()>& a,
                                                const std::function<void()>& b) {
    a();
    b();
    std::vector<double> ta, tb;
    for (int i = 0; i < repeat; ++i) {
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            (side == 0 ? a : b)();
            (side == 0 ? ta : tb).push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

void streaming_aggregates(const Options& o) {
    tavix_host::Session session;
    session.load_extension(o.extension);
    session.query("SELECT setseed(0.5)");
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
            if (std::string(agg) != "sum" || std::string(column) == "i") {
                if (a != b) std::printf("  MISMATCH %s: %s vs %s\n", ours.c_str(), a->c_str(), b->c_str());
            }
            const auto [t_ours, t_native] =
                interleaved_median_ms(o.repeat, [&] { session.query(ours); }, [&] { session.query(native); });
            const std::string label = std::string("gpu_") + agg + "(" + (column[0] == 'i' ? "BIGINT" : "DOUBLE") + ")";
            std::printf("  %-22s %12.2f %12.2f %8.2f\n", label.c_str(), t_ours, t_native, t_ours / t_native);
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
    const int repeat = std::max(3, o.repeat / 3);
    std::printf("\nResident uploads on %llu rows (median of %d; ratio = tavix / DuckDB, lower is better)\n",
                static_cast<unsigned long long>(o.rows), repeat);
    std::printf("  %-44s %10s %10s %8s %12s\n", "operation", "tavix ms", "DuckDB ms", "ratio", "Mrows/s");
    auto row = [&](const char* name, const std::string& ours, const std::string& native) {
        const auto [t_ours, t_native] = interleaved_median_ms(repeat, [&] { session.query(ours); },
                                                              [&] { session.query(native); });
        std::printf("  %-44s %10.2f %10.2f %8.2f %12.1f\n", name, t_ours, t_native, t_ours / t_native,
                    static_cast<double>(o.rows) / t_ours / 1e3);
    };
    row("gpu_upload vs CREATE TABLE AS (1 column)", "SELECT gpu_upload('bench_v', v) FROM src",
        "CREATE OR REPLACE TABLE copy1 AS SELECT v FROM src");
    row("gpu_upload_pair vs CREATE TABLE AS (2 columns)", "SELECT gpu_upload_pair('bench_kv', k, v) FROM src",
        "CREATE OR REPLACE TABLE copy2 AS SELECT k, v FROM src");
    const auto a = session.query("SELECT gpu_sum_resident('bench_v')").rows.at(0).at(0);
    const auto b = session.query("SELECT sum(v) FROM src").rows.at(0).at(0);
    if (a != b) std::printf("  MISMATCH gpu_sum_resident: %s vs %s\n", a->c_str(), b->c_str());
    row("gpu_sum_resident vs sum", "SELECT gpu_sum_resident('bench_v')", "SELECT sum(v) FROM src");
}

volatile std::int64_t sink;

void cpu_reductions(const Options& o) {
    const std::uint64_t n = o.reduce_rows;
    std::vector<std::int64_t> v(n);
    std::mt19937_64 rng(11);
    for (auto& x : v) x = static_cast<std::int64_t>(rng() >> 1) - (std::int64_t{1} << 62);
    const double gb = static_cast<double>(n) * 8 / 1e9;
    tavix::CpuAggregator cpu;

    const double loop_sum = median_ms(o.repeat, [&] {
        std::uint64_t s = 0;
        for (std::uint64_t i = 0; i < n; ++i) s += static_cast<std::uint64_t>(v[i]);
        sink = static_cast<std::int64_t>(s);
    });
    const double ours_sum = median_ms(o.repeat, [&] { sink = cpu.sum_i64(v.data(), n).i64; });
    const double loop_all = median_ms(o.repeat, [&] {
        std::uint64_t s = 0;
        std::int64_t mn = INT64_MAX, mx = INT64_MIN;
        for (std::uint64_t i = 0; i < n; ++i) {
            s += static_cast<std::uint64_t>(v[i]);
            mn = std::min(mn, v[i]);
            mx = std::max(mx, v[i]);
        }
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
    const u64 n = o.engine_rows;
    const int repeat = std::max(1, std::min(o.repeat, 3));
    std::mt19937_64 rng(13);
    CpuAggregator cpu;
    std::vector<i64> few(n), many(n), vals(n), a(n), b(n);
    for (u64 i = 0; i < n; ++i) {
        few[i] = static_cast<i64>(rng() % 1000);
        many[i] = static_cast<i64>(rng() % 5'000'000);
        vals[i] = static_cast<i64>(rng() % 2'000'001) - 1'000'000;
        a[i] = static_cast<i64>(rng() % 100);
        b[i] = static_cast<i64>(rng() % 1000);
    }
    const u64 build_rows = std::max<u64>(1, n / 10);
    std::vector<i64> build(build_rows), probe(n);
    for (u64 i = 0; i < build_rows; ++i) build[i] = static_cast<i64>(i * 3);
    for (u64 i = 0; i < n; ++i) probe[i] = static_cast<i64>(rng() % (build_rows * 3));
    auto few_c = cpu.upload_i64(few.data(), n), many_c = cpu.upload_i64(many.data(), n);
    auto vals_c = cpu.upload_i64(vals.data(), n), a_c = cpu.upload_i64(a.data(), n), b_c = cpu.upload_i64(b.data(), n);
    auto build_c = cpu.upload_i64(build.data(), build_rows), probe_c = cpu.upload_i64(probe.data(), n);
    const u64 cap = u64{1} << 40;
    const GroupByFilter none;
    const Predicate preds[] = {{a_c.get(), PredOp::Lt, 50}, {b_c.get(), PredOp::Ge, 100}};
    GroupByFilter top10;
    top10.topk = 10;
    top10.desc = 1;

    std::printf("\nCPU reference engine on %llu rows (median of %d; higher is better)\n",
                static_cast<unsigned long long>(n), repeat);
    std::printf("  %-44s %10s %12s\n", "operation", "ms", "Mrows/s");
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
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--extension" && has_value) o.extension = argv[++i];
        else if (arg == "--rows" && has_value) o.rows = std::stoull(argv[++i]);
        else if (arg == "--reduce-rows" && has_value) o.reduce_rows = std::stoull(argv[++i]);
        else if (arg == "--engine-rows" && has_value) o.engine_rows = std::stoull(argv[++i]);
        else if (arg == "--repeat" && has_value) o.repeat = std::max(1, std::stoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--engine-rows N] [--repeat N]\n");
            return 2;
        }
    }
    try {
        streaming_aggregates(o);
        resident_uploads(o);
        cpu_reductions(o);
        cpu_engine(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavix_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
