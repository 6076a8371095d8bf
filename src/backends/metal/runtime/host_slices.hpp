#pragma once
// The host passes around the device work: n rows cut into contiguous slices,
// one thread each, the last slice taking the rest and slice 0 running on the
// caller.

#include <algorithm>
#include <thread>
#include <vector>

#include "core/types.hpp"

namespace tavix::metal {

// Hardware threads of this host, at least 1.
inline u64 host_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// fn(slice, begin, end) for every slice; joined before it returns.
template <class Fn> void run_slices(u64 n, u64 slices, Fn&& fn) {
    slices = std::max<u64>(slices, 1);
    const u64 per = n / slices;
    std::vector<std::thread> workers;
    workers.reserve(slices - 1);
    for (u64 t = 1; t < slices; ++t)
        workers.emplace_back([&, t] { fn(t, t * per, t + 1 == slices ? n : (t + 1) * per); });
    fn(u64{0}, u64{0}, slices == 1 ? n : per);
    for (std::thread& w : workers) w.join();
}

} // namespace tavix::metal
