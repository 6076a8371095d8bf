// The device radix sort run stage by stage as the host encodes it, against
// std::stable_sort: whole sorts with the byte passes the key range selects,
// the packed cache, and the min/max, bucket-scan and single-pass kernels on
// their own where a fault would hide inside a whole sort.

#include <algorithm>
#include <numeric>

#include "backends/metal/kernels/kernel_rig.hpp"

namespace kernel_test {
namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kScatterMemory = 20544;

uint32_t blocks_for(uint32_t n) { return static_cast<uint32_t>(blocks_of(n, kBlock)); }

// The stages of one byte pass, from keys/values `in` to `out`.
void append_pass(std::vector<Call>& calls, uint32_t n, uint32_t shift, const BufferPtr& in_keys,
                 const BufferPtr& in_vals, const BufferPtr& out_keys, const BufferPtr& out_vals, const BufferPtr& hist,
                 const BufferPtr& scan, const BufferPtr& totals, const BufferPtr& offsets) {
    uint32_t blocks = blocks_for(n);
    calls.push_back(Call("radix_histogram", blocks).buf(0, in_keys).u32(1, n).u32(2, shift).buf(3, hist).tg(1024));
    calls.push_back(Call("radix_bucket_totals", 256).buf(0, hist).u32(1, blocks).buf(2, totals).tg(32));
    calls.push_back(Call("radix_bucket_offsets", 1).buf(0, totals).buf(1, offsets).tg(64));
    calls.push_back(
        Call("radix_per_bucket_scan", 256).buf(0, hist).u32(1, blocks).buf(2, offsets).buf(3, scan).tg(64));
    calls.push_back(Call("radix_scatter", blocks)
                        .buf(0, in_keys)
                        .buf(1, in_vals)
                        .u32(2, n)
                        .u32(3, shift)
                        .buf(4, scan)
                        .buf(5, out_keys)
                        .buf(6, out_vals)
                        .tg(kScatterMemory));
}

struct MinMax {
    std::vector<int64_t> mins, maxs; // per threadgroup
    int64_t lo = INT64_MAX, hi = INT64_MIN;
};

MinMax device_minmax(GroupbyRig& rig, const BufferPtr& keys, uint32_t n) {
    auto partials = rig.filled(4096, 0xCD);
    rig.run(Call("radix_minmax_i64", 256).buf(0, keys).u32(1, n).buf(2, partials).tg(4096));
    auto words = read<uint32_t>(partials, 1024);
    MinMax m;
    for (uint32_t g = 0; g < 256; ++g) {
        auto join = [&](uint32_t at) {
            return static_cast<int64_t>(uint64_t{words[at + 1]} << 32 | words[at]);
        };
        m.mins.push_back(join(2 * g));
        m.maxs.push_back(join(512 + 2 * g));
        m.lo = std::min(m.lo, m.mins.back());
        m.hi = std::max(m.hi, m.maxs.back());
    }
    return m;
}

// The whole sort as the host runs it: min/max, then one command buffer with
// the flip, the selected byte passes (A and B swapping) and the flip back.
struct DeviceSort {
    std::vector<int64_t> keys;
    std::vector<uint64_t> vals;
    unsigned passes = 0;
    BufferPtr key_buf, val_buf; // where the sorted result ended

    DeviceSort(GroupbyRig& rig, const std::vector<int64_t>& in_keys, const std::vector<uint64_t>& in_vals) {
        uint32_t n = static_cast<uint32_t>(in_keys.size());
        uint32_t blocks = blocks_for(n);
        BufferPtr k[2] = {rig.buffer(in_keys), rig.zeros(n * 8)};
        BufferPtr v[2] = {rig.buffer(in_vals), rig.zeros(n * 8)};
        auto hist = rig.filled(blocks * 1024, 0xEE);
        auto scan = rig.filled(blocks * 1024, 0xEE);
        auto totals = rig.filled(1024, 0xEE);
        auto offsets = rig.filled(1024, 0xEE);

        MinMax m = device_minmax(rig, k[0], n);
        uint64_t d = static_cast<uint64_t>(m.lo) ^ static_cast<uint64_t>(m.hi);
        passes = d == 0 ? 1 : (63 - __builtin_clzll(d)) / 8 + 1;

        std::vector<Call> calls;
        calls.push_back(Call("radix_flip_sign_bit", blocks_of(n)).buf(0, k[0]).u32(1, n));
        int cur = 0;
        for (unsigned byte = 0; byte < passes; ++byte) {
            append_pass(calls, n, 8 * byte, k[cur], v[cur], k[1 - cur], v[1 - cur], hist, scan, totals, offsets);
            cur = 1 - cur;
        }
        calls.push_back(Call("radix_flip_sign_bit", blocks_of(n)).buf(0, k[cur]).u32(1, n));
        rig.run(calls);
        key_buf = k[cur];
        val_buf = v[cur];
        keys = read<int64_t>(key_buf, n);
        vals = read<uint64_t>(val_buf, n);
    }
};

// What the sort must give: keys ascending, ties in input order.
void expect_stable_sorted(const std::vector<int64_t>& keys, const std::vector<uint64_t>& vals, const DeviceSort& got) {
    std::vector<uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    size_t bad = 0;
    for (size_t i = 0; i < order.size() && bad < 5; ++i) {
        if (got.keys[i] != keys[order[i]] || got.vals[i] != vals[order[i]]) {
            ADD_FAILURE() << "position " << i << ": got (" << got.keys[i] << ", " << got.vals[i] << "), want ("
                          << keys[order[i]] << ", " << vals[order[i]] << ")";
            ++bad;
        }
    }
}

enum class Shape { Wide, Equal, Extremes, Small, MixedSign, NegativeRange, Upto5000 };
const char* const kShapeNames[] = {"wide", "equal", "extremes", "small", "mixed sign", "negative range", "upto 5000"};

std::vector<int64_t> make_keys(Shape shape, uint32_t n, std::mt19937_64& rng) {
    std::vector<int64_t> keys(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t r = rng();
        switch (shape) {
        case Shape::Wide: keys[i] = static_cast<int64_t>(r); break;
        case Shape::Equal: keys[i] = -7; break;
        case Shape::Extremes: keys[i] = r % 3 == 0 ? INT64_MIN : r % 3 == 1 ? INT64_MAX : 0; break;
        case Shape::Small: keys[i] = static_cast<int64_t>(r % 17); break;
        case Shape::MixedSign: keys[i] = static_cast<int64_t>(r % 601) - 300; break;
        case Shape::NegativeRange: keys[i] = -1 - static_cast<int64_t>(r % 70000); break;
        case Shape::Upto5000: keys[i] = static_cast<int64_t>(r % 5000); break;
        }
    }
    // Both ends of the signed range in a wide sort, away from the block edges.
    if (shape == Shape::Wide && n > 10) {
        keys[n / 3] = INT64_MIN;
        keys[n / 2] = INT64_MAX;
    }
    return keys;
}

// Values carry their row in the low word and noise in the high word, so that
// a value moved apart from its key, or cut to 32 bits, shows.
std::vector<uint64_t> make_vals(uint32_t n, std::mt19937_64& rng) {
    std::vector<uint64_t> vals(n);
    for (uint32_t i = 0; i < n; ++i) vals[i] = (rng() << 32) | i;
    return vals;
}

struct SortCase {
    uint32_t n;
    Shape shape;
    unsigned passes;
};

TEST(RadixKernels, WholeSortMatchesStableSortAndRunsOnlyTheVaryingBytes) {
    const SortCase cases[] = {
        {1, Shape::Wide, 1},          {1023, Shape::Wide, 8},         {1024, Shape::Small, 1},
        {1025, Shape::Equal, 1},      {1025, Shape::Wide, 8},         {3000, Shape::Extremes, 8},
        {4097, Shape::MixedSign, 8},  {5000, Shape::Upto5000, 2},     {20000, Shape::NegativeRange, 3},
        {70000, Shape::Wide, 8},      {70000, Shape::Equal, 1},       {100000, Shape::Small, 1},
    };
    GroupbyRig rig;
    uint32_t seed = 1;
    for (const SortCase& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", " + kShapeNames[static_cast<int>(c.shape)]);
        std::mt19937_64 rng(seed++);
        auto keys = make_keys(c.shape, c.n, rng);
        auto vals = make_vals(c.n, rng);
        DeviceSort got(rig, keys, vals);
        EXPECT_EQ(got.passes, c.passes);
        expect_stable_sorted(keys, vals, got);
    }
}

TEST(RadixKernels, PackCutsKeysToTheCacheWidthAndValuesToRowIds) {
    GroupbyRig rig;
    const uint32_t n = 2500;
    for (unsigned w : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE("width " + std::to_string(w));
        std::mt19937_64 rng(40 + w);
        std::uniform_int_distribution<int64_t> in_width(width_min(w), width_max(w));
        std::vector<int64_t> keys(n);
        for (auto& k : keys) k = rng() % 4 == 0 ? width_min(w) : in_width(rng);
        auto vals = make_vals(n, rng);
        DeviceSort sorted(rig, keys, vals);
        expect_stable_sorted(keys, vals, sorted);

        // One guard element past the end of each packed array.
        auto packed = rig.filled(n * w + 8, 0xAB);
        auto perm = rig.filled(n * 4 + 8, 0xAB);
        rig.run(Call("radix_pack_cache", blocks_of(n))
                    .buf(0, sorted.key_buf)
                    .buf(1, sorted.val_buf)
                    .u32(2, n)
                    .u32(3, w)
                    .buf(4, packed)
                    .buf(5, perm));
        auto bytes = read<unsigned char>(packed, n * w + 8);
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + n * w), narrow(sorted.keys, w));
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + n * w, bytes.end()), std::vector<unsigned char>(8, 0xAB));
        auto ids = read<uint32_t>(perm, n + 2);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], static_cast<uint32_t>(sorted.vals[i])) << i;
        EXPECT_EQ(ids[n], 0xABABABABu);
    }
}

// Thread t of the 65536-thread grid reads elements t, t + 65536, ...; a group
// of 256 threads reports over its own threads' elements only.
TEST(RadixKernels, MinMaxReportsEachGroupsGridStrideShareAsTwoHalves) {
    GroupbyRig rig;
    for (uint32_t n : {1u, 300u, 65536u + 700u, 100000u}) {
        SCOPED_TRACE("n " + std::to_string(n));
        std::mt19937_64 rng(n);
        std::vector<int64_t> keys(n);
        for (auto& k : keys) k = static_cast<int64_t>(rng()) >> (rng() % 64);
        // Extremes only the second sweep of the grid reaches, and in a tail group.
        if (n > 65536) {
            keys[65536 + 5] = INT64_MIN;
            keys[65536 + 600] = INT64_MAX;
        }
        MinMax got = device_minmax(rig, rig.buffer(keys), n);
        std::vector<int64_t> mins(256, INT64_MAX), maxs(256, INT64_MIN);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t g = (i % 65536) / 256;
            mins[g] = std::min(mins[g], keys[i]);
            maxs[g] = std::max(maxs[g], keys[i]);
        }
        EXPECT_EQ(got.mins, mins);
        EXPECT_EQ(got.maxs, maxs);
        EXPECT_EQ(got.lo, *std::min_element(keys.begin(), keys.end()));
        EXPECT_EQ(got.hi, *std::max_element(keys.begin(), keys.end()));
    }
}

// The offsets of a histogram far wider than one 256-block chunk, which the
// whole sorts above (at most 98 blocks) never reach.
TEST(RadixKernels, BucketTotalsAndScansCarryAcrossChunksOfBlocks) {
    GroupbyRig rig;
    for (uint32_t blocks : {1u, 255u, 256u, 257u, 600u}) {
        SCOPED_TRACE("blocks " + std::to_string(blocks));
        std::mt19937_64 rng(blocks);
        std::vector<uint32_t> hist(blocks * 256);
        for (auto& h : hist) h = rng() % 3 == 0 ? 0 : static_cast<uint32_t>(rng() % 1025);
        auto hist_buf = rig.buffer(hist);
        auto totals = rig.filled(1024, 0xEE);
        auto offsets = rig.filled(1024, 0xEE);
        auto scan = rig.filled(blocks * 1024, 0xEE);
        rig.run({Call("radix_bucket_totals", 256).buf(0, hist_buf).u32(1, blocks).buf(2, totals).tg(32),
                 Call("radix_bucket_offsets", 1).buf(0, totals).buf(1, offsets).tg(64),
                 Call("radix_per_bucket_scan", 256).buf(0, hist_buf).u32(1, blocks).buf(2, offsets).buf(3, scan)
                     .tg(64)});
        std::vector<uint32_t> want_totals(256, 0);
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t d = 0; d < 256; ++d) want_totals[d] += hist[b * 256 + d];
        auto want_offsets = exclusive_scan(want_totals);
        std::vector<uint32_t> want_scan(blocks * 256);
        for (uint32_t d = 0; d < 256; ++d) {
            uint32_t run = want_offsets[d];
            for (uint32_t b = 0; b < blocks; ++b) {
                want_scan[b * 256 + d] = run;
                run += hist[b * 256 + d];
            }
        }
        EXPECT_EQ(read<uint32_t>(totals, 256), want_totals);
        EXPECT_EQ(read<uint32_t>(offsets, 256), want_offsets);
        EXPECT_EQ(read<uint32_t>(scan, blocks * 256), want_scan);
    }
}

struct PassCase {
    uint32_t n, shift;
    std::vector<unsigned> digits; // the digit values the keys draw from
};

// One pass on its own: the per-block histogram, and an output that is the
// stable partition by the digit at shift, with nothing written past n (the
// tail's empty slots must not be scattered).
TEST(RadixKernels, OnePassIsAStablePartitionOnItsDigit) {
    const PassCase cases[] = {
        {1000, 0, {0, 7, 255}},
        {2500, 8, {3, 4, 200, 201}},
        {2500, 56, {0, 128, 255}},
        {1000, 16, {255}}, // every slot, empty or not, on the last bucket
        {3072, 24, {1}},
    };
    GroupbyRig rig;
    for (const PassCase& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", shift " + std::to_string(c.shift));
        std::mt19937_64 rng(c.n + c.shift);
        std::vector<int64_t> keys(c.n);
        for (auto& k : keys) {
            uint64_t digit = c.digits[rng() % c.digits.size()];
            uint64_t other = rng() & ~(uint64_t{255} << c.shift);
            k = static_cast<int64_t>(other | digit << c.shift);
        }
        auto vals = make_vals(c.n, rng);
        uint32_t blocks = blocks_for(c.n);
        auto hist = rig.filled(blocks * 1024, 0xEE);
        auto scan = rig.filled(blocks * 1024, 0xEE);
        auto totals = rig.filled(1024, 0xEE);
        auto offsets = rig.filled(1024, 0xEE);
        const uint32_t guard = 1024;
        auto out_keys = rig.filled((c.n + guard) * 8, 0x5A);
        auto out_vals = rig.filled((c.n + guard) * 8, 0x5A);
        std::vector<Call> calls;
        append_pass(calls, c.n, c.shift, rig.buffer(keys), rig.buffer(vals), out_keys, out_vals, hist, scan, totals,
                    offsets);
        rig.run(calls);

        auto digit = [&](uint32_t i) { return (static_cast<uint64_t>(keys[i]) >> c.shift) & 255; };
        std::vector<uint32_t> want_hist(blocks * 256, 0);
        for (uint32_t i = 0; i < c.n; ++i) ++want_hist[(i / kBlock) * 256 + digit(i)];
        EXPECT_EQ(read<uint32_t>(hist, blocks * 256), want_hist);

        std::vector<uint32_t> order(c.n);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return digit(a) < digit(b); });
        auto got_keys = read<int64_t>(out_keys, c.n + guard);
        auto got_vals = read<uint64_t>(out_vals, c.n + guard);
        for (uint32_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(got_keys[i], keys[order[i]]) << "position " << i;
            ASSERT_EQ(got_vals[i], vals[order[i]]) << "position " << i;
        }
        for (uint32_t i = c.n; i < c.n + guard; ++i) {
            ASSERT_EQ(static_cast<uint64_t>(got_keys[i]), 0x5A5A5A5A5A5A5A5Aull) << "written past n at " << i;
            ASSERT_EQ(got_vals[i], 0x5A5A5A5A5A5A5A5Aull) << "written past n at " << i;
        }
    }
}

} // namespace
} // namespace kernel_test
