#include "backends/metal/runtime/metal_calls.hpp"

#include <stdexcept>

#include "backends/metal/runtime/kernel_call.hpp"

namespace tavix::metal {

void metal_throw(const std::string& what, const std::optional<mtl::Error>& error) {
    std::string message = "Metal " + what;
    if (error) message += ": " + error->localizedDescription;
    throw std::runtime_error(message);
}

std::shared_ptr<mtl::ComputePipelineState> make_pso(mtl::Device& device, mtl::Library& library,
                                                    const std::string& name, const char* owner) {
    const std::string who = "Metal pipeline " + name + " (" + owner + ")";
    std::shared_ptr<mtl::Function> function = library.newFunctionWithName(name);
    if (function == nullptr) throw std::runtime_error(who + ": no such function");
    std::optional<mtl::Error> error;
    std::shared_ptr<mtl::ComputePipelineState> pipeline = device.newComputePipelineStateWithFunction(function, &error);
    if (pipeline == nullptr) {
        std::string message = who + " would not build";
        if (error) message += ": " + error->localizedDescription;
        throw std::runtime_error(message);
    }
    return pipeline;
}

OptionalPipeline optional_pipeline(mtl::Device& device, mtl::Library& library, const std::string& name,
                                   const std::string& function, const char* refused_by, const char* needs) {
    OptionalPipeline out;
    std::optional<mtl::Error> error;
    std::shared_ptr<mtl::Function> fn = library.newFunctionWithName(function);
    if (fn == nullptr) {
        error = mtl::Error{"no such function"};
    } else {
        out.pipeline = device.newComputePipelineStateWithFunction(fn, &error);
        if (out.pipeline != nullptr && refused_by != nullptr) {
            out.pipeline.reset();
            error = mtl::Error{std::string("refused by ") + refused_by};
        } else if (out.pipeline != nullptr && out.pipeline->maxTotalThreadsPerThreadgroup() < KernelCall::kThreads) {
            error = mtl::Error{"threadgroup of " + std::to_string(out.pipeline->maxTotalThreadsPerThreadgroup()) +
                               " threads, below the " + std::to_string(KernelCall::kThreads) + " " + needs + " needs"};
            out.pipeline.reset();
        }
    }
    if (out.pipeline == nullptr) {
        out.refusal = "pipeline " + name + " would not build";
        if (error) out.refusal += ": " + error->localizedDescription;
    }
    return out;
}

double cb_kernel_ms(const mtl::CommandBuffer& command_buffer) {
    return (command_buffer.GPUEndTime() - command_buffer.GPUStartTime()) * 1000.0;
}

OpenCommands open_commands(mtl::CommandQueue& queue, const std::string& what) {
    OpenCommands open;
    open.buffer = queue.commandBuffer();
    if (open.buffer == nullptr) throw std::runtime_error(what + ": the device gave no command buffer (Metal)");
    open.encoder = open.buffer->computeCommandEncoder();
    if (open.encoder == nullptr) throw std::runtime_error(what + ": the device gave no compute encoder (Metal)");
    return open;
}

double finish_command_buffer(mtl::CommandBuffer& buffer, mtl::ComputeCommandEncoder* encoder,
                             const std::string& what) {
    if (encoder != nullptr) encoder->endEncoding();
    buffer.commit();
    buffer.waitUntilCompleted();
    if (buffer.status() == mtl::CommandBufferStatus::Error) {
        const std::optional<mtl::Error> error = buffer.error();
        throw std::runtime_error(what + ": command buffer failed (Metal)" +
                                 (error ? ": " + error->localizedDescription : std::string()));
    }
    return cb_kernel_ms(buffer);
}

KernelCall::KernelCall(mtl::CommandQueue& queue) {
    OpenCommands open = open_commands(queue, "kernel call");
    buffer_ = std::move(open.buffer);
    encoder_ = std::move(open.encoder);
}

KernelCall::~KernelCall() {
    if (!ended_) encoder_->endEncoding();
}

double KernelCall::finish(const std::string& what) {
    ended_ = true;
    return finish_command_buffer(*buffer_, encoder_.get(), what);
}

} // namespace tavix::metal
