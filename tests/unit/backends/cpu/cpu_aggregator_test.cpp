/*
 * Checks the CPU backend's whole-column reductions against hand-computed answers, plain loops and
 * exact error texts. Each reduction is tried over a raw array, and the resident tests upload an
 * array first and hand the returned column back to the aggregator. Where an upload would not give
 * the wanted state, such as NULL rows or a wrong backend, a column object is built directly.
 * Inputs long enough to fan out over threads get their expected double sum from the ranges
 * fan_out_plan returns, because floating-point addition depends on the grouping.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"
#include "core/factories.hpp"
#include "backends/cpu/parallel_chunks.hpp"

namespace tavix {
namespace {

constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// Turns a throw into its message, so one EXPECT_EQ can compare the whole text. A call that does
// not throw gives "<no error>", which then fails against any real message. Only exceptions derived
// from std::exception are caught.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// A column of some other backend.
class ForeignColumn final : public ResidentColumn {
public:
    explicit ForeignColumn(int tag) : tag_(tag) {}
    // Returned as given to the constructor, so the same class can pose as a device column or as
    // one carrying the CPU's own tag.
    int backend_tag() const override { return tag_; }
    Dtype dtype() const override { return Dtype::I64; }
    u64 rows() const override { return 1; }
    u64 resident_bytes() const override { return 8; }
    u64 null_count() const override { return 0; }

private:
    int tag_;
};

TEST(CpuReductions, SmallInputs) {
    struct Case {
        std::vector<i64> values;
        i64 sum, min, max;
    };
    // Sums wrap modulo 2^64: kMax + 1 gives kMin, and kMin + -1 gives kMax. kMin + kMax is an
    // ordinary -1.
    const Case cases[] = {
        {{}, 0, 0, 0}, // zero rows: 0 for every kind, rows tells the caller
        {{0}, 0, 0, 0},
        {{5, -3, 7}, 9, -3, 7},
        {{kMax, 1}, kMin, 1, kMax},
        {{kMin, -1}, kMax, kMin, -1},
        {{kMin, kMax}, -1, kMin, kMax},
    };
    CpuAggregator cpu;
    for (const Case& c : cases) {
        const u64 n = c.values.size();
        const AggResult s = cpu.sum_i64(c.values.data(), n);
        const AggResult mn = cpu.min_i64(c.values.data(), n);
        const AggResult mx = cpu.max_i64(c.values.data(), n);
        EXPECT_EQ(s.i64, c.sum);
        EXPECT_EQ(mn.i64, c.min);
        EXPECT_EQ(mx.i64, c.max);
        EXPECT_EQ(s.rows, n);
        EXPECT_EQ(mn.rows, n);
        // Exactly zero, not merely small: the CPU has no kernel or transfer phase to report, only
        // wall time.
        EXPECT_EQ(s.kernel_ms + s.transfer_ms, 0.0);
        EXPECT_GE(s.wall_ms, 0.0);

        const AggAllResult all = cpu.agg_all_i64(c.values.data(), n);
        EXPECT_EQ(all.sum, c.sum);
        EXPECT_EQ(all.count, n);
        EXPECT_EQ(all.rows, n);
        EXPECT_EQ(all.min, n == 0 ? kMax : c.min); // sentinels for no rows
        EXPECT_EQ(all.max, n == 0 ? kMin : c.max);
    }
}

TEST(CpuReductions, DoubleSumIsStrictlyLeftToRight) {
    CpuAggregator cpu;
    // Left to right: 1e16 + 1 rounds back to 1e16, subtracting 1e16 leaves 0, and the last 1.0
    // gives 1. Cancelling the large values first would give 2, so a reordered or vectorised sum
    // fails here.
    const std::vector<f64> v = {1e16, 1.0, -1e16, 1.0};
    EXPECT_EQ(cpu.sum_f64(v.data(), v.size()).f64, 1.0); // (1e16 + 1) rounds the 1 away
    EXPECT_EQ(cpu.sum_f64(nullptr, 0).f64, 0.0);
    const std::vector<f64> special = {1.0, std::numeric_limits<f64>::infinity()};
    EXPECT_TRUE(std::isinf(cpu.sum_f64(special.data(), 2).f64));
}

TEST(CpuFanOut, Plan) {
    struct Case {
        u64 n;
        unsigned threads;
        std::vector<u64> starts; // chunk starts; the last chunk ends at n
    };
    // Below 1,048,576 rows (two chunks of 524,288) there is one chunk, as with 0 or 1 threads.
    // Chunk sizes round down and the last chunk takes the remainder: 1,600,000 rows over 3 give
    // 533,333, 533,333 and 533,334.
    const Case cases[] = {
        {0, 2, {0}},
        {1'048'575, 2, {0}},
        {1'048'576, 2, {0, 524'288}},
        {1'048'576, 1, {0}},
        {1'048'576, 0, {0}},
        {1'048'577, 2, {0, 524'288}},
        {10'000'000, 2, {0, 5'000'000}},
        {1'600'000, 8, {0, 533'333, 1'066'666}}, // 3 threads: one per 512 Ki rows
        {100'000'000, 4, {0, 25'000'000, 50'000'000, 75'000'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " threads=" << c.threads);
        const auto plan = fan_out_plan(c.n, c.threads);
        ASSERT_EQ(plan.size(), c.starts.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].begin, c.starts[i]);
            // Each chunk has to end where the next begins and the last at n, so no row is skipped
            // or summed twice.
            EXPECT_EQ(plan[i].end, i + 1 < plan.size() ? c.starts[i + 1] : c.n);
        }
    }
}

TEST(CpuFanOut, ErrorsInAChunkJoinEveryThreadAndPropagate) {
    // 4,194,304 rows are enough for several chunks whenever the host has more than one thread.
    // Only chunks that do not start at row 0 throw, so a single-threaded host runs one chunk and
    // sees no error.
    const u64 n = 4u << 20;
    EXPECT_EQ(error_of([&] {
                  parallel_chunks<int>(n, [](u64 begin, u64) -> int {
                      if (begin != 0) throw std::runtime_error("chunk failed");
                      return 1;
                  });
              }),
              host_threads() > 1 ? "chunk failed" : "<no error>");
}

TEST(CpuReductions, LargeInputsMatchAPlainLoop) {
    // Above the fan-out threshold, with values that wrap the sum many times.
    std::mt19937_64 rng(7);
    // Not divisible by 2, 3, 4 or 5, the possible chunk counts at one per 512 Ki rows, so a split
    // always leaves the last chunk longer.
    const u64 n = 3'000'017;
    std::vector<i64> v(n);
    for (auto& x : v) x = static_cast<i64>(rng());
    // The extremes sit in the last row and in the middle, so the answer is right only if the tail
    // is read and the chunks' results are merged.
    v[n - 1] = kMin;
    v[n / 2] = kMax;
    // Added as unsigned because signed overflow is undefined. Addition modulo 2^64 gives the same
    // result in any grouping, so this plain loop holds for every thread count.
    u64 sum = 0;
    for (i64 x : v) sum += static_cast<u64>(x);

    CpuAggregator cpu;
    EXPECT_EQ(cpu.sum_i64(v.data(), n).i64, static_cast<i64>(sum));
    EXPECT_EQ(cpu.min_i64(v.data(), n).i64, kMin);
    EXPECT_EQ(cpu.max_i64(v.data(), n).i64, kMax);
    const AggAllResult all = cpu.agg_all_i64(v.data(), n);
    EXPECT_EQ(all.sum, static_cast<i64>(sum));
    EXPECT_EQ(all.min, kMin);
    EXPECT_EQ(all.max, kMax);

    // The double sum adds each chunk left to right, then the chunks in order.
    std::vector<f64> d(n);
    // The top 53 random bits scaled by 2^-40 lie in [0, 8192), and the shift makes them -4096 up
    // to 4096. Mixed signs and long fractions let a different addition order show in the last
    // bits.
    for (auto& x : d) x = std::ldexp(static_cast<f64>(rng() >> 11), -40) - 4096.0;
    f64 expected = 0.0;
    for (const ChunkRange& r : fan_out_plan(n, host_threads())) {
        f64 part = 0.0;
        for (u64 i = r.begin; i < r.end; ++i) part += d[i];
        expected += part;
    }
    // Bits are compared, so a difference in the last place or in the sign of a zero fails. The
    // resident sum below must match the same bits, which ties both paths to one chunking.
    EXPECT_EQ(std::bit_cast<u64>(cpu.sum_f64(d.data(), n).f64), std::bit_cast<u64>(expected));
    auto column = cpu.upload_f64(d.data(), n);
    EXPECT_EQ(std::bit_cast<u64>(cpu.sum_resident_f64(*column).f64), std::bit_cast<u64>(expected));
}

TEST(CpuResident, UploadsCopyAndReduce) {
    CpuAggregator cpu;
    std::vector<i64> v = {4, -9, 12};
    auto column = cpu.upload_i64(v.data(), v.size());
    v[0] = 1000; // the column holds its own copy
    EXPECT_EQ(column->backend_tag(), 0);
    EXPECT_EQ(column->dtype(), Dtype::I64);
    EXPECT_EQ(column->rows(), 3u);
    EXPECT_EQ(column->null_count(), 0u);
    EXPECT_EQ(column->resident_bytes(), 24u);
    EXPECT_TRUE(column->prepared());
    column->prepare();
    // 4 - 9 + 12 = 7. A column that still pointed at the caller's vector would give 1003.
    EXPECT_EQ(cpu.sum_resident_i64(*column).i64, 7);
    EXPECT_EQ(cpu.min_resident_i64(*column).i64, -9);
    EXPECT_EQ(cpu.max_resident_i64(*column).i64, 12);
    EXPECT_EQ(cpu.max_resident_i64(*column).rows, 3u);
    const AggAllResult all = cpu.agg_all_resident_i64(*column);
    EXPECT_EQ(all.sum, 7);
    EXPECT_EQ(all.count, 3u);

    auto empty = cpu.upload_i64(nullptr, 0);
    EXPECT_EQ(cpu.min_resident_i64(*empty).rows, 0u);
    EXPECT_EQ(cpu.min_resident_i64(*empty).i64, 0);

    const std::vector<f64> d = {0.5, -1.25};
    auto dcol = cpu.upload_f64(d.data(), d.size());
    EXPECT_EQ(dcol->dtype(), Dtype::F64);
    EXPECT_EQ(cpu.sum_resident_f64(*dcol).f64, -0.75);
}

TEST(CpuResident, ColumnChecks) {
    CpuAggregator cpu;
    const std::vector<i64> v = {1, 2};
    const std::vector<f64> d = {1.0, 2.0};
    auto ints = cpu.upload_i64(v.data(), 2);
    auto doubles = cpu.upload_f64(d.data(), 2);
    ForeignColumn device_column(2);
    ForeignColumn pretends_cpu(0); // claims the CPU tag but is no CPU column

    const std::string wrong_backend = "ResidentColumn from wrong backend";
    const std::string want_i64 = "ResidentColumn dtype mismatch (expected i64)";
    const std::string want_f64 = "ResidentColumn dtype mismatch (expected f64)";
    EXPECT_EQ(error_of([&] { cpu.sum_resident_i64(device_column); }), wrong_backend);
    // The tag matches here, so the refusal has to come from the column's actual type. Trusting the
    // tag alone would read a foreign object as a CPU column.
    EXPECT_EQ(error_of([&] { cpu.agg_all_resident_i64(pretends_cpu); }), wrong_backend);
    // This column is also I64, so both checks would fail. The backend error has to come first.
    EXPECT_EQ(error_of([&] { cpu.sum_resident_f64(device_column); }), wrong_backend);
    EXPECT_EQ(error_of([&] { cpu.sum_resident_i64(*doubles); }), want_i64);
    EXPECT_EQ(error_of([&] { cpu.min_resident_i64(*doubles); }), want_i64);
    EXPECT_EQ(error_of([&] { cpu.agg_all_resident_i64(*doubles); }), want_i64);
    EXPECT_EQ(error_of([&] { cpu.sum_resident_f64(*ints); }), want_f64);
}

TEST(CpuResident, NullRowsAreRefusedByThePlainReductions) {
    // Values 5, NULL, 7 (a NULL row holds 0): the values would sum, the column is refused.
    CpuResidentColumn column(std::vector<u64>{5, 0, 7}, std::vector<u64>{0b101}, 1, Dtype::I64);
    // Bit i of the bitmap belongs to row i, lowest bit first, and a set bit means valid: 0b101
    // leaves row 1 NULL.
    EXPECT_FALSE(column.valid(1));
    EXPECT_TRUE(column.valid(2));
    CpuAggregator cpu;
    const std::string refused =
        "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the exact "
        "GROUP BY (gpu_groupby_exact_resident) accepts it";
    EXPECT_EQ(error_of([&] { cpu.sum_resident_i64(column); }), refused);
    EXPECT_EQ(error_of([&] { cpu.min_resident_i64(column); }), refused);
    EXPECT_EQ(error_of([&] { cpu.max_resident_i64(column); }), refused);
    EXPECT_EQ(error_of([&] { cpu.agg_all_resident_i64(column); }), refused);
    EXPECT_NO_THROW(check_i64_nullable(column)); // the check itself accepts NULLs
}

TEST(CpuResident, ResidentBytesCountValidity) {
    CpuResidentColumn column(std::vector<u64>(100, 0), std::vector<u64>(bitmap_words(100), ~u64{0}), 0,
                             Dtype::I64);
    // 100 cells of 8 bytes, plus a bitmap of two 64-bit words for 100 bits. The bitmap counts even
    // though the column has no NULL.
    EXPECT_EQ(column.resident_bytes(), 800u + 16u);
}

TEST(CpuAggregatorShape, AnswersAsTheReferenceBackend) {
    auto cpu = make_cpu_aggregator();
    EXPECT_EQ(cpu->backend(), Backend::CPU);
    EXPECT_EQ(cpu->device_name(), "CPU (scalar)");
    EXPECT_TRUE(cpu->exact_supported());
    EXPECT_TRUE(cpu->global_supported());
    EXPECT_TRUE(cpu->join_supported());
    EXPECT_TRUE(cpu->indexed_supported());
    EXPECT_FALSE(cpu->narrow_lanes());
    EXPECT_EQ(cpu->device_memory_bytes(), 0u);
}

} // namespace
} // namespace tavix
