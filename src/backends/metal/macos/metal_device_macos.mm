// The device over Metal itself: each call is translated one to one, inside an
// autorelease pool, with the framework objects held by strong references.
// Nothing here can run off a Mac, so nothing here decides anything beyond
// refusing the nil that Metal's API does not take.

#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <string>
#include <utility>

#include "backends/metal/device/metal_device.hpp"

#if !__has_feature(objc_arc)
#error "metal_device_macos.mm relies on ARC for its strong references"
#endif

namespace tavix::mtl {

namespace {

std::string utf8(NSString* string) {
    const char* text = [string UTF8String];
    return text ? text : "";
}

std::optional<Error> to_error(NSError* error) {
    if (error == nil) return std::nullopt;
    return Error{utf8([error localizedDescription])};
}

// What an encoder refused, which fails its command buffer the way Metal's
// validation fails one: the backend reads it after the wait.
using Refusal = std::shared_ptr<std::optional<Error>>;

class MacBuffer final : public Buffer {
public:
    explicit MacBuffer(id<MTLBuffer> buffer) : buffer_(buffer) {}
    void* contents() override {
        @autoreleasepool {
            return [buffer_ contents];
        }
    }
    uint64_t length() const override {
        @autoreleasepool {
            return [buffer_ length];
        }
    }
    id<MTLBuffer> buffer_;
};

class MacFunction final : public Function {
public:
    explicit MacFunction(id<MTLFunction> function) : function_(function) {}
    std::string name() const override {
        @autoreleasepool {
            return utf8([function_ name]);
        }
    }
    id<MTLFunction> function_;
};

class MacLibrary final : public Library {
public:
    explicit MacLibrary(id<MTLLibrary> library) : library_(library) {}
    std::shared_ptr<Function> newFunctionWithName(const std::string& name) override {
        @autoreleasepool {
            NSString* text = [NSString stringWithUTF8String:name.c_str()];
            if (text == nil) return nullptr; // not UTF-8: no function has that name
            id<MTLFunction> function = [library_ newFunctionWithName:text];
            if (function == nil) return nullptr;
            return std::make_shared<MacFunction>(function);
        }
    }
    id<MTLLibrary> library_;
};

class MacPipeline final : public ComputePipelineState {
public:
    explicit MacPipeline(id<MTLComputePipelineState> pipeline) : pipeline_(pipeline) {}
    uint64_t maxTotalThreadsPerThreadgroup() const override {
        @autoreleasepool {
            return [pipeline_ maxTotalThreadsPerThreadgroup];
        }
    }
    id<MTLComputePipelineState> pipeline_;
};

class MacEncoder final : public ComputeCommandEncoder {
public:
    MacEncoder(id<MTLComputeCommandEncoder> encoder, Refusal refusal)
        : encoder_(encoder), refusal_(std::move(refusal)) {}
    // Metal takes no nil pipeline: a null one fails the command buffer, and no
    // dispatch after it runs.
    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) override {
        if (pipeline == nullptr) {
            if (!*refusal_) *refusal_ = Error{"setComputePipelineState: no pipeline"};
            return;
        }
        @autoreleasepool {
            [encoder_ setComputePipelineState:static_cast<MacPipeline&>(*pipeline).pipeline_];
        }
    }
    // A nil buffer unbinds the index, as in Metal.
    void setBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint32_t index) override {
        @autoreleasepool {
            [encoder_ setBuffer:buffer ? static_cast<MacBuffer&>(*buffer).buffer_ : nil offset:offset atIndex:index];
        }
    }
    void setBytes(const void* bytes, uint64_t length, uint32_t index) override {
        @autoreleasepool {
            [encoder_ setBytes:bytes length:length atIndex:index];
        }
    }
    void setThreadgroupMemoryLength(uint64_t length, uint32_t index) override {
        @autoreleasepool {
            [encoder_ setThreadgroupMemoryLength:length atIndex:index];
        }
    }
    void dispatchThreadgroups(Size groups, Size threads) override {
        if (*refusal_) return;
        @autoreleasepool {
            [encoder_ dispatchThreadgroups:MTLSizeMake(groups.width, groups.height, groups.depth)
                     threadsPerThreadgroup:MTLSizeMake(threads.width, threads.height, threads.depth)];
        }
    }
    void memoryBarrierWithScope(BarrierScope scope) override {
        @autoreleasepool {
            [encoder_ memoryBarrierWithScope:static_cast<MTLBarrierScope>(scope)];
        }
    }
    void endEncoding() override {
        @autoreleasepool {
            [encoder_ endEncoding];
        }
    }
    id<MTLComputeCommandEncoder> encoder_;
    Refusal refusal_;
};

class MacCommandBuffer final : public CommandBuffer {
public:
    explicit MacCommandBuffer(id<MTLCommandBuffer> buffer) : buffer_(buffer) {}
    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() override {
        @autoreleasepool {
            id<MTLComputeCommandEncoder> encoder = [buffer_ computeCommandEncoder];
            if (encoder == nil) return nullptr;
            return std::make_shared<MacEncoder>(encoder, refusal_);
        }
    }
    void commit() override {
        @autoreleasepool {
            [buffer_ commit];
        }
    }
    void waitUntilCompleted() override {
        @autoreleasepool {
            [buffer_ waitUntilCompleted];
        }
    }
    CommandBufferStatus status() const override {
        if (*refusal_) return CommandBufferStatus::Error;
        @autoreleasepool {
            return static_cast<CommandBufferStatus>([buffer_ status]);
        }
    }
    std::optional<Error> error() const override {
        if (*refusal_) return *refusal_;
        @autoreleasepool {
            return to_error([buffer_ error]);
        }
    }
    double GPUStartTime() const override {
        @autoreleasepool {
            return [buffer_ GPUStartTime];
        }
    }
    double GPUEndTime() const override {
        @autoreleasepool {
            return [buffer_ GPUEndTime];
        }
    }
    id<MTLCommandBuffer> buffer_;
    Refusal refusal_ = std::make_shared<std::optional<Error>>();
};

class MacQueue final : public CommandQueue {
public:
    explicit MacQueue(id<MTLCommandQueue> queue) : queue_(queue) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override {
        @autoreleasepool {
            id<MTLCommandBuffer> buffer = [queue_ commandBuffer];
            if (buffer == nil) return nullptr;
            return std::make_shared<MacCommandBuffer>(buffer);
        }
    }
    id<MTLCommandQueue> queue_;
};

class MacDevice final : public Device {
public:
    explicit MacDevice(id<MTLDevice> device) : device_(device) {}

    std::string name() const override {
        @autoreleasepool {
            return utf8([device_ name]);
        }
    }
    bool supportsFamily(int64_t family) const override {
        @autoreleasepool {
            return [device_ supportsFamily:static_cast<MTLGPUFamily>(family)];
        }
    }
    uint64_t maxThreadgroupMemoryLength() const override {
        @autoreleasepool {
            return [device_ maxThreadgroupMemoryLength];
        }
    }
    uint64_t recommendedMaxWorkingSetSize() const override {
        @autoreleasepool {
            return [device_ recommendedMaxWorkingSetSize];
        }
    }
    uint64_t currentAllocatedSize() const override {
        @autoreleasepool {
            return [device_ currentAllocatedSize];
        }
    }
    std::shared_ptr<CommandQueue> newCommandQueue() override {
        @autoreleasepool {
            id<MTLCommandQueue> queue = [device_ newCommandQueue];
            if (queue == nil) return nullptr;
            return std::make_shared<MacQueue>(queue);
        }
    }
    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                  std::optional<Error>* error) override {
        @autoreleasepool {
            MTLCompileOptions* compile = [MTLCompileOptions new];
            if (options.languageVersion) {
                [compile setLanguageVersion:static_cast<MTLLanguageVersion>((options.languageVersion->major << 16) |
                                                                            options.languageVersion->minor)];
            }
            NSError* failure = nil;
            id<MTLLibrary> library = [device_ newLibraryWithSource:[NSString stringWithUTF8String:source.c_str()]
                                                           options:compile
                                                             error:&failure];
            if (error) *error = library == nil ? to_error(failure) : std::nullopt;
            if (library == nil) return nullptr;
            return std::make_shared<MacLibrary>(library);
        }
    }
    std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(const std::shared_ptr<Function>& function,
                                                                              std::optional<Error>* error) override {
        // Metal takes no nil function.
        if (function == nullptr) {
            if (error) *error = Error{"no function"};
            return nullptr;
        }
        @autoreleasepool {
            NSError* failure = nil;
            id<MTLComputePipelineState> pipeline =
                [device_ newComputePipelineStateWithFunction:static_cast<MacFunction&>(*function).function_
                                                       error:&failure];
            if (error) *error = pipeline == nil ? to_error(failure) : std::nullopt;
            if (pipeline == nil) return nullptr;
            return std::make_shared<MacPipeline>(pipeline);
        }
    }
    std::shared_ptr<Buffer> newBufferWithLength(uint64_t length) override {
        @autoreleasepool {
            id<MTLBuffer> buffer = [device_ newBufferWithLength:length options:MTLResourceStorageModeShared];
            if (buffer == nil) return nullptr;
            return std::make_shared<MacBuffer>(buffer);
        }
    }
    std::shared_ptr<Buffer> newBufferWithBytes(const void* bytes, uint64_t length) override {
        @autoreleasepool {
            id<MTLBuffer> buffer = [device_ newBufferWithBytes:bytes length:length options:MTLResourceStorageModeShared];
            if (buffer == nil) return nullptr;
            return std::make_shared<MacBuffer>(buffer);
        }
    }
    std::shared_ptr<Buffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length) override {
        @autoreleasepool {
            id<MTLBuffer> buffer = [device_ newBufferWithBytesNoCopy:bytes
                                                              length:length
                                                             options:MTLResourceStorageModeShared
                                                         deallocator:nil];
            if (buffer == nil) return nullptr;
            return std::make_shared<MacBuffer>(buffer);
        }
    }

private:
    id<MTLDevice> device_;
};

} // namespace

std::shared_ptr<Device> createSystemDefaultDevice() {
    @autoreleasepool {
        id<MTLDevice> device = MTLCreateSystemDefaultDevice();
        if (device == nil) return nullptr;
        return std::make_shared<MacDevice>(device);
    }
}

const char* deviceImplementation() { return "Metal"; }

} // namespace tavix::mtl
