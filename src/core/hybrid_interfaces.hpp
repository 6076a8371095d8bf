#pragma once
// The dispatching forms of the engines: each records which engine ran its
// last call and why.

#include "core/aggregator.hpp"
#include "core/small_engines.hpp"

namespace tavix {

struct DispatchDecision {
    u8 backend = static_cast<u8>(Backend::CPU);
    u8 reason = static_cast<u8>(DispatchReason::GpuUnavailable);
    u64 rows = 0;
    u64 groups = 0;
    u8 resident = 0;
    u8 borderline = 0;
};

class HybridAggregator : public Aggregator {
public:
    virtual const DispatchDecision& last_decision() const = 0;
    virtual Backend gpu_backend() const = 0;
};

class HybridGroupByAggregator : public GroupByAggregator {
public:
    virtual const DispatchDecision& last_decision() const = 0;
    virtual Backend gpu_backend() const = 0;
};

class HybridHashJoinProbe : public HashJoinProbe {
public:
    virtual const DispatchDecision& last_decision() const = 0;
    virtual Backend gpu_backend() const = 0;
};

} // namespace tavix
