// Kernels that are wrong on a GPU are wrong on the emulated device too: a
// missing barrier gives wrong sums, a barrier not every thread reaches fails
// the command buffer, a read past the end of memory stops the program.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "emulator_rig.hpp"

namespace emulator_test {
namespace {

// Without the barrier each thread runs its whole loop at once, in the
// emulator's shuffled order, so partial sums are read before they are made.
TEST(MissingBarrier, EveryThreadgroupSumsWrong) {
    const uint32_t groups = 64, threads = 256;
    std::vector<uint32_t> input(groups * threads);
    std::iota(input.begin(), input.end(), 1u);
    EmulatorRig rig;
    auto sums = rig.device->newBufferWithLength(groups * sizeof(uint32_t));
    auto commands = rig.run({"sum_missing_barrier",
                             {groups, 1, 1},
                             {threads, 1, 1},
                             {{0, rig.buffer(input)}, {1, sums}},
                             {},
                             threads * sizeof(uint32_t)});
    ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::Completed) << error_text(commands);
    std::vector<uint32_t> got = contents<uint32_t>(sums);
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t right = std::accumulate(input.begin() + g * threads, input.begin() + (g + 1) * threads, 0u);
        EXPECT_NE(got[g], right) << "group " << g;
    }
}

struct BarrierFault {
    const char* kernel;
    const char* message;
};

class BarrierFaults : public ::testing::TestWithParam<BarrierFault> {};

TEST_P(BarrierFaults, FailTheCommandBufferAndLeaveTheDeviceUsable) {
    EmulatorRig rig;
    auto out = rig.device->newBufferWithLength(4 * 256 * sizeof(uint32_t));
    auto commands = rig.run({GetParam().kernel, {4, 1, 1}, {256, 1, 1}, {{0, out}}, {{1, 1000}}, 256 * 4});
    EXPECT_EQ(commands->status(), mtl::CommandBufferStatus::Error);
    EXPECT_EQ(static_cast<int>(commands->status()), 5);
    std::string error = error_text(commands);
    EXPECT_NE(error.find(std::string("kernel '") + GetParam().kernel + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_NE(error.find("emulator_faults.metal:"), std::string::npos) << error;

    std::vector<uint32_t> input(256, 1);
    auto sums = rig.device->newBufferWithLength(2 * sizeof(uint32_t));
    auto after = rig.run({"block_sums", {1, 1, 1}, {256, 1, 1}, {{0, rig.buffer(input)}, {1, sums}}, {{2, 256}},
                          (256 + 8) * 4});
    ASSERT_EQ(after->status(), mtl::CommandBufferStatus::Completed) << error_text(after);
    EXPECT_EQ(contents<uint32_t>(sums)[0], 256u);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, BarrierFaults,
    ::testing::Values(BarrierFault{"return_before_barrier", "is not reached by every thread: 24 of 256 threads returned"},
                      BarrierFault{"barrier_per_branch", "wait at different threadgroup_barrier calls"}),
    [](const auto& info) { return std::string(info.param.kernel); });

// The sanitizer names the overflow; without it the page after the memory does.
#if defined(EMULATOR_TEST_ASAN)
constexpr const char* kOverflowReport = "heap-buffer-overflow";
#else
constexpr const char* kOverflowReport = "";
#endif

TEST(OutOfBounds, ReadPastThreadgroupMemoryStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EmulatorRig rig({.host_threads = 1});
            auto out = rig.device->newBufferWithLength(256 * sizeof(uint32_t));
            rig.run({"read_past_threadgroup", {1, 1, 1}, {256, 1, 1}, {{0, out}}, {}, 256 * sizeof(uint32_t)});
        },
        kOverflowReport);
}

TEST(OutOfBounds, ReadPastADeviceBufferStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EmulatorRig rig({.host_threads = 1});
            auto input = rig.buffer(std::vector<uint32_t>(256, 1));
            auto out = rig.device->newBufferWithLength(256 * sizeof(uint32_t));
            rig.run({"read_past_buffer", {1, 1, 1}, {256, 1, 1}, {{0, input}, {1, out}}, {}});
        },
        kOverflowReport);
}

// The same reads within bounds run clean, so the deaths above are the overflow.
TEST(OutOfBounds, InBoundsNeighbourReadsComplete) {
    EmulatorRig rig;
    auto input = rig.buffer(std::vector<uint32_t>(257, 1));
    auto out = rig.device->newBufferWithLength(256 * sizeof(uint32_t));
    auto buffer_read = rig.run({"read_past_buffer", {1, 1, 1}, {256, 1, 1}, {{0, input}, {1, out}}, {}});
    EXPECT_EQ(buffer_read->status(), mtl::CommandBufferStatus::Completed) << error_text(buffer_read);
    auto threadgroup_read =
        rig.run({"read_past_threadgroup", {1, 1, 1}, {255, 1, 1}, {{0, out}}, {}, 256 * sizeof(uint32_t)});
    EXPECT_EQ(threadgroup_read->status(), mtl::CommandBufferStatus::Completed) << error_text(threadgroup_read);
}

} // namespace
} // namespace emulator_test
