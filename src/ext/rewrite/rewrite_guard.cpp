#include "ext/rewrite/rewrite_guard.hpp"

#include <vector>

#include "ext/rewrite/syntax_tree.hpp"

namespace tavix_ext {

namespace {

json assert_rows_select(const std::string& tag, const std::string& catalog, const std::string& schema,
                        const std::string& table) {
    json check = j_function("gpu_assert_rows",
                            json::array({j_const_varchar(tag), j_function("count_star", json::array(), false, "")}),
                            false, "ok");
    return j_count_star_select(catalog, schema, table, std::move(check), true);
}

} // namespace

json j_guard(const Context& ctx) {
    // The set the statement reads is always checked, whatever else is listed.
    std::vector<Context::Guard> guards{{ctx.tag, ctx.catalog, ctx.schema, ctx.table}};
    for (const Context::Guard& g : ctx.guards)
        if (g.tag != ctx.tag) guards.push_back(g);
    if (guards.size() == 1) return j_subquery(assert_rows_select(ctx.tag, ctx.catalog, ctx.schema, ctx.table), "gd");
    json running;
    for (const Context::Guard& g : guards) {
        json select = assert_rows_select(g.tag, g.catalog, g.schema, g.table);
        running = running.is_null() ? std::move(select) : j_union_all(std::move(running), std::move(select));
    }
    json all = j_count_star_select("", "", "", j_function("bool_and", json::array({j_colref("ok", "")}), false, "ok"),
                                   false);
    all["from_table"] = j_subquery(std::move(running), "tavix_g");
    return j_subquery(std::move(all), "gd");
}

} // namespace tavix_ext
