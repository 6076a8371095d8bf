/*
 * Keeps rewrites by exact statement text and resolves their table names again in a newer catalog
 * snapshot to tell whether an entry still applies.
 */
#include "client/rewrite_cache.hpp"

namespace tavix::client {

std::vector<std::string> CachedRewrite::names() const {
    std::vector<std::string> out;
    for (const TableRef& ref : refs) out.push_back(ref.name);
    return out;
}

bool CachedRewrite::same_tables(const CatalogSnapshot& now) const {
    if (now.defaults != defaults) return false;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto place = resolve_table(now.tables, refs[i].parts(), now.defaults);
        // A name that led nowhere must still lead nowhere, so a table created since then counts as
        // a change.
        if (place.has_value() != led_to[i].has_value()) return false;
        // The oid catches a table dropped and created again under the same name.
        if (place && (!place->same_place(*led_to[i]) || place->oid != led_to[i]->oid)) return false;
    }
    return true;
}

CachedRewrite* RewriteCache::find(const std::string& sql) {
    const auto it = entries_.find(sql);
    return it == entries_.end() ? nullptr : &it->second;
}

void RewriteCache::put(const std::string& sql, CachedRewrite entry) {
    // This also ends the life of pointers find has handed out.
    if (entries_.size() >= kLimit) entries_.clear();
    entries_.insert_or_assign(sql, std::move(entry));
}

} // namespace tavix::client
