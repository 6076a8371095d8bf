#pragma once
// The GPU implementation of the backend interface, written once against the
// device interface: the macOS build runs it on Metal, the tests on the
// emulated GPU.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/runtime/kernel_call.hpp"
#include "backends/metal/runtime/metal_calls.hpp"
#include "backends/metal/columns/metal_resident_column.hpp"
#include "backends/metal/runtime/metal_settings.hpp"
#include "backends/metal/sort/sort_ctx.hpp"
#include "core/aggregator.hpp"

namespace tavix::metal {

// The groups of the exact group-by before HAVING / top-k, on the device: per
// payload (a null payload counts rows) one tuple per run in key order and, at
// index `runs`, the NULL-key group's.
struct ExactSlots {
    std::shared_ptr<mtl::Buffer> lo, hi, cnt, cstar, mn, mx, keys;
};
struct ExactRuns {
    u64 rows = 0;
    bool host_filter = false; // HAVING / top-k on the host whatever the group count
    u64 runs = 0;
    u64 groups = 0;      // runs, plus one when the NULL-key group has rows
    bool masked = false; // some runs may have no surviving row
    std::shared_ptr<mtl::Buffer> key_null; // one byte per group
    std::vector<ExactSlots> slots;
    std::vector<bool> values; // the payload has a column
};

// An input of the exact group-by: a column, read through an index vector when
// one is given.
struct ExactColumn {
    const MetalResidentColumn* column = nullptr;
    const MetalResidentColumn* index = nullptr;
};

// The kernels built when the aggregator is made, in this order.
extern const char* const kEagerKernels[44];

class MetalAggregator final : public Aggregator {
public:
    static constexpr u32 kBlock = 256;
    static constexpr u64 kMaxGroups = 4096;

    // Over the system's default device.
    MetalAggregator();
    // Over a given device (null: none), e.g. one told to refuse allocations.
    explicit MetalAggregator(std::shared_ptr<mtl::Device> device);
    ~MetalAggregator() override;

    Backend backend() const override { return Backend::Metal; }
    std::string device_name() const override;

    AggResult sum_i64(const i64* data, u64 n) override;
    AggResult min_i64(const i64* data, u64 n) override;
    AggResult max_i64(const i64* data, u64 n) override;
    AggResult sum_f64(const f64* data, u64 n) override;
    ColumnPtr upload_i64(const i64* data, u64 n) override;
    ColumnPtr upload_f64(const f64* data, u64 n) override;
    AggResult sum_resident_i64(const ResidentColumn& column) override;
    AggResult min_resident_i64(const ResidentColumn& column) override;
    AggResult max_resident_i64(const ResidentColumn& column) override;
    AggResult sum_resident_f64(const ResidentColumn& column) override;
    ResidentPair upload_pair_interleaved(const KvSpan* spans, u64 n_spans, Dtype val_type) override;
    AggAllResult agg_all_i64(const i64* data, u64 n) override;
    AggAllResult agg_all_resident_i64(const ResidentColumn& column) override;
    ResidentPair upload_pair_exact(const KvSpan* spans, u64 n_spans, Dtype val_type) override;
    std::vector<ColumnPtr> upload_rows_exact(const RowSpan* spans, u64 n_spans, const Dtype* lane_types,
                                             u64 n_lanes) override;

    GroupByResidentResult groupby_sum_resident_i64(const ResidentColumn& keys, const ResidentColumn& vals, u64 max_groups,
                                                   const GroupByFilter& filter) override;
    GroupByResidentResult groupby_sum_resident_f64(const ResidentColumn& keys, const ResidentColumn& vals, u64 max_groups,
                                                   const GroupByFilter& filter) override;
    GroupByResidentResult groupby_count_resident(const ResidentColumn& keys, u64 max_groups,
                                                 const GroupByFilter& filter) override;

    // ---- joins: begin (metal_joins.cpp, index_vectors.cpp)
    JoinAggResult join_sum_resident_i64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override;
    JoinAggResult join_sum_resident_f64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override;
    JoinRowsResult join_rows_resident(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                      JoinKind kind, u64 max_rows) override;
    JoinMaterializeResult join_materialize(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                           const JoinLane* lanes, u64 n_lanes) override;
    JoinIndexResult join_index(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                               const JoinLane& key_lane, const JoinLane* lanes, u64 n_lanes,
                               const ResidentColumn* probe_index) override;

    // Index vectors: an I64 column of row ids into another column, proved in
    // range once; read through by the kernels, or gathered into a new column.
    void check_index(const MetalResidentColumn& index, const MetalResidentColumn& column, const std::string& name,
                     const char* what);
    std::unique_ptr<MetalResidentColumn> materialise_indexed(const MetalResidentColumn& column,
                                                             const MetalResidentColumn& index, const std::string& name,
                                                             const char* what, double& ms);
    // Four slots from `first`: index lane, its validity, mode, width.
    void bind_index(KernelCall& call, const MetalResidentColumn* index, u32 first);

private:
    // What the probe stage leaves for the gathers: per logical probe row its
    // matched build row and class, and the exclusive block offsets of the
    // class-1 rows, then of the class-2 rows from element `blocks`.
    struct JoinProbe {
        std::shared_ptr<mtl::Buffer> match;
        std::shared_ptr<mtl::Buffer> cls;
        std::shared_ptr<mtl::Buffer> block_offsets;
        u64 blocks = 0, n1 = 0, n2 = 0;
    };
    JoinProbe join_probe_stage(const MetalResidentColumn& probe_key, const MetalResidentColumn& build_key,
                               const MetalResidentColumn& key_lane, bool key_from_build,
                               const MetalResidentColumn* probe_index, const MetalResidentColumn* key_index, u64 n,
                               const std::string& name, double& kernel_ms);
    // Output position of every probe row (jm_pos), encoded into `call`.
    std::shared_ptr<mtl::Buffer> encode_join_positions(KernelCall& call, const JoinProbe& probe, u64 n);
    // A gathered lane and its bitmap, all ones until a kernel clears a bit.
    struct GatherOut {
        std::shared_ptr<mtl::Buffer> lane;
        std::shared_ptr<mtl::Buffer> validity;
    };
    // False when the device refuses either buffer.
    bool alloc_gather_out(GatherOut& out, u64 rows, u32 width);
    std::unique_ptr<MetalResidentColumn> gathered_column(const GatherOut& out, u64 rows, Dtype dtype, u32 width);
    void encode_join_gather(KernelCall& call, const JoinProbe& probe, const std::shared_ptr<mtl::Buffer>& positions,
                            u64 n, const MetalResidentColumn& source, bool from_build,
                            const MetalResidentColumn* index, const GatherOut& out);
public:
    // ---- joins: end

    // Stands for an absent validity bitmap, payload or index.
    const std::shared_ptr<mtl::Buffer>& dummy() const { return dummy_; }

    // ---- exact group-by and top-k (metal_exact_groupby.cpp, metal_topk.cpp)
    GroupByResidentResult groupby_exact_resident(const ResidentColumn& keys, const ResidentColumn* vals, u64 max_groups,
                                                 const GroupByFilter& filter) override;
    GroupByResidentResult groupby_exact_masked_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                        const Predicate* preds, u64 n_preds, u64 max_groups,
                                                        const GroupByFilter& filter) override;
    std::vector<GroupByResidentResult> groupby_exact_masked_multi(const ResidentColumn& keys,
                                                                  const MultiPayload* payloads, u64 n_payloads,
                                                                  u64 filter_payload, const Predicate* preds,
                                                                  u64 n_preds, u64 max_groups,
                                                                  const GroupByFilter& filter) override;
    std::vector<GroupByResidentResult> groupby_exact_masked_multi_indexed(
        const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
        const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) override;
    TopKResult topk_resident(const ResidentColumn& column, u64 k, bool desc) override;
    GlobalAggResult aggregate_exact_masked(const MultiPayload* payloads, u64 n_payloads, const Predicate* preds,
                                           u64 n_preds) override;

    bool exact_supported() const override { return true; }
    bool global_supported() const override { return true; }
    bool narrow_lanes() const override { return true; }
    bool join_supported() const override { return true; }
    bool indexed_supported() const override { return true; }
    u64 device_memory_bytes() const override;

    const MetalSettings& settings() const { return settings_; }
    u64 threadgroup_memory_budget() const { return tg_budget_; }
    const std::shared_ptr<SortCtx>& sort_ctx() const { return ctx_; }

    // Host memory as a buffer the kernels can read: copied into the staging
    // buffer when short or unaligned, else wrapped without a copy.
    std::shared_ptr<mtl::Buffer> stage_input(const void* host, u64 bytes);
    // `buffer` at least `bytes` long; replaced (never shrunk) when shorter.
    void grow(std::shared_ptr<mtl::Buffer>& buffer, u64 bytes, const char* what);
    // Faults a fresh buffer's pages in on the device before a statement needs them.
    void touch_scratch(const std::shared_ptr<mtl::Buffer>& buffer, u64 bytes);
    // Whether the direct group-by path was checked and its pipelines built.
    bool direct_ready() const {
        return direct_checked_.load(std::memory_order_acquire) && direct_available_.load(std::memory_order_acquire);
    }
    // Why the direct group-by path is not offered (empty while it is).
    std::string direct_reason() {
        std::lock_guard<std::mutex> lock(direct_pso_mu_);
        return direct_reason_;
    }
    // The column's group-id lane, built on first need; false when the column
    // cannot have one (for now or for good).
    bool ensure_gid_lane(MetalResidentColumn& column, double& kernel_ms);

    // The buffers prewarmed for the sort path, adopted under the scratch mutex.
    std::mutex scratch_mu;
    std::shared_ptr<mtl::Buffer> prewarm_mask;  // one byte per row
    std::shared_ptr<mtl::Buffer> prewarm_words; // four bytes per row

private:
    enum class Reduce { Sum, Min, Max };
    AggResult host_reduce(Reduce op, const i64* data, u64 n, const char* name);
    AggResult resident_reduce(Reduce op, const ResidentColumn& column, const char* name);
    AggResult dispatch_reduce_i64(Reduce op, const std::shared_ptr<mtl::Buffer>& input, u64 n, u32 width,
                                  std::chrono::steady_clock::time_point started);
    AggAllResult dispatch_agg_all_i64(const std::shared_ptr<mtl::Buffer>& input, u64 n, u32 width,
                                      std::chrono::steady_clock::time_point started);
    const std::shared_ptr<mtl::ComputePipelineState>& pso(const char* name) const;
    // A growable scratch buffer of the group-by, join and mask stages, by the
    // name allocation failures report.
    std::shared_ptr<mtl::Buffer>& scratch(const std::string& name, u64 bytes);

    // The groups of the exact group-by: the direct path when it takes the
    // statement, else the sort path over the inputs gathered into row order.
    // `minmax[p]`: payload p's min / max are read.
    ExactRuns exact_runs(const MetalResidentColumn& keys, const std::vector<ExactColumn>& payloads,
                         const std::vector<bool>& minmax, const Predicate* preds, u64 n_preds,
                         const std::string& name, double& kernel_ms);
    ExactRuns sort_runs(const MetalResidentColumn& keys, const std::vector<const MetalResidentColumn*>& payloads,
                        const Predicate* preds, u64 n_preds, double& kernel_ms);
    void exact_slots_scratch(ExactSlots& s, size_t p, u64 entries);

    // ---- direct group-by (direct_groupby.cpp)
    // The groups from the key's group-id lane in one pass over the rows, or
    // nothing when the statement is left to the sort path.
    std::optional<ExactRuns> direct_runs(MetalResidentColumn& keys, const std::vector<ExactColumn>& payloads,
                                         const std::vector<bool>& minmax, const Predicate* preds, u64 n_preds,
                                         const std::string& name, double& kernel_ms);
    bool direct_ensure_ready();
    std::shared_ptr<mtl::ComputePipelineState> dir_make_locked(int slot, bool report);
    std::shared_ptr<mtl::ComputePipelineState> dir_pso(int index);
    std::string dir_probe_name(const std::string& name) const;
    bool dir_refuses(const std::string& name) const;
    // `refusal` says why `name` would not build; the others are probed to add theirs.
    void direct_unavailable_locked(const std::string& name, std::string refusal);
    std::shared_ptr<mtl::Buffer> direct_scratch(const char* what, const void* bytes, u64 length,
                                                const std::string& name);
    std::atomic<bool> direct_available_{true};
    std::atomic<bool> direct_checked_{false};
    std::string direct_reason_;
    std::shared_ptr<mtl::ComputePipelineState> dir_psos_[6];

    // HAVING / top-k of payload p's groups on the device; the kept groups.
    GroupByResidentResult device_filter_exact(const ExactRuns& runs, size_t p, const GroupByFilter& filter, u64 cap,
                                              const std::string& name, double& kernel_ms);
    // Payload p's groups as one result: no HAVING / top-k, or the host's.
    GroupByResidentResult exact_pass(const ExactRuns& runs, size_t p, const GroupByFilter& filter, u64 cap,
                                     const std::string& name, double& kernel_ms);

    std::vector<GroupByResidentResult> exact_multi(const ResidentColumn& keys, const MultiPayload* payloads,
                                                   u64 n_payloads, u64 filter_payload, const Predicate* preds,
                                                   u64 n_preds, u64 max_groups, const GroupByFilter& filter,
                                                   const std::string& name, double kernel_ms);
    // The WHERE stage of the exact group-by's sort path: a mask of the rows
    // (legacy, fused) and/or of the key range's positions (fused, permeval),
    // with the range's per-block survivor counts scanned into offsets.
    struct MaskResult {
        std::shared_ptr<mtl::Buffer> row_mask;    // row order; null for permeval
        std::shared_ptr<mtl::Buffer> sorted_mask; // range positions; null for legacy
        bool sorted = false;                      // the reduce reads sorted_mask
        u64 survivors = 0;
    };
    MaskResult where_stage(const std::vector<const Predicate*>& terms, u64 rows,
                           const MetalResidentColumn::SortView& view, u64 koff, u64 n, bool null_group_possible,
                           double& kernel_ms);
    enum class MaskStage { Legacy, Fused, Permeval };
    MaskStage choose_mask_stage(u64 lanes, bool range_nonempty, bool null_group_possible);
    // Builds (once) one of the fused WHERE pipelines; none when refused.
    std::shared_ptr<mtl::ComputePipelineState> mask_make_locked(int slot, bool report);
    std::shared_ptr<mtl::ComputePipelineState> mask_permeval_pso();
    std::atomic<bool> fused_available_{true};
    std::atomic<bool> fused_checked_{false};
    std::string fused_reason_;
    std::shared_ptr<mtl::ComputePipelineState> mask_psos_[3];

public:
    // Why the fused WHERE pass is not offered (empty while it is).
    std::string fused_where_reason() {
        std::lock_guard<std::mutex> lock(mask_pso_mu_);
        return fused_reason_;
    }

private:
    GroupByResidentResult exact_single(const ResidentColumn& keys, const ResidentColumn* vals, const Predicate* preds,
                                       u64 n_preds, u64 max_groups, const GroupByFilter& filter,
                                       const std::string& name);

    enum class GbMode { SumI64 = 0, SumF64 = 1, Count = 2 };
    GroupByResidentResult groupby_impl(const MetalResidentColumn& keys, const MetalResidentColumn* vals, GbMode mode,
                                       u64 cap, const GroupByFilter& filter, const char* name);
    // HAVING / top-k over R groups on the device; `agg` is the compared
    // aggregate, the others the outputs to keep. Returns the kept groups.
    void device_filter_i64(GroupByResidentResult& result, const std::shared_ptr<mtl::Buffer>& agg,
                           const std::shared_ptr<mtl::Buffer>& keys, const std::shared_ptr<mtl::Buffer>& sums,
                           const std::shared_ptr<mtl::Buffer>& counts, u32 groups, bool with_sums,
                           const GroupByFilter& filter, u64 cap, const char* name, double& kernel_ms);
    void on_prepared(ResidentColumn& column);
    std::unique_ptr<MetalResidentColumn> make_resident(const void* data, u64 n, Dtype dtype, const char* what);
    std::vector<std::shared_ptr<mtl::Buffer>> narrow_lanes(std::vector<std::shared_ptr<mtl::Buffer>> buffers,
                                                           const std::vector<u32>& widths, u64 rows,
                                                           const char* caller);

    MetalSettings settings_;
    std::mutex mask_pso_mu_;
    std::mutex direct_pso_mu_;
    std::shared_ptr<mtl::Device> device_;
    std::shared_ptr<mtl::CommandQueue> queue_;
    std::shared_ptr<SortCtx> ctx_;
    std::shared_ptr<mtl::Library> library_;
    std::unordered_map<std::string, std::shared_ptr<mtl::ComputePipelineState>> pipelines_;
    std::unordered_map<std::string, std::shared_ptr<mtl::Buffer>> scratch_;
    std::shared_ptr<mtl::Buffer> reduce_partials_;
    std::shared_ptr<mtl::Buffer> reduce_result_;
    std::shared_ptr<mtl::Buffer> agg_partials_;
    std::shared_ptr<mtl::Buffer> agg_result_;
    std::shared_ptr<mtl::Buffer> dummy_;
    u64 tg_budget_ = 30720;
    std::shared_ptr<mtl::Buffer> staging_;
    // Reductions share the fixed buffers, the staging buffer and the no-copy
    // cache; host-span calls do not come under the store's device lock.
    std::mutex reduce_mu_;
};

// The MTLGPUFamily names the device supports, newest first, by blanks.
std::string metal_families(const mtl::Device& device);
// The device's name, " (Metal, ", the families it supports and ")".
std::string describe_device(const mtl::Device& device);
// Why a path whose pipelines are built on demand is not offered to a
// virtualised device; empty for any other.
std::string paravirtual_refusal(const std::string& device);
// A path not offered to this device: keeps the first reason, marks the path
// unavailable and checked, and says so once per process (each time when
// tracing).
void note_not_offered(const char* path, const std::string& reason, std::string& kept, std::atomic<bool>& available,
                      std::atomic<bool>& checked, std::atomic<bool>& printed, bool trace);

} // namespace tavix::metal
