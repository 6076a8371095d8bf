#pragma once
// A column resident on the device: its values in one shared buffer ("lane")
// at the narrowest width they fit, a validity bitmap when some row is NULL,
// and the side structures later statements build on it.

#include <atomic>
#include <memory>
#include <mutex>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/sort/sort_ctx.hpp"
#include "core/resident_column.hpp"

namespace tavix::metal {

// The storage width of an integer lane whose non-NULL values span [lo, hi]
// (any width when there is no such value: pass lo > hi).
u32 lane_width_for(i64 lo, i64 hi);

class MetalResidentColumn final : public ResidentColumn {
public:
    static constexpr int kBackendTag = 2;

    MetalResidentColumn(std::shared_ptr<mtl::Buffer> lane, u64 rows, Dtype dtype, std::shared_ptr<SortCtx> context,
                        u32 width);

    int backend_tag() const override { return kBackendTag; }
    Dtype dtype() const override { return dtype_; }
    u64 rows() const override { return rows_; }
    void prepare() override;
    bool prepared() const override;
    u64 resident_bytes() const override;
    u64 null_count() const override { return null_count_; }

    u32 width() const { return width_; }
    const std::shared_ptr<SortCtx>& context() const { return context_; }
    // Null when no row is NULL.
    const std::shared_ptr<mtl::Buffer>& validity() const { return validity_; }
    void set_validity(std::shared_ptr<mtl::Buffer> bitmap, u64 nulls);
    void set_key_only(bool key_only) { key_only_ = key_only; }
    bool key_only() const { return key_only_; }

    // The sort cache: the non-NULL values ascending (doubles by their total
    // order image), ties in row order, at the cache width, and their row ids.
    struct SortView {
        std::shared_ptr<mtl::Buffer> keys;
        std::shared_ptr<mtl::Buffer> permutation;
    };
    // Builds the cache unless it is ready or every row is NULL; adds the GPU
    // time to `ms`.
    void build_sort_cache(double& ms);
    // The cache, built first when needed; empty when every row is NULL.
    SortView ensure_sort_view(double& ms);
    u32 cache_width() const { return dtype_ == Dtype::F64 ? 8 : width_; }

    // The lane, rebuilt from the group-id lane first when it was shed.
    std::shared_ptr<mtl::Buffer> ensure_lane() const;
    // Releases the lane of a key-only column whose group ids can rebuild it.
    void shed_lane();

    // The group-id lane: one id per row into the ascending distinct keys (id
    // == distinct count for a NULL row). State 0 not tried, 1 refused, 2 built.
    struct GroupIds {
        std::atomic<u32> state{0};
        std::shared_ptr<mtl::Buffer> ids;
        std::shared_ptr<mtl::Buffer> distinct_keys;
        u32 id_width = 1;
        u64 distinct = 0;
    };
    std::mutex group_ids_mu;
    GroupIds group_ids;

    // The sort cache: valid keys ascending and their row ids.
    std::mutex sort_mu;
    std::atomic<bool> cache_ready{false};
    std::shared_ptr<mtl::Buffer> sorted_keys;
    std::shared_ptr<mtl::Buffer> permutation;
    std::atomic<bool> cache_dropped{false};
    std::atomic<bool> cache_rebuilt{false};

    // Value range of the non-NULL values, filled on first need.
    std::mutex range_mu;
    bool range_known = false;
    i64 range_min = 0;
    i64 range_max = -1;

private:
    mutable std::mutex lane_mu_;
    mutable std::shared_ptr<mtl::Buffer> lane_;
    u64 rows_;
    Dtype dtype_;
    std::shared_ptr<SortCtx> context_;
    std::shared_ptr<mtl::Buffer> validity_;
    u64 null_count_ = 0;
    u32 width_;
    bool key_only_ = false;
    mutable std::atomic<bool> lane_shed_{false};
    mutable std::atomic<bool> never_shed_{false};
};

// The Metal column behind `column`, or null when it is another backend's.
const MetalResidentColumn* as_metal(const ResidentColumn& column);
// A Metal I64 column (NULL rows allowed); else throws.
const MetalResidentColumn& metal_i64(const ResidentColumn& column);
// A Metal I64 column without NULL rows, as the plain paths need; else throws.
const MetalResidentColumn& metal_i64_without_nulls(const ResidentColumn& column);
// A Metal F64 column; else throws.
const MetalResidentColumn& metal_f64(const ResidentColumn& column);

} // namespace tavix::metal
