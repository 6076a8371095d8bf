/*
 * Runs a threadgroup in rounds: every runnable fiber gets a turn, in shuffled order, until it
 * waits or returns, and then the waiting ones are released. The hooks called by kernels find the
 * scheduler through a thread-local pointer that run sets; they record why the fiber waits and
 * yield. Simdgroup exchanges are settled first, and a barrier is judged only when none is left.
 * All of this happens on one host thread, so the shared vectors need no lock.
 */
#include "backends/metal/emulated/threadgroup_scheduler.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavix::mtl::emu {

namespace {

// Null outside run, where the hooks then return without waiting. One per host thread, so
// threadgroups can run side by side.
thread_local ThreadgroupScheduler* t_scheduler = nullptr;

// Equal file names may sit at different addresses, so the text is compared when the pointers
// differ.
bool same_site(const SyncSite& a, const SyncSite& b) {
    return a.line == b.line && a.column == b.column && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

std::string describe(const SyncSite& site) {
    const char* file = site.file;
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    return std::string(file) + ":" + std::to_string(site.line);
}

// A xorshift generator with a multiplied output. A state of zero would stay zero for good, so it
// must be seeded with something else.
uint64_t next_random(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

} // namespace

void threadgroup_barrier_at(SyncSite site) {
    if (t_scheduler) t_scheduler->wait_at_barrier(site);
}

void simd_exchange_at(SyncSite site, SimdCombine combine, const void* in, unsigned size, void* out, uint32_t operand) {
    if (t_scheduler) t_scheduler->wait_at_simd(site, combine, in, size, out, operand);
}

void ThreadgroupScheduler::wait_at_barrier(SyncSite site) {
    // The reference outlives the yield because threads_ is not resized while fibers run.
    Thread& self = threads_[FiberPool::current()];
    self.state = State::AtBarrier;
    self.site = site;
    FiberPool::yield();
}

void ThreadgroupScheduler::wait_at_simd(SyncSite site, SimdCombine combine, const void* in, unsigned size, void* out,
                                        uint32_t operand) {
    uint32_t index = FiberPool::current();
    Thread& self = threads_[index];
    self.state = State::AtSimd;
    self.site = site;
    self.combine = combine;
    SimdSlot& slot = slots_[index];
    // A barrier passes a null input with size 0, so the copy is skipped.
    if (size) std::memcpy(slot.in, in, size);
    slot.out = out;
    slot.operand = operand;
    // When this returns, the combine has already written through out.
    FiberPool::yield();
}

std::optional<std::string> ThreadgroupScheduler::run(uint32_t threads, FiberPool::Body body, void* context,
                                                     uint64_t seed) {
    threads_.assign(threads, Thread{});
    // Whole simdgroups of slots, so that a combine may read all 32 lanes.
    slots_.assign((threads + kSimdWidth - 1) / kSimdWidth * kSimdWidth, SimdSlot{});
    // Forces a non-zero state; seeds 6 and 7 therefore give the same order.
    rng_ = seed | 1;
    fibers_.start(threads, body, context);
    runnable_.resize(threads);
    for (uint32_t i = 0; i < threads; ++i) runnable_[i] = i;

    // The previous pointer is put back at the end, so a run started inside another leaves the
    // outer one in place.
    ThreadgroupScheduler* outer = std::exchange(t_scheduler, this);
    std::optional<std::string> failure;
    while (true) {
        for (size_t i = runnable_.size(); i > 1; --i) {
            // The high half of the product scales a 64-bit random number to 0 .. i-1: with i = 4,
            // a draw of 2^63 picks 2.
            size_t pick = static_cast<size_t>((static_cast<unsigned __int128>(next_random(rng_)) * i) >> 64);
            std::swap(runnable_[i - 1], runnable_[pick]);
        }
        for (uint32_t index : runnable_) threads_[index].state = State::Runnable;
        fibers_.run_in_order(runnable_.data(), runnable_.size());
        for (uint32_t index : runnable_)
            if (fibers_.finished(index)) threads_[index].state = State::Finished;
        runnable_.clear();
        // release_barrier takes any unfinished thread for one at a barrier, which holds only once
        // no simdgroup waiter is left.
        if (resolve_simdgroups()) continue;
        failure = release_barrier();
        if (failure || runnable_.empty()) break;
    }
    t_scheduler = outer;
    // Some fibers are still suspended inside the kernel at this point.
    if (failure) fibers_.abandon();
    return failure;
}

// Every lane is now waiting or has returned: lanes waiting at the same simdgroup
// function are its active lanes; the others took another path.
bool ThreadgroupScheduler::resolve_simdgroups() {
    uint32_t count = static_cast<uint32_t>(threads_.size());
    for (uint32_t base = 0; base < count; base += kSimdWidth) {
        // The last simdgroup may be short: with 40 threads, the one at base 32 has 8 lanes.
        uint32_t lanes = std::min(kSimdWidth, count - base);
        uint32_t pending = 0;
        for (uint32_t lane = 0; lane < lanes; ++lane)
            if (threads_[base + lane].state == State::AtSimd) pending |= 1u << lane;
        // Each pass serves the lanes that wait where the lowest pending one does, and clears at
        // least that lane, so the loop ends. Lanes 0 and 1 at one call and lane 2 at another give
        // two combines, with masks 3 and 4.
        while (pending) {
            const Thread& first = threads_[base + __builtin_ctz(pending)];
            uint32_t active = 0;
            for (uint32_t lane = 0; lane < lanes; ++lane) {
                const Thread& t = threads_[base + lane];
                if ((pending >> lane & 1u) && t.combine == first.combine && same_site(t.site, first.site))
                    active |= 1u << lane;
            }
            first.combine(&slots_[base], active);
            pending &= ~active;
            for (uint32_t lane = 0; lane < lanes; ++lane)
                if (active >> lane & 1u) runnable_.push_back(base + lane);
        }
    }
    return !runnable_.empty();
}

std::optional<std::string> ThreadgroupScheduler::release_barrier() {
    const Thread* waiting = nullptr;
    uint32_t waiters = 0, finished = 0;
    for (const Thread& t : threads_) {
        if (t.state == State::Finished) {
            ++finished;
            continue;
        }
        if (waiting && !same_site(t.site, waiting->site)) {
            return "threads of one threadgroup wait at different threadgroup_barrier calls (" +
                   describe(waiting->site) + " and " + describe(t.site) + ")";
        }
        waiting = &t;
        ++waiters;
    }
    // Everyone has returned; runnable_ stays empty, which ends run without an error.
    if (waiters == 0) return std::nullopt;
    if (finished > 0) {
        return "threadgroup_barrier at " + describe(waiting->site) + " is not reached by every thread: " +
               std::to_string(finished) + " of " + std::to_string(threads_.size()) +
               " threads returned while the others wait";
    }
    for (uint32_t i = 0; i < threads_.size(); ++i) runnable_.push_back(i);
    return std::nullopt;
}

} // namespace tavix::mtl::emu
