#pragma once
// Process-wide and per-thread notes that backends write and the SQL layer
// reads back for build info, statistics and path reports.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/resident_column.hpp"

namespace tavix {

// Bytes per stored value of a column (0 = unknown to this reporter).
using LaneWidthReporter = u64 (*)(const ResidentColumn&);
// Where a column lives (Unknown = not this reporter's column).
using PlacementReporter = ColumnPlacement (*)(const ResidentColumn&);
// The device's current allocation in bytes.
using DeviceAllocatedReporter = u64 (*)();

namespace notes_detail {
std::mutex& mu();
DeviceAllocatedReporter& device_allocated_fn();
std::vector<LaneWidthReporter>& lane_width_reporters();
std::vector<PlacementReporter>& placement_reporters();
} // namespace notes_detail

void set_device_name(const std::string& name);
std::string device_name(); // empty until a backend sets it

void set_device_allocated_reporter(DeviceAllocatedReporter fn);
// 0 when no device backend installed a reporter.
u64 device_allocated_bytes();

void register_lane_width_reporter(LaneWidthReporter fn);
void register_column_placement_reporter(PlacementReporter fn);
u64 lane_storage_width(const ResidentColumn& column);
ColumnPlacement column_placement(const ResidentColumn& column);

// Counters only the device backend increments.
std::atomic<u64>& resident_lane_rebuilds();
std::atomic<u64>& resident_cache_rebuilds();
std::atomic<u64>& metal_direct_pipeline_requests();

// Per-thread notes: a caller clears them, runs an exact group-by or upload on
// the same thread, then reads what the backend wrote.
std::string& exact_path_note();
std::string& exact_path_reason();
std::string& exact_mask_note();
u64& key_only_lanes_note(); // bit i set for lane i

} // namespace tavix
