#pragma once
// ROW_NUMBER() OVER (ORDER BY value) for the Metal backend: named for the
// device, answered by the CPU engine until a device sort-and-scatter form
// exists.

#include <memory>
#include <string>

#include "backends/metal/device/metal_device.hpp"
#include "core/small_engines.hpp"

namespace tavix::metal {

class MetalWindowAggregator final : public WindowAggregator {
public:
    MetalWindowAggregator();
    explicit MetalWindowAggregator(std::shared_ptr<mtl::Device> device);

    Backend backend() const override { return Backend::Metal; }
    std::string device_name() const override;
    RowNumberResult row_number_i64(const i64* values, u64 n) override;

private:
    std::shared_ptr<mtl::Device> device_;
    std::unique_ptr<WindowAggregator> cpu_;
};

} // namespace tavix::metal
