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
    // UNION ALL pairs neighbours level by level: the tree's depth grows with
    // the logarithm of the number of guards, not with the number, as the tree
    // is written out (and read back by DuckDB) recursively.
    std::vector<json> level;
    for (const Context::Guard& g : guards) level.push_back(assert_rows_select(g.tag, g.catalog, g.schema, g.table));
    while (level.size() > 1) {
        std::vector<json> next;
        for (std::size_t i = 0; i + 1 < level.size(); i += 2)
            next.push_back(j_union_all(std::move(level[i]), std::move(level[i + 1])));
        if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
        level = std::move(next);
    }
    json all = j_count_star_select("", "", "", j_function("bool_and", json::array({j_colref("ok", "")}), false, "ok"),
                                   false);
    all["from_table"] = j_subquery(std::move(level[0]), "tavix_g");
    return j_subquery(std::move(all), "gd");
}

} // namespace tavix_ext
