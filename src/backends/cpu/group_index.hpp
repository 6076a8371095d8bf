#pragma once
// What makes grouping by a key column a single pass: its distinct keys in
// ascending order and, per row, the number of its group (a NULL key's group
// after every key), stored at the narrowest width that holds the count.
// Built once per column, which never changes afterwards.

#include <vector>

#include "core/large_pages.hpp"
#include "core/types.hpp"

namespace tavix {

class CpuResidentColumn;

// Open addressing over distinct keys: insert them, then rank() numbers them in
// ascending order; find() gives a key's rank, or kNoGroup.
class KeyTable {
public:
    static constexpr u64 kNoGroup = ~u64{0};

    void insert(i64 key);
    // The distinct keys ascending; each slot then holds its key's rank + 1.
    std::vector<i64> rank();
    u64 find(i64 key) const {
        if (keys_.empty()) return kNoGroup;
        for (u64 at = slot_of(key);; at = (at + 1) & mask_) {
            if (rank_[at] == 0) return kNoGroup;
            if (keys_[at] == key) return rank_[at] - 1;
        }
    }
    u64 bytes() const { return keys_.size() * (sizeof(i64) + sizeof(u32)); }

private:
    u64 slot_of(i64 key) const { return (static_cast<u64>(key) * 0x9E3779B97F4A7C15ULL) >> shift_; }
    void grow();

    std::vector<i64> keys_;
    std::vector<u32> rank_; // 0 while a slot is empty, 1 once filled, rank + 1 after rank()
    u64 mask_ = 0, used_ = 0;
    unsigned shift_ = 64;
};

class GroupIndex {
public:
    // Throws std::bad_alloc when the memory is not there.
    static GroupIndex build(const CpuResidentColumn& column);

    // Distinct non-NULL keys, ascending; group g < keys().size() holds keys()[g].
    const std::vector<i64>& keys() const { return keys_; }
    bool has_null() const { return has_null_; }
    // Groups including the NULL group; the NULL group is the last.
    u64 groups() const { return keys_.size() + (has_null_ ? 1 : 0); }
    u64 null_group() const { return keys_.size(); }
    // 1, 2 or 4 bytes per row.
    unsigned width() const { return width_; }
    // Rows per group, NULL group included (its entry is 0 when it has none).
    const std::vector<i64>& rows_per_group() const { return counts_; }
    const u8* ids8() const { return ids8_.data(); }
    const u16* ids16() const { return ids16_.data(); }
    const u32* ids32() const { return ids32_.data(); }
    u64 bytes() const;

    // The group of a key, or kNoGroup when no row holds it (NULL excluded).
    static constexpr u64 kNoGroup = KeyTable::kNoGroup;
    u64 find(i64 key) const {
        if (direct_.empty()) return table_.find(key);
        const u64 at = static_cast<u64>(key) - static_cast<u64>(lo_);
        return at < direct_.size() && direct_[at] != 0 ? direct_[at] - 1 : kNoGroup;
    }

private:
    std::vector<i64> keys_;
    std::vector<i64> counts_;
    bool has_null_ = false;
    unsigned width_ = 1;
    std::vector<u8, LargePageAllocator<u8>> ids8_;
    std::vector<u16, LargePageAllocator<u16>> ids16_;
    std::vector<u32, LargePageAllocator<u32>> ids32_;
    // Key lookup: a direct table of group + 1 from `lo_` when the keys are
    // dense, else the hash table.
    i64 lo_ = 0;
    std::vector<u32> direct_;
    KeyTable table_;
};

// Calls fn(ids) with the index's id array at its own width.
template <class Fn>
decltype(auto) with_ids(const GroupIndex& index, Fn&& fn) {
    if (index.width() == 1) return fn(index.ids8());
    if (index.width() == 2) return fn(index.ids16());
    return fn(index.ids32());
}

} // namespace tavix
