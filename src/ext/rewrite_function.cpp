#include "ext/registration.hpp"

namespace tavix_ext {

// gpu_rewrite_ast is not registered yet.
void register_gpu_rewrite(duckdb_connection) {}

} // namespace tavix_ext
