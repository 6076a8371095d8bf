#pragma once
// The diagnostics registries are process-wide: a test that registers
// reporters puts the lists back as it found them, so that tests run in one
// process do not answer through each other's reporters.

#include <mutex>
#include <vector>

#include "core/diagnostics.hpp"

namespace tavix::testing_support {

class ReportersRestored {
public:
    ReportersRestored() {
        std::lock_guard<std::mutex> lock(notes_detail::mu());
        widths_ = notes_detail::lane_width_reporters();
        placements_ = notes_detail::placement_reporters();
        allocated_ = notes_detail::device_allocated_fn();
    }
    ~ReportersRestored() {
        std::lock_guard<std::mutex> lock(notes_detail::mu());
        notes_detail::lane_width_reporters() = widths_;
        notes_detail::placement_reporters() = placements_;
        notes_detail::device_allocated_fn() = allocated_;
    }
    ReportersRestored(const ReportersRestored&) = delete;
    ReportersRestored& operator=(const ReportersRestored&) = delete;

private:
    std::vector<LaneWidthReporter> widths_;
    std::vector<PlacementReporter> placements_;
    DeviceAllocatedReporter allocated_ = nullptr;
};

} // namespace tavix::testing_support
