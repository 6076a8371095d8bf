#include "ext/host/host_library.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <link.h>
#endif

namespace tavix_ext {

std::optional<HostLibrary> library_of(const void* address) {
    if (address == nullptr) return std::nullopt;
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return std::nullopt;
    HostLibrary library;
    library.base = info.dli_fbase;
    if (info.dli_fname != nullptr) library.path = info.dli_fname;
    return library;
}

void* library_symbol(const HostLibrary& library, const char* name) {
    // RTLD_NOLOAD hands back the loaded object's handle without loading
    // anything or widening its scope. The program itself may be named by its
    // path, which the loader does not match; its handle is the default one.
    void* handle = library.path.empty() ? nullptr : dlopen(library.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    const bool own_handle = handle != nullptr;
    if (handle == nullptr) handle = dlopen(nullptr, RTLD_LAZY);
    if (handle == nullptr) return nullptr;
    void* symbol = dlsym(handle, name);
    // A handle's lookup also searches the objects it depends on: only a
    // definition inside the object itself is taken.
    if (symbol != nullptr) {
        Dl_info info{};
        if (dladdr(symbol, &info) == 0 || info.dli_fbase != library.base) symbol = nullptr;
    }
    if (own_handle) dlclose(handle); // drops only the reference NOLOAD took
    return symbol;
}

#if defined(__linux__)
namespace {

// Reads a whole read-only segment, the padding a sanitizer keeps between
// globals included: mapped and readable, but reported were it instrumented.
__attribute__((no_sanitize("address", "thread"))) bool segment_holds(const char* start, const char* end,
                                                                     std::string_view text) {
    const std::size_t n = text.size();
    if (n == 0 || static_cast<std::size_t>(end - start) < n) return false;
    for (const char* p = start; p + n <= end; ++p) {
        if (*p != text[0]) continue;
        std::size_t i = 1;
        while (i < n && p[i] == text[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

} // namespace
#endif

bool library_holds_text(const HostLibrary& library, std::string_view text) {
#if defined(__linux__)
    struct Search {
        const HostLibrary* library;
        std::string_view text;
        bool found = false;
    } search{&library, text};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            bool ours = false;
            for (int i = 0; i < info->dlpi_phnum && !ours; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const auto* start = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
                const auto* base = static_cast<const char*>(s.library->base);
                ours = base >= start && base < start + ph.p_memsz;
            }
            if (!ours) return 0;
            // Strings live in read-only segments; writable ones may change
            // under another thread while they are read.
            for (int i = 0; i < info->dlpi_phnum && !s.found; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0 || (ph.p_flags & PF_W) != 0) continue;
                const auto* start = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
                s.found = segment_holds(start, start + ph.p_filesz, s.text);
            }
            return 1;
        },
        &search);
    return search.found;
#else
    (void)library;
    (void)text;
    return false;
#endif
}

} // namespace tavix_ext
