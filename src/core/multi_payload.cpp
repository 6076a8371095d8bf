/*
 * Builds the result for several payloads by calling the supplied pass once for the lead payload,
 * then once for each other payload with a nonzero mask. The lead pass carries the caller's filter,
 * so it alone fixes which groups exist and in what order. The other passes run unfiltered; their
 * rows are matched to the lead's by key when the filter is active, and by position otherwise. The
 * lead is stored last, because the loop still reads its keys and adds the other passes' times to
 * it.
 */
#include "core/multi_payload.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavix {

namespace {

// Number of groups a result holds, whichever vectors the pass produced.
u64 group_count(const GroupByResidentResult& r) {
    return std::max({r.keys.size(), r.sums.size(), r.sums_f64.size(), r.counts.size(), r.sums_hi.size(),
                     r.counts_star.size(), r.mins.size(), r.maxs.size(), r.key_null.size()});
}

bool is_null_group(const GroupByResidentResult& r, u64 g) { return g < r.key_null.size() && r.key_null[g] != 0; }

template <class T>
void copy_entry(const GroupVector<T>& from, u64 at, GroupVector<T>& to) {
    // A vector the pass did not produce stays empty in the aligned result too.
    if (!from.empty()) to.push_back(from[at]);
}

} // namespace

std::vector<GroupByResidentResult> run_multi_payload(const std::string& name, const MultiPayload* payloads,
                                                     u64 n_payloads, u64 filter_payload,
                                                     const GroupByFilter& filter, const PayloadPass& pass) {
    auto fail = [&](const char* what) { throw std::runtime_error(name + what); };
    if (payloads == nullptr || n_payloads == 0) fail(": no payload columns");

    const bool active = filter.active();
    // Without an active filter, filter_payload is ignored, even if out of range, and payload 0
    // leads.
    const u64 p = active ? filter_payload : 0;
    if (p >= n_payloads) fail(": filter payload out of range");

    std::vector<GroupByResidentResult> out(n_payloads);
    constexpr u32 keys_and_star = GroupByFilter::OutKeys | GroupByFilter::OutCountStar;

    bool others_requested = false;
    for (u64 k = 0; k < n_payloads; ++k)
        if (k != p && payloads[k].output_mask != 0) others_requested = true;

    GroupByFilter first = filter;
    // Keys and COUNT(*) are requested by the filter's mask, the other aggregates by the payload's.
    // Keys are added when other passes must be matched by key: filter mask 8 and payload mask 2
    // then give 8 | 1 | 2 = 11.
    first.output_mask = (filter.output_mask & keys_and_star) |
                        ((active && others_requested) ? GroupByFilter::OutKeys : 0u) |
                        (payloads[p].output_mask & ~keys_and_star);
    // The group count is read from vector sizes, so the pass must produce at least one vector.
    if (first.output_mask == 0) first.output_mask = GroupByFilter::OutCountStar;
    GroupByResidentResult lead = pass(payloads[p], first);
    const u64 lead_groups = group_count(lead);

    for (u64 k = 0; k < n_payloads; ++k) {
        if (k == p || payloads[k].output_mask == 0) continue;
        // Default op and topk leave this pass unfiltered, so it can supply whichever groups the
        // lead kept.
        GroupByFilter plain;
        plain.output_mask = (payloads[k].output_mask & ~keys_and_star) | (active ? GroupByFilter::OutKeys : 0u);
        GroupByResidentResult other = pass(payloads[k], plain);
        if (active) {
            // The filter reordered and dropped groups: find each survivor in this pass.
            const u64 other_groups = group_count(other);
            // The NULL-key group is looked for only in the last position; the search below leaves
            // it out.
            const bool has_null = other_groups > 0 && is_null_group(other, other_groups - 1);
            const u64 non_null = std::min<u64>(has_null ? other_groups - 1 : other_groups, other.keys.size());
            const auto first_key = other.keys.begin();
            const auto last_key = first_key + static_cast<std::ptrdiff_t>(non_null);
            GroupByResidentResult aligned;
            for (u64 g = 0; g < lead_groups; ++g) {
                u64 at = 0;
                if (is_null_group(lead, g)) {
                    if (!has_null) fail(": NULL-key group missing from a payload pass");
                    at = other_groups - 1;
                } else {
                    const i64 key = lead.keys.at(g);
                    // Binary search needs the non-NULL keys in ascending order. With keys 10, 20,
                    // 30 and a surviving key 30, `at` becomes 2, whatever place the lead gave that
                    // group.
                    const auto it = std::lower_bound(first_key, last_key, key);
                    if (it == last_key || *it != key) fail(": a surviving group is missing from a payload pass");
                    at = static_cast<u64>(it - first_key);
                }
                copy_entry(other.sums, at, aligned.sums);
                copy_entry(other.sums_hi, at, aligned.sums_hi);
                copy_entry(other.counts, at, aligned.counts);
                copy_entry(other.mins, at, aligned.mins);
                copy_entry(other.maxs, at, aligned.maxs);
            }
            aligned.rows_in = other.rows_in;
            aligned.groups_before_filter = other.groups_before_filter;
            aligned.wall_ms = other.wall_ms;
            aligned.kernel_ms = other.kernel_ms;
            aligned.transfer_ms = other.transfer_ms;
            out[k] = std::move(aligned);
        } else {
            // Here groups pair up by position; only their number is checked, not their keys.
            if (group_count(other) != lead_groups) fail(": payload passes disagree on the group count");
            other.keys.clear();
            other.key_null.clear();
            other.counts_star.clear();
            out[k] = std::move(other);
        }
        // The lead's times become totals over the passes, while each other result keeps its own.
        lead.wall_ms += out[k].wall_ms;
        lead.kernel_ms += out[k].kernel_ms;
    }

    // Keys may have been requested only for the matching above, so they are dropped if the caller
    // did not ask.
    if ((filter.output_mask & GroupByFilter::OutKeys) == 0) {
        lead.keys.clear();
        lead.key_null.clear();
    }
    out[p] = std::move(lead);
    return out;
}

void reject_index_vectors(const std::string& name, const MultiPayload* payloads, u64 n_payloads,
                          const Predicate* preds, u64 n_preds) {
    // A null array is skipped whatever its count.
    for (u64 k = 0; payloads != nullptr && k < n_payloads; ++k)
        if (payloads[k].index != nullptr)
            throw std::runtime_error(name + ": indexed payloads are not implemented on this backend");
    for (u64 i = 0; preds != nullptr && i < n_preds; ++i)
        if (preds[i].index != nullptr)
            throw std::runtime_error(name + ": indexed predicates are not implemented on this backend");
}

} // namespace tavix
