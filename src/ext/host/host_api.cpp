#include "ext/host/host_api.hpp"

#include <cstring>

DUCKDB_EXTENSION_GLOBAL

static_assert(sizeof(duckdb_ext_api_v1) == tavix_ext::kHostApiBytes,
              "the v1.2.0 host table must be 357 function pointers");

namespace tavix_ext {

void install_host_api(const void* table) { std::memcpy(&duckdb_ext_api, table, kHostApiBytes); }

} // namespace tavix_ext
