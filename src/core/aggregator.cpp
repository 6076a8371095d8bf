#include "core/aggregator.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavix {

void throw_not_implemented(const std::string& operation) {
    throw std::runtime_error(operation + ": not implemented on this backend");
}

Aggregator::ResidentPair Aggregator::upload_pair_interleaved(const KvSpan* spans, u64 n_spans,
                                                             Dtype val_type) {
    u64 total = 0;
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) total += spans[s].rows;
    std::vector<i64> keys(total, 0);
    std::vector<i64> vals(total, 0);
    u64 at = 0;
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) {
        const KvSpan& span = spans[s];
        for (u64 j = 0; j < span.rows; ++j, ++at) {
            keys[at] = span.pairs[2 * j];
            vals[at] = span.pairs[2 * j + 1];
        }
    }
    ResidentPair pair;
    // Values go first: a backend that runs out of room fails before the keys are placed.
    if (val_type != Dtype::I64) {
        std::vector<f64> doubles(total);
        if (total != 0) std::memcpy(doubles.data(), vals.data(), total * sizeof(f64));
        pair.vals = upload_f64(doubles.data(), total);
    } else {
        pair.vals = upload_i64(vals.data(), total);
    }
    pair.keys = upload_i64(keys.data(), total);
    return pair;
}

JoinAggResult Aggregator::join_sum_resident_i64(const ResidentColumn&, const ResidentColumn&,
                                                const ResidentColumn&, JoinKind) {
    throw_not_implemented("join_sum_resident_i64");
}

JoinAggResult Aggregator::join_sum_resident_f64(const ResidentColumn&, const ResidentColumn&,
                                                const ResidentColumn&, JoinKind) {
    throw_not_implemented("join_sum_resident_f64");
}

JoinRowsResult Aggregator::join_rows_resident(const ResidentColumn&, const ResidentColumn&,
                                              JoinKind, u64) {
    throw_not_implemented("join_rows_resident");
}

GroupByResidentResult Aggregator::groupby_sum_resident_i64(const ResidentColumn&,
                                                           const ResidentColumn&, u64,
                                                           const GroupByFilter&) {
    throw_not_implemented("groupby_sum_resident_i64");
}

GroupByResidentResult Aggregator::groupby_sum_resident_f64(const ResidentColumn&,
                                                           const ResidentColumn&, u64,
                                                           const GroupByFilter&) {
    throw_not_implemented("groupby_sum_resident_f64");
}

GroupByResidentResult Aggregator::groupby_count_resident(const ResidentColumn&, u64,
                                                         const GroupByFilter&) {
    throw_not_implemented("groupby_count_resident");
}

Aggregator::ResidentPair Aggregator::upload_pair_exact(const KvSpan*, u64, Dtype) {
    throw_not_implemented("upload_pair_exact");
}

GroupByResidentResult Aggregator::groupby_exact_resident(const ResidentColumn&,
                                                         const ResidentColumn*, u64,
                                                         const GroupByFilter&) {
    throw_not_implemented("groupby_exact_resident");
}

std::vector<Aggregator::ColumnPtr> Aggregator::upload_rows_exact(const RowSpan*, u64,
                                                                 const Dtype*, u64) {
    throw_not_implemented("upload_rows_exact");
}

GroupByResidentResult Aggregator::groupby_exact_masked_resident(
    const ResidentColumn& keys, const ResidentColumn* vals, const Predicate*, u64 n_preds,
    u64 max_groups, const GroupByFilter& filter) {
    if (n_preds == 0) return groupby_exact_resident(keys, vals, max_groups, filter);
    throw_not_implemented("groupby_exact_masked_resident");
}

bool Aggregator::exact_supported() const { return false; }

namespace {

// Number of groups a result holds, whichever vectors the pass produced.
u64 group_count(const GroupByResidentResult& r) {
    return std::max({r.keys.size(), r.sums.size(), r.sums_f64.size(), r.counts.size(),
                     r.sums_hi.size(), r.counts_star.size(), r.mins.size(), r.maxs.size(),
                     r.key_null.size()});
}

bool is_null_group(const GroupByResidentResult& r, u64 g) {
    return g < r.key_null.size() && r.key_null[g] != 0;
}

template <class T>
void copy_entry(const std::vector<T>& from, u64 at, std::vector<T>& to) {
    if (!from.empty()) to.push_back(from[at]);
}

} // namespace

std::vector<GroupByResidentResult> Aggregator::groupby_exact_masked_multi(
    const ResidentColumn& keys, const MultiPayload* payloads, u64 n_payloads,
    u64 filter_payload, const Predicate* preds, u64 n_preds, u64 max_groups,
    const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi";
    auto fail = [&](const char* what) { throw std::runtime_error(name + what); };

    for (u64 k = 0; payloads != nullptr && k < n_payloads; ++k)
        if (payloads[k].index != nullptr) fail(": indexed payloads are not implemented on this backend");
    for (u64 i = 0; preds != nullptr && i < n_preds; ++i)
        if (preds[i].index != nullptr) fail(": indexed predicates are not implemented on this backend");
    if (payloads == nullptr || n_payloads == 0) fail(": no payload columns");

    const bool active = filter.active();
    const u64 p = active ? filter_payload : 0;
    if (p >= n_payloads) fail(": filter payload out of range");

    std::vector<GroupByResidentResult> out(n_payloads);
    constexpr u32 keys_and_star = GroupByFilter::OutKeys | GroupByFilter::OutCountStar;

    bool others_requested = false;
    for (u64 k = 0; k < n_payloads; ++k)
        if (k != p && payloads[k].output_mask != 0) others_requested = true;

    GroupByFilter first = filter;
    first.output_mask = (filter.output_mask & keys_and_star) |
                        ((active && others_requested) ? GroupByFilter::OutKeys : 0u) |
                        (payloads[p].output_mask & ~keys_and_star);
    if (first.output_mask == 0) first.output_mask = GroupByFilter::OutCountStar;
    GroupByResidentResult lead = groupby_exact_masked_resident(keys, payloads[p].column, preds,
                                                               n_preds, max_groups, first);
    const u64 lead_groups = group_count(lead);

    for (u64 k = 0; k < n_payloads; ++k) {
        if (k == p || payloads[k].output_mask == 0) continue;
        GroupByFilter plain;
        plain.output_mask = (payloads[k].output_mask & ~keys_and_star) |
                            (active ? GroupByFilter::OutKeys : 0u);
        GroupByResidentResult pass = groupby_exact_masked_resident(
            keys, payloads[k].column, preds, n_preds, max_groups, plain);
        if (active) {
            // The filter reordered and dropped groups: find each survivor in this pass.
            const u64 pass_groups = group_count(pass);
            const bool pass_has_null = pass_groups > 0 && is_null_group(pass, pass_groups - 1);
            const u64 non_null = pass_has_null ? pass_groups - 1 : pass_groups;
            GroupByResidentResult aligned;
            for (u64 g = 0; g < lead_groups; ++g) {
                u64 at = 0;
                if (is_null_group(lead, g)) {
                    if (!pass_has_null) fail(": NULL-key group missing from a payload pass");
                    at = pass_groups - 1;
                } else {
                    const i64 key = lead.keys[g];
                    auto first_key = pass.keys.begin();
                    auto last_key = pass.keys.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min<u64>(non_null, pass.keys.size()));
                    auto it = std::lower_bound(first_key, last_key, key);
                    if (it == last_key || *it != key)
                        fail(": a surviving group is missing from a payload pass");
                    at = static_cast<u64>(it - first_key);
                }
                copy_entry(pass.sums, at, aligned.sums);
                copy_entry(pass.sums_hi, at, aligned.sums_hi);
                copy_entry(pass.counts, at, aligned.counts);
                copy_entry(pass.mins, at, aligned.mins);
                copy_entry(pass.maxs, at, aligned.maxs);
            }
            aligned.rows_in = pass.rows_in;
            aligned.groups_before_filter = pass.groups_before_filter;
            aligned.wall_ms = pass.wall_ms;
            aligned.kernel_ms = pass.kernel_ms;
            aligned.transfer_ms = pass.transfer_ms;
            out[k] = std::move(aligned);
        } else {
            if (group_count(pass) != lead_groups)
                fail(": payload passes disagree on the group count");
            pass.keys.clear();
            pass.key_null.clear();
            pass.counts_star.clear();
            out[k] = std::move(pass);
        }
        lead.wall_ms += out[k].wall_ms;
        lead.kernel_ms += out[k].kernel_ms;
    }

    if ((filter.output_mask & GroupByFilter::OutKeys) == 0) {
        lead.keys.clear();
        lead.key_null.clear();
    }
    out[p] = std::move(lead);
    return out;
}

GlobalAggResult Aggregator::aggregate_exact_masked(const MultiPayload*, u64, const Predicate*,
                                                   u64) {
    throw_not_implemented("aggregate_exact_masked");
}

bool Aggregator::global_supported() const { return false; }

bool Aggregator::narrow_lanes() const { return false; }

JoinMaterializeResult Aggregator::join_materialize(const ResidentColumn&, const ResidentColumn&,
                                                   const JoinLane*, u64) {
    throw_not_implemented("join_materialize");
}

bool Aggregator::join_supported() const { return false; }

Aggregator::JoinIndexResult Aggregator::join_index(const ResidentColumn&, const ResidentColumn&,
                                                   const JoinLane&, const JoinLane*, u64,
                                                   const ResidentColumn*) {
    throw_not_implemented("join_index");
}

bool Aggregator::indexed_supported() const { return false; }

std::vector<GroupByResidentResult> Aggregator::groupby_exact_masked_multi_indexed(
    const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi_indexed";
    if (keys.column == nullptr) throw std::runtime_error(name + ": no key column");
    bool indexed = keys.index != nullptr;
    for (u64 k = 0; payloads != nullptr && k < n_payloads; ++k)
        indexed = indexed || payloads[k].index != nullptr;
    for (u64 i = 0; preds != nullptr && i < n_preds; ++i)
        indexed = indexed || preds[i].index != nullptr;
    if (indexed)
        throw std::runtime_error(name + ": indexed lanes are not implemented on this backend");
    return groupby_exact_masked_multi(*keys.column, payloads, n_payloads, filter_payload, preds,
                                      n_preds, max_groups, filter);
}

u64 Aggregator::device_memory_bytes() const { return 0; }

TopKResult Aggregator::topk_resident(const ResidentColumn&, u64, bool) {
    throw_not_implemented("topk_resident");
}

} // namespace tavix
