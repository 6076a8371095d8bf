#pragma once
// Registration of every SQL function, in a fixed order. Each function throws
// a runtime error on failure; registrations made before it are kept.

#include <memory>

#include "ext/host_api.hpp"

namespace tavix_ext {

class ResidentContext;

// The streaming aggregates, then everything below in this order.
void register_gpu_sum(duckdb_connection connection);

void register_gpu_resident(duckdb_connection connection,
                           const std::shared_ptr<ResidentContext>& context);
// The same with a fresh context of its own.
void register_gpu_resident(duckdb_connection connection);
void register_gpu_join(duckdb_connection connection,
                       const std::shared_ptr<ResidentContext>& context);
void register_gpu_groupby(duckdb_connection connection,
                          const std::shared_ptr<ResidentContext>& context);
void register_gpu_rewrite(duckdb_connection connection);

} // namespace tavix_ext
