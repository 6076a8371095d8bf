#pragma once
// Numeric settings from the environment: a value counts only when base-10
// parsing consumes the whole text and it lies in the setting's range.

#include <cstdint>
#include <optional>

namespace tavix_ext {

// A whole unsigned decimal in [low, high]; nothing otherwise.
std::optional<std::uint64_t> parse_setting(const char* text, std::uint64_t low, std::uint64_t high);

// The row caps counted in millions (1 .. 18,446,744,073,709), as rows.
std::optional<std::uint64_t> parse_million_rows(const char* text);

} // namespace tavix_ext
