// The rewrite's frame: how any attempt's outcome is reported, and how the
// context a caller passes is read.

#include <gtest/gtest.h>

#include <chrono>

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/rewrite/shape_rewrite.hpp"
#include "ext/rewrite/syntax_tree.hpp"

namespace tavix_ext {
namespace {

// A minimal serialized statement. The frame tests tell whose tree came back from statement 0's
// node type: SELECT_NODE is the caller's, REWRITTEN is the attempt's.
const char* const kTree = R"({"error":false,"statements":[{"node":{"type":"SELECT_NODE"}}]})";
const char* const kTag = "tavix:v1:memory:main:t:42:k,v";

// Reads neither argument. There is no return statement because reject throws a Reject, which the
// frame turns into the reason and detail. Seeing "shape" in a result therefore shows that both
// texts parsed and the attempt was reached.
Result refuse_shape(json, const json&) { reject("shape", "not a SELECT"); }

// Parsing the output here means that text which is not valid JSON throws and fails the calling
// test, so validity needs no assertion of its own.
json run(const std::string& tree, const std::string& context, const RewriteAttempt& attempt = refuse_shape) {
    return json::parse(rewrite_with(tree, context, attempt));
}

TEST(RewriteFrame, ReportsEveryOutcomeInTheTavixMember) {
    // Refusal by a check: the input tree comes back with the reason added.
    json out = run(kTree, "{}");
    // The whole member is compared, so a refusal that also carried "form" or "set" would fail
    // here.
    EXPECT_EQ(out["tavix"], json::parse(R"({"detail":"not a SELECT","reason":"shape","rewritten":false})"));
    EXPECT_EQ(out["statements"][0]["node"]["type"], "SELECT_NODE");

    // Success: the attempt's tree, the form and the context's tag.
    auto rewrite = [](json tree, const json&) {
        // The attempt receives the tree by value, so this edit reaches the caller only through the
        // Result returned below.
        tree["statements"][0]["node"]["type"] = "REWRITTEN";
        // The last field is the form, which the frame copies into "form" on success.
        return Result{std::move(tree), true, "", "", "topk"};
    };
    out = run(kTree, std::string(R"({"tag":")") + kTag + "\"}", rewrite);
    EXPECT_EQ(out["tavix"], json::parse(std::string(R"({"form":"topk","reason":"rewritten","rewritten":true,"set":")") +
                                        kTag + "\"}"));
    EXPECT_EQ(out["statements"][0]["node"]["type"], "REWRITTEN");
    // Without a tag in the context, "set" is still written, as an empty string. A missing member
    // would read as null and not compare equal.
    EXPECT_EQ(run(kTree, "{}", rewrite)["tavix"]["set"], "");

    // Any other exception is reason "error" carrying its message, and the
    // attempt's partial edits never leak into the returned tree.
    auto fails = [](json tree, const json&) -> Result {
        // The copy is damaged before the throw so that the is_array check at the end can tell the
        // caller's tree from the attempt's: a leaked edit would show the number 1.
        tree["statements"] = 1;
        throw std::runtime_error("boom");
    };
    out = run(kTree, "{}", fails);
    EXPECT_EQ(out["tavix"]["reason"], "error");
    EXPECT_EQ(out["tavix"]["detail"], "boom");
    EXPECT_TRUE(out["statements"].is_array());
}

TEST(RewriteFrame, MalformedInputIsAResultNotAFailure) {
    // Context that does not parse: the tree is kept, the parser's message reported.
    json out = run(kTree, "{not json");
    EXPECT_EQ(out["tavix"]["reason"], "error");
    // Only a fragment is matched, because the rest of the message is the JSON library's own
    // wording and position.
    EXPECT_NE(out["tavix"]["detail"].get<std::string>().find("parse error"), std::string::npos);
    EXPECT_TRUE(out.contains("statements"));

    // Trees that do not parse, or are not objects, come back as only "tavix".
    for (const char* tree : {"[1,2]", "{\"a\":", "", "/* c */ {}", "42"}) {
        // "[1,2]" and "42" are valid JSON, so they get as far as the attempt, which has to refuse
        // them itself. The other texts fail in the parser, which by default accepts neither
        // comments nor empty input. Both routes must end in the same reason.
        out = run(tree, "{}", [](json t, const json&) -> Result {
            if (!t.is_object()) reject("error", "tree is not a JSON object");
            return {};
        });
        // One member means that a tree which is not an object is dropped, not wrapped or returned
        // beside "tavix".
        EXPECT_EQ(out.size(), 1u) << tree;
        EXPECT_EQ(out["tavix"]["reason"], "error") << tree;
    }
    // The detail separates the two routes that the loop lumps together: here it must be the
    // attempt's own text, not a parser message.
    EXPECT_EQ(run("[1]", "{}", [](json t, const json&) -> Result {
                  if (!t.is_object()) reject("error", "tree is not a JSON object");
                  return {};
              })["tavix"]["detail"],
              "tree is not a JSON object");

    // A parser message quoting invalid UTF-8 still gives valid output.
    out = run(kTree, "\"\xff\xfe");
    // Getting this far already shows that the output parsed. By default the library's dump throws
    // on invalid UTF-8, so the two quoted bytes cannot be written out as they are.
    EXPECT_EQ(out["tavix"]["reason"], "error");
}

TEST(RewriteFrame, TreeSizeLimitIsExact) {
    int calls = 0;
    // Counts its calls by reference, so the test can tell a tree refused by the frame from one
    // refused by the attempt.
    auto counting = [&](json, const json&) -> Result {
        ++calls;
        reject("shape", "x");
    };
    // The text around the filler is 8 bytes: six for the opening brace, the key, the colon and the
    // opening quote, and two for the closing quote and brace. A filler of kMaxTreeBytes - 8
    // therefore lands exactly on the limit, which is still accepted.
    std::string tree = "{\"a\":\"" + std::string(kMaxTreeBytes - 8, 'x') + "\"}";
    ASSERT_EQ(tree.size(), kMaxTreeBytes);
    EXPECT_EQ(run(tree, "{}", counting)["tavix"]["reason"], "shape");
    // One filler byte more makes the tree 1048577 bytes, one over the limit of 1048576.
    tree = "{\"a\":\"" + std::string(kMaxTreeBytes - 7, 'x') + "\"}";
    const json out = run(tree, "{}", counting);
    // The oversized tree is not echoed back: the result is "tavix" alone, with the measured size
    // as its detail.
    EXPECT_EQ(out, json::parse(R"({"tavix":{"detail":"1048577 bytes","reason":"too_long","rewritten":false}})"));
    // Still one call, from the tree at the limit; the larger one was refused before the attempt
    // ran.
    EXPECT_EQ(calls, 1);
}

TEST(RewriteFrame, NestingDepthIsLimitedBeforeParsing) {
    // Nested arrays under "statements", a refusal that reports the whole tree back;
    // brackets inside strings do not count.
    auto nested = [](int depth) {
        // The outer object is one level and the arrays add depth - 1, which gives exactly depth
        // levels. The string "s" holds unbalanced brackets and an escaped quote, so a scanner that
        // counted brackets inside strings, or took the escaped quote for the end of the string,
        // would get the depth wrong.
        return "{\"s\":\"[[[{{\\\"\",\"statements\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // At the limit, one object plus 1999 arrays, the tree is parsed, handed to the attempt and
    // written out again in full.
    const json kept = run(nested(kMaxJsonDepth), "{}");
    EXPECT_EQ(kept["tavix"]["reason"], "shape");
    EXPECT_TRUE(kept.contains("statements"));
    // The first pair is a tree one level too deep, the second a plain tree with a context nested
    // 400000 deep, so the limit is shown to cover both inputs.
    for (const auto& [tree, context] : {std::pair{nested(kMaxJsonDepth + 1), std::string("{}")},
                                        std::pair{std::string(kTree), nested(400000)}}) {
        const json out = run(tree, context);
        // Even the plain tree is left out when the context is too deep, unlike a context that
        // merely fails to parse, where the tree is kept.
        EXPECT_EQ(out, json::parse(R"({"tavix":{"detail":"JSON nested deeper than 2000 levels","reason":"error","rewritten":false}})"));
    }
}

TEST(RewriteFrame, OutputIsCompactSortedAndKeepsNumberKinds) {
    const std::string tree = R"({"z": 1, "a": {"y": 2.5, "b": "é", "u": 18446744073709551615}})";
    // Calls rewrite_with directly, since parsing the result as run does would hide the spacing and
    // member order under test.
    const std::string out = rewrite_with(tree, "{}", refuse_shape);
    // Members are sorted at both levels, 1 is not turned into 1.0, and é stays as raw UTF-8
    // instead of an escape. 18446744073709551615 is 2^64 - 1, which fits neither a signed 64-bit
    // integer nor a double exactly, so it must be held as unsigned.
    EXPECT_EQ(out, R"({"a":{"b":"é","u":18446744073709551615,"y":2.5},"tavix":{"detail":"not a SELECT",)"
                   R"("reason":"shape","rewritten":false},"z":1})");
}

// A Reject from parse_context passes straight through, which the guard error cases rely on.
Context parse(const std::string& text) { return parse_context(json::parse(text)); }

TEST(RewriteContext, ReadsTheTagsColumnList) {
    const Context ctx = parse(R"j({
        "tag": "tavix:v1:memory:main:t:42:a+B,v,x,d,s,y,e",
        "columns": {"A": "INTEGER", "b": "varchar", "V": {"type": "DECIMAL(18,2)", "scale": 3},
                    "x": "BIGINT", "d": "DOUBLE", "s": "TEXT", "y": "DATE", "e": "REAL"}})j");
    // The tag's column list splits at commas: the first entry is the key, with its columns joined
    // by "+", the second the payload, and the rest the lanes.
    ASSERT_EQ(ctx.key.size(), 2u);
    // Names come out in lower case, and types are matched whatever the case: "a" finds "A", and
    // "B" in the tag finds "b".
    EXPECT_EQ(ctx.key[0].column, "a");
    EXPECT_TRUE(ctx.key[0].type.integral);
    EXPECT_TRUE(ctx.key[1].type.varchar);
    EXPECT_TRUE(ctx.has_payload);
    EXPECT_EQ(ctx.payload, "v");
    EXPECT_TRUE(ctx.payload_type.decimal);
    // A column may be given as an object. Its explicit "scale" of 3 wins over the 2 written in
    // DECIMAL(18,2).
    EXPECT_EQ(ctx.payload_type.scale, 3);
    std::vector<std::string> lanes;
    for (const auto& l : ctx.lanes) lanes.push_back(l.column + "=" + l.lane);
    // Lanes are numbered per storage kind, not by position. BIGINT and DATE share the i series, so
    // y is i1 after x took i0; DOUBLE and REAL share f, so e is f1 after d.
    EXPECT_EQ(lanes, (std::vector<std::string>{"x=i0", "d=f0", "s=s0", "y=i1", "e=f1"}));

    // A "-" in the second place says that the set has no payload.
    EXPECT_FALSE(parse(R"({"tag": "tavix:v1:memory:main:t:42:k,-"})").has_payload);
    EXPECT_TRUE(parse(R"({"tag": "tavix:v1:memory:main:t:42:k"})").key.size() == 1);
    // An unparsable tag leaves the column list empty for the statement checks to refuse.
    EXPECT_TRUE(parse(R"({"tag": "t:k,v"})").key.empty());
    // A tag that is not a string reads as no tag, without an error.
    EXPECT_TRUE(parse(R"({"tag": 7})").tag.empty());
}

TEST(RewriteContext, WrongTypesAreAbsentAndBadGuardsAreErrors) {
    const Context ctx = parse(R"({"rows": "10", "ready": 1, "exact": true, "backend": ["metal"],
        "thresholds": {"min_rows": 1.5}, "table": {"catalog": "memory", "schema": "main", "name": "t"},
        "outputs": [{"name": "k", "type": "BIGINT"}, 3], "stats": [], "keys": {}})");
    // A row count given as a string is treated as not given, and is not converted.
    EXPECT_FALSE(ctx.has_rows);
    // The number 1 does not count as true; a flag needs a JSON boolean.
    EXPECT_FALSE(ctx.ready);
    EXPECT_TRUE(ctx.exact);
    EXPECT_EQ(ctx.backend, "");
    // 1.5 is a number but not a whole one, so the threshold is absent instead of being rounded.
    EXPECT_FALSE(ctx.has_min_rows);
    EXPECT_EQ(ctx.table, "t");
    // The entry 3 is not an object, yet it keeps its place as an output with an empty name, so
    // later outputs would not shift position.
    ASSERT_EQ(ctx.outputs.size(), 2u);
    EXPECT_EQ(ctx.outputs[1].name, "");
    // "stats" must be an object and "keys" an array. Each is given here as the other kind and so
    // reads as null.
    EXPECT_TRUE(ctx.stats.is_null());
    EXPECT_TRUE(ctx.keys.is_null());

    const Context stats = parse(R"({"stats": {"V": {"has_null": false}}, "rows": 18446744073709551615})");
    ASSERT_NE(stats.column_stats("v"), nullptr);
    EXPECT_EQ(stats.column_stats("w"), nullptr);
    // 2^64 - 1 is a JSON integer but lies beyond the signed 64-bit range, so it counts as no row
    // count.
    EXPECT_FALSE(stats.has_rows);

    // Guards are stricter than the other members: a malformed one fails the whole context, even
    // after a good entry, and an empty tag is refused like a missing one.
    const struct {
        const char* context;
        const char* detail;
    } errors[] = {
        {"[]", "context is not a JSON object"},
        {R"({"guards": [1]})", "context.guards entry is not an object"},
        {R"({"guards": [{"tag": "x", "table": "t"}, {"tag": "x"}]})", "context.guards entry needs a tag and a table"},
        {R"({"guards": [{"tag": "", "table": "t"}]})", "context.guards entry needs a tag and a table"},
    };
    for (const auto& e : errors) {
        try {
            parse(e.context);
            // Reached only if parse returned normally. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << e.context;
        } catch (const Reject& r) {
            EXPECT_EQ(r.reason, "error") << e.context;
            EXPECT_EQ(r.detail, e.detail) << e.context;
        }
    }
    EXPECT_EQ(parse(R"({"guards": [{"tag": "g", "catalog": "c", "schema": "s", "table": "t"}]})").guards.size(), 1u);
}

TEST(RewriteContext, LooksColumnsUpByNameWhateverTheCase) {
    // Duplicate names, in any case, answer with the first lane and the first
    // statistics member in the context's order.
    const Context ctx = parse(R"({"tag": "tavix:v1:m:s:t:1:k,v,x,Y,y,z",
        "columns": {"x": "BIGINT", "y": "DOUBLE", "z": "VARCHAR"},
        "stats": {"Z": {"has_null": false}, "z": {"has_null": true}, "v": {"has_null": false}}})");
    // The lanes are x=i0, Y=f0, y=f1 and z=s0, so both spellings of y must give f0. In the JSON
    // object's sorted order "Z" comes before "z", so z takes its has_null of false.
    const struct {
        const char* name;
        const char* lane; // "" for none
        bool stats;
        bool may_hold_nulls;
    } cases[] = {
        {"x", "i0", false, true}, {"X", "i0", false, true}, {"y", "f0", false, true},
        {"Y", "f0", false, true}, {"z", "s0", true, false}, {"V", "", true, false},
        {"k", "", false, true},   {"w", "", false, true},   {"", "", false, true},
    };
    for (const auto& c : cases) {
        const Context::Lane* lane = ctx.lane_of(c.name);
        EXPECT_EQ(lane ? lane->lane : std::string(), c.lane) << c.name;
        EXPECT_EQ(ctx.column_stats(c.name) != nullptr, c.stats) << c.name;
        // A column without statistics must be assumed to hold nulls; only has_null false rules
        // them out. V shows that statistics do not depend on having a lane, since it is the
        // payload.
        EXPECT_EQ(ctx.may_hold_nulls(c.name), c.may_hold_nulls) << c.name;
    }
}

// A statement of thousands of WHERE terms over a context of a hundred
// thousand columns: each term looks its column up by name, which must not
// cost a pass over every column (it once took many seconds).
TEST(RewriteContext, HugeContextsAnswerInBoundedTime) {
    // A scan of the columns for each term would take up to 8000 x 100000, or 800 million, name
    // comparisons.
    const int columns = 100000, terms = 8000;
    const std::string last = "c" + std::to_string(columns - 1);
    json ctx = {{"table", {{"catalog", "m"}, {"schema", "s"}, {"name", "t"}}}, {"backend", "metal"},
                {"rows", 10},  {"ready", true}, {"exact", true}, {"keys", json::array({json::object()})},
                {"columns", {{"k", "VARCHAR"}, {"v", "BIGINT"}}},
                {"stats", {{"k", {{"has_null", false}}}}},
                {"outputs", json::array({{{"name", "k"}, {"type", "VARCHAR"}}, {{"name", "m"}, {"type", "BIGINT"}}})}};
    std::string tag = "tavix:v1:m:s:t:1:k,v";
    // These columns get no entry under "columns". The expected i99999 for c99999 below shows that
    // a lane without a declared type is numbered in the i series.
    for (int i = 0; i < columns; ++i) tag += ",c" + std::to_string(i);
    ctx["tag"] = tag;
    json where = j_conjunction("CONJUNCTION_AND", json::array());
    // Even terms name the key k and odd ones the last column, the worst case for a search from the
    // front.
    for (int i = 0; i < terms; ++i)
        where["children"].push_back({{"class", "OPERATOR"}, {"type", "OPERATOR_IS_NOT_NULL"},
                                     {"children", json::array({{{"class", "COLUMN_REF"},
                                                                {"column_names", json::array({i % 2 ? last : "k"})}}})}});
    const json max_v = j_function("max", json::array({j_colref("v", "")}), false, "");
    const json node = {{"type", "SELECT_NODE"}, {"modifiers", json::array()}, {"cte_map", {{"map", json::array()}}},
                       {"select_list", json::array({j_colref("k", ""), max_v})},
                       {"from_table", {{"type", "BASE_TABLE"}, {"alias", ""}, {"sample", nullptr}, {"schema_name", ""},
                                       {"table_name", "t"}, {"catalog_name", ""}, {"column_name_alias", json::array()},
                                       {"at_clause", nullptr}}},
                       {"where_clause", where}, {"group_expressions", json::array({j_colref("k", "")})},
                       {"group_sets", json::array({json::array({0})})}, {"aggregate_handling", "STANDARD_HANDLING"},
                       {"having", nullptr}, {"sample", nullptr}, {"qualify", nullptr}};
    const json tree = {{"error", false},
                       {"statements", json::array({{{"node", node}, {"named_param_map", json::array()}}})}};

    const auto start = std::chrono::steady_clock::now();
    // The timed span includes writing both inputs as text and parsing the output, not just the
    // rewrite.
    const json out = json::parse(rewrite_with(tree.dump(), ctx.dump(), do_rewrite));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must be fatal: the lookups below walk a path that exists only in a rewritten tree, and a
    // const lookup of a missing member is undefined in this library.
    ASSERT_EQ(out["tavix"]["reason"], "rewritten") << out["tavix"].dump();
    const json& call = out["statements"][0]["node"]["from_table"]["left"]["left"]["function"];
    EXPECT_EQ(call["function_name"], "gpu_groupby_exact_resident_where");
    // The 33 characters cover the first two terms: 13 for the key, 2 for the separator and 18 for
    // the lane. The key appears as k and the other column under its lane name.
    EXPECT_EQ(call["children"][1]["value"]["value"].get<std::string>().substr(0, 33), "k is not null; i99999 is not null");
    EXPECT_LT(seconds, 5.0);
}

} // namespace
} // namespace tavix_ext
