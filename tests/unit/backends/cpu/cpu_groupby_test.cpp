// The CPU group-by engine: the documented cases, then random inputs against a
// brute-force oracle with exact 128-bit sums.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "backends/cpu/cpu_aggregator.hpp"
#include "core/group_filter.hpp"
#include "backends/cpu/cpu_test_support.hpp"

namespace tavix {
namespace {

using namespace testing_support;

constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A default filter has neither HAVING nor top-k, so every group is returned and the cap applies to
// the group count itself.
GroupByFilter no_filter() { return {}; }

// Keeps the k best groups ranked by `agg`, largest first when `desc` is set. Ties go to the
// smaller key, so the result is the same on each run.
GroupByFilter topk(u64 k, bool desc, GroupByFilter::Agg agg = GroupByFilter::Agg::Sum) {
    GroupByFilter f;
    f.topk = k;
    f.desc = desc ? 1 : 0;
    f.agg = agg;
    return f;
}

// The tests below pin the operator codes: 1 is >, 2 is >=, 3 is < and 4 is <=. Only the integer
// threshold is set here; a comparison over doubles or averages reads threshold_f64, which those
// tests fill in themselves.
GroupByFilter having(u8 op, i64 threshold, GroupByFilter::Agg agg = GroupByFilter::Agg::Sum) {
    GroupByFilter f;
    f.op = op;
    f.threshold_i64 = threshold;
    f.agg = agg;
    return f;
}

TEST(CpuExactGroupBy, NullKeysAndValues) {
    CpuAggregator cpu;
    auto keys = column_i64({3, std::nullopt, 1, 3});
    auto vals = column_i64({10, 5, std::nullopt, 1});
    // Groups come back by ascending key with the NULL-key group last, stored as key 0 and told
    // apart only by key_null. Key 1 has one row whose value is NULL: it counts in counts_star but
    // not in counts, and its sum, min and max are stored as 0.
    const auto r = cpu.groupby_exact_resident(*keys, vals.get(), 100, no_filter());
    EXPECT_EQ(r.keys, (std::vector<i64>{1, 3, 0}));
    EXPECT_EQ(r.key_null, (std::vector<u8>{0, 0, 1}));
    EXPECT_EQ(r.sums, (std::vector<i64>{0, 11, 5}));
    EXPECT_EQ(r.sums_hi, (std::vector<i64>{0, 0, 0}));
    EXPECT_EQ(r.counts, (std::vector<i64>{0, 2, 1}));
    EXPECT_EQ(r.counts_star, (std::vector<i64>{1, 2, 1}));
    EXPECT_EQ(r.mins, (std::vector<i64>{0, 1, 5}));
    EXPECT_EQ(r.maxs, (std::vector<i64>{0, 10, 5}));
    EXPECT_EQ(r.rows_in, 4u);
    EXPECT_EQ(r.groups_before_filter, 3u);

    // Without a value column every row counts.
    const auto k = cpu.groupby_exact_resident(*keys, nullptr, 100, no_filter());
    EXPECT_EQ(k.counts, (std::vector<i64>{1, 2, 1}));
    EXPECT_EQ(k.counts_star, (std::vector<i64>{1, 2, 1}));
    EXPECT_EQ(k.sums, (std::vector<i64>{0, 0, 0}));
    // With no value column at all, min and max keep their starting sentinels. That differs from a
    // group whose values are all NULL, which stores 0 above.
    EXPECT_EQ(k.mins, (std::vector<i64>(3, kMax)));
    EXPECT_EQ(k.maxs, (std::vector<i64>(3, kMin)));
}

TEST(CpuExactGroupBy, SumsAre128Bit) {
    CpuAggregator cpu;
    auto keys = column_i64({1, 1, 2, 2, 3, 3});
    auto vals = column_i64({kMax, kMax, kMin, kMin, kMin, 1});
    const auto r = cpu.groupby_exact_resident(*keys, vals.get(), 100, no_filter());
    // The sum is split into a low and a high 64-bit word. Twice kMax is 2^64 - 2, which fits the
    // low word when read as unsigned, so the high word stays 0.
    EXPECT_EQ(static_cast<u64>(r.sums[0]), ~u64{1}); // 2^64 - 2
    EXPECT_EQ(r.sums_hi[0], 0);
    EXPECT_EQ(r.sums[1], 0); // -2^64
    EXPECT_EQ(r.sums_hi[1], -1);
    // kMin + 1 still fits 64 bits, so the high word is only its sign extension, -1.
    EXPECT_EQ(r.sums[2], kMin + 1);
    EXPECT_EQ(r.sums_hi[2], -1);
}

TEST(CpuExactGroupBy, FiltersAndCaps) {
    CpuAggregator cpu;
    {
        // HAVING sum > 0 drops a group whose values are all NULL, though its sums entry is 0.
        auto keys = column_i64({1, 2, 2});
        auto vals = column_i64({std::nullopt, 4, 9});
        // Operator 1 with threshold -1 keeps sums above -1. The 0 stored for key 1 would pass
        // that, so the group is dropped only because its count of 0 makes the sum NULL.
        const auto r = cpu.groupby_exact_resident(*keys, vals.get(), 100, having(1, -1));
        EXPECT_EQ(r.keys, (std::vector<i64>{2}));
        EXPECT_EQ(r.groups_before_filter, 2u);
    }
    {
        // Top-2 descending over sums (5, 9, 9, 1): ties by ascending key.
        auto keys = column_i64({4, 7, 2, 8});
        auto vals = column_i64({5, 9, 9, 1});
        const auto r = cpu.groupby_exact_resident(*keys, vals.get(), 100, topk(2, true));
        EXPECT_EQ(r.keys, (std::vector<i64>{2, 7}));
        EXPECT_EQ(r.sums, (std::vector<i64>{9, 9}));
        // The ranking does not read counts_star, but it has to be cut to the kept groups along
        // with the keys, or its entries would no longer line up with them.
        EXPECT_EQ(r.counts_star.size(), 2u);
    }
    {
        // The cap counts the NULL-key group, before any filter work.
        auto keys = column_i64({1, 2, 3, std::nullopt, std::nullopt});
        // The two NULL keys form one group, so keys 1, 2 and 3 make four groups in all, one above
        // the cap.
        EXPECT_EQ(error_of([&] { cpu.groupby_exact_resident(*keys, nullptr, 3, no_filter()); }),
                  "groupby_exact_resident: result has 4 groups, above the cap of 3 (raise "
                  "TAVIX_GROUPBY_ROWS_MAX_M if intentional)");
        // With a filter the cap applies to the survivors.
        EXPECT_EQ(cpu.groupby_exact_resident(*keys, nullptr, 3, topk(3, false)).keys.size(), 3u);
        // Operator 2 keeps groups with count_star >= 1, which is all four, so the cap of 2 fails
        // on the survivors and the message speaks of rows after the filter. The top-3 call above
        // passes under a cap of 3 although four groups existed before it.
        EXPECT_EQ(error_of([&] { cpu.groupby_exact_resident(*keys, nullptr, 2, having(2, 1, GroupByFilter::Agg::CountStar)); }),
                  "groupby_exact_resident: result has 4 rows after the filter, above the cap of 2 (raise "
                  "TAVIX_GROUPBY_ROWS_MAX_M if intentional)");
    }
}

TEST(CpuExactGroupBy, DoublePredicates) {
    CpuAggregator cpu;
    // Each row has its own key, so the keys returned name the rows that passed. Row 5 is NULL and
    // turns up only under IsNull.
    auto keys = column_i64({1, 2, 3, 4, 5, 6});
    auto d = column_f64({kNaN, 1.0, -0.0, 0.0, std::nullopt, -std::numeric_limits<double>::infinity()});
    // Runs one predicate over the double column and returns the surviving keys. The constant and
    // the IN list travel as raw 64-bit patterns, and the predicate only points at in_bits, which
    // has to outlive the call.
    auto run = [&](PredOp op, double value, std::vector<double> in = {}) {
        std::vector<u64> in_bits;
        for (double x : in) in_bits.push_back(std::bit_cast<u64>(x));
        Predicate p{d.get(), op, std::bit_cast<u64>(value), in_bits.data(), in_bits.size()};
        return cpu.groupby_exact_masked_resident(*keys, nullptr, &p, 1, 100, no_filter()).keys;
    };
    EXPECT_EQ(run(PredOp::Lt, kNaN), (std::vector<i64>{2, 3, 4, 6})); // a NaN row is never below NaN
    EXPECT_EQ(run(PredOp::Lt, 2.0), (std::vector<i64>{2, 3, 4, 6}));
    EXPECT_EQ(run(PredOp::Eq, kNaN), (std::vector<i64>{1}));
    // NaN ranks above every number, including in a plain greater-than, so the NaN row passes while
    // 1.0 itself does not.
    EXPECT_EQ(run(PredOp::Gt, 1.0), (std::vector<i64>{1}));
    EXPECT_EQ(run(PredOp::Eq, 0.0), (std::vector<i64>{3, 4})); // -0.0 = +0.0
    // -0.0 equals both zeros, so rows 3 and 4 drop out. The NULL row is missing as well: a
    // comparison with NULL is not true, even for "not equal".
    EXPECT_EQ(run(PredOp::Ne, -0.0), (std::vector<i64>{1, 2, 6}));
    EXPECT_EQ(run(PredOp::IsNull, 0.0), (std::vector<i64>{5}));
    EXPECT_EQ(run(PredOp::IsNotNull, 0.0), (std::vector<i64>{1, 2, 3, 4, 6}));
    // The list is matched by value under the same rules, so a NaN in it finds the NaN row. An
    // empty list, next, matches nothing.
    EXPECT_EQ(run(PredOp::In, 0.0, {kNaN, 1.0}), (std::vector<i64>{1, 2}));
    EXPECT_EQ(run(PredOp::In, 0.0, {}), (std::vector<i64>{}));
    // An operator code outside the known ones passes no row, instead of letting every row through.
    EXPECT_EQ(run(static_cast<PredOp>(9), 0.0), (std::vector<i64>{}));
}

TEST(CpuExactGroupBy, IndexedLanes) {
    CpuAggregator cpu;
    auto keys = column_i64({10, 20, 30});
    auto vals = column_i64({1, 2, 3});
    auto index = column_i64({2, std::nullopt, 0, 2});
    // Logical rows: key 30 / 10 / NULL / 30 through the index; values stay physical.
    const MultiPayload payload{vals.get(), GroupByFilter::OutSum, nullptr};
    auto vals4 = column_i64({1, 2, 3, 4});
    const MultiPayload payload4{vals4.get(), GroupByFilter::OutSum, nullptr};
    // The filter's mask asks for the columns all payloads share, here the keys, and each payload's
    // own mask asks for its aggregates.
    GroupByFilter f;
    f.output_mask = GroupByFilter::OutKeys;
    // The index cells 2, NULL, 0, 2 give the rows the keys 30, NULL, 10, 30. Values 1 to 4 then
    // add up to 3 for key 10, 1 + 4 = 5 for key 30 and 2 for the NULL key; key 20 is never
    // addressed and forms no group.
    const auto r = cpu.groupby_exact_masked_multi_indexed({keys.get(), index.get()}, &payload4, 1, 0, nullptr, 0, 100, f);
    EXPECT_EQ(r[0].keys, (std::vector<i64>{10, 30, 0}));
    EXPECT_EQ(r[0].key_null, (std::vector<u8>{0, 0, 1}));
    EXPECT_EQ(r[0].sums, (std::vector<i64>{3, 5, 2}));

    auto bad_index = column_i64({0, 9});
    auto double_index = column_f64({0.0, 1.0});
    const std::string name = "groupby_exact_masked_multi_indexed";
    // The payload has three rows and this index two, so the row counts differ too. The index is
    // checked first, and its error is the one reported; cells and rows are numbered from 0.
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_multi_indexed({keys.get(), bad_index.get()}, &payload, 1, 0, nullptr, 0, 100, f); }),
              name + ": index cell 1 of keys addresses row 9 of a column with 3 rows");
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_multi_indexed({keys.get(), double_index.get()}, &payload, 1, 0, nullptr, 0, 100, f); }),
              name + ": the index of keys must be I64");
    // Keys and values both have three rows here, but through an index the key lane has as many
    // rows as the index, four, and that is the count the values must match.
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_multi_indexed({keys.get(), index.get()}, &payload, 1, 0, nullptr, 0, 100, f); }),
              name + ": keys and vals row counts differ");
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_multi_indexed({nullptr}, &payload, 1, 0, nullptr, 0, 100, f); }),
              name + ": no key column");
}

TEST(CpuExactGroupBy, InputErrors) {
    CpuAggregator cpu;
    auto keys = column_i64({1, 2});
    auto three = column_i64({1, 2, 3});
    Predicate no_column{};
    // The column has three rows against two keys. Reading it row by row beside the keys would pair
    // wrong rows, so a differing count is refused even though the first two rows exist.
    Predicate short_column{three.get(), PredOp::IsNotNull};
    const std::string name = "groupby_exact_masked_resident";
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_resident(*keys, three.get(), 10, no_filter()); }),
              "groupby_exact_resident: keys and vals row counts differ");
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_resident(*keys, nullptr, &no_column, 1, 10, no_filter()); }),
              name + ": predicate without a column");
    EXPECT_EQ(error_of([&] { cpu.groupby_exact_masked_resident(*keys, nullptr, &short_column, 1, 10, no_filter()); }),
              name + ": predicate column row count differs from the keys");
}

TEST(CpuPlainGroupBy, SumsCountsAndErrors) {
    CpuAggregator cpu;
    auto keys = column_i64({5, -1, 5, 7, -1});
    auto vals = column_i64({kMax, 3, 1, 2, 4});
    // Key 5 adds kMax + 1, which wraps to kMin, where the exact form would carry into a high word.
    // Keys are ordered as signed numbers, so -1 comes before 5.
    const auto r = cpu.groupby_sum_resident_i64(*keys, *vals, 10, no_filter());
    EXPECT_EQ(r.keys, (std::vector<i64>{-1, 5, 7}));
    EXPECT_EQ(r.sums, (std::vector<i64>{7, kMin, 2})); // wrapping
    EXPECT_EQ(r.counts, (std::vector<i64>{2, 2, 1}));
    // The plain form has no high word and accepts no NULL key, so it leaves these columns empty
    // instead of filling them with zeros.
    EXPECT_TRUE(r.sums_hi.empty() && r.key_null.empty());

    // Double sums add each key's rows left to right in input order.
    auto dk = column_i64({1, 2, 1, 1});
    auto dv = column_f64({1e16, 5.0, 1.0, -1e16});
    const auto d = cpu.groupby_sum_resident_f64(*dk, *dv, 10, no_filter());
    // For key 1 the 1.0 is lost in 1e16 before -1e16 cancels it, which gives 0.0. Adding that
    // key's rows in another order could give 1.0.
    EXPECT_EQ(d.sums_f64, (std::vector<double>{0.0, 5.0}));
    EXPECT_EQ(d.counts, (std::vector<i64>{3, 1}));

    // Keys -1 and 5 both have two rows. The tie goes to the smaller key, and groups_before_filter
    // still reports all three groups.
    const auto c = cpu.groupby_count_resident(*keys, 10, topk(1, true, GroupByFilter::Agg::Count));
    EXPECT_EQ(c.keys, (std::vector<i64>{-1}));
    EXPECT_EQ(c.counts, (std::vector<i64>{2}));
    EXPECT_EQ(c.groups_before_filter, 3u);

    // Zero rows: no groups, and no filter work even with top-k.
    auto empty = column_i64({});
    // A cap of 0 is no error here, because zero groups are not above it.
    const auto e = cpu.groupby_sum_resident_i64(*empty, *empty, 0, topk(3, true));
    EXPECT_TRUE(e.keys.empty());
    EXPECT_EQ(e.groups_before_filter, 0u);

    // Both five-row columns match the keys in length, so the row count check cannot hide the NULL
    // or dtype error being tested.
    auto with_null = column_i64({1, std::nullopt, 3, 4, 5});
    auto doubles = column_f64({1.0, 2.0, 3.0, 4.0, 5.0});
    auto two = column_i64({1, 2});
    const std::string nulls =
        "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the exact GROUP BY "
        "(gpu_groupby_exact_resident) accepts it";
    EXPECT_EQ(error_of([&] { cpu.groupby_sum_resident_i64(*keys, *with_null, 10, no_filter()); }), nulls);
    EXPECT_EQ(error_of([&] { cpu.groupby_count_resident(*with_null, 10, no_filter()); }), nulls);
    EXPECT_EQ(error_of([&] { cpu.groupby_sum_resident_i64(*keys, *doubles, 10, no_filter()); }),
              "ResidentColumn dtype mismatch (expected i64)");
    EXPECT_EQ(error_of([&] { cpu.groupby_sum_resident_f64(*keys, *vals, 10, no_filter()); }),
              "ResidentColumn dtype mismatch (expected f64)");
    EXPECT_EQ(error_of([&] { cpu.groupby_sum_resident_i64(*keys, *two, 10, no_filter()); }),
              "groupby_sum_resident_i64: keys and vals row counts differ");
    EXPECT_EQ(error_of([&] { cpu.groupby_sum_resident_f64(*keys, *column_f64({1.0}), 10, no_filter()); }),
              "groupby_sum_resident_f64: keys and vals row counts differ");
    // The cap guards the plain count as well: keys -1, 5 and 7 make three groups against a limit
    // of 2.
    EXPECT_EQ(error_of([&] { cpu.groupby_count_resident(*keys, 2, no_filter()); }),
              "groupby_count_resident: result has 3 groups, above the cap of 2 (raise TAVIX_GROUPBY_ROWS_MAX_M if "
              "intentional)");
}

// HAVING and top-k over hand-made results, for the comparison rules.
TEST(GroupFilter, DoubleRulesNullsAndTies) {
    // The filter changes its argument in place, so each case needs a fresh result. The sums hold a
    // NaN for key 1 and a tie at 2.0 between keys 2 and 4.
    auto make = [] {
        GroupByResidentResult r;
        r.keys = {1, 2, 3, 4};
        r.sums_f64 = {kNaN, 2.0, -1.0, 2.0};
        r.counts = {1, 1, 1, 1};
        return r;
    };
    struct Case {
        u8 op;
        double threshold;
        std::vector<i64> keys;
    };
    // NaN counts as the largest value and as equal to itself. So > 1.0 keeps the NaN group, >= NaN
    // keeps only that group, <= NaN keeps all four and > NaN keeps none.
    const Case cases[] = {
        {1, 1.0, {1, 2, 4}},  {2, kNaN, {1}},   {3, 2.0, {3}},          {3, kNaN, {2, 3, 4}},
        {4, kNaN, {1, 2, 3, 4}}, {1, kNaN, {}}, {2, 2.0, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        auto r = make();
        GroupByFilter f;
        f.op = c.op;
        f.threshold_f64 = c.threshold;
        apply_group_filter_host(r, f, FilterAgg::SumF64, 100, "t");
        EXPECT_EQ(r.keys, c.keys) << "op " << int(c.op) << " threshold " << c.threshold;
        // The sums have to shrink with the keys, or position i would no longer describe the same
        // group in both.
        EXPECT_EQ(r.sums_f64.size(), c.keys.size());
    }
    auto desc = make();
    apply_group_filter_host(desc, topk(10, true), FilterAgg::SumF64, 100, "t");
    EXPECT_EQ(desc.keys, (std::vector<i64>{1, 2, 4, 3})); // NaN first descending, ties by key
    auto asc = make();
    apply_group_filter_host(asc, topk(2, false), FilterAgg::SumF64, 100, "t");
    // Ascending, -1 comes first, then the tie at 2.0 goes to key 2 over key 4. The NaN group would
    // come last and is cut off.
    EXPECT_EQ(asc.keys, (std::vector<i64>{3, 2}));

    // Exact kind: a group without values has a NULL sum/min/max/avg, last in both
    // directions; the NULL-key group loses ties to real keys.
    GroupByResidentResult e;
    e.keys = {0, 5, 6, 7};
    e.key_null = {1, 0, 0, 0};
    e.sums = {4, 0, 4, -3};
    // High word -1 with low word -3 makes the 128-bit value -3 for key 7. Taken alone, the low
    // word would read as a huge unsigned number, so ranking has to use both.
    e.sums_hi = {0, 0, 0, -1};
    e.counts = {2, 0, 1, 1};
    e.counts_star = {2, 3, 1, 1};
    e.mins = {2, 0, 4, 1};
    e.maxs = {2, 0, 4, 1};
    for (bool d : {true, false}) {
        auto r = e;
        apply_group_filter_host(r, topk(4, d), FilterAgg::Exact, 100, "t");
        // The sums are 4 for the NULL key, none for key 5, 4 for key 6 and -3 for key 7. The NULL
        // key is stored as 0, which would win the tie against 6 if the stored numbers were
        // compared, so key_null has to be looked at first.
        EXPECT_EQ(r.keys, d ? (std::vector<i64>{6, 0, 7, 5}) : (std::vector<i64>{7, 6, 0, 5}));
        EXPECT_EQ(r.key_null, d ? (std::vector<u8>{0, 1, 0, 0}) : (std::vector<u8>{0, 0, 1, 0}));
    }
    auto avg = e;
    GroupByFilter f;
    f.op = 2;
    f.agg = GroupByFilter::Agg::Avg;
    // An average is compared with the double threshold even though the sums are integers. The NULL
    // key has 4 / 2 = 2, which just meets >= 2, and key 5 has no values, so its average is NULL
    // and it is dropped.
    f.threshold_f64 = 2.0;
    apply_group_filter_host(avg, f, FilterAgg::Exact, 100, "t");
    EXPECT_EQ(avg.keys, (std::vector<i64>{0, 6})); // avg 2 and 4; key 7's sum is -2^64 - 3
    auto star = e;
    // Operator 1 means more than 2 rows. Key 5 has three rows and no values, so it passes here
    // although its sum, min, max and average are all NULL.
    apply_group_filter_host(star, having(1, 2, GroupByFilter::Agg::CountStar), FilterAgg::Exact, 100, "t");
    EXPECT_EQ(star.keys, (std::vector<i64>{5})); // count_star is never NULL
}

// ---- random inputs against a brute-force oracle ----

struct OracleGroup {
    __int128 sum = 0;
    // Here count takes rows with a value and count_star takes all rows. The min and max start at
    // the opposite extremes so that the first value replaces both; a group whose count stays 0
    // still holds them.
    i64 count = 0, count_star = 0, min = kMax, max = kMin;
};

// Half of the draws are -20 to 20, a third lie within 2 of kMax or kMin, and the rest are any
// 64-bit number. A few values near one end already push a group's sum past 64 bits, so the high
// word gets exercised.
i64 random_value(std::mt19937_64& rng) {
    switch (rng() % 6) {
    case 0: return kMax - static_cast<i64>(rng() % 3);
    case 1: return kMin + static_cast<i64>(rng() % 3);
    case 2: return static_cast<i64>(rng());
    default: return static_cast<i64>(rng() % 41) - 20;
    }
}

// A small pool makes equal values frequent, so equality and IN find matches, and it keeps NaN,
// both zeros and an infinity in play.
double random_double(std::mt19937_64& rng) {
    const double pool[] = {kNaN, -0.0, 0.0, 1.5, -1.5, 3.0, -std::numeric_limits<double>::infinity(), 1e300};
    return pool[rng() % 8];
}

// The two NULL tests are decided first, because afterwards a NULL row fails each remaining
// operator, "not equal" included.
bool oracle_pred(const std::optional<i64>& v, PredOp op, i64 value, const std::vector<i64>& in) {
    if (op == PredOp::IsNull) return !v;
    if (op == PredOp::IsNotNull) return v.has_value();
    if (!v) return false;
    switch (op) {
    case PredOp::Eq: return *v == value;
    case PredOp::Ne: return *v != value;
    case PredOp::Lt: return *v < value;
    case PredOp::Le: return *v <= value;
    case PredOp::Gt: return *v > value;
    case PredOp::Ge: return *v >= value;
    case PredOp::In: return std::find(in.begin(), in.end(), *v) != in.end();
    default: return false;
    }
}

// NaN largest and equal to itself, -0.0 = +0.0.
int oracle_cmp(double a, double b) {
    // Two NaN compare equal, and a single one is the larger side. This has to come before the
    // ordinary comparison, where both < and > are false for NaN and would report it equal to any
    // number.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool oracle_pred_f64(const std::optional<double>& v, PredOp op, double value, const std::vector<double>& in) {
    if (op == PredOp::IsNull) return !v;
    if (op == PredOp::IsNotNull) return v.has_value();
    if (!v) return false;
    // One three-way comparison feeds all the ordered operators, so they cannot disagree about NaN
    // or the sign of zero.
    const int c = oracle_cmp(*v, value);
    switch (op) {
    case PredOp::Eq: return c == 0;
    case PredOp::Ne: return c != 0;
    case PredOp::Lt: return c < 0;
    case PredOp::Le: return c <= 0;
    case PredOp::Gt: return c > 0;
    case PredOp::Ge: return c >= 0;
    case PredOp::In:
        for (double x : in)
            if (oracle_cmp(*v, x) == 0) return true;
        return false;
    default: return false;
    }
}

TEST(CpuExactGroupBy, RandomInputsMatchTheOracle) {
    std::mt19937_64 rng(99);
    CpuAggregator cpu;
    for (int round = 0; round < 60; ++round) {
        // The first round always has no rows, which covers the empty input; the others have up to
        // 299.
        const u64 n = round == 0 ? 0 : rng() % 300;
        // The rounds cycle through one key, ten keys and a million. With a key space of 1 each
        // non-NULL key is 0, the number a NULL key is stored as, so merging the two groups by
        // mistake would show.
        const int key_space = round % 3 == 0 ? 1 : (round % 3 == 1 ? 10 : 1000000);
        std::vector<Cell> keys(n), vals(n), ints(n);
        std::vector<std::optional<double>> reals(n);
        for (u64 i = 0; i < n; ++i) {
            // The condition fails for one draw in seven, which leaves the cell empty, that is
            // NULL. The other lanes get their NULLs in the same way at their own rates.
            if (rng() % 7) keys[i] = static_cast<i64>(rng() % key_space) - key_space / 2;
            if (rng() % 5) vals[i] = random_value(rng);
            if (rng() % 6) ints[i] = static_cast<i64>(rng() % 9) - 4;
            if (rng() % 6) reals[i] = random_double(rng);
        }
        auto kc = column_i64(keys), vc = column_i64(vals), ic = column_i64(ints);
        auto fc = column_f64(reals);

        // The nine codes from 0 to 8 are the six comparisons, the two NULL tests and IN, so each
        // operator can be drawn.
        const PredOp int_op = static_cast<PredOp>(rng() % 9);
        const PredOp real_op = static_cast<PredOp>(rng() % 9);
        const i64 int_value = static_cast<i64>(rng() % 9) - 4;
        const double real_value = random_double(rng);
        std::vector<i64> int_in = {int_value, int_value + 2};
        std::vector<double> real_in = {real_value, random_double(rng)};
        // Integers keep their bit pattern when converted to u64, while doubles need a bit cast to
        // avoid being rounded to whole numbers. The predicates point into both vectors, so these
        // must live until the last call of the round.
        std::vector<u64> int_in_bits(int_in.begin(), int_in.end()), real_in_bits;
        for (double x : real_in) real_in_bits.push_back(std::bit_cast<u64>(x));
        const Predicate preds[] = {
            {ic.get(), int_op, static_cast<u64>(int_value), int_in_bits.data(), int_in_bits.size()},
            {fc.get(), real_op, std::bit_cast<u64>(real_value), real_in_bits.data(), real_in_bits.size()},
        };

        // An ordered map walks its keys ascending, the order the engine has to return. The NULL
        // key is kept apart because it comes last and must not mix with a real 0.
        std::map<i64, OracleGroup> groups;
        OracleGroup null_group;
        bool any_null_key = false;
        OracleGroup total;
        u64 passed = 0;
        for (u64 i = 0; i < n; ++i) {
            // Both predicates must hold: a row that fails either one forms no group and is not
            // counted.
            if (!oracle_pred(ints[i], int_op, int_value, int_in) || !oracle_pred_f64(reals[i], real_op, real_value, real_in))
                continue;
            ++passed;
            OracleGroup& g = keys[i] ? groups[*keys[i]] : null_group;
            any_null_key = any_null_key || !keys[i];
            // Counted before the value is looked at, so a row with a NULL value still creates its
            // group and adds to count_star.
            ++g.count_star;
            if (!vals[i]) continue;
            // The same value goes into its group and into the grand total, so one pass gives the
            // answers for the grouped and the ungrouped call.
            for (OracleGroup* acc : {&g, &total}) {
                acc->sum += *vals[i];
                ++acc->count;
                acc->min = std::min(acc->min, *vals[i]);
                acc->max = std::max(acc->max, *vals[i]);
            }
        }

        SCOPED_TRACE(testing::Message() << "round " << round << " n=" << n);
        const auto r = cpu.groupby_exact_masked_resident(*kc, vc.get(), preds, 2, 1u << 20, no_filter());
        // An ASSERT because the checks below index the result by position; with the wrong number
        // of groups they would read past its end.
        ASSERT_EQ(r.keys.size(), groups.size() + (any_null_key ? 1 : 0));
        size_t g = 0;
        auto check = [&](const OracleGroup& want, i64 key, u8 null_key) {
            EXPECT_EQ(r.keys[g], key);
            EXPECT_EQ(r.key_null[g], null_key);
            // Both words are joined as unsigned. Otherwise a low word with its top bit set would
            // be sign-extended and overwrite the high half.
            const __int128 got = static_cast<__int128>(static_cast<unsigned __int128>(static_cast<u64>(r.sums_hi[g])) << 64 |
                                                       static_cast<u64>(r.sums[g]));
            EXPECT_TRUE(got == want.sum);
            EXPECT_EQ(r.counts[g], want.count);
            EXPECT_EQ(r.counts_star[g], want.count_star);
            // The engine stores 0 for a group without values, so the oracle's untouched sentinels
            // must not be compared directly.
            EXPECT_EQ(r.mins[g], want.count ? want.min : 0);
            EXPECT_EQ(r.maxs[g], want.count ? want.max : 0);
            ++g;
        };
        for (const auto& [key, want] : groups) check(want, key, 0);
        if (any_null_key) check(null_group, 0, 1);

        // The ungrouped form over the same predicates, with the fan-out.
        const MultiPayload payload{vc.get(), 0, nullptr};
        // The payload's own mask is 0, yet sum, count, min and max are all checked below: the
        // ungrouped form answers each of them regardless.
        const GlobalAggResult a = cpu.aggregate_exact_masked(&payload, 1, preds, 2);
        EXPECT_EQ(a.count_star, passed);
        EXPECT_EQ(a.rows, n);
        const __int128 got = static_cast<__int128>(static_cast<unsigned __int128>(static_cast<u64>(a.sums_hi[0])) << 64 |
                                                   static_cast<u64>(a.sums[0]));
        EXPECT_TRUE(got == total.sum);
        EXPECT_EQ(a.counts[0], total.count);
        EXPECT_EQ(a.mins[0], total.count ? total.min : 0);
        EXPECT_EQ(a.maxs[0], total.count ? total.max : 0);
    }
}

TEST(CpuGlobalAggregate, FansOutAndReportsItsErrors) {
    CpuAggregator cpu;
    const u64 n = 3'000'000; // above the fan-out threshold
    std::vector<Cell> a(n), b(n);
    __int128 sum_a = 0;
    i64 count_b = 0;
    for (u64 i = 0; i < n; ++i) {
        // Half of the rows hold kMax, so the total is far beyond 64 bits, and the high words of
        // the separate chunks have to be added with their carries.
        a[i] = (i % 2 == 0) ? kMax : static_cast<i64>(i);
        sum_a += *a[i];
        if (i % 3 != 0) {
            b[i] = -static_cast<i64>(i);
            ++count_b;
        }
    }
    auto ca = column_i64(a), cb = column_i64(b);
    const MultiPayload payloads[] = {{ca.get(), 0, nullptr}, {cb.get(), 0, nullptr}};
    const auto r = cpu.aggregate_exact_masked(payloads, 2, nullptr, 0);
    const __int128 got = static_cast<__int128>(static_cast<unsigned __int128>(static_cast<u64>(r.sums_hi[0])) << 64 |
                                               static_cast<u64>(r.sums[0]));
    EXPECT_TRUE(got == sum_a);
    EXPECT_EQ(r.counts[1], count_b);
    // Row 0 is NULL in this lane, so the largest value is -1 from row 1. The last row, 2,999,999,
    // is not a multiple of 3 and gives the minimum, which lies in the last chunk.
    EXPECT_EQ(r.maxs[1], -1);
    EXPECT_EQ(r.mins[1], -static_cast<i64>(n - 1));
    EXPECT_EQ(r.count_star, n);

    auto small = column_i64({1, 2});
    auto doubles = column_f64({1.0, 2.0, 3.0});
    const MultiPayload none{nullptr};
    const MultiPayload mismatched[] = {{ca.get()}, {small.get()}};
    const MultiPayload real{doubles.get()};
    Predicate short_pred{small.get(), PredOp::IsNotNull};
    Predicate no_column{};
    const std::string name = "aggregate_exact_masked";
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(nullptr, 0, nullptr, 0); }), name + ": neither a payload nor a predicate");
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(&none, 1, nullptr, 0); }), name + ": payload without a column");
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(mismatched, 2, nullptr, 0); }), name + ": payload row counts differ");
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(&real, 1, nullptr, 0); }), "ResidentColumn dtype mismatch (expected i64)");
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(payloads, 1, &no_column, 1); }), name + ": predicate without a column");
    EXPECT_EQ(error_of([&] { cpu.aggregate_exact_masked(payloads, 1, &short_pred, 1); }),
              name + ": predicate column row count differs from the payloads");

    // Predicates alone: the first one sets the row count.
    const auto only = cpu.aggregate_exact_masked(nullptr, 0, &short_pred, 1);
    // Without payloads count_star still counts the rows that pass, here both of them, and the
    // per-payload columns are empty.
    EXPECT_EQ(only.count_star, 2u);
    EXPECT_EQ(only.rows, 2u);
    EXPECT_TRUE(only.sums.empty());
}

// A filter on a payload other than 0 gives, per payload, what separate
// single-payload calls give.
TEST(CpuMultiPayload, MatchesSeparateCalls) {
    std::mt19937_64 rng(5);
    CpuAggregator cpu;
    const u64 n = 400;
    std::vector<Cell> keys(n), p0(n), p1(n), p2(n);
    for (u64 i = 0; i < n; ++i) {
        if (rng() % 9) keys[i] = static_cast<i64>(rng() % 40);
        if (rng() % 4) p0[i] = random_value(rng);
        if (rng() % 4) p1[i] = static_cast<i64>(rng() % 100) - 50;
        if (rng() % 4) p2[i] = random_value(rng);
    }
    auto kc = column_i64(keys), c0 = column_i64(p0), c1 = column_i64(p1), c2 = column_i64(p2);
    const u32 all = GroupByFilter::OutSum | GroupByFilter::OutCount | GroupByFilter::OutMin | GroupByFilter::OutMax;
    const MultiPayload payloads[] = {{c0.get(), all}, {c1.get(), all}, {c2.get(), all}};
    for (const GroupByFilter& base : {topk(7, true), topk(5, false, GroupByFilter::Agg::Min), having(1, 0)}) {
        GroupByFilter filter = base;
        filter.output_mask = GroupByFilter::OutKeys;
        // The 1 after the payload count names the payload the filter reads. The other two are not
        // filtered by their own values but have to return the same groups in the same order.
        const auto multi = cpu.groupby_exact_masked_multi(*kc, payloads, 3, 1, nullptr, 0, 1000, filter);
        // The reference for the filter: the same filter over that one column alone must pick the
        // same groups in the same order.
        const auto lead = cpu.groupby_exact_resident(*kc, c1.get(), 1000, filter);
        ASSERT_EQ(multi.size(), 3u);
        EXPECT_EQ(multi[1].keys, lead.keys);
        EXPECT_EQ(multi[1].sums, lead.sums);
        for (int k : {0, 2}) {
            // Unfiltered, so it holds every group of the keys, and the search below is sure to
            // find each group the lead kept. NULL flags are compared as well, because key 0 also
            // occurs as a real key.
            const auto alone = cpu.groupby_exact_resident(*kc, payloads[k].column, 1000, no_filter());
            ASSERT_EQ(multi[k].sums.size(), lead.keys.size());
            for (size_t g = 0; g < lead.keys.size(); ++g) {
                // Find the lead's group in the unfiltered single-payload result.
                size_t at = 0;
                while (!(alone.keys[at] == lead.keys[g] && alone.key_null[at] == lead.key_null[g])) ++at;
                EXPECT_EQ(multi[k].sums[g], alone.sums[at]);
                EXPECT_EQ(multi[k].sums_hi[g], alone.sums_hi[at]);
                EXPECT_EQ(multi[k].counts[g], alone.counts[at]);
                EXPECT_EQ(multi[k].mins[g], alone.mins[at]);
                EXPECT_EQ(multi[k].maxs[g], alone.maxs[at]);
            }
        }
        // The indexed form without indexes answers the same.
        const auto indexed = cpu.groupby_exact_masked_multi_indexed({kc.get()}, payloads, 3, 1, nullptr, 0, 1000, filter);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(indexed[k].sums, multi[k].sums);
    }
}

// Payloads asked for some of their columns (the engine then skips what is
// not read) answer those columns exactly as when every column is asked for:
// packed and wide lanes, with and without NULLs, with and without WHERE, and
// a HAVING or top-k reading a column its own mask leaves out; few groups (the
// block kernel) and, on rows enough to fan out, many (the partitioned path).
TEST(CpuMultiPayload, AskedColumnsMatchTheFullAnswer) {
    const u32 sum = GroupByFilter::OutSum, cnt = GroupByFilter::OutCount, mn = GroupByFilter::OutMin,
              mx = GroupByFilter::OutMax, all = sum | cnt | mn | mx;
    const struct {
        u64 rows, key_range;
        std::vector<u32> masks;
        // Each filter is run on the first payload, the lane of 5 to 1004 with NULLs. In the last
        // set "max below 900" has to drop key 7, which has no value there, whether or not the mask
        // asks for the max.
        std::vector<GroupByFilter> filters;
        bool null_group = false; // key 7's rows without values in the lanes that have NULLs
    } sets[] = {
        {30000, 60, {sum, mn, mx, cnt, sum | mx, mn | mx},
         {no_filter(), having(1, 0, GroupByFilter::Agg::Min), topk(9, true, GroupByFilter::Agg::Max), topk(4, false)}},
        {(u64{1} << 20) + 5000, 200000, {sum | cnt, mn | mx}, {no_filter(), topk(9, true, GroupByFilter::Agg::Max)}},
        // Few groups over lanes long enough to be packed, one group's values all NULL.
        {200000, 300, {sum, mx, sum | mx, cnt, mn, all}, {no_filter(), having(3, 900, GroupByFilter::Agg::Max)}, true},
    };
    std::mt19937_64 rng(11);
    CpuAggregator cpu;
    for (const auto& set : sets) {
        const u64 n = set.rows;
        std::vector<Cell> keys(n), small_nulls(n), small(n), wide_nulls(n), wide(n);
        for (u64 i = 0; i < n; ++i) {
            if (rng() % 13) keys[i] = static_cast<i64>(rng() % set.key_range) - 20;
            if (rng() % 5) small_nulls[i] = static_cast<i64>(rng() % 1000) + 5;
            // This lane has no NULLs, and the predicate below relies on that when it reads the
            // cells directly.
            small[i] = static_cast<i64>(rng() % 200) - 100;
            if (rng() % 5) wide_nulls[i] = random_value(rng);
            wide[i] = random_value(rng);
            // Only the two lanes that can hold NULLs are emptied; the other two keep values for
            // key 7. An empty key does not compare equal to 7, so the NULL-key rows stay as drawn.
            if (set.null_group && keys[i] == 7) small_nulls[i].reset(), wide_nulls[i].reset();
        }
        auto kc = column_i64(keys);
        std::vector<std::unique_ptr<CpuResidentColumn>> cols;
        // The order matters: the filter reads payload 0, the predicate uses column 1, and the
        // oracle's four accumulators follow the same positions.
        for (const auto* cells : {&small_nulls, &small, &wide_nulls, &wide}) cols.push_back(column_i64(*cells));
        const Predicate where{cols[1].get(), PredOp::Lt, static_cast<u64>(50)};
        // Every group's aggregates by brute force, the NULL key last, over all
        // rows and over those the predicate keeps (the "small" lane below 50).
        struct Acc {
            __int128 sum = 0;
            i64 count = 0, min = kMax, max = kMin;
        };
        // The first part of the key says whether it is NULL. False sorts before true, so the map
        // ends with the NULL key, as the engine's result does. Entry 0 covers all rows and entry 1
        // those the predicate keeps, so the predicate count can serve as the index.
        std::map<std::pair<bool, i64>, std::array<Acc, 4>> oracle[2];
        const std::vector<Cell>* lanes[] = {&small_nulls, &small, &wide_nulls, &wide};
        for (u64 i = 0; i < n; ++i)
            for (int f = 0; f < 2; ++f) {
                if (f == 1 && !(*small[i] < 50)) continue;
                // Taken before the cells are looked at, so a group exists as soon as it has a row,
                // even if all four of its values are NULL.
                auto& g = oracle[f][{!keys[i].has_value(), keys[i].value_or(0)}];
                for (size_t k = 0; k < 4; ++k) {
                    const Cell& c = (*lanes[k])[i];
                    if (!c) continue;
                    g[k].sum += *c;
                    ++g[k].count;
                    g[k].min = std::min(g[k].min, *c);
                    g[k].max = std::max(g[k].max, *c);
                }
            }
        // Compares a result with the oracle, reading sums, mins and maxs only when the mask asked
        // for them. A failed ASSERT leaves just this lambda, not the test.
        auto expect_brute_force = [&](const std::vector<GroupByResidentResult>& got, u32 mask, int f) {
            ASSERT_EQ(got[0].keys.size(), oracle[f].size());
            size_t at = 0;
            for (const auto& [key, accs] : oracle[f]) {
                EXPECT_EQ(got[0].key_null[at], key.first ? 1 : 0);
                if (!key.first) EXPECT_EQ(got[0].keys[at], key.second);
                for (size_t k = 0; k < 4; ++k) {
                    const Acc& a = accs[k];
                    // Counts are compared whatever the mask says, because they tell a group
                    // without values from one whose sum is 0.
                    EXPECT_EQ(got[k].counts.at(at), a.count);
                    if (mask & sum) {
                        EXPECT_EQ(static_cast<u64>(got[k].sums.at(at)), static_cast<u64>(a.sum)) << k << " @ " << at;
                        // Shifting the signed sum right by 64 keeps its sign, so a small negative
                        // total gives a high word of -1.
                        EXPECT_EQ(got[k].sums_hi.at(at), static_cast<i64>(a.sum >> 64)) << k << " @ " << at;
                    }
                    // A group without values is passed over here, since the oracle still holds its
                    // sentinel. The comparison with the full answer covers it.
                    if ((mask & mn) && a.count > 0) EXPECT_EQ(got[k].mins.at(at), a.min) << k << " @ " << at;
                    if ((mask & mx) && a.count > 0) EXPECT_EQ(got[k].maxs.at(at), a.max) << k << " @ " << at;
                }
                ++at;
            }
        };
        for (const u32 mask : set.masks) {
            for (const GroupByFilter& base : set.filters) {
                // With 0 the predicate pointer is still passed but not used, so both forms run
                // through the same call.
                for (const u64 n_preds : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << set.key_range << " keys, mask " << mask << ", filter agg "
                                                    << static_cast<int>(base.agg) << (base.active() ? "" : " (none)")
                                                    << ", predicates " << n_preds);
                    GroupByFilter filter = base;
                    filter.output_mask = GroupByFilter::OutKeys | GroupByFilter::OutCountStar;
                    std::vector<MultiPayload> asked, full;
                    for (const auto& c : cols) {
                        asked.push_back({c.get(), mask});
                        full.push_back({c.get(), all});
                    }
                    const auto got = cpu.groupby_exact_masked_multi(*kc, asked.data(), 4, 0, &where, n_preds, 1 << 20, filter);
                    // The same query with all columns asked for is the reference. It has the same
                    // filter and predicate, so any difference comes from the work skipped for
                    // columns nobody wanted.
                    const auto want = cpu.groupby_exact_masked_multi(*kc, full.data(), 4, 0, &where, n_preds, 1 << 20, filter);
                    // The oracle holds every group, so it fits only an unfiltered result. Filtered
                    // ones are checked against the full answer alone.
                    if (!base.active()) expect_brute_force(got, mask, static_cast<int>(n_preds));
                    for (size_t k = 0; k < 4; ++k) {
                        EXPECT_EQ(got[k].keys, want[k].keys);
                        EXPECT_EQ(got[k].key_null, want[k].key_null);
                        EXPECT_EQ(got[k].counts_star, want[k].counts_star);
                        EXPECT_EQ(got[k].counts, want[k].counts);
                        if (mask & sum) {
                            EXPECT_EQ(got[k].sums, want[k].sums) << k;
                            EXPECT_EQ(got[k].sums_hi, want[k].sums_hi) << k;
                        }
                        if (mask & mn) EXPECT_EQ(got[k].mins, want[k].mins) << k;
                        if (mask & mx) EXPECT_EQ(got[k].maxs, want[k].maxs) << k;
                    }
                }
            }
        }
        // Payloads nobody reads beside ones that are read leave those as they were.
        {
            GroupByFilter filter;
            filter.output_mask = GroupByFilter::OutKeys | GroupByFilter::OutCountStar;
            // The second payload asks for nothing, but the predicate reads the same column.
            // Leaving out its aggregates must not stop it from deciding which rows count.
            const MultiPayload some[] = {{cols[0].get(), sum | mn}, {cols[1].get(), 0}, {cols[2].get(), mx | cnt},
                                         {cols[3].get(), 0}};
            const MultiPayload every[] = {{cols[0].get(), all}, {cols[1].get(), all}, {cols[2].get(), all},
                                          {cols[3].get(), all}};
            const auto got = cpu.groupby_exact_masked_multi(*kc, some, 4, 0, &where, 1, 1 << 20, filter);
            const auto want = cpu.groupby_exact_masked_multi(*kc, every, 4, 0, &where, 1, 1 << 20, filter);
            EXPECT_EQ(got[0].keys, want[0].keys);
            EXPECT_EQ(got[0].counts_star, want[0].counts_star);
            EXPECT_EQ(got[0].sums, want[0].sums);
            EXPECT_EQ(got[0].mins, want[0].mins);
            EXPECT_EQ(got[2].maxs, want[2].maxs);
            EXPECT_EQ(got[2].counts, want[2].counts);
        }
        // A single payload with no mask answers every column.
        const GroupByFilter plain;
        // This form takes a bare column and has no payload mask to fill in, so it is compared with
        // a multi-payload call that asks for everything.
        const auto one = cpu.groupby_exact_masked_resident(*kc, cols[2].get(), nullptr, 0, 1 << 20, plain);
        const MultiPayload full_one{cols[2].get(), all};
        const auto ref = cpu.groupby_exact_masked_multi(*kc, &full_one, 1, 0, nullptr, 0, 1 << 20, plain);
        EXPECT_EQ(one.mins, ref[0].mins);
        EXPECT_EQ(one.maxs, ref[0].maxs);
        EXPECT_EQ(one.sums, ref[0].sums);
    }
}

TEST(CpuExactUploads, PairsAndRows) {
    CpuAggregator cpu;
    const i64 pairs[] = {1, 10, 2, 20, 3, 30};
    const u64 key_valid = 0b101, val_valid = 0b011;
    // Pairs lie interleaved as key, value. In the first span row 1 has a NULL key and row 2 a NULL
    // value; the second span repeats the first pair without bitmaps, which means no NULLs.
    // Together they give four rows.
    const Aggregator::KvSpan spans[] = {{pairs, 3, &key_valid, &val_valid}, {pairs, 1}};
    auto pair = cpu.upload_pair_exact(spans, 2, Dtype::I64);
    const auto& keys = dynamic_cast<const CpuResidentColumn&>(*pair.keys);
    const auto& vals = dynamic_cast<const CpuResidentColumn&>(*pair.vals);
    EXPECT_EQ(keys.rows(), 4u);
    EXPECT_EQ(keys.null_count(), 1u);
    EXPECT_EQ(keys.i64_data()[1], 0); // a NULL stores 0
    EXPECT_FALSE(keys.valid(1));
    EXPECT_EQ(vals.null_count(), 1u);
    EXPECT_FALSE(vals.valid(2));
    // Row 3 comes from the second span, so the validity bits of the first span must not carry over
    // into it.
    EXPECT_TRUE(vals.valid(3));
    // Four cells of 8 bytes plus one bitmap word.
    EXPECT_EQ(vals.resident_bytes(), 4u * 8 + 8);
    auto clean = cpu.upload_pair_exact(spans + 1, 1, Dtype::I64);
    EXPECT_EQ(clean.keys->resident_bytes(), 8u); // no NULL: no bitmap
    EXPECT_EQ(error_of([&] { cpu.upload_pair_exact(spans, 1, Dtype::F64); }),
              "upload_pair_exact: DOUBLE payloads are not on the exact path (docs/TRANSPARENT_DESIGN.md \u00a74.7)");

    // Rows: two spans, the second placed first with `dest`, one lane with NULLs.
    const i64 a[] = {1, 100, 2, 200};
    const i64 b[] = {3, 300};
    const u64 lane1_nulls = 0b10;
    const u64* valid_a[] = {nullptr, &lane1_nulls};
    // The first span goes to row 0 and the appended one follows in rows 1 and 2. Its validity bits
    // start at offset 1, so its first row reads bit 1 of 0b10, which is set, and its second reads
    // bit 2, which is clear and makes row 2 NULL.
    const Aggregator::RowSpan rows[] = {{b, 1, 2, nullptr, 0}, {a, 2, 2, valid_a, Aggregator::kAppend, 1}};
    const Dtype types[] = {Dtype::I64, Dtype::F64};
    auto lanes = cpu.upload_rows_exact(rows, 2, types, 2);
    ASSERT_EQ(lanes.size(), 2u);
    const auto& k = dynamic_cast<const CpuResidentColumn&>(*lanes[0]);
    const auto& v = dynamic_cast<const CpuResidentColumn&>(*lanes[1]);
    // Keys 3, 1, 2: rows stay where the spans put them and are not sorted.
    EXPECT_EQ((std::vector<i64>(k.i64_data(), k.i64_data() + 3)), (std::vector<i64>{3, 1, 2}));
    EXPECT_EQ(v.dtype(), Dtype::F64);
    EXPECT_EQ(v.null_count(), 1u);
    EXPECT_TRUE(v.valid(1));
    EXPECT_FALSE(v.valid(2)); // bit valid_offset + 1 of lane 1 was clear
    EXPECT_EQ(k.null_count(), 0u);

    // A row written twice keeps the later write, NULL or not; rows no span wrote hold 0.
    const i64 first[] = {1, 10, 2, 20, 3, 30};
    const i64 second[] = {4, 40, 5, 50};
    const u64 first_valid = 0b101, second_valid = 0b01;
    const u64* first_bits[] = {nullptr, &first_valid};
    const u64* second_bits[] = {nullptr, &second_valid};
    // The spans have 3 + 2 = 5 rows, so the column gets five, but the second span starts at row 1
    // and overwrites rows 1 and 2. Row 1 changes from NULL to 40 and row 2 from 30 to NULL; rows 3
    // and 4 are written by neither.
    const Aggregator::RowSpan overlapping[] = {{first, 3, 2, first_bits, 0, 0}, {second, 2, 2, second_bits, 1, 0}};
    const Dtype both_i64[] = {Dtype::I64, Dtype::I64};
    auto rewritten = cpu.upload_rows_exact(overlapping, 2, both_i64, 2);
    const auto& rk = dynamic_cast<const CpuResidentColumn&>(*rewritten[0]);
    const auto& rv = dynamic_cast<const CpuResidentColumn&>(*rewritten[1]);
    EXPECT_EQ((std::vector<i64>(rk.i64_data(), rk.i64_data() + 5)), (std::vector<i64>{1, 4, 5, 0, 0}));
    EXPECT_EQ((std::vector<i64>(rv.i64_data(), rv.i64_data() + 5)), (std::vector<i64>{10, 40, 0, 0, 0}));
    // The NULLs are those of the final state. Counting them as each span is written would give 2,
    // because the NULL first stored in row 1 is replaced later.
    EXPECT_EQ(rv.null_count(), 1u);
    EXPECT_TRUE(rv.valid(1));
    EXPECT_FALSE(rv.valid(2));

    // Two rows starting at row 1 would end at 3, but the spans hold only two rows in total, so the
    // last one does not fit.
    const Aggregator::RowSpan misplaced[] = {{a, 2, 2, nullptr, 1}};
    EXPECT_EQ(error_of([&] { cpu.upload_rows_exact(misplaced, 1, types, 2); }),
              "upload_rows_exact: span destination out of range");
    EXPECT_EQ(error_of([&] { cpu.upload_rows_exact(rows, 2, types, 0); }), "upload_rows_exact: no lanes");
    const Dtype double_key[] = {Dtype::F64, Dtype::I64};
    EXPECT_EQ(error_of([&] { cpu.upload_rows_exact(rows, 2, double_key, 2); }), "upload_rows_exact: the key lane must be I64");
    // The spans carry two values per row and one lane is declared. Reading them with a width of
    // one would take values for keys, so the mismatch is refused.
    EXPECT_EQ(error_of([&] { cpu.upload_rows_exact(rows, 2, types, 1); }), "upload_rows_exact: span lane count differs");
}

} // namespace
} // namespace tavix
