#pragma once
// The state arrays DuckDB hands an aggregate's update callback.
//
// The C API promises one state pointer per input row. DuckDB 1.4 and 1.5 break
// that promise in two places: the constant-window aggregator (a frame that
// covers the whole partition) and the finalize of a sorted aggregate (ORDER BY
// inside the call) pass a one-pointer constant vector whatever the row count,
// so the entries past the first are not states (DuckDB issue 21537). Nothing
// in the callback's arguments tells the two apart, and reading past the first
// entry is already out of bounds. DuckDB's allocator can: both arrays are
// vector buffers from it, a per-row one of at least 2,048 pointers, a constant
// one of a single pointer. The SQL shape tests pin this down for every
// aggregate.

#include <cstdint>

namespace tavix_ext {

// Whether states[0 .. n) are the rows' own states; when false only states[0]
// exists and every row belongs to it. An array whose size cannot be learnt is
// taken at the API's word.
bool states_per_row(const void* states, std::uint64_t n);

// The usable bytes of the vector buffer that starts at p, as DuckDB's
// allocator (its own jemalloc where it has one, else the process's malloc)
// reports them; 0 when it cannot tell.
std::uint64_t allocation_bytes(const void* p);

} // namespace tavix_ext
