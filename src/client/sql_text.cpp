/*
 * Quotes text for generated SQL and takes apart SQL text that comes in. sql_literal and
 * sql_identifier share one quoting helper and differ in the quote character. split_qualified_name
 * is a character scanner of its own that throws on malformed names, while collations_in_create
 * reads through token, groups the tokens of a CREATE TABLE into definitions and then looks for
 * COLLATE in each. No state is kept between calls.
 */
#include "client/sql_text.hpp"

#include <cctype>
#include <stdexcept>

namespace tavix::client {

namespace {

// Doubling the quote character keeps it from ending the text early: with a single quote, it's
// becomes 'it''s'.
std::string quoted(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote) out += quote;
        out += c;
    }
    return out + quote;
}

// isspace is undefined for negative values other than EOF, which a plain char can hold for
// non-ASCII bytes.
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

std::string sql_literal(std::string_view text) { return quoted(text, '\''); }

std::string sql_identifier(std::string_view name) { return quoted(name, '"'); }

std::string ascii_lower(std::string text) {
    // Bytes outside A-Z stay as they are, whatever the locale, so UTF-8 sequences remain intact.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool same_name(std::string_view a, std::string_view b) {
    return ascii_lower(std::string(a)) == ascii_lower(std::string(b));
}

std::vector<std::string> split_qualified_name(std::string_view name) {
    while (!name.empty() && space(name.front())) name.remove_prefix(1);
    while (!name.empty() && space(name.back())) name.remove_suffix(1);
    std::vector<std::string> parts(1);
    bool quoted_part = false, in_quotes = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (in_quotes) {
            if (c != '"') {
                parts.back() += c;
            } else if (i + 1 < name.size() && name[i + 1] == '"') {
                parts.back() += '"';
                ++i;
            } else {
                in_quotes = false;
            }
        } else if (c == '"' && parts.back().empty() && !quoted_part) {
            in_quotes = quoted_part = true;
        } else if (c == '.') {
            // Stopping here leaves an empty part for the check after the loop to reject: a..b ends
            // as "a" and "", and throws.
            if (parts.back().empty() && !quoted_part) break;
            parts.emplace_back();
            quoted_part = false;
        } else if (quoted_part || space(c)) {
            // Reached by text after a closing quote, as in "a"b, or by white space inside an
            // unquoted part.
            throw std::invalid_argument("malformed table name '" + std::string(name) + "'");
        } else {
            parts.back() += c;
        }
    }
    if (in_quotes) throw std::invalid_argument("unterminated quote in table name '" + std::string(name) + "'");
    for (const std::string& p : parts)
        if (p.empty()) throw std::invalid_argument("malformed table name '" + std::string(name) + "'");
    if (parts.size() > 3)
        throw std::invalid_argument("table name '" + std::string(name) + "' has more than catalog, schema and table");
    return parts;
}

std::map<std::string, std::string> collations_in_create(const std::string& sql) {
    // The definitions are the top-level items of the first parenthesised list.
    std::vector<std::vector<std::string>> items;
    size_t at = 0;
    int depth = 0;
    while (at < sql.size()) {
        while (at < sql.size() && space(sql[at])) ++at;
        // token drops the quotes of an identifier, so whether there were any is noted first, once
        // the white space is skipped.
        const bool quoted_token = at < sql.size() && (sql[at] == '"' || sql[at] == '\'');
        const std::string t = token(sql, at);
        if (t.empty()) break;
        if (!quoted_token && t == "(") {
            if (++depth == 1) {
                items.emplace_back();
                continue;
            }
        } else if (!quoted_token && t == ")") {
            if (--depth == 0) break;
        } else if (!quoted_token && t == "," && depth == 1) {
            items.emplace_back();
            continue;
        }
        // The \x01 mark tells quoted text from bare words, so a column named "collate" is not
        // taken for the keyword. Parentheses and commas of a nested list land here too, so b
        // DECIMAL(18,2) stays one item.
        if (depth >= 1) items.back().push_back(quoted_token ? "\x01" + t : t);
    }
    std::map<std::string, std::string> out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        const std::string name = item[0][0] == '\x01' ? item[0].substr(1) : item[0];
        // Starts past the column name and needs a token after COLLATE: a VARCHAR COLLATE NOCASE
        // maps a to NOCASE.
        for (size_t i = 1; i + 1 < item.size(); ++i)
            if (ascii_lower(item[i]) == "collate") {
                const std::string& c = item[i + 1];
                out[ascii_lower(name)] = c[0] == '\x01' ? c.substr(1) : c;
            }
    }
    return out;
}

} // namespace tavix::client
