#pragma once
// Rewritten statements kept per statement text, with what made them right:
// the session's defaults, where each table name led, and the uploads of the
// tables read. A statement met again under the same conditions runs its
// prepared rewrite without serialising, rewriting or binding anew; the guard
// inside it still checks the table's rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/catalog.hpp"
#include "client/duckdb_calls.hpp"
#include "client/statement_shape.hpp"

namespace tavix::client {

struct CachedRewrite {
    SessionDefaults defaults;
    std::vector<TableRef> refs;                   // every base table the statement names
    std::vector<std::optional<TablePlace>> led_to; // where each led, oid included
    std::vector<std::uint64_t> uploads;           // the upload each accelerated table read was at; the answering one first
    std::string rewritten_sql, form;
    Prepared statement;
    Prepared snapshot; // the catalog snapshot of names(), prepared

    // The names to ask the catalog about.
    std::vector<std::string> names() const;
    // Whether each name still leads where it led.
    bool same_tables(const CatalogSnapshot& now) const;
};

class RewriteCache {
public:
    CachedRewrite* find(const std::string& sql);
    void erase(const std::string& sql) { entries_.erase(sql); }
    // Bounded: past the limit every entry goes (they are cheap to make again).
    void put(const std::string& sql, CachedRewrite entry);

private:
    static constexpr std::size_t kLimit = 256;
    std::map<std::string, CachedRewrite> entries_;
};

} // namespace tavix::client
