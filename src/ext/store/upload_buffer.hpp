#pragma once
// Host-side buffers of the upload aggregates: segments that are filled in
// arrival order, sealed, shared between states on combine and read in place by
// the transfer. Each aggregate state owns one buffer in the pool. A buffer's
// segments start at 32 KiB and double up to 8 MiB, so that the many small
// states of a window or a wide GROUP BY hold about what they buffer.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/large_pages.hpp"
#include "core/types.hpp"
#include "ext/store/identity_tag.hpp"

namespace tavix_ext {

struct Segment {
    static constexpr std::uint64_t kLanes = 0x100000;   // the largest: 8 MiB of 64-bit lanes
    static constexpr std::uint64_t kFirstLanes = 0x1000; // a buffer's first: 32 KiB

    explicit Segment(std::uint64_t lanes = kLanes)
        : data(static_cast<std::int64_t*>(tavix::allocate_large(lanes * sizeof(std::int64_t)))), capacity(lanes) {}
    ~Segment() { std::free(data); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Clears the validity bit of `lane` for segment row `row` of rows `lanes` wide;
    // the lane's bitmap is created, all ones, on its first NULL.
    void mark_lane_null(std::uint64_t row, std::uint64_t lane, std::uint64_t lanes) {
        if (null_masks.size() < lanes) null_masks.resize(lanes);
        std::vector<std::uint64_t>& bits = null_masks[lane];
        if (bits.empty()) bits.assign((capacity / lanes + 63) / 64, ~std::uint64_t{0});
        bits[row >> 6] &= ~(std::uint64_t{1} << (row & 63));
    }
    bool lane_valid(std::uint64_t row, std::uint64_t lane) const {
        return lane >= null_masks.size() || null_masks[lane].empty() || ((null_masks[lane][row >> 6] >> (row & 63)) & 1u) != 0;
    }

    std::int64_t* data;
    std::uint64_t capacity; // lanes
    std::uint64_t used = 0;
    std::vector<std::vector<std::uint64_t>> null_masks; // per-lane validity bitmaps, by segment row
};

struct SegView {
    std::shared_ptr<Segment> segment;
    std::uint64_t lanes = 0;
};

// A run of column-store rows that arrived in one update call and lie
// contiguously in one segment.
struct ChunkRec {
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
    std::shared_ptr<Segment> segment;
    std::uint64_t seg_row = 0;
    std::uint64_t rows = 0;
    std::uint64_t token = 0; // the update call that made it
};

struct UploadBuf {
    std::uint64_t id = 0;                // key in the pool's registry
    std::atomic<std::uint32_t> users{0}; // callbacks using it right now
    bool swept = false;                  // its rows and charge given back after a failure
    std::string name;
    bool has_name = false;
    bool tagged = false;
    TagFields fields;
    tavix::Dtype dtype = tavix::Dtype::I64;
    std::vector<SegView> segments; // sealed, in filling order
    std::shared_ptr<Segment> current;
    std::uint64_t rows_seen = 0;
    std::uint64_t start_epoch = 0;
    std::uint64_t bytes = 0; // charged to the pool for this buffer
    // Row layout of the exact uploads; zero for the basic aggregates.
    std::uint64_t exact_lanes = 0, n_i64 = 0, n_f64 = 0, n_str = 0;
    bool string_key = false;
    bool exact_pool = false;
    bool columns_mode = false;
    std::vector<std::shared_ptr<ChunkRec>> chunks;
    bool unordered = false;
    std::vector<std::unordered_map<std::uint64_t, std::string>> dicts;

    // n writable lanes (at most Segment::kLanes), never spanning two segments.
    std::int64_t* reserve_lanes(std::uint64_t n) {
        if (!current || current->capacity - current->used < n) {
            std::uint64_t lanes = current ? std::min(Segment::kLanes, current->capacity * 2) : Segment::kFirstLanes;
            while (lanes < n && lanes < Segment::kLanes) lanes *= 2;
            if (current) segments.push_back(SegView{current, current->used});
            current = std::make_shared<Segment>(lanes);
        }
        std::int64_t* out = current->data + current->used;
        current->used += n;
        return out;
    }

    // Sealed segments, then the current one when it holds lanes.
    std::vector<SegView> all_views() const;
    std::uint64_t lane_count() const;
    // Inserts hash -> text; a hash already holding other bytes sets `collision`.
    void note_string(std::uint64_t dict, std::uint64_t hash, const char* text, std::size_t len, bool& collision);
};

// The aggregate state DuckDB allocates: 24 bytes.
struct UploadState {
    std::uint64_t tag;
    std::uint64_t id; // key of the buffer in the pool; 0 = none yet
    UploadBuf* buf;
};
static_assert(sizeof(UploadState) == 24);

constexpr std::uint64_t kUploadStateTag = 0x7461766978757021ULL; // "tavixup!"

inline bool tagged(const UploadState* s) { return s != nullptr && s->tag == kUploadStateTag; }

void init_upload_state(UploadState* s);
// The state's buffer, created with `dtype` and registered in the pool on first use.
UploadBuf& state_buf(UploadState* s, tavix::Dtype dtype);
// Removes the state's buffer from the pool and returns its bytes.
void release_state_buf(UploadState* s);
// DuckDB's destroy callback: releases every buffer, clears the tags.
void destroy_upload_states(UploadState* const* states, std::uint64_t n);
// The error of publishing a buffer a sweep has emptied. It dooms nothing
// itself: its statement is collateral of another's failure.
struct UploadDiscarded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A callback's use of buffers: a sweep never empties a buffer in use.
class BufferUse {
public:
    BufferUse() = default;
    ~BufferUse() { drop(); }
    BufferUse(const BufferUse&) = delete;
    BufferUse& operator=(const BufferUse&) = delete;

    // Holds `buf` instead of the buffer held so far.
    void hold(UploadBuf& buf) {
        if (held_ == &buf) return;
        drop();
        acquire(buf);
        held_ = &buf;
    }
    void drop();

private:
    static void acquire(UploadBuf& buf);
    UploadBuf* held_ = nullptr;
};

// Before a buffer is published: TAVIX_UPLOAD_DISCARDED when a sweep emptied it.
void check_not_swept(const UploadBuf& buf, const std::string& fn);

// After a failed upload callback. DuckDB skips destroying most states of a
// statement that failed, so nothing would ever give their buffers back: every
// buffer that exists now is doomed, and those no callback is using are swept
// (rows freed, charge returned) at once, the rest whenever the pool runs
// short; rows that reach a swept buffer later are swept with it again. An upload still running elsewhere
// whose buffer was swept while idle fails with TAVIX_UPLOAD_DISCARDED when it
// would publish; one whose buffers stayed in use publishes them whole.
void doom_existing_buffers() noexcept;
// Sweeps the doomed buffers not in use; whether any bytes came back.
bool sweep_doomed_buffers();
// pool_reserve, after one sweep of doomed buffers when the pool is short.
bool reserve_upload_bytes(std::uint64_t bytes, bool exact);

// Buffers currently registered (for tests).
std::uint64_t upload_buffers_alive();

} // namespace tavix_ext
