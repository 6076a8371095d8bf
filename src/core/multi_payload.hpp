#pragma once
// The multi-payload group-by built from single-payload passes: the filter
// payload's pass decides the groups and their order, every other requested
// payload runs its own pass and is aligned to those groups.

#include <functional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/results.hpp"

namespace tavix {

using PayloadPass =
    std::function<GroupByResidentResult(const MultiPayload& payload, const GroupByFilter& filter)>;

// `name` prefixes every message. One result per payload; payloads with a zero
// output mask (other than the filter payload) keep an empty result.
std::vector<GroupByResidentResult> run_multi_payload(const std::string& name, const MultiPayload* payloads,
                                                     u64 n_payloads, u64 filter_payload,
                                                     const GroupByFilter& filter, const PayloadPass& pass);

// The entry without index vectors refuses inputs that carry one: they come
// through the indexed entry.
void reject_index_vectors(const std::string& name, const MultiPayload* payloads, u64 n_payloads,
                          const Predicate* preds, u64 n_preds);

} // namespace tavix
