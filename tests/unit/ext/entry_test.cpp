// The load entry against a stand-in host: a real DuckDB never refuses the API
// version or the connection, so those paths need a host we control.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ext/host/host_api.hpp"

// Declared by hand with C linkage, so the test calls the entry by its unmangled name just as a
// host would.
extern "C" bool tavix_init_c_api(duckdb_extension_info info, struct duckdb_extension_access* access);

// The header maps these names onto the installed table; the stand-in sets the
// table's fields by the same names.
#undef duckdb_connect
#undef duckdb_disconnect
#undef duckdb_create_aggregate_function_set
#undef duckdb_create_aggregate_function
#undef duckdb_aggregate_function_set_name
#undef duckdb_aggregate_function_add_parameter
#undef duckdb_aggregate_function_set_return_type
#undef duckdb_aggregate_function_set_functions
#undef duckdb_aggregate_function_set_destructor
#undef duckdb_aggregate_function_set_special_handling
#undef duckdb_create_logical_type
#undef duckdb_destroy_logical_type
#undef duckdb_add_aggregate_function_to_set
#undef duckdb_destroy_aggregate_function
#undef duckdb_destroy_aggregate_function_set
#undef duckdb_register_aggregate_function_set
#undef duckdb_create_data_chunk

namespace {

struct Host {
    bool refuse_api = false;
    duckdb_state connect = DuckDBSuccess;
    duckdb_state add_to_set = DuckDBSuccess;
    duckdb_state register_set = DuckDBSuccess;
    bool throw_non_standard = false;
    bool throw_standard = false;
    // Empty until set_error runs, which keeps "nothing reported" distinct from an empty message.
    std::optional<std::string> error;
    int disconnects = 0;
    int set_error_calls = 0;
    std::string last_api_version;
    // Where the table's duckdb_create_data_chunk points: the library it names
    // is the host's (none by default).
    duckdb_data_chunk (*create_data_chunk)(duckdb_logical_type*, idx_t) = nullptr;
};

// These are globals because the table holds plain C function pointers: the lambdas stored there
// cannot capture, so they reach their settings through namespace scope.
Host host;
duckdb_ext_api_v1 table;
duckdb_database database_handle = nullptr;
int dummy_object;

template <class Handle>
Handle dummy() {
    return reinterpret_cast<Handle>(&dummy_object);
}

void set_error(duckdb_extension_info, const char* text) {
    ++host.set_error_calls;
    host.error = text;
}
duckdb_database* get_database(duckdb_extension_info) { return &database_handle; }
const void* get_api(duckdb_extension_info, const char* version) {
    // Recorded before the refusal is decided, so a test can check the requested version even when
    // the load is turned down.
    host.last_api_version = version;
    return host.refuse_api ? nullptr : &table;
}

void install_stand_in() {
    // Clears whatever an earlier load installed. A function not assigned below stays null, so if
    // the entry starts using another API function, it must be added here.
    std::memset(&table, 0, sizeof(table));
    // The handle is filled in even when the state is an error, so the entry has to go by the
    // returned state and not by a null connection.
    table.duckdb_connect = [](duckdb_database, duckdb_connection* out) {
        *out = dummy<duckdb_connection>();
        return host.connect;
    };
    table.duckdb_disconnect = [](duckdb_connection*) { ++host.disconnects; };
    table.duckdb_create_aggregate_function_set = [](const char*) {
        // An int is not a std::exception, so this reaches the entry's handling of unknown
        // exceptions, while bad_alloc below takes the path that reports what().
        if (host.throw_non_standard) throw 42;
        if (host.throw_standard) throw std::bad_alloc();
        return dummy<duckdb_aggregate_function_set>();
    };
    table.duckdb_create_aggregate_function = [] { return dummy<duckdb_aggregate_function>(); };
    table.duckdb_aggregate_function_set_name = [](duckdb_aggregate_function, const char*) {};
    table.duckdb_aggregate_function_add_parameter = [](duckdb_aggregate_function, duckdb_logical_type) {};
    table.duckdb_aggregate_function_set_return_type = [](duckdb_aggregate_function, duckdb_logical_type) {};
    table.duckdb_aggregate_function_set_functions =
        [](duckdb_aggregate_function, duckdb_aggregate_state_size, duckdb_aggregate_init_t,
           duckdb_aggregate_update_t, duckdb_aggregate_combine_t, duckdb_aggregate_finalize_t) {};
    table.duckdb_aggregate_function_set_destructor = [](duckdb_aggregate_function, duckdb_aggregate_destroy_t) {};
    table.duckdb_aggregate_function_set_special_handling = [](duckdb_aggregate_function) {};
    table.duckdb_create_logical_type = [](duckdb_type) { return dummy<duckdb_logical_type>(); };
    table.duckdb_destroy_logical_type = [](duckdb_logical_type*) {};
    table.duckdb_add_aggregate_function_to_set = [](duckdb_aggregate_function_set, duckdb_aggregate_function) {
        return host.add_to_set;
    };
    table.duckdb_destroy_aggregate_function = [](duckdb_aggregate_function*) {};
    table.duckdb_destroy_aggregate_function_set = [](duckdb_aggregate_function_set*) {};
    table.duckdb_register_aggregate_function_set = [](duckdb_connection, duckdb_aggregate_function_set) {
        return host.register_set;
    };
    // Copied when the table is built, unlike the other settings, which the lambdas read when
    // called. A test must therefore set it before load().
    table.duckdb_create_data_chunk = host.create_data_chunk;
}

// Runs one complete load: rebuilds the table from the current settings, then hands the entry the
// three callbacks. The access struct lives only for the duration of this call.
bool load() {
    install_stand_in();
    duckdb_extension_access access{set_error, get_database, get_api};
    return tavix_init_c_api(dummy<duckdb_extension_info>(), &access);
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { host = Host{}; }
};

TEST_F(EntryTest, RefusedApiVersionFailsSilently) {
    host.refuse_api = true;
    EXPECT_FALSE(load());
    EXPECT_EQ(host.last_api_version, "v1.2.0");
    // The entry returns false without adding an error of its own when the host hands back no
    // table.
    EXPECT_EQ(host.set_error_calls, 0);
    EXPECT_EQ(host.disconnects, 0);
}

TEST_F(EntryTest, ConnectionFailureIsReported) {
    host.connect = DuckDBError;
    EXPECT_FALSE(load());
    EXPECT_EQ(host.error, "Failed to open connection to database");
    // No connection was opened, so there is none to close.
    EXPECT_EQ(host.disconnects, 0);
}

TEST_F(EntryTest, RegistrationFailuresBecomeLoadErrorsAndDisconnect) {
    struct Case {
        const char* name;
        // Applied after the reset in the loop, so each case changes exactly one setting from the
        // defaults.
        void (*arrange)();
        const char* message;
    };
    const Case cases[] = {
        {"overload set", [] { host.add_to_set = DuckDBError; }, "gpu_sum overload set assembly failed"},
        {"registration", [] { host.register_set = DuckDBError; }, "gpu_sum function set registration failed"},
        {"standard exception", [] { host.throw_standard = true; }, "std::bad_alloc"},
        {"other exception", [] { host.throw_non_standard = true; },
         "tavix extension: unknown error during registration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, the add_to_set error of the first case would also fail the second
        // one with the wrong message, and the disconnect count would add up across cases.
        host = Host{};
        c.arrange();
        EXPECT_FALSE(load());
        // An empty optional never equals a string, so a load that fails without reporting anything
        // fails this check too.
        EXPECT_EQ(host.error, c.message);
        // The connection had succeeded before registration failed, so it must be closed exactly
        // once, also when an exception cut registration short.
        EXPECT_EQ(host.disconnects, 1);
    }
}

// The function table is one per process: once one DuckDB library has loaded
// this copy, another library in the same process may not, or the first one's
// calls would reach the second one's functions.
TEST_F(EntryTest, ASecondDuckDBLibraryIsRefused) {
    // This lambda's code lies in the test program, which makes the program the library that the
    // first host appears to come from.
    host.create_data_chunk = [](duckdb_logical_type*, idx_t) -> duckdb_data_chunk { return nullptr; };
    host.connect = DuckDBError; // ends the load once the host is accepted
    EXPECT_FALSE(load());
    // This message shows that the load got past the library check and stopped at the connection.
    // The second half relies on the entry remembering this library even though the load failed.
    EXPECT_EQ(host.error, "Failed to open connection to database");

    host = Host{};
    // The cast only gives std::free the field's type. What counts is its address, which lies in
    // the C library and so names a different library than the first load did.
    host.create_data_chunk = reinterpret_cast<decltype(host.create_data_chunk)>(&std::free); // another library's
    EXPECT_FALSE(load());
    // An ASSERT, because the next check dereferences the optional.
    ASSERT_TRUE(host.error.has_value());
    EXPECT_NE(host.error->find("another DuckDB library in this process has loaded this file already"),
              std::string::npos);
    // Connecting would have succeeded with these defaults, so a count of zero fits a refusal that
    // comes before any connection is opened.
    EXPECT_EQ(host.disconnects, 0);
}

} // namespace
