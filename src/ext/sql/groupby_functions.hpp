#pragma once
// The group-by table functions over resident sets.

#include <memory>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

void register_gpu_groupby(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
