/*
 * Pins the exact results of parsing identity tags, hashing, tuple encoding and prefix matching,
 * and of picking a resident set's column by lane name. parse_tag reports through its return value,
 * empty for success and a full message otherwise, and fills the fields that store_key turns into a
 * key. join_lane_of throws instead. Messages and hash values are compared literally, so a change
 * of wording or encoding fails here.
 */
#include <gtest/gtest.h>

#include "ext/store/identity_tag.hpp"
#include "ext/store/resident_set.hpp"
#include "backends/cpu/cpu_resident_column.hpp"

namespace tavix_ext {
namespace {

// Tail of each parse_tag error below; the table of bad tags holds only the text before it.
const std::string kExpected = " \u2014 expected tavix:v1:<catalog>:<schema>:<table>:<table_oid>:<columns>[:<extra>]";

TEST(IdentityTag, ParsesAndReportsEveryError) {
    struct Good {
        const char* tag;
        const char* catalog;
        const char* table;
        std::int64_t oid;
        const char* columns;
        const char* extra;
    };
    // Only the first seven colons separate fields, so "a:x:y" gives columns "a" and extra "x:y".
    // An empty catalog is accepted, " +12" reads as 12, and a trailing colon gives the same empty
    // extra as none.
    const Good good[] = {
        {"tavix:v1:c:s:t:7:a,b", "c", "t", 7, "a,b", ""},
        {"tavix:v1:c:s:t:7:a,b:global", "c", "t", 7, "a,b", "global"},
        {"tavix:v1:c:s:t:7:a:x:y", "c", "t", 7, "a", "x:y"},
        {"tavix:v1::s:t:0:a", "", "t", 0, "a", ""},
        {"tavix:v1:c:s:t: +12:a:", "c", "t", 12, "a", ""},
    };
    for (const Good& g : good) {
        TagFields f;
        EXPECT_EQ(parse_tag(g.tag, f), "") << g.tag;
        EXPECT_EQ(f.catalog, g.catalog);
        EXPECT_EQ(f.schema, "s");
        EXPECT_EQ(f.table, g.table);
        EXPECT_EQ(f.table_oid, g.oid);
        EXPECT_EQ(f.columns, g.columns);
        EXPECT_EQ(f.extra, g.extra);
    }
    // A negative oid and one too large for 64 bits get the same message as text that is no number,
    // while a tag with too few fields is malformed as a whole.
    const std::pair<const char*, std::string> bad[] = {
        {"tavix:v1:c:s::0:a", "identity tag 'tavix:v1:c:s::0:a' has an empty table name"},
        {"tavix:v1:c:s:t:-1:a", "identity tag 'tavix:v1:c:s:t:-1:a' has a non-integer table_oid '-1'"},
        {"tavix:v1:c:s:t:1x:a", "identity tag 'tavix:v1:c:s:t:1x:a' has a non-integer table_oid '1x'"},
        {"tavix:v1:c:s:t::a", "identity tag 'tavix:v1:c:s:t::a' has a non-integer table_oid ''"},
        {"tavix:v1:c:s:t:99999999999999999999:a",
         "identity tag 'tavix:v1:c:s:t:99999999999999999999:a' has a non-integer table_oid '99999999999999999999'"},
        {"tavix:v2:c:s:t:1:a", "unsupported identity tag version 'v2' in 'tavix:v2:c:s:t:1:a'"},
        {"tavix:v1:c:s:t:1:", "identity tag 'tavix:v1:c:s:t:1:' has an empty column list"},
        {"tavix:v1:c:s:t", "malformed identity tag 'tavix:v1:c:s:t'"},
        {"tavix:", "malformed identity tag 'tavix:'"},
    };
    for (const auto& [tag, message] : bad) {
        TagFields f;
        EXPECT_EQ(parse_tag(tag, f), message + kExpected);
    }
    // is_tag looks at the prefix alone: this text passes although parse_tag rejects it above.
    EXPECT_TRUE(is_tag("tavix:"));
    EXPECT_FALSE(is_tag("tavixx"));
    EXPECT_FALSE(is_tag("tavi"));

    TagFields f;
    ASSERT_EQ(parse_tag("tavix:v1:main:s:t:42:a,b:global", f), "");
    // Columns and extra are dropped, so tags for different columns of one table share a key.
    EXPECT_EQ(store_key(f), "tavix:v1:main:s:t:42");
}

TEST(IdentityTag, Hash64CheckValues) {
    EXPECT_EQ(hash64("", 0), 0x552d3fb62b3c344fULL);
    EXPECT_EQ(hash64("abc", 3), 0x92094182ee7f2905ULL);
    EXPECT_EQ(hash64("3:abc", 5), 0x75db70c803df3ce0ULL);
    const char with_zero[] = {'a', '\0', 'b'};
    EXPECT_NE(hash64(with_zero, 3), hash64("a", 1)); // embedded zero bytes count
}

TEST(IdentityTag, Tuples) {
    EXPECT_EQ(tuple_component("abc", 3), "3:abc");
    // The length prefix keeps an empty string, "0:", distinct from a null entry, "N".
    EXPECT_EQ(tuple_component("ab", 2) + "N" + tuple_component("", 0), "2:abN0:");
    using Entries = std::vector<std::pair<bool, std::string>>;
    Entries out;
    split_tuple("2:abN0:", 3, out);
    EXPECT_EQ(out, (Entries{{true, "ab"}, {false, ""}, {true, ""}}));
    // The result has as many entries as asked for; missing ones are filled with nulls. The same
    // vector is reused throughout, so each call must replace what the last one left.
    split_tuple("2:abN0:", 5, out);
    EXPECT_EQ(out, (Entries{{true, "ab"}, {false, ""}, {true, ""}, {false, ""}, {false, ""}}));
    // Three bytes are announced but two remain, so the entry becomes null instead of a shortened
    // string.
    split_tuple("3:ab", 1, out);
    EXPECT_EQ(out, (Entries{{false, ""}}));
    split_tuple("2:ab", 0, out);
    EXPECT_TRUE(out.empty());
    for (const char* broken : {"x", "2", "2;ab", "99999999999999999999999:a", "1:a2:b", ""}) {
        split_tuple(broken, 2, out);
        EXPECT_EQ(out.size(), 2u);
    }
    split_tuple("1:a2:bc", 2, out);
    EXPECT_EQ(out, (Entries{{true, "a"}, {true, "bc"}}));
}

TEST(IdentityTag, NamesFallUnderPrefixes) {
    EXPECT_TRUE(falls_under("a", "a"));
    EXPECT_TRUE(falls_under("a:x", "a"));
    EXPECT_FALSE(falls_under("ab", "a"));
    EXPECT_FALSE(falls_under("a", "a:x"));
    EXPECT_TRUE(falls_under("tavix:v1:main:s:t:42:a,b:global", "tavix:v1:main:s:t:42"));
    // A prefix must end at a colon or at the end of the name, or table 42 would also cover table
    // 420.
    EXPECT_FALSE(falls_under("tavix:v1:main:s:t:420:a", "tavix:v1:main:s:t:42"));
}

TEST(LaneNames, ResolveOrReportUnknown) {
    auto col = [] { return std::make_shared<tavix::CpuResidentColumn>(nullptr, 0, tavix::Dtype::I64); };
    ResidentSet set;
    set.name = "s1";
    set.key = col();
    set.value = col();
    // One vector holds the integer lanes, then the floating-point ones, then the strings, and the
    // counts below set the bounds: f0 is index 2 + 0 and s0 is 2 + 1 + 0 = 3. Dictionaries are
    // indexed by string lane alone, so s0 uses lane_dicts[0].
    set.lanes = {col(), col(), col(), col()};
    set.n_i64_lanes = 2;
    set.n_f64_lanes = 1;
    set.n_str_lanes = 1;
    set.lane_dicts = {std::make_shared<StringDict>()};
    EXPECT_EQ(join_lane_of(set, "k", "f").column, set.key.get());
    EXPECT_EQ(join_lane_of(set, "k", "f").kind, 'i');
    EXPECT_EQ(join_lane_of(set, "v", "f").column, set.value.get());
    EXPECT_EQ(join_lane_of(set, "i1", "f").column, set.lanes[1].get());
    EXPECT_EQ(join_lane_of(set, "f0", "f").column, set.lanes[2].get());
    EXPECT_EQ(join_lane_of(set, "f0", "f").kind, 'f');
    const LaneRef s = join_lane_of(set, "s0", "f");
    EXPECT_EQ(s.column, set.lanes[3].get());
    EXPECT_EQ(s.kind, 's');
    EXPECT_EQ(s.dict, set.lane_dicts[0].get());
    set.string_key = true;
    set.key_dict = std::make_shared<StringDict>();
    EXPECT_EQ(join_lane_of(set, "k", "f").kind, 's');
    EXPECT_EQ(join_lane_of(set, "k", "f").dict, set.key_dict.get());

    // i2, f1 and s1 are each one past their count. i0000001 is refused although its number, 1, is
    // in range.
    for (const char* lane : {"i", "i1234567", "x0", "i2", "f1", "s1", "", "kk", "i-1", "i0000001"}) {
        try {
            join_lane_of(set, lane, "gpu_join_materialize");
            ADD_FAILURE() << "no error for lane '" << lane << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("gpu_join_materialize: unknown lane '") + lane +
                                                 "' in set 's1' (k, v, i<n>, f<n>, s<n>)");
        }
    }
    // Without a value column "v" must throw, not hand back a null pointer.
    set.value.reset();
    EXPECT_THROW(join_lane_of(set, "v", "f"), std::runtime_error);
}

} // namespace
} // namespace tavix_ext
