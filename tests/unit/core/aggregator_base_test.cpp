// The base class of the backend interface: its defaults and the generic
// algorithms that backends inherit, driven through stand-in engines.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/aggregator.hpp"
#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/cpu_resident_column.hpp"

namespace tavix {
namespace {

// Turns a throw into its what() text, so a test can compare the whole message. A call that returns
// normally gives "<no error>", which matches no expected message, so a missing throw shows up as a
// failed comparison. Anything not derived from std::exception passes through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Implements only the abstract slots; uploads land in CPU columns and are logged.
class MinimalEngine : public Aggregator {
public:
    std::vector<std::string> uploads;

    Backend backend() const override { return Backend::CPU; }
    std::string device_name() const override { return "stand-in"; }
    AggResult sum_i64(const i64*, u64) override { return {}; }
    AggResult min_i64(const i64*, u64) override { return {}; }
    AggResult max_i64(const i64*, u64) override { return {}; }
    AggResult sum_f64(const f64*, u64) override { return {}; }
    ColumnPtr upload_i64(const i64* data, u64 n) override {
        uploads.push_back("i64:" + std::to_string(n));
        return std::make_unique<CpuResidentColumn>(data, n, Dtype::I64);
    }
    ColumnPtr upload_f64(const f64* data, u64 n) override {
        uploads.push_back("f64:" + std::to_string(n));
        return std::make_unique<CpuResidentColumn>(data, n, Dtype::F64);
    }
    AggResult sum_resident_i64(const ResidentColumn&) override { return {}; }
    AggResult min_resident_i64(const ResidentColumn&) override { return {}; }
    AggResult max_resident_i64(const ResidentColumn&) override { return {}; }
    AggResult sum_resident_f64(const ResidentColumn&) override { return {}; }
    AggAllResult agg_all_i64(const i64*, u64) override { return {}; }
    AggAllResult agg_all_resident_i64(const ResidentColumn&) override { return {}; }
};

// Reads the 64-bit words of a column as they are stored, whatever its dtype, so for an F64 column
// the result holds bit patterns, not converted numbers. The cast to a reference throws
// std::bad_cast when the column is not a CPU one.
std::vector<i64> column_values(const ResidentColumn& c) {
    const auto& cpu = dynamic_cast<const CpuResidentColumn&>(c);
    return {cpu.i64_data(), cpu.i64_data() + cpu.rows()};
}

TEST(AggregatorBase, UploadPairInterleavedConcatenatesSpansValuesFirst) {
    MinimalEngine engine;
    const i64 a[] = {1, 10, 2, 20, 3, 30};
    const i64 c[] = {4, 40, 5, 50};
    const u64 all_null = 0;
    // The middle span has a null pointer and zero rows, so it must add nothing and must not be
    // read. The row total is 3 + 0 + 2 = 5, which is why each column is logged once as five rows
    // rather than once per span.
    const Aggregator::KvSpan spans[] = {{a, 3, &all_null, &all_null}, {nullptr, 0}, {c, 2}};
    auto pair = engine.upload_pair_interleaved(spans, 3, Dtype::I64);
    EXPECT_EQ(engine.uploads, (std::vector<std::string>{"i64:5", "i64:5"}));
    EXPECT_EQ(column_values(*pair.keys), (std::vector<i64>{1, 2, 3, 4, 5}));
    // Validity bitmaps are ignored on this path.
    EXPECT_EQ(column_values(*pair.vals), (std::vector<i64>{10, 20, 30, 40, 50}));
    EXPECT_EQ(pair.vals->null_count(), 0u);

    engine.uploads.clear();
    const f64 half = 0.5;
    i64 bits;
    // Interleaved pairs are 64-bit words, so a double travels as its bit pattern; memcpy copies
    // the bits where a cast would turn 0.5 into 0.
    std::memcpy(&bits, &half, sizeof bits);
    const i64 d[] = {7, bits};
    const Aggregator::KvSpan dspan[] = {{d, 1}};
    auto dpair = engine.upload_pair_interleaved(dspan, 1, Dtype::F64);
    // With I64 values both log entries look alike; this F64 pair is what shows the order, values
    // before keys.
    EXPECT_EQ(engine.uploads, (std::vector<std::string>{"f64:1", "i64:1"}));
    EXPECT_EQ(dpair.vals->dtype(), Dtype::F64);
    EXPECT_EQ(column_values(*dpair.vals)[0], bits);

    // No spans at all is valid input: it gives two columns of zero rows, not an error.
    auto empty = engine.upload_pair_interleaved(nullptr, 0, Dtype::I64);
    EXPECT_EQ(empty.keys->rows(), 0u);
    EXPECT_EQ(empty.vals->rows(), 0u);
}

// Each table row pairs a slot's name with a call to it, and the default must throw that same name,
// so a default that carries another slot's text is caught. MinimalEngine overrides none of them.
TEST(AggregatorBase, OptionalSlotsReportTheirName) {
    MinimalEngine e;
    CpuResidentColumn k(std::vector<u64>{1}, {}, 0, Dtype::I64);
    GroupByFilter f;
    Predicate p{&k};
    JoinLane lane{&k};
    const std::pair<const char*, std::function<void()>> slots[] = {
        {"join_sum_resident_i64", [&] { e.join_sum_resident_i64(k, k, k, JoinKind::Inner); }},
        {"join_sum_resident_f64", [&] { e.join_sum_resident_f64(k, k, k, JoinKind::Inner); }},
        {"join_rows_resident", [&] { e.join_rows_resident(k, k, JoinKind::Inner, 10); }},
        {"groupby_sum_resident_i64", [&] { e.groupby_sum_resident_i64(k, k, 10, f); }},
        {"groupby_sum_resident_f64", [&] { e.groupby_sum_resident_f64(k, k, 10, f); }},
        {"groupby_count_resident", [&] { e.groupby_count_resident(k, 10, f); }},
        {"upload_pair_exact", [&] { e.upload_pair_exact(nullptr, 0, Dtype::I64); }},
        {"groupby_exact_resident", [&] { e.groupby_exact_resident(k, nullptr, 10, f); }},
        {"upload_rows_exact", [&] { e.upload_rows_exact(nullptr, 0, nullptr, 0); }},
        {"groupby_exact_masked_resident", [&] { e.groupby_exact_masked_resident(k, &k, &p, 1, 10, f); }},
        {"aggregate_exact_masked", [&] { e.aggregate_exact_masked(nullptr, 0, nullptr, 0); }},
        {"join_materialize", [&] { e.join_materialize(k, k, &lane, 1); }},
        {"join_index", [&] { e.join_index(k, k, lane, &lane, 1, nullptr); }},
        {"topk_resident", [&] { e.topk_resident(k, 1, true); }},
    };
    for (const auto& [name, call] : slots)
        EXPECT_EQ(error_of(call), std::string(name) + ": not implemented on this backend");
    EXPECT_FALSE(e.exact_supported());
    EXPECT_FALSE(e.global_supported());
    EXPECT_FALSE(e.narrow_lanes());
    EXPECT_FALSE(e.join_supported());
    EXPECT_FALSE(e.indexed_supported());
    EXPECT_EQ(e.device_memory_bytes(), 0u);
}

// Has a single-key exact group-by (slot 24) but no masked path.
class ExactOnlyEngine : public MinimalEngine {
public:
    // Echoes its arguments in unrelated result fields so the caller can see what was forwarded:
    // the group limit in rows_in, the presence of a value column in groups_before_filter, and topk
    // in counts.
    GroupByResidentResult groupby_exact_resident(const ResidentColumn&, const ResidentColumn* vals,
                                                 u64 max_groups, const GroupByFilter& filter) override {
        GroupByResidentResult r;
        r.keys = {1, 2};
        r.rows_in = max_groups;
        r.groups_before_filter = vals != nullptr ? 1 : 0;
        r.counts = {static_cast<i64>(filter.topk)};
        return r;
    }
};

TEST(AggregatorBase, MaskedGroupByWithoutPredicatesIsThePlainExactGroupBy) {
    ExactOnlyEngine e;
    CpuResidentColumn k(std::vector<u64>{1}, {}, 0, Dtype::I64);
    GroupByFilter f;
    f.topk = 3;
    // Zero predicates leave nothing to mask, so the base forwards to the plain form. The limit 77
    // comes back as rows_in, the non-null value column as 1, and topk 3 as the single count.
    const GroupByResidentResult r = e.groupby_exact_masked_resident(k, &k, nullptr, 0, 77, f);
    EXPECT_EQ(r.keys, (std::vector<i64>{1, 2}));
    EXPECT_EQ(r.rows_in, 77u);
    EXPECT_EQ(r.groups_before_filter, 1u);
    EXPECT_EQ(r.counts, (std::vector<i64>{3}));
    // One predicate is enough to stop the forwarding: dropping it would silently aggregate rows it
    // should exclude, so the default refuses instead.
    Predicate p{&k, PredOp::Gt, 0};
    EXPECT_EQ(error_of([&] { e.groupby_exact_masked_resident(k, &k, &p, 1, 77, f); }),
              "groupby_exact_masked_resident: not implemented on this backend");
}

// A single-payload pass with scripted answers per payload column, recording
// the filter each pass was given.
class ScriptedEngine : public MinimalEngine {
public:
    // Keyed by the column's address. A pass over a column with no entry makes at() throw
    // std::out_of_range, so an unexpected pass fails the test.
    std::map<const ResidentColumn*, GroupByResidentResult> answers;
    std::vector<std::pair<const ResidentColumn*, GroupByFilter>> calls;

    GroupByResidentResult groupby_exact_masked_resident(const ResidentColumn&, const ResidentColumn* vals,
                                                        const Predicate*, u64, u64,
                                                        const GroupByFilter& filter) override {
        // The filter is stored by value, so each entry keeps what its pass was given even if the
        // caller's filter object changes afterwards.
        calls.emplace_back(vals, filter);
        return answers.at(vals);
    }
};

// Builds a pass result with the arrays below filled regardless of the output mask, so tests can
// tell what the base clears from what the engine left out. A NULL group is marked in key_null, and
// its key value is just a filler 0.
GroupByResidentResult groups(std::vector<i64> keys, std::vector<u8> key_null, std::vector<i64> sums,
                             double wall_ms = 1.0) {
    GroupByResidentResult r;
    r.keys.assign(keys.begin(), keys.end());
    r.key_null.assign(key_null.begin(), key_null.end());
    r.sums.assign(sums.begin(), sums.end());
    r.sums_hi.assign(r.keys.size(), 0);
    r.counts.assign(r.keys.size(), 1);
    r.counts_star.assign(r.keys.size(), 2);
    r.mins = r.sums;
    r.maxs = r.sums;
    r.wall_ms = wall_ms;
    r.kernel_ms = wall_ms / 2;
    return r;
}

class MultiPayloadTest : public ::testing::Test {
protected:
    // The scripted engine never reads data, so these one-row columns serve only as distinct
    // addresses that identify the key and the payloads.
    CpuResidentColumn keys{std::vector<u64>{0}, {}, 0, Dtype::I64};
    CpuResidentColumn a{std::vector<u64>{0}, {}, 0, Dtype::I64};
    CpuResidentColumn b{std::vector<u64>{0}, {}, 0, Dtype::I64};
    CpuResidentColumn c{std::vector<u64>{0}, {}, 0, Dtype::I64};
    ScriptedEngine engine;

    std::vector<GroupByResidentResult> run(const std::vector<MultiPayload>& payloads, u64 filter_payload,
                                           const GroupByFilter& filter, const Predicate* preds = nullptr,
                                           u64 n_preds = 0) {
        return engine.groupby_exact_masked_multi(keys, payloads.data(), payloads.size(), filter_payload,
                                                 preds, n_preds, 100, filter);
    }
};

TEST_F(MultiPayloadTest, ActiveFilterAlignsEveryPassToTheSurvivors) {
    // The filter pass (payload b) kept keys 7, 2 and the NULL group, in top-k order.
    engine.answers[&b] = groups({7, 2, 0}, {0, 0, 1}, {70, 20, 5}, 2.0);
    // This pass has its own order and holds key 5, which did not survive. Matching by key, with
    // NULL as a group of its own, puts 700, 200 and 9 in the survivors' order 7, 2, NULL and drops
    // 500.
    engine.answers[&a] = groups({2, 5, 7, 0}, {0, 0, 0, 1}, {200, 500, 700, 9}, 3.0);
    GroupByFilter filter;
    filter.topk = 3;
    filter.desc = 1;
    filter.output_mask = GroupByFilter::OutKeys | GroupByFilter::OutSum;
    // Payload c has no scripted answer, so it must not be run at all.
    const auto out = run({{&a, GroupByFilter::OutSum | GroupByFilter::OutCountStar}, {&b, GroupByFilter::OutMin}, {&c, 0}},
                         1, filter);

    ASSERT_EQ(engine.calls.size(), 2u);
    // The filter's payload runs first although it is second in the list, because the other passes
    // can only be aligned once the survivors are known.
    EXPECT_EQ(engine.calls[0].first, &b);
    // Caller's keys bit, keys for the alignment, payload b's own mask.
    EXPECT_EQ(engine.calls[0].second.output_mask, GroupByFilter::OutKeys | GroupByFilter::OutMin);
    EXPECT_EQ(engine.calls[0].second.topk, 3u);
    EXPECT_EQ(engine.calls[1].first, &a);
    // The second pass runs unfiltered: the same top-k over payload a's values could keep other
    // groups than payload b's did. It asks for keys, which the alignment needs, and leaves out the
    // count_star bit.
    EXPECT_FALSE(engine.calls[1].second.active());
    EXPECT_EQ(engine.calls[1].second.output_mask, GroupByFilter::OutKeys | GroupByFilter::OutSum);

    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].keys, (std::vector<i64>{7, 2, 0}));
    EXPECT_EQ(out[1].wall_ms, 5.0); // passes' timings add up
    EXPECT_EQ(out[1].kernel_ms, 2.5);
    EXPECT_EQ(out[0].sums, (std::vector<i64>{700, 200, 9}));
    EXPECT_EQ(out[0].mins, (std::vector<i64>{700, 200, 9}));
    // Keys appear once, in the result of the filter's payload; the other results rely on having
    // the same row order.
    EXPECT_TRUE(out[0].keys.empty());
    EXPECT_TRUE(out[0].counts_star.empty());
    EXPECT_TRUE(out[2].keys.empty() && out[2].sums.empty()); // zero mask: not computed
}

TEST_F(MultiPayloadTest, ActiveFilterMissingGroups) {
    GroupByFilter filter;
    filter.op = 1;
    // The filter pass keeps key 3 and the NULL group. Payload b first lacks the NULL group, then
    // has it but holds key 4 instead of 3, and each gap has its own message; without these checks
    // a survivor would have no value to align.
    engine.answers[&a] = groups({3, 0}, {0, 1}, {1, 1});
    engine.answers[&b] = groups({3}, {0}, {1});
    EXPECT_EQ(error_of([&] { run({{&a, 2}, {&b, 2}}, 0, filter); }),
              "groupby_exact_masked_multi: NULL-key group missing from a payload pass");
    engine.answers[&b] = groups({4, 0}, {0, 1}, {1, 1});
    EXPECT_EQ(error_of([&] { run({{&a, 2}, {&b, 2}}, 0, filter); }),
              "groupby_exact_masked_multi: a surviving group is missing from a payload pass");
}

TEST_F(MultiPayloadTest, InactiveFilterKeepsPassesInGroupOrder) {
    engine.answers[&a] = groups({1, 2}, {0, 0}, {10, 20});
    engine.answers[&b] = groups({1, 2}, {0, 0}, {30, 40});
    GroupByFilter filter; // no HAVING, no top-k: filter_payload is ignored
    filter.output_mask = GroupByFilter::OutSum;
    // Index 9 is out of range for two payloads and is accepted here, while an active filter would
    // refuse it.
    const auto out = run({{&a, 0}, {&b, GroupByFilter::OutSum | GroupByFilter::OutKeys}}, 9, filter);
    // Payload 0 leads even with a zero mask; its mask falls back to count_star.
    EXPECT_EQ(engine.calls[0].second.output_mask, GroupByFilter::OutCountStar);
    // The keys bit is taken out of the later pass: with no survivors to align, rows are matched by
    // position and the keys are not needed.
    EXPECT_EQ(engine.calls[1].second.output_mask, GroupByFilter::OutSum);
    EXPECT_TRUE(out[0].keys.empty()); // the caller did not ask for keys
    EXPECT_TRUE(out[0].key_null.empty());
    EXPECT_EQ(out[0].sums, (std::vector<i64>{10, 20}));
    EXPECT_EQ(out[1].sums, (std::vector<i64>{30, 40}));
    EXPECT_TRUE(out[1].keys.empty());
    EXPECT_TRUE(out[1].counts_star.empty());

    // Two groups against one: matching by position needs equal lengths, so the mismatch is an
    // error instead of a shifted result.
    engine.answers[&b] = groups({1}, {0}, {30});
    EXPECT_EQ(error_of([&] { run({{&a, 2}, {&b, 2}}, 0, filter); }),
              "groupby_exact_masked_multi: payload passes disagree on the group count");
}

TEST_F(MultiPayloadTest, InputErrors) {
    GroupByFilter active;
    active.topk = 1;
    // The last member gives the predicate an index column, just as the third member does for a
    // payload.
    Predicate indexed_pred{&a, PredOp::Eq, 0, nullptr, 0, &b};
    const std::string prefix = "groupby_exact_masked_multi";
    EXPECT_EQ(error_of([&] { run({{&a, 2, &b}}, 0, active); }),
              prefix + ": indexed payloads are not implemented on this backend");
    EXPECT_EQ(error_of([&] { run({{&a, 2}}, 0, active, &indexed_pred, 1); }),
              prefix + ": indexed predicates are not implemented on this backend");
    EXPECT_EQ(error_of([&] { run({}, 0, active); }), prefix + ": no payload columns");
    EXPECT_EQ(error_of([&] { run({{&a, 2}}, 1, active); }), prefix + ": filter payload out of range");
    // Each refusal above came before a pass was started, so bad input costs no engine work.
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(MultiPayloadTest, IndexedFormRefusesIndexesAndOtherwiseDelegates) {
    engine.answers[&a] = groups({1}, {0}, {10});
    GroupByFilter filter;
    filter.output_mask = GroupByFilter::OutKeys;
    const MultiPayload plain[] = {{&a, 2}};
    const MultiPayload indexed[] = {{&a, 2, &b}};
    Predicate indexed_pred{&a, PredOp::Eq, 0, nullptr, 0, &b};
    const std::string prefix = "groupby_exact_masked_multi_indexed";
    const std::string refused = prefix + ": indexed lanes are not implemented on this backend";
    // The first entry of the key list is the key column and a second one is its index. Key,
    // payload and predicate are checked separately, and an index on any of the three is refused
    // with the same text.
    EXPECT_EQ(error_of([&] { engine.groupby_exact_masked_multi_indexed({nullptr}, plain, 1, 0, nullptr, 0, 9, filter); }),
              prefix + ": no key column");
    EXPECT_EQ(error_of([&] { engine.groupby_exact_masked_multi_indexed({&keys, &b}, plain, 1, 0, nullptr, 0, 9, filter); }),
              refused);
    EXPECT_EQ(error_of([&] { engine.groupby_exact_masked_multi_indexed({&keys}, indexed, 1, 0, nullptr, 0, 9, filter); }),
              refused);
    EXPECT_EQ(error_of([&] { engine.groupby_exact_masked_multi_indexed({&keys}, plain, 1, 0, &indexed_pred, 1, 9, filter); }),
              refused);
    // With no index anywhere the call gives the plain form's result; the keys are present because
    // the filter's mask asks for them.
    const auto out = engine.groupby_exact_masked_multi_indexed({&keys}, plain, 1, 0, nullptr, 0, 9, filter);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keys, (std::vector<i64>{1}));
}

} // namespace
} // namespace tavix
