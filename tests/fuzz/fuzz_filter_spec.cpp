// Filter texts ("having <p> <agg> <cmp> <threshold>", "topk <p> <agg>
// <k> <asc|desc>") from arbitrary text, against sets of 0, 1, 3 and 8 payload
// lanes, and the aggregate names they use. The whole input is the text.

#include <set>
#include <string>

#include "ext/sql/where_program.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavix_ext;
using Agg = tavix::GroupByFilter::Agg;

const char* const kAggNames[] = {"sum", "count", "count_star", "min", "max"};
const char* const kCmpTexts[] = {"", ">", ">=", "<", "<="};

std::string describe(const tavix::GroupByFilter& f, std::uint64_t p) {
    return "op=" + std::to_string(f.op) + " threshold=" + std::to_string(f.threshold_i64) +
           " topk=" + std::to_string(f.topk) + " desc=" + std::to_string(f.desc) +
           " agg=" + std::to_string(static_cast<int>(f.agg)) + " mask=" + std::to_string(f.output_mask) +
           " payload=" + std::to_string(p);
}

bool same(const tavix::GroupByFilter& a, const tavix::GroupByFilter& b) {
    return a.op == b.op && a.threshold_i64 == b.threshold_i64 && a.topk == b.topk && a.desc == b.desc &&
           a.agg == b.agg && a.output_mask == b.output_mask;
}

void check(const std::string& text, std::uint64_t payloads) {
    static const std::set<std::string> messages = {
        "filter must be '', 'having <p> <agg> <cmp> <threshold>' or 'topk <p> <agg> <k> <asc|desc>'",
        "filter payload index out of range",
        "filter aggregate must be one of sum, count, count_star, min, max",
        "filter comparison must be one of > >= < <=",
        "filter threshold must be a BIGINT",
        "k must be >= 1",
        "order must be asc or desc",
    };
    tavix::GroupByFilter filter;
    std::uint64_t payload = 99;
    const std::string error = parse_filter_spec(text, payloads, filter, payload);
    if (!error.empty()) {
        FUZZ_EXPECT(messages.count(error) == 1, error);
        return;
    }
    FUZZ_EXPECT(filter.output_mask == 63, describe(filter, payload));
    if (!filter.active()) {
        // Only a text without tokens means no filter.
        FUZZ_EXPECT(trim_copy(text).empty() && payload == 0, text);
        return;
    }
    FUZZ_EXPECT((filter.op != 0) != (filter.topk != 0), describe(filter, payload));
    FUZZ_EXPECT(payload < payloads && filter.op <= 4 && static_cast<int>(filter.agg) <= 4, describe(filter, payload));

    // Written back in its plainest spelling, it parses to the same filter:
    // the rewrite composes these texts for the functions that read them.
    const std::string p = std::to_string(payload);
    const std::string agg = kAggNames[static_cast<int>(filter.agg)];
    const std::string written = filter.op != 0
                                    ? "having " + p + " " + agg + " " + kCmpTexts[filter.op] + " " +
                                          std::to_string(filter.threshold_i64)
                                    : "topk " + p + " " + agg + " " + std::to_string(filter.topk) + " " +
                                          (filter.desc ? "desc" : "asc");
    tavix::GroupByFilter again;
    std::uint64_t again_payload = 99;
    const std::string again_error = parse_filter_spec(written, payloads, again, again_payload);
    FUZZ_EXPECT(again_error.empty() && same(filter, again) && payload == again_payload,
                written + ": " + again_error + " " + describe(filter, payload) + " vs " + describe(again, again_payload));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t payloads : {0, 1, 3, 8}) check(text, payloads);

    // Aggregate names: exactly the five lower-case spellings.
    Agg agg = Agg::Avg;
    const bool known = gx_parse_agg(text, agg);
    bool listed = false;
    for (int i = 0; i < 5; ++i)
        if (text == kAggNames[i]) {
            listed = true;
            FUZZ_EXPECT(known && static_cast<int>(agg) == i, text);
        }
    FUZZ_EXPECT(known == listed, text);
    return 0;
}
