#pragma once
// The one-row freshness guard joined into every rewritten statement: it
// fails the statement when a resident set no longer matches its table.

#include "ext/rewrite/rewrite_context.hpp"

namespace tavix_ext {

// A subquery "gd" with one BOOLEAN column "ok": the context's own set when it
// lists no guards, else exactly the listed sets.
json j_guard(const Context& ctx);

} // namespace tavix_ext
