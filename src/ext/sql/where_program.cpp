/*
 * Turns short predicate texts into filters for resident sets, in two stages. parse_where_program
 * splits a semicolon-separated program into terms whose constants stay raw text, because their
 * type depends on the column; resolve_where then binds each term to a column of a given set and
 * converts the constants to 64-bit values, hashing strings. parse_filter_spec separately reads a
 * having or top-k filter on aggregates. The two parsers return an error message, empty on success,
 * while constant conversion and binding throw.
 */
#include "ext/sql/where_program.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ext/store/identity_tag.hpp"

namespace tavix_ext {

namespace {

// A fixed ASCII list, so parsing does not depend on the locale and bytes of UTF-8 text are never
// taken for white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// These characters also end a column name, so "i0>=5" parses without spaces.
bool is_op_char(char c) { return c == '!' || c == '<' || c == '=' || c == '>'; }

void skip_space(const std::string& s, size_t& at) {
    while (at < s.size() && is_space(s[at])) ++at;
}

// A constant: a quoted literal (quotes included, '' kept doubled) or a bare
// run up to the next "," or ")" with trailing white space stripped.
bool read_token(const std::string& s, size_t& at, std::string& token) {
    // On success `at` lands just past a quoted literal, or on the delimiter after a bare one. On
    // failure it may already have moved past leading white space.
    skip_space(s, at);
    if (at >= s.size()) return false;
    if (s[at] == '\'') {
        size_t i = at + 1;
        while (i < s.size()) {
            if (s[i] == '\'') {
                // A doubled quote is content, so both characters are skipped and the search for
                // the closing quote goes on.
                if (i + 1 < s.size() && s[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                // The outer quotes stay in the token. They let resolve_where tell 'abc' from abc,
                // and they protect commas and parentheses inside the literal.
                token = s.substr(at, i - at + 1);
                at = i + 1;
                return true;
            }
            ++i;
        }
        return false;
    }
    // Nothing before the delimiter means a missing constant, so "1,,2" fails at its second comma.
    if (s[at] == ',' || s[at] == ')') return false;
    size_t end = at;
    while (end < s.size() && s[end] != ',' && s[end] != ')') ++end;
    // Trimming shortens only the token. For "5 , 6" the token is "5", while `at` moves to the
    // comma that the caller expects to find.
    size_t stop = end;
    while (stop > at && is_space(s[stop - 1])) --stop;
    if (stop == at) return false;
    token = s.substr(at, stop - at);
    at = end;
    return true;
}

std::string piece_message(const char* what, const std::string& piece) {
    return std::string("WHERE program: ") + what + " in '" + piece + "'";
}

// The whole run of operator characters has to match, so "==" and "=<" are refused, as is an empty
// run. `out` is left unchanged on failure.
bool parse_op(const std::string& op, tavix::PredOp& out) {
    using tavix::PredOp;
    if (op == "=") out = PredOp::Eq;
    else if (op == "!=" || op == "<>") out = PredOp::Ne;
    else if (op == "<") out = PredOp::Lt;
    else if (op == "<=") out = PredOp::Le;
    else if (op == ">") out = PredOp::Gt;
    else if (op == ">=") out = PredOp::Ge;
    else return false;
    return true;
}

// strtoll over the whole text, no overflow.
bool whole_i64(const std::string& text, std::int64_t& out) {
    // strtoll stops at a zero byte, which would make "5\0x" look fully consumed, so embedded zeros
    // are refused first.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    out = v;
    return true;
}

bool quoted(const std::string& s) { return s.size() >= 2 && s.front() == '\'' && s.back() == '\''; }

std::string unquote(const std::string& s) {
    std::string out;
    // Runs between the outer quotes and keeps one of each doubled pair: 'it''s' becomes it's. The
    // bound i + 2 < size stops the closing quote from being taken as the second of a pair.
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        out += s[i];
        if (s[i] == '\'' && i + 2 < s.size() && s[i + 1] == '\'') ++i;
    }
    return out;
}

} // namespace

std::string trim_copy(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Changes only ASCII letters; all other bytes pass through unchanged.
std::string lower_copy(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Used in error messages. The operator is not shown, and terms without a single literal, such as
// null tests and 'in' lists, show the column alone.
std::string term_text(const WhereTerm& term) {
    return term.literal.empty() ? term.column : term.column + " ... " + term.literal;
}

// Clears `terms` and fills it in program order. After an error it still holds the terms read
// before the bad piece, so a caller must check the message before using it.
std::string parse_where_program(const std::string& text, std::vector<WhereTerm>& terms) {
    terms.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t semi = text.find(';', start);
        if (semi == std::string::npos) semi = text.size();
        const std::string piece = trim_copy(text.substr(start, semi - start));
        // Advanced before the empty check, since the continue below would otherwise look at the
        // same piece forever. Empty pieces are allowed, so a trailing ";" is harmless.
        start = semi + 1;
        if (piece.empty()) continue;

        WhereTerm term;
        size_t col_end = 0;
        while (col_end < piece.size() && !is_space(piece[col_end]) && !is_op_char(piece[col_end])) ++col_end;
        term.column = lower_copy(piece.substr(0, col_end));
        const std::string rest = trim_copy(piece.substr(col_end));
        // Lower case is used only to recognise keywords. Constants are cut from `rest`, which
        // keeps the case of string literals.
        const std::string lower_rest = lower_copy(rest);
        // The match is exact, with one space between the words; "is  null" with two falls through
        // and ends as an unknown operator.
        if (lower_rest == "is null") {
            term.op = tavix::PredOp::IsNull;
        } else if (lower_rest == "is not null") {
            term.op = tavix::PredOp::IsNotNull;
        } else if (lower_rest.rfind("in", 0) == 0 &&
                   (lower_rest.size() == 2 || lower_rest[2] == ' ' || lower_rest[2] == '(')) {
            // The condition wants a space, a parenthesis or the end after "in". A bare "in" is let
            // through so that it gets the message about the missing list.
            term.op = tavix::PredOp::In;
            const std::string list = trim_copy(rest.substr(2));
            if (list.size() < 2 || list.front() != '(' || list.back() != ')')
                return piece_message("'in' needs a parenthesised list", piece);
            const std::string inner = list.substr(1, list.size() - 2);
            if (inner.empty()) return piece_message("empty 'in' list", piece);
            size_t at = 0;
            while (true) {
                std::string token;
                if (!read_token(inner, at, token)) return piece_message("bad 'in' list", piece);
                // Stored as written, quotes included; the type is settled in resolve_where.
                term.values.push_back(token);
                skip_space(inner, at);
                if (at >= inner.size()) break;
                if (inner[at] != ',') return piece_message("bad 'in' list", piece);
                ++at;
                // A comma right before the closing parenthesis ends the list, so (1,2,) gives two
                // values.
                if (at >= inner.size()) break;
            }
        } else {
            size_t op_end = 0;
            while (op_end < rest.size() && is_op_char(rest[op_end])) ++op_end;
            if (!parse_op(rest.substr(0, op_end), term.op)) return piece_message("unknown operator", piece);
            size_t at = op_end;
            if (!read_token(rest, at, term.literal)) return piece_message("missing constant", piece);
            skip_space(rest, at);
            // Reached with text left over when something follows a quoted literal, or when a bare
            // constant stops at "," or ")": "k = 5, 6" fails here.
            if (at < rest.size()) return piece_message("trailing text", piece);
        }
        // Checked last, so a piece such as "= 5" reports its missing column only after the rest
        // has parsed.
        if (term.column.empty()) return piece_message("missing column", piece);
        terms.push_back(std::move(term));
    }
    return "";
}

// The term is passed only for the error message. A quoted number is refused, because strtoll
// cannot start at the quote.
std::int64_t parse_i64_literal(const std::string& text, const WhereTerm& term) {
    std::int64_t v = 0;
    if (!whole_i64(text, v))
        throw std::runtime_error("WHERE program: '" + text + "' is not a BIGINT constant (" + term_text(term) + ")");
    return v;
}

std::uint64_t parse_f64_literal_bits(const std::string& text, const WhereTerm& term) {
    const std::string lower = lower_copy(text);
    // Every accepted spelling maps to one fixed quiet NaN pattern, so the bits do not depend on
    // what strtod would return.
    if (lower == "nan" || lower == "'nan'") return 0x7ff8000000000000ULL;
    if (lower == "inf" || lower == "infinity" || lower == "'inf'" || lower == "'infinity'") return 0x7ff0000000000000ULL;
    if (lower == "-inf" || lower == "-infinity" || lower == "'-inf'" || lower == "'-infinity'")
        return 0xfff0000000000000ULL;
    char* end = nullptr;
    errno = 0;
    // For an empty text or one with a zero byte strtod is not called and `end` stays null. The
    // check below repeats both tests ahead of *end, and that order prevents a null dereference.
    const double v = text.empty() || text.find('\0') != std::string::npos ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || text.find('\0') != std::string::npos || end == text.c_str() || *end != '\0' || errno == ERANGE)
        throw std::runtime_error("WHERE program: '" + text + "' is not a DOUBLE constant (" + term_text(term) + ")");
    std::uint64_t bits;
    // Predicates carry constants as 64-bit integers, so the bit pattern is copied, not the number
    // converted: 1.0 becomes 0x3ff0000000000000.
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Produces one predicate per term, in the same order, with lists[t] holding the 'in' values of
// term t. The predicates point into both the set and the lists, so both must outlive them.
ResolvedWhere resolve_where(const ResidentSet& set, const std::vector<WhereTerm>& terms, const std::string& fn) {
    ResolvedWhere out;
    out.lists.resize(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        const WhereTerm& term = terms[t];
        const std::string& c = term.column;
        tavix::Predicate pred;
        pred.op = term.op;
        // Integer is the default and stays in force for k, v and "s" columns that have no
        // dictionary to make them strings.
        enum class Kind { Integer, Double, String } kind = Kind::Integer;
        const StringDict* dict = nullptr;
        bool key_encoding = false;
        if (c == "k") {
            pred.column = set.key.get();
            if (set.string_key && set.key_dict) {
                kind = Kind::String;
                dict = set.key_dict.get();
                key_encoding = true;
            }
        } else if (c == "v") {
            pred.column = set.value.get();
        } else if (c.size() >= 2 && (c[0] == 'i' || c[0] == 'f' || c[0] == 's') &&
                   c.find_first_not_of("0123456789", 1) == std::string::npos) {
            std::uint64_t n = 0;
            bool huge = false;
            for (size_t i = 1; i < c.size(); ++i) {
                // Tested before each multiplication. A long digit run may still wrap n, but `huge`
                // stays set and the range check refuses the name.
                if (n > 100'000'000'000ULL) huge = true;
                n = n * 10 + static_cast<std::uint64_t>(c[i] - '0');
            }
            // Lanes lie in one vector: BIGINT first, then DOUBLE, then VARCHAR, each numbered from
            // zero. With 2 BIGINT and 1 DOUBLE lanes, s1 has base 3 and reads lanes[4].
            std::uint64_t count = set.n_i64_lanes, base = 0;
            const char* kind_name = " BIGINT";
            if (c[0] == 'f') count = set.n_f64_lanes, base = set.n_i64_lanes, kind_name = " DOUBLE";
            if (c[0] == 's') count = set.n_str_lanes, base = set.n_i64_lanes + set.n_f64_lanes, kind_name = " VARCHAR";
            if (huge || n >= count || base + n >= set.lanes.size())
                throw std::runtime_error(fn + ": WHERE program: '" + c + "' but the set has " + std::to_string(count) +
                                         kind_name + " predicate column(s)");
            pred.column = set.lanes[base + n].get();
            if (c[0] == 'f') kind = Kind::Double;
            if (c[0] == 's' && n < set.lane_dicts.size() && set.lane_dicts[n]) {
                kind = Kind::String;
                dict = set.lane_dicts[n].get();
            }
        } else {
            throw std::runtime_error(fn + ": WHERE program: unknown column '" + c + "'");
        }

        // Converts a constant to the 64 bits that the predicate compares, according to the
        // column's kind. A negative integer keeps its two's complement bits.
        auto constant = [&](const std::string& text) -> std::uint64_t {
            switch (kind) {
            case Kind::Integer: return static_cast<std::uint64_t>(parse_i64_literal(text, term));
            case Kind::Double: return parse_f64_literal_bits(text, term);
            case Kind::String: break;
            }
            if (!quoted(text))
                throw std::runtime_error(fn + ": WHERE program: '" + text + "' must be a quoted string (" +
                                         term_text(term) + ")");
            std::string value = unquote(text);
            // The key dictionary stores encoded tuples, so a literal compared with k needs the
            // same encoding before hashing, or its hash would not match.
            if (key_encoding) value = tuple_component(value.data(), value.size());
            const std::uint64_t h = hash64(value.data(), value.size());
            if (dict != nullptr) {
                // Rows are compared by hash alone. A literal missing from the dictionary is fine,
                // but one sharing its hash with a different stored string would select that
                // string's rows, so the statement is refused.
                const auto it = dict->find(h);
                if (it != dict->end() && it->second != value)
                    throw std::runtime_error(
                        fn + ": WHERE literal collides with a resident string (64-bit hash) \u2014 run this statement "
                             "natively");
            }
            return h;
        };
        using tavix::PredOp;
        // Hashes do not keep the order of the strings, so range comparisons on them would be
        // meaningless.
        if (kind == Kind::String && term.op != PredOp::Eq && term.op != PredOp::Ne && term.op != PredOp::IsNull &&
            term.op != PredOp::IsNotNull && term.op != PredOp::In)
            throw std::runtime_error(fn + ": WHERE program: only =, !=, in and is [not] null apply to a string column (" +
                                     term_text(term) + ")");
        if (term.op == PredOp::In) {
            for (const std::string& v : term.values) out.lists[t].push_back(constant(v));
            // The pointer is taken after the list is complete, because a later push_back could
            // move its storage.
            pred.in_values = out.lists[t].data();
            pred.in_count = out.lists[t].size();
        } else if (term.op != PredOp::IsNull && term.op != PredOp::IsNotNull) {
            pred.value = constant(term.literal);
        }
        out.preds.push_back(pred);
    }
    return out;
}

// Matches lower case only, so parse_filter_spec lowers the token first. `agg` is unchanged on
// failure.
bool gx_parse_agg(const std::string& text, tavix::GroupByFilter::Agg& agg) {
    using Agg = tavix::GroupByFilter::Agg;
    if (text == "sum") agg = Agg::Sum;
    else if (text == "count") agg = Agg::Count;
    else if (text == "count_star") agg = Agg::CountStar;
    else if (text == "min") agg = Agg::Min;
    else if (text == "max") agg = Agg::Max;
    else return false;
    return true;
}

// Reads five words or none; blank text succeeds and leaves the defaults set below. Fields are
// filled in as words are checked, so after an error `filter` may be partly written and should not
// be used.
std::string parse_filter_spec(const std::string& text, std::uint64_t payload_count, tavix::GroupByFilter& filter,
                              std::uint64_t& payload_index) {
    std::vector<std::string> tokens;
    {
        const std::string t = trim_copy(text);
        size_t at = 0;
        while (at < t.size()) {
            skip_space(t, at);
            size_t end = at;
            while (end < t.size() && !is_space(t[end])) ++end;
            if (end > at) tokens.push_back(t.substr(at, end - at));
            at = end;
        }
    }
    filter.output_mask = 63;
    payload_index = 0;
    if (tokens.empty()) return "";
    // Any other word count leaves `kind` empty and leads to the usage message, which makes
    // tokens[1] to tokens[4] valid to read from there on.
    const std::string kind = tokens.size() == 5 ? lower_copy(tokens[0]) : "";
    if (kind != "having" && kind != "topk")
        return "filter must be '', 'having <p> <agg> <cmp> <threshold>' or 'topk <p> <agg> <k> <asc|desc>'";
    std::int64_t p = 0;
    // Parsed as signed so that a negative index can be refused before the cast. With 3 payloads, 0
    // to 2 are accepted.
    if (!whole_i64(tokens[1], p) || p < 0 || static_cast<std::uint64_t>(p) >= payload_count)
        return "filter payload index out of range";
    payload_index = static_cast<std::uint64_t>(p);
    if (!gx_parse_agg(lower_copy(tokens[2]), filter.agg))
        return "filter aggregate must be one of sum, count, count_star, min, max";
    if (kind == "having") {
        // "having 0 sum > 100" gives payload 0, Agg::Sum, op 1 and threshold 100.
        const std::string& cmp = tokens[3];
        if (cmp == ">") filter.op = 1;
        else if (cmp == ">=") filter.op = 2;
        else if (cmp == "<") filter.op = 3;
        else if (cmp == "<=") filter.op = 4;
        else return "filter comparison must be one of > >= < <=";
        std::int64_t threshold = 0;
        if (!whole_i64(tokens[4], threshold)) return "filter threshold must be a BIGINT";
        filter.threshold_i64 = threshold;
        return "";
    }
    // "topk 1 max 10 desc" gives payload 1, Agg::Max, topk 10 and desc 1. Text that is not a
    // number gets the same message as a k below 1.
    std::int64_t k = 0;
    if (!whole_i64(tokens[3], k) || k < 1) return "k must be >= 1";
    filter.topk = static_cast<std::uint64_t>(k);
    const std::string order = lower_copy(tokens[4]);
    if (order != "asc" && order != "desc") return "order must be asc or desc";
    filter.desc = order == "desc" ? 1 : 0;
    return "";
}

} // namespace tavix_ext
