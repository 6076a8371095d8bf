/*
 * Finds which backends can run here and builds engines for a chosen one. The make functions share
 * one template, which gets the CPU and Metal constructors as function pointers and calls just the
 * one that fits, so the other engine is never created.
 */
#include "core/factories.hpp"

#include <stdexcept>

#include "core/metal_factories.hpp"

namespace tavix {

Backend default_backend() { return metal_runtime_available() ? Backend::Metal : Backend::CPU; }

std::vector<Backend> available_backends() {
    // The CPU needs no check, so the list is never empty.
    std::vector<Backend> out{Backend::CPU};
    if (metal_runtime_available()) out.push_back(Backend::Metal);
    return out;
}

namespace {

template <class Engine>
std::unique_ptr<Engine> choose(Backend backend, std::unique_ptr<Engine> (*cpu)(),
                               std::unique_ptr<Engine> (*metal)()) {
    switch (backend) {
    case Backend::CPU: return cpu();
    case Backend::Metal: return metal();
    case Backend::CUDA: throw std::runtime_error("CUDA backend not compiled in");
    }
    // Reached only by a value with no case above, such as a bad cast from an integer.
    throw std::runtime_error("Unknown backend");
}

} // namespace

std::unique_ptr<Aggregator> make_aggregator(Backend backend) {
    return choose(backend, &make_cpu_aggregator, &make_metal_aggregator);
}

std::unique_ptr<GroupByAggregator> make_groupby_aggregator(Backend backend) {
    return choose(backend, &make_cpu_groupby_aggregator, &make_metal_groupby_aggregator);
}

std::unique_ptr<WindowAggregator> make_window_aggregator(Backend backend) {
    return choose(backend, &make_cpu_window_aggregator, &make_metal_window_aggregator);
}

std::unique_ptr<HashJoinProbe> make_hashjoin_probe(Backend backend) {
    return choose(backend, &make_cpu_hashjoin_probe, &make_metal_hashjoin_probe);
}

} // namespace tavix
