#pragma once
// A statement's WHERE clause translated into the WHERE program the exact
// group-by table functions evaluate on the resident lanes. Only what provably
// selects the same rows is translated; everything else refuses the statement.

#include <cstdint>
#include <string>
#include <vector>

#include "ext/rewrite/rewrite_context.hpp"

namespace tavix_ext {

// The program's terms in order; joined with "; " they are the program.
std::vector<std::string> where_program(const json& where, const Context& ctx, const std::string& table,
                                       const std::string& alias);

} // namespace tavix_ext
