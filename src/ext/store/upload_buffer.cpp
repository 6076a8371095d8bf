#include "ext/store/upload_buffer.hpp"

#include <atomic>
#include <mutex>

#include "ext/store/upload_pool.hpp"

namespace tavix_ext {

namespace {

struct BufferRegistry {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::unique_ptr<UploadBuf>> bufs;
    std::atomic<std::uint64_t> next_id{1};
};

BufferRegistry& registry() {
    static BufferRegistry r;
    return r;
}

} // namespace

std::vector<SegView> UploadBuf::all_views() const {
    std::vector<SegView> views = segments;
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
    auto [it, inserted] = dicts[dict].try_emplace(hash, text, len);
    if (!inserted && (it->second.size() != len || it->second.compare(0, len, text, len) != 0)) collision = true;
}

void init_upload_state(UploadState* s) {
    s->tag = kUploadStateTag;
    s->id = 0;
    s->buf = nullptr;
}

UploadBuf& state_buf(UploadState* s, tavix::Dtype dtype) {
    if (s->buf != nullptr) return *s->buf;
    auto buf = std::make_unique<UploadBuf>();
    buf->dtype = dtype;
    UploadBuf* raw = buf.get();
    BufferRegistry& r = registry();
    const std::uint64_t id = r.next_id.fetch_add(1);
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

void release_state_family(UploadState* s) {
    if (s->id == 0) return;
    std::vector<std::unique_ptr<UploadBuf>> gone; // freed after the lock
    {
        BufferRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        std::vector<std::uint64_t> ids{s->id};
        while (!ids.empty()) {
            const std::uint64_t id = ids.back();
            ids.pop_back();
            auto it = r.bufs.find(id);
            if (it == r.bufs.end()) continue;
            pool_release(it->second->bytes);
            ids.insert(ids.end(), it->second->absorbed.begin(), it->second->absorbed.end());
            gone.push_back(std::move(it->second));
            r.bufs.erase(it);
        }
    }
    s->id = 0;
    s->buf = nullptr;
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
