// The emulated device behaves as the interface promises where the backend
// relies on it: exact buffers and their accounting, refusals as null, the
// no-copy wrap's alignment, compile failures with a text, encoding mistakes
// failing the command buffer instead of the program, and the Mac's own ways
// of failing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator_rig.hpp"

namespace emulator_test {
namespace {

// Exercises an emulated Metal device through its buffers, its compiler and its command buffers,
// checking both the accepted case and the refusal next to it. Tests create the device directly or
// use a rig that also supplies a queue, a library and pipelines. Work is encoded, committed and
// waited for, and only then are the status, error text and shared output memory read. Compile
// errors and encoding mistakes are each driven by a table through one test body. The limits
// checked first, such as 32768 bytes of threadgroup memory, return in the later fault cases.
TEST(EmulatedDevice, NamesItselfEmulatedWhereverItIsFound) {
    for (const auto& device : {mtl::createSystemDefaultDevice(), tavix::mtl::emu::make_emulated_device()}) {
        ASSERT_TRUE(device);
        EXPECT_NE(device->name().find("Emulated"), std::string::npos) << device->name();
        EXPECT_TRUE(device->supportsFamily(1007));
        EXPECT_FALSE(device->supportsFamily(1009));
        EXPECT_EQ(device->maxThreadgroupMemoryLength(), 32768u);
        EXPECT_GT(device->recommendedMaxWorkingSetSize(), 0u);
    }
}

TEST(EmulatedDevice, BuffersAreAccountedAndRefusedAboveTheConfiguredSize) {
    // The limit is inclusive: 1000 bytes are granted below and 1001 are refused.
    auto device = tavix::mtl::emu::make_emulated_device({.refuse_buffers_above = 1000});
    // Accounting is checked relative to this reading, so the test does not assume that a new
    // device starts at zero.
    const uint64_t before = device->currentAllocatedSize();
    {
        auto exact = device->newBufferWithLength(1000);
        ASSERT_TRUE(exact);
        EXPECT_EQ(exact->length(), 1000u);
        const std::vector<char> zeros(1000, 0);
        // New memory must show the 0xA5 fill pattern, so a kernel that relies on zeroed buffers
        // shows up here.
        EXPECT_EQ(std::memcmp(exact->contents(), std::vector<char>(1000, '\xA5').data(), 1000), 0) << "not cleared";
        const char text[] = "shared storage";
        // The size includes the terminating zero, 15 bytes in all, so the total must rise by
        // exactly 1015 with no rounding.
        auto copy = device->newBufferWithBytes(text, sizeof text);
        ASSERT_TRUE(copy);
        EXPECT_STREQ(static_cast<const char*>(copy->contents()), text);
        EXPECT_EQ(device->currentAllocatedSize(), before + 1000 + sizeof text);
        EXPECT_FALSE(device->newBufferWithLength(1001));
        EXPECT_FALSE(device->newBufferWithBytes(zeros.data(), 1001));
    }
    // Both buffers were released at the end of the scope, and the refused requests must have left
    // nothing on the account.
    EXPECT_EQ(device->currentAllocatedSize(), before);
}

TEST(EmulatedDevice, NoCopyWrapTakesOnly16KiBAlignedWholePages) {
    auto device = tavix::mtl::emu::make_emulated_device();
    const uint64_t page = mtl::kNoCopyAlignment;
    // The host memory is declared before the wrapping buffer, so it is destroyed after it. Memory
    // from aligned_alloc has to go back through free.
    std::unique_ptr<char, decltype(&std::free)> host(static_cast<char*>(std::aligned_alloc(page, 4 * page)), &std::free);
    auto wrapped = device->newBufferWithBytesNoCopy(host.get(), 2 * page);
    ASSERT_TRUE(wrapped);
    // The same address proves that the memory was wrapped and not copied.
    EXPECT_EQ(wrapped->contents(), host.get());
    EXPECT_EQ(wrapped->length(), 2 * page);
    // Only the address is wrong here, as the length is a whole page; the next check has a good
    // address and a bad length.
    EXPECT_FALSE(device->newBufferWithBytesNoCopy(host.get() + 64, page)) << "misaligned address";
    EXPECT_FALSE(device->newBufferWithBytesNoCopy(host.get(), page + 4096)) << "length not a multiple";
}

// The message is a fragment that must occur somewhere in the compiler's error text, not the whole
// text.
struct CompileFailure {
    const char* source;
    const char* message;
};

class CompileFailures : public ::testing::TestWithParam<CompileFailure> {};

TEST_P(CompileFailures, ReturnNullWithTheReason) {
    auto device = tavix::mtl::emu::make_emulated_device();
    std::optional<mtl::Error> error;
    EXPECT_FALSE(device->newLibraryWithSource(GetParam().source, {}, &error));
    // Asserted before the error is read, so a compiler that fails without giving a reason ends the
    // test here.
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find(GetParam().message), std::string::npos) << error->localizedDescription;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CompileFailures,
    ::testing::Values(
        CompileFailure{"kernel void never_compiled(device uint* a [[buffer(0)]]) {}", "is not compiled into"},
        CompileFailure{"kernel void grid_positions(device uint* out [[buffer(0)]]) {}",
                       "has 1 parameters in the source but 3 as compiled"},
        CompileFailure{"kernel void grid_positions(device uint* out [[buffer(0)]], device uint* p [[buffer(1)]],\n"
                       "  uint2 grid [[threads_per_grid]]) {}",
                       "parameter 2 of kernel 'grid_positions' is compiled as a vector"},
        CompileFailure{"\n\nkernel void grid_positions(device uint* out) {}",
                       "program_source:3: error: parameter 1 of kernel 'grid_positions' has no"},
        CompileFailure{"kernel void k(device uint* out [[buffer(0)]]) { threadgroup uint s[32]; out[0] = s[0]; }",
                       "threadgroup variables declared in a function are not supported"}));

TEST(EmulatedDevice, LibraryGivesItsFunctionsByNameAndNullForOthers) {
    EmulatorRig rig;
    ASSERT_TRUE(rig.library);
    auto function = rig.library->newFunctionWithName("block_sums");
    ASSERT_TRUE(function);
    EXPECT_EQ(function->name(), "block_sums");
    EXPECT_FALSE(rig.library->newFunctionWithName("sum_i64"));
    auto pipeline = rig.device->newComputePipelineStateWithFunction(function, nullptr);
    ASSERT_TRUE(pipeline);
    // This is the ceiling that the fault case with 1025 threads exceeds by one.
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
}

// Where a Mac differs from a friendly device, the emulated one does as the
// Mac: new buffers are not cleared, a command buffer can fail part way (the
// dispatches before the failure have run, the rest have not), memory can run
// out, and an encoder released unended stops the process.
TEST(EmulatedDevice, FailsAsAMacDoes) {
    EmulatorRig rig;

    // With an input of all ones, a block's sum equals the number of elements added, so 256 threads
    // give 256.
    std::vector<uint32_t> input(1024, 1);
    auto in = rig.buffer(input);
    std::vector<std::shared_ptr<mtl::Buffer>> out;
    // Records three dispatches of one kernel in a single command buffer, each writing to its own
    // new buffer, then waits for the end. Every call replaces the outputs in out, so the first
    // run's results must be checked before the second.
    auto encode = [&] {
        auto commands = rig.queue->commandBuffer();
        auto encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(rig.pipeline("block_sums"));
        encoder->setBuffer(in, 0, 0);
        const uint32_t n = 1024;
        encoder->setBytes(&n, 4, 2);
        // The length must be a multiple of 16, and 1056 is 66 times 16.
        encoder->setThreadgroupMemoryLength(1056, 0);
        out.clear();
        for (int i = 0; i < 3; ++i) {
            // A new buffer for each dispatch keeps its fill pattern until a kernel writes to it,
            // which shows which dispatches ran.
            out.push_back(rig.device->newBufferWithLength(8));
            encoder->setBuffer(out.back(), 0, 1);
            encoder->dispatchThreadgroups({1, 1, 1}, {256, 1, 1});
        }
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        return commands;
    };
    const uint64_t before = mtl::emu::dispatches_seen(*rig.device);
    // The position counts from now, so the second dispatch of the next command buffer fails, while
    // the error text gives the device's running number, before + 2.
    mtl::emu::inject_dispatch_failure(*rig.device, 2);
    auto failed = encode();
    EXPECT_EQ(failed->status(), mtl::CommandBufferStatus::Error);
    EXPECT_EQ(error_text(failed), "emulated device: failure injected at dispatch " + std::to_string(before + 2) +
                                      " (kernel 'block_sums')");
    EXPECT_EQ(contents<uint32_t>(out[0])[0], 256u);
    // The failing dispatch itself must write nothing, just like the one after it.
    EXPECT_EQ(contents<uint32_t>(out[1])[0], 0xA5A5A5A5u);
    EXPECT_EQ(contents<uint32_t>(out[2])[0], 0xA5A5A5A5u);
    // The failed dispatch is counted, but the third was never reached.
    EXPECT_EQ(mtl::emu::dispatches_seen(*rig.device), before + 2);
    // The injected failure applies once, so the same work on the same device must now complete.
    auto next = encode();
    EXPECT_EQ(next->status(), mtl::CommandBufferStatus::Completed);
    EXPECT_EQ(contents<uint32_t>(out[2])[0], 256u);

    // Both ways of creating a buffer share the count: the first succeeds, the second fails
    // although it is another call, and the third succeeds again.
    mtl::emu::inject_allocation_failure(*rig.device, 2);
    EXPECT_NE(rig.device->newBufferWithLength(8), nullptr);
    EXPECT_EQ(rig.device->newBufferWithBytes(input.data(), 8), nullptr);
    EXPECT_NE(rig.device->newBufferWithLength(8), nullptr);

    std::optional<mtl::Error> error;
    // A device limited to language version 3.1 must refuse the same source at 3.2 and accept it at
    // 3.1.
    mtl::emu::EmulatedDeviceOptions sonoma;
    sonoma.newest_language = {3, 1};
    auto older = mtl::emu::make_emulated_device(sonoma);
    EXPECT_EQ(older->newLibraryWithSource(kernel_source("emulator_samples.metal"),
                                          mtl::CompileOptions{mtl::LanguageVersion{3, 2}}, &error),
              nullptr);
    EXPECT_EQ(error ? error->localizedDescription : "",
              "Metal Shading Language 3.2 is not available on this OS (newest 3.1)");
    EXPECT_NE(older->newLibraryWithSource(kernel_source("emulator_samples.metal"),
                                          mtl::CompileOptions{mtl::LanguageVersion{3, 1}}, &error),
              nullptr);

    // The device's threads are running: the death test re-executes itself.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The encoder goes out of scope without endEncoding, which ends the process, so the block runs
    // in a child process and its error output is matched.
    EXPECT_DEATH(
        {
            auto commands = rig.queue->commandBuffer();
            auto encoder = commands->computeCommandEncoder();
            encoder->setComputePipelineState(rig.pipeline("block_sums"));
        },
        "released without endEncoding");
}

// Describes one dispatch with a single mistake; name becomes the test's suffix, so it may hold
// only letters, digits and underscores.
struct EncodingFault {
    const char* name;
    uint32_t threads;
    uint64_t threadgroup_bytes;
    bool bind_output;
    const char* message;
};

class EncodingFaults : public ::testing::TestWithParam<EncodingFault> {};

TEST_P(EncodingFaults, FailTheCommandBufferWithAText) {
    const EncodingFault f = GetParam();
    EmulatorRig rig;
    std::vector<uint32_t> input(1024, 1);
    Dispatch d{"block_sums", {1, 1, 1}, {f.threads, 1, 1}, {{0, rig.buffer(input)}}, {{2, 1024}}, f.threadgroup_bytes};
    // The output belongs at index 1; leaving it out produces the unbound buffer case.
    if (f.bind_output) d.buffers.emplace_back(1, rig.device->newBufferWithLength(8));
    auto commands = rig.run(d);
    EXPECT_EQ(commands->status(), mtl::CommandBufferStatus::Error);
    EXPECT_NE(error_text(commands).find(f.message), std::string::npos) << error_text(commands);
}

// Each case breaks one rule and keeps the others, so the expected message can have only one cause.
// For example, 32784 is 16 above the device limit yet still a multiple of 16, while 1000 is well
// below the limit but not a multiple.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, EncodingFaults,
    ::testing::Values(EncodingFault{"unbound_buffer", 256, 1056, false, "nothing is bound at buffer index 1"},
                      EncodingFault{"too_many_threads", 1025, 4240, true, "is not within 1 to 1024 threads"},
                      EncodingFault{"no_threadgroup_memory", 256, 0, true, "no threadgroup memory length is set"},
                      EncodingFault{"threadgroup_memory_above_device", 256, 32784, true, "exceed the device's 32768"},
                      EncodingFault{"threadgroup_length_not_16_multiple", 256, 1000, true, "not a multiple of 16"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace emulator_test
