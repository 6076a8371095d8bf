#pragma once
// Registration of every SQL function, in a fixed order. Each step throws a
// runtime error on failure; registrations made before it are kept.

#include "ext/host/host_api.hpp"

namespace tavix_ext {

// The streaming aggregates, then the resident family, the joins, the
// group-by functions and the rewrite, all sharing one resident context.
void register_gpu_sum(duckdb_connection connection);

} // namespace tavix_ext
