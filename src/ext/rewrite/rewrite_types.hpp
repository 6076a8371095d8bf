#pragma once
// Pieces of the transparent rewrite that the syntax-tree builders already
// need: the refusal a check throws, and the column types it understands.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavix_ext {

// Thrown by any check that refuses a statement; `reason` is one word of the
// rewrite's vocabulary ("shape", "decimal", ...), `detail` human-readable.
struct Reject : std::runtime_error {
    Reject(std::string reason_, std::string detail_)
        : std::runtime_error(reason_ + ": " + detail_), reason(std::move(reason_)), detail(std::move(detail_)) {}
    std::string reason;
    std::string detail;
};

[[noreturn]] inline void reject(const std::string& reason, const std::string& detail) { throw Reject(reason, detail); }

// A column type as written; at most one flag is set, none for unsupported types.
struct ColType {
    std::string name;
    int scale = 0;
    int width = 0;
    bool integral = false, decimal = false, is_double = false, date = false, timestamp = false, varchar = false;
    // A VARCHAR column's own collation, when the caller names one; the
    // catalog's type names do not show it.
    std::string collation;
};

ColType parse_type(const std::string& name);

// 10^n for n <= 18 (1 for n <= 0); a larger n refuses with "overflow".
std::int64_t pow10_i64(int n);

} // namespace tavix_ext
