/*
 * Turns backend and dispatch-reason values into the text of their enumerator names, falling back
 * to "?" for a value that matches none.
 */
#include "core/types.hpp"

namespace tavix {

std::string to_string(Backend backend) {
    switch (backend) {
    case Backend::CPU: return "CPU";
    case Backend::CUDA: return "CUDA";
    case Backend::Metal: return "Metal";
    }
    return "?";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added reason. The numbering has gaps: a value of 7 cast to the enum matches no case and
// yields "?".
std::string to_string(DispatchReason reason) {
    switch (reason) {
    case DispatchReason::SmallN_CpuWins: return "SmallN_CpuWins";
    case DispatchReason::Cold_BelowGpuBreakeven: return "Cold_BelowGpuBreakeven";
    case DispatchReason::Cold_AboveGpuBreakeven: return "Cold_AboveGpuBreakeven";
    case DispatchReason::Hot_GpuAlwaysWins: return "Hot_GpuAlwaysWins";
    case DispatchReason::GpuUnavailable: return "GpuUnavailable";
    case DispatchReason::F64_NoGpuDoubles: return "F64_NoGpuDoubles";
    case DispatchReason::Resident_OnCpu: return "Resident_OnCpu";
    case DispatchReason::GroupBy_LowCard_CpuWins: return "GroupBy_LowCard_CpuWins";
    case DispatchReason::GroupBy_HighCard_GpuWins: return "GroupBy_HighCard_GpuWins";
    case DispatchReason::GroupBy_Borderline_GpuTry: return "GroupBy_Borderline_GpuTry";
    case DispatchReason::GroupBy_HugeN_CpuWins: return "GroupBy_HugeN_CpuWins";
    case DispatchReason::Join_SmallN_CpuWins: return "Join_SmallN_CpuWins";
    case DispatchReason::Join_LargeProbe_GpuWins: return "Join_LargeProbe_GpuWins";
    }
    return "?";
}

} // namespace tavix
