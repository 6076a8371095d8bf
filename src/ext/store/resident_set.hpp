#pragma once
// One named resident set: its backend columns and what the registry knows
// about it. Shared between the registry and every statement using it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/resident_column.hpp"

namespace tavix_ext {

enum class SetState : std::uint8_t { Ready = 0, Uploaded = 1, Stale = 2 };
std::string to_string(SetState state);

// Hash -> the string it was computed from.
using StringDict = std::unordered_map<std::uint64_t, std::string>;

struct StoreColumn;

struct ResidentSet {
    std::string name;
    bool managed = false; // the name parsed as an identity tag
    std::string catalog, schema, table, columns, extra;
    std::int64_t table_oid = -1;
    bool pair = false;
    bool exact = false;
    std::shared_ptr<tavix::ResidentColumn> key;
    std::shared_ptr<tavix::ResidentColumn> value;
    // BIGINT lanes, then DOUBLE lanes, then VARCHAR lanes.
    std::vector<std::shared_ptr<tavix::ResidentColumn>> lanes;
    std::uint64_t n_i64_lanes = 0, n_f64_lanes = 0, n_str_lanes = 0;
    bool string_key = false;
    std::shared_ptr<const StringDict> key_dict;
    std::vector<std::shared_ptr<const StringDict>> lane_dicts;
    bool view = false;
    std::string store_key;
    std::vector<std::shared_ptr<StoreColumn>> store_columns;
    bool keyless = false; // no grouping key of its own; preparation is skipped
    std::vector<std::pair<std::string, std::weak_ptr<ResidentSet>>> deps;
    std::uint64_t rows = 0;
    std::uint64_t rows_seen = 0;
    std::uint64_t epoch = 0;
    std::int64_t uploaded_at = 0;
    std::atomic<SetState> state{SetState::Uploaded};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::int64_t> last_used_at{0};
    std::mutex stats_mu;
    std::string last_stats;
};

// A lane of a set by its SQL name ("k", "v", "i<n>", "f<n>", "s<n>").
struct LaneRef {
    const tavix::ResidentColumn* column = nullptr;
    char kind = 'i'; // 'i', 'f' or 's'
    const StringDict* dict = nullptr;
};

LaneRef join_lane_of(const ResidentSet& set, const std::string& lane, const char* fn);

// Microseconds since the Unix epoch.
std::int64_t wall_clock_us();

} // namespace tavix_ext
