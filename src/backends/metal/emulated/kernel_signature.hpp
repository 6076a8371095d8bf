#pragma once
// Reads the kernel declarations out of Metal source text: the emulated
// device's "compiler" binds each kernel's parameters by the attributes written
// there ([[buffer(n)]], [[threadgroup(n)]], the built-ins), which C++ ignores.

#include <cstdint>
#include <string>
#include <vector>

namespace tavix::mtl::emu {

enum class Builtin : uint8_t {
    thread_position_in_grid,
    threadgroup_position_in_grid,
    thread_position_in_threadgroup,
    threads_per_threadgroup,
    threadgroups_per_grid,
    threads_per_grid,
    thread_index_in_threadgroup,
    simdgroup_index_in_threadgroup,
    thread_index_in_simdgroup,
    threads_per_simdgroup,
    simdgroups_per_threadgroup,
};

struct ParameterBinding {
    enum class Kind : uint8_t { Buffer, Threadgroup, BuiltinValue };
    Kind kind = Kind::Buffer;
    uint32_t index = 0;
    Builtin builtin = Builtin::thread_position_in_grid;
    // Only the three-component built-ins may be taken as vectors.
    bool scalar_only() const;
};

struct KernelDeclaration {
    std::string name;
    std::vector<ParameterBinding> parameters;
};

// Throws std::runtime_error, worded like a compiler's report, for a kernel
// parameter without a binding, an unknown attribute, an address space that
// does not fit its binding, or a threadgroup variable declared in a function
// (the emulator gives threadgroup memory only through [[threadgroup(n)]]).
std::vector<KernelDeclaration> parse_kernel_declarations(const std::string& source);

} // namespace tavix::mtl::emu
