#pragma once
// What every fuzz target shares: a failed expectation aborts with the input's
// story on standard error, which libFuzzer turns into a crash report and a
// reproducer file; and a resident column that is only an address.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/resident_column.hpp"

namespace tavix_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* expectation, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: expectation failed: %s\n%s\n", file, line, expectation, detail.c_str());
    std::abort();
}

// Lane lookup and WHERE resolution keep pointers to columns, never read them.
struct AddressOnlyColumn final : tavix::ResidentColumn {
    int backend_tag() const override { return 0; }
    tavix::Dtype dtype() const override { return tavix::Dtype::I64; }
    tavix::u64 rows() const override { return 0; }
    tavix::u64 resident_bytes() const override { return 0; }
    tavix::u64 null_count() const override { return 0; }
};

inline bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace tavix_fuzz

// EXPECT(condition, detail): `detail` is only built when the condition fails.
#define FUZZ_EXPECT(condition, detail)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) ::tavix_fuzz::fail(__FILE__, __LINE__, #condition, (detail));                                \
    } while (0)
