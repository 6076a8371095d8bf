// Kernels of the single-purpose engines that a whole-engine comparison
// cannot pin down: the bitonic sort, which no engine dispatches, and the
// slot-lock table's promise that a row it cannot place is counted, never
// dropped or half-summed.

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>

#include "backends/metal/kernels/kernel_rig.hpp"
#include "backends/metal/slot_hash_keys.hpp"

namespace kernel_test {
namespace {

// The expected order comes from std::sort on the host. The kernels run as one ordered list over
// the same two buffers: pad, sort blocks of 512, then for each merge size k the wide steps and a
// local merge.
TEST(BitonicKernels, SortPairsByKeyThenValueAtAnyLength) {
    GroupbyRig rig;
    std::mt19937_64 rng(3);
    for (uint32_t n : {1u, 511u, 700u, 2100u}) {
        SCOPED_TRACE("n " + std::to_string(n));
        // The network needs a power of two: 700 rows become 1024, 2100 become 4096, and a single
        // row stays 1, which leaves nothing to pad.
        const uint32_t padded = std::max<uint32_t>(std::bit_ceil(n), 1);
        std::vector<std::pair<int64_t, int64_t>> rows(n);
        for (auto& [k, v] : rows) {
            k = rng() % 5 == 0 ? INT64_MAX : static_cast<int64_t>(rng() % 64) - 32; // ties, and the pad's key
            // As an unsigned number -1 is the largest value, so a real row of INT64_MAX and -1
            // belongs at the very end of the n rows, right where the padding begins.
            v = rng() % 7 == 0 ? -1 : static_cast<int64_t>(rng());
        }
        std::vector<int64_t> keys(padded), vals(padded);
        for (uint32_t i = 0; i < n; ++i) keys[i] = rows[i].first, vals[i] = rows[i].second;
        auto kb = rig.buffer(keys), vb = rig.buffer(vals);
        std::vector<Call> calls;
        calls.push_back(Call("bitonic_pad_i64", blocks_of(padded - n)).buf(0, kb).buf(1, vb).u32(2, n).u32(3, padded));
        calls.push_back(Call("bitonic_local_sort_i64", blocks_of(padded, 512)).buf(0, kb).buf(1, vb).u32(2, padded)
                            .tg(8192));
        // Steps cover the distances of 512 and more, and the local merge takes what remains inside
        // a block. For 4096 the passes are k 1024 with j 512, k 2048 with j 1024 and 512, and k
        // 4096 with j 2048, 1024 and 512. Lengths 1 and 511 pad to at most 512 and skip the loop.
        for (uint32_t k = 1024; k <= padded; k <<= 1) {
            for (uint32_t j = k / 2; j >= 512; j >>= 1)
                calls.push_back(Call("bitonic_step_i64", blocks_of(padded)).buf(0, kb).buf(1, vb).u32(2, j).u32(3, k)
                                    .u32(4, padded));
            calls.push_back(Call("bitonic_local_merge_i64", padded / 512).buf(0, kb).buf(1, vb).u32(2, padded)
                                .u32(3, k).tg(8192));
        }
        rig.run(calls);
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first
                                      : static_cast<uint64_t>(a.second) < static_cast<uint64_t>(b.second);
        });
        // Only the first n places are read, so a pad row sorted ahead of a real one shows up as a
        // mismatch.
        auto got_k = read<int64_t>(kb, n), got_v = read<int64_t>(vb, n);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(std::make_pair(got_k[i], got_v[i]), rows[i]) << "place " << i;
    }
}

// Partition 5 gets 1100 distinct keys (1024 fit), partition 9 exactly 1024
// distinct keys that all start at slot 0, partition 77 a few keys; values
// near the 64-bit ends so that sums wrap.
TEST(PartitionKernels, SlotLockTableSumsWholeGroupsAndCountsEveryRowItCannotPlace) {
    GroupbyRig rig;
    std::mt19937_64 rng(11);
    std::vector<int64_t> keys, vals;
    auto add = [&](int64_t key, int copies) {
        for (int c = 0; c < copies; ++c) {
            keys.push_back(key);
            vals.push_back(rng() % 2 ? INT64_MAX - static_cast<int64_t>(rng() % 9) : static_cast<int64_t>(rng()));
        }
    };
    // The copies run 1, 2, 3, so how many rows stay unplaced depends on which 76 keys of partition
    // 5 find no slot.
    for (uint64_t i = 0; i < 1100; ++i) add(slot_hash_keys::key_in(5, static_cast<uint32_t>(rng() % 1024), i), 1 + i % 3);
    for (uint64_t i = 0; i < 1024; ++i) add(slot_hash_keys::key_in(9, 0, i), 2);
    for (uint64_t i = 0; i < 5; ++i) add(slot_hash_keys::key_in(77, 3, i), 40);
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int64_t> k(keys.size()), v(keys.size());
    for (size_t i = 0; i < order.size(); ++i) k[i] = keys[order[i]], v[i] = vals[order[i]];
    const uint32_t n = static_cast<uint32_t>(k.size());

    std::map<int64_t, std::pair<uint64_t, uint32_t>> want; // key -> (wrapping sum, rows)
    // The sums are kept unsigned because they are meant to wrap, which signed addition may not do
    // in C++.
    for (uint32_t i = 0; i < n; ++i) want[k[i]].first += static_cast<uint64_t>(v[i]), ++want[k[i]].second;

    auto kb = rig.buffer(k), vb = rig.buffer(v);
    auto counts = rig.zeros(32768 * 4);
    rig.run(Call("partition_count_hash", blocks_of(n)).buf(0, kb).u32(1, n).buf(2, counts));
    uint32_t total = 0;
    std::vector<uint32_t> offsets = exclusive_scan(read<uint32_t>(counts, 32768), &total);
    // With the total appended, partition p spans offsets[p] to offsets[p + 1], the last partition
    // included.
    offsets.push_back(total);
    ASSERT_EQ(total, n);
    auto offsets_b = rig.buffer(offsets);
    auto sk = rig.zeros(n * 8), sv = rig.zeros(n * 8), out_k = rig.zeros(n * 8), out_s = rig.zeros(n * 8);
    auto out_count = rig.zeros(4), unplaced = rig.zeros(4);
    Call aggregate("partition_hash_aggregate_slotlock_i64", 32768);
    aggregate.threads = 64;
    // The aggregate reads the sk and sv that the scatter writes, so the scatter has to come first
    // in the list.
    rig.run({Call("partition_scatter_hash", blocks_of(n)).buf(0, kb).buf(1, vb).u32(2, n).buf(3, offsets_b)
                 .buf(4, rig.zeros(32768 * 4)).buf(5, sk).buf(6, sv),
             aggregate.buf(0, sk).buf(1, sv).buf(2, offsets_b).buf(3, out_count).buf(4, out_k).buf(5, out_s)
                 .buf(6, unplaced).tg(20480)});

    // Each partition's slice holds its rows only.
    for (uint32_t p : {5u, 9u, 77u}) {
        auto slice = read<int64_t>(sk, n);
        for (uint32_t r = offsets[p]; r < offsets[p + 1]; ++r)
            ASSERT_EQ(slot_hash_keys::finalise(static_cast<uint64_t>(slice[r])) & 32767, p);
    }
    const uint32_t groups = read<uint32_t>(out_count, 1)[0];
    auto got_k = read<int64_t>(out_k, groups), got_s = read<int64_t>(out_s, groups);
    uint32_t placed_rows = 0, in_five = 0;
    std::map<int64_t, int> seen;
    for (uint32_t g = 0; g < groups; ++g) {
        ASSERT_TRUE(want.count(got_k[g])) << got_k[g];
        EXPECT_EQ(++seen[got_k[g]], 1) << "key " << got_k[g] << " twice";
        // The sum must cover all rows of the key, so a group that was placed in part and counted
        // as unplaced in part fails here.
        EXPECT_EQ(static_cast<uint64_t>(got_s[g]), want[got_k[g]].first) << "key " << got_k[g];
        placed_rows += want[got_k[g]].second;
        in_five += (slot_hash_keys::finalise(static_cast<uint64_t>(got_k[g])) & 32767) == 5;
    }
    EXPECT_EQ(in_five, 1024u);
    EXPECT_EQ(groups, 1024u + 1024u + 5u);
    // The 76 keys left over have 1 to 3 rows each, so the count is derived from the groups
    // actually returned.
    EXPECT_EQ(read<uint32_t>(unplaced, 1)[0], n - placed_rows);
}

} // namespace
} // namespace kernel_test
