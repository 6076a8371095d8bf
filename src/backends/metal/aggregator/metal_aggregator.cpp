/*
 * Builds the GPU aggregator and looks after the resources its operations share. Construction
 * creates the queue, compiles the library and its eager pipelines, allocates the fixed buffers
 * and, as its last step, installs a hook for prepared columns. The hook prewarms sort-path scratch
 * in advance, unless the direct group-by path is expected to serve the key. The remaining helpers
 * stage host input and grow named buffers on demand.
 */
#include "backends/metal/aggregator/metal_aggregator.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backends/metal/kernels/kernel_sources.hpp"
#include "core/diagnostics.hpp"

namespace tavix::metal {

// Each name must be a function in the compiled library, since the constructor builds a pipeline
// for every entry. pso() finds pipelines by these same names.
const char* const kEagerKernels[44] = {
    "sum_i64", "sum_partials_i64", "min_i64", "min_partials_i64", "max_i64", "max_partials_i64", "agg_all_i64",
    "agg_all_partials_i64", "join_sum_i64", "join_sum_partials_i64", "join_mult_i64", "join_lookup_i64",
    "gb_block_counts_i64", "gb_run_starts_i64", "gb_chunk_sum_i64", "gb_finalize_i64", "gb_gather_i64",
    "gb_having_counts_i64", "gb_having_compact_i64", "gb_topk_hist_i64", "gb_topk_counts_i64",
    "gb_topk_compact_i64", "gbx_chunk_i64", "gbx_finalize_i64", "gbx_blocks_i64", "gbxm_blocks_i64",
    "gbx_having_counts_i64", "gbx_having_compact_i64", "gbx_topk_hist_i64", "gbx_topk_counts_i64",
    "gbx_topk_compact_i64", "gbx_mask_i64", "gagg_masked_i64", "gbxm_chunk_i64", "gbxm_finalize_i64",
    "gbx_sel_counts_i64", "gbx_sel_compact_i64", "jm_unique_i64", "jm_probe_i64", "jm_counts", "jm_pos",
    "jm_gather", "jm_rows", "ix_gather",
};

namespace {

// The note device: the one whose allocation build info reports.
std::shared_ptr<mtl::Device>& note_device() {
    static std::shared_ptr<mtl::Device> device;
    return device;
}

// Copies the pointer under the lock and queries the device after releasing it; the copy keeps the
// device alive meanwhile. Reports 0 until an aggregator has been made.
u64 device_allocated_note() {
    std::shared_ptr<mtl::Device> device;
    {
        std::lock_guard<std::mutex> lock(notes_detail::mu());
        device = note_device();
    }
    return device != nullptr ? device->currentAllocatedSize() : 0;
}

u64 lane_width_note(const ResidentColumn& column) {
    const MetalResidentColumn* metal = as_metal(column);
    return metal != nullptr ? metal->width() : 0;
}

} // namespace

// An empty result means no refusal, so callers test the string for emptiness.
std::string paravirtual_refusal(const std::string& device) {
    if (device.find("Paravirtual") == std::string::npos) return "";
    return "device \"" + device +
           "\" is a virtualised Apple GPU, where one refused pipeline build makes every later build in the process "
           "fail";
}

// `kept` is a plain string with no lock taken here, so callers that share it must hold one.
void note_not_offered(const char* path, const std::string& reason, std::string& kept, std::atomic<bool>& available,
                      std::atomic<bool>& checked, std::atomic<bool>& printed, bool trace) {
    if (kept.empty()) {
        kept = "not offered to this device: " + reason;
        available.store(false, std::memory_order_release);
        // The exchange comes first in the condition so that the flag is set even when tracing
        // prints regardless.
        if (!printed.exchange(true) || trace) std::fprintf(stderr, "[tavix metal] %s %s\n", path, kept.c_str());
    }
    // Stored last, with release order: direct_ready loads `checked` first with acquire, so a
    // reader that sees it true also sees the path marked unavailable.
    checked.store(true, std::memory_order_release);
}

std::string metal_families(const mtl::Device& device) {
    static const struct {
        int64_t family;
        const char* name;
    } kFamilies[] = {
        {1009, "Apple9"}, {1008, "Apple8"}, {1007, "Apple7"}, {1006, "Apple6"},   {1005, "Apple5"},
        {1004, "Apple4"}, {1003, "Apple3"}, {1002, "Apple2"}, {1001, "Apple1"},   {2002, "Mac2"},
        {3003, "Common3"}, {3002, "Common2"}, {3001, "Common1"}, {5001, "Metal3"},
    };
    // Names follow the table's order: a device supporting just 1007 and 2002 gives "Apple7 Mac2".
    std::string families;
    for (const auto& f : kFamilies) {
        if (!device.supportsFamily(f.family)) continue;
        if (!families.empty()) families += ' ';
        families += f.name;
    }
    if (families.empty()) families = "no known family";
    return families;
}

std::string describe_device(const mtl::Device& device) { return device.name() + " (Metal, " + metal_families(device) + ")"; }

MetalAggregator::MetalAggregator() : MetalAggregator(mtl::createSystemDefaultDevice()) {}

MetalAggregator::MetalAggregator(std::shared_ptr<mtl::Device> device)
    : settings_(read_metal_settings()), device_(std::move(device)) {
    if (device_ == nullptr) throw std::runtime_error("MTLCreateSystemDefaultDevice returned nil");
    queue_ = device_->newCommandQueue();
    if (queue_ == nullptr) throw std::runtime_error("Failed to create Metal command queue");

    set_device_name(device_->name());
    register_lane_width_reporter(&lane_width_note);
    {
        std::lock_guard<std::mutex> lock(notes_detail::mu());
        // The most recently made aggregator's device replaces any earlier one, and this reference
        // keeps it alive after the aggregator is gone.
        note_device() = device_;
    }
    set_device_allocated_reporter(&device_allocated_note);

    ctx_ = std::make_shared<SortCtx>();
    ctx_->device = device_;
    ctx_->queue = queue_;

    std::optional<mtl::Error> error;
    library_ = device_->newLibraryWithSource(kSumMetalSource, mtl::CompileOptions{}, &error);
    if (library_ == nullptr) metal_throw("compile sum.metal", error);
    for (const char* name : kEagerKernels) pipelines_[name] = make_pso(*device_, *library_, name);

    // Partials are sized for kMaxGroups groups: 4096 * 8 = 32768 bytes for a single reduction, and
    // four 8-byte values per group, 131072 bytes, for the combined one.
    reduce_partials_ = device_->newBufferWithLength(kMaxGroups * 8);
    reduce_result_ = device_->newBufferWithLength(8);
    agg_partials_ = device_->newBufferWithLength(kMaxGroups * 4 * 8);
    agg_result_ = device_->newBufferWithLength(32);
    dummy_ = device_->newBufferWithLength(8);
    if (!reduce_partials_ || !reduce_result_ || !agg_partials_ || !agg_result_ || !dummy_)
        throw std::runtime_error("Metal scratch buffers: device allocation failed");
    const u64 tg = device_->maxThreadgroupMemoryLength();
    // Leaves a sixteenth of the threadgroup memory unused and caps the rest: 32768 gives 30720,
    // and 16384 gives 15360.
    tg_budget_ = std::min<u64>(tg - tg / 16, 30720);

    // The hook captures `this`, so it is installed only after everything that can throw; a failed
    // construction leaves no hook pointing at a dead object.
    std::lock_guard<std::mutex> lock(ctx_->hook_mu);
    ctx_->prepared_hook = [this](ResidentColumn& column) { on_prepared(column); };
}

// The sort context is shared and may outlive the aggregator, so the hook holding the raw `this` is
// removed here, under the mutex that guards it.
MetalAggregator::~MetalAggregator() {
    if (ctx_ != nullptr) {
        std::lock_guard<std::mutex> lock(ctx_->hook_mu);
        ctx_->prepared_hook = nullptr;
    }
}

std::string MetalAggregator::device_name() const { return describe_device(*device_); }

u64 MetalAggregator::device_memory_bytes() const {
    return device_ != nullptr ? device_->recommendedMaxWorkingSetSize() : 0;
}

// Throws std::out_of_range for a name that was not built eagerly.
const std::shared_ptr<mtl::ComputePipelineState>& MetalAggregator::pso(const char* name) const {
    return pipelines_.at(name);
}

// One buffer per name, shared by all users of that name. The reference survives later insertions
// into the map, but a larger request under the same name replaces the buffer behind it.
std::shared_ptr<mtl::Buffer>& MetalAggregator::scratch(const std::string& name, u64 bytes) {
    std::shared_ptr<mtl::Buffer>& buffer = scratch_[name];
    grow(buffer, bytes, name.c_str());
    return buffer;
}

// Host input is copied, never wrapped: a no-copy wrap must not outlive the
// caller's memory (nor be found again at a reused address), Metal takes
// only page-aligned memory from mmap or vm_allocate, and a wrap rounded up
// to whole pages reaches past the caller's array.
std::shared_ptr<mtl::Buffer> MetalAggregator::stage_input(const void* host, u64 bytes) {
    // There is a single staging buffer, so the next call overwrites its contents; the caller must
    // be done with it by then. Zero bytes still yields a real one-byte buffer.
    if (staging_ == nullptr || staging_->length() < bytes) {
        staging_ = device_->newBufferWithLength(std::max<u64>(bytes, 1));
        if (staging_ == nullptr) throw std::runtime_error("Metal staging buffer: device allocation failed");
    }
    if (bytes != 0) std::memcpy(staging_->contents(), host, bytes);
    return staging_;
}

// Old contents are not carried over. The new buffer is assigned only once allocated, so a refusal
// throws and leaves the old one in place. Requests below 16 bytes get 16.
void MetalAggregator::grow(std::shared_ptr<mtl::Buffer>& buffer, u64 bytes, const char* what) {
    if (buffer != nullptr && buffer->length() >= bytes) return;
    auto bigger = device_->newBufferWithLength(std::max<u64>(bytes, 16));
    if (bigger == nullptr) throw std::runtime_error(std::string("resident group by: ") + what + " allocation failed");
    buffer = std::move(bigger);
}

void MetalAggregator::touch_scratch(const std::shared_ptr<mtl::Buffer>& buffer, u64 bytes) {
    // Filling through the direct path's kernel faults the pages in on the
    // device; without that kernel the first statement touches them instead.
    if (!direct_ready() || buffer == nullptr || bytes == 0) return;
    std::shared_ptr<mtl::ComputePipelineState> fill;
    {
        // dir_make_locked expects this mutex to be held; it is released before the GPU work
        // starts.
        std::lock_guard<std::mutex> lock(direct_pso_mu_);
        fill = dir_make_locked(1, false);
    }
    if (fill == nullptr) return;
    // The kernel takes a 32-bit count, so larger sizes are clamped rather than truncated: 8 GiB
    // would otherwise become 0.
    const u64 count = std::min<u64>(bytes, 0xFFFFFFFFu);
    KernelCall call(*queue_);
    call.kernel(fill).buf(0, buffer).u32v(1, static_cast<u32>(count)).u32v(2, 1).u32v(3, 0).run_threads(count);
    call.finish("scratch prewarm");
}

// Purely an optimisation: it gives up silently on any unsuitable column, refused allocation or
// exception, and statements then allocate for themselves.
void MetalAggregator::on_prepared(ResidentColumn& column) {
    try {
        if (!settings_.prewarm) return;
        MetalResidentColumn* metal = const_cast<MetalResidentColumn*>(as_metal(column));
        if (metal == nullptr || metal->dtype() != Dtype::I64) return;
        const u64 rows = metal->rows();
        // Settled before the group-id lane is built, so columns outside this range cost no device
        // work.
        if (rows < 1 || rows > (u64{1} << 32) - 65) return;
        // A key the direct path will serve needs no sort-path scratch.
        if (settings_.groupby_exact_path != 2) {
            double ms = 0;
            if (ensure_gid_lane(*metal, ms)) {
                // NULL keys form a group of their own. With direct_max_groups at 1000, 1000
                // distinct keys plus a NULL make 1001 groups, so the sort-path scratch is still
                // prepared unless groupby_exact_path is 1.
                const u64 groups = metal->group_ids.distinct + (metal->null_count() != 0 ? 1 : 0);
                if (settings_.groupby_exact_path == 1 || settings_.direct_max_groups >= groups) return;
            }
        }
        auto mask = device_->newBufferWithLength(rows);
        auto words = device_->newBufferWithLength(rows * 4);
        if (mask == nullptr || words == nullptr) return;
        touch_scratch(mask, rows);
        touch_scratch(words, rows * 4);
        // Taken only after the buffers are allocated and touched, so statements adopting scratch
        // do not wait for that work. A buffer already held is replaced only by a longer one.
        std::lock_guard<std::mutex> lock(scratch_mu);
        if (prewarm_mask == nullptr || prewarm_mask->length() < mask->length()) prewarm_mask = std::move(mask);
        if (prewarm_words == nullptr || prewarm_words->length() < words->length()) prewarm_words = std::move(words);
    } catch (...) {
        // Prewarming only saves the first statement some work.
    }
}

} // namespace tavix::metal
