// The small engines behind a size rule: the device only where it wins.

#include "core/factories.hpp"
#include "core/hybrid_factories.hpp"

namespace tavix {

namespace {

// Puts grouped sums and inner joins over host arrays behind size rules that choose between a CPU
// and a device engine. Each call works out a reason and a side, stores them through decide, and
// then forwards its arguments unchanged to the chosen engine. The decision is stored first, so it
// stays readable even if the engine throws. The factories at the end pair the engines, and a
// device engine that is missing or cannot be built leaves a null pointer, which every rule tests
// first.
template <class Engine>
std::unique_ptr<Engine> device_engine(std::unique_ptr<Engine> (*make)(Backend)) {
    const Backend b = default_backend();
    if (b == Backend::CPU) return nullptr;
    try {
        return make(b);
    } catch (const std::exception&) {
        return nullptr; // a device that cannot build its engine leaves the CPU
    }
}

std::string hybrid_name(const char* prefix, const std::string& cpu, const std::string* gpu) {
    return std::string(prefix) + "(CPU=" + cpu + ", GPU=" + (gpu != nullptr ? *gpu : std::string("<none>")) + ")";
}

// Overwrites the whole record, so nothing carries over from the previous call. resident stays 0,
// as these engines work on host arrays.
void decide(DispatchDecision& d, bool gpu, Backend gpu_backend, DispatchReason reason, u64 rows, u64 groups) {
    d = DispatchDecision{};
    d.backend = static_cast<u8>(gpu ? gpu_backend : Backend::CPU);
    d.reason = static_cast<u8>(reason);
    d.rows = rows;
    d.groups = groups;
    d.borderline = reason == DispatchReason::GroupBy_Borderline_GpuTry ? 1 : 0;
}

class HybridGroupByAggregatorImpl final : public HybridGroupByAggregator {
public:
    HybridGroupByAggregatorImpl(std::unique_ptr<GroupByAggregator> cpu, std::unique_ptr<GroupByAggregator> gpu)
        : cpu_(std::move(cpu)), gpu_(std::move(gpu)), gpu_backend_(gpu_ ? gpu_->backend() : Backend::CPU) {}

    Backend backend() const override { return Backend::CPU; }
    Backend gpu_backend() const override { return gpu_backend_; }
    const DispatchDecision& last_decision() const override { return decision_; }
    std::string device_name() const override {
        // Kept in a local because hybrid_name takes a pointer to it.
        const std::string gpu = gpu_ ? gpu_->device_name() : "";
        return hybrid_name("Hybrid GROUP BY ", cpu_->device_name(), gpu_ ? &gpu : nullptr);
    }

    // Row count is tested before group count, so only 500,000 to 2,000,000 rows can reach the
    // device. For 1,000,000 rows, 5,000 expected groups stay on the CPU, while 600,000 reach n / 2
    // = 500,000 and go to the device. With 3,000,000 rows the group count no longer matters.
    GroupBySumResult groupby_sum_i64(const i64* keys, const i64* vals, u64 n, u64 expected_groups) override {
        DispatchReason reason;
        bool on_gpu = false;
        if (!gpu_) reason = DispatchReason::GpuUnavailable;
        else if (n <= 499'999) reason = DispatchReason::GroupBy_LowCard_CpuWins;
        else if (n >= 2'000'001) reason = DispatchReason::GroupBy_HugeN_CpuWins;
        else if (expected_groups >= 1 && expected_groups <= 9'999) reason = DispatchReason::GroupBy_LowCard_CpuWins;
        else if (expected_groups >= 1 && expected_groups >= n / 2) {
            reason = DispatchReason::GroupBy_HighCard_GpuWins;
            on_gpu = true;
        } else reason = DispatchReason::GroupBy_Borderline_GpuTry;
        decide(decision_, on_gpu, gpu_backend_, reason, n, expected_groups);
        return (on_gpu ? *gpu_ : *cpu_).groupby_sum_i64(keys, vals, n, expected_groups);
    }

private:
    std::unique_ptr<GroupByAggregator> cpu_;
    std::unique_ptr<GroupByAggregator> gpu_; // destroyed before the CPU engine
    // Initialised from gpu_, so it has to stay declared after it.
    Backend gpu_backend_;
    DispatchDecision decision_;
};

class HybridHashJoinProbeImpl final : public HybridHashJoinProbe {
public:
    HybridHashJoinProbeImpl(std::unique_ptr<HashJoinProbe> cpu, std::unique_ptr<HashJoinProbe> gpu)
        : cpu_(std::move(cpu)), gpu_(std::move(gpu)), gpu_backend_(gpu_ ? gpu_->backend() : Backend::CPU) {}

    Backend backend() const override { return Backend::CPU; }
    Backend gpu_backend() const override { return gpu_backend_; }
    const DispatchDecision& last_decision() const override { return decision_; }
    std::string device_name() const override {
        const std::string gpu = gpu_ ? gpu_->device_name() : "";
        return hybrid_name("Hybrid hash join ", cpu_->device_name(), gpu_ ? &gpu : nullptr);
    }

    // The device needs both 10,000 probe rows and 50,000 rows in total. A build of 40,000 with a
    // probe of 10,000 just qualifies; a build of 1,000,000 with a probe of 9,999 does not, because
    // the probe side alone rules it out.
    InnerJoinResult inner_join_i64(const i64* build, u64 n_build, const i64* probe, u64 n_probe) override {
        DispatchReason reason;
        bool on_gpu = false;
        if (!gpu_) reason = DispatchReason::GpuUnavailable;
        else if (n_probe < 10'000 || n_build + n_probe < 50'000) reason = DispatchReason::Join_SmallN_CpuWins;
        else {
            reason = DispatchReason::Join_LargeProbe_GpuWins;
            on_gpu = true;
        }
        // Records the two sides added together as rows. A join has no group count, hence the 0.
        decide(decision_, on_gpu, gpu_backend_, reason, n_build + n_probe, 0);
        return (on_gpu ? *gpu_ : *cpu_).inner_join_i64(build, n_build, probe, n_probe);
    }

private:
    std::unique_ptr<HashJoinProbe> cpu_;
    std::unique_ptr<HashJoinProbe> gpu_;
    Backend gpu_backend_;
    DispatchDecision decision_;
};

} // namespace

// cpu is required, since it is dereferenced without a check; a null gpu makes every call run on
// the CPU.
std::unique_ptr<HybridGroupByAggregator> make_hybrid_groupby_aggregator(std::unique_ptr<GroupByAggregator> cpu,
                                                                        std::unique_ptr<GroupByAggregator> gpu) {
    return std::make_unique<HybridGroupByAggregatorImpl>(std::move(cpu), std::move(gpu));
}

std::unique_ptr<HybridHashJoinProbe> make_hybrid_hashjoin_probe(std::unique_ptr<HashJoinProbe> cpu,
                                                                std::unique_ptr<HashJoinProbe> gpu) {
    return std::make_unique<HybridHashJoinProbeImpl>(std::move(cpu), std::move(gpu));
}

// device_engine receives the maker as a function pointer and calls it only when the default
// backend is not the CPU.
std::unique_ptr<HybridGroupByAggregator> make_hybrid_groupby_aggregator() {
    return make_hybrid_groupby_aggregator(make_cpu_groupby_aggregator(), device_engine(&make_groupby_aggregator));
}

std::unique_ptr<HybridHashJoinProbe> make_hybrid_hashjoin_probe() {
    return make_hybrid_hashjoin_probe(make_cpu_hashjoin_probe(), device_engine(&make_hashjoin_probe));
}

} // namespace tavix
