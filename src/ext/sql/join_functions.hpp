#pragma once
// The join scalar functions registered with the resident family.

#include <memory>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

void register_join_materialize(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);
// The twelve join sum and count functions.
void register_join_scalars(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);
// The join table functions.
void register_gpu_join(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
