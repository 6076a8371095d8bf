#pragma once
// Kernels compiled into the program as C++, by function name, and how one
// GPU thread calls one: each parameter is bound, as its declaration in the
// Metal source says, to a buffer, to threadgroup memory or to a built-in.
//
// A translation unit compiles a .metal file (the copy that the CMake function
// tavix_emulated_metal makes of it) and registers its kernels:
//
//     #include "backends/metal/emulated/kernel_registry.hpp"
//     #include <metal_stdlib>
//     namespace sum_kernels {
//     #include "emulated_msl/sum.metal"
//     }
//     #include "backends/metal/emulated/msl_compat_end.hpp"
//     static const tavix::mtl::emu::KernelRegistration kernels[] = {
//         {"sum_u32", &sum_kernels::sum_u32},
//     };
//
// Registration runs at static initialisation, so the unit must be linked in
// as an object, not picked from an archive.

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/metal/emulated/kernel_signature.hpp"

namespace tavix::mtl::emu {

inline constexpr uint32_t kMaxBindings = 31;

// Where one thread stands in the dispatch, as the built-ins give it.
struct ThreadPlace {
    uint32_t thread_in_grid[3];
    uint32_t group_in_grid[3];
    uint32_t thread_in_group[3];
    uint32_t group_size[3];
    uint32_t groups[3];
    uint32_t grid_size[3];
    uint32_t index_in_group;
    uint32_t simdgroup;
    uint32_t lane;
    uint32_t simd_width;
    uint32_t simdgroups;
};

// What the encoder bound, resolved to addresses for one dispatch.
struct KernelArguments {
    std::array<void*, kMaxBindings> buffers{};
    std::array<void*, kMaxBindings> threadgroup{};
};

// A parameter as the C++ signature has it.
enum class ParameterShape : uint8_t { Pointer, Reference, Scalar, Vector };

struct CompiledKernel {
    using Erased = void (*)();
    using Invoke = void (*)(Erased function, const ParameterBinding* bindings, const KernelArguments& arguments,
                            const ThreadPlace& place);
    std::string name;
    std::vector<ParameterShape> shapes;
    Erased function = nullptr;
    Invoke invoke = nullptr;
};

void register_kernel(CompiledKernel kernel);
// Null when no unit compiled a kernel of that name; throws when two did.
const CompiledKernel* find_kernel(const std::string& name);

namespace binding_detail {

const uint32_t* builtin_components(Builtin builtin, const ThreadPlace& place);

template <class Arg> constexpr ParameterShape shape_of() {
    if constexpr (std::is_pointer_v<Arg>) return ParameterShape::Pointer;
    else if constexpr (std::is_lvalue_reference_v<Arg>) return ParameterShape::Reference;
    else if constexpr (std::is_arithmetic_v<Arg>) return ParameterShape::Scalar;
    else return ParameterShape::Vector;
}

// C-style casts, so that clang's address spaces convert as well.
template <class Arg> Arg bind(const ParameterBinding& b, const KernelArguments& arguments, const ThreadPlace& place) {
    if constexpr (std::is_pointer_v<Arg>) {
        void* address = b.kind == ParameterBinding::Kind::Buffer ? arguments.buffers[b.index]
                                                                  : arguments.threadgroup[b.index];
        return (Arg)address;
    } else if constexpr (std::is_lvalue_reference_v<Arg>) {
        using Pointer = std::remove_reference_t<Arg>*;
        return *(Pointer)arguments.buffers[b.index];
    } else {
        const uint32_t* v = builtin_components(b.builtin, place);
        if constexpr (std::is_arithmetic_v<Arg>) {
            return static_cast<Arg>(v[0]);
        } else {
            Arg vector{};
            using Component = std::remove_cvref_t<decltype(vector.x)>;
            vector.x = static_cast<Component>(v[0]);
            if constexpr (requires { vector.y; }) vector.y = static_cast<Component>(v[1]);
            if constexpr (requires { vector.z; }) vector.z = static_cast<Component>(v[2]);
            return vector;
        }
    }
}

template <class... Args, size_t... I>
void call(void (*function)(Args...), const ParameterBinding* bindings, const KernelArguments& arguments,
          const ThreadPlace& place, std::index_sequence<I...>) {
    function(bind<Args>(bindings[I], arguments, place)...);
}

template <class... Args>
void invoke(CompiledKernel::Erased function, const ParameterBinding* bindings, const KernelArguments& arguments,
            const ThreadPlace& place) {
    call(reinterpret_cast<void (*)(Args...)>(function), bindings, arguments, place, std::index_sequence_for<Args...>{});
}

} // namespace binding_detail

struct KernelRegistration {
    template <class... Args> KernelRegistration(const char* name, void (*function)(Args...)) {
        register_kernel(CompiledKernel{name,
                                       {binding_detail::shape_of<Args>()...},
                                       reinterpret_cast<CompiledKernel::Erased>(function),
                                       &binding_detail::invoke<Args...>});
    }
};

} // namespace tavix::mtl::emu
