// The runtime around the kernels: how the aggregator comes to be, what it
// reads from the environment, how it names its device, and the factories and
// the hybrid once a device exists.

#include <cstdlib>

#include "backends/metal/runtime/metal_settings.hpp"
#include "core/diagnostics.hpp"
#include "core/hybrid_factories.hpp"
#include "core/metal_factories.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using tavix::metal::read_metal_settings;

// Each row sets one variable, reads the settings afresh and asks its predicate about the one field
// concerned. Text that is a number only in part is refused whole: "0.3x" leaves 0.5 and "12 "
// leaves 6000000, not 0.3 and 12.
TEST(MetalSettings, ValuesThatDoNotParseWholeKeepTheDefault) {
    struct Case {
        const char* name;
        const char* value;
        // Runs on settings read while the row's variable is set, so it must look only at the field
        // that variable feeds.
        std::function<bool(const tavix::metal::MetalSettings&)> holds;
    };
    using S = tavix::metal::MetalSettings;
    // Out-of-range numbers are not treated alike. "1.5" for the mask threshold falls back to 0.5
    // instead of being cut to 1, although "1" itself is accepted, while "100000" for the group
    // maximum is cut to 65535 instead of falling back to 512. Words are matched with their case,
    // so "Slab" selects 0 where "slab" selects 2.
    const Case cases[] = {
        {"TAVIX_METAL_MASK_COMPACT_BELOW", "0.25", [](const S& s) { return s.mask_compact_below == 0.25; }},
        {"TAVIX_METAL_MASK_COMPACT_BELOW", "1.5", [](const S& s) { return s.mask_compact_below == 0.5; }},
        {"TAVIX_METAL_MASK_COMPACT_BELOW", "half", [](const S& s) { return s.mask_compact_below == 0.5; }},
        {"TAVIX_METAL_MASK_COMPACT_BELOW", "0.3x", [](const S& s) { return s.mask_compact_below == 0.5; }},
        {"TAVIX_METAL_MASK_COMPACT_BELOW", "1", [](const S& s) { return s.mask_compact_below == 1.0; }},
        {"TAVIX_METAL_TRACE_EXACT", "", [](const S& s) { return s.trace_exact; }},
        {"TAVIX_METAL_MASK_DISABLE_PSO", "gbx_fused_mask_i64 x", [](const S& s) {
             // The name is kept verbatim, with the space and what follows it, so nothing is
             // trimmed or split when the variable is read.
             return s.mask_disable_pso == "gbx_fused_mask_i64 x";
         }},
        {"TAVIX_METAL_DIRECT_KERNEL", "thread", [](const S& s) { return s.direct_kernel == 1; }},
        {"TAVIX_METAL_DIRECT_KERNEL", "slab", [](const S& s) { return s.direct_kernel == 2; }},
        {"TAVIX_METAL_DIRECT_KERNEL", "Slab", [](const S& s) { return s.direct_kernel == 0; }},
        {"TAVIX_METAL_PREWARM", "0", [](const S& s) { return !s.prewarm; }},
        {"TAVIX_METAL_PREWARM", "00", [](const S& s) { return s.prewarm; }},
        {"TAVIX_METAL_DIRECT_THREAD_SLOTS", "64", [](const S& s) { return s.direct_thread_slots == 64; }},
        {"TAVIX_METAL_DIRECT_THREAD_SLOTS", "-1", [](const S& s) { return s.direct_thread_slots == 0; }},
        {"TAVIX_METAL_GROUPBY_EXACT_PATH", "sort", [](const S& s) { return s.groupby_exact_path == 2; }},
        {"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct", [](const S& s) { return s.groupby_exact_path == 1; }},
        {"TAVIX_METAL_GROUPBY_EXACT_PATH", "hash", [](const S& s) { return s.groupby_exact_path == 0; }},
        {"TAVIX_METAL_DIRECT_MIN_WORK", "12 ", [](const S& s) { return s.direct_min_work == 6000000; }},
        {"TAVIX_METAL_DIRECT_MIN_GROUPS", "2", [](const S& s) { return s.direct_min_groups == 2; }},
        {"TAVIX_METAL_DIRECT_MAX_GROUPS", "100000", [](const S& s) { return s.direct_max_groups == 65535; }},
        {"TAVIX_METAL_DIRECT_MAX_GROUPS", "+5", [](const S& s) { return s.direct_max_groups == 512; }},
        {"TAVIX_METAL_HOST_FILTER_BELOW", "0", [](const S& s) { return s.host_filter_below == 0; }},
        {"TAVIX_METAL_HOST_FILTER_BELOW", "1e5", [](const S& s) { return s.host_filter_below == 65536; }},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop. The defaults read after the loop rely on that: the last
        // mask threshold row sets "1", and had it stayed set the 0.5 below would come out as 1.0.
        ScopedEnv env(c.name, c.value);
        EXPECT_TRUE(c.holds(read_metal_settings())) << c.name << "=" << c.value;
    }
    // Read with none of the rows' variables set, so the process must not have been started with
    // them either. These are the values the refused rows above fall back to.
    const S defaults = read_metal_settings();
    EXPECT_EQ(defaults.mask_compact_below, 0.5);
    EXPECT_FALSE(defaults.trace_exact);
    EXPECT_TRUE(defaults.prewarm);
    EXPECT_EQ(defaults.direct_min_work, 6000000u);
    EXPECT_EQ(defaults.direct_min_groups, 3u);
    EXPECT_EQ(defaults.direct_max_groups, 512u);
    EXPECT_EQ(defaults.host_filter_below, 65536u);
}

TEST(MetalDevice, NamesItsFamiliesInOrder) {
    mtl::emu::EmulatedDeviceOptions options;
    // Given out of order on purpose. The expected text starts with the Apple families, the higher
    // first, so the order comes from describe_device and not from this list.
    options.families = {5001, 3001, 1007, 2002, 1009};
    EXPECT_EQ(tavix::metal::describe_device(*mtl::emu::make_emulated_device(options)),
              "Emulated Apple GPU (tavix test device) (Metal, Apple9 Apple7 Mac2 Common1 Metal3)");
    // With no family to name, the brackets still carry a phrase after "Metal" instead of ending at
    // the comma.
    options.families = {};
    EXPECT_EQ(tavix::metal::describe_device(*mtl::emu::make_emulated_device(options)),
              "Emulated Apple GPU (tavix test device) (Metal, no known family)");
}

TEST(MetalDevice, ConstructionAndCapabilities) {
    // A null device is refused in the constructor, so no half-built aggregator can reach a caller.
    EXPECT_EQ(error_of([] { MetalAggregator none(nullptr); }), "MTLCreateSystemDefaultDevice returned nil");

    mtl::emu::EmulatedDeviceOptions small;
    // The budget follows the device's own limit and keeps 1024 bytes back: 16384 gives 15360 here.
    // The default device below gives 30720, so the figure is not a constant.
    small.max_threadgroup_memory = 16384;
    EXPECT_EQ(MetalAggregator(mtl::emu::make_emulated_device(small)).threadgroup_memory_budget(), 16384u - 1024u);
    MetalAggregator gpu;
    EXPECT_EQ(gpu.threadgroup_memory_budget(), 30720u);
    EXPECT_EQ(gpu.backend(), Backend::Metal);
    EXPECT_TRUE(gpu.exact_supported() && gpu.global_supported() && gpu.narrow_lanes() && gpu.join_supported() &&
                gpu.indexed_supported());
    // 8 GiB. The shift is done on a u64 because 8 << 30 does not fit a 32-bit int.
    EXPECT_EQ(gpu.device_memory_bytes(), u64{8} << 30);
    EXPECT_EQ(device_name(), "Emulated Apple GPU (tavix test device)");
    // Has to be asked while gpu is still in scope, since the buffers that aggregator holds are
    // what makes the count more than zero.
    EXPECT_GT(device_allocated_bytes(), 0u) << "the fixed scratch buffers at least";
}

TEST(MetalDevice, FactoriesFindTheDevice) {
    EXPECT_TRUE(metal_runtime_available());
    EXPECT_EQ(std::string(metal_build_kind()), "metal-emulated");
    EXPECT_EQ(default_backend(), Backend::Metal);
    // Compared as a whole vector, so the order counts too: the CPU comes first even though Metal
    // is the default backend.
    EXPECT_EQ(available_backends(), (std::vector<Backend>{Backend::CPU, Backend::Metal}));
    EXPECT_EQ(make_aggregator(Backend::Metal)->backend(), Backend::Metal);
}

// With a device the hybrid keeps exact uploads and resident work on it, and
// reports where each column lives and how wide it is stored.
TEST(MetalHybrid, ExactUploadsLandOnTheDevice) {
    auto hybrid = make_hybrid_aggregator();
    EXPECT_EQ(hybrid->gpu_backend(), Backend::Metal);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The CPU's
    // own name, which varies by machine, is left out of the check.
    EXPECT_EQ(hybrid->device_name().rfind("Hybrid (CPU=", 0), 0u);
    EXPECT_NE(hybrid->device_name().find(", GPU=Emulated Apple GPU (tavix test device) (Metal, "), std::string::npos);
    EXPECT_TRUE(hybrid->narrow_lanes());

    // One inner list per column. The first holds 1, 2 and a NULL, which fit one byte, and the NULL
    // does not widen the lane. In the second, 40000 is past the two-byte limit of 32767, so the
    // whole lane is stored in four bytes.
    RowsUpload upload({{Cell{1}, Cell{2}, std::nullopt}, {Cell{100}, Cell{-100}, Cell{40000}}});
    const Dtype types[] = {Dtype::I64, Dtype::I64};
    auto lanes = hybrid->upload_rows_exact(&upload.span, 1, types, 2);
    EXPECT_EQ(column_placement(*lanes[0]), ColumnPlacement::Device);
    EXPECT_EQ(lane_storage_width(*lanes[0]), 1u);
    EXPECT_EQ(lane_storage_width(*lanes[1]), 4u);
    EXPECT_EQ(lanes[0]->null_count(), 1u);

    const std::vector<i64> values = random_values(5000, 9);
    auto plain = hybrid->upload_i64(values.data(), values.size());
    EXPECT_EQ(column_placement(*plain), ColumnPlacement::Device);
    auto cpu = make_aggregator(Backend::CPU);
    // The resident sum must come before the two decision checks, which describe the hybrid's
    // latest call. The reference sum runs on a separate CPU aggregator and so leaves that record
    // alone.
    EXPECT_EQ(hybrid->sum_resident_i64(*plain).i64, cpu->sum_i64(values.data(), values.size()).i64);
    EXPECT_EQ(hybrid->last_decision().backend, static_cast<u8>(Backend::Metal));
    EXPECT_EQ(hybrid->last_decision().reason, static_cast<u8>(DispatchReason::Hot_GpuAlwaysWins));
}

} // namespace
} // namespace metal_test
