/*
 * Parses and builds the textual names of resident sets, hashes strings to 64 bits, and encodes and
 * decodes composite string keys. parse_tag fills the fields from which store_key rebuilds the
 * table-level prefix, and falls_under decides whether a set belongs to such a prefix. Nothing here
 * keeps state.
 */
#include "ext/store/identity_tag.hpp"

#include <cerrno>
#include <cstdlib>

namespace tavix_ext {

namespace {
const char* const kExpected = " \u2014 expected tavix:v1:<catalog>:<schema>:<table>:<table_oid>:<columns>[:<extra>]";
}

bool is_tag(const std::string& name) { return name.size() >= 6 && name.compare(0, 6, "tavix:") == 0; }

std::string parse_tag(const std::string& tag, TagFields& fields) {
    // At most 8 fields: the eighth is the whole remainder, ":" and all.
    std::vector<std::string> f;
    size_t at = 0;
    // Stops after seven fields, so "tavix:v1:c:s:t:42:a:x:y" leaves "x:y" for the eighth.
    while (f.size() < 7) {
        const size_t colon = tag.find(':', at);
        if (colon == std::string::npos) {
            f.push_back(tag.substr(at));
            at = std::string::npos;
            break;
        }
        f.push_back(tag.substr(at, colon - at));
        at = colon + 1;
    }
    if (f.size() == 7 && at != std::string::npos) f.push_back(tag.substr(at));

    // `fields` is written only after all checks pass, so a rejected tag leaves it untouched.
    if (f.size() < 7) return "malformed identity tag '" + tag + "'" + kExpected;
    if (f[1] != "v1") return "unsupported identity tag version '" + f[1] + "' in '" + tag + "'" + kExpected;
    if (f[4].empty()) return "identity tag '" + tag + "' has an empty table name" + kExpected;
    if (f[6].empty()) return "identity tag '" + tag + "' has an empty column list" + kExpected;
    const std::string& oid = f[5];
    char* end = nullptr;
    errno = 0;
    // An empty oid never reaches strtoll, and -1 makes the range check fail.
    const long long value = oid.empty() ? -1 : std::strtoll(oid.c_str(), &end, 10);
    if (oid.empty() || errno == ERANGE || end != oid.c_str() + oid.size() || value < 0 ||
        oid.find('\0') != std::string::npos)
        return "identity tag '" + tag + "' has a non-integer table_oid '" + oid + "'" + kExpected;

    fields.catalog = f[2];
    fields.schema = f[3];
    fields.table = f[4];
    fields.table_oid = value;
    fields.columns = f[6];
    fields.extra = f.size() > 7 ? f[7] : "";
    return "";
}

// The oid is printed from its number, so "042" and "42" give the same key.
std::string store_key(const TagFields& fields) {
    return "tavix:v1:" + fields.catalog + ":" + fields.schema + ":" + fields.table + ":" +
           std::to_string(fields.table_oid);
}

std::uint64_t hash64(const char* data, std::size_t len) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    // Mixes in the length, then spreads the bits so that high ones also affect low ones.
    std::uint64_t x = h ^ static_cast<std::uint64_t>(len);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::string tuple_component(const char* data, std::size_t len) {
    std::string out = std::to_string(len);
    out += ':';
    out.append(data, len);
    return out;
}

// "N" marks a NULL component: "3:abcN" with k = 3 gives "abc" followed by two absent entries.
void split_tuple(const std::string& tuple, std::int64_t k, std::vector<std::pair<bool, std::string>>& out) {
    out.assign(k > 0 ? static_cast<size_t>(k) : 0, {false, ""});
    size_t pos = 0;
    for (size_t filled = 0; filled < out.size() && pos < tuple.size(); ++filled) {
        if (tuple[pos] == 'N') {
            ++pos;
            continue;
        }
        if (tuple[pos] < '0' || tuple[pos] > '9' || pos + 1 >= tuple.size()) return;
        size_t len = 0;
        size_t digits_end = pos;
        while (digits_end < tuple.size() && tuple[digits_end] >= '0' && tuple[digits_end] <= '9') {
            // Tested before each further digit, so a long run of digits cannot overflow len.
            if (len > tuple.size()) return; // longer than the text: cannot fit
            len = len * 10 + static_cast<size_t>(tuple[digits_end] - '0');
            ++digits_end;
        }
        if (digits_end >= tuple.size() || tuple[digits_end] != ':') return;
        const size_t start = digits_end + 1;
        // Written as a subtraction because start + len could wrap.
        if (tuple.size() - start < len) return;
        out[filled] = {true, tuple.substr(start, len)};
        pos = start + len;
    }
}

// "a:b" covers "a:b" and "a:b:c" but not "a:bc".
bool falls_under(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.size() == prefix.size() || name[prefix.size()] == ':';
}

} // namespace tavix_ext
