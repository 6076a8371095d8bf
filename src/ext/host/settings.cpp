/*
 * Turns setting text into range-checked integers; parse_million_rows relies on parse_setting for
 * every check and then only scales the result to rows.
 */
#include "ext/host/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavix_ext {

std::optional<std::uint64_t> parse_setting(const char* text, std::uint64_t low, std::uint64_t high) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts "-5" as a huge value; the sign is refused outright.
    if (errno == ERANGE || *end != '\0' || std::strchr(text, '-') != nullptr || v < low || v > high)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> parse_million_rows(const char* text) {
    // The upper bound keeps the product below inside 64 bits: 18,446,744,073,709 times 1,000,000
    // is 18,446,744,073,709,000,000, just under 2^64.
    const auto v = parse_setting(text, 1, 18'446'744'073'709ULL);
    if (!v) return std::nullopt;
    return *v * 1'000'000;
}

} // namespace tavix_ext
