/*
 * Wraps one rewrite attempt so that each outcome comes back as JSON text. rewrite_with checks size
 * and nesting before parsing, runs the attempt, and hands either the new tree or the original one
 * to report, which adds the "tavix" member.
 */
#include "ext/rewrite/rewrite_frame.hpp"

#include <algorithm>

#include "ext/rewrite/rewrite_context.hpp"

namespace tavix_ext {

namespace {

std::string serialise(const json& value) {
    // Parser messages may quote raw input bytes; invalid UTF-8 must not make
    // the report itself fail.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The set's tag is read from `context` only after a rewrite, so refusals can pass a null context.
// A tree that is not an object is replaced by an empty one, as the member needs an object to sit
// in.
std::string report(json tree, const Result& r, const json& context) {
    json info = json::object();
    info["rewritten"] = r.rewritten;
    info["reason"] = r.reason;
    if (!r.detail.empty()) info["detail"] = r.detail;
    if (r.rewritten) {
        info["form"] = r.form;
        info["set"] = sfield(context, "tag");
    }
    if (!tree.is_object()) tree = json::object();
    tree["tavix"] = std::move(info);
    return serialise(tree);
}

} // namespace

int json_nesting_depth(const std::string& text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    // Stops one level past the limit, so the result is at most limit + 1, which is enough for the
    // caller's comparison.
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

std::string rewrite_with(const std::string& tree_text, const std::string& context_text,
                         const RewriteAttempt& attempt) {
    try {
        Result refused;
        if (tree_text.size() > kMaxTreeBytes) {
            refused.reason = "too_long";
            refused.detail = std::to_string(tree_text.size()) + " bytes";
            return report(json(), refused, json());
        }
        // Has to come before json::parse, since the depth limit guards the recursion over the
        // parsed tree.
        for (const std::string* text : {&tree_text, &context_text}) {
            if (json_nesting_depth(*text) > kMaxJsonDepth) {
                refused.reason = "error";
                refused.detail = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
                return report(json(), refused, json());
            }
        }
        // Declared outside the inner try so that a tree that parsed is still at hand when the
        // context or the attempt fails.
        json tree;
        json context;
        try {
            tree = json::parse(tree_text);
            context = json::parse(context_text);
            // The attempt gets its own copy of the tree, so whatever it changed before refusing
            // does not show in the tree reported below.
            Result done = attempt(tree, context);
            if (done.rewritten) {
                done.reason = "rewritten";
                return report(std::move(done.tree), done, context);
            }
            refused.reason = done.reason;
            refused.detail = done.detail;
        } catch (const Reject& r) {
            refused.reason = r.reason;
            refused.detail = r.detail;
        } catch (const std::exception& e) {
            refused.reason = "error";
            refused.detail = e.what();
        }
        return report(tree.is_object() ? std::move(tree) : json(), refused, json());
    } catch (...) {
        // Only memory exhaustion gets here; still answer in the result format.
        return R"({"tavix":{"reason":"error","rewritten":false}})";
    }
}

} // namespace tavix_ext
