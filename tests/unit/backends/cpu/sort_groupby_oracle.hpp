#pragma once
// The sort-based group-by the CPU backend answered with before its one-pass
// engine: every input sorted on every call. Kept as the oracle the engine is
// compared with, bit for bit.

#include <string>

#include "core/records.hpp"
#include "core/results.hpp"

namespace tavix::oracle {

GroupByResidentResult sort_groupby_sum_i64(const ResidentColumn& keys, const ResidentColumn& vals, u64 max_groups,
                                           const GroupByFilter& filter);
GroupByResidentResult sort_groupby_sum_f64(const ResidentColumn& keys, const ResidentColumn& vals, u64 max_groups,
                                           const GroupByFilter& filter);
GroupByResidentResult sort_groupby_count(const ResidentColumn& keys, u64 max_groups, const GroupByFilter& filter);
// The exact group-by with NULL keys last, predicates and row indexes.
GroupByResidentResult sort_groupby_exact(const IndexedColumn& keys, const ResidentColumn* vals,
                                         const ResidentColumn* vals_index, const Predicate* preds, u64 n_preds,
                                         u64 max_groups, const GroupByFilter& filter, const std::string& name);

} // namespace tavix::oracle
