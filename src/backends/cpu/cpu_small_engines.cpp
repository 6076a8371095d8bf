// The CPU forms of the single-purpose engines. Hash-based ones give no
// defined output order.

#include <algorithm>
#include <chrono>

#include "core/stopwatch.hpp"
#include <numeric>
#include <unordered_map>

#include "core/factories.hpp"

namespace tavix {

namespace {

using Clock = SteadyClock;

// The hash table is filled in one pass over the rows, then copied out so that keys[i] and sums[i]
// belong together.
class CpuGroupByAggregator final : public GroupByAggregator {
public:
    Backend backend() const override { return Backend::CPU; }
    std::string device_name() const override { return "CPU (single-threaded std::unordered_map)"; }

    GroupBySumResult groupby_sum_i64(const i64* keys, const i64* vals, u64 n,
                                     u64 expected_groups) override {
        const auto start = Clock::now();
        std::unordered_map<i64, u64> sums;
        // The expected count just sizes the table ahead of time; a low guess costs rehashing, not
        // correctness.
        sums.reserve(expected_groups);
        // Sums accumulate as u64, so an overflowing total wraps modulo 2^64 instead of being
        // undefined signed overflow. A new key starts at 0. Values 5 and -7 under one key give
        // 2^64 - 2, which the cast back to i64 below turns into -2.
        for (u64 i = 0; i < n; ++i) sums[keys[i]] += static_cast<u64>(vals[i]);
        GroupBySumResult r;
        r.keys.reserve(sums.size());
        r.sums.reserve(sums.size());
        for (const auto& [key, sum] : sums) {
            r.keys.push_back(key);
            r.sums.push_back(static_cast<i64>(sum));
        }
        r.rows = n;
        r.wall_ms = ms_since(start);
        return r;
    }
};

class CpuWindowAggregator final : public WindowAggregator {
public:
    Backend backend() const override { return Backend::CPU; }
    std::string device_name() const override { return "CPU (std::stable_sort reference)"; }

    RowNumberResult row_number_i64(const i64* values, u64 n) override {
        const auto start = Clock::now();
        std::vector<u64> order(n);
        std::iota(order.begin(), order.end(), u64{0});
        // Row numbers are sorted, not the values; stability keeps equal values in row order, so
        // the earlier row gets the smaller number.
        std::stable_sort(order.begin(), order.end(),
                         [values](u64 a, u64 b) { return values[a] < values[b]; });
        RowNumberResult r;
        r.row_numbers.resize(n);
        // Inverts the permutation, counting from 1. Values 30, 10, 20 sort to order 1, 2, 0, which
        // gives row numbers 3, 1, 2.
        for (u64 p = 0; p < n; ++p) r.row_numbers[order[p]] = p + 1;
        r.rows = n;
        r.wall_ms = ms_since(start);
        return r;
    }
};

class CpuHashJoinProbe final : public HashJoinProbe {
public:
    Backend backend() const override { return Backend::CPU; }
    std::string device_name() const override {
        return "CPU (single-threaded std::unordered_map hash join)";
    }

    InnerJoinResult inner_join_i64(const i64* build, u64 n_build, const i64* probe,
                                   u64 n_probe) override {
        const auto start = Clock::now();
        std::unordered_map<i64, i64> first_row;
        first_row.reserve(n_build);
        // emplace leaves an existing key alone, so a repeated build key keeps its first row: build
        // keys 7, 9, 7 store 7 at row 0 and 9 at row 1. A probe row therefore yields at most one
        // match.
        for (u64 b = 0; b < n_build; ++b) first_row.emplace(build[b], static_cast<i64>(b));
        InnerJoinResult r;
        for (u64 j = 0; j < n_probe; ++j) {
            auto it = first_row.find(probe[j]);
            if (it == first_row.end()) continue;
            // Both lists grow together, so entry i of each describes the same match, in ascending
            // probe row order.
            r.probe_rows.push_back(static_cast<i64>(j));
            r.build_rows.push_back(it->second);
        }
        r.matched = r.probe_rows.size();
        r.rows_probe = n_probe;
        r.rows_build = n_build;
        r.wall_ms = ms_since(start);
        return r;
    }
};

} // namespace

std::unique_ptr<GroupByAggregator> make_cpu_groupby_aggregator() {
    return std::make_unique<CpuGroupByAggregator>();
}

std::unique_ptr<WindowAggregator> make_cpu_window_aggregator() {
    return std::make_unique<CpuWindowAggregator>();
}

std::unique_ptr<HashJoinProbe> make_cpu_hashjoin_probe() {
    return std::make_unique<CpuHashJoinProbe>();
}

} // namespace tavix
