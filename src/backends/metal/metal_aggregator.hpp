#pragma once
// The GPU implementation of the backend interface, written once against the
// device interface: the macOS build runs it on Metal, the tests on the
// emulated GPU.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/metal_calls.hpp"
#include "backends/metal/metal_resident_column.hpp"
#include "backends/metal/metal_settings.hpp"
#include "backends/metal/sort_ctx.hpp"
#include "core/aggregator.hpp"

namespace tavix::metal {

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
    // Whether the direct group-by path's pipelines are built.
    bool direct_ready() const { return false; }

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
    std::shared_ptr<mtl::Buffer>& scratch(const char* name, u64 bytes);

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
    u64 tg_budget_ = 30720;
    std::shared_ptr<mtl::Buffer> staging_;
    const void* nocopy_host_ = nullptr;
    u64 nocopy_bytes_ = 0;
    std::shared_ptr<mtl::Buffer> nocopy_;
    // Reductions share the fixed buffers, the staging buffer and the no-copy
    // cache; host-span calls do not come under the store's device lock.
    std::mutex reduce_mu_;
};

// The device's name, " (Metal, ", the families it supports and ")".
std::string describe_device(const mtl::Device& device);

} // namespace tavix::metal
