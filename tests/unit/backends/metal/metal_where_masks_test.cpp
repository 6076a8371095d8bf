// The exact group-by's WHERE stage in each of its forms (legacy, fused,
// permeval) gives the CPU backend's groups, on both sides of the compaction
// threshold; a refused fused pipeline falls back to the legacy form for good.

#include <bit>
#include <cstdlib>
#include <limits>

#include "core/diagnostics.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalWhereMasks = MetalFixture;

// The same rows in both backends, so an index means the same column in each: 0 the key, 1 the
// integer value, 2 the double.
struct Lanes {
    std::vector<Aggregator::ColumnPtr> gpu, cpu;
};

// The values depend on n and null_keys alone, so repeated calls give the same rows. One span feeds
// both backends, so a difference in the groups comes from the engines.
Lanes upload(MetalAggregator& gpu, Aggregator& cpu, size_t n, bool null_keys) {
    std::mt19937_64 rng(n);
    std::vector<Cell> keys, v, d;
    const auto kv = random_values(n, n, -40, 40), vv = random_values(n, n + 1, -1000, 1000);
    for (size_t i = 0; i < n; ++i) {
        keys.push_back(null_keys && i % 9 == 0 ? std::nullopt : Cell{kv[i]});
        v.push_back(i % 7 == 0 ? std::nullopt : Cell{vv[i]});
        double x = static_cast<double>(vv[i]) / 3.0;
        // Later lines win where the divisors meet: row 667 (23 * 29) holds -0.0, not NaN, and row
        // 0 ends up NULL.
        if (i % 23 == 0) x = std::numeric_limits<double>::quiet_NaN();
        if (i % 29 == 0) x = -0.0;
        d.push_back(i % 31 == 0 ? std::nullopt : Cell{std::bit_cast<i64>(x)});
    }
    RowsUpload rows({keys, v, d});
    const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::F64};
    return {gpu.upload_rows_exact(&rows.span, 1, types, 3), cpu.upload_rows_exact(&rows.span, 1, types, 3)};
}

// Term sets from very selective (compacted) to loose (masked reduce), with a
// key term that rules the NULL-key group out (where permeval may run).
std::vector<std::vector<Predicate>> where_sets(const std::vector<Aggregator::ColumnPtr>& lanes,
                                               const std::vector<u64>& list) {
    // Keeps a raw column pointer, so the lanes must outlive the sets. Double operands are passed
    // as their bit pattern.
    auto p = [&](size_t lane, PredOp op, i64 v) {
        Predicate x;
        x.column = lanes[lane].get();
        x.op = op;
        x.value = static_cast<u64>(v);
        return x;
    };
    Predicate in = p(1, PredOp::In, 0);
    // Points into the caller's list, which must stay alive until the statements have run.
    in.in_values = list.data();
    in.in_count = list.size();
    // Lane 1 draws from 2001 values: Gt 950 keeps 50 of them, Gt -950 keeps 1950 and Lt -2000
    // none. Sets from index 5 on have a term on the key lane; the test below relies on that with w
    // >= 5, so a set inserted before them would shift its expectation.
    return {
        {p(1, PredOp::Gt, 950)},
        {p(1, PredOp::Gt, -950)},
        {p(1, PredOp::Lt, -2000)},
        {p(2, PredOp::Ge, std::bit_cast<i64>(0.0)), p(1, PredOp::IsNotNull, 0)},
        {in, p(2, PredOp::IsNull, 0)},
        {p(0, PredOp::Ne, 3), p(1, PredOp::Le, 500)},
        {p(0, PredOp::Ge, -10), p(1, PredOp::Ge, -500), p(2, PredOp::Lt, std::bit_cast<i64>(100.0))},
        {p(0, PredOp::IsNotNull, 0), p(2, PredOp::Eq, std::bit_cast<i64>(std::numeric_limits<double>::quiet_NaN()))},
    };
}

TEST_F(MetalWhereMasks, EveryFormGivesTheCpuGroups) {
    const std::vector<u64> list = {static_cast<u64>(-5), 7, 999};
    for (bool null_keys : {false, true}) {
        const Lanes l = upload(gpu(), cpu(), 5000, null_keys);
        const auto wg = where_sets(l.gpu, list), wc = where_sets(l.cpu, list);
        for (const char* path : {"legacy", "fused", "permeval"}) {
            // gpu() is one aggregator for the whole run, so the path has to take effect per
            // statement.
            ScopedEnv env("TAVIX_METAL_MASK_PATH", path);
            for (size_t w = 0; w < wg.size(); ++w) {
                const std::string what = std::string(path) + " set " + std::to_string(w) +
                                         (null_keys ? " with NULL keys" : "");
                expect_same_exact(gpu().groupby_exact_masked_resident(*l.gpu[0], l.gpu[1].get(), wg[w].data(), wg[w].size(),
                                                                1 << 20, {}),
                            cpu().groupby_exact_masked_resident(*l.cpu[0], l.cpu[1].get(), wc[w].data(), wc[w].size(),
                                                                1 << 20, {}),
                            what);
                // Permeval only where no row outside the key range is needed.
                const bool key_rules_out_nulls = w >= 5;
                // Checks which form ran, since equal groups alone would not show a quiet switch to
                // another. With NULL keys, asking for permeval yields fused for sets 0 to 4 and
                // permeval for 5 to 7; without them it yields permeval for all eight.
                const std::string expected = std::string(path) == "legacy" ? "legacy"
                                             : std::string(path) == "permeval" && (key_rules_out_nulls || !null_keys)
                                                 ? "permeval"
                                                 : "fused";
                EXPECT_EQ(exact_mask_note(), expected) << what;
            }
        }
    }
}

// A refusal, named by TAVIX_METAL_MASK_DISABLE_PSO, is read once when the
// aggregator is made; the statement still answers, through the legacy form.
TEST(MetalWhereMaskRefusals, FallBackAsTheSettingSays) {
    // The setting names what is refused, path the form asked for, note the form that must run, and
    // reason_start how fused_where_reason() must begin.
    struct Case {
        const char* setting;
        const char* path;
        const char* note;
        const char* reason_start;
    };
    // Losing one pipeline of the fused form is enough to go to legacy, while refusing permeval
    // drops one step, to fused.
    const Case cases[] = {
        {"gbx_fused_mask_i64", "fused", "legacy",
         "pipeline gbx_fused_mask_i64 would not build: refused by TAVIX_METAL_MASK_DISABLE_PSO"},
        {"all", "fused", "legacy", "pipeline gbx_fused_mask_i64 would not build"},
        {"missing", "fused", "legacy", "pipeline gbx_fused_mask_i64 would not build: no such function"},
        {"unsupported", "fused", "legacy", "not offered to this device: TAVIX_METAL_MASK_DISABLE_PSO=unsupported"},
        {"permeval", "permeval", "fused", ""},
        {"gbx_sel_smask_i64", "fused", "legacy", "pipeline gbx_sel_smask_i64 would not build"},
    };
    auto cpu = make_aggregator(Backend::CPU);
    for (const Case& c : cases) {
        std::unique_ptr<MetalAggregator> gpu;
        {
            // Each case makes its own aggregator, as the fixture's shared one is built only once.
            // The variable is unset again before the first statement, so the refusal must be
            // remembered by the aggregator.
            ScopedEnv refuse("TAVIX_METAL_MASK_DISABLE_PSO", c.setting);
            gpu = std::make_unique<MetalAggregator>();
        }
        ScopedEnv path("TAVIX_METAL_MASK_PATH", c.path);
        const Lanes l = upload(*gpu, *cpu, 3000, false);
        Predicate pg, pc;
        pg.column = l.gpu[1].get();
        pc.column = l.cpu[1].get();
        pg.op = pc.op = PredOp::Gt;
        // The second pass checks that the fallback holds once taken, with the same groups and
        // note.
        for (int twice = 0; twice < 2; ++twice) {
            expect_same_exact(gpu->groupby_exact_masked_resident(*l.gpu[0], l.gpu[1].get(), &pg, 1, 1 << 20, {}),
                        cpu->groupby_exact_masked_resident(*l.cpu[0], l.cpu[1].get(), &pc, 1, 1 << 20, {}), c.setting);
            EXPECT_EQ(exact_mask_note(), c.note) << c.setting;
        }
        // Searching from position 0 can match only at the start, so this is a prefix test and the
        // reason may go on after it.
        EXPECT_EQ(gpu->fused_where_reason().rfind(c.reason_start, 0), 0u)
            << c.setting << ": " << gpu->fused_where_reason();
    }
}

} // namespace
} // namespace metal_test
