// The device joins against the CPU backend, bit for bit: weighted sums, row
// lists, materialised lanes and index joins over seeded random resident sets
// (narrow lanes, NULL keys, duplicates, 64-bit extremes, block edges), the
// index vectors, and every message.

#include <bit>
#include <cmath>

#include "backends/cpu/cpu_resident_column.hpp"
#include "core/diagnostics.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

// The last entry is the raw value 7 instead of a named kind, so the backends also have to agree on
// what they do with it.
constexpr JoinKind kKinds[] = {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti,
                               static_cast<JoinKind>(7)};

// Reads a column of either backend into cells, so that device and host results can be compared
// directly. A column that is neither makes the reference cast throw. NULL rows become nullopt
// whatever value is stored under them.
std::vector<Cell> cells_of_column(const ResidentColumn& column) {
    if (const auto* m = tavix::metal::as_metal(column)) return read_back(*m);
    const auto& c = dynamic_cast<const CpuResidentColumn&>(column);
    std::vector<Cell> out;
    for (u64 r = 0; r < c.rows(); ++r) out.push_back(c.valid(r) ? Cell{c.i64_data()[r]} : std::nullopt);
    return out;
}

// The first column must come from the device: the last check dereferences the result of as_metal,
// which is null for a CPU column. Type, row count and NULL count are compared apart from the
// cells, so a wrong count shows even when the cells agree.
void expect_same_column(const ResidentColumn& g, const ResidentColumn& c, const std::string& what) {
    EXPECT_EQ(g.dtype(), c.dtype()) << what;
    EXPECT_EQ(g.rows(), c.rows()) << what;
    EXPECT_EQ(g.null_count(), c.null_count()) << what;
    EXPECT_EQ(cells_of_column(g), cells_of_column(c)) << what;
    // A bitmap only where some row is NULL.
    EXPECT_EQ(tavix::metal::as_metal(g)->validity() != nullptr, g.null_count() != 0) << what;
}

// Cells drawn from [lo, hi], about one in `null_every` NULL (0: none).
std::vector<Cell> random_cells(size_t n, u64 seed, i64 lo, i64 hi, u64 null_every = 0) {
    // The bounds must satisfy lo <= hi, as the distribution requires. With null_every at 0 the
    // second draw is skipped, so the same seed yields a different series of values with and
    // without NULLs.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<i64> any(lo, hi);
    std::vector<Cell> out(n);
    for (auto& c : out) {
        const i64 v = any(rng);
        c = null_every != 0 && rng() % null_every == 0 ? Cell{} : Cell{v};
    }
    return out;
}

// Doubles of many magnitudes, so that the order of the additions shows.
std::vector<Cell> random_doubles(size_t n, u64 seed) {
    // A whole number up to one million either way is scaled by 2^-30 to 2^29. The largest
    // magnitude is about 5.4e14, where neighbouring doubles lie 0.0625 apart, so adding 2^-30 to
    // it is lost. Summing in another order can therefore change the last bits.
    std::mt19937_64 rng(seed);
    std::vector<Cell> out(n);
    for (auto& c : out) {
        const double v = std::ldexp(static_cast<double>(static_cast<i64>(rng() % 2000001) - 1000000), int(rng() % 60) - 30);
        c = std::bit_cast<i64>(v);
    }
    return out;
}

class MetalJoins : public MetalFixture {
protected:
    // The same cells held once by each backend. The tests pass the gpu half to the device calls
    // and the cpu half to the reference calls.
    struct Both {
        Aggregator::ColumnPtr gpu, cpu;
    };
    // One lane on both backends through the exact upload: narrow on the device.
    // (A DOUBLE lane rides behind an I64 key lane, as the upload wants.)
    static Both both(const std::vector<Cell>& cells, Dtype dtype = Dtype::I64) {
        return {upload(gpu(), cells, dtype), upload(cpu(), cells, dtype)};
    }
    static Aggregator::ColumnPtr on_gpu(const std::vector<Cell>& cells, Dtype dtype = Dtype::I64) {
        return upload(gpu(), cells, dtype);
    }

private:
    // An integer lane is uploaded alone. Any other type gets a key lane of zeros with the same
    // number of rows in front, and element 1 is taken out of the result while the key lane is
    // dropped.
    static Aggregator::ColumnPtr upload(Aggregator& to, const std::vector<Cell>& cells, Dtype dtype) {
        if (dtype == Dtype::I64) {
            RowsUpload rows({cells});
            return std::move(to.upload_rows_exact(&rows.span, 1, &dtype, 1)[0]);
        }
        RowsUpload rows({std::vector<Cell>(cells.size(), Cell{0}), cells});
        const Dtype types[] = {Dtype::I64, dtype};
        return std::move(to.upload_rows_exact(&rows.span, 1, types, 2)[1]);
    }
};

// ---- sums and row lists (keys without NULLs) -----------------------------------

struct KeySet {
    // Keys are plain integers because the sum and row list joins refuse columns with NULL rows, as
    // the messages test shows.
    std::string what;
    std::vector<i64> probe, build;
};

// Collects small cases with a clear answer first, then sizes, value ranges and widths that could
// take different paths.
std::vector<KeySet> key_sets() {
    std::vector<KeySet> out;
    auto add = [&](std::string what, std::vector<i64> probe, std::vector<i64> build) {
        out.push_back({std::move(what), std::move(probe), std::move(build)});
    };
    add("one row, a hit", {5}, {5});
    add("one row, a miss", {5}, {6});
    add("empty probe", {}, {1, 2});
    add("empty build", {1, 2, 3}, {});
    add("duplicates and misses", {1, 2, 2}, {2, 2, 5});
    // Sizes one below, at and one above 256 and 1024. The build side has n / 2 + 3 rows, for
    // example 130 for 255, so the two sides end at different places. Probe keys beyond 30 either
    // way find no partner, and within the range most keys repeat.
    for (size_t n : {255, 256, 257, 1023, 1024, 1025})
        add("block edge " + std::to_string(n), random_values(n, n, -40, 40), random_values(n / 2 + 3, n + 1, -30, 30));
    std::vector<i64> extremes = {INT64_MIN, INT64_MAX, -1, 0, 1, INT64_MIN + 1, INT64_MAX - 1};
    std::vector<i64> probe_ext;
    // Repeats the seven values over 60 probe rows. INT64_MIN + 1 and INT64_MAX - 1 are absent from
    // the build side and must miss although they are next to keys that hit, while INT64_MIN is
    // there twice and must count double.
    for (int r = 0; r < 60; ++r) probe_ext.push_back(extremes[static_cast<size_t>(r) % extremes.size()]);
    add("64-bit extremes", probe_ext, {INT64_MAX, INT64_MIN, INT64_MIN, 0, 5});
    // One key on both sides: an inner join gives 700 * 300 = 210000 pairs.
    add("all keys equal", std::vector<i64>(700, 7), std::vector<i64>(300, 7));
    std::vector<i64> narrow_build = random_values(400, 3, -100, 100);
    // 2^40 does not fit into 32 bits, so these two cells force a wide build lane while the probe
    // lane can stay narrow. The keys must compare equal across the different widths. The next set
    // turns the sides around with a single wide probe cell.
    narrow_build.push_back(i64{1} << 40);
    narrow_build.push_back(-(i64{1} << 40));
    add("narrow probe, wide build", random_values(900, 4, -100, 100), narrow_build);
    std::vector<i64> wide_probe = random_values(900, 5, -120, 120);
    wide_probe[7] = i64{1} << 40;
    add("wide probe, narrow build", wide_probe, random_values(300, 6, -120, 120));
    std::vector<i64> distinct(1000);
    // 7919 and 1000 share no factor, so i * 7919 % 1000 visits each number below 1000 once. The
    // keys are distinct multiples of 3 from -1500 to 1497 in scattered order: row 0 holds -1500
    // and row 1 holds 919 * 3 - 1500 = 1257. Each probe row then has exactly one partner.
    for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<i64>(i * 7919 % 1000) * 3 - 1500;
    add("probe equals build", distinct, distinct);
    return out;
}

TEST_F(MetalJoins, SumsOfEveryKindMatchTheCpu) {
    for (const KeySet& s : key_sets()) {
        const Both probe = both(cells_of(s.probe));
        const Both build = both(cells_of(s.build));
        // Both payload lanes have as many rows as the probe side, since the joins refuse a payload
        // of another length. Their seeds depend on that length, so sets of different size get
        // different values.
        const Both pay = both(cells_of(random_values(s.probe.size(), s.probe.size() + 11)));
        const Both dbl = both(random_doubles(s.probe.size(), s.probe.size() + 12), Dtype::F64);
        for (JoinKind kind : kKinds) {
            const std::string what = s.what + " kind " + std::to_string(static_cast<int>(kind));
            const JoinAggResult g = gpu().join_sum_resident_i64(*probe.gpu, *pay.gpu, *build.gpu, kind);
            const JoinAggResult c = cpu().join_sum_resident_i64(*probe.cpu, *pay.cpu, *build.cpu, kind);
            EXPECT_EQ(g.sum_i64, c.sum_i64) << what;
            EXPECT_EQ(g.matched, c.matched) << what;
            EXPECT_EQ(g.rows_probe, c.rows_probe) << what;
            EXPECT_EQ(g.rows_build, c.rows_build) << what;
            const JoinAggResult gd = gpu().join_sum_resident_f64(*probe.gpu, *dbl.gpu, *build.gpu, kind);
            const JoinAggResult cd = cpu().join_sum_resident_f64(*probe.cpu, *dbl.cpu, *build.cpu, kind);
            // Compared as bits: the payload is built so that rounding depends on the order of the
            // additions, and a near match would hide a device that adds in another order than the
            // CPU.
            EXPECT_EQ(std::bit_cast<u64>(gd.sum_f64), std::bit_cast<u64>(cd.sum_f64)) << what;
            EXPECT_EQ(gd.matched, cd.matched) << what;
            EXPECT_EQ(gd.rows_probe, cd.rows_probe) << what;
            EXPECT_EQ(gd.rows_build, cd.rows_build) << what;
        }
    }
}

TEST_F(MetalJoins, RowListsOfEveryKindMatchTheCpu) {
    for (const KeySet& s : key_sets()) {
        const Both probe = both(cells_of(s.probe));
        const Both build = both(cells_of(s.build));
        for (JoinKind kind : kKinds) {
            const std::string what = s.what + " kind " + std::to_string(static_cast<int>(kind));
            // The row lists are compared element by element, so the device must return the pairs
            // in the CPU's order and not just the same set. The cap of 2^30 rows is far above the
            // 210000 pairs of the set with equal keys.
            const JoinRowsResult g = gpu().join_rows_resident(*probe.gpu, *build.gpu, kind, u64{1} << 30);
            const JoinRowsResult c = cpu().join_rows_resident(*probe.cpu, *build.cpu, kind, u64{1} << 30);
            EXPECT_EQ(g.probe_rows, c.probe_rows) << what;
            EXPECT_EQ(g.build_rows, c.build_rows) << what;
            EXPECT_EQ(g.rows_probe, c.rows_probe) << what;
            EXPECT_EQ(g.rows_build, c.rows_build) << what;
        }
    }
}

// Past 4096 threadgroups every thread strides over several probe rows, and
// the host passes split the rows into several slices. Doubles are small
// integers here, so their sum is exact in any order.
TEST_F(MetalJoins, ProbeSidesBeyondTheGridCapMatchTheCpu) {
    // 1048579 rows: 4096 groups of 256 threads and three rows more, so the last stride is not
    // full.
    const size_t n = size_t{4096} * 256 + 3;
    const Both probe = both(random_cells(n, 1, -50, 50));
    const Both build = both(random_cells(77, 2, -60, 60));
    std::vector<Cell> small_doubles(n);
    // Whole numbers from -500 to 499. Even if each probe row matched all 77 build rows, the sum
    // would stay below about 4.1e10, far under 2^53, so no addition rounds and the plain
    // comparison below is enough.
    for (size_t i = 0; i < n; ++i) small_doubles[i] = std::bit_cast<i64>(static_cast<double>(i % 1000) - 500.0);
    const Both doubles = both(small_doubles, Dtype::F64);
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
        const std::string what = "kind " + std::to_string(static_cast<int>(kind));
        // The probe keys serve as their own payload here, which saves another lane of a million
        // rows.
        const JoinAggResult g = gpu().join_sum_resident_i64(*probe.gpu, *probe.gpu, *build.gpu, kind);
        const JoinAggResult c = cpu().join_sum_resident_i64(*probe.cpu, *probe.cpu, *build.cpu, kind);
        EXPECT_EQ(g.sum_i64, c.sum_i64) << what;
        EXPECT_EQ(g.matched, c.matched) << what;
        const JoinAggResult gd = gpu().join_sum_resident_f64(*probe.gpu, *doubles.gpu, *build.gpu, kind);
        const JoinAggResult cd = cpu().join_sum_resident_f64(*probe.cpu, *doubles.cpu, *build.cpu, kind);
        EXPECT_EQ(gd.sum_f64, cd.sum_f64) << what;
        EXPECT_EQ(gd.matched, cd.matched) << what;
    }
    const JoinRowsResult g = gpu().join_rows_resident(*probe.gpu, *build.gpu, JoinKind::Left, u64{1} << 30);
    const JoinRowsResult c = cpu().join_rows_resident(*probe.cpu, *build.cpu, JoinKind::Left, u64{1} << 30);
    EXPECT_EQ(g.probe_rows, c.probe_rows);
    EXPECT_EQ(g.build_rows, c.build_rows);
}

// Known answers, so a fault shared with the CPU would show too.
TEST_F(MetalJoins, SmallJoinGivesTheKnownSumsRowsAndCap) {
    auto probe = on_gpu(cells_of({1, 2, 2}));
    auto pay = on_gpu(cells_of({10, 20, 30}));
    auto build = on_gpu(cells_of({2, 2, 5}));
    // Key 1 has no partner and each key 2 has two. Inner gives 20 * 2 + 30 * 2 = 100 over 4 pairs.
    // Left adds the 10 of the unmatched row once, for 110 and 5. Semi takes each matched row once,
    // 20 + 30 = 50, and Anti just the unmatched 10.
    const struct {
        JoinKind kind;
        i64 sum, matched;
    } sums[] = {{JoinKind::Inner, 100, 4}, {JoinKind::Left, 110, 5}, {JoinKind::Semi, 50, 2}, {JoinKind::Anti, 10, 1}};
    for (const auto& s : sums) {
        const JoinAggResult r = gpu().join_sum_resident_i64(*probe, *pay, *build, s.kind);
        EXPECT_EQ(r.sum_i64, s.sum) << static_cast<int>(s.kind);
        EXPECT_EQ(r.matched, s.matched) << static_cast<int>(s.kind);
    }
    const JoinRowsResult left = gpu().join_rows_resident(*probe, *build, JoinKind::Left, 5);
    // Rows come in probe order and, within a probe row, in build order. Probe row 0 has no partner
    // and carries -1 on the build side; rows 1 and 2 each pair with build rows 0 and 1.
    EXPECT_EQ(left.probe_rows, (std::vector<i64>{0, 1, 1, 2, 2}));
    EXPECT_EQ(left.build_rows, (std::vector<i64>{-1, 0, 1, 0, 1}));
    // The cap is inclusive: the same 5 rows pass with a cap of 5 and are refused with 4.
    EXPECT_EQ(error_of([&] { gpu().join_rows_resident(*probe, *build, JoinKind::Left, 4); }),
              "join_rows_resident: result has 5 rows, above the cap of 4 (raise TAVIX_JOIN_ROWS_MAX_M if intentional)");
    // An empty build: Anti adds every payload once, Inner nothing.
    auto none = on_gpu({});
    // 10 + 20 + 30 = 60, since no probe row can match an empty build side.
    EXPECT_EQ(gpu().join_sum_resident_i64(*probe, *pay, *none, JoinKind::Anti).sum_i64, 60);
    EXPECT_EQ(gpu().join_sum_resident_i64(*probe, *pay, *none, JoinKind::Anti).matched, 3);
    EXPECT_EQ(gpu().join_sum_resident_i64(*probe, *pay, *none, JoinKind::Inner).matched, 0);
}

// ---- materialisation and index joins (NULL keys, unique build keys) ------------

struct JoinSet {
    // Holds cells instead of plain integers because these joins accept NULL keys. Build keys other
    // than NULL must be distinct, or the join is refused.
    std::string what;
    std::vector<Cell> probe, build;
};

// Distinct build keys with NULLs among them (a NULL may repeat); probe keys
// that hit, miss and are NULL.
JoinSet unique_set(std::string what, size_t n_probe, size_t n_build, u64 seed) {
    // The keys are distinct multiples of 3, shifted by -200, as long as n_build shares no factor
    // with the prime 7919. For 200 build rows they lie between -200 and 397 and the probe keys
    // between -260 and 450. Some probe keys thus fall outside both ends, and two of three inside
    // hit no multiple.
    std::mt19937_64 rng(seed);
    JoinSet s{std::move(what), {}, {}};
    for (size_t i = 0; i < n_build; ++i)
        s.build.push_back(rng() % 8 == 0 ? Cell{} : Cell{static_cast<i64>((i * 7919) % n_build) * 3 - 200});
    s.probe = random_cells(n_probe, seed + 1, -260, static_cast<i64>(n_build) * 3 - 150, 9);
    return s;
}

// Covers the degenerate shapes first: no probe rows, no build rows, and a build side where all
// keys are NULL and nothing can match.
std::vector<JoinSet> join_sets() {
    std::vector<JoinSet> out;
    out.push_back({"one row", {Cell{4}}, {Cell{4}}});
    out.push_back({"empty probe", {}, {Cell{1}, Cell{2}, std::nullopt, std::nullopt}});
    out.push_back({"empty build", {Cell{1}, std::nullopt}, {}});
    out.push_back({"every build key NULL", {Cell{0}, Cell{1}}, {std::nullopt, std::nullopt, std::nullopt}});
    out.push_back({"one build key", random_cells(300, 1, -1, 1, 7), {Cell{0}}});
    for (size_t n : {255, 256, 257, 1023, 1024, 1025}) out.push_back(unique_set("block edge", n, 200, n));
    out.push_back(unique_set("more build than probe", 300, 2000, 77));
    std::vector<Cell> ext = {Cell{INT64_MIN}, Cell{INT64_MAX}, Cell{0}, Cell{-1}, std::nullopt};
    std::vector<Cell> probe_ext;
    // Each sixth row holds INT64_MAX - 1, which the build side lacks. The others cycle through the
    // build keys, NULL included, so a NULL probe key meets a NULL build key and must not match it.
    for (int r = 0; r < 40; ++r) probe_ext.push_back(r % 6 == 5 ? Cell{INT64_MAX - 1} : ext[static_cast<size_t>(r) % ext.size()]);
    out.push_back({"64-bit extremes", probe_ext, ext});
    return out;
}

TEST_F(MetalJoins, MaterialisedLanesMatchTheCpu) {
    for (const JoinSet& s : join_sets()) {
        const size_t np = s.probe.size(), nb = s.build.size();
        const Both probe = both(s.probe), build = both(s.build);
        // The lanes have the length of the side they belong to, np or nb, which the join checks.
        // One in six of these keys is NULL, so the rows with a NULL in lane 0 can be counted and
        // placed.
        const Both probe_key_lane = both(random_cells(np, np + 1, -5, 5, 6));
        const Both build_key_lane = both(random_cells(nb, nb + 2, -100000, 100000, 5));
        const Both probe_values = both(random_cells(np, np + 3, INT64_MIN, INT64_MAX, 4));
        const Both build_doubles = both(random_doubles(nb, nb + 4), Dtype::F64);
        // Lane 0 decides the order: a build-side key lane, a probe-side one,
        // and the probe key itself.
        const struct {
            // Points at a pair declared in the same iteration, so both backends take their lanes
            // from one table. The flag next to it says which side's row number reads the column.
            const Both* column;
            u8 build_side;
        } layouts[][4] = {
            {{&build_key_lane, 1}, {&probe_values, 0}, {&build_doubles, 1}, {&probe, 0}},
            {{&probe_key_lane, 0}, {&build_doubles, 1}, {&build, 1}, {&probe_key_lane, 0}},
            {{&probe, 0}, {&build_key_lane, 1}, {&probe_values, 0}, {&build_doubles, 1}},
        };
        for (size_t l = 0; l < std::size(layouts); ++l) {
            const std::string what = s.what + " " + std::to_string(np) + "x" + std::to_string(nb) + " layout " +
                                     std::to_string(l);
            JoinLane g_lanes[4], c_lanes[4];
            for (int i = 0; i < 4; ++i) {
                g_lanes[i] = {layouts[l][i].column->gpu.get(), layouts[l][i].build_side, nullptr};
                c_lanes[i] = {layouts[l][i].column->cpu.get(), layouts[l][i].build_side, nullptr};
            }
            // Sets bits 0 and 2, which marks lanes 0 and 2 as key only for the device call that
            // follows. The note is state outside the arguments, so it goes back to 0 right after
            // the call and before any other join could pick it up.
            key_only_lanes_note() = 0b0101;
            const JoinMaterializeResult g = gpu().join_materialize(*probe.gpu, *build.gpu, g_lanes, 4);
            key_only_lanes_note() = 0;
            const JoinMaterializeResult c = cpu().join_materialize(*probe.cpu, *build.cpu, c_lanes, 4);
            EXPECT_EQ(g.rows_out, c.rows_out) << what;
            EXPECT_EQ(g.null_key_rows, c.null_key_rows) << what;
            EXPECT_EQ(g.rows_probe, c.rows_probe) << what;
            EXPECT_EQ(g.rows_build, c.rows_build) << what;
            // Asserted, because the loop below indexes four columns on both sides.
            ASSERT_EQ(g.columns.size(), 4u) << what;
            for (size_t i = 0; i < 4; ++i) {
                expect_same_column(*g.columns[i], *c.columns[i], what + " lane " + std::to_string(i));
                // An output lane keeps the byte width of its source, even where the rows that
                // survive would fit a narrower one.
                EXPECT_EQ(metal(g.columns[i]).width(), metal(layouts[l][i].column->gpu).width()) << what;
                // The marks 0b0101 set before the call must arrive on lanes 0 and 2 and on no
                // other.
                EXPECT_EQ(metal(g.columns[i]).key_only(), i % 2 == 0) << what;
            }
        }
    }
}

// A row id vector over `rows` rows: repeats, any order, some NULL cells.
std::vector<Cell> random_index(size_t n, size_t rows, u64 seed) {
    // An empty column has no row an index could name, and the bounds 0 to -1 would be invalid for
    // the distribution. All cells are NULL then, which still gives an index of the wanted length.
    if (rows == 0) return std::vector<Cell>(n, std::nullopt);
    return random_cells(n, seed, 0, static_cast<i64>(rows) - 1, 7);
}

// The first result must be the device's, as the column comparison requires. The number of lanes is
// asserted before the loop reads them, and 0 stands for a join without output lanes.
void expect_same_index_join(const Aggregator::JoinIndexResult& g, const Aggregator::JoinIndexResult& c,
                            size_t lanes, const std::string& what) {
    EXPECT_EQ(g.rows_out, c.rows_out) << what;
    EXPECT_EQ(g.null_key_rows, c.null_key_rows) << what;
    EXPECT_EQ(g.rows_probe, c.rows_probe) << what;
    EXPECT_EQ(g.rows_build, c.rows_build) << what;
    EXPECT_EQ(g.probe_identity, c.probe_identity) << what;
    expect_same_column(*g.probe_index, *c.probe_index, what + " probe rows");
    expect_same_column(*g.build_index, *c.build_index, what + " build rows");
    ASSERT_EQ(g.columns.size(), lanes) << what;
    for (size_t i = 0; i < lanes; ++i)
        expect_same_column(*g.columns[i], *c.columns[i], what + " lane " + std::to_string(i));
}

TEST_F(MetalJoins, IndexJoinsWithAndWithoutAProbeIndexMatchTheCpu) {
    for (const JoinSet& s : join_sets()) {
        const size_t np = s.probe.size(), nb = s.build.size();
        const Both probe = both(s.probe), build = both(s.build);
        const Both probe_key_lane = both(random_cells(np, np + 1, -5, 5, 6));
        const Both build_key_lane = both(random_cells(nb, nb + 2, -100000, 100000, 5));
        const Both probe_values = both(random_cells(np, np + 3, INT64_MIN, INT64_MAX, 4));
        const Both build_doubles = both(random_doubles(nb, nb + 4), Dtype::F64);
        // The logical probe side: through an index of other length, or not.
        const size_t logical = np + 37;
        // The probe index has 37 cells more than the probe column has rows, so it has to repeat
        // rows or hold NULLs, and the join sees np + 37 probe rows. With an empty probe side all
        // 37 cells are NULL. The build index keeps nb cells, because the build keys themselves are
        // not read through an index.
        const Both probe_ix = both(random_index(logical, np, np + 5));
        const Both build_ix = both(random_index(nb, nb, nb + 6));
        for (bool indexed : {false, true}) {
            const auto* pix_g = indexed ? probe_ix.gpu.get() : nullptr;
            const auto* pix_c = indexed ? probe_ix.cpu.get() : nullptr;
            for (u8 key_side : {0, 1}) {
                const std::string what = s.what + " " + std::to_string(np) + "x" + std::to_string(nb) +
                                         (indexed ? " indexed" : "") + " key side " + std::to_string(key_side);
                // A probe-side key lane is read at the logical probe row.
                const JoinLane g_key = key_side == 1 ? JoinLane{build_key_lane.gpu.get(), 1, build_ix.gpu.get()}
                                                     : JoinLane{probe_key_lane.gpu.get(), 0, pix_g};
                const JoinLane c_key = key_side == 1 ? JoinLane{build_key_lane.cpu.get(), 1, build_ix.cpu.get()}
                                                     : JoinLane{probe_key_lane.cpu.get(), 0, pix_c};
                // One lane for each way to read a value: a probe column through the same index as
                // the probe keys, a build column directly by row, and a build column through an
                // index of its own.
                const JoinLane g_lanes[] = {{probe_values.gpu.get(), 0, pix_g},
                                            {build_doubles.gpu.get(), 1, nullptr},
                                            {build_key_lane.gpu.get(), 1, build_ix.gpu.get()}};
                const JoinLane c_lanes[] = {{probe_values.cpu.get(), 0, pix_c},
                                            {build_doubles.cpu.get(), 1, nullptr},
                                            {build_key_lane.cpu.get(), 1, build_ix.cpu.get()}};
                // The last argument is the index for the probe keys. A probe-side lane carries the
                // same index again in its own third field, so that keys and values refer to the
                // same logical row.
                const auto g = gpu().join_index(*probe.gpu, *build.gpu, g_key, g_lanes, 3, pix_g);
                const auto c = cpu().join_index(*probe.cpu, *build.cpu, c_key, c_lanes, 3, pix_c);
                expect_same_index_join(g, c, 3, what);
                // Without output lanes only the row vectors come back.
                const auto bare = gpu().join_index(*probe.gpu, *build.gpu, g_key, nullptr, 0, pix_g);
                // Dropping the output lanes must not change which probe rows are kept or their
                // order, so the rows are compared with the CPU's full result.
                EXPECT_TRUE(bare.columns.empty()) << what;
                EXPECT_EQ(cells_of_column(*bare.probe_index), cells_of_column(*c.probe_index)) << what;
            }
        }
    }
}

TEST_F(MetalJoins, RowVectorsTakeTheNarrowestWidthOfTheirRowCounts) {
    // Widths are in bytes of signed integers. With 128 rows the last row number is 127 and fits
    // one byte; with 129 it is 128 and needs two. In the same way 32768 rows end at 32767 and fit
    // two bytes, and one row more takes four.
    const struct {
        size_t probe_rows, build_rows;
        u32 probe_width, build_width;
    } cases[] = {{128, 128, 1, 1}, {129, 129, 2, 2}, {32768, 32768, 2, 2}, {32769, 32769, 4, 4}, {300, 5, 2, 1}};
    for (const auto& k : cases) {
        // Every probe row matches, the last probe row lands on the last build row.
        std::vector<Cell> build(k.build_rows), probe(k.probe_rows);
        for (size_t i = 0; i < k.build_rows; ++i) build[i] = static_cast<i64>(i);
        // The keys run downwards and wrap at the number of build rows. For 300 probe and 5 build
        // rows, row 0 gets 299 % 5 = 4 and row 299 gets 0. The highest row number of each side
        // therefore appears in the result.
        for (size_t i = 0; i < k.probe_rows; ++i)
            probe[i] = static_cast<i64>(k.probe_rows - 1 - i) % static_cast<i64>(k.build_rows);
        const Both p = both(probe), b = both(build);
        const JoinLane g_key{p.gpu.get(), 0, nullptr}, c_key{p.cpu.get(), 0, nullptr};
        const auto g = gpu().join_index(*p.gpu, *b.gpu, g_key, nullptr, 0, nullptr);
        const auto c = cpu().join_index(*p.cpu, *b.cpu, c_key, nullptr, 0, nullptr);
        const std::string what = std::to_string(k.probe_rows) + "x" + std::to_string(k.build_rows);
        expect_same_index_join(g, c, 0, what);
        // The width follows the row count of the side the vector points into: with 300x5 the probe
        // rows take two bytes and the build rows one, though both vectors have 300 entries.
        EXPECT_EQ(tavix::metal::as_metal(*g.probe_index)->width(), k.probe_width) << what;
        EXPECT_EQ(tavix::metal::as_metal(*g.build_index)->width(), k.build_width) << what;
    }
}

TEST_F(MetalJoins, IdentityFlagMeansEveryProbeRowInOrder) {
    // All four keys occur in the build side 1, 2, 3, so by default each probe row is kept and a
    // case loses rows only through what it changes.
    const std::vector<Cell> keys = {Cell{3}, Cell{1}, Cell{2}, Cell{1}};
    const struct {
        std::string what;
        // The key lane decides the order of the output. Where an index is used, it is read through
        // that index just like the probe keys.
        std::vector<Cell> probe, key_lane, probe_index;
        // The expected flag is true when the probe rows of the result are 0, 1, 2 and so on
        // without a gap. A NULL in the key lane of row 0 gives the order 1, 2, 3, 0 and clears it,
        // while the same NULL in row 3 leaves the order alone. An empty result counts as in order.
        bool indexed, identity;
    } cases[] = {
        {"every row matches", keys, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {}, false, true},
        {"one miss", {Cell{3}, Cell{9}, Cell{2}, Cell{1}}, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {}, false, false},
        {"a NULL probe key", {Cell{3}, std::nullopt, Cell{2}, Cell{1}}, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {}, false,
         false},
        {"identity index", keys, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {Cell{0}, Cell{1}, Cell{2}, Cell{3}}, true, true},
        // Rows are logical: every row of a reordering index kept is still identity.
        {"reversed index", keys, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {Cell{3}, Cell{2}, Cell{1}, Cell{0}}, true, true},
        {"NULL index cell", keys, {Cell{1}, Cell{1}, Cell{1}, Cell{1}}, {Cell{0}, std::nullopt, Cell{2}, Cell{3}}, true,
         false},
        // Rows with a NULL key lane move to the end: still in order when last.
        {"NULL key lane last", keys, {Cell{1}, Cell{1}, Cell{1}, std::nullopt}, {}, false, true},
        {"NULL key lane first", keys, {std::nullopt, Cell{1}, Cell{1}, Cell{1}}, {}, false, false},
        {"empty probe", {}, {}, {}, false, true},
    };
    const Both build = both({Cell{1}, Cell{2}, Cell{3}});
    for (const auto& k : cases) {
        const Both probe = both(k.probe), lane = both(k.key_lane), index = both(k.probe_index);
        const auto* g_ix = k.indexed ? index.gpu.get() : nullptr;
        const auto* c_ix = k.indexed ? index.cpu.get() : nullptr;
        const auto g = gpu().join_index(*probe.gpu, *build.gpu, {lane.gpu.get(), 0, g_ix}, nullptr, 0, g_ix);
        const auto c = cpu().join_index(*probe.cpu, *build.cpu, {lane.cpu.get(), 0, c_ix}, nullptr, 0, c_ix);
        // The flag is checked against the table first, so a mistake made by both backends alike
        // would still show.
        EXPECT_EQ(g.probe_identity, k.identity) << k.what;
        expect_same_index_join(g, c, 0, k.what);
    }
}

TEST_F(MetalJoins, DuplicateBuildKeysAreRefusedWhateverTheProbeSide) {
    const Both dup = both({Cell{7}, Cell{3}, Cell{7}});
    // Repeated NULLs are no duplicates, since a NULL key matches nothing. This build side has to
    // be accepted where the one with 7 twice is refused.
    const Both nulls_twice = both({std::nullopt, Cell{7}, std::nullopt});
    // With no probe rows nothing could match twice, yet the join must still refuse, so the check
    // depends on the build side alone. The larger sizes show that the refusal does not hinge on a
    // probe key of 7 being present.
    for (size_t n : {size_t{0}, size_t{1}, size_t{300}}) {
        const Both probe = both(random_cells(n, n, 0, 9, 5));
        const JoinLane key{probe.gpu.get(), 0, nullptr};
        const std::string what = std::to_string(n) + " probe rows";
        EXPECT_EQ(error_of([&] { gpu().join_materialize(*probe.gpu, *dup.gpu, &key, 1); }),
                  "join_materialize: build key not unique")
            << what;
        EXPECT_EQ(error_of([&] { gpu().join_index(*probe.gpu, *dup.gpu, key, nullptr, 0, nullptr); }),
                  "join_index: build key not unique")
            << what;
        const JoinLane c_key{probe.cpu.get(), 0, nullptr};
        const auto g = gpu().join_materialize(*probe.gpu, *nulls_twice.gpu, &key, 1);
        const auto c = cpu().join_materialize(*probe.cpu, *nulls_twice.cpu, &c_key, 1);
        EXPECT_EQ(g.rows_out, c.rows_out) << what;
        expect_same_column(*g.columns[0], *c.columns[0], what);
    }
}

// ---- index vectors -------------------------------------------------------------

TEST_F(MetalJoins, MaterialisedIndexReadsThroughNullCellsAndSourceNulls) {
    // Mixes signs, a NULL and 70000, which needs more than two bytes, so the width comes from one
    // cell while the others are small.
    const std::vector<Cell> source = {Cell{-300}, std::nullopt, Cell{5}, Cell{70000}, Cell{-1}};
    const std::vector<std::vector<Cell>> indexes = {
        {Cell{4}, Cell{0}, Cell{0}, std::nullopt, Cell{3}, Cell{2}},
        {Cell{1}, Cell{2}},
        {Cell{2}, Cell{3}, Cell{4}},
        {std::nullopt, std::nullopt},
        {},
    };
    auto column = on_gpu(source);
    for (const auto& cells : indexes) {
        auto index = on_gpu(cells);
        double ms = 0;
        auto out = gpu().materialise_indexed(metal(column), metal(index), "test gather", "a lane", ms);
        std::vector<Cell> expected;
        // A result cell is NULL for either of two reasons: the index cell is NULL or the source
        // row is. The first index gives -1, -300, -300, NULL, 70000, 5, and the index 1, 2 gives
        // NULL, 5.
        for (const Cell& c : cells) expected.push_back(c ? source[static_cast<size_t>(*c)] : std::nullopt);
        const std::string what = std::to_string(cells.size()) + " cells";
        EXPECT_EQ(read_back(*out), expected) << what;
        EXPECT_EQ(out->rows(), cells.size()) << what;
        // The gathered column keeps the width of the source, even for an empty index or one that
        // picks just small values.
        EXPECT_EQ(out->width(), metal(column).width()) << what;
        u64 nulls = 0;
        for (const Cell& c : expected) nulls += c ? 0 : 1;
        EXPECT_EQ(out->null_count(), nulls) << what;
        // A bitmap exists exactly when the result has a NULL. The index 2, 3, 4 avoids the NULL in
        // the source, so its result must come back without one.
        EXPECT_EQ(out->validity() != nullptr, nulls != 0) << what;
    }
}

TEST_F(MetalJoins, IndexCellsOutsideTheirColumnAreRefused) {
    const Both probe = both({Cell{1}, Cell{2}, Cell{3}});
    const Both build = both({Cell{1}, Cell{3}});
    auto at_end = on_gpu({Cell{0}, Cell{3}});         // 3 == rows
    auto negative = on_gpu({Cell{-1}, std::nullopt}); // below 0
    // The highest valid row number of a column with 3 rows, to be accepted where the 3 in the
    // column above is not.
    auto last_row = on_gpu({Cell{2}, Cell{0}});
    auto all_null = on_gpu({std::nullopt, std::nullopt});
    auto doubles = on_gpu({Cell{0}, Cell{1}}, Dtype::F64);
    auto build_at_end = on_gpu({Cell{2}, Cell{0}});
    const auto cpu_index = cpu().upload_i64(std::vector<i64>{0, 1}.data(), 2);
    const JoinLane key{probe.gpu.get(), 0, nullptr};
    // Uses one index for both the probe keys and the key lane. A bad index would be wrong in both
    // places, and the expected messages name the probe key.
    auto via = [&](const ResidentColumn* pix) {
        const JoinLane k{probe.gpu.get(), 0, pix};
        return error_of([&] { gpu().join_index(*probe.gpu, *build.gpu, k, nullptr, 0, pix); });
    };
    const std::string outside = "join_index: an index cell of the probe key addresses a row outside a column with 3 rows";
    EXPECT_EQ(via(at_end.get()), outside);
    EXPECT_EQ(via(negative.get()), outside);
    EXPECT_EQ(via(last_row.get()), "<no error>");
    // NULL cells name no row and are exempt from the range check.
    EXPECT_EQ(via(all_null.get()), "<no error>");
    EXPECT_EQ(via(doubles.get()), "join_index: the index of the probe key must be I64");
    EXPECT_EQ(via(cpu_index.get()), "ResidentColumn mismatch (Metal index vector)");
    // The probe index is valid here and just the key lane's own index is bad, so the message has
    // to name the key lane.
    const JoinLane key_lane_out{probe.gpu.get(), 0, at_end.get()};
    EXPECT_EQ(error_of([&] { gpu().join_index(*probe.gpu, *build.gpu, key_lane_out, nullptr, 0, last_row.get()); }),
              "join_index: an index cell of the key lane addresses a row outside a column with 3 rows");
    // The build side has 2 rows, so the cell 2 is outside, although it would be valid on the probe
    // side. The limit comes from the column the index reads and not from the other side of the
    // join.
    const JoinLane build_key_out{build.gpu.get(), 1, build_at_end.get()};
    EXPECT_EQ(error_of([&] { gpu().join_index(*probe.gpu, *build.gpu, build_key_out, nullptr, 0, nullptr); }),
              "join_index: an index cell of the key lane addresses a row outside a column with 2 rows");
    const JoinLane lane_out{build.gpu.get(), 1, build_at_end.get()};
    EXPECT_EQ(error_of([&] { gpu().join_index(*probe.gpu, *build.gpu, key, &lane_out, 1, nullptr); }),
              "join_index: an index cell of an output lane addresses a row outside a column with 2 rows");
    double ms = 0;
    // The gather builds its message from the two names passed in, so a caller other than a join is
    // named in its own words.
    EXPECT_EQ(error_of([&] { gpu().materialise_indexed(metal(probe.gpu), metal(at_end), "scan", "the keys", ms); }),
              "scan: an index cell of the keys addresses a row outside a column with 3 rows");
    // An all-NULL index keeps nothing, on both backends.
    const Both nulls = both({std::nullopt, std::nullopt});
    const auto g = gpu().join_index(*probe.gpu, *build.gpu, {probe.gpu.get(), 0, nulls.gpu.get()}, nullptr, 0, nulls.gpu.get());
    const auto c = cpu().join_index(*probe.cpu, *build.cpu, {probe.cpu.get(), 0, nulls.cpu.get()}, nullptr, 0, nulls.cpu.get());
    expect_same_index_join(g, c, 0, "all-NULL probe index");
}

// ---- messages ------------------------------------------------------------------

TEST_F(MetalJoins, EveryCheckFailsWithItsMessage) {
    // Valid base for the table below, where k stands for each argument that is in order. The
    // variants next to it differ from it in length, NULLs or type, so the message shows which
    // check fired.
    const Both keys = both({Cell{1}, Cell{2}, Cell{3}});
    const Both shorter = both({Cell{1}, Cell{2}});
    const Both with_null = both({Cell{1}, std::nullopt, Cell{3}});
    const Both doubles = both({Cell{1}, Cell{2}, Cell{3}}, Dtype::F64);
    const ResidentColumn& k = *keys.gpu;
    const ResidentColumn& host = *keys.cpu;
    // Shared by the sum join and the row list join. The comparison covers the dash as well, which
    // is written as an escape to keep the source plain.
    const char* nulls = "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the exact "
                        "GROUP BY (gpu_groupby_exact_resident) accepts it";
    const JoinLane key{&k, 0, nullptr};
    const JoinLane none{nullptr, 0, nullptr};
    const JoinLane host_lane{&host, 0, nullptr};
    const JoinLane double_key{doubles.gpu.get(), 0, nullptr};
    const JoinLane short_probe{shorter.gpu.get(), 0, nullptr};
    // Three rows read from the build side. That is in order when k is the build key, and wrong
    // when the build key has two rows.
    const JoinLane three_on_build{&k, 1, nullptr};
    // The first lane is valid, so the message must name lane 1 and not merely say that some lane
    // failed.
    const JoinLane key_then_short[] = {key, short_probe};
    auto& g = gpu();
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { g.join_sum_resident_i64(k, *shorter.gpu, k, JoinKind::Inner); },
         "join_sum_resident_i64: probe_keys and payload row counts differ"},
        {[&] { g.join_sum_resident_f64(*shorter.gpu, *doubles.gpu, k, JoinKind::Inner); },
         "join_sum_resident_f64: probe_keys and payload row counts differ"},
        {[&] { g.join_sum_resident_f64(k, k, k, JoinKind::Inner); }, "ResidentColumn mismatch (Metal/f64)"},
        {[&] { g.join_sum_resident_i64(host, k, k, JoinKind::Inner); }, "ResidentColumn mismatch (Metal/i64)"},
        {[&] { g.join_sum_resident_i64(k, k, *doubles.gpu, JoinKind::Inner); }, "ResidentColumn mismatch (Metal/i64)"},
        {[&] { g.join_sum_resident_i64(*with_null.gpu, k, k, JoinKind::Inner); }, nulls},
        {[&] { g.join_rows_resident(k, *with_null.gpu, JoinKind::Inner, 10); }, nulls},
        {[&] { g.join_materialize(host, k, &key, 1); }, "ResidentColumn mismatch (Metal/i64)"},
        {[&] { g.join_materialize(k, k, nullptr, 0); }, "join_materialize: no output lanes"},
        {[&] { g.join_materialize(k, k, &none, 1); }, "join_materialize: output lane without a column"},
        {[&] { g.join_materialize(k, k, &host_lane, 1); }, "ResidentColumn mismatch (Metal join lane)"},
        {[&] { g.join_materialize(k, k, key_then_short, 2); },
         "join_materialize: lane 1 row count differs from its side of the join"},
        {[&] { g.join_materialize(k, *shorter.gpu, &three_on_build, 1); },
         "join_materialize: lane 0 row count differs from its side of the join"},
        {[&] { g.join_materialize(k, k, &double_key, 1); }, "join_materialize: the key lane must be I64"},
        {[&] { g.join_index(k, k, none, nullptr, 0, nullptr); }, "join_index: no key lane"},
        {[&] { g.join_index(k, k, double_key, nullptr, 0, nullptr); }, "join_index: the key lane must be I64"},
        {[&] { g.join_index(k, k, host_lane, nullptr, 0, nullptr); }, "ResidentColumn mismatch (Metal join lane)"},
        {[&] { g.join_index(k, k, short_probe, nullptr, 0, nullptr); },
         "join_index: the key lane's row count differs from the probe side"},
        {[&] { g.join_index(k, *shorter.gpu, three_on_build, nullptr, 0, nullptr); },
         "join_index: the key lane's row count differs from the build side"},
        {[&] { g.join_index(k, k, key, &none, 1, nullptr); }, "join_index: output lane without a column"},
        {[&] { g.join_index(k, k, key, &short_probe, 1, nullptr); },
         "join_index: lane 0 row count differs from its side of the join"},
        {[&] { g.join_index(k, k, key, &host_lane, 1, nullptr); }, "ResidentColumn mismatch (Metal join lane)"},
        {[&] { g.join_index(host, k, key, nullptr, 0, nullptr); }, "ResidentColumn mismatch (Metal/i64)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

// Row limits, checked before any lane is read: columns that only claim the rows.
TEST_F(MetalJoins, RowLimitsAreCheckedBeforeAnyLaneIsRead) {
    auto device = mtl::emu::make_emulated_device();
    // The buffer has 16 bytes whatever the row count says. Reading such a lane would run far past
    // its end, so the limits have to be decided from the row count alone.
    auto claim = [&](u64 rows, Dtype dtype) {
        return std::make_unique<MetalResidentColumn>(device->newBufferWithLength(16), rows, dtype, nullptr, 8);
    };
    const auto huge = claim(u64{1} << 32, Dtype::I64);
    const auto huge_doubles = claim(u64{1} << 32, Dtype::F64);
    // The joins that need unique build keys stop 64 rows earlier than the others. Exactly 2^32 -
    // 64 rows are already refused there, and exactly 2^32 in the other calls.
    const auto unique_limit = claim((u64{1} << 32) - 64, Dtype::I64);
    const Both small = both({Cell{1}, Cell{2}});
    const ResidentColumn& k = *small.gpu;
    const JoinLane key{&k, 0, nullptr};
    auto& g = gpu();
    EXPECT_EQ(error_of([&] { g.join_sum_resident_i64(*huge, *huge, k, JoinKind::Inner); }),
              "join_sum_resident_i64: > 2^32 rows unsupported");
    // The same limit holds for the build side, here with a probe side and payload of two rows.
    EXPECT_EQ(error_of([&] { g.join_sum_resident_i64(k, k, *huge, JoinKind::Inner); }),
              "join_sum_resident_i64: > 2^32 rows unsupported");
    EXPECT_EQ(error_of([&] { g.join_sum_resident_f64(*huge, *huge_doubles, k, JoinKind::Inner); }),
              "join_sum_resident_f64: > 2^32 rows unsupported");
    EXPECT_EQ(error_of([&] { g.join_rows_resident(k, *huge, JoinKind::Inner, 10); }),
              "join_rows_resident: > 2^32 rows unsupported");
    // The key lane and the probe side are small and valid, which leaves the claimed size of the
    // build side as the sole reason to refuse.
    EXPECT_EQ(error_of([&] { g.join_materialize(k, *unique_limit, &key, 1); }),
              "join_materialize: > 2^32-64 rows unsupported");
    EXPECT_EQ(error_of([&] { g.join_index(k, *unique_limit, key, nullptr, 0, nullptr); }),
              "join_index: > 2^32-64 rows unsupported");
    double ms = 0;
    EXPECT_EQ(error_of([&] { g.materialise_indexed(*huge, metal(small.gpu), "scan", "the keys", ms); }),
              "scan: an indexed column of more than 2^32 rows");
}

// A device out of memory, or one whose command buffers fail, names the join.
TEST_F(MetalJoins, DeviceFailuresNameTheJoin) {
    mtl::emu::EmulatedDeviceOptions tight;
    // Any single buffer above 200000 bytes is refused. The input columns below are uploaded
    // through the unrestricted device, since 60000 doubles take 480000 bytes and would fail before
    // a join starts.
    tight.refuse_buffers_above = 200000;
    MetalAggregator small(mtl::emu::make_emulated_device(tight));
    // 60,000 probe rows need 240,000-byte scratch; 40,000 fit the probe
    // stage (160,000) but not an 8-byte output lane (320,000).
    std::vector<Cell> many(60000), fewer(40000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<i64>(i % 100);
    // Multiples of 2^40 force a lane of 8 bytes per row. The values of the longer probe side stay
    // below 100, so it is the per-row scratch and not the lane that breaks the limit there.
    for (size_t i = 0; i < fewer.size(); ++i) fewer[i] = static_cast<i64>(i % 100) * (i64{1} << 40);
    auto probe = on_gpu(many);
    auto doubles = on_gpu(random_doubles(many.size(), 1), Dtype::F64);
    auto probe_wide = on_gpu(fewer);
    std::vector<Cell> build_cells(100);
    // Distinct keys, as the unique joins demand, and the same hundred values as in the wide probe
    // lane. All 40000 probe rows match, so the output lane reaches its full 320000 bytes.
    for (size_t i = 0; i < 100; ++i) build_cells[i] = static_cast<i64>(i) * (i64{1} << 40);
    auto build = on_gpu(build_cells);
    const JoinLane wide_key{probe_wide.get(), 0, nullptr};
    EXPECT_EQ(error_of([&] { small.join_sum_resident_f64(*probe, *doubles, *build, JoinKind::Inner); }),
              "join_sum_resident_f64: multiplicity buffer allocation failed");
    // Fails in the scratch stage, before the row lists are allocated, so the cap of 2^30 rows
    // plays no part.
    EXPECT_EQ(error_of([&] { small.join_rows_resident(*probe, *build, JoinKind::Inner, 1 << 30); }),
              "join_rows_resident: scratch allocation failed");
    EXPECT_EQ(error_of([&] { small.join_materialize(*probe_wide, *build, &wide_key, 1); }),
              "join_materialize: device allocation failed (Metal)");
    EXPECT_EQ(error_of([&] { small.join_index(*probe_wide, *build, wide_key, &wide_key, 1, nullptr); }),
              "join_index: device allocation failed (Metal)");
    double ms = 0;
    // Each cell reads row 0. The gathered column still has 40000 rows of 8 bytes and is refused
    // like the output lanes above.
    auto index = on_gpu(std::vector<Cell>(fewer.size(), Cell{0}));
    EXPECT_EQ(error_of([&] { small.materialise_indexed(metal(probe_wide), metal(index), "scan", "the keys", ms); }),
              "scan: device allocation failed (Metal)");
    // Fits: the aggregator goes on working.
    EXPECT_EQ(small.join_sum_resident_i64(*build, *build, *build, JoinKind::Semi).matched, 100);

    mtl::emu::EmulatedDeviceOptions no_tg;
    no_tg.max_threadgroup_memory = 48; // below the 64 bytes the class counts need
    MetalAggregator failing(mtl::emu::make_emulated_device(no_tg));
    // Buffers are not limited on this device, so the join gets as far as running its first stage.
    // The message strings together the method, the stage, the failed command buffer and the
    // kernel's own reason.
    EXPECT_EQ(error_of([&] { failing.join_materialize(*probe_wide, *build, &wide_key, 1); }),
              "join_materialize: probe: command buffer failed (Metal): kernel 'jm_counts': 64 bytes of threadgroup "
              "memory exceed the device's 48");
    // No output lanes are asked for, yet the join fails in the same probe stage with the same
    // kernel. Only the method name at the front of the message changes.
    EXPECT_EQ(error_of([&] { failing.join_index(*probe_wide, *build, wide_key, nullptr, 0, nullptr); }),
              "join_index: probe: command buffer failed (Metal): kernel 'jm_counts': 64 bytes of threadgroup memory "
              "exceed the device's 48");
}

} // namespace
} // namespace metal_test

