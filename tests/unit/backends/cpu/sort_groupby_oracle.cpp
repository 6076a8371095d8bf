// The former sort-based CPU group-by, unchanged but for its names.

#include "backends/cpu/sort_groupby_oracle.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/cpu_lane.hpp"
#include "backends/cpu/predicate_eval.hpp"
#include "core/group_filter.hpp"
#include "core/stopwatch.hpp"
#include "core/sum128.hpp"

namespace tavix::oracle {


namespace {

using Clock = SteadyClock;

// Answers grouped sums, counts and exact aggregates by sorting the rows on their key and turning
// each run of equal keys into one group. Each entry point validates its columns, returns early for
// zero rows, and appends one entry per run to the parallel result vectors before
// apply_group_filter_host gets the result. The run counter here supplies the group count for the
// cap check and needs sorted input: 3, 3, 5 gives 2, but 3, 5, 3 would give 3. Groups are appended
// in ascending key order, with the NULL key's group last in the exact variant.
template <class Key>
u64 count_runs(const std::vector<Key>& sorted, auto key_of) {
    u64 runs = 0;
    for (size_t i = 0; i < sorted.size(); ++i)
        if (i == 0 || key_of(sorted[i]) != key_of(sorted[i - 1])) ++runs;
    return runs;
}

// Evaluates the predicates left to right, each only on the rows that are
// still selected; the mask is their AND.
std::vector<u8> predicate_mask(const Predicate* preds, u64 n_preds, u64 rows, const std::string& name,
                               const char* row_count_message) {
    // Starting from all ones means that with no predicates every row is selected.
    std::vector<u8> mask(rows, 1);
    for (u64 i = 0; i < n_preds; ++i) {
        if (preds[i].column == nullptr) throw std::runtime_error(name + ": predicate without a column");
        const Lane lane = bind_lane(*preds[i].column, preds[i].index, name, "predicate column");
        // The mask is indexed by the key's row numbers, so a lane of another length could not be
        // matched row by row.
        if (lane.rows != rows) throw std::runtime_error(name + row_count_message);
        const BoundPredicate pred(preds[i], lane);
        for (u64 r = 0; r < rows; ++r)
            if (mask[r] != 0) mask[r] = pred(r) ? 1 : 0;
    }
    return mask;
}

} // namespace

// Sorts copied (key, value) pairs and adds up each run. Validity is not consulted here; only
// sort_groupby_exact handles NULLs.
GroupByResidentResult sort_groupby_sum_i64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                              u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_sum_resident_i64";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    const CpuResidentColumn& v = plain_i64(vals);
    if (k.rows() != v.rows()) throw std::runtime_error(name + ": keys and vals row counts differ");
    GroupByResidentResult r;
    const u64 n = k.rows();
    r.rows_in = n;
    // Zero rows return before the cap check and the filter, leaving the result vectors empty.
    if (n == 0) {
        r.wall_ms = ms_since(start);
        return r;
    }
    std::vector<std::pair<i64, i64>> pairs(n);
    for (u64 i = 0; i < n; ++i) pairs[i] = {k.i64_data()[i], v.i64_data()[i]};
    // Pairs also sort by value within a key, which is harmless because wrapping addition gives the
    // same sum in any order.
    std::sort(pairs.begin(), pairs.end());
    // An active filter can drop groups, so the cap is not applied to the unfiltered count;
    // max_groups goes to apply_group_filter_host instead.
    if (!filter.active()) check_group_cap(count_runs(pairs, [](const auto& p) { return p.first; }), max_groups, name);
    for (u64 i = 0; i < n;) {
        u64 j = i;
        // Summing as u64 wraps modulo 2^64, where signed overflow would be undefined: INT64_MAX
        // plus 1 comes out as INT64_MIN.
        u64 sum = 0;
        for (; j < n && pairs[j].first == pairs[i].first; ++j) sum += static_cast<u64>(pairs[j].second);
        r.keys.push_back(pairs[i].first);
        r.sums.push_back(static_cast<i64>(sum));
        r.counts.push_back(static_cast<i64>(j - i));
        // The inner loop advances at least once, since a row equals itself, so the walk ends. Keys
        // 4, 4, 9 give runs [0, 2) and [2, 3).
        i = j;
    }
    apply_group_filter_host(r, filter, FilterAgg::SumI64, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

// Sorts row numbers instead of pairs, because ordering by value as well would change the order of
// the additions.
GroupByResidentResult sort_groupby_sum_f64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                              u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_sum_resident_f64";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    const CpuResidentColumn& v = check_f64(vals);
    if (k.rows() != v.rows()) throw std::runtime_error(name + ": keys and vals row counts differ");
    GroupByResidentResult r;
    const u64 n = k.rows();
    r.rows_in = n;
    if (n == 0) {
        r.wall_ms = ms_since(start);
        return r;
    }
    // Rows of one key keep their input order, so each double sum runs left to right.
    std::vector<u64> order(n);
    std::iota(order.begin(), order.end(), u64{0});
    const i64* key = k.i64_data();
    // Stability matters since double addition rounds: 1e16 + 1 - 1e16 gives 0, while 1e16 - 1e16 +
    // 1 gives 1.
    std::stable_sort(order.begin(), order.end(), [key](u64 a, u64 b) { return key[a] < key[b]; });
    if (!filter.active()) check_group_cap(count_runs(order, [key](u64 row) { return key[row]; }), max_groups, name);
    for (u64 i = 0; i < n;) {
        u64 j = i;
        f64 sum = 0.0;
        // The column stores doubles as raw 64-bit words, so the bits are reinterpreted, not
        // converted.
        for (; j < n && key[order[j]] == key[order[i]]; ++j) sum += std::bit_cast<f64>(v.words()[order[j]]);
        r.keys.push_back(key[order[i]]);
        r.sums_f64.push_back(sum);
        r.counts.push_back(static_cast<i64>(j - i));
        i = j;
    }
    apply_group_filter_host(r, filter, FilterAgg::SumF64, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

// Needs only the keys, sorted in a copy so that the column stays untouched; a run's length is its
// count.
GroupByResidentResult sort_groupby_count(const ResidentColumn& keys, u64 max_groups,
                                                            const GroupByFilter& filter) {
    const std::string name = "groupby_count_resident";
    const auto start = Clock::now();
    const CpuResidentColumn& k = plain_i64(keys);
    GroupByResidentResult r;
    const u64 n = k.rows();
    r.rows_in = n;
    if (n == 0) {
        r.wall_ms = ms_since(start);
        return r;
    }
    std::vector<i64> sorted(k.i64_data(), k.i64_data() + n);
    std::sort(sorted.begin(), sorted.end());
    if (!filter.active()) check_group_cap(count_runs(sorted, [](i64 x) { return x; }), max_groups, name);
    for (u64 i = 0; i < n;) {
        u64 j = i;
        while (j < n && sorted[j] == sorted[i]) ++j;
        r.keys.push_back(sorted[i]);
        r.counts.push_back(static_cast<i64>(j - i));
        i = j;
    }
    apply_group_filter_host(r, filter, FilterAgg::Count, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

// Selects rows by predicate, separates NULL keys from the rest, sorts the rest and aggregates each
// run with 128-bit sums. A null vals asks for row counts only.
GroupByResidentResult sort_groupby_exact(const IndexedColumn& keys, const ResidentColumn* vals,
                                         const ResidentColumn* vals_index, const Predicate* preds, u64 n_preds,
                                         u64 max_groups, const GroupByFilter& filter, const std::string& name) {
    const auto start = Clock::now();
    if (keys.column == nullptr) throw std::runtime_error(name + ": no key column");
    const Lane key_lane = bind_lane(*keys.column, keys.index, name, "keys");
    // Stays unbound when there is no value column; append_group then returns before reading it.
    Lane val_lane;
    if (vals != nullptr) {
        val_lane = bind_lane(*vals, vals_index, name, "vals");
        if (val_lane.rows != key_lane.rows) throw std::runtime_error(name + ": keys and vals row counts differ");
    }
    GroupByResidentResult r;
    const u64 n = key_lane.rows;
    r.rows_in = n;
    // This return comes before the predicates are looked at, so their errors are not raised for an
    // empty input.
    if (n == 0) {
        r.wall_ms = ms_since(start);
        return r;
    }
    const std::vector<u8> mask =
        predicate_mask(preds, n_preds, n, name, ": predicate column row count differs from the keys");

    std::vector<u64> rows_with_key, rows_null_key;
    // Indexed by original row number, not by sorted position. Unselected rows and NULL keys keep a
    // 0 that is not read.
    std::vector<i64> key_of(n, 0);
    for (u64 row = 0; row < n; ++row) {
        if (mask[row] == 0) continue;
        if (key_lane.valid(row)) {
            key_of[row] = static_cast<i64>(key_lane.word(row));
            rows_with_key.push_back(row);
        } else {
            // NULL keys are kept apart, because any placeholder value could also be a real key and
            // would merge two groups.
            rows_null_key.push_back(row);
        }
    }
    std::stable_sort(rows_with_key.begin(), rows_with_key.end(),
                     [&](u64 a, u64 b) { return key_of[a] < key_of[b]; });
    // The NULL group counts towards the cap as one: keys 5, 5, 8 and two NULLs make 3 groups.
    const u64 groups = count_runs(rows_with_key, [&](u64 row) { return key_of[row]; }) +
                       (rows_null_key.empty() ? 0 : 1);
    if (!filter.active()) check_group_cap(groups, max_groups, name);

    // Both paths push exactly once to each of the vectors used here, which keeps them aligned by
    // group position.
    auto append_group = [&](const u64* rows, u64 count, i64 key, u8 null_key) {
        r.keys.push_back(key);
        r.key_null.push_back(null_key);
        r.counts_star.push_back(static_cast<i64>(count));
        // Without values, counts repeats the row count, and the minimum and maximum keep their
        // empty-scan limits, unlike the 0 of an all-NULL group.
        if (vals == nullptr) {
            r.sums.push_back(0);
            r.sums_hi.push_back(0);
            r.counts.push_back(static_cast<i64>(count));
            r.mins.push_back(INT64_MAX);
            r.maxs.push_back(INT64_MIN);
            return;
        }
        Sum128 sum;
        i64 values = 0, mn = INT64_MAX, mx = INT64_MIN;
        for (u64 i = 0; i < count; ++i) {
            // A NULL value is left out of the sum, count, minimum and maximum, but its row is
            // already in counts_star.
            if (!val_lane.valid(rows[i])) continue;
            const i64 v = static_cast<i64>(val_lane.word(rows[i]));
            sum.add(v);
            ++values;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        r.sums.push_back(static_cast<i64>(sum.lo));
        r.sums_hi.push_back(sum.hi);
        r.counts.push_back(values);
        // A 0 here can be a real minimum or mean that the group has no values; counts tells the
        // two apart.
        r.mins.push_back(values == 0 ? 0 : mn);
        r.maxs.push_back(values == 0 ? 0 : mx);
    };
    for (u64 i = 0; i < rows_with_key.size();) {
        u64 j = i;
        while (j < rows_with_key.size() && key_of[rows_with_key[j]] == key_of[rows_with_key[i]]) ++j;
        append_group(rows_with_key.data() + i, j - i, key_of[rows_with_key[i]], 0);
        i = j;
    }
    // The NULL group is stored with key 0, so only key_null distinguishes it from a real key 0.
    if (!rows_null_key.empty()) append_group(rows_null_key.data(), rows_null_key.size(), 0, 1);

    apply_group_filter_host(r, filter, FilterAgg::Exact, max_groups, name);
    r.wall_ms = ms_since(start);
    return r;
}

} // namespace tavix::oracle
