/*
 * Declares the abstract engines for a grouped sum, a row numbering and an inner join, with the
 * result struct each returns. Inputs are raw pointers with explicit lengths, while results own
 * their vectors, so output does not depend on the input arrays staying alive. Virtual destructors
 * let the factories hand engines out as base-class pointers.
 */
#pragma once
// Three single-purpose engines over plain host arrays (no resident columns).

#include <string>
#include <vector>

#include "core/types.hpp"

namespace tavix {

struct GroupBySumResult {
    std::vector<i64> keys;
    std::vector<i64> sums;
    u64 rows = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct RowNumberResult {
    // Values 30, 10, 20 give 3, 1, 2.
    std::vector<u64> row_numbers; // per input row: 1-based rank by ascending value
    u64 rows = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct InnerJoinResult {
    std::vector<i64> probe_rows;
    std::vector<i64> build_rows;
    u64 rows_probe = 0, rows_build = 0, matched = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

class GroupByAggregator {
public:
    virtual ~GroupByAggregator() = default;
    virtual Backend backend() const = 0;
    virtual std::string device_name() const = 0;
    virtual GroupBySumResult groupby_sum_i64(const i64* keys, const i64* vals, u64 n,
                                             u64 expected_groups) = 0;
};

class WindowAggregator {
public:
    virtual ~WindowAggregator() = default;
    virtual Backend backend() const = 0;
    virtual std::string device_name() const = 0;
    virtual RowNumberResult row_number_i64(const i64* values, u64 n) = 0;
};

class HashJoinProbe {
public:
    virtual ~HashJoinProbe() = default;
    virtual Backend backend() const = 0;
    virtual std::string device_name() const = 0;
    // Build comes before probe here, the reverse of the result's field order; both sides share the
    // same types, so swapped arguments still compile.
    virtual InnerJoinResult inner_join_i64(const i64* build, u64 n_build, const i64* probe,
                                           u64 n_probe) = 0;
};

} // namespace tavix
