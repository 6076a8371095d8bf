#pragma once
// What every caller of the device needs around its calls: pipelines built by
// name, failures turned into messages, and the GPU time of a command buffer.

#include <memory>
#include <optional>
#include <string>

#include "backends/metal/device/metal_device.hpp"

namespace tavix::metal {

// "Metal " + what failed, and the framework's description when it gave one.
[[noreturn]] void metal_throw(const std::string& what, const std::optional<mtl::Error>& error);

// A pipeline for a function of the library; failures name the kernel and
// its owner ("aggregator", "radix sort").
std::shared_ptr<mtl::ComputePipelineState> make_pso(mtl::Device& device, mtl::Library& library,
                                                    const std::string& name, const char* owner = "aggregator");

// A pipeline that a faster path can do without. Null when the function is
// missing, the device will not build it, `refused_by` (the setting that
// refuses it, or null) says so, or a threadgroup holds fewer than the 256
// threads `needs` (what needs them) asks for; `refusal` then reads
// "pipeline <name> would not build[: <why>]".
struct OptionalPipeline {
    std::shared_ptr<mtl::ComputePipelineState> pipeline;
    std::string refusal;
};
OptionalPipeline optional_pipeline(mtl::Device& device, mtl::Library& library, const std::string& name,
                                   const std::string& function, const char* refused_by, const char* needs);

// GPU time of a completed command buffer, in ms.
double cb_kernel_ms(const mtl::CommandBuffer& command_buffer);

} // namespace tavix::metal
