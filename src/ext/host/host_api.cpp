#include "ext/host/host_api.hpp"

#include <cstring>

DUCKDB_EXTENSION_GLOBAL

static_assert(sizeof(duckdb_ext_api_v1) == tavix_ext::kHostApiBytes,
              "the v1.2.0 host table must be 357 function pointers");

namespace tavix_ext {

void install_host_api(const void* table) { std::memcpy(&duckdb_ext_api, table, kHostApiBytes); }

// The header maps the name onto the installed table; here the field is meant.
#undef duckdb_create_data_chunk
const void* host_library_function(const void* table) {
    return reinterpret_cast<const void*>(static_cast<const duckdb_ext_api_v1*>(table)->duckdb_create_data_chunk);
}

} // namespace tavix_ext
