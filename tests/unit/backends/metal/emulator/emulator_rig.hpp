/*
 * Gives the emulator tests a working Metal-style device and a one-call way to run a kernel on it.
 * The rig's constructor makes the device, then its queue and a library from the kernel source
 * text. A test makes buffers from the device, describes the work in a Dispatch, and run encodes
 * it, commits it and blocks until it ends. The returned command buffer carries the status, which a
 * test checks before it copies results out with contents, since memory after a failed dispatch
 * proves nothing.
 */
#pragma once
// A device, a queue and the test kernels compiled from their source text, and
// one dispatch run through the device interface as the backend runs them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/emulated/emulated_device.hpp"

// Set when the tests run under AddressSanitizer (slower fibers, exact allocations).
#if defined(__SANITIZE_ADDRESS__)
#define EMULATOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call, even behind defined() on the same line.
#define EMULATOR_TEST_ASAN 1
#endif
#endif

namespace emulator_test {

namespace mtl = tavix::mtl;

// A file that cannot be opened yields an empty string, so the failure shows later, when the
// library is built or a kernel is looked up.
inline std::string kernel_source(const std::string& file) {
    std::ifstream in(std::string(TAVIX_EMULATOR_KERNELS_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests fill this aggregate with positional braces, so the order of the members is part of its
// interface.
struct Dispatch {
    std::string kernel;
    mtl::Size groups;
    mtl::Size threads;
    std::vector<std::pair<uint32_t, std::shared_ptr<mtl::Buffer>>> buffers;
    std::vector<std::pair<uint32_t, uint32_t>> uniforms; // index, value passed with setBytes
    uint64_t threadgroup_bytes = 0;
};

class EmulatorRig {
public:
    explicit EmulatorRig(tavix::mtl::emu::EmulatedDeviceOptions options = {})
        : device(tavix::mtl::emu::make_emulated_device(std::move(options))), queue(device->newCommandQueue()) {
        std::optional<mtl::Error> error;
        library = device->newLibraryWithSource(kernel_source("emulator_samples.metal") +
                                                   kernel_source("emulator_faults.metal"),
                                               mtl::CompileOptions{mtl::LanguageVersion{3, 2}}, &error);
        EXPECT_TRUE(library) << (error ? error->localizedDescription : "no error text");
    }

    std::shared_ptr<mtl::ComputePipelineState> pipeline(const std::string& name) {
        std::optional<mtl::Error> error;
        auto function = library->newFunctionWithName(name);
        EXPECT_TRUE(function) << name;
        return device->newComputePipelineStateWithFunction(function, &error);
    }

    template <class T> std::shared_ptr<mtl::Buffer> buffer(const std::vector<T>& values) {
        return device->newBufferWithBytes(values.data(), values.size() * sizeof(T));
    }

    // Commits and waits; the command buffer tells how it went.
    std::shared_ptr<mtl::CommandBuffer> run(const Dispatch& d) {
        auto commands = queue->commandBuffer();
        auto encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(pipeline(d.kernel));
        for (const auto& [index, buffer] : d.buffers) encoder->setBuffer(buffer, 0, index);
        for (const auto& [index, value] : d.uniforms) encoder->setBytes(&value, sizeof value, index);
        // Zero bytes means the kernel takes no threadgroup memory, and no length is set.
        if (d.threadgroup_bytes) encoder->setThreadgroupMemoryLength(d.threadgroup_bytes, 0);
        encoder->dispatchThreadgroups(d.groups, d.threads);
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        return commands;
    }

    // Declared before queue because members are initialised in declaration order and the queue is
    // made from the device.
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::shared_ptr<mtl::Library> library;
};

// Copies the whole buffer, with the element count taken from its byte length: 32 bytes read as
// uint32_t give 8 values.
template <class T> std::vector<T> contents(const std::shared_ptr<mtl::Buffer>& buffer) {
    const T* data = static_cast<const T*>(buffer->contents());
    return std::vector<T>(data, data + buffer->length() / sizeof(T));
}

inline std::string error_text(const std::shared_ptr<mtl::CommandBuffer>& commands) {
    auto error = commands->error();
    return error ? error->localizedDescription : "";
}

} // namespace emulator_test
