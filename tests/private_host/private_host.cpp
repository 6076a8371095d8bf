// Runs a test program built as a module the way language bindings run DuckDB:
// the module links libduckdb and is opened into a private scope (RTLD_LOCAL),
// so no DuckDB symbol can be found process-wide, as in Node's and Python's
// clients. This launcher links no DuckDB itself.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    void* module = dlopen(TAVIX_PRIVATE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "private host: %s\n", dlerror());
        return 2;
    }
    // The point of this host: were DuckDB visible globally, it would test
    // nothing the other hosts do not.
    if (dlsym(RTLD_DEFAULT, "duckdb_open") != nullptr) {
        std::fprintf(stderr, "private host: DuckDB is visible process-wide\n");
        return 2;
    }
    using Main = int (*)(int, char**);
    const auto entry = reinterpret_cast<Main>(dlsym(module, "tavix_private_main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "private host: %s\n", dlerror());
        return 2;
    }
    return entry(argc, argv);
}
