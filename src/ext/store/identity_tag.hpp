#pragma once
// Names of resident sets: identity tags ("tavix:v1:<catalog>:<schema>:<table>:
// <table_oid>:<columns>[:<extra>]"), the 64-bit string hash, and the
// length-prefixed tuple encoding of composite string keys.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavix_ext {

struct TagFields {
    std::string catalog;
    std::string schema;
    std::string table;
    std::string columns;
    std::string extra;
    std::int64_t table_oid = -1;
};

// A name is a tag exactly when it starts with "tavix:".
bool is_tag(const std::string& name);

// Empty on success (fields filled), else the error text.
std::string parse_tag(const std::string& tag, TagFields& fields);

// "tavix:v1:<catalog>:<schema>:<table>:<table_oid>": the prefix that reaches
// every set of one table, and the key of its column store.
std::string store_key(const TagFields& fields);

std::uint64_t hash64(const char* data, std::size_t len);

// One present tuple component: decimal length, ":", the bytes.
std::string tuple_component(const char* data, std::size_t len);

// Decodes up to k components; absent or NULL ones are (false, ""). Never fails:
// malformed input leaves the remaining entries absent.
void split_tuple(const std::string& tuple, std::int64_t k, std::vector<std::pair<bool, std::string>>& out);

// A name falls under a prefix when it equals it, or continues it after a ":".
bool falls_under(const std::string& name, const std::string& prefix);

} // namespace tavix_ext
