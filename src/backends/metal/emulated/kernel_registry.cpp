/*
 * Holds one process-wide table of kernels by name, filled by register_kernel and searched by
 * find_kernel under the same mutex, and finds the numbers behind a built-in for bind. A name
 * registered twice is merely counted at first; the lookup of that name is what throws.
 */
#include "backends/metal/emulated/kernel_registry.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace tavix::mtl::emu {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, CompiledKernel> kernels;
    std::map<std::string, int> duplicates;
};

// Built on first use: registrations run during static initialisation.
Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

void register_kernel(CompiledKernel kernel) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied out first, since emplace may move from `kernel` and the duplicate count still needs
    // the name.
    std::string name = kernel.name;
    if (!r.kernels.emplace(name, std::move(kernel)).second) ++r.duplicates[name];
}

const CompiledKernel* find_kernel(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.duplicates.count(name)) throw std::runtime_error("kernel '" + name + "' is compiled into the program twice");
    auto found = r.kernels.find(name);
    // The pointer outlives the lock: map nodes do not move when others are inserted, and nothing
    // here erases one.
    return found == r.kernels.end() ? nullptr : &found->second;
}

namespace binding_detail {

// The result points into `place`, so it lasts no longer than that object.
const uint32_t* builtin_components(Builtin builtin, const ThreadPlace& place) {
    switch (builtin) {
    case Builtin::thread_position_in_grid: return place.thread_in_grid;
    case Builtin::threadgroup_position_in_grid: return place.group_in_grid;
    case Builtin::thread_position_in_threadgroup: return place.thread_in_group;
    case Builtin::threads_per_threadgroup: return place.group_size;
    case Builtin::threadgroups_per_grid: return place.groups;
    case Builtin::threads_per_grid: return place.grid_size;
    case Builtin::thread_index_in_threadgroup: return &place.index_in_group;
    case Builtin::simdgroup_index_in_threadgroup: return &place.simdgroup;
    case Builtin::thread_index_in_simdgroup: return &place.lane;
    case Builtin::threads_per_simdgroup: return &place.simd_width;
    case Builtin::simdgroups_per_threadgroup: return &place.simdgroups;
    }
    return place.thread_in_grid;
}

} // namespace binding_detail

} // namespace tavix::mtl::emu
