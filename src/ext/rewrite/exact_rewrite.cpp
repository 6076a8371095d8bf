/*
 * Rewrites an exact GROUP BY query, held as a JSON syntax tree, into a select over a
 * gpu_groupby_exact table function. ExactRewrite::run gathers the pieces first: the WHERE program,
 * the select items, the payload lanes, and a HAVING filter or top-k. build() then replaces the
 * FROM clause and select list in the same tree. xagg_of is the shared step that recognises an
 * aggregate and assigns its payload lane. What cannot be mapped goes to reject, which the code
 * relies on not to return.
 */
#include "ext/rewrite/exact_rewrite.hpp"

#include "ext/rewrite/rewrite_guard.hpp"
#include "ext/rewrite/rewritten_select.hpp"
#include "ext/rewrite/shape_rewrite.hpp"
#include "ext/rewrite/syntax_tree.hpp"
#include "ext/rewrite/tree_access.hpp"
#include "ext/rewrite/where_translation.hpp"

namespace tavix_ext {

namespace {

// The codes index the table in agg_name, so the two must keep the same order. Zero means no
// aggregate: xagg_of returns it for an expression that is not a function call, and agg_name gives
// an empty string for it and for codes out of range.
constexpr int kSum = 1, kCount = 2, kCountStar = 3, kMin = 4, kMax = 5, kAvg = 6;

const char* agg_name(int code) {
    static const char* const names[] = {"", "sum", "count", "count_star", "min", "max", "avg"};
    return names[code >= 0 && code <= 6 ? code : 0];
}

// One select-list column. A key uses key_index, a position in the context's key parts; an
// aggregate uses pay_index, a position in pays_. The index that does not apply stays -1, and
// count_star has no payload, so its pay_index is -1 too.
struct Item {
    bool is_key = false;
    int agg = 0;
    std::string alias;
    int key_index = -1;
    int pay_index = -1;
};

bool temporal(const ColType& t) { return t.date || t.timestamp; }

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// DuckDB averages SMALLINT and DECIMAL(1..4) in double over a 64-bit sum; every
// other integer type (TINYINT and the unsigned ones bind to wider overloads)
// and the wider DECIMALs in long double over a 128-bit sum.
bool narrow(const ColType& t) {
    const std::string n = upper(t.name);
    if (t.integral) return n == "SMALLINT" || n == "INT2" || n == "SHORT";
    // DECIMAL(4,2) is narrow and DECIMAL(5,2) is not; the scale plays no part.
    return t.decimal && t.width <= 4;
}

// The cast target for an output type: upper-cased, "INT" spelled out.
json plain_type(const std::string& type) {
    std::string name = upper(type);
    if (name == "INT") name = "INTEGER";
    return j_type(name);
}

json op(const char* name, json a, json b) { return j_function(name, json::array({std::move(a), std::move(b)}), true, ""); }

// Good for one run() only, because build() moves the collected state out. The tree, context and
// names are held by reference and must outlive the object.
class ExactRewrite {
public:
    ExactRewrite(json& tree, const Context& ctx, const std::string& table, const std::string& alias)
        : tree_(tree), node_(tree["statements"][0]["node"]), ctx_(ctx), table_(table), alias_(alias) {}

    // The order matters. select_list() fills items_ and pays_, which the later steps index;
    // having() comes before order_and_limit() because topk() gives way to a HAVING; gates() comes
    // after the shape checks, so an unsupported query reports its shape rather than a missing
    // backend or set.
    Result run() {
        check_types();
        if (!is_null(node_, "where_clause")) {
            const auto terms = where_program(node_["where_clause"], ctx_, table_, alias_);
            for (std::size_t i = 0; i < terms.size(); ++i) program_ += (i ? "; " : "") + terms[i];
        }
        select_list();
        having();
        order_and_limit();
        gates();
        return build();
    }

private:
    void check_types() const {
        for (const KeyPart& kp : ctx_.key) {
            const ColType& t = kp.type;
            if (!(t.integral || t.decimal || temporal(t) || t.varchar))
                reject(t.is_double ? "double" : "shape", "key type " + t.name);
        }
        // A set with only key columns has no payload type to check. This covers the main payload
        // alone; a further lane is checked in xagg_of when an aggregate names it.
        if (!ctx_.has_payload) return;
        const ColType& p = ctx_.payload_type;
        if (p.is_double) reject("double", "payload type " + p.name);
        // DuckDB stores a DECIMAL of up to 18 digits in at most 64 bits; wider ones need 128.
        if (p.decimal && p.width > 18) reject("decimal", "payload " + p.name);
        if (!(p.integral || p.decimal || temporal(p))) reject("shape", "payload type '" + p.name + "'");
    }

    void select_list() {
        const json& select = field(node_, "select_list");
        if (!select.is_array() || select.empty()) reject("shape", "empty select list");
        for (const json& e : select) {
            const std::string cls = sfield(e, "class");
            if (cls == "WINDOW") reject("shape", "window function");
            if (cls == "STAR") reject("shape", "SELECT *");
            if (cls == "PARAMETER") reject("shape", "parameter");
            Item item;
            item.alias = sfield(e, "alias");
            if (cls == "COLUMN_REF") {
                item.is_key = true;
                item.key_index = key_component(column_ref(e, table_, alias_));
                if (item.key_index < 0) reject("shape", "column that is not a GROUP BY key");
            } else {
                // xagg_of appends a payload column to pays_ when it first appears and reuses it
                // afterwards: sum(a), sum(b), min(a) get pay_index 0, 1, 0.
                item.agg = xagg_of(e, ctx_, table_, alias_, pays_, item.pay_index);
                if (item.agg == 0) reject("shape", "select-list expression of class " + cls);
            }
            items_.push_back(std::move(item));
        }
        // From here on an item's position also indexes ctx_.outputs, so unequal counts would pair
        // names and types with the wrong columns or read past the end.
        if (ctx_.outputs.size() != items_.size()) reject("error", "context.outputs does not match the select list");
    }

    // Gives the position of the column among the key parts, compared without regard to case, or -1
    // for an empty name or a column outside the key.
    int key_component(const std::string& column) const {
        if (column.empty()) return -1;
        for (std::size_t i = 0; i < ctx_.key.size(); ++i)
            if (ieq(ctx_.key[i].column, column)) return static_cast<int>(i);
        return -1;
    }

    // Accepts one comparison between an aggregate and a constant. Mode 1 hands it to the device
    // call as an integer threshold; mode 2 keeps it as a condition on the rows the call returns.
    void having() {
        if (is_null(node_, "having")) return;
        const json& h = node_["having"];
        if (sfield(h, "class") != "COMPARISON") reject("shape", "HAVING is not one comparison");
        const json* agg = &field(h, "left");
        const json* constant = &field(h, "right");
        int cmp = cmp_code(sfield(h, "type"));
        // With the constant on the left the operands are swapped, and the comparison has to be
        // mirrored with them: 5 < sum(x) becomes sum(x) > 5.
        if (sfield(*agg, "class") == "CONSTANT") {
            std::swap(agg, constant);
            cmp = mirrored(cmp);
        }
        if (cmp == 0) reject("shape", "HAVING comparison " + sfield(h, "type"));
        int index = -1;
        // The aggregate need not be in the select list. A payload column seen here for the first
        // time still gets a lane, which can turn a single-lane call into the multi form.
        const int code = xagg_of(*agg, ctx_, table_, alias_, pays_, index);
        if (code != kCountStar) {
            if (code == 0) reject("shape", "HAVING is not on an aggregate");
            if (temporal(pays_[index].type)) reject("shape", "HAVING over a temporal payload");
        }
        if (sfield(*constant, "class") != "CONSTANT") reject("shape", "HAVING threshold is not a constant");
        having_cmp_ = cmp;
        having_agg_ = code;
        having_pay_ = index;
        if (cmp <= 4 && code != kAvg) {
            // The device compares integers, so the constant is converted at the payload's scale.
            // Over DECIMAL(10,2), a sum, min or max passes scale 2, while a count passes 0 because
            // it is a plain number.
            const bool scaled = (code == kSum || code == kMin || code == kMax) && pays_[index].type.decimal;
            having_threshold_ = threshold_of(*constant, scaled ? pays_[index].type.scale : 0, cmp);
            having_mode_ = 1;
        } else {
            having_mode_ = 2;
            // Empty type and name make aggregate_output choose the native type, so the constant is
            // compared with the same type as in the original query.
            outer_ = j_comparison(cmp_type(cmp), aggregate_output(code, index, "", ""), *constant);
        }
    }

    // The column of the table function that carries aggregate `code` of lane `index`.
    std::string column_of(int code, int index) const {
        // The multi form numbers its columns by lane, as in sum0 or min2; the single form has
        // plain sum or min. count_star belongs to no lane and keeps its name in both.
        if (code == kCountStar) return "count_star";
        return multi() ? agg_name(code) + std::to_string(index) : std::string(agg_name(code));
    }

    // A single lane other than "v" already needs the multi form. The answer depends on pays_, so
    // the lanes must be complete before a column name is built: having() adds its lane first, and
    // order_item() rejects an ORDER BY that would add one.
    bool multi() const { return !(pays_.empty() || (pays_.size() == 1 && pays_[0].lane == "v")); }

    // The aggregate as the native statement types it; `type` empty means the
    // type native SQL gives the aggregate of this lane.
    json aggregate_output(int code, int index, const std::string& type, const std::string& name) const {
        // An average takes one of three routes. INTEGER is not narrow, so it is computed from sum
        // and count by gpu_avg_hugeint with scale 0; DECIMAL(4,2) uses sum and count with scale 2;
        // SMALLINT falls through and reads the avg column directly.
        if (code == kAvg) {
            const ColType& t = pays_[index].type;
            if (!narrow(t))
                return j_function("gpu_avg_hugeint",
                                  json::array({j_colref2("r", column_of(kSum, index)), j_colref2("r", column_of(kCount, index)),
                                               j_const_bigint(t.decimal ? t.scale : 0)}),
                                  false, name);
            if (t.decimal && t.scale > 0)
                return j_avg_decimal(column_of(kSum, index), column_of(kCount, index), t.scale, name);
        }
        std::string t = type;
        if (t.empty()) {
            // A sum is wider than its input: DECIMAL(10,2) gives DECIMAL(38,2), and an integer
            // payload gives HUGEINT. min and max keep the payload's own type.
            if (code == kSum)
                t = pays_[index].type.decimal ? "DECIMAL(38," + std::to_string(pays_[index].type.scale) + ")" : "HUGEINT";
            else if (code == kCount || code == kCountStar)
                t = "BIGINT";
            else if (code == kAvg)
                t = "DOUBLE";
            else
                t = pays_[index].type.name;
        }
        return j_output_exact(column_of(code, index), t, name);
    }

    void order_and_limit() {
        mods_ = read_modifiers(node_);
        if (!mods_.order.is_null())
            for (json& term : field(mods_.order, "orders")) {
                json& expr = field(term, "expression");
                const std::size_t out = order_item(expr);
                // The original expression refers to the table or to an aggregate that the new FROM
                // clause no longer offers, so the term is pointed at the output column by name.
                expr = j_colref(ctx_.outputs[out].name, "");
                order_items_.push_back(out);
            }
        topk();
    }

    // Finds the select-list position that an ORDER BY term sorts by; a term that matches no
    // selected column is rejected.
    std::size_t order_item(const json& expr) {
        const std::string cls = sfield(expr, "class");
        const std::size_t none = items_.size();
        if (cls == "FUNCTION") {
            // xagg_of may add a lane for a column nothing else uses. A grown pays_ therefore means
            // the aggregate is not selected, and the query is rejected instead of carrying that
            // lane along.
            const std::size_t before = pays_.size();
            int index = -1;
            const int code = xagg_of(expr, ctx_, table_, alias_, pays_, index);
            std::size_t out = none;
            for (std::size_t i = 0; i < items_.size() && out == none; ++i)
                if (!items_[i].is_key && items_[i].agg == code && (code == kCountStar || items_[i].pay_index == index))
                    out = i;
            if (pays_.size() != before || out == none) reject("shape", "ORDER BY an aggregate that is not selected");
            return out;
        }
        if (cls == "CONSTANT") {
            std::int64_t n = 0;
            if (!as_int64(field(field(expr, "value"), "value"), n)) reject("shape", "non-integer ordinal ORDER BY");
            // Ordinals count from 1, so ORDER BY 2 yields position 1.
            if (n < 1 || n > static_cast<std::int64_t>(items_.size())) reject("shape", "ordinal ORDER BY out of range");
            return static_cast<std::size_t>(n - 1);
        }
        if (cls == "COLUMN_REF") {
            const json& names = field(expr, "column_names");
            if (names.is_array() && names.size() == 1 && names[0].is_string()) {
                // A bare name is tried against output names and aliases before key columns. In
                // SELECT k, sum(v) AS x ... ORDER BY x, the alias gives position 1.
                const std::string n = names[0].get<std::string>();
                for (std::size_t i = 0; i < items_.size(); ++i)
                    if (ieq(ctx_.outputs[i].name, n) || (!items_[i].alias.empty() && ieq(items_[i].alias, n))) return i;
            }
            const int component = key_component(column_ref(expr, table_, alias_));
            if (component < 0) reject("shape", "ORDER BY an expression the rewrite cannot map");
            for (std::size_t i = 0; i < items_.size(); ++i)
                if (items_[i].is_key && items_[i].key_index == component) return i;
            reject("shape", "ORDER BY a key that is not selected");
        }
        reject("shape", "ORDER BY expression of class " + cls);
    }

    void topk() {
        // Device ranking needs a LIMIT without OFFSET, exactly one ORDER BY term and no HAVING in
        // either mode. The early returns ahead of topk_limit leave k_ at 0, and the call then
        // carries no ranking.
        if (mods_.limit.is_null() || order_items_.size() != 1 || having_mode_ != 0 || !is_null(mods_.limit, "offset")) return;
        const Item& item = items_[order_items_[0]];
        if (item.is_key || item.agg == kAvg) return;
        if ((item.agg == kSum || item.agg == kMin || item.agg == kMax) && temporal(pays_[item.pay_index].type)) return;
        const json& term = mods_.order["orders"][0];
        // The device ranks NULL aggregates last in both directions.
        if (!nulls_last(sfield(term, "null_order"), ctx_.default_null_order)) return;
        // Where the context does not state DuckDB's default null order, a
        // NULL aggregate's place is not known: only one that cannot be NULL
        // is ranked on the device.
        if (sfield(term, "null_order") == "ORDER_DEFAULT" && ctx_.default_null_order.empty() && item.agg != kCount &&
            item.agg != kCountStar && ctx_.may_hold_nulls(pays_[item.pay_index].column))
            return;
        const std::string direction = order_direction(sfield(term, "type"), ctx_.default_order);
        if (direction.empty()) return;
        // This comes last because it writes k_, and a positive k_ alone switches call(), form()
        // and build() to the ranked form.
        if (!topk_limit(mods_.limit, k_)) return;
        direction_ = direction;
        order_agg_ = item.agg;
        order_pay_ = item.pay_index;
    }

    void gates() const {
        if (ctx_.backend.empty() || ieq(ctx_.backend, "CPU")) reject("backend", "backend " + ctx_.backend);
        // The floor is inclusive: with min_rows 1000, a set of 999 rows is rejected and one of
        // 1000 passes.
        if (ctx_.has_min_rows && ctx_.rows < ctx_.min_rows)
            reject("threshold", std::to_string(ctx_.rows) + " rows below the floor");
        if (!ctx_.ready) reject("not_resident", "set is not ready");
    }

    json call() const {
        std::string form = "plain";
        json args = json::array({j_const_varchar(ctx_.tag)});
        std::string name;
        // The single form spells its options in the function name, and the arguments must follow
        // the same order. With a WHERE and k_ = 10, the name ends in _where_topk and the arguments
        // are tag, program, aggregate, 11, direction.
        if (!multi()) {
            name = "gpu_groupby_exact_resident";
            if (!program_.empty()) {
                name += "_where";
                args.push_back(j_const_varchar(program_));
            }
            if (having_mode_ == 1) {
                name += "_having";
                args.push_back(j_const_varchar(agg_name(having_agg_)));
                args.push_back(j_const_varchar(cmp_text(having_cmp_)));
                args.push_back(j_const_bigint(having_threshold_));
            } else if (k_ > 0) {
                name += "_topk";
                args.push_back(j_const_varchar(agg_name(order_agg_)));
                // One row beyond k shows a tie at the boundary.
                args.push_back(j_const_bigint(k_ + 1));
                args.push_back(j_const_varchar(direction_));
            }
        } else {
            name = "gpu_groupby_exact_multi";
            std::string lanes, filter;
            for (std::size_t i = 0; i < pays_.size(); ++i) lanes += (i ? ", " : "") + pays_[i].lane;
            // The multi form has four fixed arguments, with empty strings for an absent program or
            // filter. A ranked sum of lane 1 with k_ = 10 reads "topk 1 sum 11" plus the
            // direction. count_star has index -1, which is written as lane 0.
            if (having_mode_ == 1)
                filter = "having " + std::to_string(std::max(having_pay_, 0)) + " " + agg_name(having_agg_) + " " +
                         cmp_text(having_cmp_) + " " + std::to_string(having_threshold_);
            else if (k_ > 0)
                filter = "topk " + std::to_string(std::max(order_pay_, 0)) + " " + agg_name(order_agg_) + " " +
                         std::to_string(k_ + 1) + " " + direction_;
            args.push_back(j_const_varchar(program_));
            args.push_back(j_const_varchar(lanes));
            args.push_back(j_const_varchar(filter));
        }
        return j_table_function(name, std::move(args), "r");
    }

    std::string form() const {
        // Both HAVING modes report "having", even when the filter is applied outside and the call
        // itself is plain.
        if (having_mode_ != 0) return "having";
        return k_ > 0 ? "topk" : "plain";
    }

    json key_output(const Item& item, const Context::Output& out) const {
        const KeyPart& kp = ctx_.key[item.key_index];
        const ColType t = parse_type(out.type);
        // With a tuple key, r.key is a dictionary id rather than a value. The component comes
        // either from a function call per row or from column c0, c1, ... of the joined dictionary.
        if (ctx_.tuple_key) {
            json value = per_key_ ? j_function("gpu_resident_dict_component",
                                               json::array({j_const_varchar(ctx_.tag), j_colref2("r", "key"),
                                                            j_const_bigint(item.key_index)}),
                                               false, "")
                                  : j_colref2("d", "c" + std::to_string(item.key_index));
            if (t.varchar) {
                // One VARCHAR key: only a NULL key may decode to NULL, so a set that
                // spelt NULL some other way cannot pass for this column.
                if (ctx_.key.size() == 1)
                    return j_checked_decode(std::move(value), j_colref2("r", "key"),
                                            "TAVIX_STALE: resident set '" + ctx_.tag + "' holds a '" + kp.column +
                                                "' key that is not one length-prefixed string (a NULL key is uploaded "
                                                "as NULL, any other as strlen(k) || ':' || k) \u2014 re-upload it",
                                            out.name);
                value["alias"] = out.name;
                return value;
            }
            return j_cast(std::move(value), t.decimal ? j_decimal_type(t.width, t.scale) : plain_type(out.type), out.name);
        }
        if (ctx_.key.size() == 1) return j_output_exact("key", out.type, out.name);
        // Several integer keys are packed into one number, where digit 0 means NULL and digit d
        // means min + d - 1. Take key 307 with mult 100 and min 2020 for the first part, and mult
        // 1, range 100 and min 1 for the second: 307 // 100 = 3 gives 2022, and 307 % 100 = 7
        // gives 7. The first part needs no modulo, as nothing is packed above it.
        json value = j_colref("key", "");
        if (kp.mult > 1) value = op("//", std::move(value), j_const_bigint(kp.mult));
        if (item.key_index != 0) value = op("%", std::move(value), j_const_bigint(kp.range));
        value = j_function("nullif", json::array({std::move(value), j_const_bigint(0)}), false, "");
        value = op("-", std::move(value), j_const_bigint(1));
        value = op("+", std::move(value), j_const_bigint(kp.min));
        // The decoded number counts days from 1970-01-01 for a DATE, so 31 becomes 1970-02-01. For
        // a TIMESTAMP, make_timestamp reads it as microseconds since the epoch.
        if (t.date)
            return j_function("+",
                              json::array({j_cast(j_const_varchar("1970-01-01"), j_type("DATE"), ""),
                                           j_cast(std::move(value), j_type("INTEGER"), "")}),
                              true, out.name);
        if (t.timestamp) return j_function("make_timestamp", json::array({std::move(value)}), false, out.name);
        return j_cast(std::move(value), plain_type(out.type), out.name);
    }

    Result build() {
        // Must be set before key_output() runs. Groups already cut down by a device top-k or
        // HAVING are decoded one by one; otherwise the dictionary is joined as a whole, unless the
        // context asks for per-key decoding. A mode 2 HAVING filters too late to count here.
        per_key_ = ctx_.tuple_key && (ctx_.decode_per_key || k_ > 0 || having_mode_ == 1);
        json from = call();
        if (ctx_.tuple_key && !per_key_) {
            json dict = j_table_function("gpu_resident_dictionary",
                                         json::array({j_const_varchar(ctx_.tag),
                                                      j_const_bigint(static_cast<std::int64_t>(ctx_.key.size()))}),
                                         "d");
            // The LEFT join keeps a group whose key finds no dictionary row; its components then
            // come out NULL instead of the group vanishing.
            from = j_join(std::move(from), std::move(dict),
                          j_comparison("COMPARE_EQUAL", j_colref2("d", "id"), j_colref2("r", "key")), "LEFT", "REGULAR");
        }
        node_["from_table"] = j_join(std::move(from), j_guard(ctx_), nullptr, "INNER", "CROSS");

        json select = json::array();
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            const Context::Output& out = ctx_.outputs[i];
            select.push_back(item.is_key ? key_output(item, out) : aggregate_output(item.agg, item.pay_index, out.type, out.name));
        }
        node_["select_list"] = std::move(select);
        // The original WHERE already travels in program_, so the new condition holds only the
        // guard's ok column. A mode 2 HAVING can join it as an ordinary filter, since the table
        // function returns one row per group.
        json fresh = j_colref2("gd", "ok");
        json where = having_mode_ == 2
                         ? j_conjunction("CONJUNCTION_AND", json::array({std::move(fresh), std::move(outer_)}))
                         : std::move(fresh);
        // A positive k_ implies exactly one ORDER BY term, so order_items_[0] exists whenever it
        // is read here.
        const std::size_t ranked = k_ > 0 ? order_items_[0] : 0;
        return finish_select(tree_, node_, std::move(where), std::move(mods_), k_, ranked,
                             k_ > 0 ? ctx_.outputs[ranked].name : std::string(), form());
    }

    json& tree_;
    // Refers into tree_, so changes to the select node change the caller's tree.
    json& node_;
    const Context& ctx_;
    const std::string& table_;
    const std::string& alias_;

    std::string program_;
    // Distinct payload columns in order of first use; the position is the lane number in column
    // names and filter text.
    std::vector<PayRef> pays_;
    std::vector<Item> items_;
    int having_mode_ = 0; // 0 none, 1 on the device, 2 outside
    int having_cmp_ = 0, having_agg_ = 0, having_pay_ = -1;
    std::int64_t having_threshold_ = 0;
    json outer_;
    Modifiers mods_;
    std::vector<std::size_t> order_items_;
    std::int64_t k_ = 0;
    std::string direction_;
    int order_agg_ = 0, order_pay_ = -1;
    bool per_key_ = false;
};

} // namespace

// Returns the aggregate code and sets index to its lane in pays, or to -1 for count_star. For an
// expression that is not a function call it returns 0 and leaves index and pays alone; an
// unsupported function is rejected.
int xagg_of(const json& expr, const Context& ctx, const std::string& table, const std::string& alias,
            std::vector<PayRef>& pays, int& index) {
    if (sfield(expr, "class") != "FUNCTION") return 0;
    const std::string name = aggregate_call_name(expr);
    const json& children = field(expr, "children");
    if (name == "count_star") {
        if (holds_something(children)) reject("shape", "count_star with arguments");
        index = -1;
        return kCountStar;
    }
    int code = 0;
    for (int c : {kSum, kCount, kMin, kMax, kAvg})
        if (name == agg_name(c)) code = c;
    if (code == 0) reject("shape", "aggregate " + name + " is not on the transparent path yet");
    if (!children.is_array() || children.size() != 1)
        reject("shape", name + " with " + std::to_string(children.is_array() ? children.size() : 0) + " arguments");
    const std::string column = column_ref(children[0], table, alias);
    if (column.empty()) reject("shape", name + " over an expression");
    if (!ctx.has_payload) reject("shape", name + " over a set that holds only the key column");
    PayRef ref;
    // The main payload always has lane name "v", which is what lets multi() pick the single form;
    // other columns use the lane the context lists for them.
    if (ieq(column, ctx.payload)) {
        ref = {ctx.payload, ctx.payload_type, "v"};
    } else {
        const Context::Lane* lane = ctx.lane_of(column);
        if (!lane) reject("shape", name + " over a column that is not resident in the set");
        ref = {lane->column, lane->type, lane->lane};
    }
    const ColType& t = ref.type;
    if (t.is_double) reject("double", "payload type " + t.name);
    if (t.decimal && t.width > 18) reject("decimal", "payload " + t.name);
    // Dates and timestamps can be compared and counted but not added up, so sum and avg are
    // refused.
    if (temporal(t) && code != kMin && code != kMax && code != kCount)
        reject("shape", name + " over a " + t.name + " payload");
    if (!(t.integral || t.decimal || temporal(t))) reject("shape", "payload type '" + t.name + "'");
    for (std::size_t i = 0; i < pays.size(); ++i)
        if (ieq(pays[i].column, ref.column)) {
            index = static_cast<int>(i);
            return code;
        }
    // Checked only after the search for an existing lane, so a ninth aggregate over one of eight
    // known columns still passes.
    if (pays.size() >= 8) reject("shape", "more than eight payload columns");
    pays.push_back(std::move(ref));
    index = static_cast<int>(pays.size() - 1);
    return code;
}

Result do_rewrite_exact(json& tree, const Context& ctx, const std::string& table, const std::string& alias) {
    return ExactRewrite(tree, ctx, table, alias).run();
}

} // namespace tavix_ext
