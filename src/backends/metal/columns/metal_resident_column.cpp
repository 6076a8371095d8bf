/*
 * Holds a column's values on the device and derives a sorted copy on demand, which later
 * statements can reuse. A build reads the lane, leaves out NULL rows, turns doubles into integers
 * of the same order, and passes the keys to a radix sorter shared through the context. A key-only
 * column can give up its lane once group ids exist and regains it from them on a later read.
 * Atomic flags announce these states, while separate mutexes guard the cache and the lane.
 * Validity has to be set before the first build, since the cache depends on it.
 */
#include "backends/metal/columns/metal_resident_column.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/runtime/metal_settings.hpp"
#include "core/diagnostics.hpp"

namespace tavix::metal {

// Picks the smallest signed width holding both ends: [-128, 127] gives 1, [0, 128] gives 2, [0,
// 40000] gives 4 and [0, 2^31] gives 8. An inverted range means no valid value and gives 1.
u32 lane_width_for(i64 lo, i64 hi) {
    if (lo > hi || (lo >= -128 && hi < 128)) return 1;
    if (lo >= -32768 && hi < 32768) return 2;
    if (lo >= -(i64{1} << 31) && hi < (i64{1} << 31)) return 4;
    return 8;
}

MetalResidentColumn::MetalResidentColumn(std::shared_ptr<mtl::Buffer> lane, u64 rows, Dtype dtype,
                                         std::shared_ptr<SortCtx> context, u32 width)
    : lane_(std::move(lane)), rows_(rows), dtype_(dtype), context_(std::move(context)), width_(width) {}

// Takes no lock, so call it before other threads use the column. nulls must equal the number of
// cleared bits among the rows; build_sort_cache throws when they disagree.
void MetalResidentColumn::set_validity(std::shared_ptr<mtl::Buffer> bitmap, u64 nulls) {
    validity_ = std::move(bitmap);
    null_count_ = nulls;
}

// An empty or all-NULL column has nothing to sort and counts as prepared. So does one whose cache
// was dropped, which lets build_sort_cache recognise a rebuild.
bool MetalResidentColumn::prepared() const {
    return null_count_ == rows_ || cache_ready.load(std::memory_order_acquire) ||
           cache_dropped.load(std::memory_order_acquire);
}

// The hook also runs when the cache was already there. It is called with hook_mu held, so it must
// not call prepare() on a column of the same context, which would lock that mutex twice.
void MetalResidentColumn::prepare() {
    double ms = 0;
    build_sort_cache(ms);
    if (context_ == nullptr) return;
    std::lock_guard<std::mutex> lock(context_->hook_mu);
    if (context_->prepared_hook) context_->prepared_hook(*this);
}

namespace {

// Doubles as signed integers in their total order: -inf < negatives < -0.0 <
// +0.0 < positives < +inf < NaN (every NaN made one).
i64 f64_order_image(i64 bits) {
    // Negative doubles grow in magnitude with their bits, so those bits are inverted and the sign
    // bit kept: -0.0 becomes -1, just below +0.0 at 0, and -2.0 lands below -1.0. The shared NaN
    // image lies above that of +inf.
    const u64 b = static_cast<u64>(bits);
    const bool nan = (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
    if (nan) return 0x7FF8000000000000ll;
    if (bits < 0) return static_cast<i64>(~b | 0x8000000000000000ull);
    return bits;
}

} // namespace

void MetalResidentColumn::build_sort_cache(double& ms) {
    if (null_count_ == rows_ || cache_ready.load(std::memory_order_acquire)) return;
    // Fetched before sort_mu is taken, so the lane lock is not nested inside it. The shared
    // pointer keeps the buffer alive through the sort even if shed_lane() runs meanwhile.
    std::shared_ptr<mtl::Buffer> lane = ensure_lane();
    const bool was_prepared = prepared();
    std::lock_guard<std::mutex> lock(sort_mu);
    // Another thread may have finished the build while this one waited for the lock.
    if (cache_ready.load(std::memory_order_acquire)) return;
    // Row ids are u32 positions in the whole column, so the limit applies to rows_ and not to the
    // valid rows.
    if (rows_ >= (u64{1} << 32)) throw std::runtime_error("resident sort cache: > 2^32 rows unsupported (Metal)");
    const u64 valid_rows = rows_ - null_count_;

    // Keys handed to the sort: the lane itself when nothing needs changing.
    std::vector<i64> staged;
    std::vector<u32> row_ids;
    const void* keys = lane->contents();
    u32 key_width = width_;
    // Values 7, NULL, 3 are staged as keys {7, 3} with row ids {0, 2}; sorted, they give keys {3,
    // 7} and permutation {2, 0}. Staged keys are 8 bytes wide, while the cache is still requested
    // at cache_width().
    if (validity_ != nullptr) {
        const u64* bitmap = static_cast<const u64*>(validity_->contents());
        staged.reserve(valid_rows);
        row_ids.reserve(valid_rows);
        for (u64 r = 0; r < rows_; ++r) {
            if (!row_valid(bitmap, r)) continue;
            const i64 v = load_width(lane->contents(), r, width_);
            staged.push_back(dtype_ == Dtype::F64 ? f64_order_image(v) : v);
            row_ids.push_back(static_cast<u32>(r));
        }
        if (staged.size() != valid_rows)
            throw std::runtime_error("resident sort cache: validity bitmap and null_count disagree");
        keys = staged.data();
        key_width = 8;
    } else if (dtype_ == Dtype::F64) {
        staged.resize(rows_);
        const i64* bits = static_cast<const i64*>(lane->contents());
        for (u64 r = 0; r < rows_; ++r) staged[r] = f64_order_image(bits[r]);
        keys = staged.data();
        key_width = 8;
    }

    MetalRadixSort::CacheView view;
    {
        if (context_ == nullptr || context_->device == nullptr)
            throw std::runtime_error("resident sort cache: device allocation failed (Metal)");
        // Columns of one context share the sorter, so its creation and use are serialised. The
        // lock order is the column's sort_mu first, then the context's.
        std::lock_guard<std::mutex> sort_lock(context_->sort_mu);
        if (context_->sorter == nullptr)
            context_->sorter = std::make_unique<MetalRadixSort>(context_->device, context_->queue);
        view = context_->sorter->sort_cache(keys, key_width, row_ids.empty() ? nullptr : row_ids.data(), valid_rows,
                                            cache_width(), u64{268435456});
    }
    if (view.keys == nullptr || view.values == nullptr)
        throw std::runtime_error("resident sort cache: device allocation failed (Metal)");
    sorted_keys = std::move(view.keys);
    permutation = std::move(view.values);
    // Set after both buffers are stored; the release pairs with the acquire loads of readers.
    cache_ready.store(true, std::memory_order_release);
    // All-NULL and ready columns have returned by now, so was_prepared means that an earlier cache
    // was dropped.
    if (was_prepared) {
        cache_rebuilt.store(true, std::memory_order_release);
        resident_cache_rebuilds().fetch_add(1);
        if (trace_exact_enabled())
            std::fprintf(stderr, "[tavix metal exact] sort cache rebuilt: %zu rows, %zu groups, width %u, %.3f ms\n",
                         static_cast<size_t>(rows_), static_cast<size_t>(group_ids.distinct), width_, view.ms);
    }
    ms += view.ms;
}

// Copies both pointers under sort_mu, so the caller's view outlives a later drop. If the buffers
// vanish between build and lock, the loop builds again; whoever clears them must clear cache_ready
// too, or it would not end.
MetalResidentColumn::SortView MetalResidentColumn::ensure_sort_view(double& ms) {
    if (null_count_ == rows_) return {};
    for (;;) {
        build_sort_cache(ms);
        std::lock_guard<std::mutex> lock(sort_mu);
        if (sorted_keys != nullptr && permutation != nullptr) return {sorted_keys, permutation};
    }
}

// Adds up sizes from counts and widths. With 1000 non-NULL rows of width 2 and a ready cache, that
// is 2000 for the lane plus 1000 * (2 + 4) for keys and row ids, 8000 bytes.
u64 MetalResidentColumn::resident_bytes() const {
    u64 bytes = lane_shed_.load(std::memory_order_acquire) ? 0 : rows_ * width_;
    if (validity_ != nullptr) bytes += validity_->length();
    if (group_ids.state.load(std::memory_order_acquire) == 2)
        bytes += rows_ * group_ids.id_width + group_ids.distinct * (dtype_ == Dtype::F64 ? 8 : width_);
    if (cache_ready.load(std::memory_order_acquire))
        bytes += (rows_ - null_count_) * (dtype_ == Dtype::F64 ? 12 : width_ + 4);
    return bytes;
}

std::shared_ptr<mtl::Buffer> MetalResidentColumn::ensure_lane() const {
    if (!lane_shed_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(lane_mu_);
        return lane_;
    }
    std::lock_guard<std::mutex> lock(lane_mu_);
    // Checked again under the lock, as another thread may have rebuilt the lane first.
    if (!lane_shed_.load(std::memory_order_acquire)) return lane_;
    if (context_ == nullptr || context_->device == nullptr)
        throw std::runtime_error("resident key lane: the column has no device to rebuild on");
    auto lane = context_->device->newBufferWithLength(std::max<u64>(rows_ * width_, 1));
    if (lane == nullptr) throw std::runtime_error("resident key lane: device allocation failed (Metal)");
    const auto* ids = static_cast<const unsigned char*>(group_ids.ids->contents());
    const char* keys = static_cast<const char*>(group_ids.distinct_keys->contents());
    char* out = static_cast<char*>(lane->contents());
    const u64 distinct = group_ids.distinct;
    for (u64 j = 0; j < rows_; ++j) {
        u64 id = ids[j];
        if (group_ids.id_width == 2) {
            uint16_t wide;
            std::memcpy(&wide, ids + 2 * j, 2);
            id = wide;
        }
        // Distinct keys {10, 20, 30} with ids {2, 0, 3} give back 30, 10, 0. Id 3 equals the
        // distinct count and marks a NULL row, which gets the same 0 the exact uploads store.
        const i64 value = id < distinct ? load_width(keys, id, width_) : 0;
        store_width(out, j, width_, value);
    }
    lane_ = std::move(lane);
    lane_shed_.store(false, std::memory_order_release);
    // A lane that was needed once after shedding is kept from then on, so the column does not
    // alternate between releasing and rebuilding.
    never_shed_.store(true, std::memory_order_release);
    resident_lane_rebuilds().fetch_add(1);
    if (trace_exact_enabled())
        std::fprintf(stderr, "[tavix metal exact] key lane rebuilt: %zu rows, %zu groups, width %u\n",
                     static_cast<size_t>(rows_), static_cast<size_t>(distinct), width_);
    return lane_;
}

// Does nothing unless the group ids are built, since ensure_lane() has no other source. Callers
// still holding the lane's shared pointer keep the old buffer until they let go.
void MetalResidentColumn::shed_lane() {
    if (!key_only_ || never_shed_.load(std::memory_order_acquire) ||
        group_ids.state.load(std::memory_order_acquire) != 2)
        return;
    std::lock_guard<std::mutex> lock(lane_mu_);
    if (never_shed_.load(std::memory_order_acquire)) return;
    lane_.reset();
    lane_shed_.store(true, std::memory_order_release);
}

const MetalResidentColumn* as_metal(const ResidentColumn& column) {
    if (column.backend_tag() != MetalResidentColumn::kBackendTag) return nullptr;
    return dynamic_cast<const MetalResidentColumn*>(&column);
}

const MetalResidentColumn& metal_i64(const ResidentColumn& column) {
    const MetalResidentColumn* metal = as_metal(column);
    if (metal == nullptr || metal->dtype() != Dtype::I64)
        throw std::runtime_error("ResidentColumn mismatch (Metal/i64)");
    return *metal;
}

// The lane holds 0 in NULL slots, so a path that ignores validity would take them for real zeros.
const MetalResidentColumn& metal_i64_without_nulls(const ResidentColumn& column) {
    const MetalResidentColumn* metal = &metal_i64(column);
    if (metal->null_count() != 0)
        throw std::runtime_error("ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the "
                                 "exact GROUP BY (gpu_groupby_exact_resident) accepts it");
    return *metal;
}

// Checks the type only: a column with NULL rows passes, so callers must look at null_count()
// themselves.
const MetalResidentColumn& metal_f64(const ResidentColumn& column) {
    const MetalResidentColumn* metal = as_metal(column);
    if (metal == nullptr || metal->dtype() != Dtype::F64) throw std::runtime_error("ResidentColumn mismatch (Metal/f64)");
    return *metal;
}

} // namespace tavix::metal
