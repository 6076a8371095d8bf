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
        bounds_ = all.any ? all : Bounds{};
    });
    return bounds_;
}

u64 CpuResidentColumn::rank_of(u64 word) const {
    return dtype_ == Dtype::F64 ? f64_order_key(word) : word ^ (u64{1} << 63);
}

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

void CpuResidentColumn::prepare() {
    if (dtype_ != Dtype::I64) return;
    try {
        group_index("prepare");
    } catch (const std::exception&) {
        // Not fatal here: the first grouping tries again and reports it.
    }
}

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

} // namespace tavix
