// The exact aggregate without GROUP BY on the device against the CPU backend:
// every WHERE operator on integer and double lanes, IN lists, NULLs, payloads
// whose sums need 128 bits, predicates only, and the messages.

#include <bit>
#include <limits>

#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalGlobalAggregate = MetalFixture;

// Compares the low and the high halves of the 128-bit sums separately. All checks are EXPECT, so
// one failing case reports each field that differs.
void expect_same(const GlobalAggResult& g, const GlobalAggResult& c, const std::string& what) {
    EXPECT_EQ(g.sums, c.sums) << what;
    EXPECT_EQ(g.sums_hi, c.sums_hi) << what;
    EXPECT_EQ(g.counts, c.counts) << what;
    EXPECT_EQ(g.mins, c.mins) << what;
    EXPECT_EQ(g.maxs, c.maxs) << what;
    EXPECT_EQ(g.count_star, c.count_star) << what;
    EXPECT_EQ(g.rows, c.rows) << what;
}

TEST_F(MetalGlobalAggregate, EveryTermAndPayloadMatchesTheCpu) {
    for (size_t n : {size_t{1}, size_t{257}, size_t{70000}}) {
        std::mt19937_64 rng(n);
        std::vector<Cell> a, big, d;
        const auto values = random_values(n, n + 1, -500, 500);
        const auto wide = random_values(n, n + 2);
        for (size_t i = 0; i < n; ++i) {
            // Row 0 is NULL here and in d. With n = 1 lane a therefore has no value at all, and
            // its aggregates have to come out as those of an all-NULL column.
            a.push_back(i % 11 == 0 ? std::nullopt : Cell{values[i]});
            // Even rows lie just below INT64_MAX. Rows 0 and 2 alone add up to 2^64 - 4, which is
            // beyond a signed 64-bit sum.
            big.push_back(i % 2 == 0 ? Cell{INT64_MAX - static_cast<i64>(i)} : Cell{wide[i]});
            double x = static_cast<double>(values[i]) / 8.0;
            if (i % 13 == 0) x = std::numeric_limits<double>::quiet_NaN();
            // Runs after the NaN line and wins where both apply: row 221 is 13 * 17 and holds
            // -0.0.
            if (i % 17 == 0) x = -0.0;
            d.push_back(i % 19 == 0 ? std::nullopt : Cell{std::bit_cast<i64>(x)});
        }
        RowsUpload upload({a, big, d});
        const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::F64};
        auto g = gpu().upload_rows_exact(&upload.span, 1, types, 3);
        auto c = cpu().upload_rows_exact(&upload.span, 1, types, 3);
        // The predicates point into this list without copying it, so it has to outlive the queries
        // of all the cases below.
        const std::vector<u64> list = {static_cast<u64>(-3), 0, 7, 499};
        struct Case {
            const char* what;
            // The lane number indexes the uploaded columns: 0 is a, 1 is big, 2 is d. Several
            // terms must all hold. A double comes as its bit pattern, and the value 0 of an IN
            // term is a filler, since the list is attached later.
            std::vector<std::tuple<int, PredOp, i64>> terms; // lane, op, value
        };
        const std::vector<Case> cases = {
            {"no WHERE", {}},
            {"a < 0", {{0, PredOp::Lt, 0}}},
            {"a >= -10 and a <= 10", {{0, PredOp::Ge, -10}, {0, PredOp::Le, 10}}},
            {"a is null", {{0, PredOp::IsNull, 0}}},
            {"a is not null, a <> 5", {{0, PredOp::IsNotNull, 0}, {0, PredOp::Ne, 5}}},
            {"a in list", {{0, PredOp::In, 0}}},
            {"d > 0", {{2, PredOp::Gt, std::bit_cast<i64>(0.0)}}},
            {"d < -0.0", {{2, PredOp::Lt, std::bit_cast<i64>(-0.0)}}},
            {"d = 0", {{2, PredOp::Eq, std::bit_cast<i64>(0.0)}}},
            {"d >= NaN", {{2, PredOp::Ge, std::bit_cast<i64>(std::numeric_limits<double>::quiet_NaN())}}},
            {"nothing passes", {{0, PredOp::Gt, 1000}}},
        };
        for (const Case& k : cases) {
            std::vector<Predicate> pg, pc;
            for (const auto& [lane, op, value] : k.terms) {
                Predicate p;
                p.op = op;
                p.value = static_cast<u64>(value);
                if (op == PredOp::In) {
                    p.in_values = list.data();
                    p.in_count = list.size();
                }
                // The same predicate serves both backends. It is copied into pg with the device
                // column, then its column is replaced and it is copied into pc, so operator, value
                // and list cannot drift apart.
                p.column = g[static_cast<size_t>(lane)].get();
                pg.push_back(p);
                p.column = c[static_cast<size_t>(lane)].get();
                pc.push_back(p);
            }
            const MultiPayload mg[] = {{g[0].get(), 0, nullptr}, {g[1].get(), 0, nullptr}};
            const MultiPayload mc[] = {{c[0].get(), 0, nullptr}, {c[1].get(), 0, nullptr}};
            const std::string what = std::string(k.what) + " n=" + std::to_string(n);
            expect_same(gpu().aggregate_exact_masked(mg, 2, pg.data(), pg.size()),
                        cpu().aggregate_exact_masked(mc, 2, pc.data(), pc.size()), what);
            // Runs the WHERE once more without payloads, which leaves just the row counts. The
            // case without terms is left out because a call with neither a payload nor a predicate
            // is refused, as the messages test below shows.
            if (!pg.empty())
                expect_same(gpu().aggregate_exact_masked(nullptr, 0, pg.data(), pg.size()),
                            cpu().aggregate_exact_masked(nullptr, 0, pc.data(), pc.size()), what + " (count only)");
        }
    }
}

// Each call breaks one rule. The good lane has two rows, so the one-row column fails on its length
// and the doubles, which have two rows, fail on their type alone.
TEST_F(MetalGlobalAggregate, Messages) {
    RowsUpload upload({{Cell{1}, Cell{2}}});
    const Dtype key[] = {Dtype::I64};
    auto lane = gpu().upload_rows_exact(&upload.span, 1, key, 1);
    auto shorter = gpu().upload_i64(std::vector<i64>{1}.data(), 1);
    auto doubles = gpu().upload_f64(std::vector<double>{1.0, 2.0}.data(), 2);
    // One valid column repeated nine times: nothing but the number of payloads is over the limit
    // of 8.
    std::vector<MultiPayload> nine(9, MultiPayload{lane[0].get(), 0, nullptr});
    const MultiPayload uneven[] = {{lane[0].get(), 0, nullptr}, {shorter.get(), 0, nullptr}};
    const MultiPayload f64_payload[] = {{doubles.get(), 0, nullptr}};
    const MultiPayload no_column[] = {{nullptr, 0, nullptr}};
    // Left as constructed, without a column, which is what the last case expects to be refused.
    Predicate no_pred_column;
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { gpu().aggregate_exact_masked(nullptr, 0, nullptr, 0); },
         "aggregate_exact_masked: neither a payload nor a predicate"},
        {[&] { gpu().aggregate_exact_masked(nine.data(), 9, nullptr, 0); },
         "aggregate_exact_masked: more than 8 payload columns"},
        {[&] { gpu().aggregate_exact_masked(uneven, 2, nullptr, 0); }, "aggregate_exact_masked: payload row count differs"},
        {[&] { gpu().aggregate_exact_masked(f64_payload, 1, nullptr, 0); }, "ResidentColumn mismatch (Metal/i64)"},
        {[&] { gpu().aggregate_exact_masked(no_column, 1, nullptr, 0); }, "aggregate_exact_masked: payload without a column"},
        {[&] { gpu().aggregate_exact_masked(nullptr, 0, &no_pred_column, 1); },
         "aggregate_exact_masked: predicate without a column"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

} // namespace
} // namespace metal_test
