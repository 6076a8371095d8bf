#include "backends/metal/emulated/fiber_pool.hpp"

#include <sys/mman.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_FIBERS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_FIBERS_UNDER_ASAN 1
#endif
#endif

#if defined(TAVIX_FIBERS_UNDER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tavix::mtl::emu {

namespace fc = boost::context::detail;

namespace {

// Kernels are small, and a thousand stacks visited in turn at every barrier
// should stay in cache; the sanitizer's red zones make frames several times
// larger. The guard page below each stack stops a kernel that overflows it.
#if defined(TAVIX_FIBERS_UNDER_ASAN)
constexpr size_t kStackBytes = 256 * 1024;
#else
constexpr size_t kStackBytes = 32 * 1024;
#endif
constexpr size_t kGuardBytes = 4096;

// The host thread's part: the order being run and how to get back.
struct HostThread {
    FiberPool* pool = nullptr;
    const uint32_t* order = nullptr;
    size_t count = 0;
    size_t position = 0;
    fc::fcontext_t host = nullptr;
    const void* host_stack = nullptr;
    size_t host_stack_bytes = 0;
    bool from_host = false;
};
thread_local HostThread t_host;

// The sanitizer must know which stack is live, or it reports the switch.
inline void before_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                          [[maybe_unused]] size_t size) {
#if defined(TAVIX_FIBERS_UNDER_ASAN)
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}
inline void after_switch([[maybe_unused]] void* fake_stack_save, [[maybe_unused]] const void** bottom_old,
                         [[maybe_unused]] size_t* size_old) {
#if defined(TAVIX_FIBERS_UNDER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#endif
}

// Every jump hands over the slot where the side it left keeps its context.
inline void keep_departed(fc::transfer_t transfer) {
    if (transfer.data) *static_cast<fc::fcontext_t*>(transfer.data) = transfer.fctx;
}

// On a fiber that has just been switched to. Out of line, so that its
// addressable locals live in a frame of their own that returns: the frames
// that switch away for good must carry no red zones.
[[gnu::noinline]] void arrive_on_fiber(fc::transfer_t transfer, void* fake_stack) {
    const void* from_stack = nullptr;
    size_t from_bytes = 0;
    after_switch(fake_stack, &from_stack, &from_bytes);
    if (t_host.from_host) {
        t_host.host_stack = from_stack;
        t_host.host_stack_bytes = from_bytes;
    }
    keep_departed(transfer);
}

// Cheaper than __asan_handle_no_return, which asks the kernel for the
// signal stack on every call.
[[gnu::noinline]] void clear_red_zones_above_here([[maybe_unused]] char* stack_top) {
#if defined(TAVIX_FIBERS_UNDER_ASAN)
    // The frame address, not a local's: with fake stacks a local lives on the heap.
    char* here = static_cast<char*>(__builtin_frame_address(0));
    ASAN_UNPOISON_MEMORY_REGION(here, static_cast<size_t>(stack_top - here));
#endif
}

} // namespace

struct FiberEntry {
    static void run(fc::transfer_t transfer) noexcept {
        arrive_on_fiber(transfer, nullptr);
        FiberPool* pool = t_host.pool;
        uint32_t index = FiberPool::current();
        pool->body_(pool->context_, index);
        pool->fibers_[index].finished = true;
        // This frame is never unwound: clear its red zones, or the next fiber
        // started on this stack trips over them.
        clear_red_zones_above_here(pool->stack_base(index) + kStackBytes);
        // A fiber that has returned keeps no context and no fake stack.
        FiberPool::leave(nullptr, nullptr);
        std::abort(); // never resumed after returning
    }
};

FiberPool::FiberPool() = default;

FiberPool::~FiberPool() {
    if (stacks_) {
        abandon();
        munmap(stacks_, stacks_bytes_);
    }
}

char* FiberPool::stack_base(uint32_t index) const { return stacks_ + static_cast<size_t>(index) * kStackBytes; }

void FiberPool::reserve(uint32_t count) {
    if (count <= capacity_) return;
    if (stacks_) {
        abandon();
        munmap(stacks_, stacks_bytes_);
        stacks_ = nullptr;
    }
    size_t bytes = static_cast<size_t>(count) * kStackBytes;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    stacks_ = static_cast<char*>(memory);
    stacks_bytes_ = bytes;
    capacity_ = count;
    // A kernel that overflows its stack faults instead of writing into the next one.
    for (uint32_t i = 0; i < count; ++i) mprotect(stack_base(i), kGuardBytes, PROT_NONE);
}

void FiberPool::start(uint32_t count, Body body, void* context) {
    reserve(count);
    body_ = body;
    context_ = context;
    fibers_.assign(count, Fiber{});
    for (uint32_t i = 0; i < count; ++i) {
        char* top = stack_base(i) + kStackBytes;
        fibers_[i].context = fc::make_fcontext(top, kStackBytes - kGuardBytes, &FiberEntry::run);
    }
}

void FiberPool::run_in_order(const uint32_t* order, size_t count) {
    if (count == 0) return;
    t_host.pool = this;
    t_host.order = order;
    t_host.count = count;
    t_host.position = 0;
    t_host.from_host = true;
    void* fake_stack = nullptr;
    before_switch(&fake_stack, stack_base(order[0]) + kGuardBytes, kStackBytes - kGuardBytes);
    fc::transfer_t back = fc::jump_fcontext(fibers_[order[0]].context, &t_host.host);
    after_switch(fake_stack, nullptr, nullptr);
    keep_departed(back);
}

void FiberPool::leave(void** context_slot, void** fake_stack_save) {
    FiberPool* pool = t_host.pool;
    size_t next = ++t_host.position;
    fc::fcontext_t target = t_host.host;
    const void* stack = t_host.host_stack;
    size_t bytes = t_host.host_stack_bytes;
    if (next < t_host.count) {
        uint32_t index = t_host.order[next];
        target = pool->fibers_[index].context;
        stack = pool->stack_base(index) + kGuardBytes;
        bytes = kStackBytes - kGuardBytes;
    }
    t_host.from_host = false;
    before_switch(fake_stack_save, stack, bytes);
    fc::transfer_t arrived = fc::jump_fcontext(target, context_slot);
    arrive_on_fiber(arrived, fake_stack_save ? *fake_stack_save : nullptr);
}

void FiberPool::yield() {
    Fiber& fiber = t_host.pool->fibers_[current()];
    leave(&fiber.context, &fiber.fake_stack);
}

uint32_t FiberPool::current() { return t_host.order[t_host.position]; }

void FiberPool::abandon() {
#if defined(TAVIX_FIBERS_UNDER_ASAN)
    // Frames that never returned leave their red zones poisoned.
    if (stacks_) {
        for (uint32_t i = 0; i < capacity_; ++i)
            ASAN_UNPOISON_MEMORY_REGION(stack_base(i) + kGuardBytes, kStackBytes - kGuardBytes);
    }
#endif
    fibers_.clear();
}

} // namespace tavix::mtl::emu
