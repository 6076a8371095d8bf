// The whole-column reductions on the emulated GPU give the CPU backend's
// answers bit for bit: host spans, resident columns, every lane width.

#include <cstring>

#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalReductions = MetalFixture;

void expect_same(const AggAllResult& a, const AggAllResult& b, const std::string& what) {
    EXPECT_EQ(a.sum, b.sum) << what;
    EXPECT_EQ(a.min, b.min) << what;
    EXPECT_EQ(a.max, b.max) << what;
    EXPECT_EQ(a.count, b.count) << what;
    EXPECT_EQ(a.rows, b.rows) << what;
}

// Around one threadgroup, and one past the 4,096-threadgroup clamp, where
// threads fold more than one element each.
// (No rows is its own case: the CPU answers 0 where the device answers the
// neutral value.)
const size_t kSizes[] = {1, 255, 256, 257, 256 * 4096 + 1};

TEST_F(MetalReductions, HostSpansAndResidentColumnsMatchTheCpu) {
    for (size_t n : kSizes) {
        // Full-range values make every sum wrap.
        const std::vector<i64> values = random_values(n, 1000 + n);
        const std::string what = "n=" + std::to_string(n);
        const i64* data = values.data();
        EXPECT_EQ(gpu().sum_i64(data, n).i64, cpu().sum_i64(data, n).i64) << what;
        EXPECT_EQ(gpu().min_i64(data, n).i64, cpu().min_i64(data, n).i64) << what;
        EXPECT_EQ(gpu().max_i64(data, n).i64, cpu().max_i64(data, n).i64) << what;
        EXPECT_EQ(gpu().sum_i64(data, n).rows, n) << what;
        expect_same(gpu().agg_all_i64(data, n), cpu().agg_all_i64(data, n), what);

        auto on_gpu = gpu().upload_i64(data, n);
        auto on_cpu = cpu().upload_i64(data, n);
        EXPECT_EQ(metal(on_gpu).width(), 8u);
        EXPECT_EQ(gpu().sum_resident_i64(*on_gpu).i64, cpu().sum_resident_i64(*on_cpu).i64) << what;
        EXPECT_EQ(gpu().min_resident_i64(*on_gpu).i64, cpu().min_resident_i64(*on_cpu).i64) << what;
        EXPECT_EQ(gpu().max_resident_i64(*on_gpu).i64, cpu().max_resident_i64(*on_cpu).i64) << what;
        expect_same(gpu().agg_all_resident_i64(*on_gpu), cpu().agg_all_resident_i64(*on_cpu), what);
    }
}

TEST_F(MetalReductions, EmptyInputsAnswerTheNeutralValuesWithoutADispatch) {
    auto empty = gpu().upload_i64(nullptr, 0);
    EXPECT_EQ(gpu().sum_resident_i64(*empty).i64, 0);
    EXPECT_EQ(gpu().min_resident_i64(*empty).i64, INT64_MAX);
    EXPECT_EQ(gpu().max_resident_i64(*empty).i64, INT64_MIN);
    EXPECT_EQ(gpu().min_i64(nullptr, 0).kernel_ms, 0.0);
    const AggAllResult all = gpu().agg_all_resident_i64(*empty);
    EXPECT_EQ(all.sum, 0);
    EXPECT_EQ(all.min, INT64_MAX);
    EXPECT_EQ(all.max, INT64_MIN);
    EXPECT_EQ(all.count, 0u);
}

// Narrow lanes read back sign-extended: values at both limits of each width,
// reduced on the device, answer as the 8-byte values do on the CPU.
TEST_F(MetalReductions, NarrowLanesAtEachWidthsLimits) {
    struct Case {
        i64 lo, hi;
        u32 width;
    };
    const Case cases[] = {
        {-128, 127, 1},
        {-32768, 32767, 2},
        {INT32_MIN, INT32_MAX, 4},
        {INT64_MIN, INT64_MAX, 8},
    };
    for (const Case& c : cases) {
        std::vector<i64> values = random_values(3000, static_cast<uint64_t>(c.width), c.lo, c.hi);
        values[7] = c.lo;
        values[2999] = c.hi;
        RowsUpload upload({cells_of(values), cells_of(values)});
        const Dtype types[] = {Dtype::I64, Dtype::I64};
        auto lanes = gpu().upload_rows_exact(&upload.span, 1, types, 2);
        auto reference = cpu().upload_i64(values.data(), values.size());
        const std::string what = "width " + std::to_string(c.width);
        ASSERT_EQ(metal(lanes[1]).width(), c.width) << what;
        EXPECT_EQ(read_back(metal(lanes[1])), cells_of(values)) << what;
        EXPECT_EQ(gpu().sum_resident_i64(*lanes[1]).i64, cpu().sum_resident_i64(*reference).i64) << what;
        EXPECT_EQ(gpu().min_resident_i64(*lanes[1]).i64, c.lo) << what;
        EXPECT_EQ(gpu().max_resident_i64(*lanes[1]).i64, c.hi) << what;
        expect_same(gpu().agg_all_resident_i64(*lanes[1]), cpu().agg_all_resident_i64(*reference), what);
    }
}

// Host spans are copied, aligned or not: a wrap in place would outlive the
// caller's array (and be found again at a reused address), and one rounded up
// to whole pages reads past its end. The copy is fresh at every call.
TEST_F(MetalReductions, HostSpansAreCopiedNeverWrapped) {
    constexpr size_t kAlign = 16384;
    i64* aligned = static_cast<i64*>(std::aligned_alloc(kAlign, 4 * kAlign));
    const std::vector<i64> values = random_values(4 * kAlign / 8, 77);
    std::memcpy(aligned, values.data(), 4 * kAlign);

    for (size_t bytes : {kAlign - 8, kAlign, kAlign + 8, 4 * kAlign}) {
        auto staged = gpu().stage_input(aligned, bytes);
        EXPECT_NE(staged->contents(), static_cast<void*>(aligned)) << bytes;
        EXPECT_EQ(std::memcmp(staged->contents(), aligned, bytes), 0) << bytes;
    }
    for (size_t n : {kAlign / 8 - 1, kAlign / 8, kAlign / 8 + 1}) {
        EXPECT_EQ(gpu().sum_i64(aligned, n).i64, cpu().sum_i64(aligned, n).i64) << n;
        EXPECT_EQ(gpu().max_i64(aligned + 1, n).i64, cpu().max_i64(aligned + 1, n).i64) << n;
        aligned[0] += 1; // the same span with other contents: the next call sees them
        EXPECT_EQ(gpu().sum_i64(aligned, n).i64, cpu().sum_i64(aligned, n).i64) << n;
    }
    std::free(aligned);
}

// Doubles are summed on the host, left to right.
TEST_F(MetalReductions, DoublesSumInIndexOrder) {
    std::vector<double> values = {1e308, 1.0, -1e308, 0.5, -0.0, 3.25};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 5000; ++i) values.push_back(any(rng));
    double expected = 0.0;
    for (double v : values) expected += v;
    EXPECT_EQ(gpu().sum_f64(values.data(), values.size()).f64, expected);
    auto column = gpu().upload_f64(values.data(), values.size());
    const AggResult r = gpu().sum_resident_f64(*column);
    EXPECT_EQ(r.f64, expected);
    EXPECT_EQ(r.kernel_ms, 0.0);
}

TEST_F(MetalReductions, ColumnsTheReductionsRefuse) {
    const i64 one = 1;
    auto cpu_column = cpu().upload_i64(&one, 1);
    auto doubles = gpu().upload_f64(reinterpret_cast<const double*>(&one), 1);
    RowsUpload with_null({{Cell{1}, std::nullopt}});
    const Dtype types[] = {Dtype::I64};
    auto nullable = gpu().upload_rows_exact(&with_null.span, 1, types, 1);
    EXPECT_EQ(error_of([&] { gpu().sum_resident_i64(*cpu_column); }), "ResidentColumn mismatch (Metal/i64)");
    EXPECT_EQ(error_of([&] { gpu().max_resident_i64(*doubles); }), "ResidentColumn mismatch (Metal/i64)");
    EXPECT_EQ(error_of([&] { gpu().sum_resident_f64(*nullable[0]); }), "ResidentColumn mismatch (Metal/f64)");
    EXPECT_EQ(error_of([&] { gpu().agg_all_resident_i64(*nullable[0]); }),
              "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the exact GROUP BY "
              "(gpu_groupby_exact_resident) accepts it");
}

} // namespace
} // namespace metal_test
