/*
 * Passes row numbering to a CPU aggregator created in the constructor and sets the timings itself,
 * while the device supplies only the name.
 */
#include "backends/metal/engines/metal_window_engine.hpp"

#include <stdexcept>

#include "core/factories.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

MetalWindowAggregator::MetalWindowAggregator() : MetalWindowAggregator(mtl::createSystemDefaultDevice()) {}

MetalWindowAggregator::MetalWindowAggregator(std::shared_ptr<mtl::Device> device) : device_(std::move(device)) {
    // Tests the member, since the parameter has been moved from.
    if (device_ == nullptr) throw std::runtime_error("MTLCreateSystemDefaultDevice returned nil");
    cpu_ = make_cpu_window_aggregator();
}

std::string MetalWindowAggregator::device_name() const {
    return device_->name() +
           " (Metal scaffold \u2014 ROW_NUMBER delegates to CPU; real radix-sort + scatter kernel gated on PR #5)";
}

RowNumberResult MetalWindowAggregator::row_number_i64(const i64* values, u64 n) {
    const auto started = SteadyClock::now();
    RowNumberResult result = cpu_->row_number_i64(values, n);
    // No device work takes place, so both shares are zero and the wall time covers the whole CPU
    // call.
    result.kernel_ms = 0;
    result.transfer_ms = 0;
    result.wall_ms = ms_since(started);
    return result;
}

} // namespace tavix::metal
