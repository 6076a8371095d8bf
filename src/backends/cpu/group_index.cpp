#include "backends/cpu/group_index.hpp"

#include <algorithm>
#include <bit>

#include "backends/cpu/cpu_resident_column.hpp"
#include "backends/cpu/parallel_chunks.hpp"
#include "core/relaxed_atomics.hpp"

namespace tavix {

namespace {

// Keys spread over at most this many values per row (and 2^28 in all) get a
// direct table; wider ones go through a hash table.
constexpr u64 kDenseSpreadPerRow = 4;
constexpr u64 kDenseFloor = u64{1} << 16;
constexpr u64 kDenseCeiling = u64{1} << 28;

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

void KeyTable::insert(i64 key) {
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

std::vector<i64> KeyTable::rank() {
    std::vector<i64> out;
    out.reserve(used_);
    for (u64 i = 0; i < keys_.size(); ++i)
        if (rank_[i] != 0) out.push_back(keys_[i]);
    std::sort(out.begin(), out.end());
    for (u64 g = 0; g < out.size(); ++g) {
        u64 at = slot_of(out[g]);
        while (rank_[at] == 0 || keys_[at] != out[g]) at = (at + 1) & mask_;
        rank_[at] = static_cast<u32>(g + 1);
    }
    return out;
}

void KeyTable::grow() {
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

GroupIndex GroupIndex::build(const CpuResidentColumn& column) {
    GroupIndex index;
    const u64 n = column.rows();
    const i64* k = column.i64_data();
    const u64* validity = column.validity();
    const CpuResidentColumn::Bounds b = column.value_bounds();
    index.has_null_ = column.null_count() > 0;

    // Dense keys: a table from key - min to group + 1 (0: no such key), which
    // also serves joins when it holds at most four entries per key.
    std::vector<u32> dense;
    const u64 spread = b.any ? static_cast<u64>(b.max) - static_cast<u64>(b.min) : 0;
    const bool direct = b.any && spread < kDenseCeiling && spread < std::max(kDenseFloor, n * kDenseSpreadPerRow);
    if (direct) {
        dense.assign(spread + 1, 0);
        u32* seen = dense.data();
        parallel_chunks<char>(n, [&](u64 begin, u64 end) {
            // Read before writing: with few keys both threads would otherwise keep
            // stealing the same cache lines from each other.
            for (u64 r = begin; r < end; ++r) {
                if (!row_valid(validity, r)) continue;
                u32& slot = seen[static_cast<u64>(k[r]) - static_cast<u64>(b.min)];
                if (load_relaxed(slot) == 0) store_relaxed(slot, 1);
            }
            return char{};
        });
        u32 next = 0;
        for (u64 i = 0; i <= spread; ++i) {
            if (seen[i] == 0) continue;
            index.keys_.push_back(static_cast<i64>(static_cast<u64>(b.min) + i));
            seen[i] = ++next;
        }
    } else if (b.any) {
        for (u64 r = 0; r < n; ++r)
            if (row_valid(validity, r)) index.table_.insert(k[r]);
        index.keys_ = index.table_.rank();
    }

    const u64 groups = index.groups();
    // The null slot is kept even without NULL rows: row indexes can make NULL keys of their own.
    const u64 null_group = index.null_group();
    auto group_of = [&](i64 key) -> u64 {
        return direct ? dense[static_cast<u64>(key) - static_cast<u64>(b.min)] - 1 : index.table_.find(key);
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
    if (direct && spread + 1 <= 4 * index.keys_.size() + 1024) {
        index.lo_ = b.min;
        index.direct_ = std::move(dense);
    } else if (direct) {
        for (i64 key : index.keys_) index.table_.insert(key);
        index.table_.rank();
    }
    return index;
}

u64 GroupIndex::bytes() const {
    return (keys_.size() + counts_.size()) * sizeof(i64) + ids8_.size() + ids16_.size() * 2 + ids32_.size() * 4 +
           direct_.size() * 4 + table_.bytes();
}

} // namespace tavix
