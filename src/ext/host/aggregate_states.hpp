#pragma once
// The state arrays DuckDB hands an aggregate's update callback.
//
// The C API promises one state pointer per input row. DuckDB 1.4 and 1.5 break
// that promise in two places: the constant-window aggregator (a frame that
// covers the whole partition) and the finalize of a sorted aggregate (ORDER BY
// inside the call) pass a one-pointer constant vector whatever the row count,
// so the entries past the first are not states (DuckDB issue 21537). Nothing
// in the callback's arguments tells the two apart, and reading past the first
// entry is already out of bounds.
//
// DuckDB's allocator can: both arrays are vector buffers from its default
// allocator, each starting a block of its own, a per-row one of at least 2,048
// pointers (vectors are flattened to at least that capacity), a constant one
// of a single pointer. Every other array DuckDB passes with more than one row
// is such a per-row buffer. The allocator is asked only once it has been found
// in DuckDB's own library and seen to allocate DuckDB's vectors
// (host_allocator.hpp), so it is never asked about memory it does not own;
// where it cannot be, a call with more than one row is refused with a message
// instead of guessed. The SQL shape tests pin this down for every aggregate in
// every host.

#include <cstdint>

#include "ext/host/host_allocator.hpp"

namespace tavix_ext {

// Whether states[0 .. n) are the rows' own states; when false only states[0]
// exists and every row belongs to it. Throws, with a message for the
// statement, when the array's size cannot be learnt soundly.
bool states_per_row(const void* states, std::uint64_t n, const HostAllocator& allocator = host_allocator());

} // namespace tavix_ext
