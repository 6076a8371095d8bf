// The sort cache a device column builds on the device: its non-NULL values
// ascending (doubles in their total order), ties in row order, with row ids.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "backends/metal/runtime/lane_access.hpp"
#include "core/diagnostics.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalSortCache = MetalFixture;

// What the cache must hold: (image, row) of the non-NULL rows, stably sorted.
std::vector<std::pair<i64, u32>> expected_cache(const std::vector<Cell>& cells, bool doubles) {
    std::vector<std::pair<i64, u32>> out;
    for (u32 r = 0; r < cells.size(); ++r) {
        if (!cells[r]) continue;
        i64 v = *cells[r];
        // Maps the double to an integer whose signed order is the total order. NaNs share one
        // image above +inf, so they tie and stay in row order. A set sign bit makes v negative;
        // flipping the other 63 bits puts larger magnitudes lower, so -0.0 becomes -1, right below
        // +0.0 at 0.
        if (doubles) {
            const double d = std::bit_cast<double>(v);
            if (std::isnan(d)) v = 0x7FF8000000000000ll;
            else if (v < 0) v = static_cast<i64>(~static_cast<u64>(v) | 0x8000000000000000ull);
        }
        out.emplace_back(v, r);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Reads the cache in the shape expected_cache returns, building it first if needed. Only rows() -
// null_count() entries are read, since NULL rows have none, and keys are loaded at cache_width(),
// not width(). Null keys give an empty vector.
std::vector<std::pair<i64, u32>> cache_of(MetalResidentColumn& column) {
    double ms = 0;
    const MetalResidentColumn::SortView view = column.ensure_sort_view(ms);
    std::vector<std::pair<i64, u32>> out;
    if (view.keys == nullptr) return out;
    const u64 n = column.rows() - column.null_count();
    const auto* perm = static_cast<const uint32_t*>(view.permutation->contents());
    for (u64 i = 0; i < n; ++i)
        out.emplace_back(tavix::metal::load_width(view.keys->contents(), i, column.cache_width()), perm[i]);
    return out;
}

// The tests need a non-const column to build and drop its cache. The as_metal result is
// dereferenced unchecked, so pass only columns uploaded by the Metal aggregator.
MetalResidentColumn& mutable_metal(const Aggregator::ColumnPtr& column) {
    return const_cast<MetalResidentColumn&>(*tavix::metal::as_metal(*column));
}

TEST_F(MetalSortCache, IntegerColumnsSortStablyAtTheirWidth) {
    struct Case {
        const char* what;
        std::vector<Cell> cells;
    };
    std::vector<Case> cases;
    cases.push_back({"all equal", std::vector<Cell>(5000, Cell{-3})});
    std::vector<Cell> extremes = cells_of(random_values(3000, 11));
    // The distance between the two ends does not fit in a signed 64-bit integer, and the two
    // INT64_MIN rows must come out as 5 before 7.
    extremes[5] = INT64_MIN;
    extremes[6] = INT64_MAX;
    extremes[7] = INT64_MIN;
    cases.push_back({"spanning both ends", extremes});
    for (size_t n : {1, 1023, 1024, 1025}) {
        std::vector<Cell> block = cells_of(random_values(n, n, -100, 100));
        cases.push_back({"block boundary", block});
    }
    std::vector<Cell> nullable = cells_of(random_values(4000, 3, -40000, 40000));
    // Rows 0, 7, ... 3997 become NULL, 572 of 4000, so 3428 entries are expected.
    for (size_t i = 0; i < nullable.size(); i += 7) nullable[i] = std::nullopt;
    cases.push_back({"with NULLs", nullable});
    // Ten distinct values give long runs of ties, and the row ids go past 65535, beyond 16 bits.
    cases.push_back({"duplicates", cells_of(random_values(70000, 5, 0, 9))});

    for (const Case& c : cases) {
        RowsUpload upload({c.cells});
        const Dtype key[] = {Dtype::I64};
        auto lanes = gpu().upload_rows_exact(&upload.span, 1, key, 1);
        MetalResidentColumn& column = mutable_metal(lanes[0]);
        EXPECT_FALSE(column.prepared()) << c.what;
        const u64 before = column.resident_bytes();
        column.prepare();
        EXPECT_TRUE(column.prepared()) << c.what;
        EXPECT_EQ(cache_of(column), expected_cache(c.cells, false)) << c.what << " n=" << c.cells.size();
        const u64 valid = column.rows() - column.null_count();
        // Preparing also gives a key of few groups its group ids.
        const auto& ids = column.group_ids;
        // Group ids are counted only in state 2: one id of id_width bytes per row, NULL rows
        // included, plus one key of the column's width per distinct value. The cache itself costs
        // a key and a 4-byte row id per non-NULL row.
        const u64 id_bytes = ids.state.load() == 2 ? column.rows() * ids.id_width + ids.distinct * column.width() : 0;
        EXPECT_EQ(column.resident_bytes(), before + valid * (column.width() + 4) + id_bytes) << c.what;
    }
}

TEST_F(MetalSortCache, DoublesSortInTheirTotalOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Among these, +0.0 sits at rows 0 and 10, -0.0 at 1 and 9, and NaNs of both signs at 2 and 7;
    // the sort must group each kind and keep its row order.
    std::vector<double> values = {0.0, -0.0, nan, -inf, 1.5, -1.5, inf, -nan, 2.0, -0.0, 0.0, 1e-310, -1e-310};
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> any(-1e3, 1e3);
    for (int i = 0; i < 3000; ++i) values.push_back(i % 5 == 0 ? std::round(any(rng)) : any(rng));
    std::vector<Cell> cells;
    for (double v : values) cells.push_back(std::bit_cast<i64>(v));
    cells[20] = std::nullopt;

    RowsUpload upload({std::vector<Cell>(cells.size(), Cell{1}), cells});
    const Dtype types[] = {Dtype::I64, Dtype::F64};
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, types, 2);
    MetalResidentColumn& column = mutable_metal(lanes[1]);
    const u64 before = column.resident_bytes();
    const auto cache = cache_of(column);
    EXPECT_EQ(cache, expected_cache(cells, true));
    // An 8-byte image and a 4-byte row id for each row but the NULL one: 3012 * 12 = 36144 bytes.
    EXPECT_EQ(column.resident_bytes(), before + (cells.size() - 1) * 12);
    // NaN last; -0.0 just before +0.0.
    EXPECT_EQ(cache.back().first, 0x7FF8000000000000ll);
    EXPECT_EQ(cache.front().second, 3u) << "-inf first";

    // Without NULLs the lane's own values are imaged and sorted.
    auto plain = gpu().upload_f64(values.data(), values.size());
    std::vector<Cell> all;
    for (double v : values) all.push_back(std::bit_cast<i64>(v));
    EXPECT_EQ(cache_of(mutable_metal(plain)), expected_cache(all, true));
}

TEST_F(MetalSortCache, AllNullColumnsNeedNoCache) {
    RowsUpload upload({{Cell{1}, Cell{2}}, {std::nullopt, std::nullopt}});
    const Dtype types[] = {Dtype::I64, Dtype::I64};
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, types, 2);
    MetalResidentColumn& column = mutable_metal(lanes[1]);
    // No prepare() call comes before this: with no non-NULL value there is nothing to build.
    EXPECT_TRUE(column.prepared());
    double ms = 0;
    EXPECT_EQ(column.ensure_sort_view(ms).keys, nullptr);
}

// A cache dropped after it was built is rebuilt on the next need and counted.
TEST_F(MetalSortCache, ADroppedCacheIsRebuiltAndCounted) {
    const std::vector<i64> values = random_values(2000, 4, -5, 5);
    auto column_ptr = gpu().upload_i64(values.data(), values.size());
    MetalResidentColumn& column = mutable_metal(column_ptr);
    column.prepare();
    const auto first = cache_of(column);
    {
        // Imitates a drop by hand, under sort_mu: both buffers go, cache_ready is cleared, and
        // cache_dropped tells this state from a cache that was not built yet.
        std::lock_guard<std::mutex> lock(column.sort_mu);
        column.sorted_keys.reset();
        column.permutation.reset();
        column.cache_ready.store(false);
        column.cache_dropped.store(true);
    }
    EXPECT_TRUE(column.prepared()) << "a dropped cache still counts as prepared";
    // A baseline, so the check below counts just this rebuild, whatever ran earlier.
    const u64 rebuilds = resident_cache_rebuilds().load();
    EXPECT_EQ(cache_of(column), first);
    EXPECT_EQ(resident_cache_rebuilds().load(), rebuilds + 1);
    EXPECT_TRUE(column.cache_rebuilt.load());
}

} // namespace
} // namespace metal_test
