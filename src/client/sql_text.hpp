#pragma once
// Text the client splices into the SQL it builds: identifiers and literals in
// their quoted forms, and names as users write them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::client {

// 'text' with every single quote doubled.
std::string sql_literal(std::string_view text);
// "name" with every double quote doubled: safe for any table or column name.
std::string sql_identifier(std::string_view name);
// A dotted name as written ("t", "s.t", "c.s.t", "\"My.Table\""): its parts,
// split at dots outside double quotes, quotes removed. Throws on an empty
// part, an unterminated quote or more than three parts.
std::vector<std::string> split_qualified_name(std::string_view name);

// Lower-cased column name -> collation as declared (e.g. "NOCASE"), read from
// the text of a CREATE TABLE statement as DuckDB writes it back; only the
// columns declared with COLLATE. DuckDB's type names do not show collations.
std::map<std::string, std::string> collations_in_create(const std::string& create_sql);

// ASCII lower case, as DuckDB folds unquoted identifiers.
std::string ascii_lower(std::string text);
bool same_name(std::string_view a, std::string_view b);

} // namespace tavix::client
