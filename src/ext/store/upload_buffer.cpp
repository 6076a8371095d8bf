/*
 * Keeps each upload buffer in one process-wide registry under an ever-growing id, while an
 * aggregate state holds that id and a raw pointer. A state gets its buffer on first use and gives
 * it up on release or destroy, which also returns the charged bytes to the pool. After a failed
 * callback the ids handed out so far are doomed, and a sweep empties those buffers that no
 * callback holds. Swept buffers stay registered, so the pointers in their states remain valid, but
 * check_not_swept throws for them.
 */
#include "ext/store/upload_buffer.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "ext/store/upload_pool.hpp"

namespace tavix_ext {

namespace {

// The mutex guards the map, not the rows a callback fills. Ids start at 1 because id 0 marks a
// state without a buffer; holding buffers by unique_ptr keeps their addresses stable when the map
// rehashes.
struct BufferRegistry {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::unique_ptr<UploadBuf>> bufs;
    std::atomic<std::uint64_t> next_id{1};
};

BufferRegistry& registry() {
    static BufferRegistry r;
    return r;
}

// Buffers with smaller ids are doomed.
std::atomic<std::uint64_t> doom_below{0};

// Raises the mark and never lowers it: at 10, a call with 7 changes nothing. A failed exchange
// reloads `seen`, so the loop ends once another thread has gone as far.
void doom_up_to(std::uint64_t below) {
    std::uint64_t seen = doom_below.load();
    while (seen < below && !doom_below.compare_exchange_weak(seen, below)) {
    }
}

} // namespace

std::vector<SegView> UploadBuf::all_views() const {
    std::vector<SegView> views = segments;
    // This view fixes the lane count as of now; lanes reserved later are outside it.
    if (current && current->used > 0) views.push_back(SegView{current, current->used});
    return views;
}

std::uint64_t UploadBuf::lane_count() const {
    std::uint64_t n = current ? current->used : 0;
    for (const SegView& v : segments) n += v.lanes;
    return n;
}

void UploadBuf::note_string(std::uint64_t dict, std::uint64_t hash, const char* text, std::size_t len,
                            bool& collision) {
    if (dicts.size() <= dict) dicts.resize(dict + 1);
    // The first text stays: if a hash holds "ab", a later "ac" sets the flag and is not stored.
    // The flag is never cleared here, so one flag can cover many calls.
    auto [it, inserted] = dicts[dict].try_emplace(hash, text, len);
    if (!inserted && (it->second.size() != len || it->second.compare(0, len, text, len) != 0)) collision = true;
}

void init_upload_state(UploadState* s) {
    s->tag = kUploadStateTag;
    s->id = 0;
    s->buf = nullptr;
}

UploadBuf& state_buf(UploadState* s, tavix::Dtype dtype) {
    // An existing buffer keeps its dtype; the argument counts only on creation.
    if (s->buf != nullptr) return *s->buf;
    auto buf = std::make_unique<UploadBuf>();
    buf->dtype = dtype;
    UploadBuf* raw = buf.get();
    BufferRegistry& r = registry();
    // Doom is judged by id, so a failure noted between this line and the insert still covers the
    // new buffer.
    const std::uint64_t id = r.next_id.fetch_add(1);
    raw->id = id;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.bufs.emplace(id, std::move(buf));
    }
    s->id = id;
    s->buf = raw;
    return *raw;
}

void release_state_buf(UploadState* s) {
    if (s->id == 0) return;
    std::unique_ptr<UploadBuf> gone; // freed after the lock
    {
        BufferRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.bufs.find(s->id);
        if (it != r.bufs.end()) {
            pool_release(it->second->bytes);
            gone = std::move(it->second);
            r.bufs.erase(it);
        }
    }
    s->id = 0;
    s->buf = nullptr;
}

void BufferUse::acquire(UploadBuf& buf) {
    // Paired with the sweep's store of doom_below and load of users: either
    // the sweep sees this use and leaves the buffer alone, or this use sees
    // the doom and waits out a sweep that may be emptying the buffer now.
    buf.users.fetch_add(1, std::memory_order_seq_cst);
    if (buf.id < doom_below.load(std::memory_order_seq_cst)) std::lock_guard<std::mutex> wait(registry().mu);
}

void check_not_swept(const UploadBuf& buf, const std::string& fn) {
    if (buf.swept)
        throw UploadDiscarded("TAVIX_UPLOAD_DISCARDED: " + fn +
                              ": another upload failed while this one ran, and this one's buffered rows were given "
                              "back with its own; run the statement again");
}

void BufferUse::drop() {
    if (held_ != nullptr) held_->users.fetch_sub(1, std::memory_order_seq_cst);
    held_ = nullptr;
}

void doom_existing_buffers() noexcept {
    // next_id is the first id not handed out: at 5, buffers 1 to 4 are doomed and later ones are
    // not.
    doom_up_to(registry().next_id.load());
    try {
        sweep_doomed_buffers();
    } catch (...) {
        // Out of memory while sweeping: the next pool shortage sweeps again.
    }
}

bool sweep_doomed_buffers() {
    struct Rows {
        std::vector<SegView> segments;
        std::shared_ptr<Segment> current;
        std::vector<std::shared_ptr<ChunkRec>> chunks;
    };
    std::vector<Rows> trash; // freed after the lock
    std::uint64_t returned = 0;
    BufferRegistry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        const std::uint64_t below = doom_below.load(std::memory_order_seq_cst);
        for (auto& [id, buf] : r.bufs) {
            // In use: not even looked at. A swept buffer that rows reached
            // again is swept again; an empty one holds nothing to give back.
            if (id >= below || buf->users.load(std::memory_order_seq_cst) != 0 || buf->lane_count() == 0) continue;
            pool_release(buf->bytes);
            returned += buf->bytes;
            // Zeroed so that a later release or destroy of the state does not return the same
            // bytes twice.
            buf->bytes = 0;
            // Moving `current` out leaves it null, so rows that arrive later start again with a
            // first-size segment.
            trash.push_back(Rows{std::move(buf->segments), std::move(buf->current), std::move(buf->chunks)});
            buf->segments.clear();
            buf->chunks.clear();
            buf->dicts.clear();
            buf->swept = true;
        }
    }
    return returned > 0;
}

bool reserve_upload_bytes(std::uint64_t bytes, bool exact) {
    if (pool_reserve(bytes, exact)) return true;
    return sweep_doomed_buffers() && pool_reserve(bytes, exact);
}

void destroy_upload_states(UploadState* const* states, std::uint64_t n) {
    std::vector<std::unique_ptr<UploadBuf>> gone; // segments are freed after the lock
    BufferRegistry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (std::uint64_t i = 0; i < n; ++i) {
            UploadState* s = states[i];
            if (!tagged(s)) continue;
            if (s->id != 0) {
                auto it = r.bufs.find(s->id);
                if (it != r.bufs.end()) {
                    pool_release(it->second->bytes);
                    gone.push_back(std::move(it->second));
                    r.bufs.erase(it);
                }
            }
            // With the tag cleared, a state listed twice is skipped the second time.
            s->tag = 0;
            s->id = 0;
            s->buf = nullptr;
        }
    }
}

std::uint64_t upload_buffers_alive() {
    BufferRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.bufs.size();
}

} // namespace tavix_ext
