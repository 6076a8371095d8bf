// The Metal backend's entry points, over whichever device the program links.

#include <cstring>
#include <stdexcept>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/metal_aggregator.hpp"
#include "core/metal_factories.hpp"

namespace tavix {

bool metal_runtime_available() { return mtl::createSystemDefaultDevice() != nullptr; }

const char* metal_build_kind() {
    return std::strcmp(mtl::deviceImplementation(), "emulated") == 0 ? "metal-emulated" : "metal";
}

std::unique_ptr<Aggregator> make_metal_aggregator() { return std::make_unique<metal::MetalAggregator>(); }

// The small engines on the device come with their kernels; until then the
// hybrids keep these on the CPU.
std::unique_ptr<GroupByAggregator> make_metal_groupby_aggregator() {
    throw std::runtime_error("make_metal_groupby_aggregator: not implemented on this backend");
}
std::unique_ptr<WindowAggregator> make_metal_window_aggregator() {
    throw std::runtime_error("make_metal_window_aggregator: not implemented on this backend");
}
std::unique_ptr<HashJoinProbe> make_metal_hashjoin_probe() {
    throw std::runtime_error("make_metal_hashjoin_probe: not implemented on this backend");
}

} // namespace tavix
