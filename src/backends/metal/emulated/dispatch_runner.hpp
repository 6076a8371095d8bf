#pragma once
// One dispatchThreadgroups on the emulated device: threadgroups in a shuffled
// order on several host threads (no kernel may rely on an order between
// groups), each group's threads as fibers with its own threadgroup memory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/metal/emulated/kernel_registry.hpp"

namespace tavix::mtl::emu {

struct DispatchWork {
    const CompiledKernel* kernel = nullptr;
    std::vector<ParameterBinding> bindings;
    KernelArguments arguments; // threadgroup addresses are each worker's own
    std::array<uint64_t, kMaxBindings> threadgroup_lengths{};
    uint32_t groups[3] = {1, 1, 1};
    uint32_t group_size[3] = {1, 1, 1};
    uint64_t bound_bytes = 0; // of the buffers the kernel's parameters read
};

// The error text of the first threadgroup that failed.
std::optional<std::string> run_dispatch(const DispatchWork& work, unsigned host_threads, uint64_t seed);

} // namespace tavix::mtl::emu
