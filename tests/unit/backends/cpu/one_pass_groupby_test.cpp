// The one-pass group-by against the sort-based engine it replaced, bit for
// bit, on seeded random resident sets: every family, with NULLs, 64-bit
// extremes, NaN / -0.0 / infinities, group counts at the id widths'
// boundaries, dense and scattered keys, row indexes, every WHERE operator on
// both lane kinds, HAVING and top-k with ties, and enough rows to fan out.

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/cpu_test_support.hpp"
#include "backends/cpu/sort_groupby_oracle.hpp"
#include "backends/cpu/expect_same_groups.hpp"

namespace tavix {
namespace {

using testing_support::Cell;
using testing_support::column_f64;
using testing_support::column_i64;

constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// Both engines' answer, or both engines' message.
template <class Fast, class Oracle>
void same_answer(Fast fast, Oracle oracle) {
    // Each engine runs in its own try block, so a throw from the first still lets the second run
    // and both outcomes can be compared.
    GroupByResidentResult got, want;
    std::string got_error, want_error;
    try {
        got = fast();
    } catch (const std::exception& e) {
        got_error = e.what();
    }
    try {
        want = oracle();
    } catch (const std::exception& e) {
        want_error = e.what();
    }
    // If just one side threw, its message meets an empty string and fails here. The results are
    // compared only when neither threw, since after a throw got or want is still
    // default-constructed.
    EXPECT_EQ(got_error, want_error);
    if (got_error.empty() && want_error.empty()) testing_support::expect_same_groups(got, want);
}

struct Shape {
    const char* name;
    u64 rows;
    // An upper bound: random_set cuts it to the row count, so 1 << 30 over 3000 rows gives 3000
    // keys.
    u64 distinct;      // distinct keys drawn from
    bool scattered;    // keys spread over the whole 64-bit range
    int null_key_in;   // 1 in N keys NULL (0: none)
    bool extremes = true; // values at the 64-bit limits; without them sums fit 64 bits
};

// Other tests pick entries by position (6, 12 and 13), so new shapes belong at the end unless
// those indexes are changed too.
const Shape kShapes[] = {
    {"empty", 0, 1, false, 0},
    {"one row", 1, 1, false, 0},
    {"one group", 5000, 1, false, 9},
    {"all distinct", 3000, 1u << 30, true, 0},
    {"255 keys", 4000, 255, false, 0},
    {"256 keys", 4000, 256, false, 0},
    {"256 keys and NULL", 4000, 256, false, 50},
    {"257 keys", 4000, 257, false, 0},
    {"65,535 keys", 150000, 65535, false, 0},
    {"65,536 keys", 150000, 65536, false, 0},
    {"65,536 keys and NULL", 150000, 65536, false, 400},
    {"65,537 keys", 150000, 65537, false, 0},
    {"scattered keys", 20000, 700, true, 13},
    {"fanned out, 1,000 keys", 1200000, 1000, false, 101},
    {"fanned out, 100,000 keys", 1200000, 100000, false, 0},
    {"257 keys, small values", 4000, 257, false, 31, false},
    {"fanned out, 1,000 keys, small values", 1200000, 1000, false, 0, false},
    {"fanned out, 100,000 keys, small values", 1200000, 100000, false, 7, false},
};

i64 random_value(std::mt19937_64& rng, bool extremes) {
    // Without extremes the selector is the constant 3, which lands in the default branch, so each
    // value lies in -1000..1000. Even 1,200,000 such rows in one group sum to at most 1.2e9 in
    // magnitude. With extremes, selectors 3 to 7 also take that branch, so about five values in
    // eight stay small.
    switch (extremes ? rng() % 8 : 3) {
    case 0: return kMax - static_cast<i64>(rng() % 3);
    case 1: return kMin + static_cast<i64>(rng() % 3);
    case 2: return static_cast<i64>(rng());
    default: return static_cast<i64>(rng() % 2001) - 1000;
    }
}

double random_double(std::mt19937_64& rng) {
    switch (rng() % 10) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return -0.0;
    case 2: return std::numeric_limits<double>::infinity();
    case 3: return -std::numeric_limits<double>::infinity();
    // Large enough to swallow the small values: 1e300 plus 1000 is still 1e300. A finite sum can
    // therefore depend on the order of the additions, which the bitwise comparison would show.
    case 4: return 1e300;
    default: return static_cast<double>(static_cast<i64>(rng() % 20001) - 10000) / 7.0;
    }
}

// Owns the columns of one random table, all with the same number of rows. Tests pass raw pointers
// and references into it, so it must outlive the engine calls. The plain_ columns have no NULLs;
// the others may.
struct Set {
    std::unique_ptr<CpuResidentColumn> keys, plain_keys, vals, plain_vals, reals, ints, key_index, val_index;
};

Set random_set(const Shape& s, std::mt19937_64& rng) {
    // At least one key even for zero rows, and never more keys than rows, so that the first pass
    // over the pool in the row loop can place each key once.
    std::vector<i64> pool(std::min<u64>(s.distinct, std::max<u64>(s.rows, 1)));
    // Dense keys are 3 apart and start at -1000, so 255 keys run from -1000 to -238 and cover both
    // signs.
    for (u64 i = 0; i < pool.size(); ++i)
        pool[i] = s.scattered ? static_cast<i64>(rng()) : static_cast<i64>(i) * 3 - 1000;
    // Plants both ends of the 64-bit range, so the distance from smallest to largest key does not
    // fit a signed 64-bit integer.
    if (s.scattered && pool.size() > 2) pool[0] = kMin, pool[1] = kMax;
    std::vector<Cell> keys(s.rows), plain_keys(s.rows), vals(s.rows), plain_vals(s.rows), ints(s.rows);
    std::vector<Cell> key_index(s.rows), val_index(s.rows);
    std::vector<std::optional<double>> reals(s.rows);
    for (u64 r = 0; r < s.rows; ++r) {
        // Every key of the pool appears at least once, so the group count is exact.
        const i64 key = r < pool.size() ? pool[r] : pool[rng() % pool.size()];
        plain_keys[r] = key;
        // A cell that is not assigned stays NULL. The zero test comes first because it guards the
        // modulo against a zero divisor.
        if (s.null_key_in == 0 || rng() % s.null_key_in != 0) keys[r] = key;
        plain_vals[r] = random_value(rng, s.extremes);
        // vals repeats plain_vals except for about one row in six, which is NULL.
        if (rng() % 6) vals[r] = plain_vals[r];
        if (rng() % 5) ints[r] = static_cast<i64>(rng() % 9) - 4;
        if (rng() % 5) reals[r] = random_double(rng);
        // Indexes stay in 0..rows-1, with about one in eleven NULL. The modulo is safe for the
        // empty shape because this loop body then never runs.
        if (rng() % 11) key_index[r] = static_cast<i64>(rng() % s.rows);
        if (rng() % 11) val_index[r] = static_cast<i64>(rng() % s.rows);
    }
    // The order must follow the member declarations in Set. All members have the same type, so two
    // swapped entries would compile and silently feed the wrong column to a test.
    return {column_i64(keys),  column_i64(plain_keys), column_i64(vals),      column_i64(plain_vals),
            column_f64(reals), column_i64(ints),       column_i64(key_index), column_i64(val_index)};
}

// HAVING on each aggregate and comparison, and top-k both ways (ties broken by key).
std::vector<GroupByFilter> filters(std::mt19937_64& rng) {
    // Entry 0 is the default filter, entries 1 to 4 hold ops 1 to 4, and entries 5 and 6 hold
    // ascending and descending top-k. The sampling for large shapes relies on this layout.
    std::vector<GroupByFilter> out(1);
    for (u8 op = 1; op <= 4; ++op) {
        GroupByFilter f;
        f.op = op;
        f.agg = static_cast<GroupByFilter::Agg>(rng() % 6);
        // Thresholds run from -5 to 34, and the double version is a third of that, so 34 becomes
        // about 11.33.
        f.threshold_i64 = static_cast<i64>(rng() % 40) - 5;
        f.threshold_f64 = static_cast<double>(f.threshold_i64) / 3.0;
        out.push_back(f);
    }
    for (u8 desc = 0; desc <= 1; ++desc) {
        GroupByFilter f;
        f.topk = 1 + rng() % 7;
        f.desc = desc;
        f.agg = static_cast<GroupByFilter::Agg>(rng() % 6);
        out.push_back(f);
    }
    return out;
}

TEST(OnePassGroupBy, EveryFamilyMatchesTheSortEngine) {
    // The fixed seed makes failures repeatable. One generator feeds all shapes in turn, so an
    // extra draw or a new shape changes the data of everything after it.
    std::mt19937_64 rng(20261215);
    CpuAggregator cpu;
    // 1,048,576 groups, far above the 100,000 keys of the largest pool, so the cap is not what
    // this test exercises.
    const u64 cap = u64{1} << 20;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const Set set = random_set(shape, rng);
        std::vector<GroupByFilter> fs = filters(rng);
        // Keeps three of the seven filters: the default, one HAVING op and one top-k direction.
        // The braced list copies them before the assignment replaces the contents of fs.
        if (shape.rows > 100000) fs = {fs[0], fs[1 + rng() % 4], fs[5 + rng() % 2]}; // the large sets sample them
        for (const GroupByFilter& f : fs) {
            SCOPED_TRACE(testing::Message() << "filter op " << int(f.op) << " topk " << f.topk << " agg " << int(f.agg));
            // The sum families get the plain keys because a NULL key is refused there; the exact
            // family below takes the nullable ones.
            same_answer([&] { return cpu.groupby_sum_resident_i64(*set.plain_keys, *set.plain_vals, cap, f); },
                        [&] { return oracle::sort_groupby_sum_i64(*set.plain_keys, *set.plain_vals, cap, f); });
            same_answer([&] { return cpu.groupby_sum_resident_f64(*set.plain_keys, *set.reals, cap, f); },
                        [&] { return oracle::sort_groupby_sum_f64(*set.plain_keys, *set.reals, cap, f); });
            same_answer([&] { return cpu.groupby_count_resident(*set.plain_keys, cap, f); },
                        [&] { return oracle::sort_groupby_count(*set.plain_keys, cap, f); });
            // Values with NULLs, and without (whose counts come from the group sizes).
            for (const CpuResidentColumn* vals : {set.vals.get(), set.plain_vals.get()})
                same_answer([&] { return cpu.groupby_exact_resident(*set.keys, vals, cap, f); },
                            [&] {
                                return oracle::sort_groupby_exact({set.keys.get(), nullptr}, vals, nullptr, nullptr, 0,
                                                                  cap, f, "groupby_exact_resident");
                            });
        }
        // Without a payload, and through row indexes on both sides.
        same_answer([&] { return cpu.groupby_exact_resident(*set.keys, nullptr, cap, {}); },
                    [&] {
                        return oracle::sort_groupby_exact({set.keys.get(), nullptr}, nullptr, nullptr, nullptr, 0, cap, {},
                                                          "groupby_exact_resident");
                    });
        // With no rows there is nothing for a row index to point at.
        if (shape.rows > 0)
            same_answer(
                [&] {
                    // Calls the implementation directly with a row index for each side. The two
                    // index columns are drawn independently, so a row's key and value usually come
                    // from different source rows.
                    return exact_impl_indexed({set.keys.get(), set.key_index.get()}, set.vals.get(), set.val_index.get(),
                                              nullptr, 0, cap, {}, "indexed");
                },
                [&] {
                    return oracle::sort_groupby_exact({set.keys.get(), set.key_index.get()}, set.vals.get(),
                                                      set.val_index.get(), nullptr, 0, cap, {}, "indexed");
                });
    }
}

// Every operator on a BIGINT and on a DOUBLE lane, alone and together, with the
// constants drawn from the lanes' own values (NaN, -0.0 and the infinities too).
TEST(OnePassGroupBy, EveryWhereOperatorMatchesTheSortEngine) {
    std::mt19937_64 rng(7);
    CpuAggregator cpu;
    // The scattered 20,000-row shape and the fanned-out 1,000-key shape, picked by position in
    // kShapes; both have NULL keys.
    for (const Shape& shape : {kShapes[12], kShapes[13]}) {
        SCOPED_TRACE(shape.name);
        const Set set = random_set(shape, rng);
        // Values 0 to 8 are cast to an operator, while 9 means no predicate on that lane. The pair
        // 9 and 9 therefore runs with an empty predicate list.
        for (u8 int_op = 0; int_op <= 9; ++int_op)
            for (u8 real_op = 0; real_op <= 9; ++real_op) {
                // Leaves 34 of the 100 pairs, and each operator still appears on both lanes:
                // int_op 1, for example, meets real_op 2, 5 and 8.
                if (shape.rows > 100000 && (int_op + real_op) % 3 != 0) continue; // the large set samples the pairs
                const i64 int_value = static_cast<i64>(rng() % 9) - 4;
                const double real_value = random_double(rng);
                // The list holds the value and the value plus 3. From 4 that gives 4 and 7, where
                // 7 never occurs in ints, whose cells lie in -4..4.
                const u64 int_in[] = {static_cast<u64>(int_value), static_cast<u64>(int_value + 3)};
                // Doubles travel as their raw bits; a numeric cast would lose fractions and the
                // sign of -0.0, and is undefined for NaN.
                const u64 real_in[] = {std::bit_cast<u64>(real_value), std::bit_cast<u64>(random_double(rng))};
                std::vector<Predicate> preds;
                // Each operator receives both the single constant and the two-element list, so one
                // initializer serves them all. The arrays share the scope of preds and outlive
                // both engine calls.
                if (int_op < 9)
                    preds.push_back({set.ints.get(), static_cast<PredOp>(int_op), static_cast<u64>(int_value), int_in, 2});
                if (real_op < 9)
                    preds.push_back({set.reals.get(), static_cast<PredOp>(real_op), std::bit_cast<u64>(real_value), real_in, 2});
                SCOPED_TRACE(testing::Message() << "ops " << int(int_op) << " " << int(real_op));
                GroupByFilter top;
                top.topk = 3;
                top.desc = 1;
                for (const GroupByFilter& f : {GroupByFilter{}, top})
                    same_answer(
                        [&] {
                            return cpu.groupby_exact_masked_resident(*set.keys, set.vals.get(), preds.data(),
                                                                     preds.size(), u64{1} << 20, f);
                        },
                        [&] {
                            return oracle::sort_groupby_exact({set.keys.get(), nullptr}, set.vals.get(), nullptr,
                                                              preds.data(), preds.size(), u64{1} << 20, f,
                                                              "groupby_exact_masked_resident");
                        });
            }
    }
}

// The group cap is checked on the groups that have rows, before any filter.
TEST(OnePassGroupBy, CapsAndMessagesMatchTheSortEngine) {
    std::mt19937_64 rng(11);
    CpuAggregator cpu;
    // The shape with 256 keys and NULL: plain_keys has 256 groups, and the nullable keys have one
    // more for NULL.
    const Set set = random_set(kShapes[6], rng);
    // 256 fits the plain keys exactly but is one short for the nullable ones, 257 fits those
    // exactly, and 10 is too small for both.
    for (const u64 cap : {u64{256}, u64{257}, u64{10}}) {
        same_answer([&] { return cpu.groupby_exact_resident(*set.keys, set.vals.get(), cap, {}); },
                    [&] {
                        return oracle::sort_groupby_exact({set.keys.get(), nullptr}, set.vals.get(), nullptr, nullptr, 0,
                                                          cap, {}, "groupby_exact_resident");
                    });
        same_answer([&] { return cpu.groupby_count_resident(*set.plain_keys, cap, {}); },
                    [&] { return oracle::sort_groupby_count(*set.plain_keys, cap, {}); });
    }
    // A NULL key refused by the plain family, with the same message.
    same_answer([&] { return cpu.groupby_sum_resident_i64(*set.keys, *set.plain_vals, 1000, {}); },
                [&] { return oracle::sort_groupby_sum_i64(*set.keys, *set.plain_vals, 1000, {}); });
}

} // namespace
} // namespace tavix
