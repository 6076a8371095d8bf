#pragma once
// Table functions listing resident state: gpu_residents() and
// gpu_resident_dictionary(name, n). Both do their work in init and stream the
// finished rows, at most 2,048 per call.

#include <memory>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"

namespace tavix_ext {

void register_resident_tables(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
