// The hybrid dispatcher, driven by stand-in engines that log what they were
// asked and refuse columns that are not their own, so every decision row, the
// unwrapping of columns and the placement rules can be checked without a GPU.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/diagnostics.hpp"
#include "core/hybrid_factories.hpp"
#include "backends/cpu/cpu_test_support.hpp"
#include "reporters_restored.hpp"

namespace tavix {
namespace {

using testing_support::error_of;

// Holds only a tag, a type and a row count, no data. The tag is what lets an engine tell its own
// columns from another's.
class StandInColumn final : public ResidentColumn {
public:
    StandInColumn(int tag, Dtype dtype, u64 rows) : tag_(tag), dtype_(dtype), rows_(rows) {}
    int backend_tag() const override { return tag_; }
    Dtype dtype() const override { return dtype_; }
    u64 rows() const override { return rows_; }
    u64 resident_bytes() const override { return rows_ * 8; }
    u64 null_count() const override { return 0; }

private:
    int tag_;
    Dtype dtype_;
    u64 rows_;
};

// Logs "<engine>:<operation>" and never reads data.
class StandInEngine final : public Aggregator {
public:
    // The log is kept by reference and must outlive the engine. The two engines of a Rig write to
    // the same vector, so its last entry shows which one ran last.
    StandInEngine(Backend backend, std::string name, std::vector<std::string>& log)
        : backend_(backend), name_(std::move(name)), log_(log) {}

    // Can be switched during a test: columns uploaded earlier stay usable, and only later uploads
    // throw.
    bool refuse_uploads = false;
    bool narrow = false;

    Backend backend() const override { return backend_; }
    std::string device_name() const override { return name_; }
    AggResult sum_i64(const i64*, u64 n) override { return result("sum_i64", n); }
    AggResult min_i64(const i64*, u64 n) override { return result("min_i64", n); }
    AggResult max_i64(const i64*, u64 n) override { return result("max_i64", n); }
    AggResult sum_f64(const f64*, u64 n) override { return result("sum_f64", n); }
    ColumnPtr upload_i64(const i64*, u64 n) override { return column("upload_i64", Dtype::I64, n); }
    ColumnPtr upload_f64(const f64*, u64 n) override { return column("upload_f64", Dtype::F64, n); }
    // own() is evaluated before result() is entered, so a column of another engine throws and
    // leaves no log entry.
    AggResult sum_resident_i64(const ResidentColumn& c) override { return result("sum_resident_i64", own(c).rows()); }
    AggResult min_resident_i64(const ResidentColumn& c) override { return result("min_resident_i64", own(c).rows()); }
    AggResult max_resident_i64(const ResidentColumn& c) override { return result("max_resident_i64", own(c).rows()); }
    AggResult sum_resident_f64(const ResidentColumn& c) override { return result("sum_resident_f64", own(c).rows()); }
    AggAllResult agg_all_i64(const i64*, u64) override { return log("agg_all_i64"), AggAllResult{}; }
    AggAllResult agg_all_resident_i64(const ResidentColumn& c) override {
        own(c);
        return log("agg_all_resident_i64"), AggAllResult{};
    }
    ResidentPair upload_pair_exact(const KvSpan*, u64, Dtype) override {
        // Only the key column goes through column(), so the pair can be refused as a whole and
        // appears in the log once.
        ResidentPair p;
        p.keys = column("upload_pair_exact", Dtype::I64, 0);
        p.vals = std::make_unique<StandInColumn>(tag(), Dtype::I64, 0);
        return p;
    }
    std::vector<ColumnPtr> upload_rows_exact(const RowSpan*, u64, const Dtype* types, u64 n) override {
        std::vector<ColumnPtr> out;
        // Reads types[0] unconditionally, so at least one lane is required. As with the pair, one
        // log entry stands for the whole set.
        out.push_back(column("upload_rows_exact", types[0], 0));
        for (u64 l = 1; l < n; ++l) out.push_back(std::make_unique<StandInColumn>(tag(), types[l], 0));
        return out;
    }
    JoinAggResult join_sum_resident_i64(const ResidentColumn& p, const ResidentColumn& v, const ResidentColumn& b,
                                        JoinKind) override {
        own(p), own(v), own(b);
        return log("join_sum_resident_i64"), JoinAggResult{};
    }
    JoinRowsResult join_rows_resident(const ResidentColumn& p, const ResidentColumn& b, JoinKind, u64) override {
        own(p), own(b);
        return log("join_rows_resident"), JoinRowsResult{};
    }
    JoinMaterializeResult join_materialize(const ResidentColumn& p, const ResidentColumn& b, const JoinLane* lanes,
                                           u64 n) override {
        own(p), own(b);
        JoinMaterializeResult r;
        // Each output keeps the type of the lane it came from and gets a fixed 7 rows, a number
        // that differs from the inputs' so the test can tell that the output's own count is passed
        // through.
        for (u64 i = 0; i < n; ++i) r.columns.push_back(std::make_unique<StandInColumn>(tag(), own(*lanes[i].column).dtype(), 7));
        r.rows_out = 7;
        log("join_materialize");
        return r;
    }
    GroupByResidentResult groupby_sum_resident_i64(const ResidentColumn& k, const ResidentColumn& v, u64,
                                                   const GroupByFilter&) override {
        own(k), own(v);
        return log("groupby_sum_resident_i64"), GroupByResidentResult{};
    }
    GroupByResidentResult groupby_exact_masked_resident(const ResidentColumn& k, const ResidentColumn* v,
                                                        const Predicate* preds, u64 n, u64,
                                                        const GroupByFilter&) override {
        // Checks the key, the value column if there is one, and each predicate's column. The
        // result is one fixed group with key 1, whatever the input, which is enough to see that it
        // reached the caller.
        own(k);
        if (v != nullptr) own(*v);
        for (u64 i = 0; i < n; ++i) own(*preds[i].column);
        GroupByResidentResult r;
        r.keys = {1};
        r.key_null = {0};
        r.sums = {2};
        return log("groupby_exact_masked_resident"), r;
    }
    GlobalAggResult aggregate_exact_masked(const MultiPayload* p, u64 n, const Predicate* q, u64 m) override {
        for (u64 i = 0; i < n; ++i) own(*p[i].column);
        for (u64 i = 0; i < m; ++i) own(*q[i].column);
        return log("aggregate_exact_masked"), GlobalAggResult{};
    }
    TopKResult topk_resident(const ResidentColumn& c, u64, bool) override {
        own(c);
        return log("topk_resident"), TopKResult{};
    }
    bool exact_supported() const override { return backend_ != Backend::CPU; }
    bool narrow_lanes() const override { return narrow; }
    u64 device_memory_bytes() const override { return backend_ == Backend::CPU ? 0 : 1u << 30; }

    // Distinct per backend; the offset of 100 keeps it away from the plain enum values.
    int tag() const { return static_cast<int>(backend_) + 100; }

private:
    void log(const std::string& op) { log_.push_back(name_ + ":" + op); }
    AggResult result(const std::string& op, u64 n) {
        log(op);
        AggResult r;
        r.rows = n;
        return r;
    }
    ColumnPtr column(const std::string& op, Dtype dtype, u64 n) {
        // Throws before logging, so a refused upload leaves no trace and the last entry is that of
        // the engine that took over.
        if (refuse_uploads) throw std::runtime_error("out of device memory");
        log(op);
        return std::make_unique<StandInColumn>(tag(), dtype, n);
    }
    // The guard behind the unwrapping tests: the tag must be this engine's, and the message names
    // the engine, which shows where a wrongly routed column ended up.
    const ResidentColumn& own(const ResidentColumn& c) const {
        if (c.backend_tag() != tag()) throw std::runtime_error(name_ + " got a column that is not its own");
        return c;
    }

    Backend backend_;
    std::string name_;
    std::vector<std::string>& log_;
};

// A dispatcher over logging engines. The log is declared first, so it is built before the engines
// that refer to it and destroyed after the dispatcher that owns them; cpu and gpu are non-owning
// pointers for changing switches and stay valid as long as hybrid does.
struct Rig {
    std::vector<std::string> log;
    StandInEngine* cpu = nullptr;
    StandInEngine* gpu = nullptr;
    std::unique_ptr<HybridAggregator> hybrid;

    explicit Rig(bool with_gpu) {
        auto c = std::make_unique<StandInEngine>(Backend::CPU, "cpu", log);
        // The raw pointer has to be taken before the move below hands over ownership.
        cpu = c.get();
        std::unique_ptr<StandInEngine> g;
        if (with_gpu) {
            g = std::make_unique<StandInEngine>(Backend::Metal, "gpu", log);
            gpu = g.get();
        }
        // Without a GPU, g is still null here, and the dispatcher takes that as having no device.
        hybrid = make_hybrid_aggregator(std::move(c), std::move(g));
    }
    // Renders the last decision as one string, for example
    // "Metal/Hot_GpuAlwaysWins/rows=10/resident", so a single comparison covers engine, reason,
    // row count and the resident flag. The record stores plain numbers, hence the casts back to
    // the enums.
    std::string decision() const {
        const DispatchDecision& d = hybrid->last_decision();
        return to_string(static_cast<Backend>(d.backend)) + "/" + to_string(static_cast<DispatchReason>(d.reason)) +
               "/rows=" + std::to_string(d.rows) + (d.resident ? "/resident" : "");
    }
    std::string last_call() const { return log.empty() ? "" : log.back(); }
};

TEST(HybridAggregator, StreamingReductionRule) {
    Rig rig(true);
    const i64 x = 0;
    struct Case {
        u64 n;
        const char* engine;
        const char* decision;
    };
    // Rows on either side of each limit. Up to 99,999 the reason is small input; from 100,000 it
    // is a cold upload below break-even, still on the CPU; at exactly 1,000,000,000 the GPU takes
    // over.
    const Case cases[] = {
        {0, "cpu", "CPU/SmallN_CpuWins/rows=0"},
        {99'999, "cpu", "CPU/SmallN_CpuWins/rows=99999"},
        {100'000, "cpu", "CPU/Cold_BelowGpuBreakeven/rows=100000"},
        {999'999'999, "cpu", "CPU/Cold_BelowGpuBreakeven/rows=999999999"},
        {1'000'000'000, "gpu", "Metal/Cold_AboveGpuBreakeven/rows=1000000000"},
    };
    for (const Case& c : cases) {
        rig.hybrid->sum_i64(&x, c.n);
        EXPECT_EQ(rig.last_call(), std::string(c.engine) + ":sum_i64");
        EXPECT_EQ(rig.decision(), c.decision);
        rig.hybrid->max_i64(&x, c.n);
        EXPECT_EQ(rig.last_call(), std::string(c.engine) + ":max_i64");
    }
    // Twice the break-even row count still stays on the CPU, because the rule for doubles comes
    // before the size rule.
    rig.hybrid->sum_f64(nullptr, 2'000'000'000);
    EXPECT_EQ(rig.last_call(), "cpu:sum_f64");
    EXPECT_EQ(rig.decision(), "CPU/F64_NoGpuDoubles/rows=2000000000");
    rig.hybrid->agg_all_i64(&x, 2'000'000'000); // always the CPU, nothing recorded
    EXPECT_EQ(rig.last_call(), "cpu:agg_all_i64");
    // Unchanged from the sum_f64 call, which proves that agg_all_i64 left the record alone.
    EXPECT_EQ(rig.decision(), "CPU/F64_NoGpuDoubles/rows=2000000000");
}

TEST(HybridAggregator, ResidentCallsFollowTheColumns) {
    Rig rig(true);
    auto on_gpu = rig.hybrid->upload_i64(nullptr, 200'000);
    auto small_gpu = rig.hybrid->upload_i64(nullptr, 10);
    // From here on new columns land on the CPU while the two above stay on the device, which gives
    // the mix of placements that the rest of the test needs.
    rig.gpu->refuse_uploads = true;
    auto on_host = rig.hybrid->upload_i64(nullptr, 10); // falls back silently
    auto big_host = rig.hybrid->upload_f64(nullptr, 200'000);
    EXPECT_EQ(column_placement(*on_gpu), ColumnPlacement::Device);
    EXPECT_EQ(column_placement(*on_host), ColumnPlacement::Host);
    EXPECT_EQ(on_host->rows(), 10u);
    EXPECT_EQ(big_host->dtype(), Dtype::F64);

    rig.hybrid->sum_resident_i64(*on_gpu);
    EXPECT_EQ(rig.last_call(), "gpu:sum_resident_i64");
    EXPECT_EQ(rig.decision(), "Metal/Hot_GpuAlwaysWins/rows=200000/resident");
    // Ten rows would be a CPU case when streamed; for a resident column the placement decides,
    // since the data is already on the device.
    rig.hybrid->sum_resident_i64(*small_gpu);
    EXPECT_EQ(rig.decision(), "Metal/Hot_GpuAlwaysWins/rows=10/resident");
    // For one-column reductions on the host the engine is fixed, but the reason still depends on
    // size: 10 rows report small input, 200,000 report residence on the CPU.
    rig.hybrid->min_resident_i64(*on_host);
    EXPECT_EQ(rig.last_call(), "cpu:min_resident_i64");
    EXPECT_EQ(rig.decision(), "CPU/SmallN_CpuWins/rows=10/resident");
    rig.hybrid->sum_resident_f64(*big_host);
    EXPECT_EQ(rig.decision(), "CPU/Resident_OnCpu/rows=200000/resident");
    rig.hybrid->topk_resident(*on_host, 3, true); // not a one-column reduction
    EXPECT_EQ(rig.decision(), "CPU/Resident_OnCpu/rows=10/resident");
    rig.hybrid->agg_all_resident_i64(*on_host);
    EXPECT_EQ(rig.last_call(), "cpu:agg_all_resident_i64");
    // A device column handed to the CPU engine is not its own.
    EXPECT_EQ(error_of([&] { rig.hybrid->agg_all_resident_i64(*on_gpu); }), "cpu got a column that is not its own");

    rig.hybrid->join_sum_resident_i64(*on_gpu, *small_gpu, *on_gpu, JoinKind::Inner);
    EXPECT_EQ(rig.last_call(), "gpu:join_sum_resident_i64");
    const std::string join_mix =
        "resident join: columns are resident on different backends (one upload fell back to CPU) \u2014 re-upload and retry";
    const std::string group_mix =
        "resident group by: columns are resident on different backends (one upload fell back to CPU) \u2014 re-upload "
        "and retry";
    // The calls below move the odd column from place to place: build side, probe side, values,
    // predicate, payload. Each one takes part in the placement check, because an engine cannot use
    // a column that the other engine holds.
    EXPECT_EQ(error_of([&] { rig.hybrid->join_sum_resident_i64(*on_gpu, *on_gpu, *on_host, JoinKind::Inner); }), join_mix);
    EXPECT_EQ(error_of([&] { rig.hybrid->join_rows_resident(*on_host, *on_gpu, JoinKind::Left, 9); }), join_mix);
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_sum_resident_i64(*on_gpu, *on_host, 9, {}); }), group_mix);
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_resident(*on_host, on_gpu.get(), 9, {}); }), group_mix);
    const Predicate mixed_pred{on_gpu.get(), PredOp::Gt, 0};
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_masked_resident(*on_host, nullptr, &mixed_pred, 1, 9, {}); }),
              group_mix);
    const MultiPayload mixed_payload{on_gpu.get(), 2};
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_masked_multi(*on_host, &mixed_payload, 1, 0, nullptr, 0, 9, {}); }),
              group_mix);
    const MultiPayload host_payload{on_host.get(), 2};
    // With no key column, the payload and the predicate are compared with each other, and the
    // message starts with the method's name instead.
    EXPECT_EQ(error_of([&] { rig.hybrid->aggregate_exact_masked(&host_payload, 1, &mixed_pred, 1); }),
              "aggregate_exact_masked: columns are resident on different backends (one upload fell back to CPU) "
              "\u2014 re-upload and retry");

    // The multi-payload group-by runs the engine's own form with unwrapped columns.
    const Predicate host_pred{on_host.get(), PredOp::Gt, 0};
    rig.hybrid->groupby_exact_masked_multi(*on_host, &host_payload, 1, 0, &host_pred, 1, 9, {});
    EXPECT_EQ(rig.last_call(), "cpu:groupby_exact_masked_resident");
    EXPECT_EQ(rig.decision(), "CPU/Resident_OnCpu/rows=10/resident");
    // The indexed form keeps the base rule and reaches the same pass.
    GroupByFilter keys_wanted;
    // The keys are cleared from the result when this bit is not requested, so asking for it is
    // what makes the check of key 1 possible.
    keys_wanted.output_mask = GroupByFilter::OutKeys;
    const auto indexed = rig.hybrid->groupby_exact_masked_multi_indexed({on_host.get()}, &host_payload, 1, 0, nullptr,
                                                                        0, 9, keys_wanted);
    EXPECT_EQ(indexed[0].keys, (std::vector<i64>{1}));
    EXPECT_FALSE(rig.hybrid->indexed_supported());
    // A predicate alone is enough to choose the engine: placement and the 10 rows come from its
    // column.
    rig.hybrid->aggregate_exact_masked(nullptr, 0, &host_pred, 1);
    EXPECT_EQ(rig.decision(), "CPU/Resident_OnCpu/rows=10/resident");

    // Materialised columns come back wrapped, placed where the engine ran.
    const JoinLane lanes[] = {{on_gpu.get(), 0}, {big_host.get(), 1}};
    // Both join keys are on the device, but one output lane is on the host, so lanes count for
    // placement too.
    EXPECT_EQ(error_of([&] { rig.hybrid->join_materialize(*on_gpu, *on_gpu, lanes, 2); }), join_mix);
    const JoinLane gpu_lanes[] = {{on_gpu.get(), 0}, {small_gpu.get(), 1}};
    const auto m = rig.hybrid->join_materialize(*on_gpu, *small_gpu, gpu_lanes, 2);
    ASSERT_EQ(m.columns.size(), 2u);
    EXPECT_EQ(m.columns[0]->rows(), 7u);
    EXPECT_EQ(column_placement(*m.columns[1]), ColumnPlacement::Device);
    // The record holds 200,000, the row count of the first key column, not the 200,010 of both
    // sides together.
    EXPECT_EQ(rig.decision(), "Metal/Hot_GpuAlwaysWins/rows=200000/resident");
}

TEST(HybridAggregator, MissingAndForeignColumns) {
    Rig rig(true);
    auto col = rig.hybrid->upload_i64(nullptr, 5);
    // Never went through the dispatcher, so it has no wrapper to unwrap. It is refused with the
    // dispatcher's own message, not with the engine's text from own().
    StandInColumn foreign(0, Dtype::I64, 5);
    const std::string not_ours = "ResidentColumn was not produced by HybridAggregator";
    EXPECT_EQ(error_of([&] { rig.hybrid->sum_resident_i64(foreign); }), not_ours);
    EXPECT_EQ(error_of([&] { rig.hybrid->agg_all_resident_i64(foreign); }), not_ours);
    EXPECT_EQ(error_of([&] { rig.hybrid->join_rows_resident(*col, foreign, JoinKind::Inner, 9); }), not_ours);
    const Predicate foreign_pred{&foreign, PredOp::Eq, 0};
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_masked_resident(*col, nullptr, &foreign_pred, 1, 9, {}); }), not_ours);

    // Null column pointers are reported with the role they play, instead of being followed while
    // looking for a placement.
    const MultiPayload no_payload{nullptr};
    const Predicate no_pred{nullptr};
    const JoinLane no_lane{nullptr};
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_masked_multi(*col, &no_payload, 1, 0, nullptr, 0, 9, {}); }),
              "groupby_exact_masked_multi: payload without a column");
    EXPECT_EQ(error_of([&] { rig.hybrid->aggregate_exact_masked(&no_payload, 1, nullptr, 0); }),
              "aggregate_exact_masked: payload without a column");
    EXPECT_EQ(error_of([&] { rig.hybrid->groupby_exact_masked_resident(*col, nullptr, &no_pred, 1, 9, {}); }),
              "resident group by: predicate without a column");
    EXPECT_EQ(error_of([&] { rig.hybrid->aggregate_exact_masked(nullptr, 0, &no_pred, 1); }),
              "aggregate_exact_masked: predicate without a column");
    EXPECT_EQ(error_of([&] { rig.hybrid->join_materialize(*col, *col, &no_lane, 1); }),
              "join_materialize: output lane without a column");
    // With neither there is no column from which to choose an engine, so the call cannot be
    // dispatched.
    EXPECT_EQ(error_of([&] { rig.hybrid->aggregate_exact_masked(nullptr, 0, nullptr, 0); }),
              "aggregate_exact_masked: neither a payload nor a predicate");
}

TEST(HybridAggregator, ExactUploadsAreRefusedRatherThanMovedToTheHost) {
    Rig rig(true);
    const Dtype types[] = {Dtype::I64, Dtype::F64};
    // A device without narrow lanes: exact sets live on the host.
    auto host = rig.hybrid->upload_rows_exact(nullptr, 0, types, 2);
    // The device works, but narrow is false, so the exact set goes to the CPU with no refusal
    // involved.
    EXPECT_EQ(rig.last_call(), "cpu:upload_rows_exact");
    EXPECT_EQ(column_placement(*host[1]), ColumnPlacement::Host);
    EXPECT_EQ(host[1]->dtype(), Dtype::F64);

    rig.gpu->narrow = true;
    auto pair = rig.hybrid->upload_pair_exact(nullptr, 0, Dtype::I64);
    EXPECT_EQ(rig.last_call(), "gpu:upload_pair_exact");
    EXPECT_EQ(column_placement(*pair.vals), ColumnPlacement::Device);

    // Now the device is the chosen place and says no. The exact uploads throw, and the engine's
    // own text, "out of device memory", is kept at the end of the message.
    rig.gpu->refuse_uploads = true;
    const std::string refused =
        ": the GPU refused the upload and the set is not placed on the host in its place (a host-resident exact set "
        "would answer from the CPU reference, which is slower than the database) \u2014 free device memory and upload "
        "again: out of device memory";
    EXPECT_EQ(error_of([&] { rig.hybrid->upload_pair_exact(nullptr, 0, Dtype::I64); }),
              "TAVIX_DEVICE_UPLOAD_REFUSED: upload_pair_exact" + refused);
    EXPECT_EQ(error_of([&] { rig.hybrid->upload_rows_exact(nullptr, 0, types, 2); }),
              "TAVIX_DEVICE_UPLOAD_REFUSED: upload_rows_exact" + refused);
    // Plain pairs fall back instead.
    const i64 kv[] = {1, 2};
    const Aggregator::KvSpan span{kv, 1};
    // One row with key 1 and the bits of 2 as its value. Both columns end up on the host together;
    // if they were split, a later group-by on the pair would be refused as mixed.
    auto plain = rig.hybrid->upload_pair_interleaved(&span, 1, Dtype::F64);
    EXPECT_EQ(column_placement(*plain.keys), ColumnPlacement::Host);
    EXPECT_EQ(plain.vals->dtype(), Dtype::F64);
    EXPECT_EQ(plain.keys->rows(), 1u);
}

u64 stand_in_width(const ResidentColumn& c) { return c.backend_tag() == 102 ? 4 : 0; }

TEST(HybridAggregator, NamesCapabilitiesAndReporters) {
    const testing_support::ReportersRestored restored;
    Rig rig(true);
    // The dispatcher calls itself a CPU backend even with a GPU present; gpu_backend() is the call
    // that tells the two setups apart.
    EXPECT_EQ(rig.hybrid->backend(), Backend::CPU);
    EXPECT_EQ(rig.hybrid->gpu_backend(), Backend::Metal);
    EXPECT_EQ(rig.hybrid->device_name(), "Hybrid (CPU=cpu, GPU=gpu)");
    EXPECT_TRUE(rig.hybrid->exact_supported()); // the device's answers
    EXPECT_EQ(rig.hybrid->device_memory_bytes(), 1u << 30);
    auto col = rig.hybrid->upload_i64(nullptr, 3);
    register_lane_width_reporter(stand_in_width);
    EXPECT_EQ(lane_storage_width(*col), 4u); // asked about the inner column
    StandInColumn foreign(0, Dtype::I64, 1);
    EXPECT_EQ(column_placement(foreign), ColumnPlacement::Unknown);

    Rig cpu_only(false);
    EXPECT_EQ(cpu_only.hybrid->device_name(), "Hybrid (CPU=cpu, GPU=<none>)");
    EXPECT_EQ(cpu_only.hybrid->gpu_backend(), Backend::CPU);
    EXPECT_FALSE(cpu_only.hybrid->exact_supported());
}

// On this machine: no device, so every call is the CPU's.
TEST(HybridAggregator, WithoutADeviceEverythingRunsOnTheCpu) {
    auto hybrid = make_hybrid_aggregator();
    EXPECT_EQ(hybrid->device_name(), "Hybrid (CPU=CPU (scalar), GPU=<none>)");
    EXPECT_TRUE(hybrid->exact_supported());
    const i64 v[] = {4, -1, 9};
    EXPECT_EQ(hybrid->sum_i64(v, 3).i64, 12);
    // A reference, not a copy: the later checks on d see the record that the group-by overwrites,
    // with no second call to last_decision().
    const DispatchDecision& d = hybrid->last_decision();
    EXPECT_EQ(d.backend, static_cast<u8>(Backend::CPU));
    // Three rows would also fit the small-input rule, so the missing device must be tested first.
    EXPECT_EQ(d.reason, static_cast<u8>(DispatchReason::GpuUnavailable));
    auto keys = hybrid->upload_i64(v, 3);
    auto vals = hybrid->upload_i64(v, 3);
    // The same values serve as keys and payload, so each key forms its own group, and the sums
    // come in key order -1, 4, 9, not in input order.
    EXPECT_EQ(hybrid->groupby_sum_resident_i64(*keys, *vals, 10, {}).sums, (std::vector<i64>{-1, 4, 9}));
    EXPECT_EQ(d.reason, static_cast<u8>(DispatchReason::GpuUnavailable));
    EXPECT_EQ(d.resident, 1);
    EXPECT_EQ(d.rows, 3u);
    EXPECT_EQ(column_placement(*keys), ColumnPlacement::Host);
    EXPECT_EQ(hybrid->max_resident_i64(*keys).i64, 9);

    auto groupby = make_hybrid_groupby_aggregator();
    EXPECT_EQ(groupby->device_name(), "Hybrid GROUP BY (CPU=CPU (single-threaded std::unordered_map), GPU=<none>)");
    EXPECT_EQ(groupby->groupby_sum_i64(v, v, 3, 3).rows, 3u);
    EXPECT_EQ(groupby->last_decision().reason, static_cast<u8>(DispatchReason::GpuUnavailable));
    auto join = make_hybrid_hashjoin_probe();
    EXPECT_EQ(join->device_name(), "Hybrid hash join (CPU=CPU (single-threaded std::unordered_map hash join), GPU=<none>)");
    EXPECT_EQ(join->inner_join_i64(v, 3, v, 3).matched, 3u);
    EXPECT_EQ(join->last_decision().reason, static_cast<u8>(DispatchReason::GpuUnavailable));
}

// Small engines that only say who ran.
class NamedGroupBy final : public GroupByAggregator {
public:
    explicit NamedGroupBy(Backend b) : b_(b) {}
    Backend backend() const override { return b_; }
    std::string device_name() const override { return b_ == Backend::CPU ? "cpu" : "gpu"; }
    GroupBySumResult groupby_sum_i64(const i64*, const i64*, u64 n, u64) override {
        GroupBySumResult r;
        r.rows = n;
        // The backend's number goes into the key, so the caller can see who ran.
        r.keys = {static_cast<i64>(b_)};
        return r;
    }

private:
    Backend b_;
};

class NamedJoin final : public HashJoinProbe {
public:
    explicit NamedJoin(Backend b) : b_(b) {}
    Backend backend() const override { return b_; }
    std::string device_name() const override { return b_ == Backend::CPU ? "cpu" : "gpu"; }
    InnerJoinResult inner_join_i64(const i64*, u64, const i64*, u64) override {
        InnerJoinResult r;
        // Not a count: matched carries the backend's number.
        r.matched = static_cast<u64>(b_);
        return r;
    }

private:
    Backend b_;
};

TEST(HybridSmallEngines, DecisionTables) {
    auto g = make_hybrid_groupby_aggregator(std::make_unique<NamedGroupBy>(Backend::CPU),
                                            std::make_unique<NamedGroupBy>(Backend::Metal));
    EXPECT_EQ(g->device_name(), "Hybrid GROUP BY (CPU=cpu, GPU=gpu)");
    struct GCase {
        u64 n, groups;
        Backend engine;
        DispatchReason reason;
    };
    // Rows on each side of the limits. At 499,999 rows the CPU wins although 80% are distinct;
    // 2,000,001 is too many, while 2,000,000 still goes to the GPU; 9,999 groups count as few. In
    // between, groups must reach half the rows: 500,000 of 1,000,000 goes to the GPU, 499,999 is
    // borderline. A group count of 0 is borderline too, so it is not read as a low number.
    const GCase gcases[] = {
        {499'999, 400'000, Backend::CPU, DispatchReason::GroupBy_LowCard_CpuWins},
        {2'000'001, 1'500'000, Backend::CPU, DispatchReason::GroupBy_HugeN_CpuWins},
        {1'000'000, 9'999, Backend::CPU, DispatchReason::GroupBy_LowCard_CpuWins},
        {1'000'000, 500'000, Backend::Metal, DispatchReason::GroupBy_HighCard_GpuWins},
        {1'000'000, 499'999, Backend::CPU, DispatchReason::GroupBy_Borderline_GpuTry},
        {1'000'000, 0, Backend::CPU, DispatchReason::GroupBy_Borderline_GpuTry},
        {2'000'000, 1'000'000, Backend::Metal, DispatchReason::GroupBy_HighCard_GpuWins},
    };
    for (const GCase& c : gcases) {
        SCOPED_TRACE(testing::Message() << c.n << " rows, " << c.groups << " groups");
        EXPECT_EQ(g->groupby_sum_i64(nullptr, nullptr, c.n, c.groups).keys[0], static_cast<i64>(c.engine));
        const DispatchDecision& d = g->last_decision();
        EXPECT_EQ(d.backend, static_cast<u8>(c.engine));
        EXPECT_EQ(d.reason, static_cast<u8>(c.reason));
        EXPECT_EQ(d.rows, c.n);
        EXPECT_EQ(d.groups, c.groups);
        // Borderline cases run on the CPU despite the reason's name; this flag marks them.
        EXPECT_EQ(d.borderline, c.reason == DispatchReason::GroupBy_Borderline_GpuTry ? 1 : 0);
    }

    auto j = make_hybrid_hashjoin_probe(std::make_unique<NamedJoin>(Backend::CPU), std::make_unique<NamedJoin>(Backend::Metal));
    struct JCase {
        u64 build, probe;
        Backend engine;
        DispatchReason reason;
    };
    // A probe side of 9,999 keeps the join on the CPU even with a billion build rows. With 10,000
    // probe rows, one more build row tips it: 39,999 + 10,000 = 49,999 stays, 40,000 + 10,000 =
    // 50,000 goes to the GPU.
    const JCase jcases[] = {
        {1'000'000'000, 9'999, Backend::CPU, DispatchReason::Join_SmallN_CpuWins},
        {39'999, 10'000, Backend::CPU, DispatchReason::Join_SmallN_CpuWins},
        {40'000, 10'000, Backend::Metal, DispatchReason::Join_LargeProbe_GpuWins},
    };
    for (const JCase& c : jcases) {
        EXPECT_EQ(j->inner_join_i64(nullptr, c.build, nullptr, c.probe).matched, static_cast<u64>(c.engine));
        EXPECT_EQ(j->last_decision().reason, static_cast<u8>(c.reason));
        EXPECT_EQ(j->last_decision().rows, c.build + c.probe);
    }
}

} // namespace
} // namespace tavix
