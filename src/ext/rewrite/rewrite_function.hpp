#pragma once
// gpu_rewrite_ast(tree, context), the SQL face of the transparent rewrite.

#include "ext/host/host_api.hpp"

namespace tavix_ext {

void register_gpu_rewrite(duckdb_connection connection);

} // namespace tavix_ext
