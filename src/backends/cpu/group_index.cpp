#include "backends/cpu/group_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "backends/cpu/cpu_resident_column.hpp"
#include "backends/cpu/parallel_chunks.hpp"

namespace tavix {

namespace {

// Keys spread over at most this many values per row (and 2^28 in all) get a
// direct table; wider ones go through a hash table.
constexpr u64 kDenseSpreadPerRow = 4;
constexpr u64 kDenseFloor = u64{1} << 16;
constexpr u64 kDenseCeiling = u64{1} << 28;

struct Bounds {
    i64 lo = INT64_MAX, hi = INT64_MIN;
    u64 valid = 0;
};

Bounds bounds_of(const i64* k, const u64* validity, u64 n) {
    const auto parts = parallel_chunks<Bounds>(n, [&](u64 begin, u64 end) {
        Bounds b;
        for (u64 r = begin; r < end; ++r) {
            if (!row_valid(validity, r)) continue;
            b.lo = std::min(b.lo, k[r]);
            b.hi = std::max(b.hi, k[r]);
            ++b.valid;
        }
        return b;
    });
    Bounds all;
    for (const Bounds& b : parts) {
        all.lo = std::min(all.lo, b.lo);
        all.hi = std::max(all.hi, b.hi);
        all.valid += b.valid;
    }
    return all;
}

// Open addressing over the distinct keys; a slot's rank is 0 while empty.
class KeyTable {
public:
    void insert(i64 key) {
        if ((used_ + 1) * 2 > keys_.size()) grow();
        u64 at = slot_of(key);
        while (rank_[at] != 0) {
            if (keys_[at] == key) return;
            at = (at + 1) & mask_;
        }
        keys_[at] = key;
        rank_[at] = 1;
        ++used_;
    }
    // The distinct keys ascending; each slot then holds its key's rank + 1.
    std::vector<i64> rank() {
        std::vector<i64> out;
        out.reserve(used_);
        for (u64 i = 0; i < keys_.size(); ++i)
            if (rank_[i] != 0) out.push_back(keys_[i]);
        std::sort(out.begin(), out.end());
        for (u64 g = 0; g < out.size(); ++g) rank_[find(out[g])] = static_cast<u32>(g + 1);
        return out;
    }
    u32 group_of(i64 key) const { return rank_[find(key)] - 1; }

private:
    u64 slot_of(i64 key) const { return (static_cast<u64>(key) * 0x9E3779B97F4A7C15ULL) >> shift_; }
    u64 find(i64 key) const {
        u64 at = slot_of(key);
        while (keys_[at] != key || rank_[at] == 0) at = (at + 1) & mask_;
        return at;
    }
    void grow() {
        std::vector<i64> old_keys = std::move(keys_);
        std::vector<u32> old_rank = std::move(rank_);
        const u64 size = old_keys.empty() ? 1024 : old_keys.size() * 2;
        keys_.assign(size, 0);
        rank_.assign(size, 0);
        mask_ = size - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        used_ = 0;
        for (u64 i = 0; i < old_keys.size(); ++i)
            if (old_rank[i] != 0) insert(old_keys[i]);
    }

    std::vector<i64> keys_;
    std::vector<u32> rank_;
    u64 mask_ = 0, used_ = 0;
    unsigned shift_ = 64;
};

// Writes each row's group and returns the rows per group (null group last).
template <class Id, class Vec, class GroupOf>
std::vector<i64> fill_ids(Vec& ids, const i64* k, const u64* validity, u64 n, u64 null_group, GroupOf group_of) {
    ids.resize(n);
    Id* out = ids.data();
    const auto parts = parallel_chunks<std::vector<i64>>(n, [&](u64 begin, u64 end) {
        std::vector<i64> counts(null_group + 1, 0);
        for (u64 r = begin; r < end; ++r) {
            const u64 g = row_valid(validity, r) ? group_of(k[r]) : null_group;
            out[r] = static_cast<Id>(g);
            ++counts[g];
        }
        return counts;
    });
    std::vector<i64> counts(null_group + 1, 0);
    for (const auto& part : parts)
        for (u64 g = 0; g < part.size(); ++g) counts[g] += part[g];
    return counts;
}

} // namespace

GroupIndex GroupIndex::build(const CpuResidentColumn& column) {
    GroupIndex index;
    const u64 n = column.rows();
    const i64* k = column.i64_data();
    const u64* validity = column.validity();
    const Bounds b = bounds_of(k, validity, n);
    index.has_null_ = b.valid < n;

    std::vector<u32> dense;
    KeyTable table;
    const u64 spread = b.valid == 0 ? 0 : static_cast<u64>(b.hi) - static_cast<u64>(b.lo);
    const bool direct = b.valid > 0 && spread < kDenseCeiling && spread < std::max(kDenseFloor, n * kDenseSpreadPerRow);
    if (direct) {
        dense.assign(spread + 1, 0);
        u32* seen = dense.data();
        parallel_chunks<char>(n, [&](u64 begin, u64 end) {
            // Read before writing: with few keys both threads would otherwise keep
            // stealing the same cache lines from each other.
            for (u64 r = begin; r < end; ++r) {
                if (!row_valid(validity, r)) continue;
                std::atomic_ref<u32> slot(seen[static_cast<u64>(k[r]) - static_cast<u64>(b.lo)]);
                if (slot.load(std::memory_order_relaxed) == 0) slot.store(1, std::memory_order_relaxed);
            }
            return char{};
        });
        u32 next = 0;
        for (u64 i = 0; i <= spread; ++i) {
            if (seen[i] == 0) continue;
            index.keys_.push_back(static_cast<i64>(static_cast<u64>(b.lo) + i));
            seen[i] = next++;
        }
    } else if (b.valid > 0) {
        for (u64 r = 0; r < n; ++r)
            if (row_valid(validity, r)) table.insert(k[r]);
        index.keys_ = table.rank();
    }

    const u64 groups = index.groups();
    // The null slot is kept even without NULL rows: row indexes can make NULL keys of their own.
    const u64 null_group = index.null_group();
    auto group_of = [&](i64 key) -> u64 {
        return direct ? dense[static_cast<u64>(key) - static_cast<u64>(b.lo)] : table.group_of(key);
    };
    if (groups <= 256) {
        index.width_ = 1;
        index.counts_ = fill_ids<u8>(index.ids8_, k, validity, n, null_group, group_of);
    } else if (groups <= 65536) {
        index.width_ = 2;
        index.counts_ = fill_ids<u16>(index.ids16_, k, validity, n, null_group, group_of);
    } else {
        index.width_ = 4;
        index.counts_ = fill_ids<u32>(index.ids32_, k, validity, n, null_group, group_of);
    }
    // The lookup joins probe with: the dense table when it is at most four
    // entries per key, else a hash table of twice the keys.
    if (direct && spread + 1 <= 4 * index.keys_.size() + 1024) {
        index.lo_ = b.lo;
        for (u32& slot : dense) slot = 0;
        for (u64 g = 0; g < index.keys_.size(); ++g)
            dense[static_cast<u64>(index.keys_[g]) - static_cast<u64>(b.lo)] = static_cast<u32>(g + 1);
        index.direct_ = std::move(dense);
    } else if (!index.keys_.empty()) {
        const u64 size = std::bit_ceil(2 * index.keys_.size() + 2);
        index.slot_keys_.assign(size, 0);
        index.slot_rank_.assign(size, 0);
        index.mask_ = size - 1;
        index.shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (u64 g = 0; g < index.keys_.size(); ++g) {
            u64 at = (static_cast<u64>(index.keys_[g]) * 0x9E3779B97F4A7C15ULL) >> index.shift_;
            while (index.slot_rank_[at] != 0) at = (at + 1) & index.mask_;
            index.slot_keys_[at] = index.keys_[g];
            index.slot_rank_[at] = static_cast<u32>(g + 1);
        }
    }
    return index;
}

u64 GroupIndex::bytes() const {
    return (keys_.size() + counts_.size()) * sizeof(i64) + ids8_.size() + ids16_.size() * 2 + ids32_.size() * 4 +
           direct_.size() * 4 + slot_keys_.size() * 12;
}

} // namespace tavix
