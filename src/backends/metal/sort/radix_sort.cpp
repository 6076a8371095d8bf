/*
 * Sorts signed 64-bit keys with their 64-bit values on the GPU, one byte per pass from the lowest
 * up. sort_cache and sort_device size the scratch buffers, stage the rows into the A pair on the
 * host, then call run_sort_on_staged, which measures the key range, runs the passes and leaves the
 * result in A. sort_cache then packs A into new buffers, while sort_device hands out A itself. The
 * scratch is shared between calls, so sorts must not overlap.
 */
#include "backends/metal/sort/radix_sort.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/metal/kernels/kernel_sources.hpp"
#include "backends/metal/runtime/host_slices.hpp"
#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/runtime/metal_calls.hpp"

namespace tavix::metal {

namespace {

constexpr u32 kThreads = KernelCall::kThreads;
// Rows per threadgroup in the histogram and scatter passes. Both entry points size hist_ and scan_
// with this same rounding, so buffers and dispatch must keep using one value.
constexpr u64 kBlockElements = 1024;
constexpr u32 kMinmaxGroups = 256;
constexpr u64 kStagedThreadRows = 1048575;

// Threadgroup memory each kernel asks for.
constexpr u64 kHistogramTg = 1024;
constexpr u64 kTotalsTg = 32;
constexpr u64 kOffsetsTg = 64;
constexpr u64 kBucketScanTg = 64;
constexpr u64 kScatterTg = 20544;
constexpr u64 kMinmaxTg = 4096;

// Rounds up and gives at least one group: 1025 rows at 1024 a group make 2.
u32 groups(u64 n, u64 per) { return static_cast<u32>(std::max<u64>(1, (n + per - 1) / per)); }

std::shared_ptr<mtl::Buffer> buffer(mtl::Device& device, u64 bytes) {
    return device.newBufferWithLength(std::max<u64>(bytes, 16));
}

} // namespace

MetalRadixSort::MetalRadixSort(std::shared_ptr<mtl::Device> device, std::shared_ptr<mtl::CommandQueue> queue)
    : device_(std::move(device)), queue_(std::move(queue)) {
    std::optional<mtl::Error> error;
    library_ = device_->newLibraryWithSource(kGroupbyMetalSource, mtl::CompileOptions{}, &error);
    if (library_ == nullptr) {
        std::string message = "Metal radix compile groupby.metal";
        if (error) message += ": " + error->localizedDescription;
        throw std::runtime_error(message);
    }
    auto pso = [&](const char* name) { return make_pso(*device_, *library_, name, "radix sort"); };
    flip_ = pso("radix_flip_sign_bit");
    histogram_ = pso("radix_histogram");
    scatter_ = pso("radix_scatter");
    totals_ = pso("radix_bucket_totals");
    offsets_ = pso("radix_bucket_offsets");
    bucket_scan_ = pso("radix_per_bucket_scan");
    minmax_ = pso("radix_minmax_i64");
    pack_ = pso("radix_pack_cache");
}

void MetalRadixSort::ensure_sort_buffers(u64 n, u64 blocks) {
    // Buffers only grow here, and a smaller sort reuses the larger ones. Old contents are not
    // carried over, since stage fills A afresh for each sort.
    if (n > capacity_ || keys_a_ == nullptr) {
        keys_a_ = buffer(*device_, n * 8);
        keys_b_ = buffer(*device_, n * 8);
        values_a_ = buffer(*device_, n * 8);
        values_b_ = buffer(*device_, n * 8);
        capacity_ = n;
    }
    if (blocks > block_capacity_ || hist_ == nullptr) {
        // 256 counters of 4 bytes for each block, one per value of an 8-bit digit.
        hist_ = buffer(*device_, blocks * 1024);
        scan_ = buffer(*device_, blocks * 1024);
        block_capacity_ = blocks;
    }
    if (bucket_totals_ == nullptr) bucket_totals_ = buffer(*device_, 1024);
    if (bucket_offsets_ == nullptr) bucket_offsets_ = buffer(*device_, 1024);
    if (minmax_partials_ == nullptr) minmax_partials_ = buffer(*device_, 4096);
    if (!keys_a_ || !keys_b_ || !values_a_ || !values_b_ || !hist_ || !scan_ || !bucket_totals_ || !bucket_offsets_ ||
        !minmax_partials_) {
        // The capacities were already raised above and must drop back with the buffers. The growth
        // test looks at keys_a_ alone, so a missing keys_b_ would otherwise pass as large enough
        // on the next call.
        release_scratch();
        throw std::runtime_error("radix sort: device allocation failed (Metal)");
    }
}

// The bucket totals, bucket offsets and min/max partials stay, as their sizes are fixed and come
// to 6 KB together.
void MetalRadixSort::release_scratch() {
    keys_a_.reset();
    keys_b_.reset();
    values_a_.reset();
    values_b_.reset();
    hist_.reset();
    scan_.reset();
    capacity_ = 0;
    block_capacity_ = 0;
}

// Fills keys A and values A for rows [0, n) through fill(begin, end, keys,
// values), on worker threads for large inputs.
template <class Stage> void MetalRadixSort::stage(u64 n, const Stage& fill) {
    i64* keys = static_cast<i64*>(keys_a_->contents());
    i64* values = static_cast<i64*>(values_a_->contents());
    // Up to 1048575 rows are filled by one worker, more by at most eight. Slices may run at once,
    // so fill gets absolute row numbers and must write only within its own [begin, end).
    const u64 workers = n <= kStagedThreadRows ? 1 : std::min<u64>(host_threads(), 8);
    run_slices(n, workers, [&](u64, u64 begin, u64 end) { fill(begin, end, keys, values); });
}

// Expects rows [0, n) staged in A and returns the time of both submissions. n must fit in 32 bits,
// the width in which the kernels take it.
double MetalRadixSort::run_sort_on_staged(u64 n) {
    const u32 rows = static_cast<u32>(n);
    // The keys' range decides which byte passes can change the order.
    KernelCall range(*queue_);
    range.kernel(minmax_).buf(0, keys_a_).u32v(1, rows).buf(2, minmax_partials_).tg(kMinmaxTg).run(kMinmaxGroups);
    double ms = range.finish("radix sort: key range");
    const auto* halves = static_cast<const uint32_t*>(minmax_partials_->contents());
    i64 lo = INT64_MAX, hi = INT64_MIN;
    for (u32 g = 0; g < kMinmaxGroups; ++g) {
        // The partials hold 256 minima, then 256 maxima, each as a low and a high 32-bit half, so
        // the maxima start at word 2 * 256 = 512.
        const u64 mn = u64{halves[2 * g]} | (u64{halves[2 * g + 1]} << 32);
        const u64 mx = u64{halves[512 + 2 * g]} | (u64{halves[512 + 2 * g + 1]} << 32);
        lo = std::min(lo, static_cast<i64>(mn));
        hi = std::max(hi, static_cast<i64>(mx));
    }
    // Each key lies between lo and hi, so bits above the highest one where these two differ are
    // the same in all keys. For 1000 (0x3E8) and 1255 (0x4E7) the XOR is 0x70F, which takes 2
    // passes. Mixed signs differ in bit 63 and take all 8. Equal keys still get one pass, and the
    // limit of 8 keeps the shift below 64.
    const u64 differ = static_cast<u64>(lo) ^ static_cast<u64>(hi);
    u32 passes = 1;
    while (passes < 8 && (differ >> (8 * passes)) != 0) ++passes;

    const u32 blocks = groups(n, kBlockElements);
    KernelCall sort(*queue_);
    // Digits are ordered as unsigned bytes, so the sign bit is flipped to put negative keys first.
    // The range has to be read before this, because it is compared as signed.
    sort.kernel(flip_).buf(0, keys_a_).u32v(1, rows).run(groups(n, kThreads));
    for (u32 byte = 0; byte < passes; ++byte) {
        const u32 shift = 8 * byte;
        // Each step reads what the one before wrote: counts per block, totals per bucket, bucket
        // offsets, then the scan that places the scattered rows. A pass must keep rows with equal
        // digits in order, or it would undo the lower bytes already sorted.
        sort.kernel(histogram_).buf(0, keys_a_).u32v(1, rows).u32v(2, shift).buf(3, hist_);
        sort.tg(kHistogramTg).run(blocks);
        sort.kernel(totals_).buf(0, hist_).u32v(1, blocks).buf(2, bucket_totals_).tg(kTotalsTg).run(256);
        sort.kernel(offsets_).buf(0, bucket_totals_).buf(1, bucket_offsets_).tg(kOffsetsTg).run(1);
        sort.kernel(bucket_scan_).buf(0, hist_).u32v(1, blocks).buf(2, bucket_offsets_).buf(3, scan_);
        sort.tg(kBucketScanTg).run(256);
        sort.kernel(scatter_).buf(0, keys_a_).buf(1, values_a_).u32v(2, rows).u32v(3, shift).buf(4, scan_);
        sort.buf(5, keys_b_).buf(6, values_b_).tg(kScatterTg).run(blocks);
        // Swaps the pointers, not the data: the next pass binds this output as its input, and
        // after any number of passes the newest rows are in A.
        std::swap(keys_a_, keys_b_);
        std::swap(values_a_, values_b_);
    }
    sort.kernel(flip_).buf(0, keys_a_).u32v(1, rows).run(groups(n, kThreads));
    return ms + sort.finish("radix sort");
}

// keep is compared with n * 8, the size of one of the four row buffers, not of the whole scratch.
MetalRadixSort::CacheView MetalRadixSort::sort_cache(const void* keys, u32 width, const u32* row_ids, u64 n,
                                                     u32 width_out, u64 keep) {
    CacheView view;
    if (n == 0) return view;
    ensure_sort_buffers(n, (n + kBlockElements - 1) / kBlockElements);
    stage(n, [&](u64 begin, u64 end, i64* k, i64* v) {
        for (u64 i = begin; i < end; ++i) {
            k[i] = load_width(keys, i, width);
            v[i] = row_ids != nullptr ? row_ids[i] : static_cast<i64>(i);
        }
    });
    view.ms = run_sort_on_staged(n);

    // These are separate from the scratch, so the cache survives later sorts and the release
    // below.
    view.keys = buffer(*device_, n * width_out);
    view.values = buffer(*device_, n * 4);
    if (view.keys == nullptr || view.values == nullptr)
        throw std::runtime_error("radix sort: cache allocation failed (Metal)");
    KernelCall pack(*queue_);
    pack.kernel(pack_).buf(0, keys_a_).buf(1, values_a_).u32v(2, static_cast<u32>(n)).u32v(3, width_out);
    pack.buf(4, view.keys).buf(5, view.values).run(groups(n, kThreads));
    view.ms += pack.finish("radix sort: cache pack");
    // A large sort does not keep its scratch pinned.
    if (n * 8 > keep) release_scratch();
    return view;
}

MetalRadixSort::CacheView MetalRadixSort::sort_device(const i64* keys, const i64* values, u64 n) {
    CacheView view;
    if (n == 0) return view;
    ensure_sort_buffers(n, (n + kBlockElements - 1) / kBlockElements);
    stage(n, [&](u64 begin, u64 end, i64* k, i64* v) {
        std::memcpy(k + begin, keys + begin, (end - begin) * 8);
        std::memcpy(v + begin, values + begin, (end - begin) * 8);
    });
    view.ms = run_sort_on_staged(n);
    // The view shares ownership, so regrown scratch does not free these buffers, but a later sort
    // that fits the capacity writes over them.
    view.keys = keys_a_;
    view.values = values_a_;
    return view;
}

} // namespace tavix::metal
