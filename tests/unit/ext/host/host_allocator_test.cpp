// Finding DuckDB's allocator from a function of its API, in a library loaded
// into a private scope as language bindings load it.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "duckdb.h"
#include "ext/host/host_allocator.hpp"
#include "ext/host/host_library.hpp"

namespace tavix_ext {
namespace {

// A probe over plain malloc, as a host without an allocator of its own.
struct MallocProbe {
    std::size_t bytes;
    void* block = nullptr;
    HostVectorProbe probe() {
        return {[this] { return block = std::malloc(bytes); }, [this] {
                    std::free(block);
                    block = nullptr;
                }};
    }
};

TEST(HostAllocator, FindsDuckDBsJemallocInAPrivateScope) {
    void* duckdb = dlopen(TAVIX_DUCKDB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(duckdb, nullptr) << dlerror();
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "duckdb_je_malloc_usable_size"), nullptr) << "the library is not private here";

    auto create_type = reinterpret_cast<decltype(&duckdb_create_logical_type)>(dlsym(duckdb, "duckdb_create_logical_type"));
    auto destroy_type = reinterpret_cast<decltype(&duckdb_destroy_logical_type)>(dlsym(duckdb, "duckdb_destroy_logical_type"));
    auto create_chunk = reinterpret_cast<decltype(&duckdb_create_data_chunk)>(dlsym(duckdb, "duckdb_create_data_chunk"));
    auto destroy_chunk = reinterpret_cast<decltype(&duckdb_destroy_data_chunk)>(dlsym(duckdb, "duckdb_destroy_data_chunk"));
    auto get_vector = reinterpret_cast<decltype(&duckdb_data_chunk_get_vector)>(dlsym(duckdb, "duckdb_data_chunk_get_vector"));
    auto get_data = reinterpret_cast<decltype(&duckdb_vector_get_data)>(dlsym(duckdb, "duckdb_vector_get_data"));
    ASSERT_TRUE(create_type && destroy_type && create_chunk && destroy_chunk && get_vector && get_data);

    duckdb_data_chunk chunk = nullptr;
    const HostVectorProbe probe{[&]() -> const void* {
                                    duckdb_logical_type type = create_type(DUCKDB_TYPE_BIGINT);
                                    chunk = create_chunk(&type, 1);
                                    destroy_type(&type);
                                    return get_data(get_vector(chunk, 0));
                                },
                                [&] { destroy_chunk(&chunk); }};
    const HostAllocator found = find_host_allocator(reinterpret_cast<const void*>(create_chunk), probe);
    EXPECT_EQ(found.describe(), "jemalloc");
    EXPECT_EQ(chunk, nullptr) << "the probe's vector was not given back";

    // A buffer of DuckDB's: its size as jemalloc keeps it.
    duckdb_logical_type type = create_type(DUCKDB_TYPE_BIGINT);
    chunk = create_chunk(&type, 1);
    destroy_type(&type);
    EXPECT_EQ(found.block_bytes(get_data(get_vector(chunk, 0))), 2048u * 8);
    destroy_chunk(&chunk);
    // The library stays loaded: the allocator's query lives in it.
}

TEST(HostAllocator, WithoutJemallocOnlyTheProcessMallocIsTrusted) {
    // libc's own function: a library that links no jemalloc.
    const void* libc_function = reinterpret_cast<const void*>(&std::malloc);
    MallocProbe big{2048 * 8};
    EXPECT_EQ(find_host_allocator(libc_function, big.probe()).describe(), "system malloc");
    EXPECT_EQ(big.block, nullptr);

    MallocProbe small{8};
    EXPECT_EQ(find_host_allocator(libc_function, small.probe()).describe(),
              "unknown (DuckDB's vectors are not the process's malloc blocks)");
    EXPECT_EQ(find_host_allocator(nullptr, big.probe()).describe(),
              "unknown (the library holding DuckDB was not found)");
    const HostVectorProbe failing{[]() -> const void* { throw std::bad_alloc(); }, [] {}};
    EXPECT_EQ(find_host_allocator(libc_function, failing).kind(), HostAllocator::Kind::Unknown);
}

TEST(HostLibrary, FindsTextAndSymbolsOfItsOwnObjectOnly) {
    static const char kHere[] = "a string only this test program holds: 7c1f2e";
    const std::optional<HostLibrary> program = library_of(reinterpret_cast<const void*>(&library_of));
    ASSERT_TRUE(program.has_value());
    EXPECT_TRUE(library_holds_text(*program, kHere));
    // The jemalloc marker is kept out of this code's own strings, or every
    // host that links it would look like one with a hidden jemalloc.
    EXPECT_FALSE(library_holds_text(*program, std::string("<jemalloc") + ">:"));

    const std::optional<HostLibrary> libc = library_of(reinterpret_cast<const void*>(&std::malloc));
    ASSERT_TRUE(libc.has_value());
    EXPECT_NE(libc->base, program->base);
    EXPECT_NE(library_symbol(*libc, "malloc"), nullptr);
    // Found through libc's handle only if libc defines it itself.
    EXPECT_EQ(library_symbol(*libc, "tavix_no_such_symbol"), nullptr);
    EXPECT_FALSE(library_of(nullptr).has_value());
}

} // namespace
} // namespace tavix_ext
