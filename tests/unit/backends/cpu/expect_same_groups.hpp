#pragma once
// Two group-by results equal bit for bit, for the engine's differential tests.

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "core/results.hpp"

namespace tavix::testing_support {

inline void expect_same_groups(const GroupByResidentResult& got, const GroupByResidentResult& want) {
    EXPECT_EQ(got.keys, want.keys);
    EXPECT_EQ(got.key_null, want.key_null);
    EXPECT_EQ(got.sums, want.sums);
    EXPECT_EQ(got.sums_hi, want.sums_hi);
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.counts_star, want.counts_star);
    EXPECT_EQ(got.mins, want.mins);
    EXPECT_EQ(got.maxs, want.maxs);
    EXPECT_EQ(got.rows_in, want.rows_in);
    EXPECT_EQ(got.groups_before_filter, want.groups_before_filter);
    ASSERT_EQ(got.sums_f64.size(), want.sums_f64.size());
    // Bit for bit, except that a NaN's sign and payload depend on which operand the
    // compiler puts first in an addition, which C++ leaves open (and SQL never shows).
    for (size_t g = 0; g < got.sums_f64.size(); ++g) {
        if (std::isnan(got.sums_f64[g]) && std::isnan(want.sums_f64[g])) continue;
        EXPECT_EQ(std::bit_cast<u64>(got.sums_f64[g]), std::bit_cast<u64>(want.sums_f64[g])) << "group " << g;
    }
}

} // namespace tavix::testing_support
