#pragma once
// A resident column of the CPU backend: 64-bit words in host memory.

#include <atomic>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "backends/cpu/group_index.hpp"
#include "backends/cpu/packed_lane.hpp"
#include "core/large_pages.hpp"
#include "core/resident_column.hpp"

namespace tavix {

class CpuResidentColumn final : public ResidentColumn {
public:
    // A copy of n raw values, no NULLs.
    CpuResidentColumn(const void* data, u64 n, Dtype dtype);
    // Moved storage; `validity` may be empty when null_count is 0.
    CpuResidentColumn(WordVector values, WordVector validity, u64 null_count, Dtype dtype);
    // The same from ordinary vectors (copied).
    CpuResidentColumn(const std::vector<u64>& values, const std::vector<u64>& validity, u64 null_count,
                      Dtype dtype);

    int backend_tag() const override { return 0; }
    Dtype dtype() const override { return dtype_; }
    u64 rows() const override { return values_.size(); }
    u64 resident_bytes() const override;
    u64 null_count() const override { return null_count_; }
    // Builds the group index of a BIGINT column; grouping builds it on first
    // use otherwise. The column stays usable whether or not it exists.
    void prepare() override;

    // The column's group index, built on first call and then shared; it lives
    // and dies with the column. Throws with a message when memory runs out.
    std::shared_ptr<const GroupIndex> group_index(const std::string& name) const;

    // The rows of each group of the group index, ascending within a group:
    // group g's rows are rows[offsets[g] .. offsets[g + 1]). Built on first
    // call (joins that list matching rows), then shared and counted like the
    // index. Throws with a message when memory runs out.
    struct GroupRows {
        std::vector<u64> offsets;
        std::vector<u64, LargePageAllocator<u64>> rows;
    };
    std::shared_ptr<const GroupRows> group_rows(const std::string& name) const;

    // The smallest and largest non-NULL value of a BIGINT column, found on
    // first call; `any` is false when every row is NULL.
    struct Bounds {
        bool any = false;
        i64 min = 0, max = 0;
    };
    Bounds value_bounds() const;

    // Per block of kRankBlock rows, the least and greatest rank (the order key:
    // signed integers, or doubles with NaN above every number) of its values,
    // NULL rows' zeros included; found on first call, so that a top-k can skip
    // every block that cannot hold a winner.
    static constexpr u64 kRankBlock = 2048;
    struct RankBlocks {
        std::vector<u64> lo, hi;
    };
    const RankBlocks& rank_blocks() const;
    // The order key of one stored word.
    u64 rank_of(u64 word) const;

    // The values of a BIGINT column of kPackMinRows rows or more, re-based and
    // narrowed (see PackedLane), built on first call and counted in
    // resident_bytes; null when the range needs 8 bytes, the column is small
    // or the memory is not there (the words answer then).
    static constexpr u64 kPackMinRows = u64{1} << 16;
    const PackedLane* packed() const;

    // Raw words: i64 values, or f64 bit patterns.
    const u64* words() const { return values_.data(); }
    const i64* i64_data() const { return reinterpret_cast<const i64*>(values_.data()); }
    // Null when the column has no validity bitmap.
    const u64* validity() const { return validity_.empty() ? nullptr : validity_.data(); }
    bool valid(u64 row) const { return row_valid(validity(), row); }

private:
    WordVector values_;
    WordVector validity_;
    u64 null_count_ = 0;
    Dtype dtype_;
    mutable std::mutex index_mu_;
    mutable std::shared_ptr<const GroupIndex> index_;
    mutable std::shared_ptr<const GroupRows> group_rows_;
    mutable std::atomic<u64> index_bytes_{0};
    mutable std::once_flag bounds_once_;
    mutable Bounds bounds_;
    mutable std::once_flag blocks_once_;
    mutable RankBlocks blocks_;
    mutable std::once_flag packed_once_;
    mutable std::unique_ptr<PackedLane> packed_;
};

} // namespace tavix
