#include "ext/rewrite/temporal_literals.hpp"

namespace tavix_ext {

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// Reads one or more digits at `pos`; false when there are none or the number
// grows past what any calendar field here can mean.
bool digits(const std::string& s, std::size_t& pos, std::int64_t& out) {
    const std::size_t start = pos;
    out = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (out > 100000000) return false;
        out = out * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t month_days(std::int64_t y, std::int64_t m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool date_part(const std::string& s, std::size_t& pos, std::int64_t& days) {
    bool negative = false;
    if (pos < s.size() && s[pos] == '-') {
        negative = true;
        ++pos;
    }
    std::int64_t y = 0, m = 0, d = 0;
    if (!digits(s, pos, y) || pos >= s.size() || s[pos++] != '-') return false;
    if (!digits(s, pos, m) || pos >= s.size() || s[pos++] != '-') return false;
    if (!digits(s, pos, d)) return false;
    if (negative) y = -y;
    // Years past what a TIMESTAMP can hold are left to DuckDB to judge.
    if (y > 294246 || y < -290307) return false;
    // A day the month lacks is an error to DuckDB, so it is no plain literal here.
    if (m < 1 || m > 12 || d < 1 || d > month_days(y, m)) return false;
    days = days_from_civil(y, m, d);
    return true;
}

} // namespace

std::int64_t parse_date_days(const std::string& text, bool& ok) {
    std::size_t pos = 0;
    std::int64_t days = 0;
    ok = date_part(text, pos, days);
    while (ok && pos < text.size())
        if (text[pos++] != ' ') ok = false;
    return ok ? days : 0;
}

std::int64_t parse_timestamp_us(const std::string& text, bool& ok) {
    ok = false;
    // The date's own "-" signs come before any space or "T".
    const std::size_t sep = text.find_first_of(" T");
    if (sep == std::string::npos) {
        const std::int64_t days = parse_date_days(text, ok);
        return ok ? days * 86400000000LL : 0;
    }
    std::int64_t days = 0;
    const std::string date = text.substr(0, sep);
    days = parse_date_days(date, ok);
    if (!ok) return 0;
    ok = false;
    const std::string& s = text;
    std::size_t pos = sep + 1;
    std::int64_t h = 0, mi = 0, sec = 0, frac = 0;
    if (!digits(s, pos, h) || pos >= s.size() || s[pos++] != ':') return 0;
    if (!digits(s, pos, mi)) return 0;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, sec)) return 0;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            int n = 0;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                if (n < 6)
                    frac = frac * 10 + (s[pos] - '0');
                else if (s[pos] != '0')
                    return 0;
                ++n;
                ++pos;
            }
            for (; n < 6; ++n) frac *= 10;
        }
    }
    if (pos != s.size() || h >= 24 || mi >= 60 || sec >= 60) return 0;
    ok = true;
    return days * 86400000000LL + h * 3600000000LL + mi * 60000000LL + sec * 1000000LL + frac;
}

} // namespace tavix_ext
