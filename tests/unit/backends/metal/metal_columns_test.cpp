// Device columns: the uploads, the width each integer lane is stored at, the
// validity bitmap, the lane's shedding and rebuild, and the messages.

#include <cstring>

#include "backends/metal/runtime/metal_settings.hpp"
#include "core/diagnostics.hpp"
#include "core/hybrid_factories.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalColumns = MetalFixture;

const Dtype kTwoI64[] = {Dtype::I64, Dtype::I64};

// Each case goes up twice, as lane 1 of a row upload and as the values of a pair upload, and both
// must agree on the width and give the same cells back.
TEST_F(MetalColumns, EachLaneTakesTheNarrowestWidthItsValuesFit) {
    struct Case {
        std::vector<Cell> values;
        u32 width;
    };
    const i64 two31 = i64{1} << 31;
    // The cases sit on both sides of each signed limit: 127 fits one byte and 128 needs two,
    // -32768 fits two and -32769 needs four. NULLs do not widen a lane, and a lane with no values
    // or only NULLs takes one byte.
    const std::vector<Case> cases = {
        {{}, 1},
        {{std::nullopt, std::nullopt}, 1},
        {{-128, 127}, 1},
        {{-129, 0}, 2},
        {{128}, 2},
        {{-32768, 32767}, 2},
        {{32768}, 4},
        {{-32769, std::nullopt}, 4},
        {{-two31, two31 - 1}, 4},
        {{two31}, 8},
        {{-two31 - 1}, 8},
        {{INT64_MIN, INT64_MAX}, 8},
    };
    for (const Case& c : cases) {
        std::vector<Cell> key(c.values.size(), Cell{1});
        RowsUpload upload({key, c.values});
        auto lanes = gpu().upload_rows_exact(&upload.span, 1, kTwoI64, 2);
        std::string what = "case of " + std::to_string(c.values.size()) + " values, width " + std::to_string(c.width);
        EXPECT_EQ(metal(lanes[1]).width(), c.width) << what;
        EXPECT_EQ(lane_storage_width(*lanes[1]), c.width) << what;
        EXPECT_EQ(read_back(metal(lanes[1])), c.values) << what;

        // The pair upload narrows by the same rule.
        std::vector<i64> pairs;
        // The extra word keeps the bitmap from being an empty vector in the case without values,
        // so its pointer refers to real storage.
        std::vector<u64> valid(bitmap_words(c.values.size()) + 1, ~u64{0});
        for (size_t i = 0; i < c.values.size(); ++i) {
            pairs.push_back(1);
            pairs.push_back(c.values[i].value_or(0));
            // Row i is bit i % 64 of word i / 64, and a cleared bit means NULL. The payload below
            // it is 0, which fits any width.
            if (!c.values[i]) valid[i / 64] &= ~(u64{1} << (i % 64));
        }
        Aggregator::KvSpan span{pairs.data(), c.values.size(), nullptr, valid.data()};
        auto pair = gpu().upload_pair_exact(&span, 1, Dtype::I64);
        EXPECT_EQ(metal(pair.vals).width(), c.width) << what;
        EXPECT_EQ(metal(pair.keys).width(), 1u) << what;
        EXPECT_EQ(read_back(metal(pair.vals)), c.values) << what;
    }
}

TEST_F(MetalColumns, AnAllNullLaneIsOneByteOfZerosWithItsNullsCounted) {
    RowsUpload upload({{Cell{5}, Cell{6}, Cell{7}}, {std::nullopt, std::nullopt, std::nullopt}});
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, kTwoI64, 2);
    const MetalResidentColumn& lane = metal(lanes[1]);
    EXPECT_EQ(lane.width(), 1u);
    EXPECT_EQ(lane.null_count(), 3u);
    EXPECT_TRUE(lane.prepared()) << "nothing to sort";
    auto buffer = lane.ensure_lane();
    const auto* bytes = static_cast<const unsigned char*>(buffer->contents());
    // The OR is zero only if the three bytes are all zero.
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
    EXPECT_EQ(metal(lanes[0]).validity(), nullptr);
    // Lane bytes plus one bitmap word.
    EXPECT_EQ(lane.resident_bytes(), 3u + 8u);
    // The key lane has no NULLs and therefore no bitmap, so its size is three one-byte values and
    // nothing more.
    EXPECT_EQ(metal(lanes[0]).resident_bytes(), 3u);
}

// Several spans, appended and placed, some overlapping (the later write wins,
// NULL or not), each with its own bitmap offset; small and above the size at
// which spans are filled on worker threads.
TEST_F(MetalColumns, RowSpansLandWhereTheySayLikeOnTheCpu) {
    // With 1000 rows the first five spans have 166 rows and the last has 170. With 1100000 they
    // have 183333 and 183335.
    for (u64 rows : {u64{1000}, u64{1100000}}) {
        std::mt19937_64 rng(rows);
        const u64 n_lanes = 3;
        const u64 n_spans = 6;
        const u64 per = rows / n_spans;
        std::vector<std::vector<i64>> data(n_spans);
        std::vector<std::vector<std::vector<u64>>> bitmaps(n_spans);
        std::vector<std::vector<const u64*>> valid(n_spans);
        std::vector<Aggregator::RowSpan> spans(n_spans);
        const bool overlap = rows == 1000;
        for (u64 s = 0; s < n_spans; ++s) {
            spans[s].rows = s + 1 == n_spans ? rows - per * (n_spans - 1) : per;
            spans[s].lanes = n_lanes;
            // Row j of a span looks at bit valid_offset + j, so offsets 0, 1 and 2 make the
            // bitmaps start off a word boundary.
            spans[s].valid_offset = s % 3;
            data[s].resize(spans[s].rows * n_lanes);
            for (auto& v : data[s]) v = static_cast<i64>(rng() % 2000) - 1000;
            // The offset is at most 2, so three spare bits are enough for the last row's bit to
            // lie inside the bitmap.
            bitmaps[s].assign(n_lanes, std::vector<u64>(bitmap_words(spans[s].rows + 3), ~u64{0}));
            for (auto& b : bitmaps[s])
                for (auto& w : b) w = rng() | rng();
            // The pointers are taken once the bitmaps have their final size; resizing one later
            // would leave its pointer dangling.
            for (auto& b : bitmaps[s]) valid[s].push_back(b.data());
            spans[s].data = data[s].data();
            spans[s].valid = valid[s].data();
        }
        // Spans 0-2 placed out of order, the rest appended; with overlap,
        // span 3 rewrites rows of spans 0 and 2 and span 4 follows it.
        spans[0].dest = per;
        spans[1].dest = 0;
        spans[2].dest = 2 * per;
        // With 166 rows per span, span 3 covers 169 to 334, which is most of span 0 and the first
        // three rows of span 2. Span 4 then appends at 335 and span 5 at 501.
        if (overlap) spans[3].dest = per + 3;
        const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::I64};
        auto on_gpu = gpu().upload_rows_exact(spans.data(), n_spans, types, n_lanes);
        auto on_cpu = cpu().upload_rows_exact(spans.data(), n_spans, types, n_lanes);
        for (u64 l = 0; l < n_lanes; ++l) {
            // Rows that no span writes are expected to be valid zeros. In the overlapping case
            // these are 671 to 999, since the spans' lengths still add up to 1000.
            std::vector<Cell> expected(rows, Cell{0});
            u64 next = 0;
            for (u64 s = 0; s < n_spans; ++s) {
                // Appending continues from the end of the span before it in the list, not from the
                // highest row written so far.
                const u64 at = spans[s].dest == Aggregator::kAppend ? next : spans[s].dest;
                for (u64 j = 0; j < spans[s].rows; ++j) {
                    const bool ok = row_valid(bitmaps[s][l].data(), spans[s].valid_offset + j);
                    expected[at + j] = ok ? Cell{data[s][j * n_lanes + l]} : std::nullopt;
                }
                next = at + spans[s].rows;
            }
            // NULLs are counted on the final cells, because a later span can replace a NULL with a
            // value or the other way round.
            u64 nulls = 0;
            for (const Cell& c : expected) nulls += c ? 0 : 1;
            EXPECT_EQ(read_back(metal(on_gpu[l])), expected) << "rows " << rows << " lane " << l;
            EXPECT_EQ(on_gpu[l]->null_count(), nulls) << "rows " << rows << " lane " << l;
            EXPECT_EQ(on_gpu[l]->null_count(), on_cpu[l]->null_count());
            // The values lie in -1000 to 999, too wide for one byte and well within two.
            EXPECT_EQ(metal(on_gpu[l]).width(), 2u);
        }
    }
}

TEST_F(MetalColumns, UploadMessages) {
    RowsUpload two({{Cell{1}}, {Cell{2}}});
    RowsUpload one({{Cell{1}}});
    const Dtype f64_key[] = {Dtype::F64};
    Aggregator::RowSpan past = one.span;
    // The set has one row in total, so destination 1 is just past its end.
    past.dest = 1;
    // The call asks for one lane: the first span agrees and the second, with two lanes, is the one
    // refused.
    Aggregator::RowSpan mixed[] = {one.span, two.span};
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { gpu().upload_rows_exact(&one.span, 1, kTwoI64, 0); }, "upload_rows_exact: no lanes"},
        {[&] { gpu().upload_rows_exact(&one.span, 1, f64_key, 1); }, "upload_rows_exact: the key lane must be I64"},
        {[&] { gpu().upload_rows_exact(mixed, 2, kTwoI64, 1); }, "upload_rows_exact: span lane count differs"},
        {[&] { gpu().upload_rows_exact(&past, 1, kTwoI64, 1); }, "upload_rows_exact: span destination out of range"},
        {[&] { gpu().upload_pair_exact(nullptr, 0, Dtype::F64); },
         "upload_pair_exact: DOUBLE payloads are not on the exact path (docs/TRANSPARENT_DESIGN.md \u00a74.7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

// A device out of memory refuses the upload with the message, and the
// aggregator goes on working.
TEST(MetalDeviceMemory, RefusedAllocationsNameTheUpload) {
    mtl::emu::EmulatedDeviceOptions options;
    options.refuse_buffers_above = 1 << 20;
    MetalAggregator small(mtl::emu::make_emulated_device(options));
    // At eight bytes each, 200000 values are 1.6 MB, above the 1 MiB limit, while the 1000 values
    // uploaded at the end need only 8 KB.
    const std::vector<i64> values(200000, 3);
    std::vector<i64> pairs(2 * values.size(), 1);
    Aggregator::KvSpan span{pairs.data(), values.size(), nullptr, nullptr};
    RowsUpload rows({cells_of(values)});
    const Dtype key[] = {Dtype::I64};
    EXPECT_EQ(error_of([&] { small.upload_rows_exact(&rows.span, 1, key, 1); }),
              "upload_rows_exact: device allocation failed (Metal)");
    EXPECT_EQ(error_of([&] { small.upload_pair_exact(&span, 1, Dtype::I64); }),
              "upload_pair_exact: device allocation failed (Metal)");
    EXPECT_EQ(error_of([&] { small.upload_pair_interleaved(&span, 1, Dtype::I64); }),
              "upload_pair_interleaved: device allocation failed (Metal)");
    // This runs on the aggregator that has just refused three uploads, and 1000 threes must still
    // sum to 3000.
    auto fits = small.upload_i64(values.data(), 1000);
    EXPECT_EQ(small.sum_resident_i64(*fits).i64, 3000);
}

TEST(MetalDeviceMemory, ExactUploadsAboveTheTestLimitAreRefused) {
    if (tavix::metal::refuse_above_bytes() == 0) GTEST_SKIP() << "runs with TAVIX_METAL_UPLOAD_REFUSE_MB=1";
    MetalAggregator gpu;
    // Two lanes of 100,000 rows need 1.5 MiB: both counts truncate to 1.
    std::vector<Cell> lane(100000, Cell{1});
    RowsUpload upload({lane, lane});
    const char* refused =
        "upload_rows_exact: device allocation failed (Metal): 1 MiB over the 1 MiB TAVIX_METAL_UPLOAD_REFUSE_MB a test set";
    EXPECT_EQ(error_of([&] { gpu.upload_rows_exact(&upload.span, 1, kTwoI64, 2); }), refused);
    auto hybrid = make_hybrid_aggregator();
    // The hybrid aggregator must put its own explanation in front and keep the device's message
    // whole behind it.
    EXPECT_EQ(error_of([&] { hybrid->upload_rows_exact(&upload.span, 1, kTwoI64, 2); }),
              std::string("TAVIX_DEVICE_UPLOAD_REFUSED: upload_rows_exact: the GPU refused the upload and the set is "
                          "not placed on the host in its place (a host-resident exact set would answer from the CPU "
                          "reference, which is slower than the database) \u2014 free device memory and upload again: ") +
                  refused);
}

// A key-only lane whose group ids can rebuild it gives its memory back, and
// the first read rebuilds it once; after that it stays.
TEST_F(MetalColumns, ShedKeyLaneIsRebuiltOnceFromItsGroupIds) {
    const std::vector<Cell> keys = {Cell{300}, Cell{-7}, std::nullopt, Cell{300}, Cell{1000}};
    // The note is a mask in which bit 0 stands for lane 0. It is set just before the upload and
    // cleared right after, so that later uploads are not marked as well.
    key_only_lanes_note() = 1;
    RowsUpload upload({keys});
    const Dtype key[] = {Dtype::I64};
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, key, 1);
    key_only_lanes_note() = 0;
    // The accessor hands out a const column, but the test has to shed the lane and fill in the
    // group ids itself.
    auto& column = const_cast<MetalResidentColumn&>(metal(lanes[0]));
    ASSERT_TRUE(column.key_only());
    ASSERT_EQ(column.width(), 2u);

    column.shed_lane();
    EXPECT_EQ(column.resident_bytes(), 5u * 2 + 8) << "without group ids the lane stays";

    // Distinct keys ascending at the lane's width; id 3 (the count) is NULL.
    const int16_t distinct[] = {-7, 300, 1000};
    // The ids index the distinct keys: 300 is 1, -7 is 0, the NULL row is 3, and 1000 is 2.
    const unsigned char ids[] = {1, 0, 3, 1, 2};
    auto device = column.context()->device;
    column.group_ids.ids = device->newBufferWithBytes(ids, sizeof ids);
    column.group_ids.distinct_keys = device->newBufferWithBytes(distinct, sizeof distinct);
    column.group_ids.distinct = 3;
    column.group_ids.state = 2;
    const u64 with_lane = column.resident_bytes();
    // That is 10 bytes of lane, 8 of bitmap, 5 of ids and 6 of distinct keys, 29 in all.
    EXPECT_EQ(with_lane, 5u * 2 + 8 + 5u * 1 + 3u * 2);

    column.shed_lane();
    // Only the 10 lane bytes go. The bitmap, ids and distinct keys stay, as the rebuild needs
    // them, which leaves 19.
    EXPECT_EQ(column.resident_bytes(), with_lane - 10);
    // The counter is compared with its value at this point, so rebuilds made earlier in the
    // process do not matter.
    const u64 before = resident_lane_rebuilds().load();
    std::vector<Cell> expected = {Cell{300}, Cell{-7}, std::nullopt, Cell{300}, Cell{1000}};
    // This read is what triggers the rebuild, so it has to come before the checks of the counter
    // and the size.
    EXPECT_EQ(read_back(column), expected);
    EXPECT_EQ(resident_lane_rebuilds().load(), before + 1);
    EXPECT_EQ(column.resident_bytes(), with_lane);
    column.shed_lane();
    EXPECT_EQ(column.resident_bytes(), with_lane) << "a rebuilt lane is never shed again";
    EXPECT_EQ(resident_lane_rebuilds().load(), before + 1);
}

TEST_F(MetalColumns, KeyOnlyFlagsFollowTheUploadersMask) {
    // Bit 1 alone is set, so lane 1 is key-only and lane 0 is not.
    key_only_lanes_note() = 0b10;
    RowsUpload upload({{Cell{1}}, {Cell{2}}});
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, kTwoI64, 2);
    key_only_lanes_note() = 0;
    EXPECT_FALSE(metal(lanes[0]).key_only());
    EXPECT_TRUE(metal(lanes[1]).key_only());
}

} // namespace
} // namespace metal_test
