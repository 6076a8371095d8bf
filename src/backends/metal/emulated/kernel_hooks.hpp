#pragma once
// What a kernel compiled as C++ calls into the emulated device for: the
// points where the threads of a threadgroup or the lanes of a simdgroup meet.

#include <cstdint>

namespace tavix::mtl::emu {

// Where in the kernel source a thread waits: threads of one group must all
// wait at the same place, so the place is part of the wait.
struct SyncSite {
    const char* file;
    unsigned line;
    unsigned column;
};

// One lane's part in a simdgroup function: its argument, a lane or shift
// operand, and where its result goes.
struct SimdSlot {
    alignas(16) unsigned char in[16];
    void* out;
    uint32_t operand;
};

// Computes every active lane's result from the 32 slots of a simdgroup;
// bit i of `active` is lane i.
using SimdCombine = void (*)(SimdSlot* lanes, uint32_t active);

void threadgroup_barrier_at(SyncSite site);
// All active lanes of the caller's simdgroup reach the call, then `combine`
// runs once for them and each returns with its result written.
void simd_exchange_at(SyncSite site, SimdCombine combine, const void* in, unsigned size, void* out, uint32_t operand);

} // namespace tavix::mtl::emu
