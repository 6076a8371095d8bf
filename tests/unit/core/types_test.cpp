/*
 * Pins down what the core enums expose and how the engine factories answer each backend. The enum
 * tests compare names, numeric values and join weights with literal tables, so renaming or
 * renumbering an enumerator fails here. The factory test first asks at run time whether a Metal
 * device exists, then derives the expected default, the backend list and the Metal outcome from
 * that one answer. It therefore passes on machines with and without a usable GPU.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/factories.hpp"
#include "core/metal_factories.hpp"
#include "core/types.hpp"

namespace tavix {
namespace {

TEST(Types, BackendNames) {
    EXPECT_EQ(to_string(Backend::CPU), "CPU");
    EXPECT_EQ(to_string(Backend::CUDA), "CUDA");
    EXPECT_EQ(to_string(Backend::Metal), "Metal");
    // Neither 3 nor 255 has a name, so the cast values must fall through to the placeholder.
    EXPECT_EQ(to_string(static_cast<Backend>(3)), "?");
    EXPECT_EQ(to_string(static_cast<Backend>(255)), "?");
}

TEST(Types, DispatchReasonNamesCoverEveryValue) {
    // The numbering has gaps, such as 7 to 9 and 14 to 19. A new reason needs a row here, or the
    // loop below still expects "?" for it.
    const std::pair<int, const char*> named[] = {
        {0, "SmallN_CpuWins"},           {1, "Cold_BelowGpuBreakeven"},
        {2, "Cold_AboveGpuBreakeven"},   {3, "Hot_GpuAlwaysWins"},
        {4, "GpuUnavailable"},           {5, "F64_NoGpuDoubles"},
        {6, "Resident_OnCpu"},           {10, "GroupBy_LowCard_CpuWins"},
        {11, "GroupBy_HighCard_GpuWins"}, {12, "GroupBy_Borderline_GpuTry"},
        {13, "GroupBy_HugeN_CpuWins"},   {20, "Join_SmallN_CpuWins"},
        {21, "Join_LargeProbe_GpuWins"},
    };
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int v = 0; v <= 255; ++v) {
        const char* want = "?";
        for (const auto& [value, name] : named)
            if (value == v) want = name;
        EXPECT_EQ(to_string(static_cast<DispatchReason>(v)), want) << "value " << v;
    }
}

TEST(Types, EnumerationValuesAreFixed) {
    EXPECT_EQ(static_cast<int>(Dtype::F64), 1);
    EXPECT_EQ(static_cast<int>(JoinKind::Anti), 3);
    EXPECT_EQ(static_cast<int>(ColumnPlacement::Host), 2);
    EXPECT_EQ(static_cast<int>(FilterAgg::Exact), 3);
}

TEST(Types, JoinWeights) {
    struct Case {
        JoinKind kind;
        u64 m, weight;
    };
    // The weight is the number of output rows for one probe row with m matches: with m = 3, Inner
    // and Left give 3, Semi gives 1 and Anti gives 0. With m = 0, Left and Anti still give 1.
    const Case cases[] = {
        {JoinKind::Inner, 0, 0}, {JoinKind::Inner, 3, 3}, {JoinKind::Left, 0, 1},
        {JoinKind::Left, 3, 3},  {JoinKind::Semi, 0, 0},  {JoinKind::Semi, 3, 1},
        {JoinKind::Anti, 0, 1},  {JoinKind::Anti, 3, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(join_weight(c.kind, c.m), c.weight);
}

// Only the Apple build links Metal. Without it every Metal path reports that
// no device exists; with it, so does a Mac whose GPU Metal cannot use.
#if defined(__APPLE__)
constexpr bool kBuildLinksMetal = true;
#else
constexpr bool kBuildLinksMetal = false;
#endif

TEST(Factories, BackendChoice) {
    EXPECT_STREQ(metal_build_kind(), kBuildLinksMetal ? "metal" : "");
    const bool device = metal_runtime_available();
    if (!kBuildLinksMetal) EXPECT_FALSE(device);
    EXPECT_EQ(default_backend(), device ? Backend::Metal : Backend::CPU);
    const std::vector<Backend> backends = device ? std::vector{Backend::CPU, Backend::Metal} : std::vector{Backend::CPU};
    EXPECT_EQ(available_backends(), backends);

    // Any exception type other than std::runtime_error escapes this handler and fails the test.
    auto expect_error = [](auto make, Backend b, const char* message) {
        try {
            make(b);
            ADD_FAILURE() << "no error for backend " << static_cast<int>(b);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    // Taking the factory as a parameter puts all four through the same checks. A failed ASSERT
    // leaves only this lambda, so the remaining factories are still checked.
    auto check = [&](auto make, const char* cpu_name) {
        auto engine = make(Backend::CPU);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->backend(), Backend::CPU);
        EXPECT_EQ(engine->device_name(), cpu_name);
        if (device) {
            auto metal = make(Backend::Metal);
            ASSERT_TRUE(metal);
            EXPECT_EQ(metal->backend(), Backend::Metal);
        } else {
            expect_error(make, Backend::Metal, "MTLCreateSystemDefaultDevice returned nil");
        }
        expect_error(make, Backend::CUDA, "CUDA backend not compiled in");
        expect_error(make, static_cast<Backend>(3), "Unknown backend");
        expect_error(make, static_cast<Backend>(200), "Unknown backend");
    };
    check(make_aggregator, "CPU (scalar)");
    check(make_groupby_aggregator, "CPU (single-threaded std::unordered_map)");
    check(make_window_aggregator, "CPU (std::stable_sort reference)");
    check(make_hashjoin_probe, "CPU (single-threaded std::unordered_map hash join)");
}

} // namespace
} // namespace tavix
