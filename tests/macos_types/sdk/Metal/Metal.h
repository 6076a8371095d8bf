// A stand-in for the SDK's <Metal/Metal.h>, only for the syntax check of the
// macOS device on a machine without Apple's SDK. It declares the selectors,
// types and constants the device uses, with the signatures and nullability of
// Apple's Metal API, and nothing is ever linked against it.
#pragma once

#import <Foundation/Foundation.h>

// From here to the matching end, a plain object or block pointer counts as nonnull, so only
// results marked nullable tell the compiler that a null is possible.
NS_ASSUME_NONNULL_BEGIN

typedef struct {
    NSUInteger width, height, depth;
} MTLSize;

// Defined in the header as static inline, so each source has its own copy and nothing has to be
// linked. The braces fill the fields in declaration order.
static inline MTLSize MTLSizeMake(NSUInteger width, NSUInteger height, NSUInteger depth) {
    MTLSize size = {width, height, depth};
    return size;
}

// NS_ENUM makes a distinct type with a fixed underlying integer, so in Objective-C++ a bare number
// is not accepted where a family is expected.
typedef NS_ENUM(NSInteger, MTLGPUFamily){
    MTLGPUFamilyApple7 = 1007,
    MTLGPUFamilyApple8 = 1008,
    MTLGPUFamilyApple9 = 1009,
    MTLGPUFamilyMetal3 = 5001,
};

// The major version sits above bit 16 and the minor below it: 3.1 is 3 * 65536 + 1 = 196609, so
// later versions compare greater.
typedef NS_ENUM(NSUInteger, MTLLanguageVersion){
    MTLLanguageVersion3_0 = (3 << 16) + 0,
    MTLLanguageVersion3_1 = (3 << 16) + 1,
    MTLLanguageVersion3_2 = (3 << 16) + 2,
};

// Error lies above Completed, so a test for "at least Completed" is also true for a failed buffer;
// success has to be tested by equality.
typedef NS_ENUM(NSUInteger, MTLCommandBufferStatus){
    MTLCommandBufferStatusNotEnqueued = 0, MTLCommandBufferStatusEnqueued = 1,
    MTLCommandBufferStatusCommitted = 2,   MTLCommandBufferStatusScheduled = 3,
    MTLCommandBufferStatusCompleted = 4,   MTLCommandBufferStatusError = 5,
};

// NS_OPTIONS makes the name a plain integer type, so flags can be combined without a cast: Buffers
// | Textures is 1 | 2 = 3.
typedef NS_OPTIONS(NSUInteger, MTLBarrierScope){
    MTLBarrierScopeBuffers = 1 << 0,
    MTLBarrierScopeTextures = 1 << 1,
    MTLBarrierScopeRenderTargets = 1 << 2,
};

#define MTLResourceStorageModeShift 4
// The storage mode starts at bit 4, giving 0, 16 and 32. Shared is zero: it is what options of 0
// mean, and it cannot be detected with a bitwise and.
typedef NS_OPTIONS(NSUInteger, MTLResourceOptions){
    MTLResourceStorageModeShared = 0UL << MTLResourceStorageModeShift,
    MTLResourceStorageModeManaged = 1UL << MTLResourceStorageModeShift,
    MTLResourceStorageModePrivate = 2UL << MTLResourceStorageModeShift,
};

@protocol MTLResource <NSObject>
@end

@protocol MTLBuffer <MTLResource>
- (void*)contents NS_RETURNS_INNER_POINTER;
@property(readonly) NSUInteger length;
@end

@protocol MTLFunction <NSObject>
@property(readonly) NSString* name;
@end

@protocol MTLLibrary <NSObject>
- (nullable id<MTLFunction>)newFunctionWithName:(NSString*)functionName;
@end

@protocol MTLComputePipelineState <NSObject>
@property(readonly) NSUInteger maxTotalThreadsPerThreadgroup;
// Ends a limit that belongs to the compiled pipeline, not the device, so it can only be read once
// the pipeline exists.
@end

@protocol MTLCommandEncoder <NSObject>
- (void)endEncoding;
@end

@protocol MTLComputeCommandEncoder <MTLCommandEncoder>
- (void)setComputePipelineState:(id<MTLComputePipelineState>)state;
- (void)setBytes:(const void*)bytes length:(NSUInteger)length atIndex:(NSUInteger)index;
- (void)setBuffer:(nullable id<MTLBuffer>)buffer offset:(NSUInteger)offset atIndex:(NSUInteger)index;
- (void)setThreadgroupMemoryLength:(NSUInteger)length atIndex:(NSUInteger)index;
- (void)dispatchThreadgroups:(MTLSize)threadgroupsPerGrid threadsPerThreadgroup:(MTLSize)threadsPerThreadgroup;
- (void)memoryBarrierWithScope:(MTLBarrierScope)scope;
@end

@protocol MTLCommandBuffer <NSObject>
- (nullable id<MTLComputeCommandEncoder>)computeCommandEncoder;
- (void)commit;
- (void)waitUntilCompleted;
// Waiting returns nothing, so a failed run shows only here and in the error; read both after the
// wait.
@property(readonly) MTLCommandBufferStatus status;
@property(nullable, readonly) NSError* error;
// Seconds as a double; the end time minus this one is the time spent on the GPU, once the buffer
// has completed.
@property(readonly) CFTimeInterval GPUStartTime;
@property(readonly) CFTimeInterval GPUEndTime;
@end

@protocol MTLCommandQueue <NSObject>
- (nullable id<MTLCommandBuffer>)commandBuffer;
@end

@interface MTLCompileOptions : NSObject <NSCopying>
@property(readwrite, nonatomic) MTLLanguageVersion languageVersion;
@end

@protocol MTLDevice <NSObject>
@property(readonly) NSString* name;
- (BOOL)supportsFamily:(MTLGPUFamily)gpuFamily;
@property(readonly) NSUInteger maxThreadgroupMemoryLength;
// A uint64_t while its neighbours are NSUInteger. With Apple's integer types these are unsigned
// long long and unsigned long, so std::min over this and currentAllocatedSize needs a cast or an
// explicit type.
@property(readonly) uint64_t recommendedMaxWorkingSetSize;
@property(readonly) NSUInteger currentAllocatedSize;
- (nullable id<MTLCommandQueue>)newCommandQueue;
- (nullable id<MTLLibrary>)newLibraryWithSource:(NSString*)source
                                        options:(nullable MTLCompileOptions*)options
                                          error:(__autoreleasing NSError**)error;
- (nullable id<MTLComputePipelineState>)newComputePipelineStateWithFunction:(id<MTLFunction>)computeFunction
                                                                      error:(__autoreleasing NSError**)error;
- (nullable id<MTLBuffer>)newBufferWithLength:(NSUInteger)length options:(MTLResourceOptions)options;
- (nullable id<MTLBuffer>)newBufferWithBytes:(const void*)pointer
                                      length:(NSUInteger)length
                                     options:(MTLResourceOptions)options;
- (nullable id<MTLBuffer>)newBufferWithBytesNoCopy:(void*)pointer
                                            length:(NSUInteger)length
                                           options:(MTLResourceOptions)options
                                       deallocator:(void (^_Nullable)(void* pointer, NSUInteger length))deallocator;
@end

extern "C" id<MTLDevice> _Nullable MTLCreateSystemDefaultDevice(void) NS_RETURNS_RETAINED;

// Closes the region opened at the top, so the nonnull default does not reach into the including
// source.
NS_ASSUME_NONNULL_END
