#pragma once
// What both rewrite paths do alike to the statement's SELECT node: read its
// ORDER BY and LIMIT, take a LIMIT for top-k, and finish the rewritten node.

#include <cstdint>
#include <string>

#include "ext/rewrite/rewrite_frame.hpp"

namespace tavix_ext {

struct Modifiers {
    json order; // the ORDER_MODIFIER, null when absent
    json limit; // the LIMIT_MODIFIER, null when absent
};

// At most one ORDER BY (not empty) and one LIMIT; any other modifier refuses.
Modifiers read_modifiers(const json& node);

// k of a LIMIT modifier that top-k can take: a constant, non-NULL integer
// from 1 to 2^63 - 2 (k + 1 rows are fetched).
bool topk_limit(const json& limit_modifier, std::int64_t& k);

// Sets the rest of the node (the WHERE given, no grouping, the ties check over
// select item `ranked` when k > 0, the modifiers kept) and reports success.
Result finish_select(json& tree, json& node, json where, Modifiers modifiers, std::int64_t k, std::size_t ranked,
                     const std::string& ranked_name, const std::string& form);

} // namespace tavix_ext
