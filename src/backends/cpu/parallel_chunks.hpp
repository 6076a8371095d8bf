#pragma once
// The CPU backend's thread fan-out: one thread per 512 Ki rows, capped by the
// host's hardware threads, partials combined in chunk order on the caller.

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

// Runs fn(begin, end) -> Partial per chunk and returns the partials in chunk
// order. No partial result escapes: if a thread cannot be started or a chunk
// throws, every started thread is joined and the error is rethrown.
template <class Partial, class Fn>
std::vector<Partial> parallel_chunks(u64 n, Fn&& fn) {
    const std::vector<ChunkRange> plan = fan_out_plan(n, host_threads());
    std::vector<Partial> partials(plan.size(), Partial{});
    if (plan.size() <= 1) {
        partials[0] = fn(plan[0].begin, plan[0].end);
        return partials;
    }
    std::vector<std::exception_ptr> errors(plan.size());
    std::vector<std::thread> threads;
    threads.reserve(plan.size());
    std::exception_ptr start_error;
    try {
        for (size_t i = 0; i < plan.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    partials[i] = fn(plan[i].begin, plan[i].end);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    } catch (...) {
        start_error = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return partials;
}

} // namespace tavix
