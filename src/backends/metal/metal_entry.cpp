// The Metal backend's entry points, over whichever device the program links.

#include <cstring>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "backends/metal/groupby/metal_groupby_engine.hpp"
#include "backends/metal/joins/metal_hashjoin_engine.hpp"
#include "backends/metal/engines/metal_window_engine.hpp"
#include "core/metal_factories.hpp"

namespace tavix {

// Asks for a fresh device on each call and drops it after the null test; no result is cached here.
bool metal_runtime_available() { return mtl::createSystemDefaultDevice() != nullptr; }

// A name other than exactly "emulated" reports as "metal", so a new implementation that needs
// telling apart must be given its own case.
const char* metal_build_kind() {
    return std::strcmp(mtl::deviceImplementation(), "emulated") == 0 ? "metal-emulated" : "metal";
}

// The default constructor takes the system's default device itself; the handle obtained in
// metal_runtime_available is not passed on.
std::unique_ptr<Aggregator> make_metal_aggregator() { return std::make_unique<metal::MetalAggregator>(); }

std::unique_ptr<GroupByAggregator> make_metal_groupby_aggregator() {
    return std::make_unique<metal::MetalGroupByAggregator>();
}
std::unique_ptr<WindowAggregator> make_metal_window_aggregator() {
    return std::make_unique<metal::MetalWindowAggregator>();
}
std::unique_ptr<HashJoinProbe> make_metal_hashjoin_probe() { return std::make_unique<metal::MetalHashJoinProbe>(); }

} // namespace tavix
