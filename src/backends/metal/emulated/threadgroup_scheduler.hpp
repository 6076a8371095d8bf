#pragma once
// Runs the threads of one threadgroup to completion as fibers, meeting at
// threadgroup_barrier and at simdgroup functions as a GPU's threads do, and
// reporting a barrier that not every thread reaches instead of hanging.
//
// Threads run in a seeded shuffled order between meeting points, so that a
// kernel reading another thread's threadgroup memory without a barrier reads
// it before it was written, reproducibly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/metal/emulated/fiber_pool.hpp"
#include "backends/metal/emulated/kernel_hooks.hpp"

namespace tavix::mtl::emu {

inline constexpr uint32_t kSimdWidth = 32;

class ThreadgroupScheduler {
public:
    // The error text when the threads did not all meet at their barriers.
    std::optional<std::string> run(uint32_t threads, FiberPool::Body body, void* context, uint64_t seed);

    // Called from the hooks on a fiber of this host thread.
    void wait_at_barrier(SyncSite site);
    void wait_at_simd(SyncSite site, SimdCombine combine, const void* in, unsigned size, void* out, uint32_t operand);

private:
    enum class State : uint8_t { Runnable, AtBarrier, AtSimd, Finished };
    struct Thread {
        State state = State::Runnable;
        SyncSite site{};
        SimdCombine combine = nullptr;
    };
    bool resolve_simdgroups();
    std::optional<std::string> release_barrier();

    FiberPool fibers_;
    std::vector<Thread> threads_;
    std::vector<SimdSlot> slots_;
    std::vector<uint32_t> runnable_;
    uint64_t rng_ = 0;
};

} // namespace tavix::mtl::emu
