// The rewrite's context from arbitrary JSON text: read as gpu_rewrite_ast
// reads the second argument. Text that is not JSON stops at the JSON parser;
// every JSON value must give a context or a refusal with reason "error".

#include <string>

#include "ext/rewrite/rewrite_context.hpp"
#include "ext/rewrite/rewrite_frame.hpp"
#include "ext/store/identity_tag.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavix_ext;

int flags(const ColType& t) { return t.integral + t.decimal + t.is_double + t.date + t.timestamp + t.varchar; }

std::size_t count(const std::string& s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

void check(const json& input, const Context& ctx) {
    const auto dump = [&] { return input.dump(-1, ' ', false, json::error_handler_t::replace); };
    FUZZ_EXPECT(ctx.tag == sfield(input, "tag"), dump());
    for (const Context::Guard& g : ctx.guards) FUZZ_EXPECT(!g.tag.empty() && !g.table.empty(), dump());
    for (const auto& [name, type] : ctx.columns) {
        FUZZ_EXPECT(name == ascii_lower(name), dump());
        FUZZ_EXPECT(flags(type) <= 1, dump());
    }

    // The tag's column list: key components, payload, then lanes numbered per kind.
    TagFields fields;
    if (ctx.tag.empty() || !parse_tag(ctx.tag, fields).empty()) {
        FUZZ_EXPECT(ctx.key.empty() && ctx.lanes.empty() && !ctx.has_payload, dump());
        return;
    }
    const std::string key_entry = fields.columns.substr(0, fields.columns.find(','));
    const std::size_t entries = count(fields.columns, ',') + 1;
    FUZZ_EXPECT(ctx.key.size() == count(key_entry, '+') + 1, dump());
    FUZZ_EXPECT(ctx.lanes.size() == (entries > 2 ? entries - 2 : 0), dump());
    int numbers[3] = {0, 0, 0};
    for (const Context::Lane& lane : ctx.lanes) {
        const int kind = lane.type.is_double ? 1 : lane.type.varchar ? 2 : 0;
        FUZZ_EXPECT(lane.lane == std::string(1, "ifs"[kind]) + std::to_string(numbers[kind]++), dump());
    }
    for (const KeyPart& kp : ctx.key) {
        FUZZ_EXPECT(flags(kp.type) <= 1, dump());
        (void)ctx.may_hold_nulls(kp.column);
    }
    if (ctx.has_payload) (void)ctx.may_hold_nulls(ctx.payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // gpu_rewrite_ast refuses deeper texts before parsing them.
    if (tavix_ext::json_nesting_depth(text) > kMaxJsonDepth) return 0;
    json input;
    try {
        input = json::parse(text);
    } catch (const json::exception&) {
        return 0;
    }
    try {
        check(input, parse_context(input));
    } catch (const Reject& r) {
        FUZZ_EXPECT(r.reason == "error" && !r.detail.empty(), r.reason + ": " + r.detail);
    }
    return 0;
}
