#pragma once
// The one registry of resident state per loaded extension: the sets, the open
// upload sessions, the table column stores, invalidation tombstones, the lazily
// created backend and the latest statistics line. Every function that touches
// resident data holds a counted reference to it as extra info.
//
// Lock order: device_mu, then agg_mu, then stats_mu. `mu` is never taken while
// device_mu is held (sets are acquired before).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hybrid_interfaces.hpp"
#include "ext/store/resident_set.hpp"

namespace tavix_ext {

class UploadSession;
class TableStore;

// One invalidation tombstone: the prefix and the epoch after it.
struct Inval {
    std::string prefix;
    std::uint64_t epoch = 0;
};

class ResidentContext {
public:
    static constexpr size_t kMaxTombstones = 1024;
    static constexpr int kMaxDependencyDepth = 9;

    ResidentContext() = default;
    ResidentContext(const ResidentContext&) = delete;
    ResidentContext& operator=(const ResidentContext&) = delete;

    // `fn` is the SQL function named in messages; `touch` counts the access.
    std::shared_ptr<ResidentSet> acquire(const std::string& name, const std::string& fn, bool touch);
    // A set's column: a pair set's ".k" / ".v", else the key column.
    std::pair<std::shared_ptr<ResidentSet>, const tavix::ResidentColumn*> acquire_column(const std::string& name,
                                                                                         const std::string& fn);
    // False (nothing registered) when the name was invalidated after since_epoch.
    bool publish(const std::shared_ptr<ResidentSet>& set, std::uint64_t since_epoch);
    // Marks the sets under the prefix stale, drops their stores and sessions.
    std::uint64_t invalidate(const std::string& prefix);

    bool invalidated_since_locked(const std::string& name, std::uint64_t since_epoch) const;
    bool deps_current_locked(const ResidentSet& set, std::string& culprit, int depth) const;
    std::shared_ptr<ResidentSet> find_or_view_locked(const std::string& name);
    // A view assembled from the table column store, or nothing.
    std::shared_ptr<ResidentSet> view_from_store_locked(const std::string& name);

    std::mutex mu; // guards sets, sessions, stores, invals
    std::unordered_map<std::string, std::shared_ptr<ResidentSet>> sets;
    std::unordered_map<std::string, std::shared_ptr<UploadSession>> sessions;
    std::unordered_map<std::string, std::shared_ptr<TableStore>> stores;
    std::vector<Inval> invals;
    std::atomic<std::uint64_t> epoch{0};
    std::mutex device_mu;
    std::mutex agg_mu;
    std::unique_ptr<tavix::HybridAggregator> aggregator;
    std::mutex stats_mu;
    std::string last_stats = "no resident reduction has run yet";
};

std::shared_ptr<ResidentContext> make_resident_context();

// Extra info handed to DuckDB: a heap copy of the counted reference.
void* resident_extra_info(const std::shared_ptr<ResidentContext>& context);
void resident_extra_info_destroy(void* extra);
ResidentContext& resident_context(void* extra);

std::shared_ptr<ResidentSet> resident_acquire_set(ResidentContext& ctx, const std::string& name,
                                                  const std::string& fn);
std::pair<std::shared_ptr<ResidentSet>, const tavix::ResidentColumn*> resident_acquire_column(
    ResidentContext& ctx, const std::string& name, const std::string& fn);
std::unique_lock<std::mutex> resident_device_lock(ResidentContext& ctx);
tavix::HybridAggregator& resident_aggregator(ResidentContext& ctx);
void resident_record_stats(ResidentContext& ctx, ResidentSet* set, const std::string& line);
void record_agg_stats(ResidentContext& ctx, ResidentSet* set, const char* fn, const tavix::AggResult& result);
void record_join_stats(ResidentContext& ctx, ResidentSet* set, const char* fn, const tavix::JoinAggResult& result);

} // namespace tavix_ext
