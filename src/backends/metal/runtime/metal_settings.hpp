#pragma once
// Tuning read from the environment once, when an aggregator is made. A value
// that does not parse whole keeps the default.

#include <string>

#include "core/types.hpp"

namespace tavix::metal {

struct MetalSettings {
    double mask_compact_below = 0.5;
    bool trace_exact = false;
    std::string mask_disable_pso;
    u32 direct_kernel = 0; // 1 thread, 2 slab, 0 automatic
    bool prewarm = true;
    u64 direct_thread_slots = 0;
    std::string direct_disable_pso;
    u32 groupby_exact_path = 0; // 1 direct, 2 sort, 0 automatic
    u64 direct_min_work = 6000000;
    u64 direct_min_groups = 3;
    u64 direct_max_groups = 512;
    u64 host_filter_below = 65536;
};

MetalSettings read_metal_settings();

// TAVIX_METAL_UPLOAD_REFUSE_MB in bytes, read once per process; 0 = never.
u64 refuse_above_bytes();

// TAVIX_METAL_TRACE_EXACT, read once per process (for code without an aggregator).
bool trace_exact_enabled();

} // namespace tavix::metal
