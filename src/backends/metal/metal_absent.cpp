// Linked when the build has no Metal backend: there is never a device.

#include <stdexcept>

#include "core/metal_factories.hpp"

namespace tavix {

namespace {
[[noreturn]] void no_device() {
    throw std::runtime_error("MTLCreateSystemDefaultDevice returned nil");
}
} // namespace

bool metal_runtime_available() { return false; }
const char* metal_build_kind() { return ""; }
std::unique_ptr<Aggregator> make_metal_aggregator() { no_device(); }
std::unique_ptr<GroupByAggregator> make_metal_groupby_aggregator() { no_device(); }
std::unique_ptr<WindowAggregator> make_metal_window_aggregator() { no_device(); }
std::unique_ptr<HashJoinProbe> make_metal_hashjoin_probe() { no_device(); }

} // namespace tavix
