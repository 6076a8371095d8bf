/*
 * Turns a serialized single-table GROUP BY into a read of a resident set's group-by table
 * function, or refuses by throwing Reject. do_rewrite parses the context, checks the tags against
 * the tables the context names, settles nullability and key packing, and matches FROM and GROUP BY
 * against the set; an exact set then goes to do_rewrite_exact, any other to plain_rewrite.
 * plain_rewrite classifies the select list, HAVING and ORDER BY, picks a sum or count function
 * with an optional having or topk variant, and replaces the node's parts in place. Both paths
 * depend on the key types, ranges and multipliers that do_rewrite has stored in the Context
 * beforehand.
 */
#include "ext/rewrite/shape_rewrite.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "ext/rewrite/exact_rewrite.hpp"
#include "ext/rewrite/rewrite_guard.hpp"
#include "ext/rewrite/rewritten_select.hpp"
#include "ext/rewrite/syntax_tree.hpp"
#include "ext/rewrite/tree_access.hpp"
#include "ext/store/identity_tag.hpp"

namespace tavix_ext {

namespace {

// Moves an integer to a finer decimal scale: 5 at scale 2 becomes 500. The product is formed in
// 128 bits, where an int64 times at most 10^18 cannot overflow, and is refused when it no longer
// fits int64.
std::int64_t scaled(std::int64_t value, int scale) {
    __int128 v = static_cast<__int128>(value) * pow10_i64(scale);
    if (v > INT64_MAX || v < INT64_MIN) reject("overflow", "threshold does not fit int64 at the payload scale");
    return static_cast<std::int64_t>(v);
}

struct Item {
    int kind = 0; // 0 key, 1 sum, 2 count
    // The alias written in the statement; an ORDER BY term may name an output by this or by the
    // name the context gives it.
    std::string alias;
};

// The largest magnitude a column's statistics allow; nothing unless they
// give both a numeric min and max.
std::optional<double> magnitude(const Context& ctx, const std::string& column) {
    const json* s = ctx.column_stats(column);
    if (!s || !s->is_object()) return std::nullopt;
    double m = 0;
    for (const char* bound : {"min", "max"}) {
        auto it = s->find(bound);
        if (it == s->end() || !it->is_number()) return std::nullopt;
        // Keeps the larger absolute bound: min -500 and max 300 give 500.
        m = std::max(m, std::fabs(it->get<double>()));
    }
    return m;
}

// A set whose tag names another table than the one the statement reads would
// answer from that table's data.
void check_tag_table(const std::string& tag, const std::string& catalog, const std::string& schema,
                     const std::string& table, const std::int64_t* oid, const char* what) {
    TagFields f;
    if (tag.empty() || !parse_tag(tag, f).empty()) return; // no column list: refused on its own
    // An empty catalog or schema in the context matches whatever the tag holds, while the table
    // name has to match in every case.
    if (!ieq(f.table, table) || (!catalog.empty() && !ieq(f.catalog, catalog)) ||
        (!schema.empty() && !ieq(f.schema, schema)))
        reject("error", std::string(what) + " names table " + f.catalog + "." + f.schema + "." + f.table +
                            ", not " + catalog + "." + schema + "." + table);
    // The oid is compared only when the caller passes one. do_rewrite passes it for the
    // statement's own tag if the context carries it, and passes null for guards, which are
    // therefore matched by name alone.
    if (oid && f.table_oid != *oid)
        reject("error", std::string(what) + " names table oid " + std::to_string(f.table_oid) + ", not " +
                            std::to_string(*oid));
}

// The shared checks' findings that the plain path needs.
struct Shape {
    Context ctx;
    std::string table, alias;
    // Pessimistic until do_rewrite has consulted the statistics. payload_may_null matters only
    // when the set has a payload.
    bool key_may_null = true, payload_may_null = true;
    std::optional<double> payload_magnitude; // nothing without min and max
};

// Handles a set that is not exact: one integral key, no WHERE and at most one payload column.
// Until the FROM is replaced near the end, nothing in node changes; the ORDER BY terms are edited
// in the copy that read_modifiers made. node must lie inside tree, because the result carries the
// tree with the node's edits in it.
Result plain_rewrite(json& tree, json& node, const Shape& s) {
    const Context& ctx = s.ctx;
    const KeyPart& key = ctx.key[0];
    if (!is_null(node, "where_clause")) reject("shape", "WHERE needs an exact set (gpu_upload_rows_exact)");
    if (!key.type.integral)
        reject(key.type.is_double ? "double" : "shape", "key type " + key.type.name);
    // The payload's sums are integers at this scale: for DECIMAL(12,2) it is 2, and a sum of 12.34
    // is held as 1234.
    int scale = 0;
    if (ctx.has_payload) {
        const ColType& p = ctx.payload_type;
        if (p.is_double) reject("double", "payload type " + p.name);
        // The unscaled value of a DECIMAL with up to 18 digits fits int64; a wider one may not.
        if (p.decimal && p.width > 18) reject("decimal", "payload " + p.name);
        if (!p.integral && !p.decimal) reject("shape", "payload type '" + p.name + "'");
        scale = p.decimal ? p.scale : 0;
    }

    const json& select = field(node, "select_list");
    if (!select.is_array() || select.empty()) reject("shape", "empty select list");
    std::vector<Item> items;
    for (const json& e : select) {
        const std::string cls = sfield(e, "class");
        if (cls == "WINDOW") reject("shape", "window function");
        if (cls == "STAR") reject("shape", "SELECT *");
        if (cls == "PARAMETER") reject("shape", "parameter");
        Item item;
        item.alias = sfield(e, "alias");
        if (cls == "COLUMN_REF") {
            if (!ieq(column_ref(e, s.table, s.alias), key.column)) reject("shape", "column that is not the GROUP BY key");
        } else {
            // A 0 comes back only for a node that is not a function call; an aggregate that cannot
            // be served has already thrown inside aggregate_of.
            item.kind = aggregate_of(e, ctx, s.table, s.alias);
            if (item.kind == 0) reject("shape", "select-list expression of class " + cls);
            if (item.kind == 1 && !ctx.has_payload) reject("shape", "sum over a set that holds only the key column");
        }
        items.push_back(std::move(item));
    }
    // ctx.outputs is indexed by select-list position from here on, both for ORDER BY names and for
    // output types, so the two lists must be equally long.
    if (ctx.outputs.size() != items.size()) reject("error", "context.outputs does not match the select list");

    // A single sum, in the select list or in the HAVING, calls for the sum function, whose result
    // also has a count column. The count function is used only when no sum occurs.
    bool uses_sum = false;
    for (const Item& i : items) uses_sum = uses_sum || i.kind == 1;

    int having_kind = 0, having_cmp = 0;
    std::int64_t threshold = 0;
    if (!is_null(node, "having")) {
        const json& h = node["having"];
        if (sfield(h, "class") != "COMPARISON") reject("shape", "HAVING is not one comparison");
        const json* agg = &field(h, "left");
        const json* constant = &field(h, "right");
        int cmp = cmp_code(sfield(h, "type"));
        if (cmp == 0 || cmp > 4) reject("shape", "HAVING comparison " + sfield(h, "type"));
        // A constant on the left is swapped to the right and the comparison turned round: 100 <
        // sum(x) becomes sum(x) > 100.
        if (sfield(*agg, "class") == "CONSTANT") {
            std::swap(agg, constant);
            cmp = mirrored(cmp);
        }
        having_kind = aggregate_of(*agg, ctx, s.table, s.alias);
        if (having_kind == 0) reject("shape", "HAVING is not on an aggregate");
        // A sum is compared as an unscaled integer, so its constant is brought to the payload's
        // scale; a count is compared at scale 0. At scale 2, sum(x) > 12.5 gets the threshold
        // 1250.
        threshold = threshold_of(*constant, having_kind == 1 ? scale : 0, cmp);
        if (having_kind == 1 && !ctx.has_payload) reject("shape", "HAVING sum over a set that holds only the key column");
        having_cmp = cmp;
        uses_sum = uses_sum || having_kind == 1;
    }

    Modifiers mods = read_modifiers(node);
    json& order = mods.order;
    const json& limit = mods.limit;

    // Each ORDER BY term now names one output of the rewritten statement.
    std::vector<std::size_t> order_outputs;
    if (!order.is_null()) {
        for (json& term : field(order, "orders")) {
            json& expr = field(term, "expression");
            const std::string cls = sfield(expr, "class");
            // items.size() stands for "not found yet"; the search loops below stop at their first
            // match because of it.
            std::size_t out = items.size();
            if (cls == "COLUMN_REF") {
                const json& names = field(expr, "column_names");
                if (names.is_array() && names.size() == 1 && names[0].is_string()) {
                    const std::string n = names[0].get<std::string>();
                    // Output names and aliases are tried before the key column, so an output that
                    // bears the key column's name wins over the key itself.
                    for (std::size_t i = 0; i < items.size() && out == items.size(); ++i)
                        if (ieq(ctx.outputs[i].name, n) || ieq(items[i].alias, n)) out = i;
                }
                if (out == items.size()) {
                    if (!ieq(column_ref(expr, s.table, s.alias), key.column))
                        reject("shape", "ORDER BY an expression the rewrite cannot map");
                    for (std::size_t i = 0; i < items.size() && out == items.size(); ++i)
                        if (items[i].kind == 0) out = i;
                    if (out == items.size()) reject("shape", "ORDER BY the key when the key is not selected");
                }
            } else if (cls == "FUNCTION") {
                const int kind = aggregate_of(expr, ctx, s.table, s.alias);
                for (std::size_t i = 0; i < items.size() && out == items.size(); ++i)
                    if (items[i].kind == kind) out = i;
                if (out == items.size()) reject("shape", "ORDER BY an aggregate that is not selected");
            } else if (cls == "CONSTANT") {
                std::int64_t n = 0;
                if (!as_int64(field(field(expr, "value"), "value"), n)) reject("shape", "non-integer ordinal ORDER BY");
                if (n < 1 || n > static_cast<std::int64_t>(items.size())) reject("shape", "ordinal ORDER BY out of range");
                // Ordinals count from 1: ORDER BY 2 means the output at index 1.
                out = static_cast<std::size_t>(n - 1);
            } else {
                reject("shape", "ORDER BY expression of class " + cls);
            }
            // expr refers into mods.order, so this changes the term that finish_select puts back.
            // The old expression could name a column of the base table, which is no longer in the
            // FROM after the rewrite.
            expr = j_colref(ctx.outputs[out].name, "");
            order_outputs.push_back(out);
        }
    }

    // Top-k: one ORDER BY term on the ranked aggregate with a plain LIMIT.
    std::int64_t k = 0; // top-k when above 0
    std::string direction;
    std::size_t ranked = items.size();
    // Picks the first sum in the select list, or the first count when no sum is used anywhere. A
    // count beside a sum is never ranked, so ordering by it falls back to the full read.
    for (int want : {1, 2})
        for (std::size_t i = 0; i < items.size() && ranked == items.size(); ++i)
            if (items[i].kind == want && (want == 1 || !uses_sum)) ranked = i;
    // When one of these conditions fails, k stays 0 and the statement is still rewritten: the
    // function returns all its groups and the kept ORDER BY and LIMIT do the cutting.
    if (order_outputs.size() == 1 && !limit.is_null() && having_kind == 0 && is_null(limit, "offset") &&
        ranked < items.size() && order_outputs[0] == ranked) {
        direction = order_direction(sfield(order["orders"][0], "type"), ctx.default_order);
        if (!direction.empty()) topk_limit(limit, k);
    }

    if (ctx.backend.empty() || ieq(ctx.backend, "CPU")) reject("backend", "backend " + ctx.backend);
    if (!ctx.stats.is_object()) reject("nulls", "no column statistics in context");
    // Without NULLs, count(payload), count(key) and count(*) are the same number, which is what
    // lets aggregate_of give them one code.
    if (s.key_may_null || (ctx.has_payload && s.payload_may_null)) reject("nulls", "key or payload may hold NULLs");
    if (uses_sum && (!s.payload_magnitude || !ctx.has_rows || ctx.rows < 0))
        reject("overflow", "no min and max of the payload, or no row count, to bound the sum");
    // Bounds the sum by the largest magnitude times the row count, at the payload's scale: scale
    // 2, magnitude 1000 and a million rows give 10^2 * 10^9 = 10^11, which passes. The limit lies
    // slightly below 2^63, about 9.223e18, and so leaves room for rounding in the double
    // arithmetic.
    if (uses_sum && static_cast<double>(pow10_i64(scale)) * (*s.payload_magnitude * static_cast<double>(ctx.rows)) >= 9.2e18)
        reject("overflow", "sum may exceed int64");
    if (ctx.has_min_rows && ctx.rows < ctx.min_rows) reject("threshold", std::to_string(ctx.rows) + " rows below the floor");
    if (!ctx.ready) reject("not_resident", "set is not ready");

    std::string name = uses_sum ? "gpu_groupby_sum_resident" : "gpu_groupby_count_resident";
    json args = json::array({j_const_varchar(ctx.tag)});
    std::string form = "plain";
    bool count_filter_outside = false;
    if (having_kind != 0) {
        form = "having";
        if (having_kind == 2 && uses_sum) {
            // The sum functions filter on the sum; a count condition stays outside.
            count_filter_outside = true;
        } else {
            name += "_having";
            args.push_back(j_const_varchar(cmp_text(having_cmp)));
            args.push_back(j_const_bigint(threshold));
        }
    } else if (k > 0) {
        // With LIMIT 10 the function is asked for 11 rows. The statement keeps its own ORDER BY
        // and LIMIT, so the eleventh row is seen by the ties check but not returned.
        form = "topk";
        name += "_topk";
        // One row beyond k shows a tie at the boundary.
        args.push_back(j_const_bigint(k + 1));
        args.push_back(j_const_varchar(direction));
    }

    // The guard has one row, so the cross join leaves the number of groups unchanged and makes
    // gd.ok readable in the WHERE.
    node["from_table"] =
        j_join(j_table_function(name, std::move(args), "r"), j_guard(ctx), nullptr, "INNER", "CROSS");
    json outputs = json::array();
    // Indexed by Item::kind, so the order must stay key, sum, count.
    static const char* const columns[] = {"key", "sum", "count"};
    for (std::size_t i = 0; i < items.size(); ++i)
        outputs.push_back(j_output(columns[items[i].kind], ctx.outputs[i].type, ctx.outputs[i].name));
    node["select_list"] = std::move(outputs);
    // Whichever WHERE is built below includes gd.ok; without it nothing in the statement would
    // refer to the guard's column.
    json fresh = j_colref2("gd", "ok");
    json where = count_filter_outside
                     ? j_conjunction("CONJUNCTION_AND",
                                     json::array({j_comparison(cmp_type(having_cmp), j_colref2("r", "count"),
                                                               j_const_bigint(threshold)),
                                                  std::move(fresh)}))
                     : std::move(fresh);
    return finish_select(tree, node, std::move(where), std::move(mods), k, ranked,
                         k > 0 ? ctx.outputs[ranked].name : std::string(), form);
}

} // namespace

int aggregate_of(const json& expr, const Context& ctx, const std::string& table, const std::string& alias) {
    if (sfield(expr, "class") != "FUNCTION") return 0;
    const std::string name = aggregate_call_name(expr);
    const json& children = field(expr, "children");
    if (name == "count_star") {
        if (holds_something(children)) reject("shape", "count_star with arguments");
        return 2;
    }
    if (name != "sum" && name != "count") reject("shape", "aggregate " + name + " is not on the transparent path yet");
    if (!children.is_array() || children.size() != 1)
        reject("shape", name + " with " + std::to_string(children.is_array() ? children.size() : 0) + " arguments");
    const std::string column = column_ref(children[0], table, alias);
    // Tried before the key, so a count over a column that is both payload and key is settled here.
    // A sum is accepted on this line alone, which means a set without a payload refuses every sum.
    if (ctx.has_payload && !column.empty() && ieq(column, ctx.payload)) return name == "sum" ? 1 : 2;
    // Only the first key column is recognised; a count over a later key of a multi-column set is
    // refused below.
    if (name == "count" && !column.empty() && !ctx.key.empty() && ieq(column, ctx.key[0].column)) return 2;
    reject("shape", ctx.has_payload ? name + " over a column that is not the resident payload"
                                    : name + " over a set that holds only the key column");
}

// Divides and then rounds in the direction that keeps an integer comparison true to the fraction:
// > and <= take the floor, >= and < the ceiling. With 1234 over 100, s > 12.34 becomes s > 12 and
// s >= 12.34 becomes s >= 13. The divisor must be positive.
std::int64_t round_threshold(std::int64_t value, std::int64_t divisor, int cmp) {
    std::int64_t q = value / divisor;
    const std::int64_t rem = value % divisor;
    if (rem == 0) return q;
    // C++ division truncates toward zero; step to the floor first.
    if (rem < 0) --q;
    // For -1234 over 100, q has gone from -12 to -13 by now, so > and <= use -13 while >= and <
    // use -12.
    return (cmp == 2 || cmp == 3) ? q + 1 : q;
}

// Reads the constant according to its declared type, because the same JSON number means different
// things: 1234 is itself as an INTEGER but 12.34 as a DECIMAL of scale 2. cmp must already be
// mirrored if the constant stood on the left, since it decides the rounding.
std::int64_t threshold_of(const json& constant, int scale, int cmp) {
    if (sfield(constant, "class") != "CONSTANT") reject("shape", "HAVING threshold is not a constant");
    const json& value = field(constant, "value");
    if (is_true(value, "is_null")) reject("shape", "NULL HAVING threshold");
    const json& type = field(value, "type");
    const std::string id = sfield(type, "id");
    const json& v = field(value, "value");
    std::int64_t n = 0;
    for (const char* integer : {"INTEGER", "BIGINT", "SMALLINT", "TINYINT", "UINTEGER", "USMALLINT", "UTINYINT"}) {
        if (id != integer) continue;
        if (!as_int64(v, n)) reject("shape", "non-integer constant payload");
        // Scaling an integer up is exact, so cmp plays no part here.
        return scaled(n, scale);
    }
    if (id == "DECIMAL") {
        std::int64_t s = 0;
        if (!as_int64(field(field(type, "type_info"), "scale"), s) || s < 0 || s > 38)
            reject("shape", "DECIMAL constant without a scale");
        if (!as_int64(v, n)) reject("decimal", "DECIMAL constant wider than int64");
        // The constant has more decimals than the column, so it must be divided. When the power of
        // ten would not fit int64, the sign of n over INT64_MAX rounds to the same result: 0 or 1
        // for a positive n, -1 or 0 for a negative one.
        if (scale < s) {
            // 10^19 and beyond exceed every int64: the quotient is 0 or -1 before rounding.
            if (s - scale > 18) return round_threshold(n < 0 ? -1 : (n > 0 ? 1 : 0), INT64_MAX, cmp);
            // 12.345 is 12345 at scale 3; against a column of scale 2 it is divided by 10 and
            // gives 1234 for > and <=, 1235 for >= and <.
            return round_threshold(n, pow10_i64(static_cast<int>(s) - scale), cmp);
        }
        return scaled(n, scale - static_cast<int>(s));
    }
    if (id == "DOUBLE" || id == "FLOAT") {
        if (!v.is_number()) reject("shape", "non-numeric floating constant");
        const double p = static_cast<double>(pow10_i64(scale));
        // At scale 2, 12.5 gives exactly 1250 and passes, while 12.345 gives about 1234.5 and is
        // refused. The fma below computes p times the constant minus x with a single rounding, so
        // a nonzero result reveals that the product in x was itself rounded.
        const double x = p * v.get<double>();
        // DuckDB compares a DECIMAL with a floating constant after rounding the
        // DECIMAL to double; an integer bound is exact only for a constant that
        // is itself a decimal of the column's scale.
        if (scale > 0 && (x != std::floor(x) || std::fma(p, v.get<double>(), -x) != 0 || std::fabs(x) >= 4503599627370496.0))
            reject("shape", "floating constant against a DECIMAL column");
        // At scale 0 the check above is skipped, so NaN and infinity are caught here. From 2^53
        // on, a double can no longer hold every integer.
        if (!std::isfinite(x) || std::fabs(x) >= 9007199254740992.0)
            reject("shape", "floating threshold outside the exact integer range");
        // Same directions as in round_threshold: count(*) > 2.5 becomes > 2 and count(*) >= 2.5
        // becomes >= 3.
        return static_cast<std::int64_t>((cmp == 1 || cmp == 4) ? std::floor(x) : std::ceil(x));
    }
    reject("shape", "HAVING threshold of type " + id);
}

// Takes the tree by value, edits it in place and moves it into the result. Each refusal leaves by
// exception, so a half-edited tree is never returned.
Result do_rewrite(json tree, const json& context) {
    if (!tree.is_object()) reject("error", "tree is not a JSON object");
    if (is_true(tree, "error")) reject("error", "json_serialize_sql reported an error");
    const auto found = tree.find("statements");
    if (found == tree.end() || !found->is_array() || found->size() != 1) reject("shape", "not exactly one statement");
    json& statement = (*found)[0];
    json& node = field(statement, "node");
    if (sfield(node, "type") != "SELECT_NODE") reject("shape", "not a SELECT");
    if (statement.is_object() && statement.contains("named_param_map") && holds_something(statement["named_param_map"]))
        reject("shape", "named parameters");

    Shape s;
    s.ctx = parse_context(context);
    check_tag_table(s.ctx.tag, s.ctx.catalog, s.ctx.schema, s.ctx.table,
                    s.ctx.has_table_oid ? &s.ctx.table_oid : nullptr, "the tag");
    for (const Context::Guard& g : s.ctx.guards)
        check_tag_table(g.tag, g.catalog, g.schema, g.table, nullptr, "a guard's tag");
    Context& ctx = s.ctx;

    // The list is optional, but when present it needs one entry per key, in the order of the tag's
    // key field. An entry that is not an object leaves that key as parse_context set it.
    if (ctx.keys.is_array()) {
        if (ctx.keys.size() != ctx.key.size()) reject("error", "context.keys does not match the tag's key field");
        for (std::size_t i = 0; i < ctx.key.size(); ++i) {
            const json& e = ctx.keys[i];
            if (!e.is_object()) continue;
            if (e.contains("type") && e["type"].is_string()) ctx.key[i].type = parse_type(e["type"].get<std::string>());
            std::int64_t lo = 0, hi = 0;
            if (e.contains("min") && e.contains("max") && as_int64(e["min"], lo) && as_int64(e["max"], hi)) {
                if (hi < lo) reject("error", "context.keys max < min");
                // hi - lo can exceed int64, for instance when the bounds are INT64_MIN and
                // INT64_MAX, so the span is formed in 128 bits. The cap on the next line also
                // keeps span + 2 within int64.
                const __int128 span = static_cast<__int128>(hi) - lo;
                if (span > (static_cast<__int128>(1) << 62)) reject("shape", "packed key component range too wide");
                ctx.key[i].min = lo;
                // One more than the number of values between the bounds: min 10 and max 19 are ten
                // values and give a range of 11.
                ctx.key[i].range = static_cast<std::int64_t>(span + 2);
            }
        }
    }
    if (ctx.key.size() > 8) reject("shape", "more than eight GROUP BY keys");
    // More than three keys, or a single VARCHAR or DECIMAL among them, turn the whole key into a
    // tuple. Other keys of two or three columns are packed into one 64-bit integer below. The
    // types must be final by now, hence the place after the context.keys loop.
    bool tuple_key = ctx.key.size() > 3;
    for (const KeyPart& kp : ctx.key) tuple_key = tuple_key || kp.type.varchar || kp.type.decimal;
    ctx.tuple_key = tuple_key;
    if (tuple_key) {
        const std::string collation = ascii_lower(ctx.default_collation);
        // Under a collation such as nocase, 'a' and 'A' fall into one group, which a binary
        // comparison keeps apart. An empty default counts as binary.
        if (!collation.empty() && collation != "binary")
            reject("collation", "default_collation '" + ctx.default_collation + "' with a VARCHAR key");
        for (const KeyPart& kp : ctx.key)
            if (!binary_collation(kp.type.collation))
                reject("collation", "column '" + kp.column + "' collates as '" + kp.type.collation + "'");
    } else if (ctx.key.size() >= 2) {
        __int128 mult = 1;
        // Walks from the last key to the first, so the last gets multiplier 1 and an earlier one
        // the product of the ranges after it: ranges 11, 5 and 7 give multipliers 35, 7 and 1.
        for (std::size_t i = ctx.key.size(); i-- > 0;) {
            KeyPart& kp = ctx.key[i];
            // Bounds read from context.keys give at least 2, so a smaller range means that this
            // key had none.
            if (kp.range < 2) reject("error", "context.keys has no bounds for a packed key component");
            kp.mult = static_cast<std::int64_t>(mult);
            // Both factors fit int64, so the 128-bit product cannot overflow before the check that
            // follows.
            mult *= kp.range;
            if (mult > INT64_MAX) reject("shape", "packed key does not fit in 64 bits");
        }
    }
    if (!ctx.key.empty()) {
        s.key_may_null = false;
        for (const KeyPart& kp : ctx.key) s.key_may_null = s.key_may_null || ctx.may_hold_nulls(kp.column);
    }
    if (ctx.has_payload) {
        s.payload_may_null = ctx.may_hold_nulls(ctx.payload);
        s.payload_magnitude = magnitude(ctx, ctx.payload);
    }
    // From here on ctx.key[0] exists, which plain_rewrite relies on.
    if (ctx.tag.empty() || ctx.key.empty()) reject("error", "context has no identity tag with a column list");

    // finish_select overwrites the node's qualify, so one that the statement already had would be
    // lost.
    if (!is_null(node, "sample") || !is_null(node, "qualify")) reject("shape", "SAMPLE / QUALIFY");
    if (sfield(node, "aggregate_handling") != "STANDARD_HANDLING") reject("shape", "GROUP BY ALL");
    // A CTE may bear the table's name, and the FROM would then read the CTE and not the resident
    // table.
    if (holds_something(field(field(node, "cte_map"), "map"))) reject("shape", "CTE in scope");
    const json& from = field(node, "from_table");
    if (sfield(from, "type") != "BASE_TABLE") reject("shape", "FROM is not one base table");
    if (!is_null(from, "sample") || !is_null(from, "at_clause")) reject("shape", "TABLESAMPLE / AT");
    // Such aliases rename the table's columns, while the checks below match columns by their real
    // names.
    if (holds_something(field(from, "column_name_alias"))) reject("shape", "column aliases on the table");
    s.table = sfield(from, "table_name");
    s.alias = sfield(from, "alias");
    if (!ieq(s.table, ctx.table)) reject("shape", "table '" + s.table + "' is not the resolved table");
    // A schema or catalog is compared only if the statement writes one; an unqualified name is
    // taken as the table the context resolved.
    if (!sfield(from, "schema_name").empty() && !ieq(sfield(from, "schema_name"), ctx.schema))
        reject("shape", "schema does not match the resolved table");
    if (!sfield(from, "catalog_name").empty() && !ieq(sfield(from, "catalog_name"), ctx.catalog))
        reject("shape", "catalog does not match the resolved table");

    const json& groups = field(node, "group_expressions");
    if (!groups.is_array() || groups.empty() || groups.size() > 8) reject("shape", "GROUP BY must have one to eight keys");
    // GROUP BY a, b arrives as the single set [0, 1]. More sets, a shorter one or another order of
    // indexes mean a grouping-set form.
    const json& sets = field(node, "group_sets");
    if (!sets.is_array() || sets.size() != 1 || !sets[0].is_array() || sets[0].size() != groups.size())
        reject("shape", "ROLLUP / CUBE / GROUPING SETS");
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::int64_t n = -1;
        if (!as_int64(sets[0][i], n) || n != static_cast<std::int64_t>(i)) reject("shape", "GROUPING SETS");
        if (sfield(groups[i], "class") == "CONSTANT") reject("shape", "ordinal GROUP BY");
    }
    if (groups.size() != ctx.key.size()) reject("shape", "GROUP BY key count is not the resident set's");
    // Compared position by position: for a set keyed on a, b the statement GROUP BY b, a is
    // refused.
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (!ieq(column_ref(groups[i], s.table, s.alias), ctx.key[i].column))
            reject("shape", "GROUP BY key is not the resident key");
    // plain_rewrite looks at ctx.key[0] alone and would ignore further key columns, so these keys
    // may only take the exact path.
    if ((ctx.key.size() > 1 || tuple_key) && !ctx.exact) reject("shape", "packed or string keys need an exact set");
    if (ctx.exact) return do_rewrite_exact(tree, ctx, s.table, s.alias);

    return plain_rewrite(tree, node, s);
}

} // namespace tavix_ext
