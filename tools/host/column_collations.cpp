#include "column_collations.hpp"

#include <cctype>
#include <vector>

namespace tavix_host {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one token at `at`: a double-quoted identifier ("" inside kept as one
// quote), a single-quoted string, or a run up to white space, a comma or a
// parenthesis. Empty at the end.
std::string token(const std::string& s, size_t& at) {
    while (at < s.size() && space(s[at])) ++at;
    if (at >= s.size()) return "";
    const char q = s[at];
    if (q == '"' || q == '\'') {
        std::string out;
        for (++at; at < s.size(); ++at) {
            if (s[at] == q) {
                if (at + 1 < s.size() && s[at + 1] == q) {
                    out += q;
                    ++at;
                    continue;
                }
                ++at;
                break;
            }
            out += s[at];
        }
        return q == '"' ? out : "'" + out + "'";
    }
    if (s[at] == '(' || s[at] == ')' || s[at] == ',') return std::string(1, s[at++]);
    const size_t start = at;
    while (at < s.size() && !space(s[at]) && s[at] != '(' && s[at] != ')' && s[at] != ',' && s[at] != '"' &&
           s[at] != '\'')
        ++at;
    return s.substr(start, at - start);
}

} // namespace

std::map<std::string, std::string> collations_in_create(const std::string& sql) {
    // The definitions are the top-level items of the first parenthesised list.
    std::vector<std::vector<std::string>> items;
    size_t at = 0;
    int depth = 0;
    while (at < sql.size()) {
        while (at < sql.size() && space(sql[at])) ++at;
        const bool quoted = at < sql.size() && (sql[at] == '"' || sql[at] == '\'');
        const std::string t = token(sql, at);
        if (t.empty()) break;
        if (!quoted && t == "(") {
            if (++depth == 1) {
                items.emplace_back();
                continue;
            }
        } else if (!quoted && t == ")") {
            if (--depth == 0) break;
        } else if (!quoted && t == "," && depth == 1) {
            items.emplace_back();
            continue;
        }
        if (depth >= 1) items.back().push_back(quoted ? "\x01" + t : t);
    }
    std::map<std::string, std::string> out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        const std::string name = item[0][0] == '\x01' ? item[0].substr(1) : item[0];
        for (size_t i = 1; i + 1 < item.size(); ++i)
            if (lower(item[i]) == "collate") {
                const std::string& c = item[i + 1];
                out[lower(name)] = c[0] == '\x01' ? c.substr(1) : c;
            }
    }
    return out;
}

std::map<std::string, std::string> column_collations(Session& db, const std::string& catalog, const std::string& schema,
                                                     const std::string& table) {
    const Table t = db.query("SELECT sql FROM duckdb_tables() WHERE database_name = " + sql_literal(catalog) +
                             " AND schema_name = " + sql_literal(schema) + " AND table_name = " + sql_literal(table));
    if (t.rows.empty() || !t.rows[0].at(0)) return {};
    return collations_in_create(*t.rows[0][0]);
}

} // namespace tavix_host
