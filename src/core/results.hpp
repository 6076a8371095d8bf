#pragma once
// Results of the backend operations; returned by value, owning their vectors.
// Timings are milliseconds; kernel_ms and transfer_ms are device-only.

#include <algorithm>
#include <memory>
#include <vector>

#include "core/large_pages.hpp"
#include "core/resident_column.hpp"

namespace tavix {

struct AggResult {
    std::int64_t i64 = 0;
    double f64 = 0.0;
    u64 rows = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct AggAllResult {
    i64 sum = 0;
    i64 min = INT64_MAX;
    i64 max = INT64_MIN;
    u64 count = 0;
    u64 rows = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct JoinAggResult {
    i64 sum_i64 = 0;
    f64 sum_f64 = 0.0;
    i64 matched = 0;
    u64 rows_probe = 0, rows_build = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct JoinRowsResult {
    std::vector<i64> probe_rows;
    std::vector<i64> build_rows; // -1 where the output row has no build partner
    u64 rows_probe = 0, rows_build = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

// Per-group columns: with a million groups each is megabytes, and on large
// pages its first touch costs one fault per 2 MiB instead of per 4 KiB.
template <class T>
using GroupVector = std::vector<T, LargePageAllocator<T>>;

// Element-wise equality with an ordinary vector, for callers that hold one.
template <class T>
bool operator==(const GroupVector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// One row per group, all vectors parallel; a vector an operation does not
// produce stays empty. The 128-bit sum of group g is sums_hi[g]*2^64 + sums[g].
struct GroupByResidentResult {
    GroupVector<i64> keys;
    GroupVector<i64> sums;
    GroupVector<f64> sums_f64;
    GroupVector<i64> counts;
    GroupVector<i64> sums_hi;
    GroupVector<i64> counts_star;
    GroupVector<i64> mins;
    GroupVector<i64> maxs;
    GroupVector<u8> key_null;
    u64 rows_in = 0;
    u64 groups_before_filter = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct GlobalAggResult {
    std::vector<i64> sums;
    std::vector<i64> sums_hi;
    std::vector<i64> counts;
    std::vector<i64> mins;
    std::vector<i64> maxs;
    u64 count_star = 0;
    u64 rows = 0;
    double wall_ms = 0, kernel_ms = 0;
};

struct TopKResult {
    std::vector<u64> rows;
    std::vector<i64> values_i64;
    std::vector<f64> values_f64;
    u64 rows_in = 0;
    double wall_ms = 0, kernel_ms = 0, transfer_ms = 0;
};

struct JoinMaterializeResult {
    std::vector<std::unique_ptr<ResidentColumn>> columns;
    u64 rows_probe = 0, rows_build = 0, rows_out = 0;
    u64 null_key_rows = 0; // output rows whose key-lane value is NULL; they come last
    double wall_ms = 0, kernel_ms = 0;
};

} // namespace tavix
