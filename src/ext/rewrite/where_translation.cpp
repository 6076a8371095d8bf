/*
 * Turns the WHERE clause of a JSON syntax tree into a list of text terms that must all hold,
 * written over the lanes of the resident set instead of the SQL columns. where_program starts a
 * Walker, which descends through AND nodes, maps each column to its lane with resolve and renders
 * each constant for that column's type with literal. After the walk, check_carried parses each
 * term again. A node kind with no translation goes to reject rather than being left out, since a
 * missing term would let extra rows through.
 */
#include "ext/rewrite/where_translation.hpp"

#include <cmath>
#include <cstdio>

#include "ext/rewrite/shape_rewrite.hpp"
#include "ext/rewrite/temporal_literals.hpp"
#include "ext/rewrite/tree_access.hpp"
#include "ext/sql/where_program.hpp"

namespace tavix_ext {

namespace {

// A DECIMAL constant as DuckDB casts it to DOUBLE: the quotient by the power of
// ten while the unscaled value is exact in a double, else the integer part
// plus the quotient of the fraction (which rounds differently).
double decimal_to_double(std::int64_t n, int scale) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    const std::int64_t power = pow10_i64(scale); // exact as a double too, up to 10^22
    const double p = static_cast<double>(power);
    if (scale == 0 || (n <= kExact && n >= -kExact)) return static_cast<double>(n) / p;
    // The remainder keeps the sign of n, so both parts pull in the same direction. With n =
    // 9007199254740993 and scale 1, this adds 900719925474099 and 3 / 10.
    return static_cast<double>(n / power) + static_cast<double>(n % power) / p;
}

struct LaneRef {
    std::string lane;
    ColType type;
    std::string column;
};

bool is_float32(const ColType& t) {
    const std::string n = ascii_lower(t.name);
    return n == "float" || n == "real" || n == "float4";
}

// Collects the terms of one WHERE tree in the order they are met. It keeps references to the
// context and both names, so those must outlive it.
class Walker {
public:
    Walker(const Context& ctx, const std::string& table, const std::string& alias)
        : ctx_(ctx), table_(table), alias_(alias) {}

    void walk(const json& e) {
        const std::string cls = sfield(e, "class");
        const std::string type = sfield(e, "type");
        if (cls == "CONJUNCTION") {
            // The list of terms has no way to say OR, because its entries are all required. Nested
            // ANDs simply flatten: (a AND b) AND c yields three terms.
            if (type != "CONJUNCTION_AND") reject("shape", "OR in WHERE");
            for (const json& child : field(e, "children")) walk(child);
        } else if (cls == "COMPARISON") {
            comparison(e);
        } else if (cls == "OPERATOR") {
            const json& children = field(e, "children");
            if (type == "OPERATOR_IS_NULL" || type == "OPERATOR_IS_NOT_NULL") {
                if (!children.is_array() || children.size() != 1) reject("shape", "IS NULL arity");
                const LaneRef l = resolve(children[0]);
                null_sensitive(l, type == "OPERATOR_IS_NULL" ? "IS NULL" : "IS NOT NULL");
                terms.push_back(l.lane + (type == "OPERATOR_IS_NULL" ? " is null" : " is not null"));
            } else if (type == "COMPARE_IN") {
                in_list(children);
            } else {
                reject("shape", "WHERE " + type);
            }
        } else if (cls == "BETWEEN") {
            if (type != "COMPARE_BETWEEN") reject("shape", "WHERE " + type);
            // BETWEEN includes both ends, so it splits into two terms: x BETWEEN 3 AND 7 becomes
            // >= 3 and <= 7 on the lane of x. The codes 2 and 4 tell literal which side each bound
            // is on. holds is cleared only for equality and inequality, so it needs no test here.
            const LaneRef l = resolve(field(e, "input"));
            bool holds = true;
            const std::string lower = literal(field(e, "lower"), l, 2, holds);
            const std::string upper = literal(field(e, "upper"), l, 4, holds);
            terms.push_back(l.lane + " >= " + lower);
            terms.push_back(l.lane + " <= " + upper);
        } else {
            reject("shape", "WHERE expression of class " + cls);
        }
    }

    std::vector<std::string> terms;

private:
    void comparison(const json& e) {
        const json* column = &field(e, "left");
        const json* constant = &field(e, "right");
        int cmp = cmp_code(sfield(e, "type"));
        // A constant on the left is swapped to the right and the operator mirrored, so 5 < x is
        // handled as x > 5. With constants on both sides, resolve refuses the one that then stands
        // as the column.
        if (sfield(*column, "class") == "CONSTANT") {
            std::swap(column, constant);
            cmp = mirrored(cmp);
        }
        if (cmp == 0) reject("shape", "WHERE comparison " + sfield(e, "type"));
        const LaneRef l = resolve(*column);
        if (cmp == 6) null_sensitive(l, "!=");
        bool holds = true;
        const std::string text = literal(*constant, l, cmp, holds);
        // holds is false when the constant falls between the values the column can store, such as
        // 2.5 for an integer column. text must not be used then, since it no longer equals the
        // constant.
        if (holds) {
            terms.push_back(l.lane + " " + cmp_text(cmp) + " " + text);
        } else if (cmp == 5) {
            reject("shape", "WHERE equality against a constant the column cannot hold");
        } else {
            // Every value differs from the constant, but NULL rows still fail the comparison.
            terms.push_back(l.lane + " is not null");
        }
    }

    void in_list(const json& children) {
        if (!children.is_array() || children.size() < 2) reject("shape", "IN without values");
        const LaneRef l = resolve(children[0]);
        std::string values;
        // Entry 0 is the column, so values start at 1. A NULL or a value the column cannot hold
        // never makes IN true, and WHERE drops rows with a NULL result just like false ones. An
        // integer x IN (1, 2.5, NULL) therefore gives in (1).
        for (std::size_t i = 1; i < children.size(); ++i) {
            const json& v = children[i];
            const bool is_constant = sfield(v, "class") == "CONSTANT";
            const bool null_constant = is_constant && is_true(field(v, "value"), "is_null");
            if (l.type.integral || l.type.decimal || l.type.is_double) {
                if (!is_constant) reject("shape", "IN over a non-constant");
                if (null_constant) continue;
            } else if (l.type.varchar && null_constant) {
                continue;
            }
            bool holds = true;
            const std::string text = literal(v, l, 5, holds);
            if (!holds) continue;
            if (!values.empty()) values += ", ";
            values += text;
        }
        // When each entry was skipped there is nothing to put between the brackets, so the
        // statement is refused, even for a list that held only NULLs.
        if (values.empty()) reject("shape", "IN list with no representable value");
        terms.push_back(l.lane + " in (" + values + ")");
    }

    // The device tells NULL keys by their NULL flag; a set that spelt a NULL
    // single VARCHAR key as the tuple's "N" would pass these terms wrongly, and
    // nothing in the statement could notice. Only a column without NULLs is safe.
    void null_sensitive(const LaneRef& l, const char* what) const {
        if (l.lane == "k" && ctx_.tuple_key && ctx_.key.size() == 1 && l.type.varchar &&
            ctx_.may_hold_nulls(l.column))
            reject("shape", std::string("WHERE ") + what + " on the VARCHAR key '" + l.column +
                                "', which may hold NULLs (the set could spell them either way)");
    }

    LaneRef resolve(const json& expr) const {
        const std::string name = column_ref(expr, table_, alias_);
        if (name.empty()) reject("shape", "WHERE on an expression");
        // A lane of the column's own wins over the key and the payload. The lane k stands for a
        // column only when the key has a single part, so a column of a composite key needs its own
        // lane or has to be the payload.
        if (const Context::Lane* lane = ctx_.lane_of(name)) return {lane->lane, lane->type, lane->column};
        if (ctx_.key.size() == 1 && ieq(ctx_.key[0].column, name)) {
            if (ctx_.tuple_key && !ctx_.key[0].type.varchar)
                reject("shape", "WHERE on a non-VARCHAR dictionary key without its own lane");
            return {"k", ctx_.key[0].type, ctx_.key[0].column};
        }
        if (ctx_.has_payload && ieq(ctx_.payload, name)) return {"v", ctx_.payload_type, ctx_.payload};
        reject("shape", "WHERE column '" + name + "' is not in the resident set");
    }

    // The constant as the lane's literal; `holds` false when no value of the
    // column can equal it (equality and inequality only).
    std::string literal(const json& c, const LaneRef& l, int cmp, bool& holds) const {
        const ColType& t = l.type;
        holds = true;
        if (t.varchar) return varchar_literal(c, l, cmp);
        if (t.date || t.timestamp) return temporal_literal(c, t);
        if (t.is_double) {
            if (is_float32(t)) reject("shape", "WHERE on a column of type " + t.name);
            return double_literal(c);
        }
        if (t.integral || t.decimal) {
            // Integers and decimals are compared as unscaled integers, with scale 0 for integers:
            // = 1.5 on a column of scale 2 becomes = 150. An ordering comparison passes its code
            // on to threshold_of, while equality and inequality use exact_literal, which may clear
            // holds.
            const int s = t.decimal ? t.scale : 0;
            if (cmp <= 4) return std::to_string(threshold_of(c, s, cmp));
            return exact_literal(c, s, holds);
        }
        reject("shape", "WHERE on a column of type " + t.name);
    }

    std::string varchar_literal(const json& c, const LaneRef& l, int cmp) const {
        if (cmp <= 4) reject("shape", "ordering comparison on a VARCHAR column");
        // The session default and the column's own collation must each be absent or binary; a
        // binary column does not make up for another default.
        const std::string collation = ascii_lower(ctx_.default_collation);
        // The lanes compare bytes; another collation would select other rows.
        if (!collation.empty() && collation != "binary")
            reject("collation", "default_collation '" + ctx_.default_collation + "' with a VARCHAR comparison");
        if (!binary_collation(l.type.collation))
            reject("collation", "column '" + l.column + "' collates as '" + l.type.collation + "'");
        if (sfield(c, "class") != "CONSTANT") reject("shape", "VARCHAR column against a non-constant");
        const json& value = field(c, "value");
        if (is_true(value, "is_null")) reject("shape", "NULL constant");
        if (sfield(field(value, "type"), "id") != "VARCHAR" || !field(value, "value").is_string())
            reject("shape", "VARCHAR column against a non-VARCHAR constant");
        std::string out = "'";
        for (char ch : value["value"].get<std::string>()) {
            // A quote inside the text is doubled so that it does not end the literal early: it's
            // becomes 'it''s'.
            out += ch;
            if (ch == '\'') out += '\'';
        }
        return out + "'";
    }

    std::string temporal_literal(const json& c, const ColType& t) const {
        const char* own = t.date ? "DATE" : "TIMESTAMP";
        const std::string wrong =
            std::string("WHERE on a ") + own + " column against a constant that is not a plain literal of that type";
        if (sfield(c, "class") != "CAST") reject("shape", wrong);
        const json& child = field(c, "child");
        if (sfield(child, "class") != "CONSTANT") reject("shape", wrong);
        const json& value = field(child, "value");
        if (is_true(value, "is_null")) reject("shape", "NULL temporal constant");
        if (sfield(field(value, "type"), "id") != "VARCHAR" || !field(value, "value").is_string()) reject("shape", wrong);
        const std::string cast = sfield(field(c, "cast_type"), "id");
        if (cast != "DATE" && cast != "TIMESTAMP") reject("shape", wrong);
        const std::string text = value["value"].get<std::string>();
        bool ok = false;
        // The text is parsed by the type of the cast, and the units differ: DATE '1970-01-02'
        // gives 1 day, while TIMESTAMP '1970-01-02' gives 86400000000 microseconds. The match with
        // the column's type below keeps a day count from being compared with microseconds.
        const std::int64_t n = cast == "DATE" ? parse_date_days(text, ok) : parse_timestamp_us(text, ok);
        if (!ok) reject("shape", "temporal constant '" + text + "' is not a plain literal");
        if (cast != own) reject("shape", wrong);
        return std::to_string(n);
    }

    static std::string double_literal(const json& c) {
        if (sfield(c, "class") != "CONSTANT") reject("shape", "not a constant");
        const json& value = field(c, "value");
        if (is_true(value, "is_null")) reject("shape", "NULL constant");
        const std::string id = sfield(field(value, "type"), "id");
        const json& v = field(value, "value");
        double x = 0;
        std::int64_t n = 0;
        if (id == "FLOAT" || id == "DOUBLE") {
            if (!v.is_number()) reject("shape", "non-numeric constant");
            x = v.get<double>();
        } else if (id == "DECIMAL") {
            if (!as_int64(v, n)) reject("decimal", "DECIMAL constant wider than int64");
            std::int64_t scale = 0;
            if (!as_int64(field(field(value["type"], "type_info"), "scale"), scale) || scale < 0 || scale > 18)
                reject("shape", "DECIMAL constant without a scale");
            x = decimal_to_double(n, static_cast<int>(scale));
        } else {
            if (!as_int64(v, n)) reject("shape", "constant of type " + id);
            x = static_cast<double>(n);
        }
        if (std::isnan(x)) return "nan";
        if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
        char buf[40];
        // Seventeen significant digits bring back the same double when read again, so 0.1 is
        // written as 0.10000000000000001. The longest output has 24 characters, which the buffer
        // holds.
        std::snprintf(buf, sizeof buf, "%.17g", x);
        return buf;
    }

    static std::string exact_literal(const json& c, int s, bool& holds) {
        if (sfield(c, "class") != "CONSTANT") reject("shape", "not a constant");
        const json& value = field(c, "value");
        if (is_true(value, "is_null")) reject("shape", "NULL constant");
        const json& type = field(value, "type");
        const std::string id = sfield(type, "id");
        const json& v = field(value, "value");
        std::int64_t n = 0;
        // The product is formed in 128 bits, where an int64 times at most 10^18 cannot overflow,
        // and only then checked against int64. The value 5 at scale 2 gives 500; 10^17 at scale 2
        // is refused.
        auto scaled = [&](std::int64_t x, int by) {
            const __int128 p = static_cast<__int128>(x) * pow10_i64(by);
            if (p > INT64_MAX || p < INT64_MIN) reject("overflow", "constant does not fit int64 at the column's scale");
            return std::to_string(static_cast<std::int64_t>(p));
        };
        for (const char* integer : {"INTEGER", "BIGINT", "SMALLINT", "TINYINT", "UINTEGER", "USMALLINT", "UTINYINT"}) {
            if (id != integer) continue;
            if (!as_int64(v, n)) reject("shape", "non-integer constant payload");
            return scaled(n, s);
        }
        if (id == "DECIMAL") {
            if (!as_int64(v, n)) reject("decimal", "DECIMAL constant wider than int64");
            std::int64_t t = 0;
            if (!as_int64(field(field(type, "type_info"), "scale"), t) || t < 0 || t > 38)
                reject("shape", "DECIMAL constant without a scale");
            if (t <= s) return scaled(n, s - static_cast<int>(t));
            // Beyond 10^18 only zero divides evenly into an int64.
            if (t - s > 18) {
                holds = n == 0;
                return "0";
            }
            // Going down in scale is exact only when the extra digits are zero. For a column of
            // scale 1, 1.50 is 150 and gives 15 with holds true, while 1.55 is 155 and leaves 5,
            // so holds turns false.
            const std::int64_t d = pow10_i64(static_cast<int>(t) - s);
            holds = n % d == 0;
            return std::to_string(n / d);
        }
        if (id == "DOUBLE" || id == "FLOAT") {
            if (!v.is_number()) reject("shape", "non-numeric floating constant");
            const double p = static_cast<double>(pow10_i64(s));
            // The fma below yields the part of the product that rounding removed from x. At scale
            // 2, 0.5 gives exactly 50 and is accepted. At scale 1, 0.1 gives 1 with a non-zero
            // remainder, because 0.1 has no exact double, so it is refused.
            const double x = p * v.get<double>();
            // Below 2^53 each whole number has its own double, so the cast to int64 at the end
            // loses nothing for a whole x. The finite test also catches NaN.
            if (!std::isfinite(x) || std::fabs(x) >= 9007199254740992.0)
                reject("shape", "floating constant outside the exact integer range");
            holds = x == std::floor(x);
            // DuckDB compares a DECIMAL column with a floating constant after
            // rounding the column to double: several values, or one the scaled
            // constant misses, may compare equal unless the constant is itself
            // a decimal of the column's scale.
            if (s > 0 && (!holds || std::fma(p, v.get<double>(), -x) != 0 || std::fabs(x) >= 4503599627370496.0))
                reject("shape", "floating constant against a DECIMAL column");
            return std::to_string(static_cast<std::int64_t>(x));
        }
        reject("shape", "constant of type " + id);
    }

    const Context& ctx_;
    const std::string& table_;
    const std::string& alias_;
};

// Each term must read back as written by the WHERE parser of the functions
// the rewritten statement calls, and its constants must convert there: a ';'
// inside a string or a subnormal double would otherwise fail that statement
// with an error that carries no TAVIX code.
void check_carried(const std::string& text) {
    const auto refuse = [&] { reject("shape", "a constant the WHERE program cannot carry: " + text); };
    std::vector<WhereTerm> parsed;
    // The parser returns an error text, empty on success. One term in must give one term out; a
    // constant that splits it would change the condition.
    if (!parse_where_program(text, parsed).empty() || parsed.size() != 1) refuse();
    const WhereTerm& term = parsed[0];
    std::vector<std::string> constants = term.values;
    if (!term.literal.empty()) constants.push_back(term.literal);
    for (const std::string& c : constants) {
        const bool quoted = c.size() >= 2 && c.front() == '\'' && c.back() == '\'';
        try {
            // A lane whose name starts with f has its constants read as doubles. Elsewhere a
            // quoted text needs no number conversion, and the rest must parse as int64.
            if (!term.column.empty() && term.column[0] == 'f')
                parse_f64_literal_bits(c, term);
            else if (!quoted)
                parse_i64_literal(c, term);
        } catch (const std::exception&) {
            // Replaces the converter's own exception with a refusal that names the whole term.
            refuse();
        }
    }
}

} // namespace

std::vector<std::string> where_program(const json& where, const Context& ctx, const std::string& table,
                                       const std::string& alias) {
    Walker w(ctx, table, alias);
    w.walk(where);
    for (const std::string& term : w.terms) check_carried(term);
    // terms is a member of w, not a local variable, so without the move the return would copy it.
    return std::move(w.terms);
}

} // namespace tavix_ext
