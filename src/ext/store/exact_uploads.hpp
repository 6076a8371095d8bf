#pragma once
// gpu_upload_pair_exact and the three gpu_upload_rows_exact overloads.

#include <memory>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

void register_exact_uploads(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
