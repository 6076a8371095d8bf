/*
 * Keeps the registry of resident sets: lookups by name, publishing, invalidation by prefix, and
 * the shared aggregator with its statistics lines. A finished set enters through publish, is
 * handed out by acquire or acquire_column, and turns stale through invalidate or when a set it was
 * joined from changes. The mutex `mu` guards the maps and the list of invalidations; methods
 * ending in _locked expect the caller to hold it. Epochs order invalidations against publishes, so
 * a set built from older data cannot slip in afterwards.
 */
#include "ext/store/resident_context.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/hybrid_factories.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/table_store.hpp"

namespace tavix_ext {

namespace {

// "<base>.k" / "<base>.v": the last "." is the second-to-last character.
bool split_pair_suffix(const std::string& name, std::string& base, char& which) {
    if (name.size() < 2 || name[name.size() - 2] != '.') return false;
    which = name.back();
    if (which != 'k' && which != 'v') return false;
    base = name.substr(0, name.size() - 2);
    return true;
}

} // namespace

// A stale view is dropped and built again from the column store, whereas a stale set that is no
// view is returned as it is, so that the caller can report it. The result is null when neither the
// map nor the store knows the name.
std::shared_ptr<ResidentSet> ResidentContext::find_or_view_locked(const std::string& name) {
    auto it = sets.find(name);
    if (it == sets.end()) return view_from_store_locked(name);
    if (it->second->view && it->second->state.load(std::memory_order_acquire) == SetState::Stale) {
        sets.erase(it);
        return view_from_store_locked(name);
    }
    return it->second;
}

// Finds the set or makes a view of it, prepares a new view, and then refuses anything stale,
// either by its own state or through its dependencies. The returned shared_ptr keeps the set alive
// even if it is replaced or invalidated later.
std::shared_ptr<ResidentSet> ResidentContext::acquire(const std::string& name, const std::string& fn, bool touch) {
    std::shared_ptr<ResidentSet> set;
    bool fresh_view = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = sets.find(name);
        if (it != sets.end() && it->second->view && it->second->state.load(std::memory_order_acquire) == SetState::Stale)
            sets.erase(it), it = sets.end();
        if (it != sets.end()) {
            set = it->second;
        } else {
            set = view_from_store_locked(name);
            fresh_view = set != nullptr;
        }
    }
    // A tag names a table's set: when it is gone, a statement that relied on
    // it is stale and its client runs the original.
    if (!set)
        throw std::runtime_error(std::string(is_tag(name) ? "TAVIX_STALE: " : "") + fn + ": no resident set named '" +
                                 name + "' \u2014 create it with gpu_upload('" + name + "', <col>) or gpu_upload_pair");
    if (fresh_view && set->key) {
        // Runs after `mu` is released, so other lookups need not wait for the preparation. Ready
        // is stored only once it has finished.
        if (!set->keyless) set->key->prepare();
        set->state.store(SetState::Ready);
    }
    if (set->state.load(std::memory_order_acquire) == SetState::Stale)
        throw std::runtime_error("TAVIX_STALE: " + fn + ": resident set '" + name + "' is stale (invalidated at epoch " +
                                 std::to_string(set->epoch) + ") \u2014 re-upload it");
    // The dependency check walks `sets`, so it needs the lock again. Storing Stale makes later
    // calls stop at the check above without repeating the walk.
    if (!set->deps.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        std::string culprit;
        if (!deps_current_locked(*set, culprit, 0)) {
            set->state.store(SetState::Stale);
            throw std::runtime_error("TAVIX_STALE: " + fn + ": resident set '" + name + "' was joined from '" + culprit +
                                     "', which changed \u2014 materialize it again");
        }
    }
    // Callers passing false leave the usage figures alone. For a view the time is also written to
    // the store columns it reads, so they count as used too.
    if (touch) {
        const std::int64_t now = wall_clock_us();
        set->hits.fetch_add(1);
        set->last_used_at.store(now);
        if (set->view)
            for (const auto& column : set->store_columns)
                if (column) column->last_used_at.store(now);
    }
    return set;
}

// Resolves a name in a fixed order: a set of that exact name that is no pair, then a pair with a
// ".k" or ".v" suffix, then anything else found or viewable. For "t.v", a plain set called "t.v"
// therefore wins over the value column of pair "t".
std::pair<std::shared_ptr<ResidentSet>, const tavix::ResidentColumn*> ResidentContext::acquire_column(
    const std::string& name, const std::string& fn) {
    bool plain_set = false;
    std::string base;
    char which = 0;
    bool suffix_of_pair = false;
    {
        // The lookup only picks a path. The lock must be released before acquire, which takes the
        // same non-recursive mutex and looks the name up afresh.
        std::lock_guard<std::mutex> lock(mu);
        auto it = sets.find(name);
        plain_set = it != sets.end() && !it->second->pair;
        if (!plain_set && split_pair_suffix(name, base, which)) {
            auto b = sets.find(base);
            suffix_of_pair = b != sets.end() && b->second->pair;
        }
    }
    auto missing = [&] {
        return std::runtime_error(fn + ": no resident column named '" + name + "' \u2014 create one with gpu_upload('" +
                                  name + "', <col>)");
    };
    // A row-count note has no columns at all.
    auto checked = [&](std::shared_ptr<ResidentSet> set, const tavix::ResidentColumn* column) {
        if (column == nullptr) throw missing();
        return std::make_pair(std::move(set), column);
    };
    if (plain_set) {
        auto set = acquire(name, fn, true);
        return checked(set, set->key.get());
    }
    if (suffix_of_pair) {
        auto set = acquire(base, fn, true);
        return checked(set, which == 'v' ? set->value.get() : set->key.get());
    }
    // A pair asked for by its bare name also ends up here and yields its key column.
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        found = find_or_view_locked(name) != nullptr;
    }
    // Thrown here so that the message speaks of a column; acquire would report a missing set.
    if (!found) throw missing();
    auto set = acquire(name, fn, true);
    return checked(set, set->key.get());
}

// The comparison is strict: work started at epoch 7 is not blocked by an invalidation of epoch 7,
// but is by one of epoch 8.
bool ResidentContext::invalidated_since_locked(const std::string& name, std::uint64_t since_epoch) const {
    for (const Inval& t : invals)
        if (t.epoch > since_epoch && falls_under(name, t.prefix)) return true;
    return false;
}

// Walks the dependencies recursively and stops at the first broken one. The deepest name is
// written to `culprit` first and kept on the way up: if A was joined from B and B from C, a stale
// C is reported for A. Reaching the depth limit counts as not current, which also bounds the
// recursion.
bool ResidentContext::deps_current_locked(const ResidentSet& set, std::string& culprit, int depth) const {
    if (set.deps.empty()) return true;
    if (depth >= kMaxDependencyDepth) {
        if (culprit.empty()) culprit = set.deps.front().first;
        return false;
    }
    for (const auto& [dep_name, weak] : set.deps) {
        const std::shared_ptr<ResidentSet> dep = weak.lock();
        const auto it = sets.find(dep_name);
        // Comparing pointers catches a dependency that was uploaded again under the same name: the
        // name still resolves, but to a different set.
        const bool broken = !dep || it == sets.end() || it->second != dep ||
                            dep->state.load(std::memory_order_acquire) == SetState::Stale ||
                            !deps_current_locked(*dep, culprit, depth + 1);
        if (broken) {
            if (culprit.empty()) culprit = dep_name;
            return false;
        }
    }
    return true;
}

// The check and the insertion share one lock. An invalidation thus comes either before, and its
// entry rejects the set, or after, and it finds the set in the map and marks it stale. On false
// the map is unchanged.
bool ResidentContext::publish(const std::shared_ptr<ResidentSet>& set, std::uint64_t since_epoch) {
    std::shared_ptr<ResidentSet> replaced; // released after the lock
    {
        std::lock_guard<std::mutex> lock(mu);
        if (invalidated_since_locked(set->name, since_epoch)) return false;
        set->epoch = epoch.load(std::memory_order_acquire);
        auto& slot = sets[set->name];
        // Moved out rather than overwritten, so that a last reference is not destroyed while `mu`
        // is held.
        replaced = std::move(slot);
        slot = set;
    }
    return true;
}

// Returns the number of sets newly marked stale plus the stores dropped; sessions are removed but
// not counted. Sets already stale are skipped, so repeating the call does not count them twice.
std::uint64_t ResidentContext::invalidate(const std::string& prefix) {
    std::uint64_t count = 0;
    std::vector<std::shared_ptr<UploadSession>> dropped_sessions; // released after the lock
    std::vector<std::shared_ptr<TableStore>> dropped_stores;
    {
        std::lock_guard<std::mutex> lock(mu);
        // fetch_add returns the old value, so the added 1 gives the epoch now in force: from 7 to
        // 8, which rejects a publish begun at 7.
        const std::uint64_t e = epoch.fetch_add(1) + 1;
        for (auto& [name, set] : sets) {
            if (!falls_under(name, prefix)) continue;
            SetState expected = set->state.load(std::memory_order_acquire);
            if (expected == SetState::Stale) continue;
            // The set stays in the map, so a later acquire can tell stale from unknown, and
            // statements already holding it keep valid memory.
            set->state.store(SetState::Stale);
            ++count;
        }
        for (auto it = stores.begin(); it != stores.end();) {
            if (falls_under(it->first, prefix)) {
                dropped_stores.push_back(std::move(it->second));
                it = stores.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (falls_under(it->first, prefix)) {
                dropped_sessions.push_back(std::move(it->second));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        // The new entry has a higher epoch and so covers what the old one for this prefix did.
        // Appending keeps the list in epoch order, so the front entry removed at the limit is the
        // oldest.
        invals.erase(std::remove_if(invals.begin(), invals.end(), [&](const Inval& t) { return t.prefix == prefix; }),
                     invals.end());
        if (invals.size() >= kMaxTombstones) invals.erase(invals.begin());
        invals.push_back(Inval{prefix, e});
    }
    return count;
}

std::shared_ptr<ResidentContext> make_resident_context() { return std::make_shared<ResidentContext>(); }

// Allocates a separate holder for each registration; resident_extra_info_destroy must release it
// exactly once.
void* resident_extra_info(const std::shared_ptr<ResidentContext>& context) {
    return new std::shared_ptr<ResidentContext>(context);
}

void resident_extra_info_destroy(void* extra) { delete static_cast<std::shared_ptr<ResidentContext>*>(extra); }

ResidentContext& resident_context(void* extra) {
    auto* holder = static_cast<std::shared_ptr<ResidentContext>*>(extra);
    if (holder == nullptr || !*holder) throw std::runtime_error("tavix: function registered without a resident context");
    return **holder;
}

std::shared_ptr<ResidentSet> resident_acquire_set(ResidentContext& ctx, const std::string& name,
                                                  const std::string& fn) {
    return ctx.acquire(name, fn, true);
}

std::pair<std::shared_ptr<ResidentSet>, const tavix::ResidentColumn*> resident_acquire_column(
    ResidentContext& ctx, const std::string& name, const std::string& fn) {
    return ctx.acquire_column(name, fn);
}

// The device stays locked for as long as the caller keeps the returned object.
std::unique_lock<std::mutex> resident_device_lock(ResidentContext& ctx) {
    return std::unique_lock<std::mutex>(ctx.device_mu);
}

// Created on first use, and agg_mu covers only that step. The reference outlasts the lock because
// the context owns the aggregator.
tavix::HybridAggregator& resident_aggregator(ResidentContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.agg_mu);
    if (!ctx.aggregator) ctx.aggregator = tavix::make_hybrid_aggregator();
    return *ctx.aggregator;
}

// The two locks are taken one after the other and never nested, so no lock order arises between
// them. A null set updates only the context's line.
void resident_record_stats(ResidentContext& ctx, ResidentSet* set, const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(ctx.stats_mu);
        ctx.last_stats = line;
    }
    if (set != nullptr) {
        std::lock_guard<std::mutex> lock(set->stats_mu);
        set->last_stats = line;
    }
}

namespace {
// Returns the backend's name and passes the reason back through the parameter.
std::string decision_text(ResidentContext& ctx, std::string& reason) {
    const tavix::DispatchDecision& d = resident_aggregator(ctx).last_decision();
    reason = tavix::to_string(static_cast<tavix::DispatchReason>(d.reason));
    return tavix::to_string(static_cast<tavix::Backend>(d.backend));
}
} // namespace

void record_agg_stats(ResidentContext& ctx, ResidentSet* set, const char* fn, const tavix::AggResult& r) {
    std::string reason;
    const std::string backend = decision_text(ctx, reason);
    // snprintf cuts a longer line at 255 characters and still terminates it.
    char line[256];
    std::snprintf(line, sizeof line, "op=%s backend=%s reason=%s rows=%zu wall_ms=%.3f kernel_ms=%.3f transfer_ms=%.3f",
                  fn, backend.c_str(), reason.c_str(), static_cast<size_t>(r.rows), r.wall_ms, r.kernel_ms,
                  r.transfer_ms);
    resident_record_stats(ctx, set, line);
}

void record_join_stats(ResidentContext& ctx, ResidentSet* set, const char* fn, const tavix::JoinAggResult& r) {
    std::string reason;
    const std::string backend = decision_text(ctx, reason);
    // Larger than the buffer for aggregates because the line also carries build rows and matches.
    char line[320];
    std::snprintf(line, sizeof line,
                  "op=%s backend=%s reason=%s rows_probe=%zu rows_build=%zu matched=%lld wall_ms=%.3f kernel_ms=%.3f "
                  "transfer_ms=%.3f",
                  fn, backend.c_str(), reason.c_str(), static_cast<size_t>(r.rows_probe),
                  static_cast<size_t>(r.rows_build), static_cast<long long>(r.matched), r.wall_ms, r.kernel_ms,
                  r.transfer_ms);
    resident_record_stats(ctx, set, line);
}

} // namespace tavix_ext
