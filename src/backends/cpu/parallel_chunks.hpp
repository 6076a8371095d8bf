#pragma once
// The CPU backend's thread fan-out: one thread per 512 Ki rows, capped by the
// host's hardware threads, partials combined in chunk order on the caller.

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/types.hpp"

namespace tavix {

struct ChunkRange {
    u64 begin = 0;
    u64 end = 0;
};

constexpr unsigned kRowsPerThreadShift = 19; // 524,288 rows

// Hardware threads of this host; 0 or 1 reported means 1.
unsigned host_threads();

// The chunks n rows are split into on a host with `threads` hardware threads.
std::vector<ChunkRange> fan_out_plan(u64 n, unsigned threads);

// Runs body(t) on `threads` threads (t = 0 .. threads - 1), the last on the
// caller's. If a thread cannot be started or a body throws, every started
// thread is joined and the first error is rethrown.
template <class Body>
void run_on_threads(u64 threads, Body&& body) {
    if (threads <= 1) {
        body(u64{0});
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> started;
    started.reserve(threads - 1);
    std::exception_ptr start_error;
    auto guarded = [&](u64 t) {
        try {
            body(t);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    try {
        for (u64 t = 0; t + 1 < threads; ++t) started.emplace_back(guarded, t);
    } catch (...) {
        start_error = std::current_exception();
    }
    if (!start_error) guarded(threads - 1);
    for (std::thread& t : started) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// Runs fn(begin, end) -> Partial per chunk and returns the partials in chunk
// order; no partial result escapes a failure.
template <class Partial, class Fn>
std::vector<Partial> parallel_chunks(u64 n, Fn&& fn) {
    const std::vector<ChunkRange> plan = fan_out_plan(n, host_threads());
    std::vector<Partial> partials(plan.size(), Partial{});
    run_on_threads(plan.size(), [&](u64 i) { partials[i] = fn(plan[i].begin, plan[i].end); });
    return partials;
}

// Runs fn(i) for every task i < tasks on up to host_threads() threads (task i
// on thread i mod threads).
template <class Fn>
void parallel_tasks(u64 tasks, Fn&& fn) {
    const u64 threads = std::min<u64>(tasks, host_threads());
    run_on_threads(threads, [&](u64 t) {
        for (u64 i = t; i < tasks; i += threads) fn(i);
    });
}

} // namespace tavix
