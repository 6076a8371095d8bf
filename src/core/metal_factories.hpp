#pragma once
// Entry points of the Metal backend. A build without Metal links a version in
// which no device exists: the probe answers false and every factory throws.

#include <memory>

#include "core/aggregator.hpp"
#include "core/small_engines.hpp"

namespace tavix {

bool metal_runtime_available();
// How this build runs the Metal backend: "metal", "metal-emulated" (tests
// only), or empty in a build without it.
const char* metal_build_kind();
std::unique_ptr<Aggregator> make_metal_aggregator();
std::unique_ptr<GroupByAggregator> make_metal_groupby_aggregator();
std::unique_ptr<WindowAggregator> make_metal_window_aggregator();
std::unique_ptr<HashJoinProbe> make_metal_hashjoin_probe();

} // namespace tavix
