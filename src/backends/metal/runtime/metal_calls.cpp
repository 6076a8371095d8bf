/*
 * Builds compute pipelines by kernel name and carries one command buffer from encoding to finished
 * GPU work, turning device failures into runtime_error messages. A required pipeline throws when
 * it cannot be had, while an optional one comes back null with its reason, so the caller can take
 * another path. A KernelCall opens its encoder on construction and takes dispatches until finish
 * submits them and blocks until the GPU is done.
 */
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
        // The setting is applied only after a successful build, so a kernel that fails by itself
        // keeps the device's own reason in the refusal.
        if (out.pipeline != nullptr && refused_by != nullptr) {
            out.pipeline.reset();
            error = mtl::Error{std::string("refused by ") + refused_by};
        } else if (out.pipeline != nullptr && out.pipeline->maxTotalThreadsPerThreadgroup() < KernelCall::kThreads) {
            // The text reads the limit from the pipeline, so it must be made before the reset. A
            // limit of 128 is reported as below the 256 needed.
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
    // Metal gives both times in seconds, valid once the buffer has completed: 2.000 to 2.005 comes
    // out as 5 ms.
    return (command_buffer.GPUEndTime() - command_buffer.GPUStartTime()) * 1000.0;
}

KernelCall::KernelCall(mtl::CommandQueue& queue) : buffer_(queue.commandBuffer()) {
    if (buffer_ == nullptr) throw std::runtime_error("the device gave no command buffer (Metal)");
    encoder_ = buffer_->computeCommandEncoder();
    if (encoder_ == nullptr) throw std::runtime_error("the device gave no compute encoder (Metal)");
}

KernelCall::~KernelCall() {
    // A constructor that throws never reaches this destructor, so the encoder is non-null here.
    if (!ended_) encoder_->endEncoding();
}

double KernelCall::finish(const std::string& what) {
    // Set first, so that the destructor does not end the encoder a second time when the failure
    // below throws.
    ended_ = true;
    encoder_->endEncoding();
    buffer_->commit();
    buffer_->waitUntilCompleted();
    if (buffer_->status() == mtl::CommandBufferStatus::Error) {
        const std::optional<mtl::Error> error = buffer_->error();
        throw std::runtime_error(what + ": command buffer failed (Metal)" +
                                 (error ? ": " + error->localizedDescription : std::string()));
    }
    return cb_kernel_ms(*buffer_);
}

} // namespace tavix::metal
