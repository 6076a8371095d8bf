/*
 * Turns the caller's JSON context into a Context and answers by-name lookups on it. parse_context
 * reads the plain members first, then the column types and statistics, and last the tag's column
 * list. That order matters: key parts, payload and lanes take their types from the columns map,
 * which must be filled by then. Map keys are ASCII lower-cased on insertion and again on lookup,
 * so a name matches whatever its case.
 */
#include "ext/rewrite/rewrite_context.hpp"

#include "ext/store/identity_tag.hpp"

namespace tavix_ext {

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 names pass through
// untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A missing member and an empty string look the same to the caller, which is why parse_context
// tests guards with empty().
std::string sfield(const json& node, const char* name) {
    if (!node.is_object()) return "";
    auto it = node.find(name);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const json& node, const char* name) {
    if (!node.is_object()) return false;
    auto it = node.find(name);
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

bool as_int64(const json& value, std::int64_t& out) {
    if (!value.is_number_integer()) return false;
    // A value above INT64_MAX would turn negative in the conversion below: 9223372036854775808
    // would come out as -9223372036854775808.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = value.get<std::int64_t>();
    return true;
}

namespace {

// On failure `out` is left alone, so the field keeps its default and the returned flag tells an
// absent number from a given 0.
bool int_member(const json& obj, const char* name, std::int64_t& out) {
    auto it = obj.find(name);
    return it != obj.end() && as_int64(*it, out);
}

// Returns at least one part, so entries[0] exists for the caller; empty parts are kept, "a,,b"
// giving "a", "" and "b".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

} // namespace

ColType Context::column_type(const std::string& name) const {
    auto it = columns.find(ascii_lower(name));
    return it == columns.end() ? ColType{} : it->second;
}

// The pointer leads into `lanes`, so it must not outlive this Context or be kept across an append
// to that vector.
const Context::Lane* Context::lane_of(const std::string& column) const {
    auto it = lane_index.find(ascii_lower(column));
    return it == lane_index.end() ? nullptr : &lanes[it->second];
}

// Takes two steps because `stats` keeps the caller's spelling: the folded name finds the original
// member name, which then finds the entry.
const json* Context::column_stats(const std::string& name) const {
    auto member = stats_members.find(ascii_lower(name));
    if (member == stats_members.end() || !stats.is_object()) return nullptr;
    auto it = stats.find(member->second);
    return it == stats.end() ? nullptr : &*it;
}

bool Context::may_hold_nulls(const std::string& column) const {
    const json* s = column_stats(column);
    return !(s && s->is_object() && s->contains("has_null") && (*s)["has_null"].is_boolean() &&
             !(*s)["has_null"].get<bool>());
}

Context parse_context(const json& c) {
    if (!c.is_object()) reject("error", "context is not a JSON object");
    Context ctx;
    ctx.tag = sfield(c, "tag");
    if (auto t = c.find("table"); t != c.end() && t->is_object()) {
        ctx.catalog = sfield(*t, "catalog");
        ctx.schema = sfield(*t, "schema");
        ctx.table = sfield(*t, "name");
        ctx.has_table_oid = int_member(*t, "oid", ctx.table_oid);
    }
    ctx.backend = sfield(c, "backend");
    ctx.has_rows = int_member(c, "rows", ctx.rows);
    ctx.ready = is_true(c, "ready");
    ctx.exact = is_true(c, "exact");
    ctx.decode_per_key = is_true(c, "decode_per_key");
    ctx.default_collation = sfield(c, "default_collation");
    ctx.default_order = sfield(c, "default_order");
    ctx.default_null_order = sfield(c, "default_null_order");

    if (auto g = c.find("guards"); g != c.end() && g->is_array()) {
        for (const json& e : *g) {
            if (!e.is_object()) reject("error", "context.guards entry is not an object");
            Context::Guard guard{sfield(e, "tag"), sfield(e, "catalog"), sfield(e, "schema"),
                                 sfield(e, "table")};
            // One bad guard refuses the whole context; dropping it quietly would leave a listed
            // table unchecked.
            if (guard.tag.empty() || guard.table.empty()) reject("error", "context.guards entry needs a tag and a table");
            ctx.guards.push_back(std::move(guard));
        }
    }
    if (auto o = c.find("outputs"); o != c.end() && o->is_array()) {
        for (const json& e : *o) {
            // An entry that is not an object still takes a slot, so positions in `outputs` match
            // those in the caller's array.
            if (e.is_object())
                ctx.outputs.push_back({sfield(e, "name"), sfield(e, "type")});
            else
                ctx.outputs.push_back({});
        }
    }
    if (auto t = c.find("thresholds"); t != c.end() && t->is_object())
        ctx.has_min_rows = int_member(*t, "min_rows", ctx.min_rows);
    if (auto cols = c.find("columns"); cols != c.end() && cols->is_object()) {
        for (auto it = cols->begin(); it != cols->end(); ++it) {
            ColType type;
            if (it->is_string()) {
                type = parse_type(it->get<std::string>());
            } else if (it->is_object()) {
                type = parse_type(sfield(*it, "type"));
                std::int64_t scale = 0;
                // A scale outside 0 to 38, DuckDB's widest DECIMAL, is ignored and the one from
                // parse_type stands.
                if (int_member(*it, "scale", scale) && scale >= 0 && scale <= 38) type.scale = static_cast<int>(scale);
                type.collation = sfield(*it, "collation");
            } else {
                // The column stays out of the map, so column_type later reports it as unknown.
                continue;
            }
            // Of two names differing only in case the later one wins here, while the emplace calls
            // for statistics and lanes keep the first.
            ctx.columns[ascii_lower(it.key())] = type;
        }
    }
    if (auto k = c.find("keys"); k != c.end() && k->is_array()) ctx.keys = *k;
    if (auto s = c.find("stats"); s != c.end() && s->is_object()) {
        ctx.stats = *s;
        for (auto it = ctx.stats.begin(); it != ctx.stats.end(); ++it)
            ctx.stats_members.emplace(ascii_lower(it.key()), it.key());
    }

    // The tag's column list: key (components joined by "+"), payload or "-",
    // then predicate lane columns. A tag that does not parse leaves it empty.
    TagFields fields;
    // An empty string from parse_tag means success.
    if (!ctx.tag.empty() && parse_tag(ctx.tag, fields).empty() && !fields.columns.empty()) {
        // For example, "a+b,v,x,y" with x a double and y an integer gives key parts a and b,
        // payload v, and lanes f0 for x and i0 for y.
        const auto entries = split(fields.columns, ',');
        for (const std::string& part : split(entries[0], '+')) {
            KeyPart kp;
            kp.column = part;
            kp.type = ctx.column_type(part);
            ctx.key.push_back(std::move(kp));
        }
        if (entries.size() > 1 && entries[1] != "-") {
            ctx.has_payload = true;
            ctx.payload = entries[1];
            ctx.payload_type = ctx.column_type(entries[1]);
        }
        // Each kind of lane is numbered on its own, so a lane's name depends on the order of the
        // columns in the tag; two doubles around a varchar become f0, s0 and f1.
        int ints = 0, doubles = 0, strings = 0;
        for (std::size_t i = 2; i < entries.size(); ++i) {
            ColType type = ctx.column_type(entries[i]);
            int& counter = type.is_double ? doubles : type.varchar ? strings : ints;
            std::string lane(1, type.is_double ? 'f' : type.varchar ? 's' : 'i');
            lane += std::to_string(counter++);
            // Must run before the push_back, while the size is still the index the new lane will
            // get. For a repeated column emplace keeps the first lane.
            ctx.lane_index.emplace(ascii_lower(entries[i]), ctx.lanes.size());
            ctx.lanes.push_back({entries[i], std::move(lane), std::move(type)});
        }
    }
    return ctx;
}

} // namespace tavix_ext
