// The upload pool's accounting and the segmented buffers.

#include <gtest/gtest.h>

#include <algorithm>

#include "ext/store/upload_buffer.hpp"
#include "ext/store/upload_pool.hpp"

namespace tavix_ext {
namespace {

TEST(UploadPool, CapSettings) {
    EXPECT_EQ(parse_cap_mb("1"), 1u);
    EXPECT_EQ(parse_cap_mb("17592186044415"), 17592186044415u); // 2^44 - 1
    for (const char* bad : {"0", "-5", "12MB", "", " ", "17592186044416", "99999999999999999999999", "1.5"})
        EXPECT_FALSE(parse_cap_mb(bad).has_value()) << bad;
    EXPECT_EQ(parse_cap_mb(" 7"), 7u); // leading white space, as base-10 parsing accepts it
    EXPECT_FALSE(parse_cap_mb(nullptr).has_value());
}

TEST(UploadPool, ChargesComeBack) {
    const std::uint64_t before = pool_used();
    ASSERT_TRUE(pool_reserve(1000, false));
    EXPECT_EQ(pool_used(), before + 1000);
    {
        PoolCharge charge(1000);
        PoolCharge moved(std::move(charge));
        moved.add(0);
        EXPECT_EQ(pool_used(), before + 1000);
    }
    EXPECT_EQ(pool_used(), before);
    EXPECT_FALSE(pool_reserve(upload_cap_bytes() + 1, false)); // refused: nothing charged
    EXPECT_EQ(pool_used(), before);
}

// Segments start small and double up to the largest size; each fills to its
// capacity before the next opens, and the lanes read back in order.
TEST(UploadBuffers, SegmentsGrowAndFillExactly) {
    UploadBuf buf;
    const std::uint64_t total = 3 * Segment::kLanes + 5;
    for (std::uint64_t i = 0; i < total; ++i) *buf.reserve_lanes(1) = static_cast<std::int64_t>(i);
    const auto views = buf.all_views();
    EXPECT_EQ(buf.lane_count(), total);
    std::uint64_t expected_capacity = Segment::kFirstLanes, next = 0;
    for (size_t v = 0; v < views.size(); ++v) {
        EXPECT_EQ(views[v].segment->capacity, expected_capacity) << v;
        if (v + 1 < views.size()) {
            EXPECT_EQ(views[v].lanes, views[v].segment->capacity) << v;
        }
        for (std::uint64_t l = 0; l < views[v].lanes; ++l)
            ASSERT_EQ(views[v].segment->data[l], static_cast<std::int64_t>(next++)) << v << " " << l;
        expected_capacity = std::min(Segment::kLanes, expected_capacity * 2);
    }
    EXPECT_EQ(next, total);

    // A two-lane row never spans segments: one lane short, the row opens the next.
    UploadBuf pair;
    for (std::uint64_t i = 0; i < Segment::kFirstLanes / 2 - 1; ++i) pair.reserve_lanes(2);
    pair.reserve_lanes(1);
    pair.reserve_lanes(2);
    ASSERT_EQ(pair.segments.size(), 1u);
    EXPECT_EQ(pair.segments[0].lanes, Segment::kFirstLanes - 1);
    EXPECT_EQ(pair.current->used, 2u);

    // A row wider than the next size gets a segment that holds it.
    UploadBuf wide;
    wide.reserve_lanes(Segment::kFirstLanes * 3);
    EXPECT_GE(wide.current->capacity, Segment::kFirstLanes * 3);
}

TEST(UploadBuffers, StatesOwnPoolBuffers) {
    const std::uint64_t alive = upload_buffers_alive();
    const std::uint64_t used = pool_used();
    UploadState a, b;
    init_upload_state(&a);
    init_upload_state(&b);
    UploadBuf& buf = state_buf(&a, tavix::Dtype::F64);
    EXPECT_EQ(&state_buf(&a, tavix::Dtype::I64), &buf); // created once, with the first dtype
    EXPECT_EQ(buf.dtype, tavix::Dtype::F64);
    ASSERT_TRUE(pool_reserve(64, false));
    buf.bytes = 64;
    state_buf(&b, tavix::Dtype::I64);
    EXPECT_EQ(upload_buffers_alive(), alive + 2);
    release_state_buf(&b);
    EXPECT_EQ(b.id, 0u);
    UploadState* states[] = {&a, &b, nullptr};
    destroy_upload_states(states, 3);
    EXPECT_EQ(a.tag, 0u);
    EXPECT_EQ(upload_buffers_alive(), alive);
    EXPECT_EQ(pool_used(), used);

    bool collision = false;
    UploadBuf dicts;
    dicts.note_string(2, 7, "ab", 2, collision);
    dicts.note_string(2, 7, "ab", 2, collision);
    EXPECT_FALSE(collision);
    EXPECT_EQ(dicts.dicts.size(), 3u);
    dicts.note_string(2, 7, "xy", 2, collision);
    EXPECT_TRUE(collision);
    EXPECT_EQ(dicts.dicts[2].at(7), "ab");
}

} // namespace
} // namespace tavix_ext

namespace tavix_ext {
namespace {

// Fills a state's buffer with `lanes` charged lanes.
UploadBuf& filled(UploadState& s, std::uint64_t lanes) {
    init_upload_state(&s);
    UploadBuf& buf = state_buf(&s, tavix::Dtype::I64);
    EXPECT_TRUE(pool_reserve(lanes * 8, false));
    for (std::uint64_t i = 0; i < lanes; ++i) *buf.reserve_lanes(1) = static_cast<std::int64_t>(i);
    buf.bytes += lanes * 8;
    return buf;
}

// What DuckDB abandons after a failure comes back; what a callback is using,
// and what opens after the failure, is left alone; a swept buffer is never
// published.
TEST(UploadBuffers, FailuresSweepIdleBuffersOnly) {
    const std::uint64_t used = pool_used();
    UploadState idle, busy, empty;
    UploadBuf& idle_buf = filled(idle, 100);
    UploadBuf& busy_buf = filled(busy, 50);
    init_upload_state(&empty);
    UploadBuf& empty_buf = state_buf(&empty, tavix::Dtype::I64);
    {
        BufferUse use;
        use.hold(busy_buf);
        doom_existing_buffers();
        EXPECT_TRUE(idle_buf.swept);
        EXPECT_EQ(idle_buf.lane_count(), 0u);
        EXPECT_FALSE(busy_buf.swept);
        EXPECT_EQ(busy_buf.lane_count(), 50u);
        EXPECT_FALSE(empty_buf.swept); // nothing to give back; its upload may still succeed
        EXPECT_EQ(pool_used(), used + 50 * 8);
    }
    EXPECT_THROW(check_not_swept(idle_buf, "gpu_upload"), UploadDiscarded);
    EXPECT_NO_THROW(check_not_swept(busy_buf, "gpu_upload"));

    // Opened after the failure: never doomed by it.
    UploadState later;
    UploadBuf& later_buf = filled(later, 10);
    // Once idle, the busy buffer goes with the next sweep; rows that reach
    // the swept one again go with it too.
    {
        BufferUse use;
        use.hold(idle_buf);
        *idle_buf.reserve_lanes(1) = 1;
        ASSERT_TRUE(pool_reserve(8, false));
        idle_buf.bytes += 8;
    }
    EXPECT_TRUE(sweep_doomed_buffers());
    EXPECT_TRUE(busy_buf.swept);
    EXPECT_EQ(idle_buf.lane_count(), 0u);
    EXPECT_FALSE(later_buf.swept);
    EXPECT_EQ(pool_used(), used + 10 * 8);
    EXPECT_FALSE(sweep_doomed_buffers()); // nothing left to give back

    UploadState* states[] = {&idle, &busy, &empty, &later};
    destroy_upload_states(states, 4);
    EXPECT_EQ(pool_used(), used);
}

} // namespace
} // namespace tavix_ext
