/*
 * Cuts a finished group-by result on the host to the groups that pass a threshold, then to the top
 * k, and enforces the row cap on what is left. One comparable value per group is worked out first
 * and serves both steps. The work is done on row indexes, and the result's vectors are rearranged
 * only after the checks that can throw, so a refused call leaves the rows as they were.
 */
#include "core/group_filter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/sum128.hpp"

namespace tavix {

// The cap itself is allowed: 10 groups pass a cap of 10, 11 throw.
void check_group_cap(u64 groups, u64 max_groups, const std::string& name) {
    if (groups <= max_groups) return;
    throw std::runtime_error(name + ": result has " + std::to_string(groups) + " groups, above the cap of " +
                             std::to_string(max_groups) + " (raise TAVIX_GROUPBY_ROWS_MAX_M if intentional)");
}

namespace {

// The value a filter compares for one group: an exact 128-bit integer, a
// double, or NULL.
struct Compared {
    enum class Kind : u8 { Integer, Double } kind = Kind::Integer;
    bool null = false;
    __int128 integer = 0;
    double real = 0.0;
};

// Doubles order NaN above every number and equal to itself; -0.0 = +0.0.
int compare_doubles(double a, double b) {
    // NaN against 5.0 gives 1, so a NaN group passes a > 5 filter and leads a descending top k.
    // Without this branch NaN would look equal to every number, which breaks the ordering
    // std::sort relies on.
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Looks at the kind of a alone, so both sides must be of the same kind.
int compare(const Compared& a, const Compared& b) {
    if (a.kind == Compared::Kind::Double) return compare_doubles(a.real, b.real);
    return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
}

template <class T>
T at(const GroupVector<T>& v, u64 g, const std::string& name, const char* vector) {
    if (g >= v.size())
        throw std::runtime_error(name + ": the filter reads " + vector + ", which the result does not hold");
    return v[g];
}

// Non-exact kinds read a single vector and are never NULL. Exact goes on to agg and needs counts
// each time, because a count of 0 is what makes Sum, Avg, Min and Max NULL.
Compared compared_value(const GroupByResidentResult& r, u64 g, FilterAgg kind, GroupByFilter::Agg agg,
                        const std::string& name) {
    Compared c;
    switch (kind) {
    case FilterAgg::SumI64: c.integer = at(r.sums, g, name, "sums"); return c;
    case FilterAgg::Count: c.integer = at(r.counts, g, name, "counts"); return c;
    case FilterAgg::SumF64:
        c.kind = Compared::Kind::Double;
        c.real = at(r.sums_f64, g, name, "sums_f64");
        return c;
    case FilterAgg::Exact: break;
    }
    const i64 count = at(r.counts, g, name, "counts");
    const bool no_values = count == 0;
    Sum128 sum;
    switch (agg) {
    case GroupByFilter::Agg::Sum:
    case GroupByFilter::Agg::Avg:
        // The low word goes back to unsigned because the sign of the 128-bit sum is carried by
        // sums_hi.
        sum.lo = static_cast<u64>(at(r.sums, g, name, "sums"));
        sum.hi = at(r.sums_hi, g, name, "sums_hi");
        if (agg == GroupByFilter::Agg::Sum) {
            c.integer = sum.value();
        } else {
            c.kind = Compared::Kind::Double;
            // Both operands become doubles first, so 7 over 2 gives 3.5, not 3.
            c.real = no_values ? 0.0 : static_cast<double>(sum.value()) / static_cast<double>(count);
        }
        c.null = no_values;
        return c;
    case GroupByFilter::Agg::Count: c.integer = count; return c;
    case GroupByFilter::Agg::CountStar: c.integer = at(r.counts_star, g, name, "counts_star"); return c;
    case GroupByFilter::Agg::Min:
        c.integer = at(r.mins, g, name, "mins");
        c.null = no_values;
        return c;
    case GroupByFilter::Agg::Max:
        c.integer = at(r.maxs, g, name, "maxs");
        c.null = no_values;
        return c;
    }
    throw std::runtime_error(name + ": unknown filter aggregate");
}

bool satisfies(const Compared& value, const Compared& threshold, u8 op) {
    // As in SQL, a comparison with NULL is not true, so the group is dropped whatever the
    // operator.
    if (value.null) return false;
    const int c = compare(value, threshold);
    switch (op) {
    case 1: return c > 0;
    case 2: return c >= 0;
    case 3: return c < 0;
    case 4: return c <= 0;
    default: return false;
    }
}

// Picks rows by index: {a, b, c} with order {2, 0} becomes {c, a}. An empty vector is one the
// result does not hold and stays empty; any other must reach every index in order.
template <class T>
void reorder(GroupVector<T>& v, const GroupVector<u64>& order) {
    if (v.empty()) return;
    GroupVector<T> out;
    out.reserve(order.size());
    for (u64 g : order) out.push_back(v[g]);
    v = std::move(out);
}

} // namespace

void apply_group_filter_host(GroupByResidentResult& result, const GroupByFilter& filter,
                             FilterAgg filter_agg, u64 max_groups, const std::string& name) {
    const u64 groups = result.keys.size();
    result.groups_before_filter = groups;
    // An inactive filter returns before the cap, which is applied here to filtered rows only.
    if (!filter.active()) return;

    GroupVector<Compared> values(groups);
    for (u64 g = 0; g < groups; ++g) values[g] = compared_value(result, g, filter_agg, filter.agg, name);

    GroupVector<u64> kept;
    kept.reserve(groups);
    if (filter.op != 0) {
        Compared threshold;
        // Must name the same cases in which compared_value yields a Double, or compare would read
        // the wrong field of the threshold.
        const bool doubles = filter_agg == FilterAgg::SumF64 ||
                             (filter_agg == FilterAgg::Exact && filter.agg == GroupByFilter::Agg::Avg);
        threshold.kind = doubles ? Compared::Kind::Double : Compared::Kind::Integer;
        threshold.integer = filter.threshold_i64;
        threshold.real = filter.threshold_f64;
        for (u64 g = 0; g < groups; ++g)
            if (satisfies(values[g], threshold, filter.op)) kept.push_back(g);
    } else {
        for (u64 g = 0; g < groups; ++g) kept.push_back(g);
    }

    if (filter.topk != 0) {
        const bool desc = filter.desc == 1;
        auto is_null_key = [&](u64 g) { return g < result.key_null.size() && result.key_null[g] != 0; };
        // NULL aggregates last in both directions; ties put a non-NULL key
        // before the NULL key, then ascending keys.
        auto before = [&](u64 a, u64 b) {
            const Compared& va = values[a];
            const Compared& vb = values[b];
            if (va.null != vb.null) return !va.null;
            if (!va.null) {
                const int c = compare(va, vb);
                if (c != 0) return desc ? c > 0 : c < 0;
            }
            const bool na = is_null_key(a), nb = is_null_key(b);
            if (na != nb) return !na;
            return result.keys[a] < result.keys[b];
        };
        // Only the k rows that stay get sorted. Take sums 5, NULL, 7, 5 with keys 3, 1, 2, 9,
        // descending, topk = 2: the full order is groups 2, 0, 3, 1, the tie on 5 going to key 3,
        // so kept becomes {2, 0}.
        if (filter.topk < kept.size()) {
            const auto cut = kept.begin() + static_cast<std::ptrdiff_t>(filter.topk);
            std::partial_sort(kept.begin(), cut, kept.end(), before);
            kept.erase(cut, kept.end());
        } else {
            std::sort(kept.begin(), kept.end(), before);
        }
    }

    if (kept.size() > max_groups)
        throw std::runtime_error(name + ": result has " + std::to_string(kept.size()) +
                                 " rows after the filter, above the cap of " + std::to_string(max_groups) +
                                 " (raise TAVIX_GROUPBY_ROWS_MAX_M if intentional)");

    // Every vector gets the same order, so index i still means one group across all of them.
    reorder(result.keys, kept);
    reorder(result.sums, kept);
    reorder(result.sums_f64, kept);
    reorder(result.counts, kept);
    reorder(result.sums_hi, kept);
    reorder(result.counts_star, kept);
    reorder(result.mins, kept);
    reorder(result.maxs, kept);
    reorder(result.key_null, kept);
}

} // namespace tavix
