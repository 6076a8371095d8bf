#pragma once
// The threads of one emulated threadgroup as cooperative fibers on one host
// thread: a switch costs nanoseconds (Boost.Context's fcontext), where an OS
// thread per GPU thread or glibc's swapcontext would make every barrier slow.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavix::mtl::emu {

class FiberPool {
public:
    using Body = void (*)(void* context, uint32_t index);

    FiberPool();
    ~FiberPool();
    FiberPool(const FiberPool&) = delete;
    FiberPool& operator=(const FiberPool&) = delete;

    // Sets fibers 0 .. count-1 to run body(context, i) from the start.
    void start(uint32_t count, Body body, void* context);
    // Runs the listed fibers one after another, each until it yields or
    // returns. A fiber that yields switches straight to the next one, which
    // halves the switches a round trip through the host would cost.
    void run_in_order(const uint32_t* order, size_t count);
    bool finished(uint32_t index) const { return fibers_[index].finished; }
    // On a fiber: on to the next fiber of the order, or back to the host.
    static void yield();
    // The fiber running on this host thread.
    static uint32_t current();
    // Suspended fibers that will never be resumed leave their stacks reusable.
    void abandon();

private:
    struct Fiber {
        void* context = nullptr;
        void* fake_stack = nullptr;
        bool finished = false;
    };
    char* stack_base(uint32_t index) const;
    static void leave(void** context_slot, void** fake_stack_save);
    void reserve(uint32_t count);

    std::vector<Fiber> fibers_;
    Body body_ = nullptr;
    void* context_ = nullptr;
    char* stacks_ = nullptr;
    size_t stacks_bytes_ = 0;
    uint32_t capacity_ = 0;

    friend struct FiberEntry;
};

} // namespace tavix::mtl::emu
