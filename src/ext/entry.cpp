// The one symbol the library exports. DuckDB derives its name from the file
// name tavix.duckdb_extension.

#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include "ext/host/host_allocator.hpp"
#include "ext/host/host_api.hpp"
#include "ext/host/host_library.hpp"
#include "ext/registration.hpp"

namespace {

// Makes the host allocate a vector as it allocates the vectors it passes to
// aggregates (its default allocator), for find_host_allocator to watch.
struct ChunkProbe {
    duckdb_data_chunk chunk = nullptr;
    const void* allocate() {
        duckdb_logical_type type = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        chunk = duckdb_create_data_chunk(&type, 1);
        duckdb_destroy_logical_type(&type);
        return chunk == nullptr ? nullptr : duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0));
    }
    void release() {
        if (chunk != nullptr) duckdb_destroy_data_chunk(&chunk);
    }
};

// The host's function table is one per library (every call goes through it),
// so a second DuckDB library in the same process may not load this copy.
std::optional<std::string> refuse_second_host(const void* host_function) {
    static std::atomic<const void*> first_base{nullptr};
    const std::optional<tavix_ext::HostLibrary> library = tavix_ext::library_of(host_function);
    if (!library) return std::nullopt;
    const void* expected = nullptr;
    if (first_base.compare_exchange_strong(expected, library->base) || expected == library->base) return std::nullopt;
    return "tavix: another DuckDB library in this process has loaded this file already; load a copy of "
           "tavix.duckdb_extension under another path instead";
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool
tavix_init_c_api(duckdb_extension_info info, struct duckdb_extension_access* access) {
    const void* table = access->get_api(info, tavix_ext::kHostApiVersion);
    if (table == nullptr) return false; // the host reports the version mismatch itself
    const void* host_function = tavix_ext::host_library_function(table);
    if (const std::optional<std::string> refused = refuse_second_host(host_function)) {
        access->set_error(info, refused->c_str());
        return false;
    }
    tavix_ext::install_host_api(table);

    ChunkProbe probe;
    tavix_ext::install_host_allocator(tavix_ext::find_host_allocator(
        host_function, {[&probe] { return probe.allocate(); }, [&probe] { probe.release(); }}));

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
