// A program linking the emulated device finds it where it would find the GPU.

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/emulated/emulated_device.hpp"

namespace tavix::mtl {

std::shared_ptr<Device> createSystemDefaultDevice() { return emu::make_emulated_device(); }

const char* deviceImplementation() { return "emulated"; }

} // namespace tavix::mtl
