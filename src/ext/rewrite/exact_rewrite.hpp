#pragma once
// The rewrite of a GROUP BY statement over an exact resident set: keys of one
// to eight columns, sum / count / count(*) / min / max / avg over up to eight
// lanes, a WHERE program, HAVING and top-k, all with NULLs kept.

#include <string>
#include <vector>

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_frame.hpp"

namespace tavix_ext {

// One resident lane an aggregate reads.
struct PayRef {
    std::string column;
    ColType type;
    std::string lane; // "v" for the payload, else a predicate lane name
};

// Called after the shared checks; throws Reject.
Result do_rewrite_exact(json& tree, const Context& ctx, const std::string& table, const std::string& alias);

// 0 for a node that is not a function call, else the aggregate code (1 sum,
// 2 count, 3 count(*), 4 min, 5 max, 6 avg); may append to `pays`. `index` is
// the lane's position in `pays`, -1 for count(*).
int xagg_of(const json& expr, const Context& ctx, const std::string& table, const std::string& alias,
            std::vector<PayRef>& pays, int& index);

} // namespace tavix_ext
