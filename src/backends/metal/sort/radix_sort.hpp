#pragma once
// The device sort behind every sort cache: a stable LSD radix sort with 8-bit
// digits over 64-bit keys carrying 64-bit values, which skips the byte passes
// above the keys' varying range.

#include <memory>

#include "backends/metal/device/metal_device.hpp"
#include "core/types.hpp"

namespace tavix::metal {

class MetalRadixSort {
public:
    // Sorted keys and their values (or packed cache), and the GPU time taken.
    struct CacheView {
        std::shared_ptr<mtl::Buffer> keys;
        std::shared_ptr<mtl::Buffer> values;
        double ms = 0;
    };

    MetalRadixSort(std::shared_ptr<mtl::Device> device, std::shared_ptr<mtl::CommandQueue> queue);

    // Keys at `width` bytes (sign-extended), values the row ids (or 0..n-1
    // when null), packed into a cache of keys at `width_out` bytes and 32-bit
    // row ids. Sorts above `keep` bytes release the scratch afterwards.
    CacheView sort_cache(const void* keys, u32 width, const u32* row_ids, u64 n, u32 width_out, u64 keep);
    // 64-bit keys and values sorted by key, in the sorter's own buffers.
    CacheView sort_device(const i64* keys, const i64* values, u64 n);

private:
    void ensure_sort_buffers(u64 n, u64 blocks);
    void release_scratch();
    double run_sort_on_staged(u64 n);
    template <class Stage> void stage(u64 n, const Stage& fill);

    std::shared_ptr<mtl::Device> device_;
    std::shared_ptr<mtl::CommandQueue> queue_;
    std::shared_ptr<mtl::Library> library_;
    std::shared_ptr<mtl::ComputePipelineState> flip_, histogram_, scatter_, totals_, offsets_, bucket_scan_, minmax_,
        pack_;
    std::shared_ptr<mtl::Buffer> keys_a_, keys_b_, values_a_, values_b_;
    std::shared_ptr<mtl::Buffer> hist_, scan_, bucket_totals_, bucket_offsets_, minmax_partials_;
    u64 capacity_ = 0;
    u64 block_capacity_ = 0;
};

} // namespace tavix::metal
