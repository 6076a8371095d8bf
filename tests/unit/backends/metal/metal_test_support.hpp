#pragma once
// The Metal aggregator on the emulated GPU beside the CPU backend, and the
// builders the Metal tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backends/metal/emulated/emulated_device.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/factories.hpp"

namespace metal_test {

using namespace tavix;
using tavix::metal::MetalAggregator;
using tavix::metal::MetalResidentColumn;
using Cell = std::optional<i64>;

inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Values drawn from a mix that reaches every width and both 64-bit ends.
inline std::vector<i64> random_values(size_t n, uint64_t seed, i64 lo = INT64_MIN, i64 hi = INT64_MAX) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<i64> any(lo, hi);
    std::vector<i64> out(n);
    for (auto& v : out) v = any(rng);
    return out;
}

// One row-major span of one lane per column of `lanes`; NULL cells clear bits.
struct RowsUpload {
    std::vector<i64> data;
    std::vector<std::vector<u64>> bitmaps;
    std::vector<const u64*> valid;
    Aggregator::RowSpan span;

    explicit RowsUpload(const std::vector<std::vector<Cell>>& lanes) {
        const size_t n_lanes = lanes.size();
        const size_t rows = lanes.empty() ? 0 : lanes[0].size();
        data.assign(rows * n_lanes, 0);
        bitmaps.assign(n_lanes, std::vector<u64>(bitmap_words(rows) + 1, ~u64{0}));
        for (size_t l = 0; l < n_lanes; ++l)
            for (size_t r = 0; r < rows; ++r) {
                if (lanes[l][r]) data[r * n_lanes + l] = *lanes[l][r];
                else bitmaps[l][r / 64] &= ~(u64{1} << (r % 64));
            }
        for (auto& b : bitmaps) valid.push_back(b.data());
        span.data = data.data();
        span.rows = rows;
        span.lanes = n_lanes;
        span.valid = valid.data();
    }
};

// Sets an environment variable for one scope (settings read when an
// aggregator is made, or at each statement).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// Every vector of an exact group-by result, the device's against the CPU's.
inline void expect_same_exact(const GroupByResidentResult& g, const GroupByResidentResult& c, const std::string& what) {
    EXPECT_EQ(g.keys, c.keys) << what;
    EXPECT_EQ(g.key_null, c.key_null) << what;
    EXPECT_EQ(g.counts_star, c.counts_star) << what;
    EXPECT_EQ(g.sums, c.sums) << what;
    EXPECT_EQ(g.sums_hi, c.sums_hi) << what;
    EXPECT_EQ(g.counts, c.counts) << what;
    EXPECT_EQ(g.mins, c.mins) << what;
    EXPECT_EQ(g.maxs, c.maxs) << what;
    EXPECT_EQ(g.groups_before_filter, c.groups_before_filter) << what;
    EXPECT_EQ(g.rows_in, c.rows_in) << what;
}

// The same for a payload asked for some of its columns: a sum, min or max
// nobody asked for is not part of the answer (the engines may skip it).
inline void expect_same_exact(const GroupByResidentResult& g, const GroupByResidentResult& c, u32 asked,
                              const std::string& what) {
    GroupByResidentResult gs = g, cs = c;
    for (GroupByResidentResult* r : {&gs, &cs}) {
        if ((asked & GroupByFilter::OutSum) == 0) r->sums.clear(), r->sums_hi.clear();
        if ((asked & GroupByFilter::OutMin) == 0) r->mins.clear();
        if ((asked & GroupByFilter::OutMax) == 0) r->maxs.clear();
    }
    expect_same_exact(gs, cs, what);
}

inline std::vector<Cell> cells_of(const std::vector<i64>& values) { return {values.begin(), values.end()}; }

// The lane's values as the host reads unified memory, NULL rows as nullopt.
std::vector<Cell> read_back(const MetalResidentColumn& column);

class MetalFixture : public ::testing::Test {
protected:
    static MetalAggregator& gpu() {
        static MetalAggregator* aggregator = new MetalAggregator();
        return *aggregator;
    }
    static Aggregator& cpu() {
        static std::unique_ptr<Aggregator> aggregator = make_aggregator(Backend::CPU);
        return *aggregator;
    }
    static const MetalResidentColumn& metal(const Aggregator::ColumnPtr& column) {
        const auto* m = tavix::metal::as_metal(*column);
        EXPECT_NE(m, nullptr);
        return *m;
    }
};

} // namespace metal_test
