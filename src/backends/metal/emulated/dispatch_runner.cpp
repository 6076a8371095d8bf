/*
 * Runs one dispatch by handing its threadgroups, in shuffled order, to a set of host threads that
 * includes the caller. Each host thread borrows a reusable worker state from a process-wide pool,
 * takes group numbers from a shared atomic counter and runs each group to its end through the
 * scheduler, which calls back once per thread index. The callback turns that index into the
 * positions a kernel sees and invokes the kernel. The first failure recorded stops further groups
 * from being taken, and its text is returned once the host threads have joined.
 */
#include "backends/metal/emulated/dispatch_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "backends/metal/emulated/exact_memory.hpp"
#include "backends/metal/emulated/threadgroup_scheduler.hpp"

namespace tavix::mtl::emu {

namespace {

// Threadgroup memory starts out as garbage on a GPU; a fixed pattern makes a
// read before any write give a visibly wrong answer.
constexpr unsigned char kUninitialised = 0xA5;

// Shared read-only by the threads of one group. It lives on the stack of run_group, so the
// scheduler must not use it after run returns. The arguments are a copy because threadgroup
// addresses differ between workers.
struct GroupContext {
    const DispatchWork* work;
    KernelArguments arguments;
    uint32_t group[3];
};

void run_thread(void* context, uint32_t index) {
    const GroupContext& g = *static_cast<const GroupContext*>(context);
    const DispatchWork& w = *g.work;
    ThreadPlace p{};
    const uint32_t* size = w.group_size;
    // The index counts along x first, then y, then z. In a group of 4 by 2 by 1, index 5 gives x =
    // 5 % 4 = 1, y = 5 / 4 % 2 = 1 and z = 5 / 8 = 0. The divisions need nonzero group dimensions.
    p.thread_in_group[0] = index % size[0];
    p.thread_in_group[1] = index / size[0] % size[1];
    p.thread_in_group[2] = index / (size[0] * size[1]);
    for (int d = 0; d < 3; ++d) {
        p.group_in_grid[d] = g.group[d];
        p.group_size[d] = size[d];
        p.groups[d] = w.groups[d];
        p.grid_size[d] = w.groups[d] * size[d];
        p.thread_in_grid[d] = g.group[d] * size[d] + p.thread_in_group[d];
    }
    const uint32_t threads = size[0] * size[1] * size[2];
    p.index_in_group = index;
    p.simdgroup = index / kSimdWidth;
    p.lane = index % kSimdWidth;
    p.simd_width = kSimdWidth;
    // Rounds up, so a last simdgroup that is only partly filled still counts.
    p.simdgroups = (threads + kSimdWidth - 1) / kSimdWidth;
    w.kernel->invoke(w.kernel->function, w.bindings.data(), g.arguments, p);
}

// What a host thread needs to run threadgroups: fiber stacks and threadgroup
// memory. Both cost system calls to make, so they outlive a dispatch and go
// to the next one (threadgroup memory when its length is the same).
struct WorkerState {
    ThreadgroupScheduler scheduler;
    std::array<std::unique_ptr<ExactMemory>, kMaxBindings> memory;
};

class WorkerStates {
public:
    std::unique_ptr<WorkerState> take() {
        std::lock_guard lock(mutex_);
        // The pool starts empty and grows only when more workers are active at once than ever
        // before.
        if (free_.empty()) return std::make_unique<WorkerState>();
        std::unique_ptr<WorkerState> state = std::move(free_.back());
        free_.pop_back();
        return state;
    }
    void give_back(std::unique_ptr<WorkerState> state) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(state));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<WorkerState>> free_;
};

WorkerStates& worker_states() {
    static WorkerStates* states = new WorkerStates(); // lives as long as the process
    return *states;
}

class Worker {
public:
    Worker(const DispatchWork& work, uint64_t seed) : work_(work), seed_(seed), state_(worker_states().take()) {}
    ~Worker() { worker_states().give_back(std::move(state_)); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Safe to call repeatedly on one worker, since the group's position, arguments and memory
    // contents are set up anew each time. Returns no value on success.
    std::optional<std::string> run_group(uint32_t linear) {
        GroupContext context{&work_, work_.arguments, {}};
        context.group[0] = linear % work_.groups[0];
        context.group[1] = linear / work_.groups[0] % work_.groups[1];
        context.group[2] = linear / (work_.groups[0] * work_.groups[1]);
        auto& memory = state_->memory;
        for (uint32_t i = 0; i < kMaxBindings; ++i) {
            uint64_t length = work_.threadgroup_lengths[i];
            if (length == 0) continue;
            // Only a block of exactly the wanted length is reused. After a failed allocation the
            // slot stays empty, so a later group tries again.
            if (!memory[i] || memory[i]->length() != length) memory[i] = ExactMemory::allocate(length);
            if (!memory[i]) return "no host memory for " + std::to_string(length) + " bytes of threadgroup memory";
            // Refilled for each group, since a reused block still holds what the previous group
            // wrote.
            std::memset(memory[i]->data(), kUninitialised, length);
            context.arguments.threadgroup[i] = memory[i]->data();
        }
        const uint32_t threads = work_.group_size[0] * work_.group_size[1] * work_.group_size[2];
        // The group's seed depends on the dispatch seed and the group number, not on which host
        // thread picks it up. The multiplier is odd, so different groups of a dispatch get
        // different seeds.
        auto failure =
            state_->scheduler.run(threads, &run_thread, &context, seed_ ^ (uint64_t{linear} * 0x9E3779B97F4A7C15ULL));
        if (failure) {
            return "kernel '" + work_.kernel->name + "', threadgroup (" + std::to_string(context.group[0]) + "," +
                   std::to_string(context.group[1]) + "," + std::to_string(context.group[2]) + "): " + *failure;
        }
        return std::nullopt;
    }

private:
    const DispatchWork& work_;
    uint64_t seed_;
    std::unique_ptr<WorkerState> state_;
};

} // namespace

std::optional<std::string> run_dispatch(const DispatchWork& work, unsigned host_threads, uint64_t seed) {
    const uint64_t total = uint64_t{work.groups[0]} * work.groups[1] * work.groups[2];
    // An empty grid succeeds without running anything. It has to leave here because run_group
    // divides by the group counts.
    if (total == 0) return std::nullopt;
    std::vector<uint32_t> order(total);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));

    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    auto work_loop = [&] {
        Worker worker(work, seed);
        // The failure flag is tested before a number is taken. Each fetch_add hands out a
        // different position, so no group runs twice, and a position at or past the total ends the
        // loop.
        for (uint64_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < total;) {
            auto error = worker.run_group(order[k]);
            if (error) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::move(error);
                failed = true;
            }
        }
    };
    // No more workers than groups, and at least one: 8 host threads with 3 groups give 3 workers,
    // and 0 host threads give 1. The calling thread is one of them, so the loop below starts at 1.
    const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(std::max(1u, host_threads), total));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work_loop);
    work_loop();
    for (auto& t : threads) t.join();
    // Read without the lock, which is fine only because all the other workers have been joined.
    return failure;
}

} // namespace tavix::mtl::emu
