#pragma once
// The rewrite of one GROUP BY statement over a resident set into a read of
// the group-by table functions, guarded against a stale set.

#include <cstdint>
#include <string>

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/tree_access.hpp"

namespace tavix_ext {

// Throws Reject for any statement the resident set cannot answer.
Result do_rewrite(json tree, const json& context);

// 0 for a node that is not a function call, 1 for a sum over the payload,
// 2 for a count; refuses every other aggregate.
int aggregate_of(const json& expr, const Context& ctx, const std::string& table, const std::string& alias);

// A HAVING constant at the payload's integer scale, rounded so that the
// integer comparison `cmp` (1 >, 2 >=, 3 <, 4 <=) keeps its meaning.
std::int64_t threshold_of(const json& constant, int scale, int cmp);
std::int64_t round_threshold(std::int64_t value, std::int64_t divisor, int cmp);

} // namespace tavix_ext
