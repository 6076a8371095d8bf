// Join kernels against plain loops: the probe of a sorted build side (sum,
// multiplier, lookup), the probe / position / gather stages of a join on a
// unique build key, and reads through index vectors.

#include <algorithm>
#include <map>

#include "backends/metal/kernels/kernel_rig.hpp"

namespace kernel_test {
namespace {

// Turns a row's match count into the weight that row carries. For m = 3, kinds 0 to 3 give 3, 3, 1
// and 0; for m = 0 they give 0, 1, 0 and 1, so kinds 1 and 3 still count a row without a match.
uint64_t multiplier(uint32_t kind, uint64_t m) {
    switch (kind) {
    case 1: return std::max<uint64_t>(m, 1);
    case 2: return m != 0;
    case 3: return m == 0;
    default: return m;
    }
}

struct ProbeCase {
    // Row counts of the two sides, then the byte widths of the probe, payload and build lanes. The
    // widths are independent, so the two key lanes can be stored at different sizes.
    uint32_t n_probe, n_build, pw, vw, bw;
};

// Probe keys drawn partly from the build's keys, with duplicate build keys
// and keys outside the build range, at the extremes of their widths.
struct ProbeData {
    std::vector<int64_t> probe, payload, build;
    ProbeData(const ProbeCase& c, uint32_t seed) {
        std::mt19937_64 rng(seed);
        // Keys come from the overlap of both key widths. A key outside it would change when
        // narrowed, and the plain loop would then compare other values than the kernel.
        int64_t kmin = std::max(width_min(c.pw), width_min(c.bw));
        int64_t kmax = std::min(width_max(c.pw), width_max(c.bw));
        // At most 81 distinct values, so random probes often hit, and a build side of 300 rows
        // must repeat keys.
        std::uniform_int_distribution<int64_t> key(std::max<int64_t>(kmin, -40), std::min<int64_t>(kmax, 40));
        // Rows 3, 10, 17 and so on hold the largest shared key, giving a run of duplicates at the
        // end of the sorted lane. A one-row build side gets none.
        for (uint32_t i = 0; i < c.n_build; ++i) build.push_back(i % 7 == 3 ? kmax : key(rng));
        std::sort(build.begin(), build.end());
        std::uniform_int_distribution<int64_t> val(width_min(c.vw), width_max(c.vw));
        for (uint32_t i = 0; i < c.n_probe; ++i) {
            // The first test wins, so row 55 gets kmin although 11 divides it too. kmin lies below
            // the random range and is not put into the build side, so these rows probe before the
            // first build key.
            probe.push_back(i % 5 == 0 ? kmin : i % 11 == 0 ? kmax : key(rng));
            payload.push_back(val(rng));
        }
    }
    // Returns how many build rows equal probe key i and sets *first to where they start; build
    // must be sorted. Without a match, *first is the insertion point: for build {2, 5, 5, 9}, key
    // 5 gives first 1 and count 2, key 6 gives first 3 and count 0, and key 10 gives first 4, one
    // past the end.
    uint32_t matches(size_t i, uint32_t* first) const {
        auto lo = std::lower_bound(build.begin(), build.end(), probe[i]);
        auto hi = std::upper_bound(build.begin(), build.end(), probe[i]);
        *first = static_cast<uint32_t>(lo - build.begin());
        return static_cast<uint32_t>(hi - lo);
    }
};

// Sizes sit just below, at and just above 256 rows, with single-row sides and larger inputs beside
// them.
const ProbeCase kProbeCases[] = {
    {1, 1, 8, 8, 8},       {255, 40, 1, 2, 1},   {256, 300, 2, 4, 1},
    {257, 257, 4, 8, 2},   {3000, 500, 8, 1, 4}, {1100, 1, 1, 8, 8},
};

TEST(JoinKernels, SortedBuildProbesMatchAPlainLoopForEveryKindAndWidth) {
    KernelRig rig;
    uint32_t seed = 1;
    for (const ProbeCase& c : kProbeCases) {
        ProbeData d(c, seed++);
        auto probe = rig.buffer(narrow(d.probe, c.pw));
        auto payload = rig.buffer(narrow(d.payload, c.vw));
        auto build = rig.buffer(narrow(d.build, c.bw));
        // Fewer threadgroups than rows: every kernel here strides over the grid.
        const uint64_t groups = std::max<uint64_t>(1, blocks_of(c.n_probe) / 2);
        for (uint32_t kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE("n_probe " + std::to_string(c.n_probe) + " kind " + std::to_string(kind));
            // Sums are kept unsigned because full-width 8-byte payloads can overflow. Arithmetic
            // then wraps modulo 2^64: a payload of -3 with multiplier 2 adds 2^64 - 6, the same
            // bits as subtracting 6.
            uint64_t want_sum = 0, want_matched = 0;
            std::vector<uint32_t> want_mult;
            for (size_t i = 0; i < d.probe.size(); ++i) {
                uint32_t first;
                uint64_t m = multiplier(kind, d.matches(i, &first));
                want_mult.push_back(static_cast<uint32_t>(m));
                want_sum += m * static_cast<uint64_t>(d.payload[i]);
                want_matched += m;
            }
            auto partials = rig.zeros(4096 * 16);
            auto result = rig.zeros(32);
            // The second call folds the partials the first one writes, so the order matters and
            // both must be given the same group count.
            rig.run({Call("join_sum_i64", groups)
                         .buf(0, probe).buf(1, payload).buf(2, build).buf(3, partials)
                         .u32(4, c.n_probe).u32(5, c.n_build).u32(6, kind)
                         .u32(7, c.pw).u32(8, c.vw).u32(9, c.bw).tg(4096),
                     Call("join_sum_partials_i64", 1)
                         .buf(0, partials).buf(1, result).u32(2, static_cast<uint32_t>(groups)).tg(4096)});
            // The result holds the weighted sum first and the total of the multipliers second. For
            // kinds 1 and 3 that second value includes rows with no match.
            auto got = read<uint64_t>(result, 2);
            EXPECT_EQ(got[0], want_sum);
            EXPECT_EQ(got[1], want_matched);

            auto mult = rig.zeros(c.n_probe * 4);
            rig.run(Call("join_mult_i64", groups)
                        .buf(0, probe).buf(1, build).buf(2, mult)
                        .u32(3, c.n_probe).u32(4, c.n_build).u32(5, kind).u32(6, c.pw).u32(7, c.bw));
            EXPECT_EQ(read<uint32_t>(mult, c.n_probe), want_mult);
        }
        // The lookup takes no kind, so it is checked once per case. First positions are compared
        // for unmatched rows too, which holds the kernel to the same insertion point as matches().
        std::vector<uint32_t> want_counts, want_firsts;
        for (size_t i = 0; i < d.probe.size(); ++i) {
            uint32_t first;
            want_counts.push_back(d.matches(i, &first));
            want_firsts.push_back(first);
        }
        auto counts = rig.zeros(c.n_probe * 4), firsts = rig.zeros(c.n_probe * 4);
        rig.run(Call("join_lookup_i64", groups)
                    .buf(0, probe).buf(1, build).buf(2, counts).buf(3, firsts)
                    .u32(4, c.n_probe).u32(5, c.n_build).u32(6, c.pw).u32(7, c.bw));
        EXPECT_EQ(read<uint32_t>(counts, c.n_probe), want_counts);
        EXPECT_EQ(read<uint32_t>(firsts, c.n_probe), want_firsts);
    }
}

TEST(JoinKernels, UniquenessCheckFlagsOnlyAdjacentEqualKeys) {
    KernelRig rig;
    struct Case {
        std::vector<int64_t> keys;
        unsigned w;
        uint32_t flag;
    };
    std::vector<int64_t> distinct_257(257), dup_at_block_edge(600);
    // Runs from -128 to 128; the last value does not fit one signed byte, so this case is stored
    // at two.
    for (int i = 0; i < 257; ++i) distinct_257[i] = i - 128;
    for (int i = 0; i < 600; ++i) dup_at_block_edge[i] = 2 * i;
    // Makes rows 255 and 256 the single equal pair (510, 510, then 514). The lane stays sorted,
    // and the pair is found only if the comparison reaches across row 256.
    dup_at_block_edge[256] = dup_at_block_edge[255];
    const Case cases[] = {
        {{5}, 8, 0}, {distinct_257, 2, 0}, {dup_at_block_edge, 4, 1}, {{-1, 0, 0}, 1, 1}, {{-1, 255}, 1, 1},
    };
    for (const Case& c : cases) {
        // 255 stored at one byte reads back as -1: the kernel sees what the lane holds.
        auto flag = rig.zeros(4);
        uint32_t nb = static_cast<uint32_t>(c.keys.size());
        rig.run(Call("jm_unique_i64", blocks_of(nb)).buf(0, rig.buffer(narrow(c.keys, c.w))).u32(1, nb)
                    .buf(2, flag).u32(3, c.w));
        EXPECT_EQ(read<uint32_t>(flag, 1)[0], c.flag) << "keys " << c.keys.size();
    }
}

// An optional index binding of four slots (lane, validity, mode, width).
struct Index {
    std::vector<int64_t> cells;
    std::vector<bool> valid;
    unsigned w = 8;
    // Mode 0 means no index, 1 an index without NULLs, 2 an index with a validity bitmap. Empty
    // cells win: the mode is then 0 whatever valid holds.
    uint32_t mode() const { return cells.empty() ? 0 : valid.empty() ? 1 : 2; }
    // The row read through the index, or none for a NULL cell.
    std::optional<uint32_t> row(uint32_t r) const {
        // Without an index, row r reads itself.
        if (cells.empty()) return r;
        if (!valid.empty() && !valid[r]) return std::nullopt;
        return static_cast<uint32_t>(cells[r]);
    }
    // Fills slots first to first + 3 even when there is no index, using empty buffers, mode 0 and
    // width 8, so a call has the same slot layout in each mode.
    void bind(KernelRig& rig, Call& call, uint32_t first) const {
        call.buf(first, rig.buffer(cells.empty() ? std::vector<unsigned char>{} : narrow(cells, w)))
            .buf(first + 1, rig.buffer(valid.empty() ? std::vector<uint64_t>{} : bitmap(valid)))
            .u32(first + 2, mode())
            .u32(first + 3, cells.empty() ? 8 : w);
    }
};

// Clears about one in null_one_in entries. The divisor must not be zero, and 1 would make all rows
// NULL.
std::vector<bool> random_valid(size_t n, std::mt19937_64& rng, int null_one_in) {
    std::vector<bool> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = rng() % null_one_in != 0;
    return v;
}

// The whole probe of a join on a unique build key: classes, block counts,
// positions, gathered lanes and row vectors, with NULL probe keys, NULL key
// lanes on either side, a NULL suffix and index vectors in front of the probe
// key, the key lane and an output lane.
TEST(JoinKernels, ProbeClassesPositionsAndGathersMatchAPlainLoop) {
    // n counts output candidates on the probe side and nb is the number of build keys asked for.
    // key_from_build picks the side that owns the key lane. Lane rows at or past null_from are
    // NULL in both the probe and key lanes; 0xffffffff turns that suffix off.
    struct Case {
        uint32_t n, nb;
        unsigned pw, bw;
        bool key_from_build, probe_index, key_index;
        uint32_t null_from;
    };
    const Case cases[] = {
        {1, 1, 8, 8, true, false, false, 0xffffffffu},  {255, 100, 1, 1, true, false, false, 0xffffffffu},
        {256, 300, 2, 2, false, false, false, 200},     {257, 50, 4, 1, true, true, true, 0xffffffffu},
        {1500, 700, 2, 4, false, true, true, 0xffffffffu},
    };
    KernelRig rig;
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " nb " + std::to_string(c.nb));
        std::mt19937_64 rng(seed++);
        // The key range is cut to what the build width can hold. At one byte with nb = 100 it runs
        // from -100 to 127, not up to 300.
        int64_t top = std::min<int64_t>(width_max(c.bw), 3 * c.nb);
        int64_t bottom = std::max<int64_t>(width_min(c.bw), -int64_t{c.nb});
        std::vector<int64_t> build_sorted;  // unique keys
        // Steps of 1 or 2 keep the keys sorted and unique while leaving gaps for probes to miss.
        for (int64_t k = bottom; build_sorted.size() < c.nb && k <= top; k += 1 + rng() % 2)
            build_sorted.push_back(k);
        // Taken from the vector because the loop above may also end by passing top.
        uint32_t nb = static_cast<uint32_t>(build_sorted.size());
        // Maps a position in the sorted keys to a build row. The shuffle makes the two differ, so
        // returning the sorted position in place of the build row would show up.
        std::vector<uint32_t> perm(nb);
        for (uint32_t i = 0; i < nb; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);

        // The probe key lane has probe_rows rows; an index maps n rows onto it.
        uint32_t probe_rows = c.probe_index ? c.n / 2 + 1 : c.n;
        std::vector<int64_t> probe;
        // Reaches one past each end of the key range so some probes fall outside it. The clamp
        // then keeps them within the probe width: 128 becomes 127 at one byte.
        std::uniform_int_distribution<int64_t> key(bottom - 1, top + 1);
        for (uint32_t i = 0; i < probe_rows; ++i)
            probe.push_back(std::clamp(key(rng), width_min(c.pw), width_max(c.pw)));
        std::vector<bool> probe_valid = random_valid(probe_rows, rng, 9);
        Index pix;
        if (c.probe_index) {
            pix.w = 2;
            for (uint32_t i = 0; i < c.n; ++i) pix.cells.push_back(rng() % probe_rows);
            pix.valid = random_valid(c.n, rng, 7);
        }
        uint32_t key_side_rows = c.key_from_build ? nb : c.n;
        // With an index, the lane is three rows longer than its side, so lane rows and side rows
        // are not interchangeable.
        uint32_t key_rows = c.key_index ? key_side_rows + 3 : key_side_rows;
        std::vector<bool> key_valid = random_valid(key_rows, rng, 5);
        Index kix;
        if (c.key_index) {
            kix.w = 4;
            for (uint32_t i = 0; i < key_side_rows; ++i) kix.cells.push_back(rng() % key_rows);
            kix.valid = random_valid(key_side_rows, rng, 6);
        }

        // The defaults describe a row with no match: class 0 and an all-ones match. Rows that
        // leave the loop early keep both.
        std::vector<uint32_t> want_match(c.n, 0xffffffffu);
        std::vector<uint8_t> want_class(c.n, 0);
        for (uint32_t g = 0; g < c.n; ++g) {
            auto prow = pix.row(g);
            // A probe is NULL through its index cell, its validity bit or the suffix. The last two
            // are tested on the lane row, not on g.
            if (!prow || !probe_valid[*prow] || *prow >= c.null_from) continue;
            auto it = std::lower_bound(build_sorted.begin(), build_sorted.end(), probe[*prow]);
            if (it == build_sorted.end() || *it != probe[*prow]) continue;
            // Stored before the key lane is looked at, so a class 2 row still carries its build
            // row.
            want_match[g] = perm[it - build_sorted.begin()];
            auto krow = kix.row(c.key_from_build ? want_match[g] : g);
            // Class 1 is a match whose key lane value is present, class 2 a match whose key is
            // NULL. A NULL index cell also gives class 2.
            want_class[g] = krow && key_valid[*krow] && *krow < c.null_from ? 1 : 2;
        }

        auto match = rig.zeros(c.n * 4), cls = rig.zeros(c.n);
        Call probe_call("jm_probe_i64", blocks_of(c.n));
        probe_call.buf(0, rig.buffer(narrow(probe, c.pw))).buf(1, rig.buffer(bitmap(probe_valid))).u32(2, 1)
            .u32(3, c.null_from).u32(4, c.n).buf(5, rig.buffer(narrow(build_sorted, c.bw))).buf(6, rig.buffer(perm))
            .u32(7, nb).buf(8, rig.buffer(bitmap(key_valid))).u32(9, 1).u32(10, c.null_from)
            .u32(11, c.key_from_build).buf(12, match).buf(13, cls).u32(14, c.pw).u32(15, c.bw);
        pix.bind(rig, probe_call, 16);
        kix.bind(rig, probe_call, 20);
        uint64_t blocks = blocks_of(c.n);
        auto counts1 = rig.zeros(blocks * 4), counts2 = rig.zeros(blocks * 4);
        // jm_counts reads the classes that the probe writes, so it has to follow it in the run.
        rig.run({probe_call, Call("jm_counts", blocks).buf(0, cls).u32(1, c.n).buf(2, counts1).buf(3, counts2).tg(64)});
        // These stop the test on a mismatch because the later stages take match and cls as their
        // input.
        ASSERT_EQ(read<uint32_t>(match, c.n), want_match);
        ASSERT_EQ(read<uint8_t>(cls, c.n), want_class);

        uint32_t n1 = 0, n2 = 0;
        // Turns counts per block into starting offsets, with the total in the last argument:
        // counts {3, 0, 2} give offsets {0, 3, 3} and total 5.
        auto off1 = exclusive_scan(read<uint32_t>(counts1, blocks), &n1);
        auto off2 = exclusive_scan(read<uint32_t>(counts2, blocks), &n2);
        std::vector<uint32_t> want_pos(c.n, 0xffffffffu), kept;  // kept: rows in output order
        // Class 1 rows come first in row order, class 2 rows after them. Classes 1, 2, 0, 1 give
        // positions 0, 2, none, 1 and kept = {0, 3, 1}. The position is read before the push, so
        // it is the row's own slot.
        for (uint32_t g = 0; g < c.n; ++g)
            if (want_class[g] == 1) want_pos[g] = static_cast<uint32_t>(kept.size()), kept.push_back(g);
        ASSERT_EQ(n1, kept.size());
        for (uint32_t g = 0; g < c.n; ++g)
            if (want_class[g] == 2) want_pos[g] = static_cast<uint32_t>(kept.size()), kept.push_back(g);
        ASSERT_EQ(n1 + n2, kept.size());
        uint32_t q = n1 + n2;

        auto pos = rig.zeros(c.n * 4);
        // off2 is scanned from zero on its own, so n1 is passed along to place class 2 rows behind
        // the class 1 rows.
        rig.run(Call("jm_pos", blocks).buf(0, cls).u32(1, c.n).buf(2, rig.buffer(off1)).buf(3, rig.buffer(off2))
                    .u32(4, n1).buf(5, pos).tg(64));
        ASSERT_EQ(read<uint32_t>(pos, c.n), want_pos);

        // One output lane from each side at different widths, the build one
        // read through an index of its own.
        for (int from_build = 0; from_build < 2; ++from_build) {
            unsigned w = from_build ? 2 : 8;
            uint32_t side_rows = from_build ? nb : c.n;
            Index lix;
            uint32_t src_rows = side_rows;
            if (from_build) {
                lix.w = 1;
                // At most 100 source rows keeps the index cells within one signed byte.
                src_rows = std::min<uint32_t>(side_rows, 100);
                for (uint32_t i = 0; i < side_rows; ++i) lix.cells.push_back(rng() % src_rows);
                lix.valid = random_valid(side_rows, rng, 8);
            }
            std::vector<int64_t> src(src_rows);
            // The arithmetic shift leaves a signed value that fits w bytes; at w = 2 it moves by
            // 48 and keeps the top 16 bits.
            for (auto& v : src) v = static_cast<int64_t>(rng()) >> (64 - 8 * w);
            std::vector<bool> src_valid = random_valid(src_rows, rng, 4);
            auto out = rig.zeros(std::max<uint64_t>(q * w, 16));
            // Starts with all bits set, so a NULL output row passes only if the kernel clears its
            // bit. The minimum size keeps the buffer non-empty when nothing matched.
            auto out_valid = rig.filled(std::max<uint64_t>((q + 63) / 64 * 8, 8), 0xff);
            Call gather("jm_gather", blocks);
            gather.buf(0, rig.buffer(narrow(src, w))).buf(1, rig.buffer(bitmap(src_valid))).u32(2, 1)
                .u32(3, 0xffffffffu).u32(4, from_build).buf(5, match).buf(6, cls).buf(7, pos).u32(8, c.n)
                .buf(9, out).buf(10, out_valid).u32(11, w);
            lix.bind(rig, gather, 12);
            rig.run(gather);
            auto got = read<unsigned char>(out, q * w);
            auto got_valid = read<uint64_t>(out_valid, (q + 63) / 64);
            for (uint32_t d = 0; d < q; ++d) {
                uint32_t g = kept[d];
                // Output row d comes from probe row kept[d]; the build lane is entered through
                // that row's match, the probe lane through the row itself.
                auto row = lix.row(from_build ? want_match[g] : g);
                bool valid = row && src_valid[*row];
                int64_t value = 0;
                std::memcpy(&value, &got[d * w], w);
                // Sign-extends the w bytes just copied: at w = 2, 0xfffe becomes -2.
                value = (value << (64 - 8 * w)) >> (64 - 8 * w);
                ASSERT_EQ(bit(got_valid, d), valid) << "side " << from_build << " output row " << d;
                // A NULL row must hold zero in the value lane as well as a cleared bit.
                ASSERT_EQ(value, valid ? src[*row] : 0) << "side " << from_build << " output row " << d;
            }
        }

        auto probe_out = rig.zeros(q * 2), build_out = rig.zeros(q * 4);
        // The two row vectors are written at different widths, 2 bytes for probe rows and 4 for
        // build rows.
        rig.run(Call("jm_rows", blocks).buf(0, cls).buf(1, match).buf(2, pos).u32(3, c.n).buf(4, probe_out)
                    .buf(5, build_out).u32(6, 2).u32(7, 4));
        auto got_probe = read<int16_t>(probe_out, q);
        auto got_build = read<uint32_t>(build_out, q);
        for (uint32_t d = 0; d < q; ++d) {
            // Goes through uint16_t so that a row number with its top bit set would not be
            // sign-extended.
            ASSERT_EQ(static_cast<uint32_t>(static_cast<uint16_t>(got_probe[d])), kept[d]);
            ASSERT_EQ(got_build[d], want_match[kept[d]]);
        }
    }
}

TEST(JoinKernels, IndexGatherReadsThroughTheIndexAndNullsItsNullCells) {
    KernelRig rig;
    std::mt19937_64 rng(77);
    struct Case {
        uint32_t n, src_rows;
        unsigned w, iw;
        bool index_valid, src_valid;
    };
    // Each index width can hold the largest row number of its source, such as 4 bytes for 70000
    // rows. The last case reads 5 rows 1000 times, so cells repeat heavily.
    const Case cases[] = {{1, 1, 8, 1, false, false}, {255, 10, 1, 1, true, true}, {256, 300, 2, 2, true, false},
                          {257, 70000, 4, 4, false, true}, {1000, 5, 8, 8, true, true}};
    for (const Case& c : cases) {
        Index ix;
        ix.w = c.iw;
        for (uint32_t i = 0; i < c.n; ++i) ix.cells.push_back(rng() % c.src_rows);
        if (c.index_valid) ix.valid = random_valid(c.n, rng, 5);
        std::vector<int64_t> src(c.src_rows);
        for (auto& v : src) v = static_cast<int64_t>(rng()) >> (64 - 8 * c.w);
        // Without source validity the bitmap is all ones and the flag in slot 2 is 0, so the
        // expected rows need no separate path.
        std::vector<bool> valid = c.src_valid ? random_valid(c.src_rows, rng, 3) : std::vector<bool>(c.src_rows, true);
        auto out = rig.zeros(c.n * c.w);
        auto out_valid = rig.filled((c.n + 63) / 64 * 8, 0xff);
        Call call("ix_gather", blocks_of(c.n));
        call.buf(0, rig.buffer(narrow(src, c.w))).buf(1, rig.buffer(bitmap(valid))).u32(2, c.src_valid);
        ix.bind(rig, call, 3);
        call.u32(7, c.n).buf(8, out).buf(9, out_valid).u32(10, c.w);
        rig.run(call);
        // Rows left NULL keep this zero, and the byte comparison below therefore checks their
        // values too.
        std::vector<int64_t> want(c.n, 0);
        std::vector<bool> want_valid(c.n);
        for (uint32_t i = 0; i < c.n; ++i) {
            auto row = ix.row(i);
            // An empty row ends the test before it is dereferenced. A row is NULL if either its
            // index cell or the source row it points at is NULL.
            want_valid[i] = row && valid[*row];
            if (want_valid[i]) want[i] = src[*row];
        }
        EXPECT_EQ(read<unsigned char>(out, c.n * c.w), narrow(want, c.w)) << "n " << c.n;
        auto got_valid = read<uint64_t>(out_valid, (c.n + 63) / 64);
        // Compares bits up to row n; the unused bits of the last word are not checked.
        for (uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(bit(got_valid, i), want_valid[i]) << "n " << c.n << " row " << i;
    }
}

} // namespace
} // namespace kernel_test
