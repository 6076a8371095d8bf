/*
 * Turns a type name into the flags, width and scale that the rewrite's checks branch on, and
 * supplies the powers of ten that move integers between decimal scales.
 */
#include "ext/rewrite/rewrite_types.hpp"

#include <cstdio>

namespace tavix_ext {

ColType parse_type(const std::string& name) {
    ColType t;
    t.name = name;
    std::string up = name;
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto one_of = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (up == n) return true;
        return false;
    };
    if (one_of({"BIGINT", "INTEGER", "SMALLINT", "TINYINT", "INT", "INT8", "INT4", "INT2", "INT1", "LONG", "SHORT"})) {
        t.integral = true;
    } else if (up.rfind("DECIMAL(", 0) == 0 || up.rfind("NUMERIC(", 0) == 0) {
        t.decimal = true;
        // The 8 skips "DECIMAL(" or "NUMERIC(", which are equally long: "DECIMAL(12,2)" gives
        // width 12 and scale 2, while "DECIMAL(12)" leaves the scale at its default 0.
        std::sscanf(up.c_str() + 8, "%d,%d", &t.width, &t.scale);
    } else if (one_of({"DOUBLE", "FLOAT", "REAL", "FLOAT4", "FLOAT8"})) {
        t.is_double = true;
    } else if (up == "DATE") {
        t.date = true;
    } else if (one_of({"TIMESTAMP", "DATETIME", "TIMESTAMP WITHOUT TIME ZONE"})) {
        t.timestamp = true;
    } else if (one_of({"VARCHAR", "TEXT", "STRING", "CHAR", "BPCHAR"}) || up.rfind("VARCHAR(", 0) == 0) {
        t.varchar = true;
    }
    return t;
}

std::int64_t pow10_i64(int n) {
    // 10^18 is the largest power of ten that fits int64, so refusing here keeps the loop below
    // from overflowing.
    if (n > 18) reject("overflow", "10^" + std::to_string(n));
    std::int64_t p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

} // namespace tavix_ext
