// gpu_rewrite_ast as a whole: a statement's syntax tree and a context, handed
// to the rewrite as the SQL function hands them over.
//
// Input format: the tree text, a line feed, the context text. The input is
// split at its first line feed (JSON keeps raw line feeds out of strings, so
// a one-line tree such as json_serialize_sql writes loses nothing); an input
// without one is a tree with an empty context. Inputs are mutated as bytes
// and, half the time, as JSON documents (below).

#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"
#include "ext/sql/where_program.hpp"
#include "ext/store/identity_tag.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavix_ext;
using tavix_fuzz::starts_with;

const std::set<std::string> kRefusals = {"too_long",  "error",    "shape",     "double",       "decimal", "collation",
                                         "nulls",     "overflow", "threshold", "not_resident", "backend"};

json without_tavix(json j) {
    if (j.is_object()) j.erase("tavix");
    return j;
}

std::string show(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A set shaped as the context's tag describes it, to resolve the programs the
// rewrite writes; its key is a VARCHAR key or an integer one.
std::shared_ptr<ResidentSet> set_for(const Context& ctx, bool string_key) {
    auto s = std::make_shared<ResidentSet>();
    auto col = [] { return std::make_shared<tavix_fuzz::AddressOnlyColumn>(); };
    s->name = ctx.tag;
    s->key = col();
    if (ctx.has_payload) s->value = col();
    std::vector<std::shared_ptr<tavix::ResidentColumn>> lanes[3];
    for (const Context::Lane& lane : ctx.lanes)
        lanes[lane.lane[0] == 'i' ? 0 : lane.lane[0] == 'f' ? 1 : 2].push_back(col());
    s->n_i64_lanes = lanes[0].size();
    s->n_f64_lanes = lanes[1].size();
    s->n_str_lanes = lanes[2].size();
    for (auto& kind : lanes) s->lanes.insert(s->lanes.end(), kind.begin(), kind.end());
    for (std::size_t i = 0; i < lanes[2].size(); ++i) s->lane_dicts.push_back(std::make_shared<StringDict>());
    if (string_key) {
        s->string_key = true;
        s->key_dict = std::make_shared<StringDict>();
    }
    return s;
}

std::string text_arg(const json& args, std::size_t i, const json& call) {
    FUZZ_EXPECT(args.is_array() && i < args.size() && args[i].contains("value") && args[i]["value"].is_object() &&
                    args[i]["value"].contains("value") && args[i]["value"]["value"].is_string(),
                "argument " + std::to_string(i) + " is not a text: " + show(call));
    return args[i]["value"]["value"].get<std::string>();
}

std::int64_t int_arg(const json& args, std::size_t i, const json& call) {
    std::int64_t n = 0;
    FUZZ_EXPECT(args.is_array() && i < args.size() && args[i].contains("value") && args[i]["value"].is_object() &&
                    args[i]["value"].contains("value") && as_int64(args[i]["value"]["value"], n),
                "argument " + std::to_string(i) + " is not an integer: " + show(call));
    return n;
}

// Each text the rewritten statement hands a group-by function must read back
// there: a WHERE program that parses and resolves against the set, lanes that
// exist, and filters, aggregates and comparisons the functions accept.
void check_call(const json& call, const Context& ctx) {
    const std::string name = sfield(call, "function_name");
    if (!starts_with(name, "gpu_groupby_")) return;
    static const json none;
    const json& args = call.contains("children") ? call["children"] : none;
    std::size_t next = 1;
    std::string program;
    bool has_program = false;
    if (name == "gpu_groupby_exact_multi" || name.find("_where") != std::string::npos) {
        program = text_arg(args, next++, call);
        has_program = true;
    }
    if (has_program) {
        std::vector<WhereTerm> terms;
        const std::string error = parse_where_program(program, terms);
        FUZZ_EXPECT(error.empty(), "program '" + program + "': " + error);
        std::string failures;
        for (bool string_key : {false, true}) {
            try {
                (void)resolve_where(*set_for(ctx, string_key), terms, "fn");
                failures.clear();
                break;
            } catch (const std::runtime_error& e) {
                failures += std::string(e.what()) + "\n";
            }
        }
        FUZZ_EXPECT(failures.empty(), "program '" + program + "' does not resolve against " + ctx.tag + ":\n" + failures);
    }
    tavix::GroupByFilter::Agg agg;
    if (name == "gpu_groupby_exact_multi") {
        const std::string lanes = text_arg(args, next++, call);
        const auto set = set_for(ctx, false);
        std::size_t count = 0;
        for (std::size_t at = 0; at <= lanes.size(); ++count) {
            std::size_t comma = lanes.find(", ", at);
            if (comma == std::string::npos) comma = lanes.size();
            const std::string lane = lanes.substr(at, comma - at);
            try {
                (void)join_lane_of(*set, lane, "fn");
            } catch (const std::runtime_error& e) {
                FUZZ_EXPECT(false, "lanes '" + lanes + "': " + e.what());
            }
            at = comma + 2;
        }
        FUZZ_EXPECT(count >= 1 && count <= 8, "lanes '" + lanes + "'");
        const std::string filter = text_arg(args, next++, call);
        tavix::GroupByFilter parsed;
        std::uint64_t payload = 0;
        const std::string error = parse_filter_spec(filter, count, parsed, payload);
        FUZZ_EXPECT(error.empty(), "filter '" + filter + "' over " + std::to_string(count) + " lanes: " + error);
        return;
    }
    const bool exact = starts_with(name, "gpu_groupby_exact_");
    const auto ends_with = [&](const char* tail) {
        const std::string t = tail;
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (ends_with("_having")) {
        if (exact) FUZZ_EXPECT(gx_parse_agg(text_arg(args, next++, call), agg), show(call));
        const std::string cmp = text_arg(args, next++, call);
        FUZZ_EXPECT(cmp == ">" || cmp == ">=" || cmp == "<" || cmp == "<=", show(call));
        (void)int_arg(args, next++, call);
    } else if (ends_with("_topk")) {
        if (exact) FUZZ_EXPECT(gx_parse_agg(text_arg(args, next++, call), agg), show(call));
        FUZZ_EXPECT(int_arg(args, next++, call) >= 2, show(call)); // k + 1 rows
        const std::string direction = text_arg(args, next++, call);
        FUZZ_EXPECT(direction == "asc" || direction == "desc", show(call));
    }
}

void walk_calls(const json& node, const Context& ctx) {
    if (node.is_object()) {
        if (sfield(node, "class") == "FUNCTION") check_call(node, ctx);
        for (const auto& member : node.items()) walk_calls(member.value(), ctx);
    } else if (node.is_array()) {
        for (const json& e : node) walk_calls(e, ctx);
    }
}

// One call of the rewrite and everything its answer must satisfy; returns
// the answer's tree when the statement was rewritten.
json check_rewrite(const std::string& tree_text, const std::string& context_text) {
    const std::string out_text = rewrite_with(tree_text, context_text, do_rewrite);
    json out;
    try {
        out = json::parse(out_text);
    } catch (const json::exception& e) {
        FUZZ_EXPECT(false, std::string("the answer is not JSON: ") + e.what() + "\n" + out_text);
    }
    FUZZ_EXPECT(out.is_object() && out.contains("tavix") && out["tavix"].is_object(), out_text);
    const json& info = out["tavix"];
    FUZZ_EXPECT(info.contains("rewritten") && info["rewritten"].is_boolean() && info.contains("reason") &&
                    info["reason"].is_string(),
                show(info));
    if (info.contains("detail"))
        FUZZ_EXPECT(info["detail"].is_string() && !info["detail"].get<std::string>().empty(), show(info));
    const std::string reason = info["reason"].get<std::string>();

    if (!info["rewritten"].get<bool>()) {
        FUZZ_EXPECT(kRefusals.count(reason) == 1 && !info.contains("form") && !info.contains("set"), show(info));
        // Refused: the statement comes back exactly as it was parsed.
        json input;
        bool parsed = false;
        if (tree_text.size() <= kMaxTreeBytes && tavix_ext::json_nesting_depth(tree_text) <= kMaxJsonDepth &&
            tavix_ext::json_nesting_depth(context_text) <= kMaxJsonDepth) {
            try {
                input = json::parse(tree_text);
                parsed = input.is_object();
            } catch (const json::exception&) {
            }
        }
        const json back = without_tavix(out);
        if (parsed)
            FUZZ_EXPECT(back == without_tavix(input), "the refused tree changed (" + show(info) + ")");
        else
            FUZZ_EXPECT(back.empty(), "a tree that did not parse came back as " + show(back));
        return json();
    }

    FUZZ_EXPECT(reason == "rewritten" && info.contains("form") && info.contains("set"), show(info));
    const std::string form = info["form"].is_string() ? info["form"].get<std::string>() : "";
    FUZZ_EXPECT(form == "plain" || form == "having" || form == "topk", show(info));
    const json context = json::parse(context_text); // it parsed inside the rewrite
    FUZZ_EXPECT(info["set"] == sfield(context, "tag"), show(info));
    const json& statements = out["statements"];
    FUZZ_EXPECT(statements.is_array() && statements.size() == 1 && statements[0].contains("node") &&
                    sfield(statements[0]["node"], "type") == "SELECT_NODE",
                out_text);
    walk_calls(out, parse_context(context));
    return without_tavix(std::move(out));
}

// Words the rewrite looks for in trees and contexts, and numbers at the edges
// of what it converts: the structure-aware mutations below put them in.
const char* const kWords[] = {
    "SELECT_NODE", "SET_OPERATION_NODE", "BASE_TABLE", "TABLE_FUNCTION", "SUBQUERY", "JOIN", "EMPTY",
    "COLUMN_REF", "CONSTANT", "VALUE_CONSTANT", "FUNCTION", "OPERATOR", "COMPARISON", "CONJUNCTION", "BETWEEN",
    "CAST", "OPERATOR_CAST", "CASE", "WINDOW", "STAR", "PARAMETER", "CONJUNCTION_AND", "CONJUNCTION_OR",
    "COMPARE_EQUAL", "COMPARE_NOTEQUAL", "COMPARE_LESSTHAN", "COMPARE_GREATERTHAN", "COMPARE_LESSTHANOREQUALTO",
    "COMPARE_GREATERTHANOREQUALTO", "COMPARE_IN", "COMPARE_BETWEEN", "OPERATOR_IS_NULL", "OPERATOR_IS_NOT_NULL",
    "ORDER_MODIFIER", "LIMIT_MODIFIER", "DISTINCT_MODIFIER", "ORDER_DEFAULT", "ASCENDING", "DESCENDING",
    "NULLS_FIRST", "NULLS_LAST", "STANDARD_HANDLING", "FORCE_AGGREGATES", "INTEGER", "BIGINT", "SMALLINT",
    "TINYINT", "HUGEINT", "UBIGINT", "DECIMAL", "DOUBLE", "FLOAT", "VARCHAR", "DATE", "TIMESTAMP", "BOOLEAN",
    "DECIMAL(18,2)", "DECIMAL(38,19)", "NUMERIC(4,1)", "sum", "count", "count_star", "min", "max", "avg", "first",
    "k", "v", "a", "b", "c", "s", "s2", "dt", "ts", "dk", "w", "p", "f", "z", "sm", "dq", "x", "t", "main",
    "memory", "metal", "CPU", "ASC", "DESC", "binary", "nocase", "2024-01-31", "2024-02-30", "2024-01-31 12:30:00.5",
    "-290308-12-31", "nan", "O'Brien", "a;b", "'", "", "tavix:v1:memory:main:x:2:a,v,w,f,s,dt,ts,p",
    "tavix:v1:memory:main:t:1:k,v", "tavix:v1:memory:main:x:2:a+b,v,w", "tavix:v1:memory:main:x:2:s,-"};

json edge_number(std::mt19937_64& rng) {
    switch (rng() % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return -1;
    case 3: return std::numeric_limits<std::int64_t>::max();
    case 4: return std::numeric_limits<std::int64_t>::min();
    case 5: return std::numeric_limits<std::uint64_t>::max();
    case 6: return 1.5;
    case 7: return -0.0;
    case 8: return 1e300;
    case 9: return 4611686018427387904LL;
    case 10: return 19;
    default: return static_cast<std::int64_t>(rng() % 2000) - 1000;
    }
}

// Every value of a document, found without recursion.
std::vector<json*> values_of(json& root) {
    std::vector<json*> out, stack{&root};
    while (!stack.empty()) {
        json* v = stack.back();
        stack.pop_back();
        out.push_back(v);
        if (v->is_object() || v->is_array())
            for (auto& child : *v) stack.push_back(&child);
    }
    return out;
}

// One edit that keeps the document JSON: a word, a number, a removal, a copy
// of another part of it, or a member added.
void mutate_document(json& doc, std::mt19937_64& rng) {
    std::vector<json*> values = values_of(doc);
    json& target = *values[rng() % values.size()];
    const json donor = *values[rng() % values.size()];
    switch (rng() % 7) {
    case 0: target = kWords[rng() % std::size(kWords)]; break;
    case 1: target = edge_number(rng); break;
    case 2:
        if (target.is_object() && !target.empty()) {
            auto it = target.begin();
            std::advance(it, static_cast<long>(rng() % target.size()));
            target.erase(it);
        } else if (target.is_array() && !target.empty()) {
            target.erase(target.begin() + static_cast<long>(rng() % target.size()));
        }
        break;
    case 3: target = donor; break;
    case 4:
        if (target.is_array()) target.push_back(donor);
        else if (target.is_object()) target[kWords[rng() % std::size(kWords)]] = donor;
        break;
    case 5: target = json::array({nullptr, true, false, json::object(), json::array()})[rng() % 5]; break;
    default:
        if (target.is_object() && !target.empty()) {
            // Keep the member, rename it.
            auto it = target.begin();
            std::advance(it, static_cast<long>(rng() % target.size()));
            json moved = *it;
            const std::string key = it.key();
            target.erase(key);
            target[kWords[rng() % std::size(kWords)]] = std::move(moved);
        }
        break;
    }
}

} // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Half the mutations edit the tree or the context as JSON, so that most
// inputs stay statements the rewrite reads deep into; the other half are
// libFuzzer's own byte-level ones.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    std::mt19937_64 rng(seed);
    if (rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    if (split == std::string::npos) return LLVMFuzzerMutate(data, size, max_size);
    json docs[2] = {json::parse(input.substr(0, split), nullptr, false),
                    json::parse(input.substr(split + 1), nullptr, false)};
    if (docs[0].is_discarded() || docs[1].is_discarded() || tavix_ext::json_nesting_depth(input) > kMaxJsonDepth)
        return LLVMFuzzerMutate(data, size, max_size);
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits; ++i) mutate_document(docs[rng() % 4 == 0 ? 1 : 0], rng);
    const std::string out = docs[0].dump() + "\n" + docs[1].dump();
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string tree_text = input.substr(0, split);
    const std::string context_text = split == std::string::npos ? std::string() : input.substr(split + 1);

    const json rewritten = check_rewrite(tree_text, context_text);
    // A rewritten statement handed back to the rewrite is answered too.
    if (!rewritten.is_null()) (void)check_rewrite(rewritten.dump(), context_text);
    return 0;
}
