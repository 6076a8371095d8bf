/*
 * Keeps what backends report about themselves: a device name and registered callbacks under one
 * mutex, counters that are atomic instead, and notes private to each thread. A backend registers
 * its callbacks first; a later query copies them under the lock and calls them after releasing it.
 * The state lives in function-local statics, set up on first use, so a registration made while
 * another source file initialises its own statics works.
 */
#include "core/diagnostics.hpp"

#include <algorithm>

namespace tavix {

namespace notes_detail {

// Not recursive: code that holds it must not call a function here that locks it again.
std::mutex& mu() {
    static std::mutex m;
    return m;
}

DeviceAllocatedReporter& device_allocated_fn() {
    static DeviceAllocatedReporter fn = nullptr;
    return fn;
}

std::vector<LaneWidthReporter>& lane_width_reporters() {
    static std::vector<LaneWidthReporter> list;
    return list;
}

std::vector<PlacementReporter>& placement_reporters() {
    static std::vector<PlacementReporter> list;
    return list;
}

namespace {
// Read or write the string only while holding mu().
std::string& stored_device_name() {
    static std::string name;
    return name;
}

template <class Fn>
void register_once(std::vector<Fn>& list, Fn fn) {
    if (fn == nullptr) return;
    std::lock_guard<std::mutex> lock(mu());
    // A function registered twice is stored once, and reporters are asked in the order of
    // registration.
    if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
}

// Reporters run outside the lock on a copy of the list, so a reporter may
// itself consult the registry.
template <class Fn, class Answer>
Answer first_answer(const std::vector<Fn>& list, const ResidentColumn& column, Answer none) {
    std::vector<Fn> copy;
    {
        std::lock_guard<std::mutex> lock(mu());
        copy = list;
    }
    for (Fn fn : copy) {
        Answer a = fn(column);
        // The first reporter that knows the column ends the search; later ones are not asked.
        if (a != none) return a;
    }
    return none;
}
} // namespace

} // namespace notes_detail

void set_device_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(notes_detail::mu());
    notes_detail::stored_device_name() = name;
}

std::string device_name() {
    std::lock_guard<std::mutex> lock(notes_detail::mu());
    // The copy is made before the lock is released, so a later set_device_name cannot change it.
    return notes_detail::stored_device_name();
}

void set_device_allocated_reporter(DeviceAllocatedReporter fn) {
    std::lock_guard<std::mutex> lock(notes_detail::mu());
    notes_detail::device_allocated_fn() = fn;
}

u64 device_allocated_bytes() {
    DeviceAllocatedReporter fn = nullptr;
    {
        std::lock_guard<std::mutex> lock(notes_detail::mu());
        fn = notes_detail::device_allocated_fn();
    }
    return fn != nullptr ? fn() : 0;
}

void register_lane_width_reporter(LaneWidthReporter fn) {
    notes_detail::register_once(notes_detail::lane_width_reporters(), fn);
}

void register_column_placement_reporter(PlacementReporter fn) {
    notes_detail::register_once(notes_detail::placement_reporters(), fn);
}

u64 lane_storage_width(const ResidentColumn& column) {
    return notes_detail::first_answer(notes_detail::lane_width_reporters(), column, u64{0});
}

ColumnPlacement column_placement(const ResidentColumn& column) {
    return notes_detail::first_answer(notes_detail::placement_reporters(), column,
                                      ColumnPlacement::Unknown);
}

std::atomic<u64>& resident_lane_rebuilds() {
    static std::atomic<u64> n{0};
    return n;
}

std::atomic<u64>& resident_cache_rebuilds() {
    static std::atomic<u64> n{0};
    return n;
}

std::atomic<u64>& metal_direct_pipeline_requests() {
    static std::atomic<u64> n{0};
    return n;
}

// Each thread has its own string, so no lock is needed, but a note written on one thread cannot be
// read on another.
std::string& exact_path_note() {
    thread_local std::string s;
    return s;
}

std::string& exact_path_reason() {
    thread_local std::string s;
    return s;
}

std::string& exact_mask_note() {
    thread_local std::string s;
    return s;
}

u64& key_only_lanes_note() {
    thread_local u64 bits = 0;
    return bits;
}

} // namespace tavix
