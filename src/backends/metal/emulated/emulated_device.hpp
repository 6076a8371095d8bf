#pragma once
// The emulated Apple GPU: the device interface over the CPU, for tests. It
// runs the kernels that were compiled into the program from their .metal
// sources, and always names itself as emulated.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/metal/device/metal_device.hpp"

namespace tavix::mtl::emu {

struct EmulatedDeviceOptions {
    std::string name = "Emulated Apple GPU (tavix test device)";
    // MTLGPUFamily values the device claims (Apple7, Common1 to 3, Metal3).
    std::vector<int64_t> families = {1007, 3001, 3002, 3003, 5001};
    uint64_t max_threadgroup_memory = 32768;
    uint64_t max_threads_per_threadgroup = 1024;
    uint64_t recommended_working_set = uint64_t{8} << 30;
    // Buffers longer than this are refused (null), as a full GPU would; 0: never.
    uint64_t refuse_buffers_above = 0;
    // Host threads running threadgroups; 0: the machine's, at least 2.
    unsigned host_threads = 0;
    // Seeds the order of threadgroups and of threads between meeting points.
    uint64_t schedule_seed = 0x7A51C0DE;
    // The newest Metal Shading Language the emulated macOS offers (15: 3.2,
    // 14: 3.1, 13: 3.0); a library asking for a newer one does not compile.
    LanguageVersion newest_language = {3, 2};
};

std::shared_ptr<Device> make_emulated_device(EmulatedDeviceOptions options = {});

// Makes the nth dispatch that `device` (an emulated device) runs from now
// fail its command buffer, as a fault, a time-out or running out of memory
// does on a Mac: the dispatches before it have run, it and the rest of its
// command buffer have not, and the status reads Error with a text naming
// the injection. 1 is the next dispatch; 0 cancels.
void inject_dispatch_failure(Device& device, uint64_t nth);
// Dispatches `device` has run or failed so far, to find how many a call makes.
uint64_t dispatches_seen(const Device& device);
// Makes the nth buffer `device` is asked for from now come back null, as
// Metal's does when the GPU's memory is full. 1 is the next; 0 cancels.
void inject_allocation_failure(Device& device, uint64_t nth);
// Buffers `device` has been asked for so far.
uint64_t allocations_seen(const Device& device);

// What every emulated device of the process has run: dispatches, their
// threadgroups, and the bytes of the buffers bound to them (from the bound
// offset to the end: an upper bound of what the kernels read and write). The
// benchmark turns these into a model of a real GPU's time.
struct DeviceWork {
    uint64_t command_buffers = 0;
    uint64_t dispatches = 0;
    uint64_t threadgroups = 0;
    uint64_t bound_bytes = 0;
};
DeviceWork device_work();

} // namespace tavix::mtl::emu
