#include "ext/registration.hpp"
#include "ext/resident_context.hpp"

namespace tavix_ext {

// Nothing of this family is registered yet.
void register_gpu_join(duckdb_connection, const std::shared_ptr<ResidentContext>&) {}

} // namespace tavix_ext
