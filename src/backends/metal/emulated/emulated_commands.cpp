// Queue, command buffer and compute encoder of the emulated device. The
// encoder records each dispatch with what was bound at the time; commit runs
// them in order and waits, so waitUntilCompleted has nothing left to do.
// What Metal's validation would refuse fails the command buffer with a text.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "backends/metal/emulated/dispatch_runner.hpp"
#include "backends/metal/emulated/emulated_device.hpp"
#include "backends/metal/emulated/emulated_objects.hpp"

namespace tavix::mtl::emu {

namespace {

// Metal's limit for uniforms passed by value.
constexpr uint64_t kMaxSetBytes = 4096;

// A steady clock, so the end time of a command buffer cannot come before its start. The values
// serve for differences and are not times of day.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// At most one of buffer and bytes is set, and with neither the slot counts as unbound. The offset
// applies to buffer only.
struct Binding {
    std::shared_ptr<Buffer> buffer;
    std::shared_ptr<ExactMemory> bytes;
    uint64_t offset = 0;
};

// Serves both as the encoder's current state and as the snapshot taken for each dispatch. The
// shared pointers keep pipelines, buffers and copied bytes alive until commit has run the work,
// even if the caller drops its own references.
struct RecordedDispatch {
    std::shared_ptr<EmulatedPipeline> pipeline;
    std::array<Binding, kMaxBindings> bindings;
    std::array<uint64_t, kMaxBindings> threadgroup_lengths{};
    Size groups;
    Size threads;
};

// The command buffer's list of work and the first error met while encoding.
struct Recording {
    std::vector<RecordedDispatch> dispatches;
    std::optional<std::string> error;
    void fail(std::string text) {
        // Later errors are often consequences of the first, so only the first is kept.
        if (!error) error = std::move(text);
    }
};

std::string size_text(Size s) {
    return "(" + std::to_string(s.width) + "," + std::to_string(s.height) + "," + std::to_string(s.depth) + ")";
}

// Bindings, lengths and the pipeline persist from one dispatch to the next, as nothing resets
// them. Calls that are refused leave a text in the shared recording and return normally, so the
// caller learns of the error from the command buffer after commit.
class EmulatedEncoder final : public ComputeCommandEncoder {
public:
    explicit EmulatedEncoder(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
    // Metal stops the process for an encoder released before endEncoding;
    // so does this device, so that a throw past an open encoder shows here.
    ~EmulatedEncoder() override {
        if (ended_) return;
        std::fputs("emulated Metal device: a compute command encoder was released without endEncoding; "
                   "Metal stops the process here\n",
                   stderr);
        std::abort();
    }

    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) override {
        if (!usable("setComputePipelineState")) return;
        // The cast gives null both for a null pipeline and for one of another implementation, and
        // both are reported.
        state_.pipeline = std::dynamic_pointer_cast<EmulatedPipeline>(pipeline);
        if (!state_.pipeline) recording_->fail("setComputePipelineState: not a pipeline of this device");
    }
    void setBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint32_t index) override {
        if (!usable("setBuffer") || !index_ok("setBuffer", index)) return;
        // An offset equal to the length is accepted. A null buffer skips the check and clears the
        // slot, which matters only if a kernel run later needs that index.
        if (buffer && offset > buffer->length()) {
            recording_->fail("setBuffer at index " + std::to_string(index) + ": offset " + std::to_string(offset) +
                             " is past the buffer's " + std::to_string(buffer->length()) + " bytes");
            return;
        }
        // Replaces the whole slot, so bytes set earlier at the same index no longer apply.
        state_.bindings[index] = Binding{buffer, nullptr, offset};
    }
    void setBytes(const void* bytes, uint64_t length, uint32_t index) override {
        if (!usable("setBytes") || !index_ok("setBytes", index)) return;
        if (length > kMaxSetBytes) {
            recording_->fail("setBytes of " + std::to_string(length) + " bytes is above Metal's 4096");
            return;
        }
        // The bytes are copied now, so the caller may change or free its memory right after the
        // call. If the allocation fails the slot ends up unbound, and prepare reports that when a
        // kernel needs it.
        std::shared_ptr<ExactMemory> copy = ExactMemory::allocate(length);
        if (copy) std::copy_n(static_cast<const char*>(bytes), length, static_cast<char*>(copy->data()));
        state_.bindings[index] = Binding{nullptr, std::move(copy), 0};
    }
    void setThreadgroupMemoryLength(uint64_t length, uint32_t index) override {
        if (!usable("setThreadgroupMemoryLength") || !index_ok("setThreadgroupMemoryLength", index)) return;
        // A length of 0 passes this test and puts the slot back to having no length set.
        if (length % 16 != 0) {
            recording_->fail("setThreadgroupMemoryLength: " + std::to_string(length) +
                             " bytes is not a multiple of 16");
            return;
        }
        state_.threadgroup_lengths[index] = length;
    }
    void dispatchThreadgroups(Size groups, Size threads) override {
        if (!usable("dispatchThreadgroups")) return;
        if (!state_.pipeline) {
            recording_->fail("dispatchThreadgroups without a pipeline state");
            return;
        }
        // A full copy, so calls made after this one change only later dispatches. The sizes are
        // not checked here but in prepare, at commit.
        RecordedDispatch dispatch = state_;
        dispatch.groups = groups;
        dispatch.threads = threads;
        recording_->dispatches.push_back(std::move(dispatch));
    }
    // Dispatches run one after another, all of one before the next.
    void memoryBarrierWithScope(BarrierScope) override { usable("memoryBarrierWithScope"); }
    void endEncoding() override {
        // A second endEncoding is itself recorded as an error. The flag is what lets the
        // destructor return without stopping the process.
        if (usable("endEncoding")) ended_ = true;
    }

private:
    // Guards each call of the encoder: once encoding has ended it records the error and tells the
    // caller to do nothing more.
    bool usable(const char* call) {
        if (ended_) recording_->fail(std::string(call) + " after endEncoding");
        return !ended_;
    }
    // Must pass before an index is used, since the arrays of the state hold exactly kMaxBindings
    // entries.
    bool index_ok(const char* call, uint32_t index) {
        if (index < kMaxBindings) return true;
        recording_->fail(std::string(call) + ": index " + std::to_string(index) + " is above 30");
        return false;
    }

    std::shared_ptr<Recording> recording_;
    RecordedDispatch state_;
    bool ended_ = false;
};

// Totals for the whole process, summed over all emulated devices. They only count and order no
// other memory, so relaxed access is enough.
std::atomic<uint64_t> g_command_buffers{0}, g_dispatches{0}, g_threadgroups{0}, g_bound_bytes{0};

// Resolves what the kernel's parameters need from what was bound.
std::optional<std::string> prepare(const RecordedDispatch& d, const DeviceState& device, DispatchWork& work) {
    const EmulatedFunction& function = d.pipeline->function();
    const std::string kernel = "kernel '" + function.name() + "'";
    // The kernel and its parameter list come from the function, while addresses, lengths and sizes
    // come from the recording. A returned text means the dispatch must not run, and work may then
    // be only partly filled.
    work.kernel = function.kernel();
    work.bindings = function.bindings();
    const uint64_t threads = d.threads.width * d.threads.height * d.threads.depth;
    // A zero in any dimension makes the product zero and is refused here, which protects the
    // divisions by the group size in run_thread.
    if (threads == 0 || threads > d.pipeline->maxTotalThreadsPerThreadgroup()) {
        return kernel + ": threadsPerThreadgroup " + size_text(d.threads) + " is not within 1 to " +
               std::to_string(d.pipeline->maxTotalThreadsPerThreadgroup()) + " threads";
    }
    const Size dims[2] = {d.groups, d.threads};
    for (const Size& s : dims) {
        // Comes before the casts below, which would otherwise cut off high bits without notice.
        // Zero groups are let through, and run_dispatch treats them as nothing to do.
        if (s.width > UINT32_MAX || s.height > UINT32_MAX || s.depth > UINT32_MAX ||
            s.width * s.height * s.depth > UINT32_MAX)
            return kernel + ": dispatch size " + size_text(s) + " is too large";
    }
    work.groups[0] = static_cast<uint32_t>(d.groups.width);
    work.groups[1] = static_cast<uint32_t>(d.groups.height);
    work.groups[2] = static_cast<uint32_t>(d.groups.depth);
    work.group_size[0] = static_cast<uint32_t>(d.threads.width);
    work.group_size[1] = static_cast<uint32_t>(d.threads.height);
    work.group_size[2] = static_cast<uint32_t>(d.threads.depth);
    // Thread positions in the grid are 32-bit values. For example, 16777216 groups of 256 threads
    // make 4294967296 threads, one more than UINT32_MAX, and are refused.
    if (uint64_t{work.groups[0]} * work.groups[1] * work.groups[2] * threads > UINT32_MAX)
        return kernel + ": the grid has more threads than 32-bit positions reach";

    uint64_t threadgroup_total = 0;
    // Walks the kernel's parameters and not the bound slots, so bindings the kernel does not use
    // are ignored. Built-in values need nothing here, since run_thread supplies them.
    for (const ParameterBinding& b : work.bindings) {
        if (b.kind == ParameterBinding::Kind::Buffer) {
            const Binding& bound = d.bindings[b.index];
            if (bound.buffer) {
                work.arguments.buffers[b.index] = static_cast<char*>(bound.buffer->contents()) + bound.offset;
                // Counts the bytes from the offset to the end: 1024 bytes bound at offset 256 add
                // 768. The minimum keeps the unsigned subtraction from wrapping. Bytes passed by
                // setBytes are not counted.
                work.bound_bytes += bound.buffer->length() - std::min(bound.offset, bound.buffer->length());
            } else if (bound.bytes) {
                work.arguments.buffers[b.index] = bound.bytes->data();
            } else {
                return kernel + ": nothing is bound at buffer index " + std::to_string(b.index);
            }
        } else if (b.kind == ParameterBinding::Kind::Threadgroup) {
            uint64_t length = d.threadgroup_lengths[b.index];
            if (length == 0)
                return kernel + ": no threadgroup memory length is set at index " + std::to_string(b.index);
            // Only the length is passed on. Each worker allocates its own block of this size, so
            // groups running at the same time do not share one.
            work.threadgroup_lengths[b.index] = length;
            threadgroup_total += length;
        }
    }
    // The limit applies to the sum over the kernel's threadgroup parameters, and a sum equal to it
    // is still allowed.
    if (threadgroup_total > device.max_threadgroup_memory) {
        return kernel + ": " + std::to_string(threadgroup_total) + " bytes of threadgroup memory exceed the device's " +
               std::to_string(device.max_threadgroup_memory);
    }
    return std::nullopt;
}

// Can be used once: encoders add to the shared recording until commit, which runs everything on
// the calling thread's time and leaves the status at Completed or Error. A second commit does
// nothing.
class EmulatedCommandBuffer final : public CommandBuffer {
public:
    explicit EmulatedCommandBuffer(std::shared_ptr<DeviceState> state)
        : state_(std::move(state)), recording_(std::make_shared<Recording>()) {}

    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() override {
        // Work encoded after commit would never run, so no encoder is handed out then.
        if (status_ != CommandBufferStatus::NotEnqueued) return nullptr;
        return std::make_shared<EmulatedEncoder>(recording_);
    }

    void commit() override {
        if (status_ != CommandBufferStatus::NotEnqueued) return;
        status_ = CommandBufferStatus::Committed;
        start_ = now_seconds();
        // An error met while encoding keeps every dispatch from running, including those recorded
        // before it.
        std::optional<std::string> failure = recording_->error;
        for (const RecordedDispatch& d : recording_->dispatches) {
            if (failure) break;
            // Counted before the checks in prepare, so a dispatch that is refused also takes a
            // number. Dispatches skipped after a failure do not.
            const uint64_t seen = state_->dispatches.fetch_add(1) + 1;
            uint64_t target = seen;
            // Matches when this dispatch has the armed number, and resets it to 0 in the same
            // step, so an injected failure happens once. A failed exchange overwrites target,
            // hence the copy of seen.
            if (state_->fail_at.compare_exchange_strong(target, 0)) {
                failure = "emulated device: failure injected at dispatch " + std::to_string(seen) + " (kernel '" +
                          d.pipeline->function().name() + "')";
                break;
            }
            // Built anew for each dispatch, so no address or length carries over from the one
            // before.
            DispatchWork work;
            failure = prepare(d, *state_, work);
            if (!failure) failure = run_dispatch(work, state_->host_threads, state_->schedule_seed);
            // Only dispatches that ran to the end enter the totals. One with zero groups counts as
            // a dispatch but adds no threadgroups.
            if (!failure) {
                g_dispatches.fetch_add(1, std::memory_order_relaxed);
                g_threadgroups.fetch_add(uint64_t{work.groups[0]} * work.groups[1] * work.groups[2],
                                         std::memory_order_relaxed);
                g_bound_bytes.fetch_add(work.bound_bytes, std::memory_order_relaxed);
            }
        }
        end_ = now_seconds();
        g_command_buffers.fetch_add(1, std::memory_order_relaxed);
        // Drops the references to buffers, pipelines and copied bytes, so they can be freed while
        // the command buffer itself is still held.
        recording_->dispatches.clear();
        if (failure) {
            status_ = CommandBufferStatus::Error;
            error_ = Error{*failure};
        } else {
            status_ = CommandBufferStatus::Completed;
        }
    }
    void waitUntilCompleted() override {}
    CommandBufferStatus status() const override { return status_; }
    std::optional<Error> error() const override { return error_; }
    double GPUStartTime() const override { return start_; }
    double GPUEndTime() const override { return end_; }

private:
    std::shared_ptr<DeviceState> state_;
    std::shared_ptr<Recording> recording_;
    CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
    std::optional<Error> error_;
    double start_ = 0;
    double end_ = 0;
};

// Keeps no list of its command buffers. Each holds the device state itself and can outlive the
// queue.
class EmulatedQueue final : public CommandQueue {
public:
    explicit EmulatedQueue(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override {
        return std::make_shared<EmulatedCommandBuffer>(state_);
    }

private:
    std::shared_ptr<DeviceState> state_;
};

} // namespace

std::shared_ptr<CommandQueue> make_emulated_queue(std::shared_ptr<DeviceState> state) {
    return std::make_shared<EmulatedQueue>(std::move(state));
}

// The four values are read one by one, so a commit on another thread in between can leave them
// from slightly different moments.
DeviceWork device_work() {
    DeviceWork w;
    w.command_buffers = g_command_buffers.load(std::memory_order_relaxed);
    w.dispatches = g_dispatches.load(std::memory_order_relaxed);
    w.threadgroups = g_threadgroups.load(std::memory_order_relaxed);
    w.bound_bytes = g_bound_bytes.load(std::memory_order_relaxed);
    return w;
}

} // namespace tavix::mtl::emu
