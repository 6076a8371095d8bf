#pragma once
// Plain DATE and TIMESTAMP literal texts turned into the integers an exact set
// stores for them: days and microseconds since 1970-01-01.

#include <cstdint>
#include <string>

namespace tavix_ext {

// Proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// "[-]Y-M-D" followed only by spaces. `ok` is false for anything else, and
// for a day the month does not have.
std::int64_t parse_date_days(const std::string& text, bool& ok);

// A date, optionally followed by " " or "T" and "H:M[:S[.fraction]]"; the
// fraction may not carry a non-zero digit beyond microseconds.
std::int64_t parse_timestamp_us(const std::string& text, bool& ok);

} // namespace tavix_ext
