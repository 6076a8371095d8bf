// The emulated device runs Metal kernels to the right answers: barriers that
// synchronise a threadgroup, simdgroup functions over the lanes that call
// them, atomics shared by threadgroups on several host threads, 2-D grids.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulator_rig.hpp"

namespace emulator_test {
namespace {

// Fibers switch in nanoseconds: the 4,096 groups with their ten barriers take
// well under a second, where a context switch through the kernel would take
// tens of seconds. The sanitizer's instrumentation costs a few times more.
#if defined(EMULATOR_TEST_ASAN)
constexpr double kDispatchSecondsAtMost = 20.0;
#else
constexpr double kDispatchSecondsAtMost = 5.0;
#endif

// One grid shape: threads per threadgroup times groups gives the full grid, from which missing is
// taken off.
struct BlockSumsCase {
    uint32_t threads;
    uint32_t groups;
    uint32_t missing; // elements short of a full grid; the rest read as 0
};

class BlockSums : public ::testing::TestWithParam<BlockSumsCase> {};

TEST_P(BlockSums, BarriersAndSimdSumAgreeWithTheHost) {
    const BlockSumsCase c = GetParam();
    // For the first case this is 256 * 4096 - 100 = 1,048,476 elements, so the last group has 156
    // real ones.
    const uint32_t n = c.threads * c.groups - c.missing;
    // Seeding with the element count makes the input of each case repeatable.
    std::mt19937 random(n);
    std::vector<uint32_t> input(n);
    for (uint32_t& v : input) v = random();

    EmulatorRig rig;
    auto sums = rig.device->newBufferWithLength(uint64_t{c.groups} * 2 * sizeof(uint32_t));
    const uint32_t simdgroups = (c.threads + 31) / 32;
    // Two result words per group, and threadgroup memory for one word per thread plus one per
    // simdgroup, rounded up to 16 bytes. With 32 threads that is 33 * 4 = 132 bytes, rounded to
    // 144; with a single thread, 8 bytes become 16.
    auto commands = rig.run({"block_sums",
                             {c.groups, 1, 1},
                             {c.threads, 1, 1},
                             {{0, rig.buffer(input)}, {1, sums}},
                             {{2, n}},
                             ((c.threads + simdgroups) * sizeof(uint32_t) + 15) / 16 * 16});
    ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::Completed) << error_text(commands);

    std::vector<uint32_t> got = contents<uint32_t>(sums);
    for (uint32_t g = 0; g < c.groups; ++g) {
        uint32_t expected = 0;
        // Stopping at n matches elements beyond the input reading as 0. The inputs use all 32
        // bits, so the sum wraps, which unsigned arithmetic does alike on both sides.
        for (uint32_t i = g * c.threads; i < (g + 1) * c.threads && i < n; ++i) expected += input[i];
        ASSERT_EQ(got[2 * g], expected) << "halving sum of group " << g;
        ASSERT_EQ(got[2 * g + 1], expected) << "simd_sum total of group " << g;
    }
    EXPECT_GE(commands->GPUEndTime(), commands->GPUStartTime());
    EXPECT_LT(commands->GPUEndTime() - commands->GPUStartTime(), kDispatchSecondsAtMost);
}

INSTANTIATE_TEST_SUITE_P(GroupShapes, BlockSums,
                         ::testing::Values(BlockSumsCase{256, 4096, 100}, BlockSumsCase{1024, 48, 1},
                                           BlockSumsCase{32, 64, 0}, BlockSumsCase{1, 5, 0}),
                         [](const auto& info) {
                             // Test names may hold just letters, digits and underscores, and must
                             // differ within the suite, as in 4096_groups_of_256.
                             return std::to_string(info.param.groups) + "_groups_of_" +
                                    std::to_string(info.param.threads);
                         });

TEST(AtomicCounter, CountsEveryMatchAcrossThreadgroupsOnSeveralHostThreads) {
    // Not a multiple of 256: the dispatch rounds up to 3,907 groups, and the last has 67 elements,
    // so the kernel needs n to know where to stop.
    const uint32_t n = 1'000'003;
    std::vector<uint32_t> input(n);
    std::mt19937 random(7);
    uint32_t expected = 0;
    for (uint32_t& v : input) {
        v = random();
        expected += v % 3 == 0;
    }
    EmulatorRig rig({.host_threads = 4});
    auto count = rig.buffer(std::vector<uint32_t>{0});
    auto commands = rig.run({"count_multiples_of_three",
                             {(n + 255) / 256, 1, 1},
                             {256, 1, 1},
                             {{0, rig.buffer(input)}, {1, count}},
                             {{2, n}}});
    ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::Completed) << error_text(commands);
    EXPECT_EQ(contents<uint32_t>(count)[0], expected);
}

// 40 threads: a full simdgroup and one of 8 lanes, the rest of it inactive.
TEST(SimdFunctions, EvaluateOverTheActiveLanesOfEachSimdgroup) {
    const uint32_t groups = 3, threads = 40;
    EmulatorRig rig;
    auto out = rig.device->newBufferWithLength(groups * threads * 4 * sizeof(uint32_t));
    auto commands = rig.run({"simd_answers", {groups, 1, 1}, {threads, 1, 1}, {{0, out}}, {}});
    ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::Completed) << error_text(commands);

    std::vector<uint32_t> got = contents<uint32_t>(out);
    for (uint32_t g = 0; g < groups; ++g) {
        for (uint32_t tid = 0; tid < threads; ++tid) {
            // Threads 32 to 39 form the second simdgroup, as lanes 0 to 7 with a width of 8.
            const uint32_t lane = tid % 32, width = tid < 32 ? 32 : threads - 32;
            uint32_t ballot = 0;
            // Every third active lane votes. With 8 lanes these are 0, 3 and 6, giving bits 1 + 8
            // + 64 = 73; a bit above lane 7 would mean an inactive lane was counted.
            for (uint32_t l = 0; l < width; l += 3) ballot |= 1u << l;
            const uint32_t* mine = &got[4 * (g * threads + tid)];
            SCOPED_TRACE("group " + std::to_string(g) + " thread " + std::to_string(tid));
            EXPECT_EQ(mine[0], lane) << "simd_prefix_exclusive_sum";
            // Odd lanes expect the number of odd lanes times one, 16 or 4; even lanes expect their
            // own number, so lane 6 gives 6.
            EXPECT_EQ(mine[1], lane & 1 ? width / 2 : 2 * (lane / 2)) << "sum or prefix over half the lanes";
            EXPECT_EQ(mine[2], ballot) << "simd_ballot";
            // Flipping the lowest bit pairs neighbours: lane 4 expects 50, from lane 5. Both
            // widths are even, so each partner is active.
            EXPECT_EQ(mine[3], (lane ^ 1) * 10) << "simd_shuffle";
        }
    }
}

TEST(GridPositions, TwoDimensionalBuiltinsCoverTheGridOnce) {
    EmulatorRig rig;
    const uint32_t width = 5 * 8, height = 3 * 4;
    // The fill value equals no expected position, so a cell that no thread wrote fails the check
    // below.
    auto out = rig.buffer(std::vector<uint32_t>(width * height, 0xFFFFFFFFu));
    auto commands = rig.run({"grid_positions", {5, 3, 1}, {8, 4, 1}, {{0, out}}, {}});
    ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::Completed) << error_text(commands);
    std::vector<uint32_t> got = contents<uint32_t>(out);
    // The column is in the low 16 bits and the row in the high ones: x 3, y 2 gives 3 + 2 * 65536
    // = 131075.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(got[y * width + x], x | (y << 16)) << x << "," << y;
}

} // namespace
} // namespace emulator_test
