#pragma once
// The shared object (or program) that holds the DuckDB which loaded us.
//
// Language bindings load DuckDB into a private symbol scope (RTLD_LOCAL), so
// nothing of it can be found by a process-wide lookup; a function of its API
// table leads to the object itself, whatever scope it was loaded into.

#include <optional>
#include <string>
#include <string_view>

namespace tavix_ext {

struct HostLibrary {
    std::string path;         // as the loader names it; empty for the program
    const void* base = nullptr; // where the object is mapped
};

// The object that holds the function at `address`; nullopt for an address no
// loaded object holds.
std::optional<HostLibrary> library_of(const void* address);

// The symbol `name` as that object defines it (not a copy found in another
// object of its scope); nullptr when the object does not export it.
void* library_symbol(const HostLibrary& library, const char* name);

// Whether the object's mapped, readable segments hold `text` (symbols may be
// hidden; the strings of the code linked in are still there). Always false
// where the segments cannot be walked.
bool library_holds_text(const HostLibrary& library, std::string_view text);

} // namespace tavix_ext
