// Group-by kernels against plain loops: runs of sorted keys, the wrapping and
// the exact (128-bit) segmented reduces with and without a WHERE mask,
// HAVING / top-k compaction and radix select, WHERE terms, selection and the
// global aggregate over a lane table.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>

#include "backends/metal/kernels/kernel_rig.hpp"

namespace kernel_test {
namespace {

// Sorted keys of a key range with their permutation to rows, a payload in
// row order and its validity: what the sort cache and a lane give the reduce.
struct Sorted {
    std::vector<int64_t> keys;  // sorted, all V of them
    // perm[p] is the row at sorted position p, so the payload of that position is vals[perm[p]]
    // and its validity valid[perm[p]].
    std::vector<uint32_t> perm;
    std::vector<int64_t> vals;  // by row
    std::vector<bool> valid;
};

// Runs of random lengths, a few long enough to span a whole block of 256
// 64-position chunks when big is set; payloads at the edges of their width.
Sorted make_sorted(uint32_t rows, unsigned kw, unsigned vw, bool big, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Sorted s;
    // Starts at -1000, or at the least value the key width holds when that is higher.
    int64_t key = std::max<int64_t>(width_min(kw), -1000);
    while (s.keys.size() < rows) {
        uint32_t len = 1 + rng() % 90;
        if (rng() % 9 == 0) len = 1;
        // At least 32,768 positions, twice the 16,384 of a block of chunks. A run that long covers
        // one whole aligned block wherever it starts, unless the end of the table cuts it short.
        if (big && rng() % 4 == 0) len = 16384 + 256 * 64 + rng() % 5000;
        for (uint32_t i = 0; i < len && s.keys.size() < rows; ++i) s.keys.push_back(key);
        // Keys step by 1 to 3 and stop at the width's maximum. Once there, further runs carry the
        // same key and merge into one, which is why run starts are taken from the keys and not
        // from the lengths drawn here.
        key = std::min(key + 1 + static_cast<int64_t>(rng() % 3), width_max(kw));
    }
    s.perm.resize(rows);
    std::iota(s.perm.begin(), s.perm.end(), 0u);
    // The shuffle ignores the keys, so rows within a run come in no particular order and the
    // reduce cannot lean on ascending rows.
    std::shuffle(s.perm.begin(), s.perm.end(), rng);
    for (uint32_t i = 0; i < rows; ++i) {
        uint64_t r = rng();
        // A third of the payloads are the width's maximum, a third its minimum. The others are
        // random words shifted down with their sign: at 2 bytes the shift is 48, which leaves a
        // signed 16-bit value.
        s.vals.push_back(r % 3 == 0 ? width_max(vw) : r % 3 == 1 ? width_min(vw) : static_cast<int64_t>(r) >> (64 - 8 * vw));
        s.valid.push_back(rng() % 6 != 0);
    }
    return s;
}

// Run starts of positions [koff, koff + n) of the sorted keys.
std::vector<uint32_t> host_starts(const Sorted& s, uint32_t koff, uint32_t n) {
    // Starts are relative to koff. Position 0 opens a run even when the key before koff is the
    // same, because the range is reduced on its own. For keys 5 5 5 8 with koff 1 and n 3, the
    // starts are 0 and 2.
    std::vector<uint32_t> starts;
    for (uint32_t i = 0; i < n; ++i)
        if (i == 0 || s.keys[koff + i] != s.keys[koff + i - 1]) starts.push_back(i);
    return starts;
}

// Stage A and the run starts on the device; checks them against the host.
BufferPtr device_starts(KernelRig& rig, const BufferPtr& keys, uint32_t kw, uint32_t koff, uint32_t n,
                        const std::vector<uint32_t>& want) {
    // Two passes with a scan between them: the first counts the run starts in each block, the
    // exclusive scan turns the counts into each block's first output slot, and the second writes
    // the starts there. Counts 3, 0, 2 give offsets 0, 3, 3 and 5 runs. The returned buffer feeds
    // the reduces, so a mistake here would spoil their results too.
    uint64_t blocks = blocks_of(n);
    auto counts = rig.zeros(blocks * 4);
    rig.run(Call("gb_block_counts_i64", blocks).buf(0, keys).u32(1, n).buf(2, counts).u32(3, kw).u32(4, koff).tg(32));
    uint32_t runs = 0;
    auto offsets = exclusive_scan(read<uint32_t>(counts, blocks), &runs);
    EXPECT_EQ(runs, want.size());
    // Sized from the host's count, with room for at least one start so that the buffer is not
    // empty.
    auto starts = rig.zeros(std::max<size_t>(want.size(), 1) * 4);
    rig.run(Call("gb_run_starts_i64", blocks).buf(0, keys).u32(1, n).buf(2, rig.buffer(offsets)).u32(3, kw)
                .u32(4, koff).buf(5, starts).tg(32));
    EXPECT_EQ(read<uint32_t>(starts, want.size()), want);
    return starts;
}

// A table of rows positions, of which [koff, koff + n) is reduced; koff + n must not exceed rows.
// The key and payload widths kw and vw are in bytes.
struct RangeCase {
    uint32_t rows, koff, n;
    unsigned kw, vw;
    bool big;
};

// Sizes sit on both sides of the 256-position block. The offsets 700 and 3333 are multiples of
// neither 64 nor 256, so chunks of the range do not line up with chunks of the table, and a run
// may be cut at either end.
const RangeCase kRangeCases[] = {
    {1, 0, 1, 8, 8, false},       {255, 0, 255, 1, 1, false},     {256, 0, 256, 2, 8, false},
    {257, 0, 257, 4, 2, false},   {3000, 700, 1800, 2, 4, false}, {45000, 0, 45000, 4, 8, true},
    {45000, 3333, 40000, 8, 1, true},
};

std::string trace(const RangeCase& c) {
    return "rows " + std::to_string(c.rows) + " koff " + std::to_string(c.koff) + " n " + std::to_string(c.n) +
           " kw " + std::to_string(c.kw) + " vw " + std::to_string(c.vw);
}

// The sum takes every row, whatever its validity, and wraps at 64 bits. The first kernel fills
// sums, head and tail, and the second receives all three together with the run starts, so the
// order of the two calls matters.
TEST(GroupByKernels, WrappingSegmentedSumMatchesAPlainLoop) {
    KernelRig rig;
    uint32_t seed = 10;
    for (const RangeCase& c : kRangeCases) {
        if (c.koff != 0) continue;  // the plain group-by always starts at 0
        SCOPED_TRACE(trace(c));
        Sorted s = make_sorted(c.rows, c.kw, c.vw, c.big, seed++);
        auto keys = rig.buffer(narrow(s.keys, c.kw));
        auto want_starts = host_starts(s, 0, c.n);
        auto starts = device_starts(rig, keys, c.kw, 0, c.n, want_starts);
        uint32_t runs = static_cast<uint32_t>(want_starts.size());
        uint64_t chunks = blocks_of(c.n, 64);
        auto perm = rig.buffer(s.perm);
        auto sums = rig.zeros(runs * 8), out_keys = rig.zeros(runs * 8), counts = rig.zeros(runs * 8);
        // One 8-byte word per 64-position chunk, for the parts of runs that reach over a chunk's
        // edge.
        auto head = rig.zeros(chunks * 8), tail = rig.zeros(chunks * 8);
        rig.run({Call("gb_chunk_sum_i64", blocks_of(chunks)).buf(0, keys).buf(1, perm)
                     .buf(2, rig.buffer(narrow(s.vals, c.vw))).buf(3, starts).u32(4, c.n).u32(5, runs).buf(6, sums)
                     .buf(7, head).buf(8, tail).u32(9, c.vw),
                 Call("gb_finalize_i64", blocks_of(runs)).buf(0, keys).buf(1, starts).u32(2, c.n).u32(3, runs)
                     .buf(4, head).buf(5, tail).buf(6, out_keys).buf(7, sums).buf(8, counts).u32(9, 1)
                     .u32(10, c.kw).u32(11, 0)});
        std::vector<int64_t> want_keys, want_sums, want_counts;
        for (uint32_t r = 0; r < runs; ++r) {
            // A run ends where the next one starts, and the last one ends at n.
            uint32_t end = r + 1 < runs ? want_starts[r + 1] : c.n;
            uint64_t sum = 0;
            // Added as unsigned because signed overflow is undefined in C++, while the kernel is
            // expected to wrap: INT64_MAX twice gives 2^64 - 2, read back as -2.
            for (uint32_t j = want_starts[r]; j < end; ++j) sum += static_cast<uint64_t>(s.vals[s.perm[j]]);
            want_keys.push_back(s.keys[want_starts[r]]);
            want_sums.push_back(static_cast<int64_t>(sum));
            want_counts.push_back(end - want_starts[r]);
        }
        EXPECT_EQ(read<int64_t>(out_keys, runs), want_keys);
        EXPECT_EQ(read<int64_t>(sums, runs), want_sums);
        EXPECT_EQ(read<int64_t>(counts, runs), want_counts);
    }
    // The double gather lays raw words out in sorted order.
    Sorted s = make_sorted(257, 8, 8, false, 99);
    // 257 rows need a second threadgroup for the last row, hence the count of 2 in the call.
    auto out = rig.zeros(257 * 8);
    rig.run(Call("gb_gather_i64", 2).buf(0, rig.buffer(s.perm)).buf(1, rig.buffer(s.vals)).buf(2, out).u32(3, 257));
    auto got = read<int64_t>(out, 257);
    for (uint32_t i = 0; i < 257; ++i) ASSERT_EQ(got[i], s.vals[s.perm[i]]);
}

// The exact tuple of one group.
struct Tuple {
    Wide sum;
    // cstar counts the rows a mask keeps, cnt those of them whose payload is not NULL. When cnt is
    // 0 the sum, mn and mx are all expected to be 0.
    int64_t cnt = 0, cstar = 0, mn = 0, mx = 0;
    // Compares both words of the sum, so a lost carry fails even when the low word is right.
    bool operator==(const Tuple& o) const {
        return sum.lo == o.sum.lo && sum.hi == o.sum.hi && cnt == o.cnt && cstar == o.cstar && mn == o.mn &&
               mx == o.mx;
    }
};
// Lets GoogleTest print both tuples when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Tuple& t) {
    return os << "{lo " << t.sum.lo << " hi " << t.sum.hi << " cnt " << t.cnt << " cstar " << t.cstar << " mn "
              << t.mn << " mx " << t.mx << "}";
}

// How the mask is indexed: Rows by table row, Sorted by position within the range, None for the
// plain kernels.
enum class Mask { None, Rows, Sorted };

// The exact reduce, plain or masked, over [koff, koff + n) with the payload's
// validity; with_values 0 reduces keys alone.
void check_exact_reduce(KernelRig& rig, const RangeCase& c, const Sorted& s, Mask mask_kind, bool with_values,
                        uint32_t seed) {
    std::mt19937_64 rng(seed);
    auto keys = rig.buffer(narrow(s.keys, c.kw));
    auto want_starts = host_starts(s, c.koff, c.n);
    auto starts = device_starts(rig, keys, c.kw, c.koff, c.n, want_starts);
    uint32_t runs = static_cast<uint32_t>(want_starts.size());

    // A mask by row, and the same by range position.
    std::vector<uint8_t> row_mask(c.rows), pos_mask(c.n);
    for (auto& m : row_mask) m = rng() % 3 != 0;
    // The same selection seen from sorted positions: position j takes the byte of the row that
    // perm puts there. Both masked forms must therefore give identical tuples.
    for (uint32_t j = 0; j < c.n; ++j) pos_mask[j] = row_mask[s.perm[c.koff + j]];

    std::vector<Tuple> want(runs);
    std::vector<int64_t> want_keys(runs);
    for (uint32_t r = 0; r < runs; ++r) {
        uint32_t end = r + 1 < runs ? want_starts[r + 1] : c.n;
        Tuple& t = want[r];
        int64_t mn = INT64_MAX, mx = INT64_MIN;
        for (uint32_t j = want_starts[r]; j < end; ++j) {
            uint32_t row = s.perm[c.koff + j];
            if (mask_kind != Mask::None && !row_mask[row]) continue;
            // Counted before the validity test, so a NULL payload still adds to cstar.
            ++t.cstar;
            if (!with_values || !s.valid[row]) continue;
            t.sum.add(s.vals[row]);
            ++t.cnt;
            mn = std::min(mn, s.vals[row]);
            mx = std::max(mx, s.vals[row]);
        }
        // With keys alone there is no payload to be NULL, so cnt is expected to equal cstar while
        // the sum, mn and mx stay 0.
        if (!with_values) t.cnt = t.cstar;
        // A run whose payloads are all NULL or masked out keeps 0 here, and the INT64_MAX and
        // INT64_MIN the loop started from do not leak into the expected tuple.
        if (t.cnt && with_values) t.mn = mn, t.mx = mx;
        // Runs the mask empties stay in the output with cstar 0; dropping them is left to the
        // HAVING step, whose rules reject such groups.
        want_keys[r] = s.keys[c.koff + want_starts[r]];
    }

    uint64_t chunks = blocks_of(c.n, 64);
    uint64_t nblocks = blocks_of(chunks);
    const bool masked = mask_kind != Mask::None;
    // Words of scratch per chunk and per block. Without a mask a run's cstar is simply the
    // distance between two run starts; under a mask it has to be counted, which takes a sixth
    // word.
    const uint32_t stride = masked ? 6 : 5;
    auto perm = rig.buffer(s.perm);
    auto lane = rig.buffer(narrow(s.vals, c.vw));
    auto valid = rig.buffer(bitmap(s.valid));
    std::vector<BufferPtr> out;  // keys, cstar, lo, hi, cnt, mn, mx
    // Filled with 0xab, not zeros, so that a cell the kernels fail to write cannot pass for an
    // expected 0.
    for (int i = 0; i < 7; ++i) out.push_back(rig.filled(runs * 8, 0xab));
    auto head = rig.zeros(chunks * stride * 8), tail = rig.zeros(chunks * stride * 8);
    auto blocks = rig.zeros(nblocks * stride * 8);
    std::vector<Call> calls;
    if (!masked) {
        // With keys alone the plain reduce goes straight to the finalize call: key, count and run
        // bounds all follow from the starts, and head, tail and blocks stay zero.
        if (with_values) {
            // The permutation is bound koff * 4 bytes in, so index 0 is the first position of the
            // range; koff 700 means byte 2800. The finalize call gets the keys from their
            // beginning and takes koff as a number instead.
            calls.push_back(Call("gbx_chunk_i64", blocks_of(chunks)).buf(0, perm, c.koff * 4).buf(1, lane)
                                .buf(2, valid).u32(3, 1).buf(4, starts).u32(5, c.n).u32(6, runs).buf(7, out[2])
                                .buf(8, out[3]).buf(9, out[4]).buf(10, out[5]).buf(11, out[6]).buf(12, head)
                                .buf(13, tail).u32(14, c.vw));
            // Runs after the chunk pass because it folds the heads that pass wrote into one entry
            // per block of chunks. A long run can then be finished from block entries without a
            // visit to every chunk.
            calls.push_back(Call("gbx_blocks_i64", blocks_of(nblocks)).buf(0, head)
                                .u32(1, static_cast<uint32_t>(chunks)).buf(2, blocks));
        }
        Call fin("gbx_finalize_i64", blocks_of(runs));
        fin.buf(0, keys).buf(1, starts).u32(2, c.n).u32(3, runs).buf(4, head).buf(5, tail);
        // The seven output columns take the consecutive bindings 6 to 12, in the order given where
        // out is declared.
        for (int i = 0; i < 7; ++i) fin.buf(6 + i, out[i]);
        calls.push_back(fin.u32(13, with_values).buf(14, blocks).u32(15, c.kw).u32(16, c.koff));
    } else {
        const bool sorted = mask_kind == Mask::Sorted;
        // Unlike the plain reduce, the masked one needs this pass for keys alone too, because the
        // surviving rows of a run can only be found by reading the mask.
        Call chunk("gbxm_chunk_i64", blocks_of(chunks));
        // Without values the lane is a single zeroed word with width 8. The mask buffer and the
        // sorted flag must agree: pos_mask has n entries and row_mask has one per table row, so
        // mixing them up would test the wrong byte or read past the end.
        chunk.buf(0, perm, c.koff * 4).buf(1, with_values ? lane : rig.zeros(8)).buf(2, valid).u32(3, 1)
            .buf(4, starts).u32(5, c.n).u32(6, runs).buf(7, rig.buffer(sorted ? pos_mask : row_mask))
            .u32(8, with_values).buf(9, out[2]).buf(10, out[3]).buf(11, out[4]).buf(12, out[1]).buf(13, out[5])
            .buf(14, out[6]).buf(15, head).buf(16, tail).u32(17, with_values ? c.vw : 8).u32(18, sorted);
        calls.push_back(chunk);
        calls.push_back(Call("gbxm_blocks_i64", blocks_of(nblocks)).buf(0, head).u32(1, static_cast<uint32_t>(chunks))
                            .buf(2, blocks));
        Call fin("gbxm_finalize_i64", blocks_of(runs));
        fin.buf(0, keys).buf(1, starts).u32(2, c.n).u32(3, runs).buf(4, head).buf(5, tail);
        for (int i = 0; i < 7; ++i) fin.buf(6 + i, out[i]);
        // From here the bindings are one lower than in the plain finalize, which has with_values
        // at 13.
        calls.push_back(fin.buf(13, blocks).u32(14, c.kw).u32(15, c.koff));
    }
    // The passes go in as one list, in the order they depend on each other: chunks, blocks,
    // finalize.
    rig.run(calls);
    EXPECT_EQ(read<int64_t>(out[0], runs), want_keys);
    auto lo = read<uint64_t>(out[2], runs);
    auto cstar = read<int64_t>(out[1], runs), hi = read<int64_t>(out[3], runs);
    auto cnt = read<int64_t>(out[4], runs), mn = read<int64_t>(out[5], runs), mx = read<int64_t>(out[6], runs);
    for (uint32_t r = 0; r < runs; ++r) {
        Tuple got;
        got.sum.lo = lo[r], got.sum.hi = hi[r], got.cnt = cnt[r], got.cstar = cstar[r], got.mn = mn[r], got.mx = mx[r];
        // Names the run and its first position, which shows whether a failure sits at a chunk or
        // block edge.
        ASSERT_EQ(got, want[r]) << "run " << r << " of " << runs << " at " << want_starts[r];
    }
}

// Each table is reduced twice, with its payload and with keys alone, which covers both paths
// through the plain kernels.
TEST(GroupByKernels, ExactReduceGivesEveryRunsTupleWithCarriesAndNulls) {
    KernelRig rig;
    uint32_t seed = 100;
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(trace(c));
        Sorted s = make_sorted(c.rows, c.kw, c.vw, c.big, seed);
        check_exact_reduce(rig, c, s, Mask::None, true, seed++);
        check_exact_reduce(rig, c, s, Mask::None, false, seed++);
    }
}

// The row-indexed and the position-indexed mask take different branches in the chunk kernel's
// input, so the same table goes through both; the keys-only form runs with the second.
TEST(GroupByKernels, MaskedReduceCountsOnlyRowsTheMaskKeeps) {
    KernelRig rig;
    uint32_t seed = 200;
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(trace(c));
        Sorted s = make_sorted(c.rows, c.kw, c.vw, c.big, seed);
        check_exact_reduce(rig, c, s, Mask::Rows, true, seed++);
        check_exact_reduce(rig, c, s, Mask::Sorted, true, seed++);
        check_exact_reduce(rig, c, s, Mask::Sorted, false, seed++);
    }
}

// A sum near INT64_MAX over many rows carries into the high word; negative
// ones borrow from it.
TEST(GroupByKernels, ExactReduceCarriesIntoTheHighWord) {
    KernelRig rig;
    // The exact sums of 20,000 equal values are easy to state. INT64_MAX gives high word 9999 and
    // low word 2^64 - 20000; INT64_MIN gives -10000 and 0; -1 gives -1 and 2^64 - 20000.
    for (int64_t v : {INT64_MAX, INT64_MIN, int64_t{-1}}) {
        RangeCase c{20000, 0, 20000, 1, 8, false};
        Sorted s;
        // A single key makes one run of all 20,000 positions, longer than a block of 16,384, so
        // carries must also survive the block pass.
        s.keys.assign(c.rows, 7);
        s.perm.resize(c.rows);
        std::iota(s.perm.begin(), s.perm.end(), 0u);
        s.vals.assign(c.rows, v);
        s.valid.assign(c.rows, true);
        check_exact_reduce(rig, c, s, Mask::None, true, 1);
        check_exact_reduce(rig, c, s, Mask::Rows, true, 2);
    }
}

// ---- HAVING and top-k over 64-bit aggregates ----

bool having(int64_t a, uint32_t cmp, int64_t th) {
    // Any code outside 1 to 4 keeps every group; the tests use 0 for that.
    switch (cmp) {
    case 1: return a > th;
    case 2: return a >= th;
    case 3: return a < th;
    case 4: return a <= th;
    default: return true;
    }
}

// The host's side of the radix select over histogram passes, most
// significant byte first; returns the k-th best ordinal.
template <class Pass> std::pair<uint64_t, uint64_t> radix_select(int passes, uint64_t k, bool desc, Pass pass) {
    // prefix holds the bytes of the answer found so far and mask marks which bits those are, so
    // each pass counts just the candidates that agree with the prefix. rank is the 1-based place
    // of the wanted value among them. One byte is settled per pass.
    uint64_t prefix[2] = {0, 0}, mask[2] = {0, 0};
    uint64_t rank = k;
    for (int p = 0; p < passes; ++p) {
        int word = p / 8;
        // The shift runs 56, 48 and so on down to 0 within a word, then starts again at 56 for the
        // second word, which is first reached at pass 8.
        uint32_t shift = 56 - 8 * (p % 8);
        std::vector<uint32_t> hist = pass(prefix[0], mask[0], prefix[1], mask[1], word, shift);
        int bucket = -1;
        for (int i = 0; i < 256; ++i) {
            // Descending order walks the buckets from 255 down, so that rank 1 is the largest
            // value.
            int b = desc ? 255 - i : i;
            if (rank <= hist[b]) {
                bucket = b;
                break;
            }
            // The whole bucket lies before the wanted value, so its count leaves the rank. With
            // rank 5 and counts 2 then 4, the rank drops to 3 and the second bucket holds it.
            rank -= hist[b];
        }
        // An EXPECT with a return, because a fatal ASSERT cannot be used in a function that
        // returns a value. This happens when the histogram holds fewer values than the rank asks
        // for.
        EXPECT_GE(bucket, 0) << "radix select lost the rank";
        if (bucket < 0) return {0, 0};
        prefix[word] |= uint64_t(bucket) << shift;
        mask[word] |= uint64_t{255} << shift;
    }
    // High word first. After 8 passes the second word is still 0.
    return {prefix[0], prefix[1]};
}

// Every filter and selection here follows the same pattern: count per block, scan on the host,
// compact at the offsets. Blocks write to separate, ascending slots, which is what keeps survivors
// in group order.
TEST(GroupByKernels, HavingAndTopKOnWrappingAggregatesKeepGroupOrder) {
    KernelRig rig;
    std::mt19937_64 rng(5);
    for (uint32_t groups : {1u, 255u, 256u, 257u, 1500u}) {
        std::vector<int64_t> agg(groups), keys(groups), sums(groups), counts(groups);
        for (uint32_t g = 0; g < groups; ++g) {
            // A quarter of the aggregates lie within 2 of INT64_MIN, where a careless sign
            // treatment would show. The others fall in -20 to 19, so larger group counts have many
            // ties.
            agg[g] = rng() % 4 == 0 ? INT64_MIN + static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % 40) - 20;
            keys[g] = 3 * g - 100, sums[g] = static_cast<int64_t>(rng()), counts[g] = g + 1;
        }
        uint64_t blocks = blocks_of(groups);
        auto agg_b = rig.buffer(agg), keys_b = rig.buffer(keys), sums_b = rig.buffer(sums), counts_b = rig.buffer(counts);
        for (uint32_t cmp = 0; cmp <= 4; ++cmp) {
            const int64_t th = 3;
            SCOPED_TRACE("groups " + std::to_string(groups) + " cmp " + std::to_string(cmp));
            auto bc = rig.zeros(blocks * 4);
            rig.run(Call("gb_having_counts_i64", blocks).buf(0, agg_b).u32(1, groups).u32(2, cmp).i64(3, th)
                        .buf(4, bc).tg(32));
            uint32_t survivors = 0;
            auto offsets = exclusive_scan(read<uint32_t>(bc, blocks), &survivors);
            std::vector<int64_t> wk, ws, wc;
            for (uint32_t g = 0; g < groups; ++g)
                if (having(agg[g], cmp, th)) wk.push_back(keys[g]), ws.push_back(sums[g]), wc.push_back(counts[g]);
            ASSERT_EQ(survivors, wk.size());
            // The outputs have exactly one cell per survivor, so the offsets from the scan must
            // fill them without gaps or overlap.
            auto ok = rig.zeros(survivors * 8), os = rig.zeros(survivors * 8), oc = rig.zeros(survivors * 8);
            rig.run(Call("gb_having_compact_i64", blocks).buf(0, agg_b).buf(1, keys_b).buf(2, sums_b).buf(3, counts_b)
                        .u32(4, groups).u32(5, cmp).i64(6, th).buf(7, rig.buffer(offsets)).buf(8, ok).buf(9, os)
                        .buf(10, oc).u32(11, 1).tg(32));
            EXPECT_EQ(read<int64_t>(ok, survivors), wk);
            EXPECT_EQ(read<int64_t>(os, survivors), ws);
            EXPECT_EQ(read<int64_t>(oc, survivors), wc);
        }
        // Top-k among the groups above -10, both directions, with ties at the k-th value.
        const uint32_t cmp = 1;
        // High enough to shut out the values near INT64_MIN. The ascending selection would
        // otherwise start with them, so it also shows that the histogram applies the filter.
        const int64_t th = -10;
        std::vector<uint32_t> cand;
        for (uint32_t g = 0; g < groups; ++g)
            if (having(agg[g], cmp, th)) cand.push_back(g);
        // A single candidate leaves nothing to select between, as happens with one group.
        if (cand.size() < 2) continue;
        for (bool desc : {true, false}) {
            // Lies within the candidates from two upwards: 2 candidates give k 2, and 9 give k 5.
            uint64_t k = cand.size() / 2 + 1;
            auto hist = rig.zeros(1024);
            auto [t, unused] = radix_select(8, k, desc, [&](uint64_t p, uint64_t m, uint64_t, uint64_t, int, uint32_t shift) {
                // One buffer of 256 four-byte counters serves all eight passes, so the counts of
                // the previous pass must go first.
                std::memset(hist->contents(), 0, 1024);
                rig.run(Call("gb_topk_hist_i64", blocks).buf(0, agg_b).u32(1, groups).u32(2, cmp).i64(3, th)
                            .val<uint64_t>(4, p).val<uint64_t>(5, m).u32(6, shift).buf(7, hist));
                return read<uint32_t>(hist, 256);
            });
            std::vector<int64_t> ords;
            for (uint32_t g : cand) ords.push_back(agg[g]);
            std::sort(ords.begin(), ords.end());
            if (desc) std::reverse(ords.begin(), ords.end());
            // Flipping the sign bit maps signed order to unsigned order: INT64_MIN becomes 0, -1
            // becomes 2^63 - 1 and 0 becomes 2^63. The radix select works on these ordinals, so
            // its result is compared in the same form.
            uint64_t want_t = static_cast<uint64_t>(ords[k - 1]) ^ (uint64_t{1} << 63);
            ASSERT_EQ(t, want_t);

            auto bcount = rig.zeros(blocks * 4), ecount = rig.zeros(blocks * 4);
            // Counts two classes per block, candidates strictly better than the k-th value and
            // candidates equal to it, because each class is compacted with offsets of its own.
            rig.run(Call("gb_topk_counts_i64", blocks).buf(0, agg_b).u32(1, groups).u32(2, cmp).i64(3, th)
                        .val<uint64_t>(4, t).u32(5, desc).buf(6, bcount).buf(7, ecount).tg(64));
            uint32_t better = 0, equal = 0;
            auto boff = exclusive_scan(read<uint32_t>(bcount, blocks), &better);
            auto eoff = exclusive_scan(read<uint32_t>(ecount, blocks), &equal);
            // Together these two checks say that the k-th place falls among the ties: all better
            // groups fit, and there are enough equal ones to fill the rest.
            ASSERT_LT(better, k);
            ASSERT_LE(k, better + equal);
            std::vector<int64_t> wk;
            // The expected order is not sorted by value: all better groups come first in group
            // order, then the ties, also in group order, until k is reached. For aggregates 7, 9,
            // 5, 7 descending with k 2, that is group 1 and then group 0.
            for (uint32_t g : cand)
                if (desc ? agg[g] > ords[k - 1] : agg[g] < ords[k - 1]) wk.push_back(keys[g]);
            for (uint32_t g : cand)
                if (agg[g] == ords[k - 1] && wk.size() < k) wk.push_back(keys[g]);
            auto ok = rig.zeros(k * 8), os = rig.zeros(k * 8), oc = rig.zeros(k * 8);
            // The ties start at slot better, and at most k - better of them are taken, so the
            // output of k cells is filled exactly.
            rig.run(Call("gb_topk_compact_i64", blocks).buf(0, agg_b).buf(1, keys_b).buf(2, sums_b).buf(3, counts_b)
                        .u32(4, groups).u32(5, cmp).i64(6, th).val<uint64_t>(7, t).u32(8, desc)
                        .buf(9, rig.buffer(boff)).buf(10, rig.buffer(eoff)).u32(11, better)
                        .u32(12, static_cast<uint32_t>(k - better)).buf(13, ok).buf(14, os).buf(15, oc).u32(16, 0)
                        .tg(64));
            EXPECT_EQ(read<int64_t>(ok, k), wk) << (desc ? "descending" : "ascending");
        }
    }
}

// ---- HAVING and top-k over exact tuples ----

struct ExactGroups {
    // One column per tuple field, all indexed by group and equally long. lo and hi are the two
    // halves of the 128-bit sum, and an agg code picks the aggregate: 0 sum, 1 cnt, 2 cstar, 3 mn,
    // 4 mx.
    std::vector<int64_t> lo, hi, cnt, cstar, mn, mx, keys;
    std::vector<uint8_t> key_null;
    size_t size() const { return keys.size(); }
    // lo goes through uint64_t so that its top bit is not taken for a sign. hi -1 with lo -1 then
    // gives -1; with sign extension, a low word with its top bit set would overwrite the high
    // half.
    __int128 sum(size_t g) const { return static_cast<__int128>(hi[g]) << 64 | static_cast<uint64_t>(lo[g]); }
    // Valid for codes 1 to 4. The sum does not fit in 64 bits, so callers go to sum() for code 0.
    int64_t value(size_t g, uint32_t agg) const {
        return agg == 1 ? cnt[g] : agg == 2 ? cstar[g] : agg == 3 ? mn[g] : mx[g];
    }
    // Counts are never NULL: the sum, mn and mx are NULL when no payload was, but cnt and cstar
    // are then a plain number.
    bool null_agg(size_t g, uint32_t agg) const { return (agg == 0 || agg >= 3) && cnt[g] == 0; }
    // The order of the tests is the rule. An empty group fails under every code; 7 then keeps all
    // others, 5 keeps the NULL aggregates, and from there a NULL fails whatever the comparison,
    // even with code 0. Compared in 128 bits, a sum of 2^64 is above a threshold of INT64_MAX
    // instead of wrapping to 0.
    bool pass(size_t g, uint32_t agg, uint32_t cmp, int64_t th) const {
        if (cstar[g] == 0) return false;
        if (cmp == 7) return true;
        if (cmp == 5) return null_agg(g, agg);
        if (null_agg(g, agg)) return false;
        if (cmp == 0) return true;
        __int128 v = agg == 0 ? sum(g) : value(g, agg);
        switch (cmp) {
        case 1: return v > th;
        case 2: return v >= th;
        case 3: return v < th;
        case 4: return v <= th;
        default: return false;
        }
    }
    // The 128-bit ordinal, ordered as the aggregate.
    unsigned __int128 ord(size_t g, uint32_t agg) const {
        // A 64-bit aggregate goes into the high word with zeros below it, so the first 8 radix
        // passes settle it and the low word of the selected ordinal is 0.
        __int128 v = agg == 0 ? sum(g) : static_cast<__int128>(value(g, agg)) << 64;
        // Flips the top bit, as for 64-bit ordinals, so that negative sums order below positive
        // ones when compared as unsigned.
        return static_cast<unsigned __int128>(v) ^ (static_cast<unsigned __int128>(1) << 127);
    }
    // The order matches bindings 0 to 5 of the gbx_ kernels, where the tests bind the columns in a
    // loop.
    std::vector<BufferPtr> tuple(KernelRig& rig) const {
        return {rig.buffer(lo), rig.buffer(hi), rig.buffer(cnt), rig.buffer(cstar), rig.buffer(mn), rig.buffer(mx)};
    }
};

// Groups with empty ones (cstar 0), NULL aggregates (cnt 0) and sums on
// both sides of the 64-bit range; the last group is the NULL-key group.
ExactGroups make_groups(uint32_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    ExactGroups e;
    for (uint32_t g = 0; g < n; ++g) {
        int kind = rng() % 8;
        int64_t cstar = kind == 0 ? 0 : 1 + rng() % 5;
        // Kind 0 is an empty group and kind 1 has rows but just NULL payloads. For the rest cnt is
        // between 1 and cstar; testing the kind first also avoids a remainder by a cstar of 0.
        int64_t cnt = kind <= 1 ? 0 : 1 + rng() % cstar;
        // Kind 2 gives sums with a high word of 0 to 2, and kind 3 sums just above -2^64, such as
        // -2^64 + 3 with high word -1 and low word 3. The rest are small, from -6 to 6, so that
        // ties are common.
        __int128 sum = cnt == 0 ? 0 : kind == 2 ? (static_cast<__int128>(rng() % 3) << 64) + (rng() % 7)
                                    : kind == 3 ? -(static_cast<__int128>(1) << 64) + (rng() % 4)
                                                : static_cast<int64_t>(rng() % 13) - 6;
        e.lo.push_back(static_cast<int64_t>(static_cast<uint64_t>(sum)));
        e.hi.push_back(static_cast<int64_t>(sum >> 64));
        e.cnt.push_back(cnt);
        e.cstar.push_back(cstar);
        e.mn.push_back(cnt ? static_cast<int64_t>(rng() % 9) - 4 : 0);
        e.mx.push_back(cnt ? e.mn.back() + static_cast<int64_t>(rng() % 3) : 0);
        // The NULL-key group stores key 0, the same as group 0, so with more than one group only
        // the flag tells the two apart.
        e.keys.push_back(g == n - 1 ? 0 : 10 * g);
        e.key_null.push_back(g == n - 1);
    }
    return e;
}

// Reads the 8 output columns of exact compaction rows [0, count).
std::vector<std::vector<int64_t>> exact_rows(const std::vector<BufferPtr>& out, size_t count) {
    // Turns columns into rows. Column 1 is the key's NULL flag, one byte per row, while the other
    // seven hold 8-byte cells.
    std::vector<std::vector<int64_t>> rows(count);
    auto nulls = read<uint8_t>(out[1], count);
    for (size_t d = 0; d < count; ++d) {
        rows[d].push_back(read<int64_t>(out[0], count)[d]);
        rows[d].push_back(nulls[d]);
        for (int i = 2; i < 8; ++i) rows[d].push_back(read<int64_t>(out[i], count)[d]);
    }
    return rows;
}
// Lists the fields in the column order of exact_rows, so that a device row and a host row compare
// as plain vectors.
std::vector<int64_t> exact_row(const ExactGroups& e, size_t g) {
    return {e.keys[g], e.key_null[g], e.lo[g], e.hi[g], e.cnt[g], e.cstar[g], e.mn[g], e.mx[g]};
}

TEST(GroupByKernels, ExactHavingFollowsTheNullAndEmptyGroupRules) {
    KernelRig rig;
    for (uint32_t groups : {1u, 256u, 257u, 700u}) {
        ExactGroups e = make_groups(groups, groups);
        auto tuple = e.tuple(rig);
        auto keys = rig.buffer(e.keys), key_null = rig.buffer(e.key_null);
        uint64_t blocks = blocks_of(groups);
        for (uint32_t agg = 0; agg <= 4; ++agg) {
            // Codes 5 and 7 ignore the threshold, yet run with each one, which shows that it has
            // no influence on them.
            for (uint32_t cmp : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
                // Thresholds around 0 and beyond the low word of the sums.
                for (int64_t th : {int64_t{0}, int64_t{-1}, int64_t{3}, INT64_MAX}) {
                    SCOPED_TRACE("groups " + std::to_string(groups) + " agg " + std::to_string(agg) + " cmp " +
                                 std::to_string(cmp) + " th " + std::to_string(th));
                    auto bc = rig.zeros(blocks * 4);
                    Call counts("gbx_having_counts_i64", blocks);
                    for (int i = 0; i < 6; ++i) counts.buf(i, tuple[i]);
                    rig.run(counts.u32(6, groups).u32(7, agg).u32(8, cmp).i64(9, th).buf(10, bc).tg(32));
                    uint32_t survivors = 0;
                    auto offsets = exclusive_scan(read<uint32_t>(bc, blocks), &survivors);
                    std::vector<std::vector<int64_t>> want;
                    for (uint32_t g = 0; g < groups; ++g)
                        if (e.pass(g, agg, cmp, th)) want.push_back(exact_row(e, g));
                    ASSERT_EQ(survivors, want.size());
                    // Base 2 and a limit one short: the first survivors land after two rows.
                    uint32_t limit = survivors ? survivors - 1 : 0;
                    std::vector<BufferPtr> out;
                    // Room for exactly limit rows after the two at the base, so the last survivor
                    // has no slot: the kernel must drop it instead of writing past the end.
                    for (int i = 0; i < 8; ++i) out.push_back(rig.zeros((limit + 2) * 8));
                    Call compact("gbx_having_compact_i64", blocks);
                    for (int i = 0; i < 6; ++i) compact.buf(i, tuple[i]);
                    compact.buf(6, keys).buf(7, key_null).u32(8, groups).u32(9, agg).u32(10, cmp).i64(11, th)
                        .buf(12, rig.buffer(offsets)).u32(13, 2).u32(14, limit);
                    for (int i = 0; i < 8; ++i) compact.buf(15 + i, out[i]);
                    rig.run(compact.tg(32));
                    auto got = exact_rows(out, limit + 2);
                    // Starts at row 2, the base passed to the kernel. Rows 0 and 1 belong to
                    // output that came before.
                    for (uint32_t d = 0; d < limit; ++d) ASSERT_EQ(got[2 + d], want[d]) << "survivor " << d;
                }
            }
        }
    }
}

TEST(GroupByKernels, ExactTopKSelectsTheKthOrdinalOverBothSumWords) {
    KernelRig rig;
    for (uint32_t groups : {2u, 256u, 257u, 900u}) {
        ExactGroups e = make_groups(groups, 1000 + groups);
        auto tuple = e.tuple(rig);
        auto keys = rig.buffer(e.keys), key_null = rig.buffer(e.key_null);
        uint64_t blocks = blocks_of(groups);
        for (uint32_t agg = 0; agg <= 4; ++agg) {
            for (bool desc : {true, false}) {
                // Code 0 keeps every group with rows and a non-NULL aggregate, so NULLs take no
                // place in the ranking in either direction.
                const uint32_t cmp = 0;
                std::vector<uint32_t> cand;
                for (uint32_t g = 0; g < groups; ++g)
                    if (e.pass(g, agg, cmp, 0)) cand.push_back(g);
                if (cand.size() < 2) continue;
                SCOPED_TRACE("groups " + std::to_string(groups) + " agg " + std::to_string(agg) +
                             (desc ? " desc" : " asc"));
                // A third of the way in, and within the candidates: 2 give k 1, and 9 give k 4.
                uint64_t k = cand.size() / 3 + 1;
                auto hist = rig.zeros(1024);
                // A sum needs 16 passes, 8 for each word. The other aggregates sit in the high
                // word alone, so 8 are enough.
                auto [t_hi, t_lo] = radix_select(agg == 0 ? 16 : 8, k, desc,
                                                 [&](uint64_t ph, uint64_t mh, uint64_t pl, uint64_t ml, int word,
                                                     uint32_t shift) {
                                                     std::memset(hist->contents(), 0, 1024);
                                                     Call call("gbx_topk_hist_i64", blocks);
                                                     for (int i = 0; i < 6; ++i) call.buf(i, tuple[i]);
                                                     rig.run(call.u32(6, groups).u32(7, agg).u32(8, cmp).i64(9, 0)
                                                                 .val(10, ph).val(11, mh).val(12, pl).val(13, ml)
                                                                 .u32(14, word).u32(15, shift).buf(16, hist));
                                                     return read<uint32_t>(hist, 256);
                                                 });
                std::vector<unsigned __int128> ords;
                for (uint32_t g : cand) ords.push_back(e.ord(g, agg));
                std::sort(ords.begin(), ords.end());
                if (desc) std::reverse(ords.begin(), ords.end());
                unsigned __int128 t = ords[k - 1];
                // The host's answer comes from a full sort, a method that shares nothing with the
                // histograms. For the 64-bit aggregates the low word must be 0 on both sides.
                ASSERT_EQ(t_hi, static_cast<uint64_t>(t >> 64));
                ASSERT_EQ(t_lo, static_cast<uint64_t>(t));

                auto bcount = rig.zeros(blocks * 4), ecount = rig.zeros(blocks * 4);
                Call counts("gbx_topk_counts_i64", blocks);
                for (int i = 0; i < 6; ++i) counts.buf(i, tuple[i]);
                rig.run(counts.u32(6, groups).u32(7, agg).u32(8, cmp).i64(9, 0).val(10, t_hi).val(11, t_lo)
                            .u32(12, desc).buf(13, bcount).buf(14, ecount).tg(64));
                uint32_t better = 0, equal = 0;
                auto boff = exclusive_scan(read<uint32_t>(bcount, blocks), &better);
                auto eoff = exclusive_scan(read<uint32_t>(ecount, blocks), &equal);
                std::vector<std::vector<int64_t>> want;
                // Compares whole ordinals: two sums with equal high words are ranked by their low
                // words, so looking at one word would put some groups in the wrong class.
                for (uint32_t g : cand)
                    if (desc ? e.ord(g, agg) > t : e.ord(g, agg) < t) want.push_back(exact_row(e, g));
                ASSERT_EQ(better, want.size());
                for (uint32_t g : cand)
                    if (e.ord(g, agg) == t && want.size() < k) want.push_back(exact_row(e, g));
                ASSERT_EQ(want.size(), k);
                std::vector<BufferPtr> out;
                for (int i = 0; i < 8; ++i) out.push_back(rig.zeros(k * 8));
                Call compact("gbx_topk_compact_i64", blocks);
                for (int i = 0; i < 6; ++i) compact.buf(i, tuple[i]);
                compact.buf(6, keys).buf(7, key_null).u32(8, groups).u32(9, agg).u32(10, cmp).i64(11, 0)
                    .val(12, t_hi).val(13, t_lo).u32(14, desc).buf(15, rig.buffer(boff)).buf(16, rig.buffer(eoff))
                    .u32(17, better).u32(18, static_cast<uint32_t>(k - better));
                for (int i = 0; i < 8; ++i) compact.buf(19 + i, out[i]);
                rig.run(compact.tg(64));
                // Full rows are compared, so a key, NULL flag or tuple field taken from another
                // group fails even when the right groups were selected.
                EXPECT_EQ(exact_rows(out, k), want);
            }
        }
    }
}

// ---- WHERE terms, selection and the global aggregate ----

// The image WHERE comparisons order doubles by: negatives below both zeros,
// both zeros equal and below the positives, NaN above everything.
uint64_t f64_image(double d) {
    // Positives get the top bit set and land above 2^63; negatives are inverted, so a larger
    // magnitude gives a smaller image. The special cases come first: NaN of either sign becomes
    // all ones, and -0.0, which inversion would put at 2^63 - 1, shares 2^63 with +0.0.
    uint64_t b;
    std::memcpy(&b, &d, 8);
    if (std::isnan(d)) return ~uint64_t{0};
    if (d == 0) return uint64_t{1} << 63;
    return (b >> 63) ? ~b : b | (uint64_t{1} << 63);
}
int64_t bits(double d) {
    int64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// One WHERE condition. value is an integer, or the raw bits of a double on a double lane; in is
// read for op 8 alone. The codes 0 to 5 are =, <>, <, <=, > and >=, 6 and 7 test for NULL and NOT
// NULL, and 8 is IN.
struct Term {
    uint32_t op;
    int64_t value;
    std::vector<int64_t> in;
};

bool host_term(const Term& t, bool valid, int64_t cell, bool is_f64) {
    if (t.op == 6) return !valid;
    if (t.op == 7) return valid;
    // After the two NULL tests a NULL cell fails every term, <> included.
    if (!valid) return false;
    // Maps cells and constants to unsigned numbers that keep their order, so one set of
    // comparisons serves both types. Integers get their sign bit flipped, doubles go through
    // f64_image.
    auto img = [&](int64_t v) {
        double d;
        std::memcpy(&d, &v, 8);
        return is_f64 ? f64_image(d) : static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
    };
    uint64_t a = img(cell), b = img(t.value);
    switch (t.op) {
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a >= b;
    // List entries are compared by image too, so NaN in the list matches a NaN cell and 0.0
    // matches -0.0, unlike with the == of C++.
    case 8: return std::any_of(t.in.begin(), t.in.end(), [&](int64_t v) { return img(v) == a; });
    default: return a == b;
    }
}

TEST(GroupByKernels, WhereTermsMatchThePredicateRulesAndAndTogether) {
    KernelRig rig;
    std::mt19937_64 rng(8);
    // An integer lane at each width and a double lane with NaN and both zeros.
    std::vector<double> doubles = {0.0, -0.0, 1.5, -1.5, std::nan(""), -std::nan(""), 1e300, -1e-300, 2.0};
    // Width 0 stands for the double lane, whose cells are 8 bytes wide.
    for (unsigned w : {1u, 2u, 4u, 8u, 0u}) {
        const bool is_f64 = w == 0;
        const unsigned width = is_f64 ? 8 : w;
        for (uint32_t n : {1u, 255u, 256u, 257u}) {
            std::vector<int64_t> cells(n);
            for (uint32_t i = 0; i < n; ++i)
                cells[i] = is_f64 ? bits(doubles[rng() % doubles.size()])
                                  : (i % 7 == 0 ? width_min(w) : i % 7 == 1 ? width_max(w) : static_cast<int64_t>(rng() % 9) - 4);
            std::vector<bool> valid(n);
            for (uint32_t i = 0; i < n; ++i) valid[i] = rng() % 5 != 0;
            // Rows from null_from on count as NULL whatever their bitmap bit says. With 255 rows
            // that is 200 to 254; the shorter case passes the largest uint32_t, which no row
            // reaches.
            const uint32_t null_from = n > 200 ? 200 : 0xffffffffu;
            // For doubles the pivot is -0.0, so cells holding +0.0 must come out equal to it and
            // not greater.
            int64_t pivot = is_f64 ? bits(-0.0) : 1;
            std::vector<Term> terms = {
                {0, pivot, {}}, {1, pivot, {}}, {2, pivot, {}}, {3, pivot, {}}, {4, pivot, {}}, {5, pivot, {}},
                {6, 0, {}},     {7, 0, {}},     {8, 0, is_f64 ? std::vector<int64_t>{bits(std::nan("")), bits(0.0)}
                                                              : std::vector<int64_t>{width_min(w), 3, -2}},
                {0, is_f64 ? bits(std::nan("")) : width_max(w), {}},
            };
            auto lane = rig.buffer(narrow(cells, width));
            auto vbits = rig.buffer(bitmap(valid));
            auto mask = rig.filled(n, 7);
            for (size_t t = 0; t < terms.size(); ++t) {
                SCOPED_TRACE("width " + std::to_string(w) + " n " + std::to_string(n) + " term " + std::to_string(t));
                // Written over a stale mask, then AND-ed onto a random one.
                for (uint32_t first : {1u, 0u}) {
                    auto* raw = static_cast<uint8_t*>(mask->contents());
                    // With first set, the old 7s must be overwritten, not combined. Otherwise the
                    // mask holds random 0s and 1s, as an earlier term would have left it.
                    for (uint32_t i = 0; i < n; ++i) raw[i] = first ? 7 : rng() % 2;
                    // The kernel changes the mask in place, so the values it starts from are
                    // copied for the check.
                    auto before = read<uint8_t>(mask, n);
                    rig.run(Call("gbx_mask_i64", blocks_of(n)).buf(0, lane).buf(1, vbits).u32(2, 1).u32(3, null_from)
                                .u32(4, n).u32(5, is_f64).u32(6, terms[t].op).i64(7, terms[t].value)
                                .buf(8, rig.buffer(terms[t].in)).u32(9, static_cast<uint32_t>(terms[t].in.size()))
                                .u32(10, first).buf(11, mask).u32(12, width));
                    auto got = read<uint8_t>(mask, n);
                    for (uint32_t i = 0; i < n; ++i) {
                        bool pass = host_term(terms[t], valid[i] && i < null_from, cells[i], is_f64);
                        // The comparison is with 0 or 1 exactly: a passing row must hold 1, and
                        // some other non-zero byte would fail.
                        ASSERT_EQ(got[i], first ? pass : (pass && before[i])) << "row " << i << (first ? " alone" : " and-ed");
                    }
                }
            }
        }
    }
}

TEST(GroupByKernels, SelectionCountsAndCompactsSurvivingPositionsInOrder) {
    KernelRig rig;
    std::mt19937_64 rng(12);
    struct Case {
        uint32_t rows, koff, n;
        unsigned kw;
    };
    // Ranges of one position, just under, exactly and just over a block of 256, plus a long one.
    // In the third the range ends with the table, since 44 + 256 = 300.
    for (const Case& c : {Case{1, 0, 1, 8}, Case{255, 0, 255, 1}, Case{300, 44, 256, 2}, Case{1000, 500, 257, 4},
                          Case{5000, 13, 4900, 8}}) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " n " + std::to_string(c.n));
        Sorted s = make_sorted(c.rows, c.kw, 8, false, c.rows);
        std::vector<uint8_t> row_mask(c.rows), pos_mask(c.n);
        for (auto& m : row_mask) m = rng() % 4 == 0 ? 2 : rng() % 2;  // any non-zero byte passes
        // Byte values are carried over unchanged, so a 2 has to pass in the position-indexed mask
        // as well.
        for (uint32_t j = 0; j < c.n; ++j) pos_mask[j] = row_mask[s.perm[c.koff + j]];
        auto keys = rig.buffer(narrow(s.keys, c.kw));
        auto perm = rig.buffer(s.perm);
        uint64_t blocks = blocks_of(c.n);
        auto counts = rig.zeros(blocks * 4);
        rig.run(Call("gbx_sel_counts_i64", blocks).buf(0, perm, c.koff * 4).buf(1, rig.buffer(row_mask)).u32(2, c.n)
                    .buf(3, counts).tg(32));
        uint32_t survivors = 0;
        auto offsets = exclusive_scan(read<uint32_t>(counts, blocks), &survivors);
        std::vector<int64_t> want_keys;
        std::vector<uint32_t> want_perm;
        for (uint32_t j = 0; j < c.n; ++j)
            if (pos_mask[j]) want_keys.push_back(s.keys[c.koff + j]), want_perm.push_back(s.perm[c.koff + j]);
        ASSERT_EQ(survivors, want_keys.size());
        // The counts came from the row mask, and the same offsets serve both forms because
        // pos_mask selects the same positions.
        for (uint32_t sorted : {0u, 1u}) {
            auto ckeys = rig.zeros(survivors * c.kw), cperm = rig.zeros(survivors * 4);
            rig.run(Call("gbx_sel_compact_i64", blocks).buf(0, keys).buf(1, perm, c.koff * 4)
                        .buf(2, rig.buffer(sorted ? pos_mask : row_mask)).u32(3, c.n).buf(4, rig.buffer(offsets))
                        .buf(5, ckeys).buf(6, cperm).u32(7, c.kw).u32(8, c.koff).u32(9, sorted).tg(32));
            // Keys are copied at their stored width, so raw bytes are compared: 100 survivors with
            // 2-byte keys make 200 bytes.
            EXPECT_EQ(read<unsigned char>(ckeys, survivors * c.kw), narrow(want_keys, c.kw));
            // The compacted permutation still holds table rows, not range positions, so later
            // steps can read payloads through it.
            EXPECT_EQ(read<uint32_t>(cperm, survivors), want_perm);
        }
    }
}

// A lane of the global aggregate's table, with its host copy.
struct Lane {
    std::vector<int64_t> cells;
    std::vector<bool> valid;  // empty: no bitmap
    // idx_slot names the lane whose cells are row numbers into this one; 0xffffffff means the lane
    // is read directly by row. Such a lane has as many cells as its target column, not one per
    // table row.
    uint32_t width = 8, is_f64 = 0, idx_slot = 0xffffffffu;
};

TEST(GroupByKernels, GlobalMaskedAggregateFoldsSurvivingRowsPerPayload) {
    KernelRig rig;
    for (uint32_t n : {1u, 255u, 257u, 3000u}) {
        SCOPED_TRACE("rows " + std::to_string(n));
        std::mt19937_64 rng(n);
        // 0 int at 2 bytes with NULLs, 1 doubles, 2 an index into lane 3's
        // column (1 byte, with NULL cells), 3 that column read through it
        // (8 bytes, NULLs), 4 a payload at 4 bytes without a bitmap, 5 a
        // payload near INT64_MAX whose sum carries.
        std::vector<Lane> lanes(6);
        // Index cells run from 0 to 96, which fits in a signed byte, the width lane 2 is stored
        // at.
        uint32_t target_rows = 97;
        for (uint32_t i = 0; i < n; ++i) {
            lanes[0].cells.push_back(static_cast<int64_t>(rng() % 11) - 5);
            lanes[0].valid.push_back(rng() % 6 != 0);
            lanes[1].cells.push_back(bits(i % 13 == 0 ? std::nan("") : (static_cast<double>(rng() % 7) - 3) / 2));
            lanes[2].cells.push_back(rng() % target_rows);
            lanes[2].valid.push_back(rng() % 8 != 0);
            lanes[4].cells.push_back(static_cast<int32_t>(rng()));
            // Three such values already push the exact sum past 2^64, so a few surviving rows are
            // enough to need the high word.
            lanes[5].cells.push_back(INT64_MAX - static_cast<int64_t>(rng() % 5));
        }
        for (uint32_t r = 0; r < target_rows; ++r) {
            lanes[3].cells.push_back(static_cast<int64_t>(rng() % 100) - 50);
            lanes[3].valid.push_back(rng() % 4 != 0);
        }
        lanes[0].width = 2, lanes[1].is_f64 = 1, lanes[2].width = 1, lanes[3].idx_slot = 2, lanes[4].width = 4;
        const std::vector<Lane>& all = lanes;

        // One term of the program. list_off and n_list cut its IN list out of the shared in_list:
        // offset 1 with length 3 gives 0, 2 and 7.
        struct Pred {
            uint32_t lane, op, list_off, n_list;
            int64_t value;
        };
        std::vector<int64_t> in_list = {-3, 0, 2, 7};
        std::vector<Pred> prog = {{0, 5, 0, 0, -3},  // lane 0 >= -3
                                  {1, 1, 0, 0, bits(0.5)},  // doubles <> 0.5 (NaN passes)
                                  {3, 8, 1, 3, 0}};  // through the index: IN (0, 2, 7)
        // Payload number to lane. Lane 3 is both filtered on and aggregated through its index, and
        // lane 0 is read at 2 bytes with NULLs.
        std::vector<uint32_t> slots = {3, 4, 5, 0};

        // Returns false for NULL. For an indexed lane a NULL index makes the cell NULL, and the
        // lane's own bitmap is tested at the target row: if lane 2 holds 42 at row 10, lane 3 is
        // read and checked at 42.
        auto cell = [&](uint32_t l, uint32_t row, int64_t* out) {
            uint32_t r = row;
            if (all[l].idx_slot != 0xffffffffu) {
                const Lane& ix = all[all[l].idx_slot];
                if (!ix.valid.empty() && !ix.valid[row]) return false;
                r = static_cast<uint32_t>(ix.cells[row]);
            }
            if (!all[l].valid.empty() && !all[l].valid[r]) return false;
            *out = all[l].cells[r];
            return true;
        };
        const uint32_t pays = static_cast<uint32_t>(slots.size());
        int64_t want_cstar = 0;
        std::vector<Wide> sums(pays);
        // A payload with no values keeps these starting extremes, and the device's partials are
        // expected to do the same, not to report 0 as the grouped reduce does.
        std::vector<int64_t> cnt(pays, 0), mn(pays, INT64_MAX), mx(pays, INT64_MIN);
        for (uint32_t row = 0; row < n; ++row) {
            bool pass = true;
            for (const Pred& p : prog) {
                int64_t v = 0;
                bool valid = cell(p.lane, row, &v);
                Term t{p.op, p.value, std::vector<int64_t>(in_list.begin() + p.list_off,
                                                          in_list.begin() + p.list_off + p.n_list)};
                pass = pass && host_term(t, valid, v, all[p.lane].is_f64);
            }
            if (!pass) continue;
            // Counts the row once, before the payloads are looked at, so NULL payloads lower cnt
            // but not cstar.
            ++want_cstar;
            for (uint32_t p = 0; p < pays; ++p) {
                int64_t v;
                if (!cell(slots[p], row, &v)) continue;
                sums[p].add(v), ++cnt[p], mn[p] = std::min(mn[p], v), mx[p] = std::max(mx[p], v);
            }
        }

        // At most three threadgroups. For 3,000 rows that is fewer than the blocks of 256, so a
        // group has to handle several blocks, and the partials are folded on the host.
        const uint32_t groups = static_cast<uint32_t>(std::min<uint64_t>(blocks_of(n), 3));
        // Each group writes the surviving row count, then five words per payload: with 4 payloads,
        // 21 words.
        const uint32_t stride = 1 + 5 * pays;
        auto partials = rig.zeros(groups * stride * 8);
        Call call("gagg_masked_i64", groups);
        std::vector<uint32_t> meta;
        // The kernel has 12 lane slots, each with a cell buffer at 2 * l and a bitmap at 2 * l +
        // 1, which fills bindings 0 to 23. Slots past the table get small zeroed buffers and meta
        // words that say no bitmap and no index.
        for (uint32_t l = 0; l < 12; ++l) {
            if (l < all.size()) {
                call.buf(2 * l, rig.buffer(narrow(all[l].cells, all[l].width)))
                    .buf(2 * l + 1, rig.buffer(all[l].valid.empty() ? std::vector<uint64_t>{} : bitmap(all[l].valid)));
                // Four words per lane: width, whether it has a bitmap, whether it holds doubles,
                // and the index lane.
                meta.insert(meta.end(), {all[l].width, !all[l].valid.empty(), all[l].is_f64, all[l].idx_slot});
            } else {
                call.buf(2 * l, rig.zeros(8)).buf(2 * l + 1, rig.zeros(8));
                meta.insert(meta.end(), {8u, 0u, 0u, 0xffffffffu});
            }
        }
        // Each term is packed into 24 bytes: four 32-bit words, then the 8-byte value at offset
        // 16.
        std::vector<unsigned char> prog_bytes(prog.size() * 24);
        for (size_t t = 0; t < prog.size(); ++t) {
            uint32_t head[4] = {prog[t].lane, prog[t].op, prog[t].list_off, prog[t].n_list};
            std::memcpy(&prog_bytes[24 * t], head, 16);
            std::memcpy(&prog_bytes[24 * t + 16], &prog[t].value, 8);
        }
        uint32_t u[4] = {n, static_cast<uint32_t>(prog.size()), pays, 1};
        call.buf(24, rig.buffer(meta)).buf(25, rig.buffer(prog_bytes)).buf(26, rig.buffer(in_list))
            .buf(27, rig.buffer(slots)).val(28, std::array<uint32_t, 4>{u[0], u[1], u[2], u[3]}).buf(29, partials)
            .tg(4096);
        rig.run(call);

        auto got = read<int64_t>(partials, groups * stride);
        int64_t cstar = 0;
        for (uint32_t g = 0; g < groups; ++g) cstar += got[g * stride];
        EXPECT_EQ(cstar, want_cstar);
        for (uint32_t p = 0; p < pays; ++p) {
            // The partials are joined in 128 bits so that a carry out of the low words reaches the
            // high one; adding the two columns separately would lose it.
            __int128 sum = 0;
            int64_t c = 0, lo_v = INT64_MAX, hi_v = INT64_MIN;
            for (uint32_t g = 0; g < groups; ++g) {
                // The five words are low sum, high sum, cnt, mn and mx. Payload 2 of group 1
                // starts at word 21 + 1 + 10 = 32.
                const int64_t* b = &got[g * stride + 1 + 5 * p];
                sum += static_cast<__int128>(b[1]) << 64 | static_cast<uint64_t>(b[0]);
                c += b[2], lo_v = std::min(lo_v, b[3]), hi_v = std::max(hi_v, b[4]);
            }
            // Both halves are checked against the host's 128-bit sum, since lane 5 is there to
            // make the high one matter.
            EXPECT_EQ(static_cast<uint64_t>(sum), sums[p].lo) << "payload " << p;
            EXPECT_EQ(static_cast<int64_t>(sum >> 64), sums[p].hi) << "payload " << p;
            EXPECT_EQ(c, cnt[p]) << "payload " << p;
            EXPECT_EQ(lo_v, mn[p]) << "payload " << p;
            EXPECT_EQ(hi_v, mx[p]) << "payload " << p;
        }
    }
}

} // namespace
} // namespace kernel_test
