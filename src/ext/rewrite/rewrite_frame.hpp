#pragma once
// The call around one rewrite attempt: size limit, parsing, turning refusals
// and failures into a result, and the "tavix" member that reports it.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavix_ext {

using json = nlohmann::json;

struct Result {
    json tree;
    bool rewritten = false;
    std::string reason;
    std::string detail;
    std::string form; // "plain", "having" or "topk"
};

// Trees longer than this are refused unparsed.
constexpr std::size_t kMaxTreeBytes = 1048576;

// Deeper JSON is refused unparsed: reading and writing trees recurses once
// per level. DuckDB's own trees stay far below this (its expressions nest at
// most 1000 deep by default).
constexpr int kMaxJsonDepth = 2000;

// The deepest nesting of arrays and objects in a JSON text, strings skipped;
// stops counting once past `limit`.
int json_nesting_depth(const std::string& text, int limit = kMaxJsonDepth);

// Decides on one parsed statement; may throw Reject or anything else.
using RewriteAttempt = std::function<Result(json tree, const json& context)>;

// Never throws: every outcome is a JSON text carrying a "tavix" member.
std::string rewrite_with(const std::string& tree_text, const std::string& context_text,
                         const RewriteAttempt& attempt);

} // namespace tavix_ext
