/*
 * Holds the helpers shared by users of a resident set: a printable state, a microsecond clock, and
 * the lookup that turns a lane's SQL name into a column, its kind and, for strings, its
 * dictionary. The lookup throws rather than return a reference without a column.
 */
#include "ext/store/resident_set.hpp"

#include <chrono>
#include <stdexcept>

namespace tavix_ext {

std::string to_string(SetState state) {
    switch (state) {
    case SetState::Ready: return "ready";
    case SetState::Uploaded: return "uploaded";
    case SetState::Stale: return "stale";
    }
    return "?";
}

std::int64_t wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

LaneRef join_lane_of(const ResidentSet& set, const std::string& lane, const char* fn) {
    LaneRef ref;
    auto unknown = [&]() -> std::runtime_error {
        return std::runtime_error(std::string(fn) + ": unknown lane '" + lane + "' in set '" + set.name +
                                  "' (k, v, i<n>, f<n>, s<n>)");
    };
    if (lane == "k") {
        ref.column = set.key.get();
        if (set.string_key) {
            ref.kind = 's';
            ref.dict = set.key_dict.get();
        }
    } else if (lane == "v") {
        ref.column = set.value.get();
    } else if (lane.size() >= 2 && lane.size() <= 7 && (lane[0] == 'i' || lane[0] == 'f' || lane[0] == 's')) {
        // The length test above lets at most six digits through, so n stays below 1,000,000 and
        // cannot overflow.
        std::uint64_t n = 0;
        for (size_t i = 1; i < lane.size(); ++i) {
            if (lane[i] < '0' || lane[i] > '9') throw unknown();
            n = n * 10 + static_cast<std::uint64_t>(lane[i] - '0');
        }
        std::uint64_t count = 0, base = 0;
        if (lane[0] == 'i') count = set.n_i64_lanes;
        if (lane[0] == 'f') count = set.n_f64_lanes, base = set.n_i64_lanes;
        // With 2 BIGINT, 1 DOUBLE and 2 VARCHAR lanes, "s1" gets base 3 and reads lanes[4], while
        // its dictionary is lane_dicts[1], indexed without the base.
        if (lane[0] == 's') count = set.n_str_lanes, base = set.n_i64_lanes + set.n_f64_lanes;
        if (n >= count || base + n >= set.lanes.size()) throw unknown();
        ref.column = set.lanes[base + n].get();
        ref.kind = lane[0];
        if (lane[0] == 's') ref.dict = n < set.lane_dicts.size() ? set.lane_dicts[n].get() : nullptr;
    }
    // A name that no branch matched and a column the set lacks, such as "v" without a value, both
    // end here.
    if (ref.column == nullptr) throw unknown();
    return ref;
}

} // namespace tavix_ext
