// BIGINT lanes read through their packed (re-based, narrowed) values: WHERE
// constants at and beyond the range's ends, every operator, NULLs, bases at
// the 64-bit limits (sums that need 128 bits), against the sort engine and a
// plain loop, bit for bit.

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
using testing_support::column_i64;

// Builds a column of random values for each range, checks how it was packed, then filters it with
// constants in and around the range and compares the results. Each range yields nullable values,
// the same values without NULLs, and nullable keys. Grouped results are held against the sort
// oracle, and global aggregates against a loop over the original cells. One random generator
// serves all ranges, so reordering or adding a range changes the data of the later ones.
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();
// Kept above the packing minimum, because the test asserts that the key column and most value
// columns do have a packed lane.
constexpr u64 kRows = CpuResidentColumn::kPackMinRows + 4464;

// Both ends are inclusive, and width is the expected number of bytes per packed value.
struct Range {
    const char* name;
    i64 lo, hi;
    unsigned width; // 0: not packed
    int null_in;    // 1 in N values NULL (0: none)
};

// Several spans sit exactly on a width's edge: -100 to 155 is a distance of 255, the most one byte
// holds, and 65535 is the most for two. The last range spans 2^32, one more than four bytes can
// hold.
const Range kRanges[] = {
    {"one byte, negative base", -100, 155, 1, 7},
    {"one value", 7, 7, 1, 0},
    {"two bytes", 1000, 1000 + 65535, 2, 0},
    {"two bytes, NULLs", -40000, 20000, 2, 5},
    {"four bytes at the bottom", kMin, kMin + 0xffffffffLL, 4, 9},
    {"four bytes at the top", kMax - 0xffffffffLL, kMax, 4, 0},
    {"too wide to pack", 0, i64{1} << 32, 0, 3},
};

// Brings a bound computed in 128 bits back into i64. One below kMin stays kMin, where 64-bit
// signed arithmetic would overflow.
i64 saturated(__int128 v) {
    return static_cast<i64>(std::clamp<__int128>(v, kMin, kMax));
}

// The reference answer on the full 64-bit value. Only In reads the list, and it ignores c.
bool passes(PredOp op, i64 v, i64 c, const std::vector<i64>& in) {
    switch (op) {
    case PredOp::Eq: return v == c;
    case PredOp::Ne: return v != c;
    case PredOp::Lt: return v < c;
    case PredOp::Le: return v <= c;
    case PredOp::Gt: return v > c;
    case PredOp::Ge: return v >= c;
    case PredOp::In: return std::find(in.begin(), in.end(), v) != in.end();
    default: return false;
    }
}

TEST(PackedLanes, EveryOperatorAtTheRangeEndsMatchesTheWords) {
    std::mt19937_64 rng(4242);
    CpuAggregator cpu;
    for (const Range& range : kRanges) {
        SCOPED_TRACE(range.name);
        // Unsigned subtraction wraps, so a negative base still gives the true distance: 155 -
        // (-100) = 255.
        const u64 span = static_cast<u64>(range.hi) - static_cast<u64>(range.lo);
        std::vector<Cell> keys(kRows), vals(kRows), plain(kRows);
        for (u64 r = 0; r < kRows; ++r) {
            // Both ends of the range appear; the rest spread over it.
            const u64 offset = r == 0 ? 0 : (r == 1 ? span : (span == 0 ? 0 : rng() % (span + 1)));
            const i64 v = static_cast<i64>(static_cast<u64>(range.lo) + offset);
            plain[r] = v;
            // Rows 0 and 1 are never NULL, so the column really holds both ends, which the base
            // and width checks below depend on.
            if (range.null_in == 0 || r < 2 || rng() % range.null_in != 0) vals[r] = v;
            if (rng() % 37 != 0) keys[r] = static_cast<i64>(rng() % 300);
        }
        const auto key_col = column_i64(keys), val_col = column_i64(vals), plain_col = column_i64(plain);
        ASSERT_NE(key_col->packed(), nullptr);
        const PackedLane* packed = val_col->packed();
        if (range.width == 0) {
            EXPECT_EQ(packed, nullptr);
        } else {
            ASSERT_NE(packed, nullptr);
            EXPECT_EQ(packed->width, range.width);
            EXPECT_EQ(packed->base, range.lo);
            // Counted with the column.
            EXPECT_EQ(val_col->resident_bytes(),
                      kRows * 8 + (val_col->validity() ? bitmap_words(kRows) * 8 : 0) + kRows * range.width);
        }

        // The plain family over values without NULLs (64-bit wrapping sums).
        const auto plain_keys = column_i64(std::vector<Cell>(plain.size(), Cell{3}));
        // All rows share key 3, so the whole column falls into one sum, which wraps for the ranges
        // at the 64-bit limits.
        EXPECT_EQ(cpu.groupby_sum_resident_i64(*plain_keys, *plain_col, 10, {}).sums,
                  oracle::sort_groupby_sum_i64(*plain_keys, *plain_col, 10, {}).sums);

        const i64 mid = saturated((static_cast<__int128>(range.lo) + range.hi) / 2);
        // Constants just outside the range have no packed form: 156 over base -100 would be 256,
        // too big for a byte. At the 64-bit limits the outer constants saturate onto the end
        // itself.
        const std::vector<i64> constants = {saturated(static_cast<__int128>(range.lo) - 1), range.lo,
                                            saturated(static_cast<__int128>(range.lo) + 1), mid,
                                            saturated(static_cast<__int128>(range.hi) - 1), range.hi,
                                            saturated(static_cast<__int128>(range.hi) + 1), kMin, kMax};
        for (u8 op = 0; op <= 8; ++op) {
            if (op == 6 || op == 7) continue; // IS NULL / IS NOT NULL read validity only
            for (const i64 c : constants) {
                const std::vector<i64> in = {c, mid, saturated(static_cast<__int128>(range.hi) + 5)};
                // The predicate keeps a pointer to this array, so it must stay alive as long as
                // pred is used.
                const u64 in_words[] = {static_cast<u64>(in[0]), static_cast<u64>(in[1]), static_cast<u64>(in[2])};
                const Predicate pred{val_col.get(), static_cast<PredOp>(op), static_cast<u64>(c), in_words, 3};
                SCOPED_TRACE(testing::Message() << "op " << int(op) << " constant " << c);

                const GroupByResidentResult got =
                    cpu.groupby_exact_masked_resident(*key_col, val_col.get(), &pred, 1, u64{1} << 20, {});
                const GroupByResidentResult want = oracle::sort_groupby_exact(
                    {key_col.get(), nullptr}, val_col.get(), nullptr, &pred, 1, u64{1} << 20, {}, "masked");
                testing_support::expect_same_groups(got, want);

                // The global aggregate against a plain loop over the words, with a
                // second term on the (packed, nullable) keys.
                const MultiPayload payload{val_col.get(), 0, nullptr};
                const Predicate both[] = {pred, {key_col.get(), PredOp::Lt, 150, nullptr, 0, nullptr}};
                const GlobalAggResult global = cpu.aggregate_exact_masked(&payload, 1, both, 2);
                testing_support::expect_same_groups(
                    cpu.groupby_exact_masked_resident(*key_col, val_col.get(), both, 2, u64{1} << 20, {}),
                    oracle::sort_groupby_exact({key_col.get(), nullptr}, val_col.get(), nullptr, both, 2, u64{1} << 20,
                                               {}, "masked"));
                __int128 sum = 0;
                i64 count = 0, lo = kMax, hi = kMin;
                for (u64 r = 0; r < kRows; ++r) {
                    // A NULL key fails the comparison with 150, so the row is dropped before
                    // anything is counted.
                    if (!keys[r] || *keys[r] >= 150) continue;
                    // NULL values fail the predicate too, which is why count_star and counts[0]
                    // must both equal count below.
                    if (!vals[r] || !passes(static_cast<PredOp>(op), *vals[r], c, in)) continue;
                    sum += *vals[r];
                    ++count;
                    lo = std::min(lo, *vals[r]);
                    hi = std::max(hi, *vals[r]);
                }
                EXPECT_EQ(global.count_star, static_cast<u64>(count));
                EXPECT_EQ(global.counts[0], count);
                // The 128-bit sum is compared as two halves, the low 64 bits here and the signed
                // high part next. A sum of -1 gives -1 in both.
                EXPECT_EQ(global.sums[0], static_cast<i64>(static_cast<u64>(sum)));
                EXPECT_EQ(global.sums_hi[0], static_cast<i64>(sum >> 64));
                // When no row passes, as with less-than lo, the minimum and maximum must be 0 and
                // not the loop's starting values.
                EXPECT_EQ(global.mins[0], count == 0 ? 0 : lo);
                EXPECT_EQ(global.maxs[0], count == 0 ? 0 : hi);
            }
        }
    }
}

} // namespace
} // namespace tavix
