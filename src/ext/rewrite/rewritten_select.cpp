/*
 * Reads the ORDER BY and LIMIT off a SELECT node, decides whether the LIMIT can drive a top-k
 * read, and completes the node once its select list has been replaced. read_modifiers copies the
 * modifiers, so a caller can edit the ORDER BY terms before finish_select writes them back.
 * finish_select needs the new select list in place, because the ties check ranks by one of its
 * items.
 */
#include "ext/rewrite/rewritten_select.hpp"

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/syntax_tree.hpp"
#include "ext/rewrite/tree_access.hpp"

namespace tavix_ext {

Modifiers read_modifiers(const json& node) {
    Modifiers mods;
    for (const json& m : field(node, "modifiers")) {
        const std::string type = sfield(m, "type");
        // An unknown type also lands on the limit slot, but the condition below refuses it before
        // anything is stored. A slot already filled means a second modifier of the same kind.
        json& slot = type == "ORDER_MODIFIER" ? mods.order : mods.limit;
        if ((type != "ORDER_MODIFIER" && type != "LIMIT_MODIFIER") || !slot.is_null())
            reject("shape", "modifier " + type);
        slot = m;
        if (type == "ORDER_MODIFIER" && !holds_something(field(m, "orders"))) reject("shape", "empty ORDER BY");
    }
    return mods;
}

bool topk_limit(const json& limit_modifier, std::int64_t& k) {
    const json& lim = field(limit_modifier, "limit");
    std::int64_t n = 0;
    if (sfield(lim, "class") != "CONSTANT" || !lim.contains("value") || is_true(lim["value"], "is_null") ||
        !lim["value"].is_object() || !lim["value"].contains("value") || !as_int64(lim["value"]["value"], n) || n < 1 ||
        n > INT64_MAX - 1)
        return false;
    // Written only on success, so a caller that starts k at 0 may ignore the returned flag.
    k = n;
    return true;
}

Result finish_select(json& tree, json& node, json where, Modifiers modifiers, std::int64_t k, std::size_t ranked,
                     const std::string& ranked_name, const std::string& form) {
    node["where_clause"] = std::move(where);
    node["group_expressions"] = json::array();
    node["group_sets"] = json::array();
    node["having"] = nullptr;
    if (k > 0) {
        // This refers into modifiers.order, so the check has to be built before the order is moved
        // into the kept list below.
        const json& term = modifiers.order["orders"][0];
        node["qualify"] =
            j_ties_qualify(ranked_expression(term["expression"], node["select_list"][ranked], ranked_name),
                           sfield(term, "type"), sfield(term, "null_order"), k, ranked_name);
    } else {
        node["qualify"] = nullptr;
    }
    json kept = json::array();
    if (!modifiers.order.is_null()) kept.push_back(std::move(modifiers.order));
    if (!modifiers.limit.is_null()) kept.push_back(std::move(modifiers.limit));
    node["modifiers"] = std::move(kept);

    Result r;
    r.tree = std::move(tree);
    r.rewritten = true;
    r.reason = "rewritten";
    r.form = form;
    return r;
}

} // namespace tavix_ext
