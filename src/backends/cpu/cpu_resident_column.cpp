/*
 * Holds one column as 64-bit words with an optional validity bitmap, and derives search structures
 * from it on first use. Bounds, rank blocks and the packed copy are each built under their own
 * once flag; the group index and the row lists share a mutex, and the row lists are built from the
 * group index. Apart from the bounds, these structures add their size to an atomic counter that
 * resident_bytes includes. The caches rely on the words staying unchanged after construction.
 */
#include "backends/cpu/cpu_resident_column.hpp"

#include "backends/cpu/parallel_chunks.hpp"
#include "backends/cpu/predicate_eval.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tavix {

CpuResidentColumn::CpuResidentColumn(const void* data, u64 n, Dtype dtype) : dtype_(dtype) {
    if (n == 0) return;
    // Copy-construct rather than zero-fill and overwrite: one pass over the memory.
    const auto* words = static_cast<const u64*>(data);
    values_.assign(words, words + n);
}

CpuResidentColumn::CpuResidentColumn(WordVector values, WordVector validity, u64 null_count, Dtype dtype)
    : values_(std::move(values)), validity_(std::move(validity)), null_count_(null_count), dtype_(dtype) {}

CpuResidentColumn::CpuResidentColumn(const std::vector<u64>& values, const std::vector<u64>& validity,
                                     u64 null_count, Dtype dtype)
    : values_(values.begin(), values.end()), validity_(validity.begin(), validity.end()),
      null_count_(null_count), dtype_(dtype) {}

u64 CpuResidentColumn::resident_bytes() const {
    return values_.size() * sizeof(u64) + validity_.size() * sizeof(u64) + index_bytes_.load(std::memory_order_acquire);
}

CpuResidentColumn::Bounds CpuResidentColumn::value_bounds() const {
    std::call_once(bounds_once_, [this] {
        const i64* v = i64_data();
        const u64* validity = this->validity();
        const auto parts = parallel_chunks<Bounds>(rows(), [&](u64 begin, u64 end) {
            Bounds b{false, INT64_MAX, INT64_MIN};
            for (u64 r = begin; r < end; ++r) {
                if (!row_valid(validity, r)) continue;
                b.any = true;
                b.min = std::min(b.min, v[r]);
                b.max = std::max(b.max, v[r]);
            }
            return b;
        });
        Bounds all{false, INT64_MAX, INT64_MIN};
        for (const Bounds& b : parts) {
            all.any = all.any || b.any;
            all.min = std::min(all.min, b.min);
            all.max = std::max(all.max, b.max);
        }
        // Without a valid row the fold would still hold its seeds, INT64_MAX as min and INT64_MIN
        // as max, so a default Bounds is stored instead.
        bounds_ = all.any ? all : Bounds{};
    });
    return bounds_;
}

// Maps a word to an unsigned rank that sorts like the value. For integers flipping the top bit
// does it: -1 becomes 2^63 - 1 and 0 becomes 2^63, so -1 sorts first.
u64 CpuResidentColumn::rank_of(u64 word) const {
    return dtype_ == Dtype::F64 ? f64_order_key(word) : word ^ (u64{1} << 63);
}

// Keeps the lowest and highest rank of each run of kRankBlock rows. Validity is not consulted, so
// the words of NULL rows count too and can widen a block's range.
const CpuResidentColumn::RankBlocks& CpuResidentColumn::rank_blocks() const {
    std::call_once(blocks_once_, [this] {
        const u64 blocks = (rows() + kRankBlock - 1) / kRankBlock;
        RankBlocks b;
        b.lo.assign(blocks, ~u64{0});
        b.hi.assign(blocks, 0);
        const u64* w = words();
        parallel_tasks(blocks, [&](u64 k) {
            u64 lo = ~u64{0}, hi = 0;
            const u64 end = std::min(rows(), (k + 1) * kRankBlock);
            for (u64 r = k * kRankBlock; r < end; ++r) {
                lo = std::min(lo, rank_of(w[r]));
                hi = std::max(hi, rank_of(w[r]));
            }
            b.lo[k] = lo;
            b.hi[k] = hi;
        });
        blocks_ = std::move(b);
        index_bytes_.fetch_add(blocks * 16, std::memory_order_acq_rel);
    });
    return blocks_;
}

// Returns null for non-I64, short or all-NULL columns and when memory runs out. An early return
// still completes the call_once, so a build that ran out of memory is not tried again.
const PackedLane* CpuResidentColumn::packed() const {
    std::call_once(packed_once_, [this] {
        if (dtype_ != Dtype::I64 || rows() < kPackMinRows) return;
        const Bounds b = value_bounds();
        if (!b.any) return;
        try {
            packed_ = PackedLane::build(i64_data(), validity(), rows(), b.min, b.max);
        } catch (const std::bad_alloc&) {
            return; // an optional copy: the words still answer
        }
        if (packed_) index_bytes_.fetch_add(packed_->bytes(), std::memory_order_acq_rel);
    });
    return packed_.get();
}

void CpuResidentColumn::prepare() {
    if (dtype_ != Dtype::I64) return;
    try {
        group_index("prepare");
    } catch (const std::exception&) {
        // Not fatal here: the first grouping tries again and reports it.
    }
}

// Builds the index on the first call and shares it afterwards; the lock makes concurrent first
// callers wait for one build. A failed build leaves index_ empty, so a later call tries again.
std::shared_ptr<const GroupIndex> CpuResidentColumn::group_index(const std::string& name) const {
    std::lock_guard<std::mutex> lock(index_mu_);
    if (!index_) {
        try {
            index_ = std::make_shared<const GroupIndex>(GroupIndex::build(*this));
        } catch (const std::bad_alloc&) {
            throw std::runtime_error(name + ": not enough memory to index the key column's " + std::to_string(rows()) +
                                     " rows for grouping; the set is unchanged \u2014 free memory and run it again");
        }
        index_bytes_.fetch_add(index_->bytes(), std::memory_order_acq_rel);
    }
    return index_;
}

std::shared_ptr<const CpuResidentColumn::GroupRows> CpuResidentColumn::group_rows(const std::string& name) const {
    // Has to run before the lock below: group_index takes the same non-recursive mutex, and
    // calling it while holding that would deadlock.
    const auto index = group_index(name);
    std::lock_guard<std::mutex> lock(index_mu_);
    if (!group_rows_) {
        try {
            auto rows = std::make_shared<GroupRows>();
            const std::vector<i64>& sizes = index->rows_per_group();
            rows->offsets.assign(sizes.size() + 1, 0);
            // Sizes 2 and 1 give offsets 0, 2, 3, so group 1 occupies slot 2 alone.
            for (size_t g = 0; g < sizes.size(); ++g) rows->offsets[g + 1] = rows->offsets[g] + static_cast<u64>(sizes[g]);
            rows->rows.resize(this->rows());
            // One pass in row order: each group's rows come out ascending.
            std::vector<u64> next(rows->offsets.begin(), rows->offsets.end() - 1);
            // next[g] is the write position of group g. With ids 0, 1, 0 and offsets 0, 2, 3, row
            // 0 goes to slot 0, row 1 to slot 2 and row 2 to slot 1, leaving the list as 0, 2, 1.
            with_ids(*index, [&](const auto* ids) {
                for (u64 r = 0; r < this->rows(); ++r) rows->rows[next[ids[r]]++] = r;
                return 0;
            });
            group_rows_ = std::move(rows);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error(name + ": not enough memory to list the key column's " + std::to_string(rows()) +
                                     " rows by key; the set is unchanged \u2014 free memory and run it again");
        }
        index_bytes_.fetch_add(group_rows_->offsets.size() * sizeof(u64) + group_rows_->rows.size() * sizeof(u64),
                               std::memory_order_acq_rel);
    }
    return group_rows_;
}

} // namespace tavix
