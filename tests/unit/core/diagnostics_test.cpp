/*
 * Checks the process-wide diagnostics: replaceable hooks for the device name and allocated bytes,
 * ordered lists of reporters asked about a column, shared counters, and notes kept per thread. A
 * column query walks its reporters in registration order until one gives an answer other than zero
 * or Unknown. The hooks and lists outlive a test, so tests that change them first create a
 * ReportersRestored object. The counters are compared with an earlier reading, the notes with what
 * a second thread sees.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backends/cpu/cpu_resident_column.hpp"
#include "core/diagnostics.hpp"
#include "reporters_restored.hpp"

namespace tavix {
namespace {

TEST(Diagnostics, DeviceNameAndAllocationReporter) {
    const testing_support::ReportersRestored restored;
    set_device_name("Test GPU");
    EXPECT_EQ(device_name(), "Test GPU");
    set_device_name("");
    EXPECT_EQ(device_name(), "");

    set_device_allocated_reporter(nullptr);
    EXPECT_EQ(device_allocated_bytes(), 0u);
    set_device_allocated_reporter([] { return u64{4096}; });
    EXPECT_EQ(device_allocated_bytes(), 4096u);
    set_device_allocated_reporter(nullptr);
}

// Reporters know only their own columns; the first non-zero answer wins, and
// a reporter may consult the registry itself (it runs outside the lock).
const ResidentColumn* marked_column = nullptr;

// Zero means "not my column" and lets the lookup go on to the next reporter.
u64 width_of_marked(const ResidentColumn& c) { return &c == marked_column ? 4 : 0; }
u64 width_always_eight(const ResidentColumn&) { return 8; }
ColumnPlacement placement_of_marked(const ResidentColumn& c) {
    if (&c != marked_column) return ColumnPlacement::Unknown;
    (void)lane_storage_width(c); // re-entrant use of the registry
    return ColumnPlacement::Device;
}

TEST(Diagnostics, ReportersAnswerInRegistrationOrder) {
    const testing_support::ReportersRestored restored;
    CpuResidentColumn marked(nullptr, 0, Dtype::I64);
    CpuResidentColumn other(nullptr, 0, Dtype::I64);
    // Set before the first query; while it is null, no column's address can match it.
    marked_column = &marked;

    EXPECT_EQ(column_placement(other), ColumnPlacement::Unknown);
    register_column_placement_reporter(nullptr); // ignored
    register_column_placement_reporter(placement_of_marked);
    register_column_placement_reporter(placement_of_marked); // listed once
    EXPECT_EQ(notes_detail::placement_reporters().size(), 1u);
    EXPECT_EQ(column_placement(marked), ColumnPlacement::Device);
    EXPECT_EQ(column_placement(other), ColumnPlacement::Unknown);

    register_lane_width_reporter(width_of_marked);
    EXPECT_EQ(lane_storage_width(other), 0u);
    register_lane_width_reporter(width_always_eight);
    EXPECT_EQ(lane_storage_width(marked), 4u); // the earlier reporter answers first
    // The first reporter gives 0 for this column, so the second one's 8 is used.
    EXPECT_EQ(lane_storage_width(other), 8u);
}

TEST(Diagnostics, CountersAndPerThreadNotes) {
    // Earlier tests may have moved the counter, so only the difference of 2 is checked.
    const u64 before = resident_lane_rebuilds().load();
    resident_lane_rebuilds().fetch_add(2);
    EXPECT_EQ(resident_lane_rebuilds().load(), before + 2);
    EXPECT_EQ(&resident_cache_rebuilds(), &resident_cache_rebuilds());
    EXPECT_NE(&metal_direct_pipeline_requests(), &resident_cache_rebuilds());

    exact_path_note() = "sorted";
    exact_path_reason() = "main thread";
    exact_mask_note() = "fused";
    key_only_lanes_note() = 0b101;
    // Start values that differ from the expected empty strings and 0 prove that the thread really
    // wrote them.
    std::string seen_note = "unset", seen_reason = "unset";
    u64 seen_lanes = 99;
    std::thread([&] {
        seen_note = exact_path_note();
        seen_reason = exact_path_reason();
        seen_lanes = key_only_lanes_note();
        exact_path_note() = "other thread";
    }).join();
    EXPECT_EQ(seen_note, "");
    EXPECT_EQ(seen_reason, "");
    EXPECT_EQ(seen_lanes, 0u);
    EXPECT_EQ(exact_path_note(), "sorted");
    EXPECT_EQ(exact_mask_note(), "fused");
    EXPECT_EQ(key_only_lanes_note(), 0b101u);
}

} // namespace
} // namespace tavix
