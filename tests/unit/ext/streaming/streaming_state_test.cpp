// State rules of the streaming aggregates that SQL cannot reach directly:
// untagged states, the per-row and single-state paths, self-combine and
// finalize.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "ext/streaming/streaming_state.hpp"

namespace tavix_ext {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

template <class Op>
struct States {
    std::vector<StreamState> storage;
    explicit States(size_t n) : storage(n) {
        for (auto& s : storage) init_state<Op>(&s);
    }
    std::vector<StreamState*> each() {
        std::vector<StreamState*> p;
        for (auto& s : storage) p.push_back(&s);
        return p;
    }
    std::vector<StreamState*> all_first(size_t n) { return std::vector<StreamState*>(n, &storage[0]); }
};

template <class Op, class T>
T fold_all(const std::vector<T>& values, const std::vector<bool>& valid = {}) {
    States<Op> s(1);
    std::vector<std::uint64_t> bits((values.size() + 63) / 64 + 1, 0);
    for (size_t i = 0; i < values.size(); ++i)
        if (valid.empty() || valid[i]) bits[i / 64] |= 1ull << (i % 64);
    auto states = s.all_first(values.size());
    update_states<Op>(states.data(), values.data(), bits.data(), values.size(), true);
    return state_value<T>(&s.storage[0]);
}

TEST(StreamingState, ValueRules) {
    EXPECT_EQ((fold_all<OpSumI64, std::int64_t>({std::numeric_limits<std::int64_t>::max(), 1})),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((fold_all<OpMinF64, double>({kNaN, 2.0, 1.0})), 1.0);
    EXPECT_TRUE(std::isnan(fold_all<OpMinF64, double>({kNaN})));
    EXPECT_EQ((fold_all<OpMinF64, double>({3.0, kNaN})), 3.0);
    EXPECT_TRUE(std::isnan(fold_all<OpMaxF64, double>({1.0, kNaN})));
    EXPECT_TRUE(std::isnan(fold_all<OpMaxF64, double>({kNaN, 1.0})));
    EXPECT_EQ((fold_all<OpMaxF64, double>({-kInf})), -kInf);
    EXPECT_EQ((fold_all<OpMaxI64, std::int64_t>({-5, -9})), -5);
    EXPECT_EQ((fold_all<OpMinI64, std::int64_t>({5, 9, 1000}, {false, true, true})), 9);
}

// Whatever path a chunk takes (one state for all rows, the same state on
// every row, runs of states; with or without a validity mask), the result
// must be that of folding the valid rows one by one in row order. Every
// length up to a full chunk, so unrolled and vectorised loops are covered.
// The single-state path gets an array of one pointer, as DuckDB hands it, so
// the sanitizer build catches any read past it.
template <class Op>
void check_paths_against_row_by_row(std::mt19937_64& rng) {
    using T = typename Op::T;
    for (std::uint64_t n = 1; n <= 2050; n += (n < 80 ? 1 : 37)) {
        std::vector<T> data(n);
        std::vector<std::uint64_t> bits((n + 63) / 64, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            data[i] = static_cast<T>(rng());
            if (rng() % 4 != 0) bits[i / 64] |= 1ull << (i % 64);
        }
        for (const std::uint64_t* validity : {static_cast<const std::uint64_t*>(nullptr),
                                              static_cast<const std::uint64_t*>(bits.data())}) {
            // Two interleaved groups in runs of 5 rows, then one state for every row.
            States<Op> runs(2);
            std::vector<StreamState*> run_states(n);
            for (std::uint64_t i = 0; i < n; ++i) run_states[i] = &runs.storage[(i / 5) % 2];
            States<Op> one(1);
            auto same = one.all_first(n);
            States<Op> lone(1);
            auto single = std::make_unique<StreamState*[]>(1);
            single[0] = &lone.storage[0];
            update_states<Op>(run_states.data(), data.data(), validity, n, true);
            update_states<Op>(same.data(), data.data(), validity, n, true);
            update_states<Op>(single.get(), data.data(), validity, n, false);

            T want[2] = {Op::initial(), Op::initial()};
            T want_all = Op::initial();
            std::uint64_t valid_rows = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!input_valid(validity, i)) continue;
                ++valid_rows;
                want_all = Op::fold(want_all, data[i]);
                if (n >= 2) want[(i / 5) % 2] = Op::fold(want[(i / 5) % 2], data[i]);
            }
            SCOPED_TRACE(testing::Message() << "n=" << n << " mask=" << (validity != nullptr));
            EXPECT_EQ(state_value<T>(&one.storage[0]), want_all);
            EXPECT_EQ(one.storage[0].count, valid_rows);
            EXPECT_EQ(state_value<T>(&lone.storage[0]), want_all);
            EXPECT_EQ(lone.storage[0].count, valid_rows);
            if (n >= 2) {
                EXPECT_EQ(state_value<T>(&runs.storage[0]), want[0]);
                EXPECT_EQ(state_value<T>(&runs.storage[1]), want[1]);
            }
        }
    }
}

TEST(StreamingState, EveryPathMatchesRowByRowFolding) {
    std::mt19937_64 rng(2024);
    check_paths_against_row_by_row<OpSumI64>(rng);
    check_paths_against_row_by_row<OpMinI64>(rng);
    check_paths_against_row_by_row<OpMaxI64>(rng);
}

TEST(StreamingState, UpdateIgnoresChunksWithoutATaggedFirstState) {
    States<OpSumI64> s(3);
    const std::int64_t values[] = {1, 2, 3};
    s.storage[0].tag = 0;
    auto states = s.each();
    for (bool per_row : {true, false}) update_states<OpSumI64>(states.data(), values, nullptr, 3, per_row);
    for (auto& st : s.storage) EXPECT_EQ(st.count, 0u);
    std::vector<StreamState*> none(3, nullptr);
    update_states<OpSumI64>(none.data(), values, nullptr, 3, true); // must not touch memory
    update_states<OpSumI64>(states.data(), nullptr, nullptr, 3, true);
}

TEST(StreamingState, PerRowPathSkipsNullRowsAndForeignStates) {
    const std::int64_t values[] = {10, 20, 30, 40, 50};
    const std::uint64_t valid = 0b11101; // row 1 NULL
    for (int foreign : {2, 3, 4}) {
        States<OpSumI64> g(5);
        g.storage[foreign].tag = 0; // that row's state is not ours: the row is skipped
        auto gs = g.each();
        update_states<OpSumI64>(gs.data(), values, &valid, 5, true);
        for (int i = 0; i < 5; ++i) {
            const bool skipped = i == 1 || !tagged(&g.storage[i]);
            EXPECT_EQ(g.storage[i].count, skipped ? 0u : 1u) << foreign << " " << i;
            if (!skipped) EXPECT_EQ(state_value<std::int64_t>(&g.storage[i]), values[i]);
        }
    }

    // Without per-row states every valid row goes to the one state.
    States<OpSumI64> one(1);
    StreamState* only = &one.storage[0];
    update_states<OpSumI64>(&only, values, &valid, 5, false);
    EXPECT_EQ(one.storage[0].count, 4u);
    EXPECT_EQ(state_value<std::int64_t>(&one.storage[0]), 130);
}

TEST(StreamingState, CombineSkipsSelfEmptyAndForeignStates) {
    States<OpMaxF64> s(4);
    auto p = s.each();
    const double v0 = 1.5, v1 = 7.0;
    update_states<OpMaxF64>(&p[0], &v0, nullptr, 1, true);
    update_states<OpMaxF64>(&p[1], &v1, nullptr, 1, true);

    combine_states<OpMaxF64>(&p[0], &p[0], 1); // a state with itself changes nothing
    EXPECT_EQ(s.storage[0].count, 1u);
    EXPECT_EQ(state_value<double>(&s.storage[0]), 1.5);

    combine_states<OpMaxF64>(&p[2], &p[0], 1); // empty source
    EXPECT_EQ(s.storage[0].count, 1u);

    s.storage[3] = s.storage[1];
    s.storage[3].tag = 0;
    combine_states<OpMaxF64>(&p[3], &p[0], 1); // untagged source
    EXPECT_EQ(s.storage[0].count, 1u);

    combine_states<OpMaxF64>(&p[1], &p[0], 1);
    EXPECT_EQ(s.storage[0].count, 2u);
    EXPECT_EQ(state_value<double>(&s.storage[0]), 7.0);
}

TEST(StreamingState, FinalizeWritesEachRowsOwnState) {
    States<OpSumI64> s(4);
    auto p = s.each();
    const std::int64_t values[] = {3, 4, 5, 6};
    update_states<OpSumI64>(p.data(), values, nullptr, 4, true);
    s.storage[2].count = 0; // a group that saw only NULLs

    std::vector<std::int64_t> out(6, -1);
    std::set<std::uint64_t> nulls;
    finalize_states<OpSumI64>(p.data(), 4, out.data(), 2, [&](std::uint64_t r) { nulls.insert(r); });
    EXPECT_EQ(out, (std::vector<std::int64_t>{-1, -1, 3, 4, 0, 6}));
    EXPECT_EQ(nulls, (std::set<std::uint64_t>{4}));

    // A state that is not ours gives NULL, never another row's value.
    s.storage[1].tag = 0;
    nulls.clear();
    finalize_states<OpSumI64>(p.data(), 4, out.data(), 0, [&](std::uint64_t r) { nulls.insert(r); });
    EXPECT_EQ((std::vector<std::int64_t>(out.begin(), out.begin() + 4)), (std::vector<std::int64_t>{3, 0, 0, 6}));
    EXPECT_EQ(nulls, (std::set<std::uint64_t>{1, 2}));
}

TEST(StreamingState, DestroyClearsOnlyOurTags) {
    States<OpMinI64> s(2);
    std::vector<StreamState*> p = {&s.storage[0], nullptr, &s.storage[1]};
    destroy_states(p.data(), 3);
    EXPECT_EQ(s.storage[0].tag, 0u);
    EXPECT_EQ(s.storage[1].tag, 0u);
}

} // namespace
} // namespace tavix_ext
