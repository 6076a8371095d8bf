// The one symbol the library exports. DuckDB derives its name from the file
// name tavix.duckdb_extension.

#include <exception>

#include "ext/host/host_api.hpp"
#include "ext/registration.hpp"

extern "C" __attribute__((visibility("default"))) bool
tavix_init_c_api(duckdb_extension_info info, struct duckdb_extension_access* access) {
    const void* table = access->get_api(info, tavix_ext::kHostApiVersion);
    if (table == nullptr) return false; // the host reports the version mismatch itself
    tavix_ext::install_host_api(table);

    duckdb_database* database = access->get_database(info);
    duckdb_connection connection = nullptr;
    if (duckdb_connect(*database, &connection) == DuckDBError) {
        access->set_error(info, "Failed to open connection to database");
        return false;
    }

    bool ok = false;
    try {
        tavix_ext::register_gpu_sum(connection);
        ok = true;
    } catch (const std::exception& e) {
        if (access->set_error != nullptr) access->set_error(info, e.what());
    } catch (...) {
        if (access->set_error != nullptr)
            access->set_error(info, "tavix extension: unknown error during registration");
    }
    duckdb_disconnect(&connection);
    return ok;
}
