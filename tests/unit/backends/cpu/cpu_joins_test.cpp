// CPU joins, top-k and the small engines: documented cases, then random
// inputs against nested-loop and full-sort oracles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "backends/cpu/cpu_aggregator.hpp"
#include "core/factories.hpp"
#include "backends/cpu/parallel_chunks.hpp"
#include "backends/cpu/predicate_eval.hpp"
#include "backends/cpu/cpu_test_support.hpp"

namespace tavix {
namespace {

using namespace testing_support;

// Checks the CPU engine's join sums, join row lists, join materialisation, join indexes and top-k,
// plus small group-by, row-number and hash-join engines. The join and top-k tests first pin small
// hand-worked answers and error texts, then feed seeded random columns to the engine and to a
// simpler oracle, such as a nested loop, a map of the build side or a sort. Integer oracles add in
// u64, so overflow wraps as the expected sums require, and the double oracles either use exactly
// summable values or follow the engine's chunk plan. Expected row order is part of the contract,
// so vectors are compared as they come, without sorting.
const JoinKind kKinds[] = {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti};

TEST(CpuJoinSums, DocumentedCases) {
    CpuAggregator cpu;
    auto probe = column_i64({1, 2, 2});
    auto payload = column_i64({10, 20, 30});
    auto payload_f = column_f64({10.0, 20.0, 30.0});
    // Key 1 has no partner and key 2 has two, so the probe rows weigh 0, 2, 2 for Inner (20 * 2 +
    // 30 * 2 = 100), 1, 2, 2 for Left, 0, 1, 1 for Semi and 1, 0, 0 for Anti. matched is the sum
    // of those weights, not the number of probe rows that found a partner.
    auto build = column_i64({2, 2, 5});
    const struct {
        JoinKind kind;
        i64 sum, matched;
    } cases[] = {{JoinKind::Inner, 100, 4}, {JoinKind::Left, 110, 5}, {JoinKind::Semi, 50, 2}, {JoinKind::Anti, 10, 1}};
    for (const auto& c : cases) {
        const auto r = cpu.join_sum_resident_i64(*probe, *payload, *build, c.kind);
        EXPECT_EQ(r.sum_i64, c.sum);
        EXPECT_EQ(r.matched, c.matched);
        EXPECT_EQ(r.rows_probe, 3u);
        EXPECT_EQ(r.rows_build, 3u);
        const auto f = cpu.join_sum_resident_f64(*probe, *payload_f, *build, c.kind);
        EXPECT_EQ(f.sum_f64, static_cast<double>(c.sum));
        EXPECT_EQ(f.matched, c.matched);
    }
    // With no build rows each probe row lacks a partner, so Anti keeps all three (10 + 20 + 30 =
    // 60) and Inner keeps none.
    auto empty = column_i64({});
    const auto anti = cpu.join_sum_resident_i64(*probe, *payload, *empty, JoinKind::Anti);
    EXPECT_EQ(anti.sum_i64, 60);
    EXPECT_EQ(anti.matched, 3);
    const auto inner = cpu.join_sum_resident_i64(*probe, *payload, *empty, JoinKind::Inner);
    EXPECT_EQ(inner.sum_i64, 0);
    EXPECT_EQ(inner.matched, 0);
    // A weight of 0 contributes nothing, not 0 * inf.
    auto inf = column_f64({std::numeric_limits<double>::infinity(), 1.0, 1.0});
    // The infinity sits on probe key 1, which has no partner, so only the other two rows count: 2
    // * 1.0 + 2 * 1.0 = 4. Multiplying it by its zero weight would turn the whole sum into NaN.
    EXPECT_EQ(cpu.join_sum_resident_f64(*probe, *inf, *build, JoinKind::Inner).sum_f64, 4.0);
}

TEST(CpuJoinSums, Errors) {
    CpuAggregator cpu;
    auto keys = column_i64({1, 2});
    auto with_null = column_i64({1, std::nullopt});
    auto three = column_i64({1, 2, 3});
    auto doubles = column_f64({1.0, 2.0});
    // One text serves both join_sum and join_rows: a NULL is refused on the build side in the
    // first check below and on the probe side in the last one.
    const std::string nulls =
        "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the exact GROUP BY "
        "(gpu_groupby_exact_resident) accepts it";
    EXPECT_EQ(error_of([&] { cpu.join_sum_resident_i64(*keys, *keys, *with_null, JoinKind::Inner); }), nulls);
    EXPECT_EQ(error_of([&] { cpu.join_sum_resident_i64(*keys, *three, *keys, JoinKind::Inner); }),
              "join_sum_resident_i64: probe_keys and payload row counts differ");
    // The one-row payload is a temporary; it lives until the end of the full expression, so it
    // outlasts the call that reads it.
    EXPECT_EQ(error_of([&] { cpu.join_sum_resident_f64(*keys, *column_f64({1.0}), *keys, JoinKind::Inner); }),
              "join_sum_resident_f64: probe_keys and payload row counts differ");
    EXPECT_EQ(error_of([&] { cpu.join_sum_resident_i64(*keys, *doubles, *keys, JoinKind::Inner); }),
              "ResidentColumn dtype mismatch (expected i64)");
    EXPECT_EQ(error_of([&] { cpu.join_sum_resident_f64(*keys, *keys, *keys, JoinKind::Inner); }),
              "ResidentColumn dtype mismatch (expected f64)");
    EXPECT_EQ(error_of([&] { cpu.join_rows_resident(*with_null, *keys, JoinKind::Inner, 10); }), nulls);
}

TEST(CpuJoinRows, LeftJoinOrderAndCap) {
    CpuAggregator cpu;
    auto probe = column_i64({1, 2, 2});
    auto build = column_i64({2, 2, 5});
    const auto r = cpu.join_rows_resident(*probe, *build, JoinKind::Left, 10);
    // A probe row without a partner is listed once with build row -1, and a matched row is listed
    // once per partner in ascending build row. Row 0 gives (0, -1), rows 1 and 2 each pair with
    // build rows 0 and 1, five rows in all.
    EXPECT_EQ(r.probe_rows, (std::vector<i64>{0, 1, 1, 2, 2}));
    EXPECT_EQ(r.build_rows, (std::vector<i64>{-1, 0, 1, 0, 1}));
    // The same five rows against a cap of 4 must raise an error that names both numbers; the
    // result is not cut down to the cap.
    EXPECT_EQ(error_of([&] { cpu.join_rows_resident(*probe, *build, JoinKind::Left, 4); }),
              "join_rows_resident: result has 5 rows, above the cap of 4 (raise TAVIX_JOIN_ROWS_MAX_M if intentional)");
    auto empty = column_i64({});
    // Anti rows have no partner to name, so each carries -1 in build_rows, which stays as long as
    // probe_rows.
    EXPECT_EQ(cpu.join_rows_resident(*probe, *empty, JoinKind::Anti, 10).build_rows, (std::vector<i64>{-1, -1, -1}));
    EXPECT_TRUE(cpu.join_rows_resident(*probe, *empty, JoinKind::Semi, 10).probe_rows.empty());
}

TEST(CpuJoins, RandomInputsMatchANestedLoop) {
    std::mt19937_64 rng(17);
    CpuAggregator cpu;
    for (int round = 0; round < 40; ++round) {
        // Rounds 0 and 1 force an empty probe side and an empty build side, which the random sizes
        // would hit only by luck.
        const u64 np = round == 0 ? 0 : rng() % 200, nb = round == 1 ? 0 : rng() % 60;
        // Keys come from 0 to space - 1 with space at most 30, so duplicates on both sides are
        // common, and a space of 1 makes every row match every other.
        const i64 space = 1 + static_cast<i64>(rng() % 30);
        std::vector<Cell> probe(np), payload(np), build(nb);
        std::vector<std::optional<double>> payload_f(np);
        for (auto& k : probe) k = static_cast<i64>(rng() % space);
        for (auto& v : payload) v = static_cast<i64>(rng());
        // Values are multiples of 1/8 from -125 to 125. With at most 199 probe rows and 59
        // partners each, every partial sum is exact in a double, so the order of the additions
        // cannot change the result.
        for (auto& v : payload_f) v = static_cast<double>(static_cast<i64>(rng() % 2001) - 1000) / 8;
        for (auto& k : build) k = static_cast<i64>(rng() % space);
        auto pc = column_i64(probe), vc = column_i64(payload), bc = column_i64(build);
        auto fc = column_f64(payload_f);
        for (JoinKind kind : kKinds) {
            // The sum is kept unsigned because the payloads span all 64 bits: u64 arithmetic wraps
            // modulo 2^64, where signed overflow would be undefined. The cast back to i64 happens
            // at the comparison.
            u64 sum = 0, matched = 0;
            double fsum = 0;
            std::vector<i64> want_probe, want_build;
            for (u64 i = 0; i < np; ++i) {
                std::vector<i64> partners;
                for (u64 b = 0; b < nb; ++b)
                    if (build[b] == probe[i]) partners.push_back(static_cast<i64>(b));
                // The weight is how many times the payload of this row is added, and also what the
                // row contributes to matched.
                const u64 w = join_weight(kind, partners.size());
                matched += w;
                sum += w * static_cast<u64>(*payload[i]);
                if (w) fsum = std::fma(static_cast<double>(w), *payload_f[i], fsum);
                // Inner enters here even without partners, and the loop then adds nothing. The
                // other branch is left for rows listed once without a build row: unmatched Left,
                // matched Semi and unmatched Anti.
                if (kind == JoinKind::Inner || (kind == JoinKind::Left && !partners.empty())) {
                    for (i64 b : partners) {
                        want_probe.push_back(static_cast<i64>(i));
                        want_build.push_back(b);
                    }
                } else if (w) {
                    want_probe.push_back(static_cast<i64>(i));
                    want_build.push_back(-1);
                }
            }
            SCOPED_TRACE(testing::Message() << "round " << round << " kind " << int(kind));
            const auto s = cpu.join_sum_resident_i64(*pc, *vc, *bc, kind);
            EXPECT_EQ(s.sum_i64, static_cast<i64>(sum));
            EXPECT_EQ(s.matched, static_cast<i64>(matched));
            EXPECT_EQ(cpu.join_sum_resident_f64(*pc, *fc, *bc, kind).sum_f64, fsum); // exact: eighths
            // The cap of 2^20 is far above the largest possible result, 199 * 59 = 11741 rows, so
            // it cannot interfere here.
            const auto rows = cpu.join_rows_resident(*pc, *bc, kind, 1u << 20);
            EXPECT_EQ(rows.probe_rows, want_probe);
            EXPECT_EQ(rows.build_rows, want_build);
        }
    }
}

TEST(CpuJoinSums, FanOutMatchesTheChunkedOracle) {
    std::mt19937_64 rng(23);
    const u64 n = 2'500'000;
    std::vector<i64> probe(n), payload(n);
    std::vector<double> payload_f(n);
    for (u64 i = 0; i < n; ++i) {
        probe[i] = static_cast<i64>(rng() % 1000);
        payload[i] = static_cast<i64>(rng());
        // A 53-bit integer scaled by 2^-30 covers 0 to 2^23 before the shift by 2048. Adding
        // millions of such values needs more than 53 bits, so the sum rounds and depends on how
        // the additions are grouped.
        payload_f[i] = std::ldexp(static_cast<double>(rng() >> 11), -30) - 2048.0;
    }
    std::vector<i64> build(700);
    // 700 draws from 1200 keys must leave some probe keys in 0 to 999 without a partner and may
    // repeat others, so the Left weights vary.
    for (auto& k : build) k = static_cast<i64>(rng() % 1200);
    std::map<i64, u64> m;
    for (i64 k : build) ++m[k];
    CpuAggregator cpu;
    auto pc = cpu.upload_i64(probe.data(), n), vc = cpu.upload_i64(payload.data(), n);
    auto fc = cpu.upload_f64(payload_f.data(), n), bc = cpu.upload_i64(build.data(), build.size());
    u64 sum = 0;
    double fsum = 0;
    // The double sum must be grouped as the engine groups it: one fused multiply-add chain per
    // chunk of the plan, each starting from 0, with the parts added in chunk order. A single
    // running sum over all rows could round differently in the last bits.
    for (const ChunkRange& c : fan_out_plan(n, host_threads())) {
        double part = 0;
        for (u64 i = c.begin; i < c.end; ++i) {
            // Testing count first keeps operator[] from inserting a zero entry for each probe key
            // that the build side lacks.
            const u64 w = join_weight(JoinKind::Left, m.count(probe[i]) ? m[probe[i]] : 0);
            sum += w * static_cast<u64>(payload[i]);
            part = std::fma(static_cast<double>(w), payload_f[i], part);
        }
        fsum += part;
    }
    EXPECT_EQ(cpu.join_sum_resident_i64(*pc, *vc, *bc, JoinKind::Left).sum_i64, static_cast<i64>(sum));
    // Comparing bit patterns demands the identical double, with no tolerance; even the sign of a
    // zero would count.
    EXPECT_EQ(std::bit_cast<u64>(cpu.join_sum_resident_f64(*pc, *fc, *bc, JoinKind::Left).sum_f64),
              std::bit_cast<u64>(fsum));
}

// Build keys found through the build column's group index, whichever lookup
// it keeps: dense keys (a direct table), keys spread over the whole 64-bit
// range (a hash table, extremes included), duplicates, and probe keys below,
// between and above the build keys; every kind against a brute-force count.
TEST(CpuJoinSums, EveryLookupAndKindMatchesABruteForceCount) {
    std::mt19937_64 rng(29);
    CpuAggregator cpu;
    for (const bool scattered : {false, true}) {
        std::vector<i64> build(3000);
        // Dense keys are the even numbers from 0 to 3998. Drawing 3000 times from 2000 values
        // guarantees duplicates, and the odd numbers between them are sure misses.
        for (i64& k : build) k = scattered ? static_cast<i64>(rng()) : static_cast<i64>(rng() % 2000) * 2;
        // Both extremes of i64 become real build keys, and copying build[3] guarantees a
        // duplicate, which random 64-bit draws would almost never produce.
        if (scattered) build[0] = INT64_MIN, build[1] = INT64_MAX, build[2] = build[3];
        std::map<i64, u64> m;
        for (i64 k : build) ++m[k];
        const u64 n = 20000;
        std::vector<i64> probe(n), payload(n);
        for (u64 i = 0; i < n; ++i) {
            // A third of the probe keys are copied from the build side, since scattered keys would
            // otherwise hardly ever match. The rest run from -50 to 4049, so in the dense case
            // they fall below, between and above the build keys.
            probe[i] = rng() % 3 == 0 ? build[rng() % build.size()] : static_cast<i64>(rng() % 4100) - 50;
            // The extremes hit in the scattered case and miss in the dense one, so the lookup has
            // to handle keys far outside its range as well as at its edges.
            if (rng() % 97 == 0) probe[i] = rng() % 2 ? INT64_MIN : INT64_MAX;
            payload[i] = static_cast<i64>(rng());
        }
        auto pc = cpu.upload_i64(probe.data(), n), vc = cpu.upload_i64(payload.data(), n);
        auto bc = cpu.upload_i64(build.data(), build.size());
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
            u64 sum = 0, matched = 0;
            for (u64 i = 0; i < n; ++i) {
                const auto it = m.find(probe[i]);
                const u64 w = join_weight(kind, it == m.end() ? 0 : it->second);
                sum += w * static_cast<u64>(payload[i]);
                matched += w;
            }
            const JoinAggResult r = cpu.join_sum_resident_i64(*pc, *vc, *bc, kind);
            EXPECT_EQ(r.sum_i64, static_cast<i64>(sum)) << scattered << " kind " << int(kind);
            EXPECT_EQ(r.matched, static_cast<i64>(matched)) << scattered << " kind " << int(kind);
        }
    }
}

// Turns a result column back into cells so that NULLs can be compared directly. It reads i64 data,
// so it suits I64 columns only, and the reference cast throws std::bad_cast if the column is not a
// CpuResidentColumn.
std::vector<Cell> values_of(const ResidentColumn& c) {
    const auto& cpu = dynamic_cast<const CpuResidentColumn&>(c);
    std::vector<Cell> out;
    for (u64 i = 0; i < cpu.rows(); ++i) out.push_back(cpu.valid(i) ? Cell(cpu.i64_data()[i]) : std::nullopt);
    return out;
}

TEST(CpuJoinMaterialize, UniqueKeysNullsAndClassOrder) {
    CpuAggregator cpu;
    auto probe = column_i64({7, std::nullopt, 8, 9, 7});
    // Two NULL build keys do not break the uniqueness rule, and the NULL probe key in row 1
    // matches neither of them.
    auto build = column_i64({std::nullopt, 9, 7, std::nullopt, 8});
    auto probe_val = column_i64({100, 101, 102, 103, 104});
    auto build_val = column_i64({std::nullopt, std::nullopt, 2, 3, 4}); // key lane: NULL for build row 1
    // The second field picks the side whose rows the lane follows: 1 for build, 0 for probe. Lane
    // 0 is the key lane, and its NULLs decide which output rows move to the back.
    const JoinLane lanes[] = {{build_val.get(), 1}, {probe_val.get(), 0}};
    const auto r = cpu.join_materialize(*probe, *build, lanes, 2);
    // Probe rows 0, 2, 4 match with a non-NULL key lane; probe row 3 matches build row 1, whose lane is NULL.
    EXPECT_EQ(r.rows_out, 4u);
    EXPECT_EQ(r.null_key_rows, 1u);
    EXPECT_EQ(values_of(*r.columns[0]), (std::vector<Cell>{2, 4, 2, std::nullopt}));
    EXPECT_EQ(values_of(*r.columns[1]), (std::vector<Cell>{100, 102, 104, 103}));
    EXPECT_EQ(r.columns[0]->null_count(), 1u);

    auto dup = column_i64({7, 7});
    const JoinLane dup_lane[] = {{dup.get(), 1}};
    EXPECT_EQ(error_of([&] { cpu.join_materialize(*probe, *dup, dup_lane, 1); }), "join_materialize: build key not unique");
    // Repeated NULL keys are not duplicates even when there is no other key, so this gives zero
    // rows, not the uniqueness error. dup_lane still fits because its column also has two rows.
    auto null_twice = column_i64({std::nullopt, std::nullopt});
    EXPECT_EQ(cpu.join_materialize(*probe, *null_twice, dup_lane, 1).rows_out, 0u);

    // Five rows match the probe side, so the dtype is the only thing wrong with this key lane.
    auto doubles = column_f64({1.0, 2.0, 3.0, 4.0, 5.0});
    const JoinLane double_key[] = {{doubles.get(), 0}};
    const JoinLane no_column[] = {{nullptr, 0}};
    auto three = column_i64({1, 2, 3});
    const JoinLane wrong_side[] = {{three.get(), 1}};
    EXPECT_EQ(error_of([&] { cpu.join_materialize(*probe, *build, nullptr, 0); }), "join_materialize: no output lanes");
    EXPECT_EQ(error_of([&] { cpu.join_materialize(*probe, *build, no_column, 1); }),
              "join_materialize: output lane without a column");
    EXPECT_EQ(error_of([&] { cpu.join_materialize(*probe, *build, double_key, 1); }),
              "join_materialize: the key lane must be I64");
    EXPECT_EQ(error_of([&] { cpu.join_materialize(*probe, *build, wrong_side, 1); }),
              "join_materialize: lane 0 row count differs from its side of the join");
}

TEST(CpuJoinIndex, RowIndexesThroughAProbeIndex) {
    CpuAggregator cpu;
    auto probe = column_i64({5, 6, 7});
    auto build = column_i64({7, 5});
    // Each cell names a physical probe row, so key 7 is logical row 0 although it is stored in row
    // 2. A NULL cell acts as a NULL key and matches nothing.
    auto index = column_i64({2, 0, std::nullopt, 1}); // logical probe keys 7, 5, NULL, 6
    auto build_val = column_i64({70, 50});
    auto key_lane_col = column_i64({1, 2, 3, 4}); // probe-side key lane over logical rows
    const JoinLane key{key_lane_col.get(), 0};
    const JoinLane lanes[] = {{build_val.get(), 1}};
    const auto r = cpu.join_index(*probe, *build, key, lanes, 1, index.get());
    // probe_index holds logical rows, that is positions in the index column; physical rows would
    // read 2, 0. Logical row 0 (key 7) meets build row 0 and logical row 1 (key 5) meets build row
    // 1.
    EXPECT_EQ(values_of(*r.probe_index), (std::vector<Cell>{0, 1}));
    EXPECT_EQ(values_of(*r.build_index), (std::vector<Cell>{0, 1}));
    EXPECT_EQ(values_of(*r.columns[0]), (std::vector<Cell>{70, 50}));
    // The probe size is the length of the index, 4, not the 3 rows of the column behind it. The
    // matches 0, 1 cover only half of those rows, so they are not the identity.
    EXPECT_EQ(r.rows_probe, 4u);
    EXPECT_FALSE(r.probe_identity);

    // Every probe row matching in order is the identity.
    auto all = column_i64({5, 7});
    const JoinLane key2{all.get(), 0};
    // The identity concerns the probe side alone: the build rows here come out as 1, 0, yet the
    // probe rows are 0, 1 and none is missing.
    EXPECT_TRUE(cpu.join_index(*all, *build, key2, nullptr, 0, nullptr).probe_identity);
    auto empty = column_i64({});
    const JoinLane key3{empty.get(), 0};
    // An empty probe side counts as the identity too, since no row is missing or out of place.
    EXPECT_TRUE(cpu.join_index(*empty, *build, key3, nullptr, 0, nullptr).probe_identity);

    const std::string name = "join_index";
    // Four rows equal the logical probe size, so only the dtype can be refused, while the one-row
    // lane below is too short for both the probe and the build side.
    auto doubles = column_f64({1.0, 2.0, 3.0, 4.0});
    auto short_lane = column_i64({1});
    const JoinLane no_key{nullptr, 0};
    const JoinLane double_key{doubles.get(), 0};
    const JoinLane short_key{short_lane.get(), 0};
    const JoinLane no_column[] = {{nullptr, 1}};
    const JoinLane bad_rows[] = {{short_lane.get(), 1}};
    auto bad_index = column_i64({3});
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, no_key, nullptr, 0, index.get()); }), name + ": no key lane");
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, double_key, nullptr, 0, index.get()); }),
              name + ": the key lane must be I64");
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, short_key, nullptr, 0, index.get()); }),
              name + ": the key lane's row count differs from the probe side");
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, key, no_column, 1, index.get()); }),
              name + ": output lane without a column");
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, key, bad_rows, 1, index.get()); }),
              name + ": lane 0 row count differs from its side of the join");
    // Physical rows end at 2, so cell 3 is the first invalid one. The key lane's 4 rows do not fit
    // this one-cell index either, so the test also fixes that the bad index cell is reported
    // first.
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *build, key, nullptr, 0, bad_index.get()); }),
              name + ": index cell 0 of the probe key addresses row 3 of a column with 3 rows");
    auto dup = column_i64({5, 5});
    EXPECT_EQ(error_of([&] { cpu.join_index(*probe, *dup, key, nullptr, 0, index.get()); }), name + ": build key not unique");
}

TEST(CpuJoinMaterialize, RandomInputsMatchANestedLoop) {
    std::mt19937_64 rng(31);
    CpuAggregator cpu;
    for (int round = 0; round < 30; ++round) {
        const u64 np = rng() % 150, nb = rng() % 40;
        std::vector<Cell> probe(np), build(nb), pv(np), bv(nb);
        std::vector<i64> pool(60);
        // The pool holds 60 distinct values from -30 to 29. Shuffling it and taking a prefix gives
        // unique build keys, which the join demands; nb must therefore stay within the pool size,
        // and it is at most 39.
        std::iota(pool.begin(), pool.end(), -30);
        std::shuffle(pool.begin(), pool.end(), rng);
        for (u64 b = 0; b < nb; ++b) {
            // About one build key in six and one lane value in four stay empty, independently, so
            // a matched row may still have a NULL key lane.
            if (rng() % 6) build[b] = pool[b];
            if (rng() % 4) bv[b] = static_cast<i64>(rng() % 1000);
        }
        for (u64 i = 0; i < np; ++i) {
            if (rng() % 8) probe[i] = static_cast<i64>(rng() % 60) - 30;
            if (rng() % 4) pv[i] = static_cast<i64>(rng() % 1000);
        }
        auto pc = column_i64(probe), bc = column_i64(build), pvc = column_i64(pv), bvc = column_i64(bv);
        // Even rounds take the key lane from the build side and odd rounds from the probe side,
        // since its NULLs must split the output in both cases.
        const bool key_on_build = round % 2 == 0;
        const JoinLane lanes[] = {{key_on_build ? bvc.get() : pvc.get(), static_cast<u8>(key_on_build ? 1 : 0)},
                                  {pvc.get(), 0},
                                  {bvc.get(), 1}};
        // The want lists collect matches with a non-NULL key lane and the null lists the others,
        // each in probe order; they are joined after the loop to give the expected class order.
        std::vector<Cell> want_key, want_probe, want_build, null_key, null_probe, null_build;
        for (u64 i = 0; i < np; ++i) {
            // Two empty optionals compare equal, so without this skip a NULL probe key would match
            // every NULL build key.
            if (!probe[i]) continue;
            for (u64 b = 0; b < nb; ++b) {
                if (build[b] != probe[i]) continue;
                const Cell key = key_on_build ? bv[b] : pv[i];
                (key ? want_key : null_key).push_back(key);
                (key ? want_probe : null_probe).push_back(pv[i]);
                (key ? want_build : null_build).push_back(bv[b]);
            }
        }
        want_key.insert(want_key.end(), null_key.begin(), null_key.end());
        want_probe.insert(want_probe.end(), null_probe.begin(), null_probe.end());
        want_build.insert(want_build.end(), null_build.begin(), null_build.end());
        SCOPED_TRACE(testing::Message() << "round " << round);
        const auto r = cpu.join_materialize(*pc, *bc, lanes, 3);
        EXPECT_EQ(r.null_key_rows, null_key.size());
        EXPECT_EQ(values_of(*r.columns[0]), want_key);
        EXPECT_EQ(values_of(*r.columns[1]), want_probe);
        EXPECT_EQ(values_of(*r.columns[2]), want_build);
        // join_index takes the key lane as its own argument and the output lanes separately, so
        // its column 0 corresponds to lane 1 of the materialised result.
        const auto ix = cpu.join_index(*pc, *bc, lanes[0], lanes + 1, 2, nullptr);
        EXPECT_EQ(values_of(*ix.columns[0]), want_probe);
        EXPECT_EQ(values_of(*ix.columns[1]), want_build);
        EXPECT_EQ(ix.rows_out, want_probe.size());
    }
}

TEST(CpuTopK, MatchesAFullSort) {
    std::mt19937_64 rng(41);
    CpuAggregator cpu;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 20; ++round) {
        const u64 n = rng() % 300;
        std::vector<i64> ints(n);
        std::vector<double> reals(n);
        for (u64 i = 0; i < n; ++i) {
            // One value in three is a full 64-bit number and the others lie in -10 to 9, which
            // mixes wide ranges with many ties.
            ints[i] = rng() % 3 == 0 ? static_cast<i64>(rng()) : static_cast<i64>(rng() % 20) - 10;
            const double pool[] = {nan, -1.5, 0.0, 2.25, 1e300, -std::numeric_limits<double>::infinity()};
            reals[i] = pool[rng() % 6] + (rng() % 2 ? 0.0 : static_cast<double>(rng() % 7));
        }
        auto ic = cpu.upload_i64(ints.data(), n), fc = cpu.upload_f64(reals.data(), n);
        for (bool desc : {true, false}) {
            // k runs from 0 to n + 4, so it can be zero or exceed the row count; adding 5 also
            // keeps the modulus from being zero when n is 0.
            const u64 k = rng() % (n + 5);
            std::vector<i64> si = ints;
            std::sort(si.begin(), si.end());
            std::vector<u64> sf;
            // NaN breaks the ordering std::sort needs when doubles are compared with <, so the
            // oracle sorts the integer order keys of their bits.
            for (double x : reals) sf.push_back(f64_order_key(std::bit_cast<u64>(x)));
            std::sort(sf.begin(), sf.end());
            if (desc) {
                std::reverse(si.begin(), si.end());
                std::reverse(sf.begin(), sf.end());
            }
            const u64 kk = std::min(k, n);
            const auto ri = cpu.topk_resident(*ic, k, desc);
            const auto rf = cpu.topk_resident(*fc, k, desc);
            // These size checks are ASSERTs because the loop below indexes the result vectors up
            // to kk.
            ASSERT_EQ(ri.rows.size(), kk);
            EXPECT_EQ(ri.values_i64, std::vector<i64>(si.begin(), si.begin() + kk));
            EXPECT_TRUE(ri.values_f64.empty());
            ASSERT_EQ(rf.values_f64.size(), kk);
            for (u64 j = 0; j < kk; ++j) {
                // NaN never equals itself, so the values are compared by order key here and by bit
                // pattern against the source row below.
                EXPECT_EQ(f64_order_key(std::bit_cast<u64>(rf.values_f64[j])), sf[j]);
                EXPECT_EQ(ri.values_i64[j], ints[ri.rows[j]]); // rows and values agree
                EXPECT_EQ(std::bit_cast<u64>(rf.values_f64[j]), std::bit_cast<u64>(reals[rf.rows[j]]));
            }
            EXPECT_EQ(ri.rows_in, n);
        }
    }
    const i64 v[] = {3, 1, 2};
    auto c = cpu.upload_i64(v, 3);
    // Asking for 10 of 3 rows returns all of them: ascending values 1, 2, 3 sit in rows 1, 2, 0.
    EXPECT_EQ(cpu.topk_resident(*c, 10, false).rows, (std::vector<u64>{1, 2, 0}));
    EXPECT_TRUE(cpu.topk_resident(*c, 0, true).rows.empty());
}

// Inputs that span many rank blocks, in orders that make the block skipping
// do its most and its least: the winners are exactly the first k of a stable
// sort (best first, equal values by ascending row), NULL rows counting as 0.
TEST(CpuTopK, BlockSkippingKeepsTheAnswer) {
    std::mt19937_64 rng(43);
    CpuAggregator cpu;
    const u64 block = CpuResidentColumn::kRankBlock;
    // Most sizes sit at or one row beside a multiple of the block size, so the last block is
    // either full, one row short or a single row.
    const struct {
        const char* name;
        u64 n;
        int order; // 0 random, 1 ascending, 2 descending, 3 few distinct values
    } cases[] = {
        {"random", 100000, 0}, {"ascending", 3 * block + 1, 1}, {"descending", 3 * block - 1, 2},
        {"few values", 5 * block, 3}, {"one block and one row", block + 1, 0}, {"exact blocks", 2 * block, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Cell> ints(c.n);
        std::vector<std::optional<double>> reals(c.n);
        for (u64 i = 0; i < c.n; ++i) {
            const i64 v = c.order == 1 ? static_cast<i64>(i) - 5000
                          : c.order == 2 ? 5000 - static_cast<i64>(i)
                          : c.order == 3 ? static_cast<i64>(rng() % 4) - 1
                                         : static_cast<i64>(rng());
            if (rng() % 50 != 0) ints[i] = v;
            const double pool[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
                                   -std::numeric_limits<double>::infinity(), static_cast<double>(v) / 3};
            // With few distinct values, all five pool entries are equally likely, giving heavy
            // ties and NaNs. Otherwise the entry is v / 3, except that about one row in 40 picks
            // from indexes 4 down to 1, so NaN (index 0) appears only in the few-values cases.
            if (rng() % 50 != 0) reals[i] = pool[c.order == 3 ? rng() % 5 : 4 - (rng() % 40 == 0 ? rng() % 4 : 0)];
        }
        const auto ic = column_i64(ints);
        const auto fc = column_f64(reals);
        for (const CpuResidentColumn* col : {ic.get(), fc.get()})
            for (bool desc : {true, false})
                for (u64 k : {u64{1}, u64{10}, block + 3, c.n + 1}) {
                    std::vector<u64> rows(c.n);
                    std::iota(rows.begin(), rows.end(), u64{0});
                    std::erase_if(rows, [&](u64 r) { return !col->valid(r); }); // NULL rows are not ranked
                    // Both directions need their own stable sort: reversing an ascending result
                    // would put equal values in descending row order, while ties must stay in
                    // ascending row order.
                    std::stable_sort(rows.begin(), rows.end(), [&](u64 a, u64 b) {
                        const u64 ra = col->rank_of(col->words()[a]), rb = col->rank_of(col->words()[b]);
                        return desc ? ra > rb : ra < rb;
                    });
                    // The size is taken after the NULL rows were erased, so even k = c.n + 1
                    // expects only the valid rows.
                    rows.resize(std::min<u64>(k, rows.size()));
                    EXPECT_EQ(cpu.topk_resident(*col, k, desc).rows, rows) << "k=" << k << " desc=" << desc;
                }
    }
}

TEST(CpuSmallEngines, Answers) {
    auto groupby = make_cpu_groupby_aggregator();
    const i64 keys[] = {3, 1, 3, 2, 1};
    const i64 vals[] = {INT64_MAX, 5, 1, 7, -5};
    auto g = groupby->groupby_sum_i64(keys, vals, 5, 2);
    std::map<i64, i64> got;
    // Collecting the groups in a map makes the check independent of the order in which the engine
    // returns them.
    for (size_t i = 0; i < g.keys.size(); ++i) got[g.keys[i]] = g.sums[i];
    // Key 3 adds INT64_MAX and 1 and wraps to INT64_MIN. Key 1 adds 5 and -5, and its group stays
    // in the result although the sum is 0.
    EXPECT_EQ(got, (std::map<i64, i64>{{1, 0}, {2, 7}, {3, INT64_MIN}}));
    EXPECT_EQ(g.rows, 5u);

    auto window = make_cpu_window_aggregator();
    const i64 values[] = {30, 10, 30, 20};
    // Numbers start at 1 and follow ascending values: 10 gets 1, 20 gets 2, and the two 30s get 3
    // and 4 in row order.
    EXPECT_EQ(window->row_number_i64(values, 4).row_numbers, (std::vector<u64>{3, 1, 4, 2}));

    auto join = make_cpu_hashjoin_probe();
    const i64 build[] = {5, 5, 6};
    const i64 probe[] = {5, 7, 6};
    // This engine reports at most one build row per probe row, so key 5, stored in build rows 0
    // and 1, adds a single match and the total is 2.
    const auto j = join->inner_join_i64(build, 3, probe, 3);
    EXPECT_EQ(j.probe_rows, (std::vector<i64>{0, 2}));
    EXPECT_EQ(j.build_rows, (std::vector<i64>{0, 2})); // the first build row of a key
    EXPECT_EQ(j.matched, 2u);
    EXPECT_EQ(j.rows_build, 3u);
}

} // namespace
} // namespace tavix

namespace tavix {
namespace {

// Probes fanned out over both cores, NULL probe and build keys, missing keys,
// a key lane NULL on some build rows: join rows of every kind against a
// map of the build side, and the materialised unique-key join in its class
// order (rows with a non-NULL key lane first, each class in probe order).
TEST(CpuJoinRows, FannedOutProbesMatchAMapOfTheBuildSide) {
    std::mt19937_64 rng(31);
    CpuAggregator cpu;
    const u64 n = 1'200'000, nb = 5000;
    std::vector<Cell> probe(n), build(nb), build_lane(nb);
    std::vector<i64> plain(n);
    for (u64 b = 0; b < nb; ++b) {
        // Non-NULL keys are multiples of 3 up to 14997, so each belongs to one build row and
        // uniqueness holds; the rows that are multiples of 997 have no key.
        build[b] = b % 997 == 0 ? Cell{} : Cell{static_cast<i64>(b) * 3}; // unique, some NULL
        if (b % 13) build_lane[b] = static_cast<i64>(b);
    }
    std::map<i64, u64> row_of;
    for (u64 b = 0; b < nb; ++b)
        if (build[b]) row_of[*build[b]] = b;
    for (u64 i = 0; i < n; ++i) {
        // Values reach 19999, beyond the largest build key, so probes miss both between the keys
        // and above them. plain keeps a value for every row because the row-list join refuses
        // NULLs, while probe leaves about one row in 50 NULL.
        plain[i] = static_cast<i64>(rng() % (nb * 4));
        if (rng() % 50) probe[i] = plain[i];
    }
    auto pc = column_i64(probe), bc = column_i64(build), lc = column_i64(build_lane);
    auto plain_probe = cpu.upload_i64(plain.data(), n);
    // Duplicated plain build keys for the row lists: key k appears k % 3 times.
    std::vector<i64> dup_build;
    for (i64 k = 0; k < static_cast<i64>(nb); ++k)
        for (i64 c = 0; c < k % 3; ++c) dup_build.push_back(k * 5);
    std::shuffle(dup_build.begin(), dup_build.end(), rng);
    std::map<i64, std::vector<i64>> rows_of;
    // Rows are appended in ascending order, so each list is already in the order in which the join
    // must report the partners of a key.
    for (u64 b = 0; b < dup_build.size(); ++b) rows_of[dup_build[b]].push_back(static_cast<i64>(b));
    auto dc = cpu.upload_i64(dup_build.data(), dup_build.size());

    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
        std::vector<i64> want_probe, want_build;
        for (u64 i = 0; i < n; ++i) {
            const auto it = rows_of.find(plain[i]);
            const u64 m = it == rows_of.end() ? 0 : it->second.size();
            if ((kind == JoinKind::Inner || kind == JoinKind::Left) && m > 0) {
                for (i64 b : it->second) want_probe.push_back(static_cast<i64>(i)), want_build.push_back(b);
            } else if (join_weight(kind, m) > 0) {
                want_probe.push_back(static_cast<i64>(i));
                want_build.push_back(-1);
            }
        }
        // A key has at most two build rows, so the result stays within 2.4 million rows, well
        // under the cap of 2^30.
        const auto got = cpu.join_rows_resident(*plain_probe, *dc, kind, u64{1} << 30);
        EXPECT_EQ(got.probe_rows, want_probe) << "kind " << int(kind);
        EXPECT_EQ(got.build_rows, want_build) << "kind " << int(kind);
    }

    std::vector<Cell> want_lane, want_probe_rows, null_lane, null_probe_rows;
    for (u64 i = 0; i < n; ++i) {
        if (!probe[i]) continue;
        const auto it = row_of.find(*probe[i]);
        if (it == row_of.end()) continue;
        const Cell lane = build_lane[it->second];
        (lane ? want_lane : null_lane).push_back(lane);
        (lane ? want_probe_rows : null_probe_rows).push_back(static_cast<i64>(i));
    }
    const u64 null_rows = null_lane.size();
    // The NULL class goes behind the other one for both lists alike, so lane values and probe rows
    // stay aligned.
    want_lane.insert(want_lane.end(), null_lane.begin(), null_lane.end());
    want_probe_rows.insert(want_probe_rows.end(), null_probe_rows.begin(), null_probe_rows.end());
    const JoinLane lanes[] = {{lc.get(), 1}};
    const auto m = cpu.join_materialize(*pc, *bc, lanes, 1);
    EXPECT_EQ(m.null_key_rows, null_rows);
    EXPECT_EQ(values_of(*m.columns[0]), want_lane);
    const JoinLane key{lc.get(), 1};
    const auto ix = cpu.join_index(*pc, *bc, key, nullptr, 0, nullptr);
    // Many probe rows share a key and so the same lane value; only the row numbers show that rows
    // within each class kept their probe order after the fan-out.
    EXPECT_EQ(values_of(*ix.probe_index), want_probe_rows);
    EXPECT_EQ(ix.null_key_rows, null_rows);
}

} // namespace
} // namespace tavix
