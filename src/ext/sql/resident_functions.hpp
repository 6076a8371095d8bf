#pragma once
// The resident family's registration: uploads, sessions, the column store,
// reductions and inspection, in their fixed order.

#include <memory>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

void register_gpu_resident(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);
// The same with a fresh context of its own.
void register_gpu_resident(duckdb_connection connection);

} // namespace tavix_ext
