#pragma once
// The emulated device's objects that its library, encoder and command buffer
// hand to one another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/emulated/exact_memory.hpp"
#include "backends/metal/emulated/kernel_registry.hpp"

namespace tavix::mtl::emu {

// What the device was made with, shared by everything it creates.
struct DeviceState {
    uint64_t max_threadgroup_memory = 0;
    uint64_t max_threads_per_threadgroup = 0;
    unsigned host_threads = 1;
    uint64_t schedule_seed = 0;
    std::atomic<uint64_t> allocated{0};
    // Dispatches met by commit, and the one to fail (0: none).
    std::atomic<uint64_t> dispatches{0};
    std::atomic<uint64_t> fail_at{0};
    // Buffers asked for, and the one to refuse (0: none).
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> refuse_at{0};
};

class EmulatedBuffer final : public Buffer {
public:
    EmulatedBuffer(std::shared_ptr<DeviceState> state, std::unique_ptr<ExactMemory> memory);
    EmulatedBuffer(std::shared_ptr<DeviceState> state, void* host, uint64_t length);
    ~EmulatedBuffer() override;
    void* contents() override { return contents_; }
    uint64_t length() const override { return length_; }

private:
    std::shared_ptr<DeviceState> state_;
    std::unique_ptr<ExactMemory> memory_;
    void* contents_;
    uint64_t length_;
};

class EmulatedFunction final : public Function {
public:
    EmulatedFunction(const CompiledKernel* kernel, std::vector<ParameterBinding> bindings)
        : kernel_(kernel), bindings_(std::move(bindings)) {}
    std::string name() const override { return kernel_->name; }
    const CompiledKernel* kernel() const { return kernel_; }
    const std::vector<ParameterBinding>& bindings() const { return bindings_; }

private:
    const CompiledKernel* kernel_;
    std::vector<ParameterBinding> bindings_;
};

class EmulatedPipeline final : public ComputePipelineState {
public:
    EmulatedPipeline(std::shared_ptr<EmulatedFunction> function, uint64_t max_threads)
        : function_(std::move(function)), max_threads_(max_threads) {}
    uint64_t maxTotalThreadsPerThreadgroup() const override { return max_threads_; }
    const EmulatedFunction& function() const { return *function_; }

private:
    std::shared_ptr<EmulatedFunction> function_;
    uint64_t max_threads_;
};

std::shared_ptr<CommandQueue> make_emulated_queue(std::shared_ptr<DeviceState> state);

} // namespace tavix::mtl::emu
