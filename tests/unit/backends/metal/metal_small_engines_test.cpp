// The single-purpose engines on the emulated GPU against the CPU engines:
// every group-by and join path, forced and chosen by size, on wrapping sums,
// negative keys, keys that differ in every byte and hash partitions too full
// for their tables; the join's build cache; the messages and announcement
// lines; and the hybrids picking these engines for large inputs.

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "backends/metal/groupby/metal_groupby_engine.hpp"
#include "backends/metal/joins/metal_hashjoin_engine.hpp"
#include "backends/metal/engines/metal_window_engine.hpp"
#include "backends/metal/slot_hash_keys.hpp"
#include "core/hybrid_factories.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using tavix::metal::MetalGroupByAggregator;
using tavix::metal::MetalHashJoinProbe;
using tavix::metal::MetalWindowAggregator;
using Pairs = std::vector<std::pair<i64, i64>>;

// The tests set this before they construct a group-by engine, and build a new engine for each
// value they try.
constexpr const char* kGroupByPath = "TAVIX_METAL_GROUPBY_PATH";
// The join engine looks at this again on later calls: the build cache test changes it under a
// living engine and expects the path to change with it.
constexpr const char* kJoinPath = "TAVIX_METAL_HASHJOIN_PATH";
const std::string kDevice = "Emulated Apple GPU (tavix test device)";

// Sets a variable for one scope, or clears it (null), restoring neither: the
// tests run without these set.
class PathSetting {
public:
    // Keeps the pointer and not a copy of the name, so the name has to outlive the object; the
    // constants above do. The value is copied by setenv and may be a temporary.
    PathSetting(const char* name, const char* value) : name_(name) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Clears the variable whatever it held before. When two of these for one name are nested, the
    // end of the inner one therefore also ends the effect of the outer one, and the outer scope
    // must set the variable again.
    ~PathSetting() { ::unsetenv(name_); }
    // A copy would clear the variable when it is destroyed, while the original is still in scope
    // and counted on.
    PathSetting(const PathSetting&) = delete;
    PathSetting& operator=(const PathSetting&) = delete;

private:
    const char* name_;
};

// A running total that belongs to no single engine, so tests take the difference of two readings.
// Only the call being measured may use the emulated device between them; the CPU reference engines
// do not disturb it.
u64 dispatches() { return tavix::mtl::emu::device_work().dispatches; }

// Engines may return groups in different orders, so both sides are sorted before they are
// compared. Nothing is merged: a key that an engine wrongly reported in two parts stays as two
// pairs and makes the comparison fail.
Pairs sorted_groups(const GroupBySumResult& r) {
    EXPECT_EQ(r.keys.size(), r.sums.size());
    Pairs out;
    for (size_t i = 0; i < r.keys.size(); ++i) out.emplace_back(r.keys[i], r.sums[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// Pairs are probe row first, then build row, so sorting puts them in probe order. The matched
// count is checked here as well, which covers the engines' results and the CPU's alike.
Pairs sorted_pairs(const InnerJoinResult& r) {
    EXPECT_EQ(r.probe_rows.size(), r.build_rows.size());
    EXPECT_EQ(r.matched, r.probe_rows.size());
    Pairs out;
    for (size_t i = 0; i < r.probe_rows.size(); ++i) out.emplace_back(r.probe_rows[i], r.build_rows[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// The reference answer, from a new CPU engine at each call, so no state is carried between cases.
// Its order of groups is not relied on; callers pass it through sorted_groups.
GroupBySumResult cpu_groupby(const std::vector<i64>& k, const std::vector<i64>& v) {
    return make_cpu_groupby_aggregator()->groupby_sum_i64(k.data(), v.data(), k.size(), 0);
}

// Tests compare build rows with this result wherever the smallest build row of a key is expected.
InnerJoinResult cpu_join(const std::vector<i64>& build, const std::vector<i64>& probe) {
    return make_cpu_hashjoin_probe()->inner_join_i64(build.data(), build.size(), probe.data(), probe.size());
}

// What an engine call printed on standard error.
template <class Fn> std::string stderr_of(Fn&& fn) {
    // googletest allows one capture of standard error at a time, so calls to this must not be
    // nested. fn must not throw either, because the capture would then stay open; expected errors
    // go through error_of instead.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// ---- a device that fails where a test asks it to ----

struct Faults {
    bool no_queue = false;
    bool no_library = false;
    // Used only together with no_library. Left unset, the compile fails without an error text,
    // which the engines must also cope with.
    std::optional<std::string> compile_error;
    std::string missing;                           // a function the library lacks
    std::string refused;                           // a pipeline that will not build
    // As with compile_error, unset means the pipeline is refused with no reason given.
    std::optional<std::string> refused_error;
    std::map<std::string, std::string> substitute; // a function that is really another kernel
    // Includes a pipeline that is then refused, since the name is noted before the refusal is
    // decided.
    std::vector<std::string> built;                // pipelines in the order asked for
};

// Wraps a real library and changes only the lookup by name. It reads the device's faults through a
// reference at each lookup, so it sees later changes to them and must not be used after the
// FaultyDevice is gone.
class FaultyLibrary final : public tavix::mtl::Library {
public:
    FaultyLibrary(std::shared_ptr<tavix::mtl::Library> inner, const Faults& faults)
        : inner_(std::move(inner)), faults_(faults) {}
    std::shared_ptr<tavix::mtl::Function> newFunctionWithName(const std::string& name) override {
        // A null function is how Metal reports a name the library does not have.
        if (name == faults_.missing) return nullptr;
        // The caller asks for one kernel and gets another that compiles and runs, which lets a
        // test feed an engine wrong results without any call failing.
        auto other = faults_.substitute.find(name);
        return inner_->newFunctionWithName(other != faults_.substitute.end() ? other->second : name);
    }

private:
    std::shared_ptr<tavix::mtl::Library> inner_;
    const Faults& faults_;
};

// Forwards to an emulated device and interferes in three places: creating the queue, compiling the
// library and building pipelines. Faults are public and are set after construction, but they must
// be in place before an engine is made, because the engines build their pipelines in their
// constructors.
class FaultyDevice final : public tavix::mtl::Device {
public:
    Faults faults;

    std::string name() const override { return inner_->name(); }
    bool supportsFamily(int64_t family) const override { return inner_->supportsFamily(family); }
    uint64_t maxThreadgroupMemoryLength() const override { return inner_->maxThreadgroupMemoryLength(); }
    uint64_t recommendedMaxWorkingSetSize() const override { return inner_->recommendedMaxWorkingSetSize(); }
    uint64_t currentAllocatedSize() const override { return inner_->currentAllocatedSize(); }
    std::shared_ptr<tavix::mtl::CommandQueue> newCommandQueue() override {
        return faults.no_queue ? nullptr : inner_->newCommandQueue();
    }
    std::shared_ptr<tavix::mtl::Library> newLibraryWithSource(const std::string& source,
                                                              const tavix::mtl::CompileOptions& options,
                                                              std::optional<tavix::mtl::Error>* error) override {
        if (faults.no_library) {
            // The error is written in both cases, so a caller that passes one in cannot mistake an
            // older error for this failure.
            if (error) *error = faults.compile_error ? std::optional(tavix::mtl::Error{*faults.compile_error}) : std::nullopt;
            return nullptr;
        }
        auto library = inner_->newLibraryWithSource(source, options, error);
        // If the real compile fails, the null is passed on unwrapped and the error the inner
        // device wrote stays as it is.
        return library ? std::make_shared<FaultyLibrary>(library, faults) : nullptr;
    }
    std::shared_ptr<tavix::mtl::ComputePipelineState>
    newComputePipelineStateWithFunction(const std::shared_ptr<tavix::mtl::Function>& function,
                                        std::optional<tavix::mtl::Error>* error) override {
        // Noted before the refusal test, so the list shows what was asked for and in what order,
        // not what succeeded.
        faults.built.push_back(function->name());
        if (function->name() == faults.refused) {
            if (error) *error = faults.refused_error ? std::optional(tavix::mtl::Error{*faults.refused_error}) : std::nullopt;
            return nullptr;
        }
        return inner_->newComputePipelineStateWithFunction(function, error);
    }
    std::shared_ptr<tavix::mtl::Buffer> newBufferWithLength(uint64_t length) override {
        return inner_->newBufferWithLength(length);
    }
    std::shared_ptr<tavix::mtl::Buffer> newBufferWithBytes(const void* bytes, uint64_t length) override {
        return inner_->newBufferWithBytes(bytes, length);
    }
    std::shared_ptr<tavix::mtl::Buffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length) override {
        return inner_->newBufferWithBytesNoCopy(bytes, length);
    }

private:
    // Each FaultyDevice has its own emulated device with the default options.
    std::shared_ptr<tavix::mtl::Device> inner_ = tavix::mtl::emu::make_emulated_device();
};

TEST(MetalSmallEngines, ConstructionFailuresSayWhatIsMissing) {
    // In the order the engine asks for them. The order matters to users of the engine, because the
    // first kernel that cannot be had is the one named in the error.
    const std::vector<std::string> group_by_kernels = {
        "bitonic_step_i64", "bitonic_pad_i64", "bitonic_local_sort_i64", "bitonic_local_merge_i64",
        "partition_count_hash", "partition_scatter_hash",
        "partition_hash_aggregate_slotlock_i64", "segment_run_flags_i64", "segment_run_mark_starts_i64",
        "segment_run_sum_i64"};
    const std::vector<std::string> join_kernels = {
        "hashjoin_merge_sorted_i64", "hashjoin_init_table", "hashjoin_build_slotlock_i64",
        "hashjoin_probe_slotlock_i64", "partition_count_hash", "partition_scatter_hash",
        "hashjoin_probe_partition_i64", "partition_hashjoin_i64", "hashjoin_fill_iota_i64"};
    {
        auto device = std::make_shared<FaultyDevice>();
        MetalGroupByAggregator group_by(device);
        // Stops the test here if fewer pipelines were built; the ranges below would otherwise run
        // past the end of the list.
        ASSERT_GE(device->faults.built.size(), group_by_kernels.size());
        EXPECT_EQ(std::vector<std::string>(device->faults.built.begin(),
                                           device->faults.built.begin() + group_by_kernels.size()),
                  group_by_kernels); // then the sorter's own
        // The join engine is built on the same device, and without this its names would follow
        // those of the group-by engine and the comparison from begin() would see the wrong ones.
        device->faults.built.clear();
        MetalHashJoinProbe join(device);
        ASSERT_GE(device->faults.built.size(), join_kernels.size());
        EXPECT_EQ(std::vector<std::string>(device->faults.built.begin(), device->faults.built.begin() + 9),
                  join_kernels); // then the sorter's own
    }

    const std::string nil = "MTLCreateSystemDefaultDevice returned nil";
    EXPECT_EQ(error_of([] { MetalGroupByAggregator e(nullptr); }), nil);
    EXPECT_EQ(error_of([] { MetalHashJoinProbe e(nullptr); }), nil);
    EXPECT_EQ(error_of([] { MetalWindowAggregator e(nullptr); }), nil);

    struct Case {
        // Applied to a new device before either engine is constructed. A null message below means
        // that the engine is not tried, because it does not use the kernel in question.
        std::function<void(Faults&)> fault;
        const char* group_by;
        const char* join;
    };
    // The texts tell apart a function the library lacks ("no such function") from one whose
    // pipeline is refused ("would not build"). The device's own words are added after a colon only
    // when it gives any, so the rows without an error text must end without a colon.
    const Case cases[] = {
        {[](Faults& f) { f.no_queue = true; }, "Failed to create Metal command queue",
         "Failed to create Metal command queue"},
        {[](Faults& f) { f.no_library = true, f.compile_error = "line 3: bad"; },
         "Metal compile groupby.metal: line 3: bad", "Metal hashjoin compile groupby.metal: line 3: bad"},
        {[](Faults& f) { f.no_library = true; }, "Metal compile groupby.metal", "Metal hashjoin compile groupby.metal"},
        {[](Faults& f) { f.missing = "partition_scatter_hash"; },
         "Metal pipeline partition_scatter_hash (group by): no such function",
         "Metal pipeline partition_scatter_hash (hash join): no such function"},
        {[](Faults& f) { f.refused = "partition_count_hash", f.refused_error = "too many registers"; },
         "Metal pipeline partition_count_hash (group by) would not build: too many registers",
         "Metal pipeline partition_count_hash (hash join) would not build: too many registers"},
        {[](Faults& f) { f.refused = "partition_count_hash"; },
         "Metal pipeline partition_count_hash (group by) would not build",
         "Metal pipeline partition_count_hash (hash join) would not build"},
        // The first missing kernel in build order is the one named.
        {[](Faults& f) { f.missing = "segment_run_sum_i64"; },
         "Metal pipeline segment_run_sum_i64 (group by): no such function", nullptr},
        {[](Faults& f) { f.missing = "hashjoin_fill_iota_i64"; }, nullptr,
         "Metal pipeline hashjoin_fill_iota_i64 (hash join): no such function"},
    };
    for (const Case& c : cases) {
        // A new device for each row, so that faults do not add up from one row to the next.
        auto device = std::make_shared<FaultyDevice>();
        c.fault(device->faults);
        if (c.group_by) {
            EXPECT_EQ(error_of([&] { MetalGroupByAggregator e(device); }), c.group_by);
        }
        if (c.join) {
            EXPECT_EQ(error_of([&] { MetalHashJoinProbe e(device); }), c.join);
        }
    }
    // The window engine needs no kernels.
    auto no_queue = std::make_shared<FaultyDevice>();
    // The same fault stops the other two engines in their constructors, so this shows that the
    // window engine asks for no queue when it is built.
    no_queue->faults.no_queue = true;
    EXPECT_EQ(MetalWindowAggregator(no_queue).backend(), Backend::Metal);
}

TEST(MetalSmallEngines, NamesAndTheWindowEngine) {
    auto group_by = make_groupby_aggregator(Backend::Metal);
    auto join = make_hashjoin_probe(Backend::Metal);
    auto window = make_window_aggregator(Backend::Metal);
    EXPECT_EQ(group_by->backend(), Backend::Metal);
    EXPECT_EQ(join->backend(), Backend::Metal);
    EXPECT_EQ(window->backend(), Backend::Metal);
    EXPECT_EQ(group_by->device_name(), kDevice + " (Metal, LSD radix sort + GPU segment-reduce)");
    EXPECT_EQ(join->device_name(), kDevice + " (Metal hash join)");
    EXPECT_EQ(window->device_name(), kDevice + " (Metal scaffold \u2014 ROW_NUMBER delegates to CPU; real radix-sort "
                                               "+ scatter kernel gated on PR #5)");

    // Both 5 and -3 appear twice, so the numbering of ties is compared with the CPU's as well,
    // along with the two extreme values.
    const std::vector<i64> values = {5, INT64_MIN, -3, 5, INT64_MAX, 0, -3};
    const RowNumberResult got = window->row_number_i64(values.data(), values.size());
    const RowNumberResult want = make_cpu_window_aggregator()->row_number_i64(values.data(), values.size());
    EXPECT_EQ(got.row_numbers, want.row_numbers);
    EXPECT_EQ(got.rows, values.size());
    // The work is done by the CPU engine, and so no device time is claimed for it.
    EXPECT_EQ(got.kernel_ms, 0);
    EXPECT_EQ(got.transfer_ms, 0);
    EXPECT_TRUE(window->row_number_i64(nullptr, 0).row_numbers.empty());
}

// ---- group by ----

struct Rows {
    std::string what;
    // Parallel arrays: row i is keys[i] with vals[i].
    std::vector<i64> keys, vals;
};

// The seed is fixed, so each path is tested on the same data. One generator serves the cases in
// turn, and adding or moving a case changes the random rows of those after it.
std::vector<Rows> group_by_inputs() {
    std::mt19937_64 rng(21);
    std::vector<Rows> out;
    auto add = [&](std::string what, size_t n, auto key, auto val) {
        Rows r{std::move(what), {}, {}};
        for (size_t i = 0; i < n; ++i) r.keys.push_back(key(i)), r.vals.push_back(val(i));
        out.push_back(std::move(r));
    };
    // About one value in three lies within 3 of INT64_MAX and the rest cover all 64 bits, so a few
    // rows of one key are enough to overflow. The device has to wrap exactly as the CPU engine
    // does.
    auto extreme = [&](size_t) { return rng() % 3 == 0 ? INT64_MAX - static_cast<i64>(rng() % 4) : static_cast<i64>(rng()); };
    add("negative keys, wrapping sums", 5000, [&](size_t) { return static_cast<i64>(rng() % 300) - 150; }, extreme);
    std::vector<i64> pool = random_values(1500, 4);
    // Extreme and special values are ordinary keys here. INT64_MIN in particular must be grouped
    // like the others, although the hash join refuses it as a build key.
    pool.push_back(INT64_MIN), pool.push_back(INT64_MAX), pool.push_back(0), pool.push_back(-1);
    add("keys differing in every byte", 6000, [&](size_t) { return pool[rng() % pool.size()]; }, extreme);
    // The five keys are -7, 2^56 - 7, and so on up to 4 * 2^56 - 7. Their top bytes are FF, 00,
    // 01, 02 and 03 and the other seven bytes are equal, so a sort that skipped the top byte would
    // mix them, and one that read it as unsigned only changes the order of the groups.
    add("keys differing only in the top byte", 700, [&](size_t i) { return static_cast<i64>((i % 5) << 56) - 7; },
        extreme);
    // 3000 times INT64_MAX is 1500 * 2^64 - 3000, so the wrapped sum is -3000.
    add("one key", 3000, [](size_t) { return i64{-42}; }, [](size_t) { return INT64_MAX; });
    add("one row", 1, [](size_t) { return INT64_MIN; }, [](size_t) { return i64{-9}; });
    return out;
}

TEST(MetalSmallEngines, GroupByMatchesTheCpuOnEveryPath) {
    for (const char* path : {"slotlock", "radix"}) {
        PathSetting setting(kGroupByPath, path);
        // One engine answers all the inputs, from 6000 rows down to a single one, so anything left
        // in its buffers by a larger call would show in a smaller one.
        MetalGroupByAggregator engine;
        for (const Rows& r : group_by_inputs()) {
            SCOPED_TRACE(std::string(path) + ": " + r.what);
            // 5000 expected groups is only a hint and is far from the true count in some inputs,
            // such as the one with a single key. The result must not depend on it.
            const GroupBySumResult got = engine.groupby_sum_i64(r.keys.data(), r.vals.data(), r.keys.size(), 5000);
            EXPECT_EQ(sorted_groups(got), sorted_groups(cpu_groupby(r.keys, r.vals)));
            EXPECT_EQ(got.rows, r.keys.size());
            EXPECT_GT(got.kernel_ms, 0);
            EXPECT_EQ(got.transfer_ms, 0);
        }
        // Null pointers are fine when there are no rows. The engine has already been used by now,
        // so results of the previous call must not come back.
        const GroupBySumResult empty = engine.groupby_sum_i64(nullptr, nullptr, 0, 5000);
        EXPECT_TRUE(empty.keys.empty() && empty.sums.empty());
        EXPECT_EQ(empty.rows, 0u);
        EXPECT_EQ(empty.kernel_ms, 0);
    }
}

// Dispatches of one call: 3 on the slot-lock path (count; scatter and
// aggregate), more when the radix sort runs.
constexpr u64 kSlotLockDispatches = 3;

TEST(MetalSmallEngines, GroupByPathFollowsTheSettingAndTheExpectedGroups) {
    const std::vector<i64> keys = {3, -1, 3, 8}, vals = {1, 2, 3, 4};
    struct Case {
        const char* setting;
        u64 expected_groups;
        bool slot_lock;
    };
    // Unset, the slot-lock path is taken from 1024 to 16,000,000 expected groups, both included.
    // The setting "slotlock" overrides that range, down to 3 groups and up to the soft cap of
    // 25,165,824, and "radix" overrides it within the range. An unknown word is checked at 1023,
    // where the result is the same as with no setting.
    const Case cases[] = {
        {nullptr, 0, false},         {nullptr, 1023, false},       {nullptr, 1024, true},
        {nullptr, 16'000'000, true}, {nullptr, 16'000'001, false}, {"slotlock", 3, true},
        {"radix", 5000, false},      {"other", 1023, false},       {"slotlock", 25'165'824, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + " " + std::to_string(c.expected_groups));
        PathSetting setting(kGroupByPath, c.setting);
        MetalGroupByAggregator engine;
        GroupBySumResult got;
        // Read just before the call, so the difference covers that call alone. Comparing it with 3
        // proves which path ran, independently of the printed line.
        const u64 before = dispatches();
        const std::string printed = stderr_of([&] { got = engine.groupby_sum_i64(keys.data(), vals.data(), 4, c.expected_groups); });
        EXPECT_EQ(dispatches() - before == kSlotLockDispatches, c.slot_lock);
        EXPECT_EQ(printed, std::string("[tavix metal groupby] using ") + (c.slot_lock ? "slot-lock" : "radix-opt") +
                               " path (expected_groups=" + std::to_string(c.expected_groups) + ")\n");
        // Key 3 appears twice, with 1 and 3, which gives 4; the other two keys keep their single
        // values.
        EXPECT_EQ(sorted_groups(got), (Pairs{{-1, 2}, {3, 4}, {8, 4}}));
        // Once per engine, whichever path comes next.
        EXPECT_EQ(stderr_of([&] { engine.groupby_sum_i64(nullptr, nullptr, 0, 1); }), "");
    }

    // Past the soft cap a forced slot-lock path sorts instead, and says so each time.
    PathSetting setting(kGroupByPath, "slotlock");
    // A new engine, because the announcement is printed once per engine and is expected again
    // here.
    MetalGroupByAggregator engine;
    const std::string capped = "[tavix metal groupby] expected_groups=25165825 exceeds slot-lock soft cap 25165824 "
                               "\u2014 falling back to radix path for correctness\n";
    u64 before = dispatches();
    // The announcement comes first and still names the slot-lock path; the second line then
    // reports the change. The dispatch count below is what shows that the sort really ran.
    EXPECT_EQ(stderr_of([&] { engine.groupby_sum_i64(keys.data(), vals.data(), 4, 25'165'825); }),
              "[tavix metal groupby] using slot-lock path (expected_groups=25165825)\n" + capped);
    EXPECT_GT(dispatches() - before, kSlotLockDispatches);
    // The first line is gone, since this engine has announced its path, but the cap is reported
    // even for a call with no rows.
    EXPECT_EQ(stderr_of([&] { engine.groupby_sum_i64(nullptr, nullptr, 0, 25'165'825); }), capped);
}

// Keys crafted into one partition: 1024 distinct keys fill its table exactly,
// 1100 overflow it and the call is answered by the radix path, rows intact.
TEST(MetalSmallEngines, GroupByPartitionTooFullForItsTableFallsBackWithoutLosingRows) {
    PathSetting setting(kGroupByPath, "slotlock");
    MetalGroupByAggregator engine;
    struct Case {
        u64 distinct;
        bool same_first_slot;
        bool falls_back;
    };
    // In the first case all keys start at slot 1023, the last of the table, so all but one of them
    // must find a place by going on past the end to lower slots. In the second the starting slots
    // are random and the 1100 keys are simply more than the 1024 slots.
    for (const Case& c : {Case{1024, true, false}, Case{1100, false, true}}) {
        SCOPED_TRACE(std::to_string(c.distinct) + " keys in partition 12");
        std::mt19937_64 rng(c.distinct);
        std::vector<i64> keys, vals;
        for (u64 i = 0; i < c.distinct; ++i) {
            const i64 key = slot_hash_keys::key_in(12, c.same_first_slot ? 1023 : static_cast<u32>(rng() % 1024), i);
            // One, two or three rows for a key, by i % 3. Repeats add to the row count but need no
            // slot of their own: 1024 keys make 2047 rows and still fit.
            for (u64 copy = 0; copy <= i % 3; ++copy) keys.push_back(key), vals.push_back(static_cast<i64>(rng()));
        }
        for (i64 k = -20; k < 20; ++k) keys.push_back(k), vals.push_back(k * 3); // other partitions
        // The shuffle is applied to row numbers and then to both arrays, so each value stays with
        // its key. It also spreads the repeats of a key apart.
        std::vector<size_t> order(keys.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<i64> k(keys.size()), v(keys.size());
        for (size_t i = 0; i < order.size(); ++i) k[i] = keys[order[i]], v[i] = vals[order[i]];
        const u64 before = dispatches();
        const GroupBySumResult got = engine.groupby_sum_i64(k.data(), v.data(), k.size(), 5000);
        // A fallback costs the dispatches of the attempt that failed plus those of the sort, so it
        // shows as more than 3.
        EXPECT_EQ(dispatches() - before > kSlotLockDispatches, c.falls_back);
        EXPECT_EQ(sorted_groups(got), sorted_groups(cpu_groupby(k, v)));
        EXPECT_EQ(got.rows, k.size());
    }
}

TEST(MetalSmallEngines, GroupByRefusesWhatItCannotIndexAndStaysUsable) {
    const std::vector<i64> keys = {1, 1, 1, 2}, vals = {5, 6, 7, 8};
    // 2^32 is the first row count a uint32 cannot hold. The arrays have only four rows, so the
    // count must be refused before any key is read.
    const u64 too_many = u64{1} << 32;
    for (const char* path : {"slotlock", "radix"}) {
        PathSetting setting(kGroupByPath, path);
        MetalGroupByAggregator engine;
        EXPECT_EQ(error_of([&] { engine.groupby_sum_i64(keys.data(), vals.data(), too_many, 5000); }),
                  std::string("input too large for ") + (path == std::string("radix") ? "radix" : "slot-lock") +
                      " kernel uint32 indexing");
        // The same engine after the refusal: 5 + 6 + 7 is 18 for key 1, and key 2 keeps its 8.
        EXPECT_EQ(sorted_groups(engine.groupby_sum_i64(keys.data(), vals.data(), 4, 5000)), (Pairs{{1, 18}, {2, 8}}));
    }
    // A partition count that does not add up to the rows is reported, here
    // by a counting kernel that writes run flags instead.
    auto device = std::make_shared<FaultyDevice>();
    // Has to be set before the engine is built, since that is when the function is looked up. For
    // the keys 1, 1, 1, 2 the flags mark two run starts, which is where total=2 comes from against
    // the 4 rows.
    device->faults.substitute["partition_count_hash"] = "segment_run_flags_i64";
    PathSetting setting(kGroupByPath, "slotlock");
    MetalGroupByAggregator engine(device);
    EXPECT_EQ(error_of([&] { engine.groupby_sum_i64(keys.data(), vals.data(), 4, 5000); }),
              "slot-lock partition count mismatch: total=2 expected=4");
}

// ---- hash join ----

struct JoinInput {
    std::string what;
    // A position in these arrays is the row number that the join reports.
    std::vector<i64> build, probe;
};

std::vector<JoinInput> join_inputs() {
    std::mt19937_64 rng(8);
    std::vector<JoinInput> out;
    JoinInput dups{"duplicate build keys, negative keys, misses", {}, {}};
    // 3000 rows over 1200 possible keys, from -600 to 599, so most keys repeat. The probe keys run
    // from -1500 to 1499, so more than half of them can match nothing.
    for (int i = 0; i < 3000; ++i) dups.build.push_back(static_cast<i64>(rng() % 1200) - 600);
    for (int i = 0; i < 5000; ++i) dups.probe.push_back(static_cast<i64>(rng() % 3000) - 1500);
    out.push_back(std::move(dups));
    // The lower limit leaves out INT64_MIN, which the join refuses as a build key. INT64_MAX is
    // added by hand so that the upper extreme is certain to be there.
    JoinInput wide{"keys differing in every byte", random_values(2000, 9, INT64_MIN + 1), {}};
    wide.build.push_back(INT64_MAX);
    // A quarter of the probe rows are random and almost surely miss. Of the others, those at
    // multiples of 9 probe for INT64_MIN, which must miss, and the rest take a key from the build
    // side and must match.
    for (int i = 0; i < 4000; ++i)
        wide.probe.push_back(i % 4 == 0 ? static_cast<i64>(rng()) : i % 9 == 0 ? INT64_MIN : wide.build[rng() % wide.build.size()]);
    out.push_back(std::move(wide));
    // All three probes of -5 must report build row 0, the smallest of the 700 equal ones, except
    // on the path that may report any of them.
    out.push_back({"one build key repeated", std::vector<i64>(700, -5), {-5, 4, -5, -5}});
    out.push_back({"one row each", {INT64_MAX}, {INT64_MAX}});
    return out;
}

// Every pair joins equal keys, each probe row at most once, and the probe
// rows are the CPU's; the build row is the smallest of its key except where
// any row of the key will do.
void expect_join(const InnerJoinResult& got, const JoinInput& in, bool smallest_build_row) {
    // Computed from the same arrays, so row numbers can be compared directly.
    const InnerJoinResult want = cpu_join(in.build, in.probe);
    EXPECT_EQ(got.rows_probe, in.probe.size());
    EXPECT_EQ(got.rows_build, in.build.size());
    EXPECT_EQ(got.transfer_ms, 0);
    if (smallest_build_row) {
        EXPECT_EQ(sorted_pairs(got), sorted_pairs(want));
        return;
    }
    // A set drops repeats, so its size equals that of the list only if no probe row was reported
    // twice.
    std::set<i64> probe_rows(got.probe_rows.begin(), got.probe_rows.end());
    EXPECT_EQ(probe_rows.size(), got.probe_rows.size()) << "a probe row matched twice";
    EXPECT_EQ(probe_rows, std::set<i64>(want.probe_rows.begin(), want.probe_rows.end()));
    // With the probe rows known to be right, equal keys are all that is left to prove for the
    // build rows. The lookups use at(), so a row number out of range throws instead of reading
    // past the array.
    for (size_t i = 0; i < got.probe_rows.size(); ++i)
        ASSERT_EQ(in.build.at(got.build_rows[i]), in.probe.at(got.probe_rows[i]));
}

// "global" and "hash" choose the same path, and both spellings are kept under test.
const char* const kJoinSettings[] = {"global", "hash", "merge", "partition_scan", "partition"};

TEST(MetalSmallEngines, JoinMatchesTheCpuOnEveryPath) {
    for (const char* path : kJoinSettings) {
        PathSetting setting(kJoinPath, path);
        MetalHashJoinProbe engine;
        for (const JoinInput& in : join_inputs()) {
            SCOPED_TRACE(std::string(path) + ": " + in.what);
            const InnerJoinResult got = engine.inner_join_i64(in.build.data(), in.build.size(), in.probe.data(),
                                                              in.probe.size());
            // Only the linear scan may report any build row of a key. The comparison is made on a
            // std::string because comparing two char pointers would compare addresses.
            expect_join(got, in, path != std::string("partition_scan"));
            EXPECT_GT(got.kernel_ms, 0);
        }
        // Each side is empty in turn. There are no matches, but the row counts in the result must
        // still be those passed in.
        for (auto [nb, np] : {std::pair<u64, u64>{0, 3}, {3, 0}}) {
            const i64 keys[] = {1, 2, 3};
            const InnerJoinResult empty = engine.inner_join_i64(keys, nb, keys, np);
            EXPECT_EQ(empty.matched, 0u);
            EXPECT_TRUE(empty.probe_rows.empty() && empty.build_rows.empty());
            EXPECT_EQ(empty.rows_build, nb);
            EXPECT_EQ(empty.rows_probe, np);
        }
    }
}

TEST(MetalSmallEngines, JoinPathFollowsTheSettingAndTheBuildSize) {
    // The build keys are 0, 1, 2 and so on, so a key equals its row number. These probes sit on
    // both sides of the size limit: with 500,000 build rows the key 499,999 matches and 500,000
    // misses, and with one row more both match.
    const std::vector<i64> probe = {0, 7, 499'999, 500'000, -1};
    struct Case {
        const char* setting;
        u64 n_build;
        const char* printed;
    };
    // Unset, the global path serves up to 500,000 build rows, that number included. An unknown
    // word such as "tg" does not fall back to this choice by size: it gives the partitioned hash
    // even for 9 rows.
    const Case cases[] = {
        {nullptr, 500'000, "global slot-lock"},   {nullptr, 500'001, "partitioned TG hash"},
        {"global", 9, "global slot-lock"},        {"hash", 9, "global slot-lock"},
        {"merge", 9, "sort-merge"},               {"partition_scan", 9, "partitioned linear scan"},
        {"", 9, "partitioned TG hash"},           {"tg", 9, "partitioned TG hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + " " + std::to_string(c.n_build));
        PathSetting setting(kJoinPath, c.setting);
        std::vector<i64> build(c.n_build);
        std::iota(build.begin(), build.end(), i64{0});
        MetalHashJoinProbe engine;
        // A call with an empty build prints nothing and does not use up the single announcement,
        // which the next call must still make.
        EXPECT_EQ(stderr_of([&] { engine.inner_join_i64(build.data(), 0, probe.data(), probe.size()); }), "");
        InnerJoinResult got;
        EXPECT_EQ(stderr_of([&] { got = engine.inner_join_i64(build.data(), build.size(), probe.data(), probe.size()); }),
                  std::string("[tavix metal hashjoin] using ") + c.printed + " path\n");
        // The smallest build row can be asked for even on the linear scan, because no build key
        // repeats here and each has only one row.
        expect_join(got, {"", build, probe}, true);
        // Once per engine (checked where the next call is cheap).
        if (std::string(c.printed) == "global slot-lock") {
            EXPECT_EQ(stderr_of([&] { engine.inner_join_i64(build.data(), 1, probe.data(), probe.size()); }), "");
        }
    }
}

TEST(MetalSmallEngines, JoinRefusesTheEmptySlotKeyAndRowCountsPastUint32OnEveryPath) {
    const std::vector<i64> build = {4, INT64_MIN, 9}, probe = {9, 4, 1};
    // The cast gives the list a single element type; a bare nullptr next to the strings would not
    // compile. That last entry tests the path chosen by size.
    for (const char* path : {"global", "merge", "partition_scan", "partition", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(path ? path : "unset");
        PathSetting setting(kJoinPath, path);
        MetalHashJoinProbe engine;
        // The merge path refuses the key too, with the same text, so whether a build is accepted
        // does not depend on the setting.
        EXPECT_EQ(error_of([&] { engine.inner_join_i64(build.data(), 3, probe.data(), 3); }),
                  "build key INT64_MIN is this hash table's empty slot marker and cannot be joined on by it");
        const std::string too_many = "hash join: row count exceeds uint32 limit";
        // The arrays hold three rows each, so both counts must be refused before the keys are
        // read, first for the build side and then for the probe side.
        EXPECT_EQ(error_of([&] { engine.inner_join_i64(build.data(), u64{1} << 32, probe.data(), 3); }), too_many);
        EXPECT_EQ(error_of([&] { engine.inner_join_i64(build.data(), 1, probe.data(), u64{1} << 32); }), too_many);
        // A probe key INT64_MIN matches nothing, and the engine goes on.
        const std::vector<i64> fine = {4, 9}, with_min = {INT64_MIN, 9, 4};
        // 9 is found in build row 1 and 4 in build row 0. The build keys differ, so the linear
        // scan has no choice of row either.
        expect_join(engine.inner_join_i64(fine.data(), 2, with_min.data(), 3), {"", fine, with_min}, true);
    }
}

// Dispatches of a partitioned join: 3 for the build side, 4 for the probe
// side (ids and count; scatter and join).
constexpr u64 kBuildDispatches = 3;
constexpr u64 kProbeDispatches = 4;

// Both partitioned paths share the build side; the sequence runs on the
// linear scan, whose probe is cheap here, and the table path checks a hit.
TEST(MetalSmallEngines, JoinBuildCacheIsKnownByTheKeysThemselves) {
    std::vector<i64> b(3000), probe(4000);
    std::mt19937_64 rng(2);
    for (auto& k : b) k = static_cast<i64>(rng() % 2000);
    for (auto& k : probe) k = static_cast<i64>(rng() % 2500);
    auto joiner = [&](MetalHashJoinProbe& engine, bool smallest) {
        // Checks the answer and returns the dispatches the call took. The engine and the probe
        // keys are held by reference, so both must outlive the returned function. The CPU join
        // inside expect_join adds nothing to the count.
        return [&engine, &probe, smallest](const std::vector<i64>& with) {
            const u64 before = dispatches();
            expect_join(engine.inner_join_i64(with.data(), with.size(), probe.data(), probe.size()), {"", with, probe},
                        smallest);
            return dispatches() - before;
        };
    };
    {
        PathSetting setting(kJoinPath, "partition");
        MetalHashJoinProbe engine;
        auto join = joiner(engine, true);
        // 7 dispatches for a new build, then 4 for the same keys again, when only the probe side
        // runs.
        EXPECT_EQ(join(b), kBuildDispatches + kProbeDispatches);
        EXPECT_EQ(join(b), kProbeDispatches);
    }
    PathSetting setting(kJoinPath, "partition_scan");
    MetalHashJoinProbe engine;
    auto join = joiner(engine, false);
    EXPECT_EQ(join(b), kBuildDispatches + kProbeDispatches);
    EXPECT_EQ(join(b), kProbeDispatches); // the same build: no build side
    // New keys at the same address and length are a new build.
    for (size_t i = 0; i < b.size(); i += 7) b[i] = 5000 + static_cast<i64>(i);
    // Probe keys stay below 2500 and the changed build keys start at 5000, so the changed rows
    // match nothing any more. A build wrongly kept would cost only 4 dispatches and could also
    // pair a probe row with a changed row.
    EXPECT_EQ(join(b), kBuildDispatches + kProbeDispatches);
    // So is the same address with fewer rows.
    b.resize(2000);
    // Shrinking a vector does not move it, so the address is the same as before and only the
    // length differs.
    EXPECT_EQ(join(b), kBuildDispatches + kProbeDispatches);
    // Another path's build in between does not stand in for the cache: the
    // same keys in another order are another build.
    std::vector<i64> other = b;
    // The same keys and the same length, but the row numbers are all different. A cache that
    // ignored the order would report the wrong build rows.
    std::reverse(other.begin(), other.end());
    {
        // Changes the path of the living engine for one call. When this scope ends the variable is
        // cleared and not put back to "partition_scan", which is why it is set again below.
        PathSetting global(kJoinPath, "global");
        expect_join(engine.inner_join_i64(other.data(), other.size(), probe.data(), probe.size()), {"", other, probe},
                    true);
    }
    PathSetting again(kJoinPath, "partition_scan");
    EXPECT_EQ(join(other), kBuildDispatches + kProbeDispatches);
    // A failed call leaves a cache that still answers.
    const std::vector<i64> bad = {INT64_MIN};
    EXPECT_FALSE(error_of([&] { engine.inner_join_i64(bad.data(), 1, probe.data(), probe.size()); }).empty());
    // The refused build has not replaced the cached one: 4 dispatches mean that the build side of
    // the reversed keys was used again.
    EXPECT_EQ(join(other), kProbeDispatches);
}

// Build keys crafted into one partition: 1024 distinct keys all starting at
// one slot fill its table exactly; one more overflows it and the sort-merge
// path answers, the smallest build row of each key intact.
TEST(MetalSmallEngines, JoinPartitionTooFullForItsTableFallsBackWithoutLosingMatches) {
    PathSetting setting(kJoinPath, "partition");
    MetalHashJoinProbe engine;
    // The two counts lie on either side of the limit, so one key decides between filling the table
    // and falling back.
    for (u64 distinct : {1024u, 1025u}) {
        SCOPED_TRACE(std::to_string(distinct) + " build keys in partition 300");
        std::mt19937_64 rng(distinct);
        std::vector<i64> build, probe;
        for (u64 i = 0; i < distinct; ++i) {
            const i64 key = slot_hash_keys::key_in(300, 0, i);
            // Keys with an odd i get two build rows, which makes 1536 rows for 1024 keys. A repeat
            // needs no slot, so the number of distinct keys alone decides whether the table
            // overflows.
            for (u64 copy = 0; copy <= i % 2; ++copy) build.push_back(key);
            // Every third key is built but not probed, so the result must leave it out.
            if (i % 3 != 0) probe.push_back(key);
        }
        // Build keys 0 to 49 against probe keys 25 to 74: 25 of them match and 25 miss, mostly
        // outside the crowded partition.
        for (i64 k = 0; k < 50; ++k) build.push_back(k), probe.push_back(k + 25);
        // The sides can be shuffled separately because only keys link them. Afterwards the
        // smallest row of a key is wherever the shuffle put it, and the CPU join works that out
        // from the shuffled arrays.
        std::shuffle(build.begin(), build.end(), rng);
        std::shuffle(probe.begin(), probe.end(), rng);
        const u64 before = dispatches();
        expect_join(engine.inner_join_i64(build.data(), build.size(), probe.data(), probe.size()), {"", build, probe},
                    true);
        // More than 7 dispatches means that the partitioned attempt was followed by the sort-merge
        // path, which may happen only with 1025 keys.
        EXPECT_EQ(dispatches() - before > kBuildDispatches + kProbeDispatches, distinct > 1024);
    }
}

TEST(MetalSmallEngines, JoinPartitionCountThatDoesNotAddUpIsReported) {
    auto device = std::make_shared<FaultyDevice>();
    // As in the group-by test, the counting kernel is replaced before the engine is built. The
    // build keys 2, 2, 3 form two runs, while the engine expects its counts to add up to three
    // rows.
    device->faults.substitute["partition_count_hash"] = "segment_run_flags_i64";
    PathSetting setting(kJoinPath, "partition");
    MetalHashJoinProbe engine(device);
    const std::vector<i64> build = {2, 2, 3}, probe = {3};
    EXPECT_EQ(error_of([&] { engine.inner_join_i64(build.data(), 3, probe.data(), 1); }),
              "hashjoin partition count mismatch");
}

// ---- the hybrids, with the emulated device linked ----

TEST(MetalSmallEngines, HybridsPickTheDeviceEnginesForLargeInputs) {
    auto group_by = make_hybrid_groupby_aggregator();
    EXPECT_EQ(group_by->gpu_backend(), Backend::Metal);
    EXPECT_EQ(group_by->device_name(), "Hybrid GROUP BY (CPU=CPU (single-threaded std::unordered_map), GPU=" + kDevice +
                                           " (Metal, LSD radix sort + GPU segment-reduce))");
    // 500,000 rows over 300,000 possible keys give roughly 243,000 groups, so the hint of n / 2
    // passed below is close to the truth.
    const u64 n = 500'000;
    std::vector<i64> keys(n), vals(n);
    std::mt19937_64 rng(17);
    for (u64 i = 0; i < n; ++i) keys[i] = static_cast<i64>(rng() % 300'000) - 150'000, vals[i] = static_cast<i64>(rng());
    const GroupBySumResult got = group_by->groupby_sum_i64(keys.data(), vals.data(), n, n / 2);
    // Describes the latest call on this hybrid, so it is read before anything else is asked of it.
    // The reason is checked as well as the backend, since the device could also be chosen on other
    // grounds.
    EXPECT_EQ(group_by->last_decision().backend, static_cast<u8>(Backend::Metal));
    EXPECT_EQ(group_by->last_decision().reason, static_cast<u8>(DispatchReason::GroupBy_HighCard_GpuWins));
    EXPECT_EQ(sorted_groups(got), sorted_groups(cpu_groupby(keys, vals)));

    auto join = make_hybrid_hashjoin_probe();
    EXPECT_EQ(join->gpu_backend(), Backend::Metal);
    std::vector<i64> build(40'000), probe(10'000);
    // Build keys lie below 60,000 and probe keys below 80,000, so about a quarter of the probe
    // rows are certain to miss.
    for (auto& k : build) k = static_cast<i64>(rng() % 60'000);
    for (auto& k : probe) k = static_cast<i64>(rng() % 80'000);
    const InnerJoinResult pairs = join->inner_join_i64(build.data(), build.size(), probe.data(), probe.size());
    EXPECT_EQ(join->last_decision().backend, static_cast<u8>(Backend::Metal));
    EXPECT_EQ(join->last_decision().reason, static_cast<u8>(DispatchReason::Join_LargeProbe_GpuWins));
    // The smallest build row of each key is required here too, so the hybrid's answer equals the
    // CPU's pair for pair whichever engine it picks.
    expect_join(pairs, {"", build, probe}, true);
}

} // namespace
} // namespace metal_test
