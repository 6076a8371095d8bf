// The upload pool's accounting and the segmented buffers.

#include <gtest/gtest.h>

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

TEST(UploadBuffers, SegmentsFillExactly) {
    UploadBuf buf;
    for (std::uint64_t i = 0; i < Segment::kLanes; ++i) *buf.reserve_lanes(1) = static_cast<std::int64_t>(i);
    EXPECT_TRUE(buf.segments.empty());
    EXPECT_EQ(buf.all_views().size(), 1u);
    *buf.reserve_lanes(1) = -1; // the next row opens a second segment
    ASSERT_EQ(buf.segments.size(), 1u);
    EXPECT_EQ(buf.segments[0].lanes, Segment::kLanes);
    EXPECT_EQ(buf.lane_count(), Segment::kLanes + 1);
    const auto views = buf.all_views();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].lanes, 1u);
    EXPECT_EQ(views[1].segment->data[0], -1);
    EXPECT_EQ(views[0].segment->data[Segment::kLanes - 1], static_cast<std::int64_t>(Segment::kLanes - 1));

    // A two-lane row never spans segments.
    UploadBuf pair;
    for (std::uint64_t i = 0; i < Segment::kLanes / 2 - 1; ++i) pair.reserve_lanes(2);
    pair.reserve_lanes(1);
    pair.reserve_lanes(2);
    EXPECT_EQ(pair.segments.size(), 1u);
    EXPECT_EQ(pair.segments[0].lanes, Segment::kLanes - 1);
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
