/*
 * Declares how callers learn which backends they can use and get engines for them, each returned
 * as an owning pointer to its interface.
 */
#pragma once
// Picking an engine by backend.

#include <memory>
#include <vector>

#include "core/aggregator.hpp"
#include "core/small_engines.hpp"

namespace tavix {

Backend default_backend();
std::vector<Backend> available_backends();

std::unique_ptr<Aggregator> make_cpu_aggregator();
std::unique_ptr<GroupByAggregator> make_cpu_groupby_aggregator();
std::unique_ptr<WindowAggregator> make_cpu_window_aggregator();
std::unique_ptr<HashJoinProbe> make_cpu_hashjoin_probe();

// Asking for CUDA throws; there is no fallback to the CPU.
std::unique_ptr<Aggregator> make_aggregator(Backend backend);
std::unique_ptr<GroupByAggregator> make_groupby_aggregator(Backend backend);
std::unique_ptr<WindowAggregator> make_window_aggregator(Backend backend);
std::unique_ptr<HashJoinProbe> make_hashjoin_probe(Backend backend);

} // namespace tavix
