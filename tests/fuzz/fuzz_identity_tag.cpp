// Names of resident sets from arbitrary text: the identity tag, the lane names
// of a set, and the tuple encoding of composite string keys. The whole input
// is the text each of them reads.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ext/store/identity_tag.hpp"
#include "ext/store/resident_set.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavix_ext;
using tavix_fuzz::AddressOnlyColumn;
using Parts = std::vector<std::pair<bool, std::string>>;

const char* const kExpected = " \u2014 expected tavix:v1:<catalog>:<schema>:<table>:<table_oid>:<columns>[:<extra>]";

std::string describe(const TagFields& f) {
    return "catalog=[" + f.catalog + "] schema=[" + f.schema + "] table=[" + f.table + "] oid=" +
           std::to_string(f.table_oid) + " columns=[" + f.columns + "] extra=[" + f.extra + "]";
}

bool same(const TagFields& a, const TagFields& b) {
    return a.catalog == b.catalog && a.schema == b.schema && a.table == b.table && a.table_oid == b.table_oid &&
           a.columns == b.columns && a.extra == b.extra;
}

void check_tag(const std::string& tag) {
    TagFields fields;
    const std::string error = parse_tag(tag, fields);
    if (!error.empty()) {
        FUZZ_EXPECT(error.size() > std::char_traits<char>::length(kExpected) &&
                        error.compare(error.size() - std::char_traits<char>::length(kExpected), std::string::npos,
                                      kExpected) == 0,
                    error);
        return;
    }
    const auto colon_free = [](const std::string& s) { return s.find(':') == std::string::npos; };
    FUZZ_EXPECT(colon_free(fields.catalog) && colon_free(fields.schema) && colon_free(fields.table) &&
                    colon_free(fields.columns),
                describe(fields));
    FUZZ_EXPECT(!fields.table.empty() && !fields.columns.empty() && fields.table_oid >= 0, describe(fields));

    // Written back in its plain spelling, the tag reads as the same fields,
    // and it falls under its table's prefix (which invalidation relies on).
    const std::string key = store_key(fields);
    const std::string canonical = key + ":" + fields.columns + (fields.extra.empty() ? "" : ":" + fields.extra);
    TagFields again;
    const std::string again_error = parse_tag(canonical, again);
    FUZZ_EXPECT(again_error.empty(), canonical + " -> " + again_error);
    FUZZ_EXPECT(same(fields, again), describe(fields) + " vs " + describe(again));
    FUZZ_EXPECT(is_tag(canonical) && falls_under(canonical, key), canonical);
}

void check_tuple(const std::string& tuple) {
    // k beyond the components present leaves the rest absent; fewer gives a prefix.
    Parts all, three;
    split_tuple(tuple, static_cast<std::int64_t>(tuple.size()) + 1, all);
    split_tuple(tuple, 3, three);
    FUZZ_EXPECT(all.size() == tuple.size() + 1 && three.size() == 3, tuple);
    for (std::size_t i = 0; i < 3 && i < all.size(); ++i) FUZZ_EXPECT(three[i] == all[i], tuple);
    Parts none;
    split_tuple(tuple, -1, none);
    FUZZ_EXPECT(none.empty(), tuple);

    // What was decoded encodes to a tuple that decodes to the same components.
    std::string encoded;
    for (const auto& [present, text] : all) encoded += present ? tuple_component(text.data(), text.size()) : "N";
    Parts back;
    split_tuple(encoded, static_cast<std::int64_t>(all.size()), back);
    FUZZ_EXPECT(back == all, tuple + " -> " + encoded);
}

const ResidentSet& lanes() {
    static const ResidentSet* set = [] {
        auto* s = new ResidentSet();
        auto col = [] { return std::make_shared<AddressOnlyColumn>(); };
        s->name = "tavix:v1:c:s:t:1:k,-,a,b,c,d,e,f";
        s->key = col(); // no value column: "v" is an unknown lane here
        s->string_key = true;
        s->key_dict = std::make_shared<StringDict>();
        s->n_i64_lanes = 2;
        s->n_f64_lanes = 1;
        s->n_str_lanes = 3;
        for (int i = 0; i < 6; ++i) s->lanes.push_back(col());
        s->lane_dicts = {std::make_shared<StringDict>(), nullptr, std::make_shared<StringDict>()};
        return s;
    }();
    return *set;
}

void check_lane(const std::string& lane) {
    const ResidentSet& set = lanes();
    // The names this set answers: k, and i/f/s with 1 to 6 digits below the count of that kind.
    bool known = lane == "k";
    std::uint64_t n = 0;
    if (lane.size() >= 2 && lane.size() <= 7 && (lane[0] == 'i' || lane[0] == 'f' || lane[0] == 's') &&
        lane.find_first_not_of("0123456789", 1) == std::string::npos) {
        for (std::size_t i = 1; i < lane.size(); ++i) n = n * 10 + static_cast<std::uint64_t>(lane[i] - '0');
        const std::uint64_t count = lane[0] == 'i' ? 2 : lane[0] == 'f' ? 1 : 3;
        known = n < count;
    }
    try {
        const LaneRef ref = join_lane_of(set, lane, "fn");
        FUZZ_EXPECT(known, "accepted the lane '" + lane + "'");
        FUZZ_EXPECT(ref.column != nullptr, lane);
        const char want = lane == "k" ? 's' : lane[0];
        FUZZ_EXPECT(ref.kind == want, lane + " has kind " + std::string(1, ref.kind));
        if (want == 's') {
            const StringDict* dict = lane == "k" ? set.key_dict.get() : set.lane_dicts[n].get();
            FUZZ_EXPECT(ref.dict == dict, lane);
        } else {
            FUZZ_EXPECT(ref.dict == nullptr, lane);
        }
    } catch (const std::runtime_error& e) {
        FUZZ_EXPECT(!known, "refused the lane '" + lane + "': " + e.what());
        // Messages are C strings: a zero byte in the name ends them.
        const std::string want = "fn: unknown lane '" + lane + "' in set '" + set.name + "' (k, v, i<n>, f<n>, s<n>)";
        FUZZ_EXPECT(std::string(e.what()) == want.c_str(), e.what());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_tag(text);
    check_tuple(text);
    check_lane(text);
    (void)hash64(text.data(), text.size());
    return 0;
}
