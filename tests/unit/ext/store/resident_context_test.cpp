// The registry rules that SQL can only reach indirectly: name matching,
// pair suffixes, epochs and tombstones, dependency checks.

#include <gtest/gtest.h>

#include "backends/cpu/cpu_resident_column.hpp"
#include "ext/store/resident_context.hpp"
#include "backends/cpu/cpu_test_support.hpp"

namespace tavix_ext {
namespace {

using tavix::testing_support::error_of;

// Builds an empty set whose columns serve only for pointer comparison. The value column stays null
// unless the set is a pair.
std::shared_ptr<ResidentSet> make_set(const std::string& name, bool pair) {
    auto set = std::make_shared<ResidentSet>();
    set->name = name;
    set->pair = pair;
    set->key = std::make_shared<tavix::CpuResidentColumn>(nullptr, 0, tavix::Dtype::I64);
    if (pair) set->value = std::make_shared<tavix::CpuResidentColumn>(nullptr, 0, tavix::Dtype::F64);
    return set;
}

TEST(ResidentContext, AcquireAndPairSuffixes) {
    ResidentContext ctx;
    auto a = make_set("a", true);
    auto c = make_set("c", false);
    // The second argument is the epoch at which the upload began; publish weighs it against later
    // invalidations.
    ASSERT_TRUE(ctx.publish(a, 0));
    ASSERT_TRUE(ctx.publish(c, 0));
    EXPECT_EQ(ctx.acquire_column("a.v", "f").second, a->value.get());
    EXPECT_EQ(ctx.acquire_column("a.k", "f").second, a->key.get());
    // The bare name of a pair means its key column.
    EXPECT_EQ(ctx.acquire_column("a", "f").second, a->key.get());
    EXPECT_EQ(ctx.acquire_column("c", "f").second, c->key.get());
    EXPECT_EQ(a->hits.load(), 3u);
    EXPECT_GT(a->last_used_at.load(), 0);
    EXPECT_EQ(error_of([&] { ctx.acquire_column("a.x", "fn"); }),
              "fn: no resident column named 'a.x' \u2014 create one with gpu_upload('a.x', <col>)");
    // A set that is not a pair has no suffixes, so the whole text "c.v" is reported as the missing
    // name. The failed lookup adds no hit: c still has one below.
    EXPECT_EQ(error_of([&] { ctx.acquire_column("c.v", "fn"); }),
              "fn: no resident column named 'c.v' \u2014 create one with gpu_upload('c.v', <col>)");
    EXPECT_EQ(error_of([&] { ctx.acquire("nope", "fn", true); }),
              "fn: no resident set named 'nope' \u2014 create it with gpu_upload('nope', <col>) or gpu_upload_pair");
    ctx.acquire("c", "fn", false);
    EXPECT_EQ(c->hits.load(), 1u); // an untouched acquisition does not count
}

TEST(ResidentContext, InvalidationTombstonesAndPublish) {
    ResidentContext ctx;
    for (const char* name : {"p", "p:x", "px", "q"}) ASSERT_TRUE(ctx.publish(make_set(name, false), 0));
    // Covers "p" and "p:x" but not "px", by the same colon rule as falls_under.
    EXPECT_EQ(ctx.invalidate("p"), 2u);
    EXPECT_EQ(ctx.invalidate("p"), 0u); // already stale
    // The epoch advances on each call, even the second one, which made no set stale.
    EXPECT_EQ(ctx.epoch.load(), 2u);
    EXPECT_EQ(ctx.invals.size(), 1u); // replaced, not duplicated
    EXPECT_EQ(ctx.invals.back().epoch, 2u);
    EXPECT_EQ(ctx.sets.at("px")->state.load(), SetState::Uploaded);
    EXPECT_EQ(ctx.sets.at("p:x")->state.load(), SetState::Stale);
    EXPECT_EQ(error_of([&] { ctx.acquire("p:x", "fn", true); }),
              "TAVIX_STALE: fn: resident set 'p:x' is stale (invalidated at epoch 0) \u2014 re-upload it");

    // An upload that began at epoch 1 publishes after the invalidation at 2: refused.
    EXPECT_FALSE(ctx.publish(make_set("p:y", false), 1));
    EXPECT_EQ(ctx.sets.count("p:y"), 0u);
    EXPECT_TRUE(ctx.publish(make_set("p:y", false), 2));
    // A published set carries the epoch its upload began at, as passed in.
    EXPECT_EQ(ctx.sets.at("p:y")->epoch, 2u);
    EXPECT_TRUE(ctx.publish(make_set("pz", false), 0)); // not under "p"

    // At most 1,024 tombstones; the oldest goes first.
    for (int i = 0; i < 1100; ++i) ctx.invalidate("t" + std::to_string(i));
    // With the one for "p", 1101 prefixes were invalidated and 1024 are kept. The 77 dropped are
    // "p" and t0 to t75, which leaves t76 in front.
    EXPECT_EQ(ctx.invals.size(), 1024u);
    EXPECT_EQ(ctx.invals.front().prefix, "t76");
    EXPECT_TRUE(ctx.publish(make_set("p:z", false), 1)); // "p"'s tombstone was forgotten
}

TEST(ResidentContext, DependenciesBreakOnceThenStayStale) {
    ResidentContext ctx;
    auto input = make_set("in", false);
    ASSERT_TRUE(ctx.publish(input, 0));
    auto joined = make_set("joined", true);
    // A dependency holds both the name and the object that was joined, so a later check can tell
    // whether the registry still has that same object under the name.
    joined->deps.emplace_back("in", input);
    ASSERT_TRUE(ctx.publish(joined, 0));
    EXPECT_NO_THROW(ctx.acquire("joined", "fn", true));
    // Both versions of "in" are empty and alike; identity decides, not content.
    ASSERT_TRUE(ctx.publish(make_set("in", false), 0)); // re-uploaded: a different object
    EXPECT_EQ(error_of([&] { ctx.acquire("joined", "fn", true); }),
              "TAVIX_STALE: fn: resident set 'joined' was joined from 'in', which changed \u2014 materialize it again");
    // The first failure marked the set stale, so the second call stops at that state and no longer
    // names the input.
    EXPECT_EQ(error_of([&] { ctx.acquire("joined", "fn", true); }),
              "TAVIX_STALE: fn: resident set 'joined' is stale (invalidated at epoch 0) \u2014 re-upload it");

    // A chain deeper than nine levels is not current.
    std::shared_ptr<ResidentSet> prev = make_set("d0", false);
    ASSERT_TRUE(ctx.publish(prev, 0));
    for (int i = 1; i <= 11; ++i) {
        auto next = make_set("d" + std::to_string(i), false);
        next->deps.emplace_back(prev->name, prev);
        ASSERT_TRUE(ctx.publish(next, 0));
        prev = next;
    }
    // Held for both direct calls below. std::mutex is not recursive, so nothing that locks ctx.mu
    // itself may be called in the rest of this scope.
    std::lock_guard<std::mutex> lock(ctx.mu);
    std::string culprit;
    // Counting starts at 0 with d9, so d0 is met at depth 9 and passes because it has no
    // dependencies. From d11, depth 9 is d2, which still depends on d1, and the check gives up
    // there.
    EXPECT_TRUE(ctx.deps_current_locked(*ctx.sets.at("d9"), culprit, 0));
    EXPECT_FALSE(ctx.deps_current_locked(*ctx.sets.at("d11"), culprit, 0));
    EXPECT_EQ(culprit, "d1"); // the set met at depth 9 names its first dependency
}

TEST(ResidentContext, ExtraInfoAndStatistics) {
    auto ctx = make_resident_context();
    void* extra = resident_extra_info(ctx);
    EXPECT_EQ(&resident_context(extra), ctx.get());
    // The extra info owns a reference of its own, which keeps the context alive until the destroy
    // call; looking the context up through it adds none.
    EXPECT_EQ(ctx.use_count(), 2);
    resident_extra_info_destroy(extra);
    EXPECT_EQ(ctx.use_count(), 1);
    EXPECT_EQ(error_of([] { resident_context(nullptr); }), "tavix: function registered without a resident context");

    EXPECT_EQ(ctx->last_stats, "no resident reduction has run yet");
    auto set = make_set("s", false);
    tavix::AggResult r;
    r.rows = 3;
    r.wall_ms = 1.23456;
    resident_aggregator(*ctx).sum_i64(nullptr, 0);
    // With a set given, the text goes to both the context and the set. Times are rounded to three
    // decimals, so 1.23456 prints as 1.235.
    record_agg_stats(*ctx, set.get(), "resident_i64", r);
    EXPECT_EQ(ctx->last_stats,
              "op=resident_i64 backend=CPU reason=GpuUnavailable rows=3 wall_ms=1.235 kernel_ms=0.000 transfer_ms=0.000");
    EXPECT_EQ(set->last_stats, ctx->last_stats);
    tavix::JoinAggResult j;
    j.rows_probe = 5;
    j.rows_build = 2;
    j.matched = -1;
    // With a null set only the context's text changes; the earlier set keeps its resident_i64
    // line, as checked below. A matched count of -1 is printed as it stands.
    record_join_stats(*ctx, nullptr, "join_sum_i64", j);
    EXPECT_EQ(ctx->last_stats,
              "op=join_sum_i64 backend=CPU reason=GpuUnavailable rows_probe=5 rows_build=2 matched=-1 wall_ms=0.000 "
              "kernel_ms=0.000 transfer_ms=0.000");
    EXPECT_EQ(set->last_stats.substr(0, 16), "op=resident_i64 ");
    EXPECT_EQ(to_string(SetState::Ready), "ready");
    // A state without a name gives "?" instead of an error.
    EXPECT_EQ(to_string(static_cast<SetState>(3)), "?");
}

} // namespace
} // namespace tavix_ext
