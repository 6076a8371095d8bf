#pragma once
// One compute encoder, written the way dispatches read in the algorithms:
// a pipeline, its bindings by index, uniforms by value, threadgroup memory,
// and threadgroups of 256 threads.

#include <memory>
#include <string>

#include "backends/metal/device/metal_device.hpp"
#include "core/types.hpp"

namespace tavix::metal {

class KernelCall {
public:
    static constexpr u32 kThreads = 256;

    // Throws when the device gives no command buffer or encoder.
    explicit KernelCall(mtl::CommandQueue& queue);
    // An encoder left open (a throw between the first dispatch and finish)
    // is ended here: Metal stops the process for one released unended.
    ~KernelCall();
    KernelCall(const KernelCall&) = delete;
    KernelCall& operator=(const KernelCall&) = delete;

    KernelCall& kernel(const std::shared_ptr<mtl::ComputePipelineState>& pipeline) {
        encoder_->setComputePipelineState(pipeline);
        return *this;
    }
    KernelCall& buf(u32 index, const std::shared_ptr<mtl::Buffer>& buffer, u64 offset = 0) {
        encoder_->setBuffer(buffer, offset, index);
        return *this;
    }
    KernelCall& u32v(u32 index, u32 value) {
        encoder_->setBytes(&value, 4, index);
        return *this;
    }
    KernelCall& i64v(u32 index, i64 value) {
        encoder_->setBytes(&value, 8, index);
        return *this;
    }
    KernelCall& u64v(u32 index, u64 value) {
        encoder_->setBytes(&value, 8, index);
        return *this;
    }
    // A small record by value (uniform structs).
    KernelCall& bytes(u32 index, const void* data, u64 length) {
        encoder_->setBytes(data, length, index);
        return *this;
    }
    KernelCall& tg(u64 bytes) {
        encoder_->setThreadgroupMemoryLength(bytes, 0);
        return *this;
    }
    // Threadgroups of `threads` (256 unless said); then a barrier, so the
    // next dispatch sees the writes.
    KernelCall& run(u64 threadgroups, u32 threads = kThreads) {
        encoder_->dispatchThreadgroups({threadgroups == 0 ? 1 : threadgroups, 1, 1}, {threads, 1, 1});
        encoder_->memoryBarrierWithScope(mtl::BarrierScope::Buffers);
        return *this;
    }
    // Threadgroups of 256 covering `items`, one thread each.
    static u64 blocks_for(u64 items) { return (items + kThreads - 1) / kThreads; }
    // One thread per item.
    KernelCall& run_threads(u64 items) { return run(blocks_for(items)); }

    // Ends, commits and waits; the GPU time in ms. A command buffer the
    // device failed (out of memory, a time-out, a fault) leaves its outputs
    // unwritten or half written, so it throws `what` + ": command buffer
    // failed (Metal)" and the device's reason rather than be read.
    double finish(const std::string& what);
    mtl::CommandBuffer& command_buffer() { return *buffer_; }

private:
    std::shared_ptr<mtl::CommandBuffer> buffer_;
    std::shared_ptr<mtl::ComputeCommandEncoder> encoder_;
    bool ended_ = false;
};

} // namespace tavix::metal
