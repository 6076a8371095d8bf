/*
 * Implements the emulated device: it makes buffers, turns Metal source into libraries by matching
 * declared kernels with those compiled into the program, and wraps the functions found in
 * pipelines. Buffers and queues share one state object with the device, which holds the limits,
 * the allocated byte count and the counters for injected failures. Creation methods report refusal
 * by returning null, with a text where the call has an error argument. The free functions at the
 * end reach the same state through a Device reference, to arm a failure or read a counter.
 */
#include "backends/metal/emulated/emulated_device.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "backends/metal/emulated/emulated_objects.hpp"
#include "backends/metal/emulated/kernel_signature.hpp"

namespace tavix::mtl::emu {

// The address and length are read from memory_, because the parameter has been moved from by then.
// Members initialise in declaration order, so memory_ must be declared before contents_ and
// length_.
EmulatedBuffer::EmulatedBuffer(std::shared_ptr<DeviceState> state, std::unique_ptr<ExactMemory> memory)
    : state_(std::move(state)), memory_(std::move(memory)), contents_(memory_->data()), length_(memory_->length()) {
    state_->allocated += length_;
}

// Leaves memory_ empty, so the host memory is not freed with the buffer and the caller must keep
// it alive as long as the buffer is in use. Its length still counts as allocated.
EmulatedBuffer::EmulatedBuffer(std::shared_ptr<DeviceState> state, void* host, uint64_t length)
    : state_(std::move(state)), contents_(host), length_(length) {
    state_->allocated += length_;
}

// Takes off exactly what the constructor added, so length_ must not change during the buffer's
// life.
EmulatedBuffer::~EmulatedBuffer() { state_->allocated -= length_; }

namespace {

constexpr unsigned char kFreshBufferByte = 0xA5;

const char* shape_name(ParameterShape shape) {
    switch (shape) {
    case ParameterShape::Pointer: return "a pointer";
    case ParameterShape::Reference: return "a reference";
    case ParameterShape::Scalar: return "a scalar";
    case ParameterShape::Vector: return "a vector";
    }
    return "?";
}

// The declaration in the source must be the one compiled into the program.
std::string mismatch(const KernelDeclaration& declared, const CompiledKernel& compiled) {
    // An empty text means the two agree. The counts are compared first because the loop below
    // indexes both lists with one counter.
    if (declared.parameters.size() != compiled.shapes.size()) {
        return "kernel '" + declared.name + "' has " + std::to_string(declared.parameters.size()) +
               " parameters in the source but " + std::to_string(compiled.shapes.size()) + " as compiled";
    }
    for (size_t i = 0; i < compiled.shapes.size(); ++i) {
        const ParameterBinding& b = declared.parameters[i];
        ParameterShape shape = compiled.shapes[i];
        bool fits = false;
        switch (b.kind) {
        case ParameterBinding::Kind::Buffer:
            // A buffer argument is an address, which can be taken as a pointer or as a reference.
            fits = shape == ParameterShape::Pointer || shape == ParameterShape::Reference;
            break;
        case ParameterBinding::Kind::Threadgroup: fits = shape == ParameterShape::Pointer; break;
        case ParameterBinding::Kind::BuiltinValue:
            // A scalar fits any built-in value, while a vector fits only those that are not
            // limited to a scalar.
            fits = shape == ParameterShape::Scalar || (shape == ParameterShape::Vector && !b.scalar_only());
            break;
        }
        if (!fits) {
            return "parameter " + std::to_string(i + 1) + " of kernel '" + declared.name + "' is compiled as " +
                   shape_name(shape) + ", which its attribute cannot bind";
        }
    }
    return {};
}

// Holds the functions ready made, so asking twice for a name gives the same object. An unknown
// name gives null.
class EmulatedLibrary final : public Library {
public:
    explicit EmulatedLibrary(std::map<std::string, std::shared_ptr<EmulatedFunction>> functions)
        : functions_(std::move(functions)) {}
    std::shared_ptr<Function> newFunctionWithName(const std::string& name) override {
        auto found = functions_.find(name);
        return found == functions_.end() ? nullptr : found->second;
    }

private:
    std::map<std::string, std::shared_ptr<EmulatedFunction>> functions_;
};

class EmulatedDevice final : public Device {
public:
    explicit EmulatedDevice(EmulatedDeviceOptions options)
        : options_(std::move(options)), state_(std::make_shared<DeviceState>()) {
        state_->max_threadgroup_memory = options_.max_threadgroup_memory;
        state_->max_threads_per_threadgroup = options_.max_threads_per_threadgroup;
        // Zero host threads in the options means choosing by the machine. hardware_concurrency may
        // return 0 when the number is unknown, and the minimum of 2 covers that.
        state_->host_threads = options_.host_threads ? options_.host_threads
                                                     : std::max(2u, std::thread::hardware_concurrency());
        state_->schedule_seed = options_.schedule_seed;
    }

    std::string name() const override { return options_.name; }
    bool supportsFamily(int64_t family) const override {
        return std::find(options_.families.begin(), options_.families.end(), family) != options_.families.end();
    }
    uint64_t maxThreadgroupMemoryLength() const override { return options_.max_threadgroup_memory; }
    uint64_t recommendedMaxWorkingSetSize() const override { return options_.recommended_working_set; }
    uint64_t currentAllocatedSize() const override { return state_->allocated.load(); }

    // The queue shares the state, so it keeps working after the device object is gone.
    std::shared_ptr<CommandQueue> newCommandQueue() override { return make_emulated_queue(state_); }

    // "Compiling" finds each kernel of the source among those compiled into
    // the program and binds its parameters as the source declares them.
    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                  std::optional<Error>* error) override {
        std::map<std::string, std::shared_ptr<EmulatedFunction>> functions;
        try {
            if (const auto& asked = options.languageVersion) {
                const LanguageVersion newest = options_.newest_language;
                // The minor version counts only when the major ones are equal. With 3.1 as the
                // newest, 3.2 and 4.0 are refused while 2.4 is accepted. Without a requested
                // version the check is skipped.
                if (asked->major > newest.major || (asked->major == newest.major && asked->minor > newest.minor))
                    throw std::runtime_error("Metal Shading Language " + std::to_string(asked->major) + "." +
                                             std::to_string(asked->minor) + " is not available on this OS (newest " +
                                             std::to_string(newest.major) + "." + std::to_string(newest.minor) + ")");
            }
            // One kernel that is missing or does not match fails the whole library, since the
            // exception leaves the loop and the functions gathered so far are dropped.
            for (KernelDeclaration& declared : parse_kernel_declarations(source)) {
                const CompiledKernel* compiled = find_kernel(declared.name);
                if (!compiled) {
                    throw std::runtime_error("kernel '" + declared.name +
                                             "' is not compiled into the emulated device's program");
                }
                if (std::string problem = mismatch(declared, *compiled); !problem.empty())
                    throw std::runtime_error(problem);
                // The parameters are moved out of the declaration, so this has to come after the
                // mismatch check that reads them. If a name is declared twice, the later
                // declaration replaces the earlier one.
                functions[declared.name] = std::make_shared<EmulatedFunction>(compiled, std::move(declared.parameters));
            }
        } catch (const std::exception& e) {
            if (error) *error = Error{e.what()};
            return nullptr;
        }
        // Clears a text left from an earlier call that used the same variable.
        if (error) *error = std::nullopt;
        return std::make_shared<EmulatedLibrary>(std::move(functions));
    }

    std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(const std::shared_ptr<Function>& function,
                                                                              std::optional<Error>* error) override {
        // Null and functions of another implementation both fail the cast and are refused.
        auto emulated = std::dynamic_pointer_cast<EmulatedFunction>(function);
        if (!emulated) {
            if (error) *error = Error{"the function does not come from this device"};
            return nullptr;
        }
        if (error) *error = std::nullopt;
        return std::make_shared<EmulatedPipeline>(emulated, options_.max_threads_per_threadgroup);
    }

    // Metal does not clear new buffers: neither does this device, so that
    // reading one before writing it gives a visibly wrong answer.
    std::shared_ptr<Buffer> newBufferWithLength(uint64_t length) override {
        // Asked first, so each request takes a number even when it is then refused or the memory
        // cannot be had.
        if (refused(length)) return nullptr;
        auto memory = ExactMemory::allocate(length);
        if (!memory) return nullptr;
        std::memset(memory->data(), kFreshBufferByte, length);
        return std::make_shared<EmulatedBuffer>(state_, std::move(memory));
    }
    std::shared_ptr<DeviceState> state() const { return state_; }
    std::shared_ptr<Buffer> newBufferWithBytes(const void* bytes, uint64_t length) override {
        // Goes through newBufferWithLength, so the request is counted once and meets the same
        // limits. The fill pattern is then overwritten over the full length.
        auto buffer = newBufferWithLength(length);
        if (buffer) std::copy_n(static_cast<const char*>(bytes), length, static_cast<char*>(buffer->contents()));
        return buffer;
    }
    std::shared_ptr<Buffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length) override {
        // Both the address and the length must be multiples of kNoCopyAlignment. The request is
        // counted before this is tested, and the host's contents are left as they are.
        if (refused(length) || reinterpret_cast<uintptr_t>(bytes) % kNoCopyAlignment != 0 ||
            length % kNoCopyAlignment != 0)
            return nullptr;
        return std::make_shared<EmulatedBuffer>(state_, bytes, length);
    }

private:
    bool refused(uint64_t length) const {
        // The first request gets number 1, so a refuse_at of 0 never matches and means that
        // nothing is armed. A match resets it to 0, so one request is refused and the next goes on
        // as usual.
        uint64_t seen = state_->allocations.fetch_add(1) + 1;
        if (state_->refuse_at.compare_exchange_strong(seen, 0)) return true;
        // Zero bytes are always refused. A refuse_buffers_above of 0 means no limit, and a length
        // equal to the limit is still accepted.
        return length == 0 || (options_.refuse_buffers_above != 0 && length > options_.refuse_buffers_above);
    }

    EmulatedDeviceOptions options_;
    std::shared_ptr<DeviceState> state_;
};

} // namespace

std::shared_ptr<Device> make_emulated_device(EmulatedDeviceOptions options) {
    return std::make_shared<EmulatedDevice>(std::move(options));
}

namespace {

// The reference stays valid only while the device, or an object sharing its state, is alive. A
// device of another kind throws.
DeviceState& state_of(const Device& device) {
    const auto* emulated = dynamic_cast<const EmulatedDevice*>(&device);
    if (emulated == nullptr) throw std::invalid_argument("not an emulated device");
    return *emulated->state();
}

} // namespace

void inject_dispatch_failure(Device& device, uint64_t nth) {
    DeviceState& state = state_of(device);
    // Counts from the dispatches already seen: after 5 of them, nth = 1 arms number 6, the very
    // next one. Passing 0 disarms, and a new call replaces what was armed before.
    state.fail_at = nth == 0 ? 0 : state.dispatches.load() + nth;
}

uint64_t dispatches_seen(const Device& device) { return state_of(device).dispatches.load(); }

void inject_allocation_failure(Device& device, uint64_t nth) {
    DeviceState& state = state_of(device);
    // Works like the dispatch case but on buffer requests: after 3 of them, nth = 2 lets the
    // fourth through and refuses the fifth.
    state.refuse_at = nth == 0 ? 0 : state.allocations.load() + nth;
}

// Includes refused requests, so a caller can count those of one run and then make each of them
// fail in turn.
uint64_t allocations_seen(const Device& device) { return state_of(device).allocations.load(); }

} // namespace tavix::mtl::emu
