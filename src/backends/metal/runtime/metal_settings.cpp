/*
 * Turns environment variables into backend settings, starting from the defaults of MetalSettings
 * and replacing a field only when its variable is set and, for numbers, parses in full. A
 * malformed number is ignored without a message. Settings are read anew on each call, whereas the
 * upload limit and the trace switch are fixed at their first use for the life of the process.
 */
#include "backends/metal/runtime/metal_settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavix::metal {

namespace {

const char* env(const char* name) { return std::getenv(name); }

// An unsigned decimal that is the whole text, or nothing.
bool parse_unsigned(const char* text, u64& out) {
    // Demanding a leading digit shuts out the spaces and signs strtoull accepts; "-1" would
    // otherwise wrap to the largest u64.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno but never clears it, so a stale value would reject
    // good input.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    out = v;
    return true;
}

bool parse_decimal(const char* text, double& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Infinity passes, so callers must bound the range themselves.
    if (end == text || *end != '\0' || std::isnan(v)) return false;
    out = v;
    return true;
}

void read_unsigned(const char* name, u64& field) {
    u64 v = 0;
    if (parse_unsigned(env(name), v)) field = v;
}

} // namespace

MetalSettings read_metal_settings() {
    MetalSettings s;
    double fraction = 0;
    if (parse_decimal(env("TAVIX_METAL_MASK_COMPACT_BELOW"), fraction) && fraction >= 0.0 && fraction <= 1.0)
        s.mask_compact_below = fraction;
    // Presence alone counts: even "0" turns tracing on.
    s.trace_exact = env("TAVIX_METAL_TRACE_EXACT") != nullptr;
    if (const char* v = env("TAVIX_METAL_MASK_DISABLE_PSO")) s.mask_disable_pso = v;
    if (const char* v = env("TAVIX_METAL_DIRECT_KERNEL"))
        s.direct_kernel = std::strcmp(v, "thread") == 0 ? 1 : std::strcmp(v, "slab") == 0 ? 2 : 0;
    if (const char* v = env("TAVIX_METAL_PREWARM")) s.prewarm = std::strcmp(v, "0") != 0;
    read_unsigned("TAVIX_METAL_DIRECT_THREAD_SLOTS", s.direct_thread_slots);
    if (const char* v = env("TAVIX_METAL_DIRECT_DISABLE_PSO")) s.direct_disable_pso = v;
    if (const char* v = env("TAVIX_METAL_GROUPBY_EXACT_PATH"))
        s.groupby_exact_path = std::strcmp(v, "direct") == 0 ? 1 : std::strcmp(v, "sort") == 0 ? 2 : 0;
    read_unsigned("TAVIX_METAL_DIRECT_MIN_WORK", s.direct_min_work);
    read_unsigned("TAVIX_METAL_DIRECT_MIN_GROUPS", s.direct_min_groups);
    read_unsigned("TAVIX_METAL_DIRECT_MAX_GROUPS", s.direct_max_groups);
    if (s.direct_max_groups > 65535) s.direct_max_groups = 65535;
    read_unsigned("TAVIX_METAL_HOST_FILTER_BELOW", s.host_filter_below);
    return s;
}

u64 refuse_above_bytes() {
    static const u64 bytes = [] {
        double mib = 0;
        // Zero stands for unset, malformed, zero and negative values alike.
        if (!parse_decimal(env("TAVIX_METAL_UPLOAD_REFUSE_MB"), mib) || !(mib > 0)) return u64{0};
        const double b = mib * 1048576.0;
        // Converting a double beyond the u64 range is undefined, so values near 2^64 saturate; 1.5
        // MiB gives 1572864.
        return b >= 1.8e19 ? ~u64{0} : static_cast<u64>(b);
    }();
    return bytes;
}

bool trace_exact_enabled() {
    static const bool on = env("TAVIX_METAL_TRACE_EXACT") != nullptr;
    return on;
}

} // namespace tavix::metal
