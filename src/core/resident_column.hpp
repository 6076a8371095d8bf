#pragma once
// A column owned by one backend: host memory for the CPU backend, a device
// buffer for a GPU backend. Callers only ever read it through these slots.

#include "core/types.hpp"

namespace tavix {

class ResidentColumn {
public:
    virtual ~ResidentColumn() = default;
    // Names the owning backend (0 = CPU); each backend checks it before it
    // touches the column's storage.
    virtual int backend_tag() const = 0;
    virtual Dtype dtype() const = 0;
    virtual u64 rows() const = 0;
    // A backend may build a derived structure here (a sorted-key cache, say).
    virtual void prepare() {}
    virtual bool prepared() const { return true; }
    // Bytes held: values plus validity.
    virtual u64 resident_bytes() const = 0;
    virtual u64 null_count() const = 0;

protected:
    ResidentColumn() = default;
    ResidentColumn(const ResidentColumn&) = delete;
    ResidentColumn& operator=(const ResidentColumn&) = delete;
};

// Validity bitmaps: bit (r mod 64) of word (r div 64) is set when row r is
// valid; an absent bitmap means every row is valid.
inline bool row_valid(const u64* bitmap, u64 r) {
    return bitmap == nullptr || ((bitmap[r >> 6] >> (r & 63)) & 1u) != 0;
}

inline u64 bitmap_words(u64 rows) { return (rows + 63) / 64; }

} // namespace tavix
