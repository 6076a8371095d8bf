#pragma once
// The Metal operations the backend uses, and nothing more, behind one portable
// interface: the macOS device translates each call to Metal, the emulated
// device runs the same kernel sources on the CPU in tests. Objects are shared
// like Metal's reference-counted ones; a null pointer is Metal's nil.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavix::mtl {

// MTLSize.
struct Size {
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t depth = 1;
};

// MTLCommandBufferStatus; the backend only asks for Error.
enum class CommandBufferStatus : int {
    NotEnqueued = 0,
    Enqueued = 1,
    Committed = 2,
    Scheduled = 3,
    Completed = 4,
    Error = 5,
};

// MTLBarrierScope; dependent dispatches in one encoder order their buffers.
enum class BarrierScope : uint64_t { Buffers = 1 };

// NSError as the backend reads it.
struct Error {
    std::string localizedDescription;
};

// MTLLanguageVersion major.minor, e.g. {3, 2}.
struct LanguageVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};

// A fresh MTLCompileOptions: default unless a language version is set.
struct CompileOptions {
    std::optional<LanguageVersion> languageVersion;
};

// Host memory handed to newBufferWithBytesNoCopy must be aligned to this and
// span a multiple of it.
inline constexpr uint64_t kNoCopyAlignment = 16384;

// Every buffer uses shared storage: contents() is the CPU's view of it.
class Buffer {
public:
    virtual ~Buffer() = default;
    virtual void* contents() = 0;
    virtual uint64_t length() const = 0;
};

class Function {
public:
    virtual ~Function() = default;
    virtual std::string name() const = 0;
};

class Library {
public:
    virtual ~Library() = default;
    // Null when the library has no such function.
    virtual std::shared_ptr<Function> newFunctionWithName(const std::string& name) = 0;
};

class ComputePipelineState {
public:
    virtual ~ComputePipelineState() = default;
    virtual uint64_t maxTotalThreadsPerThreadgroup() const = 0;
};

class ComputeCommandEncoder {
public:
    virtual ~ComputeCommandEncoder() = default;
    virtual void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) = 0;
    virtual void setBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint32_t index) = 0;
    // Small uniforms by value; the bytes are copied at the call.
    virtual void setBytes(const void* bytes, uint64_t length, uint32_t index) = 0;
    virtual void setThreadgroupMemoryLength(uint64_t length, uint32_t index) = 0;
    virtual void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup) = 0;
    virtual void memoryBarrierWithScope(BarrierScope scope) = 0;
    virtual void endEncoding() = 0;
};

class CommandBuffer {
public:
    virtual ~CommandBuffer() = default;
    virtual std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() = 0;
    virtual void commit() = 0;
    virtual void waitUntilCompleted() = 0;
    virtual CommandBufferStatus status() const = 0;
    // Set when status() is Error.
    virtual std::optional<Error> error() const = 0;
    // Seconds on the GPU's clock.
    virtual double GPUStartTime() const = 0;
    virtual double GPUEndTime() const = 0;
};

class CommandQueue {
public:
    virtual ~CommandQueue() = default;
    virtual std::shared_ptr<CommandBuffer> commandBuffer() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;
    // MTLGPUFamily raw value, e.g. 1009 for Apple9.
    virtual bool supportsFamily(int64_t family) const = 0;
    virtual uint64_t maxThreadgroupMemoryLength() const = 0;
    virtual uint64_t recommendedMaxWorkingSetSize() const = 0;
    virtual uint64_t currentAllocatedSize() const = 0;

    virtual std::shared_ptr<CommandQueue> newCommandQueue() = 0;
    // Null on failure; `error`, when given, then holds the compiler's report.
    virtual std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                          std::optional<Error>* error) = 0;
    virtual std::shared_ptr<ComputePipelineState>
    newComputePipelineStateWithFunction(const std::shared_ptr<Function>& function, std::optional<Error>* error) = 0;

    // Shared storage; null when the device has no memory for it.
    virtual std::shared_ptr<Buffer> newBufferWithLength(uint64_t length) = 0;
    virtual std::shared_ptr<Buffer> newBufferWithBytes(const void* bytes, uint64_t length) = 0;
    // Wraps host memory without copying (no deallocator: the host keeps it
    // alive longer than the buffer). Address and length follow kNoCopyAlignment.
    virtual std::shared_ptr<Buffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length) = 0;
};

// MTLCreateSystemDefaultDevice: null when there is no GPU. Defined by the
// device implementation the program links.
std::shared_ptr<Device> createSystemDefaultDevice();

// Which device implementation the program links: "Metal" or "emulated".
const char* deviceImplementation();

} // namespace tavix::mtl
