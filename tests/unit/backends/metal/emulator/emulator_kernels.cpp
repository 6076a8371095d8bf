// The test kernels compiled as C++ and registered with the emulated device,
// which binds them when their source text is compiled at run time.

#include "backends/metal/emulated/kernel_registry.hpp"

#include <metal_stdlib>
namespace emulator_samples {
#include "emulated_msl/emulator_samples.metal"
}
namespace emulator_faults {
#include "emulated_msl/emulator_faults.metal"
}
#include "backends/metal/emulated/msl_compat_end.hpp"

namespace {

using tavix::mtl::emu::KernelRegistration;

const KernelRegistration kSamples[] = {
    {"block_sums", &emulator_samples::block_sums},
    {"count_multiples_of_three", &emulator_samples::count_multiples_of_three},
    {"simd_answers", &emulator_samples::simd_answers},
    {"grid_positions", &emulator_samples::grid_positions},
};

const KernelRegistration kFaults[] = {
    {"sum_missing_barrier", &emulator_faults::sum_missing_barrier},
    {"return_before_barrier", &emulator_faults::return_before_barrier},
    {"barrier_per_branch", &emulator_faults::barrier_per_branch},
    {"read_past_threadgroup", &emulator_faults::read_past_threadgroup},
    {"read_past_buffer", &emulator_faults::read_past_buffer},
};

} // namespace
