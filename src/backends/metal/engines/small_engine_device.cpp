/*
 * Sets up what an engine needs on a device and offers a chained way to issue kernels on it. The
 * constructor goes from device to queue to library to pipelines, each step needing the one before,
 * and throws at the first failure. Commands then look up pipelines by name, bind arguments, run,
 * and end with finish.
 */
#include "backends/metal/engines/small_engine_device.hpp"

#include <algorithm>
#include <stdexcept>

#include "backends/metal/kernels/kernel_sources.hpp"
#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/runtime/metal_calls.hpp"

namespace tavix::metal {

EngineDevice::EngineDevice(std::shared_ptr<mtl::Device> device, const std::string& compile_what, const char* owner,
                           std::initializer_list<const char*> kernels)
    : device_(std::move(device)) {
    if (device_ == nullptr) throw std::runtime_error("MTLCreateSystemDefaultDevice returned nil");
    queue_ = device_->newCommandQueue();
    if (queue_ == nullptr) throw std::runtime_error("Failed to create Metal command queue");
    std::optional<mtl::Error> error;
    library_ = device_->newLibraryWithSource(kGroupbyMetalSource, mtl::CompileOptions{},
                                             &error);
    if (library_ == nullptr) metal_throw(compile_what, error);
    // Builds the named pipelines up front, so later lookups never compile.
    for (const char* name : kernels) pipelines_.emplace_back(name, make_pso(*device_, *library_, name, owner));
}

// Asking for a name not given to the constructor is a programming error, hence logic_error.
const std::shared_ptr<mtl::ComputePipelineState>& EngineDevice::pipeline(const std::string& name) const {
    for (const auto& [built, pipeline] : pipelines_)
        if (built == name) return pipeline;
    throw std::logic_error("no pipeline " + name + " was built for this engine");
}

// Only ever enlarges, and does not carry the old contents over. The minimum of 16 keeps a request
// for 0 bytes valid, and the old buffer stays in place if allocation fails.
void EngineDevice::grow(std::shared_ptr<mtl::Buffer>& buffer, u64 bytes) const {
    bytes = std::max<u64>(bytes, 16);
    if (buffer != nullptr && buffer->length() >= bytes) return;
    std::shared_ptr<mtl::Buffer> larger = device_->newBufferWithLength(bytes);
    if (larger == nullptr)
        throw std::runtime_error("Metal: no device memory for a buffer of " + std::to_string(bytes) + " bytes");
    buffer = std::move(larger);
}

EngineCommands::EngineCommands(const EngineDevice& device) : device_(device), call_(*device.queue()) {}

EngineCommands& EngineCommands::kernel(const std::string& name) {
    call_.kernel(device_.pipeline(name));
    return *this;
}

EngineCommands& EngineCommands::buf(u32 index, const std::shared_ptr<mtl::Buffer>& buffer) {
    call_.buf(index, buffer);
    return *this;
}

EngineCommands& EngineCommands::u32v(u32 index, u32 value) {
    call_.u32v(index, value);
    return *this;
}

EngineCommands& EngineCommands::tg(u64 bytes) {
    call_.tg(bytes);
    return *this;
}

EngineCommands& EngineCommands::run(u64 groups, u32 threads) {
    call_.run(groups, threads);
    return *this;
}

double EngineCommands::finish(const std::string& what) { return call_.finish(what); }

u64 stride_groups(u64 items) {
    constexpr u64 kMaxGroups = (u64{1} << 24) - 1; // 256 threads each: below 2^32
    // Rounds up to groups of 256: 0 items still give 1 group, 257 give 2. Beyond the cap the
    // result no longer covers all items.
    return std::clamp<u64>((items + 255) / 256, 1, kMaxGroups);
}

// Writes an exclusive prefix sum: counts 3, 0, 5 start at 0, 3, 3. The offsets need one entry more
// than there are partitions, for the total, so that a partition ends where the next begins.
u64 scan_partition_counts(mtl::Buffer& counts, mtl::Buffer& offsets) {
    const auto* c = static_cast<const u32*>(counts.contents());
    auto* o = static_cast<u32*>(offsets.contents());
    u64 total = 0;
    for (u32 p = 0; p < kHashPartitions; ++p) {
        o[p] = static_cast<u32>(total);
        total += c[p];
    }
    o[kHashPartitions] = static_cast<u32>(total);
    return total;
}

} // namespace tavix::metal
