/*
 * Counts the bytes charged for uploads in one process-wide counter and refuses a charge that would
 * pass the cap. Exact and other uploads share the counter but are tested against different caps,
 * so the bytes of one kind take room from the other. Nothing here allocates memory: a successful
 * reservation must later be matched by a release of the same bytes.
 */
#include "ext/store/upload_pool.hpp"

#include "ext/host/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix_ext {

namespace {

constexpr std::uint64_t kMb = 1'048'576;
// The largest count whose bytes fit 64 bits: (2^44 - 1) * 2^20 is 2^64 - 2^20, and one more would
// wrap to 0.
constexpr std::uint64_t kMaxCapMb = (std::uint64_t{1} << 44) - 1;

std::atomic<std::uint64_t>& used_bytes() {
    static std::atomic<std::uint64_t> used{0};
    return used;
}

} // namespace

std::optional<std::uint64_t> parse_cap_mb(const char* text) { return parse_setting(text, 1, kMaxCapMb); }

std::uint64_t upload_cap_bytes() {
    // Evaluated once, on the first call; later changes to the environment have no effect.
    static const std::uint64_t cap = [] {
        const char* text = std::getenv("TAVIX_UPLOAD_POOL_MAX_MB");
        if (text == nullptr) return kDefaultUploadCapMb * kMb;
        if (auto mb = parse_cap_mb(text)) return *mb * kMb;
        std::fprintf(stderr, "[tavix] ignoring TAVIX_UPLOAD_POOL_MAX_MB='%s'; using %llu\n", text,
                     static_cast<unsigned long long>(kDefaultUploadCapMb));
        return kDefaultUploadCapMb * kMb;
    }();
    return cap;
}

std::uint64_t exact_upload_cap_bytes() {
    static const std::uint64_t cap = [] {
        std::uint64_t fallback = upload_cap_bytes();
        const long page = sysconf(_SC_PAGESIZE);
        const long pages = sysconf(_SC_PHYS_PAGES);
        // sysconf gives -1 on failure, which leaves the ordinary cap as fallback. With 4096-byte
        // pages and 4194304 of them (16 GiB), the fallback is at least 8 GiB.
        if (page > 0 && pages > 0)
            fallback = std::max(fallback, static_cast<std::uint64_t>(page) * (static_cast<std::uint64_t>(pages) / 2));
        const char* text = std::getenv("TAVIX_EXACT_UPLOAD_POOL_MAX_MB");
        if (text == nullptr) return fallback;
        if (auto mb = parse_cap_mb(text)) return *mb * kMb;
        std::fprintf(stderr, "[tavix] ignoring TAVIX_EXACT_UPLOAD_POOL_MAX_MB='%s'\n", text);
        return fallback;
    }();
    return cap;
}

bool upload_trace_enabled() {
    // Only presence counts, so a value of "0" also turns tracing on.
    static const bool on = std::getenv("TAVIX_UPLOAD_TRACE") != nullptr;
    return on;
}

// Landing exactly on the cap is accepted: with a cap of 100 and 60 used, 40 passes, while 41 is
// refused and charges nothing.
bool pool_reserve(std::uint64_t bytes, bool exact) {
    const std::uint64_t cap = exact ? exact_upload_cap_bytes() : upload_cap_bytes();
    // The test and the charge are separate steps: concurrent reservations may
    // pass the cap by one reservation each.
    if (used_bytes().load() + bytes > cap) return false;
    used_bytes().fetch_add(bytes);
    return true;
}

void pool_release(std::uint64_t bytes) {
    if (bytes != 0) used_bytes().fetch_sub(bytes);
}

std::uint64_t pool_used() { return used_bytes().load(); }

PoolCharge& PoolCharge::operator=(PoolCharge&& other) noexcept {
    // Self-assignment would otherwise release the charge and then zero it.
    if (this != &other) {
        pool_release(bytes_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

} // namespace tavix_ext
