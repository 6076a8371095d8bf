// The plain resident group-by on the device against the CPU backend, bit for
// bit: wrapping and double sums, counts, HAVING and top-k in both directions.

#include <bit>
#include <cmath>

#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalPlainGroupBy = MetalFixture;

// One input case. Row i pairs keys[i] with values[i], so both vectors must have the same length,
// and what labels the case in failure messages.
struct Data {
    std::string what;
    std::vector<i64> keys;
    std::vector<i64> values;
};

std::vector<Data> datasets() {
    std::vector<Data> out;
    auto add = [&](std::string what, std::vector<i64> keys, std::vector<i64> values) {
        out.push_back({std::move(what), std::move(keys), std::move(values)});
    };
    add("one row", {7}, {-3});
    add("one key, wrapping", std::vector<i64>(3000, 5), random_values(3000, 1));
    for (i64 distinct : {255, 256, 257}) {
        std::vector<i64> keys = random_values(5000, static_cast<u64>(distinct), 0, distinct - 1);
        // Random draws might miss a key, so the first rows are overwritten with 0, 1, 2 and so on.
        // This guarantees that each key below distinct occurs, which the cases around 256 groups
        // depend on.
        for (i64 k = 0; k < distinct; ++k) keys[static_cast<size_t>(k)] = k;
        add(std::to_string(distinct) + " keys", keys, random_values(5000, 2, -1000, 1000));
    }
    for (size_t n : {1023, 1024, 1025}) {
        std::vector<i64> keys(n);
        // 7919 shares no factor with 1023, 1024 or 1025, so i * 7919 % n visits each residue once
        // and no key repeats. With n = 1024, row 1 gives 7919 % 1024 = 751, hence key 251.
        // Subtracting 500 mixes in negative keys.
        for (size_t i = 0; i < n; ++i) keys[i] = static_cast<i64>((i * 7919) % n) - 500;
        add("all distinct " + std::to_string(n), keys, random_values(n, n));
    }
    std::vector<i64> extremes = random_values(4000, 9, -3, 3);
    // Rows 0, 10, 20 become INT64_MIN and rows 5, 15, 25 INT64_MAX, so both ends of the key range
    // form groups of 400 rows beside the small keys.
    for (size_t i = 0; i < extremes.size(); i += 5) extremes[i] = i % 10 == 0 ? INT64_MIN : INT64_MAX;
    add("extreme keys", extremes, random_values(4000, 10));
    // Many equal aggregates, so top-k cuts inside ties.
    std::vector<i64> tied = random_values(6000, 12, 0, 999);
    // With every value 1, a group's integer sum equals its count, so the sum family meets the same
    // ties.
    add("tied counts", tied, std::vector<i64>(6000, 1));
    return out;
}

// Builds the default filter, each op from 1 to 4 with each threshold, then top-k alone and
// combined with op 2. Three thresholds give 1 + 12 + 16 = 29 filters. At least two are required,
// because thresholds[1] is read below.
std::vector<GroupByFilter> filters(const std::vector<i64>& thresholds) {
    std::vector<GroupByFilter> out;
    out.push_back({});
    for (u8 op = 1; op <= 4; ++op)
        for (i64 th : thresholds) {
            GroupByFilter f;
            f.op = op;
            f.threshold_i64 = th;
            // Both threshold fields are set because the same filter is passed to the integer and
            // the double group-by.
            f.threshold_f64 = static_cast<double>(th);
            out.push_back(f);
        }
    // 100000 exceeds the row count of every dataset, so that k cuts nothing off.
    for (u64 k : {u64{1}, u64{3}, u64{100}, u64{100000}})
        for (u8 desc : {0, 1}) {
            GroupByFilter f;
            f.topk = k;
            f.desc = desc;
            out.push_back(f);
            // push_back stored a copy, so changing f here leaves the pure top-k filter intact and
            // adds a HAVING condition to the second one.
            f.op = 2;
            f.threshold_i64 = thresholds[1];
            f.threshold_f64 = static_cast<double>(thresholds[1]);
            out.push_back(f);
        }
    return out;
}

std::string describe(const GroupByFilter& f) {
    return "op=" + std::to_string(f.op) + " th=" + std::to_string(f.threshold_i64) + " k=" + std::to_string(f.topk) +
           " desc=" + std::to_string(f.desc);
}

// Keys must match too, so groups tied at a top-k cut have to be resolved identically by both
// backends. Doubles are compared by bit pattern, which tells 0.0 from -0.0 and lets identical NaNs
// match. A size mismatch returns from this helper only, and the caller goes on to the next filter.
void expect_same(const GroupByResidentResult& g, const GroupByResidentResult& c, const std::string& what) {
    EXPECT_EQ(g.keys, c.keys) << what;
    EXPECT_EQ(g.sums, c.sums) << what;
    EXPECT_EQ(g.counts, c.counts) << what;
    ASSERT_EQ(g.sums_f64.size(), c.sums_f64.size()) << what;
    for (size_t i = 0; i < g.sums_f64.size(); ++i)
        EXPECT_EQ(std::bit_cast<u64>(g.sums_f64[i]), std::bit_cast<u64>(c.sums_f64[i])) << what << " group " << i;
    EXPECT_EQ(g.groups_before_filter, c.groups_before_filter) << what;
    EXPECT_EQ(g.rows_in, c.rows_in) << what;
}

TEST_F(MetalPlainGroupBy, EveryFamilyAndFilterMatchesTheCpu) {
    for (const Data& d : datasets()) {
        std::vector<double> doubles(d.values.size());
        // The remainder keeps its sign and bounds the magnitude near 12500; -3 becomes -0.375 +
        // 0.1 = -0.275. Multiples of 1/8 alone would add up exactly, so the inexact 0.1 makes
        // rounding, and thus the order of addition, visible in the sums.
        for (size_t i = 0; i < doubles.size(); ++i) doubles[i] = static_cast<double>(d.values[i] % 100000) / 8.0 + 0.1;
        auto gk = gpu().upload_i64(d.keys.data(), d.keys.size());
        auto gv = gpu().upload_i64(d.values.data(), d.values.size());
        auto gd = gpu().upload_f64(doubles.data(), doubles.size());
        auto ck = cpu().upload_i64(d.keys.data(), d.keys.size());
        auto cv = cpu().upload_i64(d.values.data(), d.values.size());
        auto cd = cpu().upload_f64(doubles.data(), doubles.size());
        for (const GroupByFilter& f : filters({-2000, 3, 40})) {
            const std::string what = d.what + " " + describe(f);
            // The cap of 1 << 20 is far above the largest dataset of 6000 rows, so it never
            // interferes here.
            expect_same(gpu().groupby_sum_resident_i64(*gk, *gv, 1 << 20, f),
                        cpu().groupby_sum_resident_i64(*ck, *cv, 1 << 20, f), "sum " + what);
            expect_same(gpu().groupby_count_resident(*gk, 1 << 20, f), cpu().groupby_count_resident(*ck, 1 << 20, f),
                        "count " + what);
            expect_same(gpu().groupby_sum_resident_f64(*gk, *gd, 1 << 20, f),
                        cpu().groupby_sum_resident_f64(*ck, *cd, 1 << 20, f), "f64 " + what);
        }
    }
}

TEST_F(MetalPlainGroupBy, EmptyInputsCapsAndMessages) {
    auto empty = gpu().upload_i64(nullptr, 0);
    const GroupByResidentResult none = gpu().groupby_count_resident(*empty, 10, {});
    EXPECT_TRUE(none.keys.empty());
    EXPECT_EQ(none.rows_in, 0u);

    const std::vector<i64> keys = {1, 2, 3, 1};
    auto k = gpu().upload_i64(keys.data(), keys.size());
    auto shorter = gpu().upload_i64(keys.data(), 3);
    // Only the column type and the row count of 4 matter; the integer bits are merely reread as
    // doubles.
    auto doubles = gpu().upload_f64(reinterpret_cast<const double*>(keys.data()), 4);
    EXPECT_EQ(error_of([&] { gpu().groupby_sum_resident_i64(*k, *shorter, 10, {}); }),
              "groupby_sum_resident_i64: keys and vals row counts differ");
    // shorter has both the wrong type and the wrong length, so this also pins that the type
    // mismatch is the one reported.
    EXPECT_EQ(error_of([&] { gpu().groupby_sum_resident_f64(*k, *shorter, 10, {}); }),
              "ResidentColumn mismatch (Metal/f64)");
    EXPECT_EQ(error_of([&] { gpu().groupby_sum_resident_f64(*k, *doubles, 10, {}); }), "<no error>");
    EXPECT_EQ(error_of([&] { gpu().groupby_count_resident(*k, 2, {}); }),
              "groupby_count_resident: result has 3 groups, above the cap of 2 (raise TAVIX_GROUPBY_ROWS_MAX_M if "
              "intentional)");
    GroupByFilter top;
    top.topk = 3;
    // With top-k set, the message counts rows left after the filter: k = 3 keeps all three groups,
    // still above 2.
    EXPECT_EQ(error_of([&] { gpu().groupby_count_resident(*k, 2, top); }),
              "groupby_count_resident: result has 3 rows after the filter, above the cap of 2 (raise "
              "TAVIX_GROUPBY_ROWS_MAX_M if intentional)");
    GroupByFilter fails_all;
    fails_all.op = 1;
    fails_all.threshold_i64 = 100;
    // The counts are 2, 1 and 1, and none passes, yet groups_before_filter still reports the three
    // groups found.
    const GroupByResidentResult empty_having = gpu().groupby_count_resident(*k, 10, fails_all);
    EXPECT_TRUE(empty_having.keys.empty());
    EXPECT_EQ(empty_having.groups_before_filter, 3u);
}

} // namespace
} // namespace metal_test
