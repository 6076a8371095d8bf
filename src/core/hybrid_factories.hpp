#pragma once
// The dispatching engines. The plain factories pair the CPU engine with the
// machine's device engine, when there is one; the other forms accept any
// device engine, so that the dispatch rules can be exercised without a GPU.

#include <memory>

#include "core/hybrid_interfaces.hpp"

namespace tavix {

std::unique_ptr<HybridAggregator> make_hybrid_aggregator();
std::unique_ptr<HybridGroupByAggregator> make_hybrid_groupby_aggregator();
std::unique_ptr<HybridHashJoinProbe> make_hybrid_hashjoin_probe();

// `gpu` may be null (no device engine); its backend() names the device backend.
std::unique_ptr<HybridAggregator> make_hybrid_aggregator(std::unique_ptr<Aggregator> cpu,
                                                         std::unique_ptr<Aggregator> gpu);
std::unique_ptr<HybridGroupByAggregator> make_hybrid_groupby_aggregator(std::unique_ptr<GroupByAggregator> cpu,
                                                                        std::unique_ptr<GroupByAggregator> gpu);
std::unique_ptr<HybridHashJoinProbe> make_hybrid_hashjoin_probe(std::unique_ptr<HashJoinProbe> cpu,
                                                                std::unique_ptr<HashJoinProbe> gpu);

} // namespace tavix
