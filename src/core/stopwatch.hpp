#pragma once
// Wall-clock milliseconds of an operation, from a monotonic clock.

#include <chrono>

namespace tavix {

using SteadyClock = std::chrono::steady_clock;

inline double ms_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

} // namespace tavix
