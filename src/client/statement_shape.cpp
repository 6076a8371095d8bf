/*
 * Walks a statement's JSON syntax tree and reports tables and columns by name, without asking the
 * catalog. base_tables searches everything under the statements, whereas single_from and
 * column_use start from select_node, which accepts exactly one statement whose node is a SELECT.
 * column_use matches column references against the name and alias of a TableRef such as
 * single_from returns. A tree of another shape yields an empty result, not an exception.
 */
#include "client/statement_shape.hpp"

#include "client/sql_text.hpp"

namespace tavix::client {

namespace {

// A missing key, a value that is no string and a node that is no object all read as "", so callers
// can compare without checking the shape first.
std::string member(const json& node, const char* name) {
    if (!node.is_object()) return "";
    auto it = node.find(name);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void collect_tables(const json& node, std::vector<TableRef>& out) {
    if (node.is_object()) {
        if (member(node, "type") == "BASE_TABLE" && node.contains("table_name"))
            out.push_back({member(node, "catalog_name"), member(node, "schema_name"), member(node, "table_name"),
                           member(node, "alias")});
        // The search goes on below a base table too, and repeats are kept: a self-join yields two
        // entries.
        for (const auto& item : node.items()) collect_tables(item.value(), out);
    } else if (node.is_array()) {
        for (const json& e : node) collect_tables(e, out);
    }
}

// The pointer leads into tree, so it is valid only while the caller keeps tree alive and
// unchanged.
const json* select_node(const json& tree) {
    if (!tree.is_object() || !tree.contains("statements")) return nullptr;
    const json& statements = tree["statements"];
    if (!statements.is_array() || statements.size() != 1 || !statements[0].is_object()) return nullptr;
    auto node = statements[0].find("node");
    if (node == statements[0].end() || member(*node, "type") != "SELECT_NODE") return nullptr;
    return &*node;
}

// The column a reference names when it reads `from`: a bare name, or one
// qualified by the table's name or alias (the rewrite reads it alike).
std::string column_of(const json& expr, const TableRef& from) {
    if (member(expr, "class") != "COLUMN_REF") return "";
    auto it = expr.find("column_names");
    if (it == expr.end() || !it->is_array()) return "";
    for (const json& n : *it)
        if (!n.is_string()) return "";
    if (it->size() == 1) return (*it)[0].get<std::string>();
    if (it->size() == 2) {
        const std::string q = (*it)[0].get<std::string>();
        if (same_name(q, from.name) || (!from.alias.empty() && same_name(q, from.alias))) return (*it)[1].get<std::string>();
    }
    // Not taken as a column of `from`: the qualifier is another one, or the name has more than two
    // parts.
    return "";
}

// Names compare without regard to case and the first spelling stays. The empty name column_of
// gives for a reference it cannot place is dropped here.
void add_once(std::vector<std::string>& names, const std::string& name) {
    if (name.empty()) return;
    for (const std::string& n : names)
        if (same_name(n, name)) return;
    names.push_back(name);
}

// Column references below `node`; with `calls_only`, those inside a call.
void collect_columns(const json& node, const TableRef& from, bool calls_only, bool in_call, std::vector<std::string>& out) {
    if (node.is_array()) {
        for (const json& e : node) collect_columns(e, from, calls_only, in_call, out);
        return;
    }
    if (!node.is_object()) return;
    const std::string cls = member(node, "class");
    if (cls == "COLUMN_REF") {
        if (in_call || !calls_only) add_once(out, column_of(node, from));
        return;
    }
    // Once inside a call, everything below counts as inside: with calls_only, sum(a) records a,
    // while a bare b in the select list is passed over.
    const bool call = in_call || cls == "FUNCTION" || cls == "WINDOW";
    for (const auto& item : node.items()) collect_columns(item.value(), from, calls_only, call, out);
}

} // namespace

std::vector<std::string> TableRef::parts() const {
    std::vector<std::string> out;
    if (!catalog.empty()) out.push_back(catalog);
    if (!schema.empty()) out.push_back(schema);
    out.push_back(name);
    return out;
}

std::vector<TableRef> base_tables(const json& tree) {
    std::vector<TableRef> out;
    if (tree.is_object() && tree.contains("statements")) collect_tables(tree["statements"], out);
    return out;
}

std::optional<TableRef> single_from(const json& tree) {
    const json* node = select_node(tree);
    if (node == nullptr || !node->contains("from_table")) return std::nullopt;
    const json& from = (*node)["from_table"];
    if (member(from, "type") != "BASE_TABLE") return std::nullopt;
    return TableRef{member(from, "catalog_name"), member(from, "schema_name"), member(from, "table_name"),
                    member(from, "alias")};
}

ColumnUse column_use(const json& tree, const TableRef& from) {
    ColumnUse use;
    const json* node = select_node(tree);
    if (node == nullptr) return use;
    if (auto groups = node->find("group_expressions"); groups != node->end() && groups->is_array() && !groups->empty()) {
        use.keys_are_columns = true;
        for (const json& g : *groups) {
            const std::string name = column_of(g, from);
            // The empty name is still pushed, so keys holds one entry per GROUP BY expression and
            // stays in step with their order.
            if (name.empty()) use.keys_are_columns = false;
            use.keys.push_back(name);
        }
    }
    for (const char* part : {"select_list", "having"})
        if (node->contains(part)) collect_columns((*node)[part], from, true, false, use.aggregated);
    if (auto mods = node->find("modifiers"); mods != node->end() && mods->is_array())
        for (const json& m : *mods)
            if (member(m, "type") == "ORDER_MODIFIER" && m.contains("orders"))
                collect_columns(m["orders"], from, true, false, use.aggregated);
    // Unlike the parts above, WHERE counts references outside calls as well.
    if (node->contains("where_clause")) collect_columns((*node)["where_clause"], from, false, false, use.filtered);
    return use;
}

} // namespace tavix::client
