#pragma once
// The group cap and the host-side HAVING / top-k over a grouped result. The
// device backend calls these too, for results it has brought to the host.

#include <string>

#include "core/records.hpp"
#include "core/results.hpp"

namespace tavix {

// Passes when groups <= max_groups; otherwise reports the cap.
void check_group_cap(u64 groups, u64 max_groups, const std::string& name);

// Sets groups_before_filter, then (when the filter is active) keeps the groups
// that satisfy HAVING, orders and cuts them for top-k, checks the cap on the
// survivors and rebuilds every non-empty vector in the survivors' order.
void apply_group_filter_host(GroupByResidentResult& result, const GroupByFilter& filter,
                             FilterAgg filter_agg, u64 max_groups, const std::string& name);

} // namespace tavix
