// The benchmark program: figures are ratios measured in one process against
// DuckDB's native statements or a plain loop over the same data.
//
// usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--repeat N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_aggregator.hpp"
#include "duckdb_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string extension = TAVIX_DEFAULT_EXTENSION;
    std::uint64_t rows = 10'000'000;
    std::uint64_t reduce_rows = 100'000'000;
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

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--extension" && has_value) o.extension = argv[++i];
        else if (arg == "--rows" && has_value) o.rows = std::stoull(argv[++i]);
        else if (arg == "--reduce-rows" && has_value) o.reduce_rows = std::stoull(argv[++i]);
        else if (arg == "--repeat" && has_value) o.repeat = std::max(1, std::stoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tavix_bench [--extension FILE] [--rows N] [--reduce-rows N] [--repeat N]\n");
            return 2;
        }
    }
    try {
        streaming_aggregates(o);
        cpu_reductions(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavix_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
