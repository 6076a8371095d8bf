// The exact group-by's direct path (group ids, thread and slab kernels)
// against the sort path and the CPU backend, bit for bit; the path and kernel
// choice; the group-id lane's life; and the refusals that leave the sort path
// to answer.

#include <algorithm>
#include <set>

#include "core/diagnostics.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using Agg = GroupByFilter::Agg;
// Six low bits set. The tests treat it as a request for every output, so a flag added above bit 5
// would not be covered until this value grows.
constexpr u32 kAll = 63;
// Min and max are left out because they restrict the kernel for 8-byte payloads: with them, the
// planning test below expects 33 groups to sort; without them, it expects the slab kernel.
constexpr u32 kNoMinMax = GroupByFilter::OutKeys | GroupByFilter::OutSum | GroupByFilter::OutCount |
                          GroupByFilter::OutCountStar;

// Lanes: 0 key, 1-4 payloads stored at 1, 2, 4 and 8 bytes (the last near
// both 64-bit ends, so that 128-bit sums carry), 5 a filter lane.
std::vector<std::vector<Cell>> make_table(size_t rows, u64 groups, double null_keys, u64 seed) {
    // The table depends on the seed and on the order of the draws, so adding or moving a draw
    // changes the data that follows it.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    auto in = [&](i64 lo, i64 hi) { return std::uniform_int_distribution<i64>(lo, hi)(rng); };
    std::vector<std::vector<Cell>> lanes(6);
    for (size_t r = 0; r < rows; ++r) {
        // Every group has a row; keys spread over negatives.
        const i64 g = r < groups ? static_cast<i64>(r) : in(0, static_cast<i64>(groups) - 1);
        // The first `groups` rows bypass the NULL draw, so each group keeps a non-NULL key and
        // NULL rows form one group more. 256 groups with NULLs therefore give 257. Group 0 has key
        // -500, group 13 has -19 and group 14 is the first above zero, at 18.
        lanes[0].push_back(r >= groups && unit(rng) < null_keys ? std::nullopt : Cell{g * 37 - 500});
        lanes[1].push_back(unit(rng) < 0.1 ? std::nullopt : Cell{in(-128, 127)});
        lanes[2].push_back(Cell{in(-32768, 32767)});
        // Rows divisible by 11 take the 32-bit extremes unless the NULL draw wins: row 11 is odd
        // and gets INT32_MIN, row 22 gets INT32_MAX. This keeps both ends of the 4-byte range in
        // the minimum and maximum comparisons.
        lanes[3].push_back(unit(rng) < 0.05 ? std::nullopt
                                            : Cell{r % 11 == 0 ? (r % 2 ? INT32_MIN : INT32_MAX) : in(INT32_MIN, INT32_MAX)});
        // Odd rows lie within 1000 of INT64_MAX and even rows within 1000 of INT64_MIN, so two
        // rows of like sign already overflow a 64-bit sum.
        lanes[4].push_back(Cell{r % 2 ? INT64_MAX - in(0, 1000) : INT64_MIN + in(0, 1000)});
        // Replaces every seventh value, row 0 included, with the exact maximum, so ties at the top
        // of the range occur within and across groups.
        if (r % 7 == 0) lanes[4].back() = Cell{INT64_MAX};
        // Values stay in 0 to 99, with about a tenth NULL. The bounds in `wheres` rely on this
        // range: 50 splits it and 1000 lies beyond it.
        lanes[5].push_back(unit(rng) < 0.1 ? std::nullopt : Cell{in(0, 99)});
    }
    return lanes;
}

// The same rows held by both backends. A lane has the same index in both vectors, so `gpu[i]` and
// `cpu[i]` can be passed to paired calls.
struct Loaded {
    std::vector<Aggregator::ColumnPtr> gpu, cpu;
};

Loaded load(Aggregator& device, Aggregator& host, const std::vector<std::vector<Cell>>& lanes) {
    RowsUpload upload(lanes);
    // Each lane is declared as I64 whatever its value range, so the narrower widths the tests
    // speak of come from the values and not from the declared type.
    const std::vector<Dtype> types(lanes.size(), Dtype::I64);
    return {device.upload_rows_exact(&upload.span, 1, types.data(), lanes.size()),
            host.upload_rows_exact(&upload.span, 1, types.data(), lanes.size())};
}

// The value travels as unsigned 64-bit data, so a negative bound such as -463 is passed as its
// two's complement bits. For IS NULL and IS NOT NULL the tests just pass a filler value.
Predicate pred(const ResidentColumn* c, PredOp op, i64 v) {
    Predicate p;
    p.column = c;
    p.op = op;
    p.value = static_cast<u64>(v);
    return p;
}

// WHERE programs over the filter lane and the key.
std::vector<std::vector<Predicate>> wheres(const std::vector<Aggregator::ColumnPtr>& c, std::vector<u64>& list) {
    // The first two entries are the keys of groups 0 and 1. The third, 10600, is the key of group
    // 300, so it matches in tables with more than 300 groups and is an absent value in smaller
    // ones.
    list = {static_cast<u64>(-500), static_cast<u64>(-463), static_cast<u64>(37 * 300 - 500)};
    Predicate in_key = pred(c[0].get(), PredOp::In, 0);
    // The predicate points into the caller's `list`, which is why that vector is an output
    // parameter: it must stay alive and unchanged for as long as the returned programs are used.
    // The columns are held by raw pointer too.
    in_key.in_values = list.data();
    in_key.in_count = list.size();
    // The programs range from no filter to one that no row passes, since lane 5 stays below 100.
    // The two-term programs require both terms to hold and mix key, filter and payload lanes.
    return {{},
            {pred(c[5].get(), PredOp::Lt, 50)},
            {pred(c[5].get(), PredOp::IsNull, 0)},
            {in_key, pred(c[5].get(), PredOp::IsNotNull, 0)},
            {pred(c[0].get(), PredOp::Ge, 0), pred(c[3].get(), PredOp::Ne, 0)},
            {pred(c[5].get(), PredOp::Gt, 1000)}};
}

// Three ways to finish a group-by: every group, groups kept by a row-count threshold, and the
// three largest by maximum. All request every output, so dropping or reordering groups must carry
// each result column along.
std::vector<GroupByFilter> filters() {
    std::vector<GroupByFilter> out;
    GroupByFilter none;
    none.output_mask = kAll;
    out.push_back(none);
    GroupByFilter having = none;
    having.agg = Agg::Count;
    having.op = 1;
    having.threshold_i64 = 3;
    out.push_back(having);
    GroupByFilter top = none;
    top.agg = Agg::Max;
    top.topk = 3;
    top.desc = 1;
    out.push_back(top);
    return out;
}

// The requested columns of a multi-payload result.
void expect_same_masked(const GroupByResidentResult& g, const GroupByResidentResult& c, u32 mask,
                        const std::string& what) {
    // Keys, their NULL flags and the row counts are compared whatever the mask says. The other
    // columns are compared just where requested, so what a backend leaves in an unrequested column
    // cannot fail a test.
    EXPECT_EQ(g.keys, c.keys) << what;
    EXPECT_EQ(g.key_null, c.key_null) << what;
    EXPECT_EQ(g.counts_star, c.counts_star) << what;
    if (mask & GroupByFilter::OutSum) {
        // A sum is split in two parts, and both must agree: equal low halves alone would hide a
        // lost carry.
        EXPECT_EQ(g.sums, c.sums) << what;
        EXPECT_EQ(g.sums_hi, c.sums_hi) << what;
    }
    if (mask & GroupByFilter::OutCount) { EXPECT_EQ(g.counts, c.counts) << what; }
    if (mask & GroupByFilter::OutMin) { EXPECT_EQ(g.mins, c.mins) << what; }
    if (mask & GroupByFilter::OutMax) { EXPECT_EQ(g.maxs, c.maxs) << what; }
}

// An aggregator made under the given settings (read at construction).
std::unique_ptr<MetalAggregator> made_with(const std::vector<std::pair<const char*, const char*>>& settings,
                                           std::shared_ptr<mtl::Device> device = nullptr) {
    // The settings sit in a vector so that they outlive the loop and last until the return
    // expression has built the aggregator. They are destroyed after that, before the caller runs a
    // statement, so a setting read later than construction would not see them.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : settings) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // A null device selects the default constructor, which lets the refusal cases mix ordinary and
    // emulated devices in one table.
    return device != nullptr ? std::make_unique<MetalAggregator>(std::move(device)) : std::make_unique<MetalAggregator>();
}

// Every path and kernel, forced or chosen, gives the CPU's answer; group
// counts around the kernels' capacities, the group floor and the ceiling.
TEST(MetalDirectGroupBy, EveryPathAndKernelMatchesTheCpu) {
    auto host = make_aggregator(Backend::CPU);
    // The first three configurations and the last force a path. The fourth sets a low work
    // threshold instead and leaves the choice to the aggregator.
    const std::vector<std::vector<std::pair<const char*, const char*>>> configs = {
        {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}, {"TAVIX_METAL_DIRECT_MAX_GROUPS", "1024"}},
        {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}, {"TAVIX_METAL_DIRECT_KERNEL", "thread"}},
        {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}, {"TAVIX_METAL_DIRECT_THREAD_SLOTS", "32"}},
        {{"TAVIX_METAL_DIRECT_MIN_WORK", "1000"}},
        {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "sort"}},
    };
    struct Shape {
        u64 groups;
        double null_keys;
    };
    // Counts sit on and beside powers of two, and NULL keys add a group: 8 with NULLs becomes 9,
    // and 256 with NULLs becomes 257, one more than a byte can number.
    const Shape shapes[] = {{2, 0.0}, {3, 0.2}, {4, 0.0}, {8, 0.1}, {31, 0.0}, {256, 0.0}, {256, 0.05}, {511, 0.0},
                            {512, 0.0}, {513, 0.1}};
    u64 seed = 1;
    for (const auto& config : configs) {
        auto device = made_with(config);
        std::string label;
        for (const auto& [k, v] : config) label += std::string(k) + "=" + v + " ";
        std::set<std::string> paths;
        for (const Shape& shape : shapes) {
            // At least three rows per group on average. The floor of 1500 applies up to 500
            // groups; 513 groups get 1539 rows.
            const size_t rows = std::max<size_t>(1500, 3 * shape.groups);
            // The seed advances for each table, so no two combinations of configuration and shape
            // share their rows.
            const Loaded t = load(*device, *host, make_table(rows, shape.groups, shape.null_keys, ++seed));
            // Each backend gets its own value list, because the IN predicates keep pointers into
            // it. Both must live through the whole loop over the programs.
            std::vector<u64> lg, lc;
            const auto wg = wheres(t.gpu, lg);
            const auto wc = wheres(t.cpu, lc);
            for (size_t w = 0; w < wg.size(); ++w) {
                const std::string what = label + "groups " + std::to_string(shape.groups) + " nulls " +
                                         std::to_string(shape.null_keys) + " where " + std::to_string(w);
                // One payload at each width, and count(*) alone.
                for (int pay : {0, 1, 3, 4}) {
                    for (const GroupByFilter& f : filters()) {
                        const auto g = device->groupby_exact_masked_resident(
                            *t.gpu[0], pay ? t.gpu[pay].get() : nullptr, wg[w].data(), wg[w].size(), 1 << 20, f);
                        // Collects the path of the device statement just run. The set is checked
                        // after all shapes, since a single statement may rightly take either path.
                        paths.insert(exact_path_note());
                        const auto c = host->groupby_exact_masked_resident(
                            *t.cpu[0], pay ? t.cpu[pay].get() : nullptr, wc[w].data(), wc[w].size(), 1 << 20, f);
                        expect_same_exact(g, c, what + " payload " + std::to_string(pay) + " agg " +
                                                    std::to_string(static_cast<int>(f.agg)));
                    }
                }
                // Four payloads at once; min / max only where asked.
                GroupByFilter f;
                f.agg = Agg::Sum;
                f.topk = 4;
                f.output_mask = GroupByFilter::OutKeys;
                // Payload p reads lane p + 1, so this asks minimum and maximum of the 2-byte lane
                // alone. The 8-byte lane is asked for its sum, which keeps it clear of the 8-byte
                // minimum and maximum limit on the direct path.
                const u32 masks[] = {kNoMinMax, kAll, kNoMinMax, GroupByFilter::OutSum};
                std::vector<MultiPayload> mg, mc;
                for (int p = 0; p < 4; ++p) {
                    mg.push_back({t.gpu[p + 1].get(), masks[p], nullptr});
                    mc.push_back({t.cpu[p + 1].get(), masks[p], nullptr});
                }
                for (bool filtered : {false, true}) {
                    // The second round adds a top-4 by sum; the first uses default settings. What
                    // is compared follows each payload's own mask in both rounds, not the filter's
                    // output mask.
                    const GroupByFilter used = filtered ? f : GroupByFilter{};
                    const auto rg = device->groupby_exact_masked_multi(*t.gpu[0], mg.data(), 4, 3, wg[w].data(),
                                                                       wg[w].size(), 1 << 20, used);
                    paths.insert(exact_path_note());
                    const auto rc = host->groupby_exact_masked_multi(*t.cpu[0], mc.data(), 4, 3, wc[w].data(),
                                                                     wc[w].size(), 1 << 20, used);
                    ASSERT_EQ(rg.size(), rc.size());
                    for (size_t p = 0; p < rg.size(); ++p)
                        expect_same_masked(rg[p], rc[p], masks[p],
                                           what + (filtered ? " filtered" : "") + " multi " + std::to_string(p));
                }
            }
        }
        const bool sort_only = label.find("=sort") != std::string::npos;
        // A set holds a path at most once, so the count is 0 or 1 however many statements took it.
        // This catches a configuration that matches the CPU merely because everything fell back to
        // sorting.
        EXPECT_EQ(paths.count("direct"), sort_only ? 0u : 1u) << label;
        // The single-payload runs ask for minimum and maximum of the 8-byte lane, which goes to
        // the sort path past 32 groups, so the larger shapes provide this entry even when the
        // direct path is forced.
        EXPECT_EQ(paths.count("sort"), 1u) << label; // some shape always declines
    }
}

// Which kernel a statement gets, read from the trace line.
TEST(MetalDirectGroupBy, PlansTheKernelByGroupsPayloadsAndWidths) {
    auto host = make_aggregator(Backend::CPU);
    struct Case {
        u64 groups;
        int payload; // 0: count(*) only; else the lane (width 1, 2, 4, 8 bytes)
        u32 mask;
        const char* kernel_setting;
        const char* expected; // trace fragment, or "sort"
    };
    // The cases straddle the limits at 8 and 32 groups. Nine groups take the slab kernel by
    // default but a 32-slot one when threads are forced. An 8-byte payload with minimum and
    // maximum keeps the thread kernel up to 32 and sorts at 33, while a 4-byte one moves to the
    // slab.
    const Case cases[] = {
        {2, 4, kAll, "", "(thread)"},          {8, 1, kAll, "", "cap=8"},
        {9, 3, kAll, "", "(slab)"},            {9, 3, kAll, "thread", "cap=32"},
        {32, 4, kAll, "", "cap=32"},           {33, 4, kAll, "", "sort"}, // 8-byte min/max past the thread kernels
        {33, 4, kNoMinMax, "", "(slab)"},      {33, 3, kAll, "", "(slab)"},
        {33, 3, kAll, "thread", "sort"},       {500, 0, kAll, "", "(slab)"},
        {500, 2, kAll, "slab", "(slab)"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, const char*>> settings = {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"},
                                                                     {"TAVIX_METAL_TRACE_EXACT", "1"}};
        // An empty string means the setting is not made at all, so the planner chooses freely.
        if (*c.kernel_setting != 0) settings.push_back({"TAVIX_METAL_DIRECT_KERNEL", c.kernel_setting});
        auto device = made_with(settings);
        // No NULL keys, so the number of groups is exactly the one in the case. One extra NULL
        // group would push the cases at 8 and 32 over their limits.
        const Loaded t = load(*device, *host, make_table(3 * c.groups + 600, c.groups, 0.0, c.groups));
        GroupByFilter f;
        f.output_mask = c.mask;
        // Capture starts after construction and loading and ends right after the statement, so the
        // trace examined belongs to this one group-by.
        testing::internal::CaptureStderr();
        const auto g = device->groupby_exact_masked_resident(*t.gpu[0], c.payload ? t.gpu[c.payload].get() : nullptr,
                                                             nullptr, 0, 1 << 20, f);
        const std::string trace = testing::internal::GetCapturedStderr();
        const std::string what = "groups " + std::to_string(c.groups) + " payload " + std::to_string(c.payload) +
                                 " kernel '" + c.kernel_setting + "'";
        if (std::string(c.expected) == "sort") {
            EXPECT_EQ(exact_path_note(), "sort") << what;
            // A sorted statement must not have run a direct reduction first, so the absence of its
            // trace line is checked as well as the path note.
            EXPECT_EQ(trace.find("direct reduce"), std::string::npos) << what;
        } else {
            EXPECT_EQ(exact_path_note(), "direct") << what;
            EXPECT_NE(trace.find(std::string("direct reduce")), std::string::npos) << what << "\n" << trace;
            EXPECT_NE(trace.find(c.expected), std::string::npos) << what << "\n" << trace;
        }
        const auto h = host->groupby_exact_masked_resident(*t.cpu[0], c.payload ? t.cpu[c.payload].get() : nullptr,
                                                           nullptr, 0, 1 << 20, f);
        expect_same_masked(g, h, c.mask == kAll ? kAll : c.mask, what);
    }
}

// Predicates and payloads read through an index vector whose NULL cells mean
// "no row": IS NULL passes there, every comparison fails.
TEST(MetalDirectGroupBy, ReadsThroughIndexVectors) {
    auto host = make_aggregator(Backend::CPU);
    auto device = made_with({{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}});
    const size_t rows = 2000;
    auto lanes = make_table(rows, 6, 0.1, 99);
    // Lane 6: an index into the rows, reversed, with NULL cells.
    lanes.emplace_back();
    // Row 1 points to row 1998 and row 1999 to row 0, so a kernel that ignored the index would
    // read a different row. Rows 0, 13, 26 and so on have no target.
    for (size_t r = 0; r < rows; ++r) lanes[6].push_back(r % 13 == 0 ? std::nullopt : Cell{static_cast<i64>(rows - 1 - r)});
    const Loaded t = load(*device, *host, lanes);
    for (PredOp op : {PredOp::IsNull, PredOp::IsNotNull, PredOp::Lt, PredOp::Ne}) {
        for (bool indexed_payload : {false, true}) {
            // The value 40 matters to the two comparisons. Row 13, whose index cell is NULL,
            // passes IS NULL but fails both `< 40` and `!= 40`.
            std::vector<Predicate> pg = {pred(t.gpu[5].get(), op, 40)}, pc = {pred(t.cpu[5].get(), op, 40)};
            pg[0].index = t.gpu[6].get();
            pc[0].index = t.cpu[6].get();
            // The payload is read directly in one round and through the same index as the
            // predicate in the other, so the two lookups are exercised separately and together.
            const MultiPayload mg[] = {{t.gpu[3].get(), kAll, indexed_payload ? t.gpu[6].get() : nullptr}};
            const MultiPayload mc[] = {{t.cpu[3].get(), kAll, indexed_payload ? t.cpu[6].get() : nullptr}};
            // The key has no index, so rows are grouped by their own key even when the filter and
            // payload come from another row.
            const IndexedColumn kg{t.gpu[0].get(), nullptr}, kc{t.cpu[0].get(), nullptr};
            const auto rg = device->groupby_exact_masked_multi_indexed(kg, mg, 1, 0, pg.data(), 1, 1 << 20, {});
            EXPECT_EQ(exact_path_note(), "direct");
            const auto rc = host->groupby_exact_masked_multi_indexed(kc, mc, 1, 0, pc.data(), 1, 1 << 20, {});
            expect_same_exact(rg[0], rc[0], "op " + std::to_string(static_cast<int>(op)) +
                                                (indexed_payload ? " indexed payload" : ""));
        }
    }
}

// Ids take 1 byte while the largest fits, 2 beyond; a column with more
// groups than the ceiling is refused for good; every-NULL keys are one group.
TEST(MetalDirectGroupBy, GroupIdLaneWidthsAndRefusals) {
    auto host = make_aggregator(Backend::CPU);
    auto device = made_with({{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}, {"TAVIX_METAL_DIRECT_MAX_GROUPS", "600"}});
    struct Case {
        u64 groups;
        double null_keys;
        u32 state;
        u32 width;
    };
    // 256 groups use ids 0 to 255 and fit one byte; a NULL group brings id 256 and needs two. 600
    // equals the ceiling and is accepted, 601 is refused. State 2 means the lane is built, state 1
    // that it was refused; the width is checked for built lanes.
    for (const Case& c : {Case{256, 0.0, 2, 1}, Case{256, 0.2, 2, 2}, Case{600, 0.0, 2, 2}, Case{601, 0.0, 1, 0}}) {
        const Loaded t = load(*device, *host, make_table(2000, c.groups, c.null_keys, c.groups));
        auto& key = const_cast<MetalResidentColumn&>(*tavix::metal::as_metal(*t.gpu[0]));
        double ms = 0;
        // Asking for the lane directly separates the build from the statement below, which must
        // then go direct or sort according to the stored state.
        EXPECT_EQ(device->ensure_gid_lane(key, ms), c.state == 2);
        EXPECT_EQ(key.group_ids.state.load(), c.state) << c.groups;
        if (c.state == 2) { EXPECT_EQ(key.group_ids.id_width, c.width) << c.groups; }
        const auto g = device->groupby_exact_resident(*t.gpu[0], t.gpu[2].get(), 1 << 20, {});
        EXPECT_EQ(exact_path_note(), c.state == 2 ? "direct" : "sort") << c.groups;
        expect_same_exact(g, host->groupby_exact_resident(*t.cpu[0], t.cpu[2].get(), 1 << 20, {}),
                          std::to_string(c.groups));
        if (c.state == 1) {
            // Refused for good: a later aggregator with room for it still sorts.
            auto roomy = made_with({{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}, {"TAVIX_METAL_DIRECT_MAX_GROUPS", "5000"}});
            // The refusal is kept in the column and not in the aggregator, so a ceiling of 5000
            // makes no difference to this key although 601 groups would fit under it.
            EXPECT_FALSE(roomy->ensure_gid_lane(key, ms));
        }
    }
    // Every key NULL: one group, id 0.
    std::vector<std::vector<Cell>> lanes = {std::vector<Cell>(500, std::nullopt), cells_of(random_values(500, 5, -9, 9))};
    const Loaded t = load(*device, *host, lanes);
    const auto g = device->groupby_exact_resident(*t.gpu[0], t.gpu[1].get(), 1 << 20, {});
    EXPECT_EQ(exact_path_note(), "direct");
    ASSERT_EQ(g.key_null.size(), 1u);
    EXPECT_EQ(g.key_null[0], 1);
    expect_same_exact(g, host->groupby_exact_resident(*t.cpu[0], t.cpu[1].get(), 1 << 20, {}), "all NULL keys");
    // With the sort path set, no lane is ever built.
    auto sorting = made_with({{"TAVIX_METAL_GROUPBY_EXACT_PATH", "sort"}});
    const Loaded s = load(*sorting, *host, make_table(2000, 4, 0.0, 3));
    // Preparation is the step that builds the lane when the direct path is enabled, so it is
    // called here explicitly. State 0 afterwards shows that neither it nor the statement tried.
    s.gpu[0]->prepare();
    sorting->groupby_exact_resident(*s.gpu[0], s.gpu[1].get(), 1 << 20, {});
    EXPECT_EQ(tavix::metal::as_metal(*s.gpu[0])->group_ids.state.load(), 0u);
}

// Preparing a key builds its group-id lane; a statement the direct path
// serves drops the key's sort cache and sheds a key-only lane, and both come
// back when something needs them.
TEST(MetalDirectGroupBy, ServingAKeyDropsItsSortCacheAndShedsItsLane) {
    auto host = make_aggregator(Backend::CPU);
    auto device = made_with({{"TAVIX_METAL_DIRECT_MIN_WORK", "1000"}});
    const auto lanes = make_table(3000, 5, 0.0, 7);
    // The note is set just around the upload, so these columns are loaded as key-only; the
    // assertion below confirms it for the key. Resetting it keeps later tests from loading their
    // columns the same way.
    key_only_lanes_note() = 1;
    const Loaded t = load(*device, *host, lanes);
    key_only_lanes_note() = 0;
    auto& key = const_cast<MetalResidentColumn&>(*tavix::metal::as_metal(*t.gpu[0]));
    ASSERT_TRUE(key.key_only());
    // Must come before the first statement: it readies the group ids and the sort cache whose
    // removal is checked further down.
    key.prepare();
    EXPECT_EQ(key.group_ids.state.load(), 2u);
    EXPECT_TRUE(device->direct_ready());

    const auto expected = host->groupby_exact_resident(*t.cpu[0], t.cpu[2].get(), 1 << 20, {});
    expect_same_exact(device->groupby_exact_resident(*t.gpu[0], t.gpu[2].get(), 1 << 20, {}), expected, "direct");
    EXPECT_EQ(exact_path_note(), "direct");
    EXPECT_FALSE(key.cache_ready.load());
    EXPECT_TRUE(key.cache_dropped.load());
    // Losing the sort cache does not make the key unprepared, so callers that test this flag do
    // not start preparation over.
    EXPECT_TRUE(key.prepared());

    // The key's own reduction rebuilds the lane once, from the group ids.
    const u64 rebuilds = resident_lane_rebuilds().load();
    EXPECT_EQ(device->sum_resident_i64(*t.gpu[0]).i64, host->sum_resident_i64(*t.cpu[0]).i64);
    EXPECT_EQ(resident_lane_rebuilds().load(), rebuilds + 1);
    // A top-k of the key needs its sort cache back.
    const auto top = device->topk_resident(*t.gpu[0], 3, true);
    EXPECT_EQ(top.values_i64, host->topk_resident(*t.cpu[0], 3, true).values_i64);
    EXPECT_TRUE(key.cache_rebuilt.load());
    // Runs the statement that dropped the cache the first time. Now that the cache was rebuilt on
    // demand it must survive, or alternating top-k and group-by would rebuild it each time.
    expect_same_exact(device->groupby_exact_resident(*t.gpu[0], t.gpu[2].get(), 1 << 20, {}), expected, "again");
    EXPECT_TRUE(key.cache_ready.load()); // once rebuilt, kept
}

// 128-bit sums whose limbs carry, many rows per group, both kernels.
TEST(MetalDirectGroupBy, SumsCarryAcrossLimbs) {
    auto host = make_aggregator(Backend::CPU);
    std::vector<std::vector<Cell>> lanes(2);
    for (size_t r = 0; r < 40000; ++r) {
        lanes[0].push_back(Cell{static_cast<i64>(r % 3)});
        // Key 0 sums 13334 copies of INT64_MAX, which is 6667 * 2^64 - 13334 and leaves 6666 in
        // the high half. Key 1 does the same downwards. Under key 2 each pair cancels to 0 and one
        // INT64_MIN + 1 remains, so carries in both directions must balance.
        const i64 v = r % 3 == 0 ? INT64_MAX : r % 3 == 1 ? INT64_MIN : (r % 2 ? INT64_MAX : INT64_MIN + 1);
        lanes[1].push_back(Cell{v});
    }
    for (const char* kernel : {"thread", "slab"}) {
        auto device = made_with({{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"},
                                 {"TAVIX_METAL_DIRECT_KERNEL", kernel},
                                 {"TAVIX_METAL_DIRECT_THREAD_SLOTS", "0"}});
        const Loaded t = load(*device, *host, lanes);
        GroupByFilter f;
        // Leaving out minimum and maximum keeps the slab kernel available for this 8-byte lane.
        f.output_mask = kNoMinMax;
        // count(*) alone on 3 groups is cg 3: the slab needs cg past 8, so
        // four payloads of the same lane make cg 12.
        const MultiPayload mg[] = {{t.gpu[1].get(), kNoMinMax, nullptr}, {t.gpu[1].get(), kNoMinMax, nullptr},
                                   {t.gpu[1].get(), kNoMinMax, nullptr}, {t.gpu[1].get(), kNoMinMax, nullptr}};
        const MultiPayload mc[] = {{t.cpu[1].get(), kNoMinMax, nullptr}, {t.cpu[1].get(), kNoMinMax, nullptr},
                                   {t.cpu[1].get(), kNoMinMax, nullptr}, {t.cpu[1].get(), kNoMinMax, nullptr}};
        const auto rg = device->groupby_exact_masked_multi(*t.gpu[0], mg, 4, 0, nullptr, 0, 1 << 20, f);
        EXPECT_EQ(exact_path_note(), "direct");
        const auto rc = host->groupby_exact_masked_multi(*t.cpu[0], mc, 4, 0, nullptr, 0, 1 << 20, f);
        for (size_t p = 0; p < 4; ++p) expect_same_masked(rg[p], rc[p], kNoMinMax, std::string(kernel));
        EXPECT_NE(rg[0].sums_hi[0], 0); // the sums did leave 64 bits
    }
}

// A refused device or pipeline never fails a statement: the sort path
// answers and says why.
TEST(MetalDirectGroupBy, RefusalsLeaveTheSortPathWithTheirReason) {
    auto host = make_aggregator(Backend::CPU);
    const auto lanes = make_table(1500, 4, 0.1, 11);
    // Despite its name, this runs the whole statement: it loads the table, compares the device
    // with the CPU and returns the path taken. Each call loads new columns, so a second call
    // cannot reuse a state stored in the first key.
    const auto expected_of = [&](Aggregator& device) {
        const Loaded t = load(device, *host, lanes);
        const auto g = device.groupby_exact_resident(*t.gpu[0], t.gpu[2].get(), 1 << 20, {});
        expect_same_exact(g, host->groupby_exact_resident(*t.cpu[0], t.cpu[2].get(), 1 << 20, {}), "refused");
        return exact_path_note();
    };
    using mtl::emu::EmulatedDeviceOptions;
    EmulatedDeviceOptions paravirtual;
    paravirtual.name = "Apple Paravirtual device";
    EmulatedDeviceOptions old;
    old.name = "Old GPU";
    // The Metal family numbers for Apple6 and Common1, which the expected reason spells out.
    // Apple7 is the lowest family accepted.
    old.families = {1006, 3001};
    EmulatedDeviceOptions narrow;
    // One thread short of the 256 the reduction needs, so the limit is tested at its edge.
    narrow.max_threads_per_threadgroup = 255;
    // Kept in a variable because the loop recognises this case by comparing pointers.
    const auto narrow_device = mtl::emu::make_emulated_device(narrow);
    struct Case {
        const char* setting;
        std::shared_ptr<mtl::Device> device;
        std::string reason;
        u64 requests; // pipeline builds asked for, probes included
    };
    // A device refused outright asks for no pipeline. Otherwise the counts fit the builds up to
    // the first failure plus a probe of the five others: 1 + 5 = 6 when the ids kernel fails, and
    // 3 + 5 = 8 when the ids and fill kernels build and the merge fails.
    const Case cases[] = {
        {"unsupported", nullptr, "not offered to this device: TAVIX_METAL_DIRECT_DISABLE_PSO=unsupported", 0},
        {"", mtl::emu::make_emulated_device(paravirtual),
         "not offered to this device: device \"Apple Paravirtual device\" is a virtualised Apple GPU, where one "
         "refused pipeline build makes every later build in the process fail", 0},
        {"", mtl::emu::make_emulated_device(old),
         "not offered to this device: device \"Old GPU\" (Apple6 Common1) is below MTLGPUFamilyApple7, the families "
         "the slab reduce's threadgroup atomics were measured on", 0},
        {"merge", nullptr,
         "pipeline gdir_merge_i64 would not build: refused by TAVIX_METAL_DIRECT_DISABLE_PSO; would build: "
         "gdir_ids_i64, gdir_fill_ids, gdir_slab_i64, gdir_masked_8_i64, gdir_masked_32_i64", 8},
        {"all", nullptr,
         "pipeline gdir_ids_i64 would not build: refused by TAVIX_METAL_DIRECT_DISABLE_PSO; also refused: "
         "gdir_fill_ids, gdir_merge_i64, gdir_slab_i64, gdir_masked_8_i64, gdir_masked_32_i64", 6},
        {"missing", nullptr,
         "pipeline gdir_ids_i64 would not build: no such function; also refused: gdir_fill_ids, gdir_merge_i64, "
         "gdir_slab_i64, gdir_masked_8_i64, gdir_masked_32_i64", 6},
        {"", narrow_device,
         "pipeline gdir_ids_i64 would not build: threadgroup of 255 threads, below the 256 the reduce needs; would "
         "build: gdir_fill_ids, gdir_merge_i64, gdir_slab_i64, gdir_masked_8_i64, gdir_masked_32_i64", 6},
    };
    for (const Case& c : cases) {
        // The direct path is forced in every case, so ending on the sort path shows that a refusal
        // outranks the setting.
        std::vector<std::pair<const char*, const char*>> settings = {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}};
        if (*c.setting != 0) settings.push_back({"TAVIX_METAL_DIRECT_DISABLE_PSO", c.setting});
        auto device = made_with(settings, c.device);
        // Taken after construction and before the first use, so the difference counts what the
        // statement or readiness check asked for.
        const u64 requests = metal_direct_pipeline_requests().load();
        if (c.device == narrow_device) {
            // Nothing of 256 threads runs there: only the readiness check.
            const Loaded t = load(*device, *host, lanes);
            double ms = 0;
            EXPECT_FALSE(device->ensure_gid_lane(
                const_cast<MetalResidentColumn&>(*tavix::metal::as_metal(*t.gpu[0])), ms));
        } else {
            EXPECT_EQ(expected_of(*device), "sort") << c.reason;
            // The statement's own reason must equal the one the aggregator keeps, which is checked
            // next.
            EXPECT_EQ(exact_path_reason(), c.reason);
        }
        EXPECT_EQ(device->direct_reason(), c.reason);
        EXPECT_FALSE(device->direct_ready());
        const u64 after = metal_direct_pipeline_requests().load();
        EXPECT_EQ(after - requests, c.requests) << c.reason;
        if (c.device == narrow_device) continue;
        // Refused for good: a second statement asks for no pipeline.
        EXPECT_EQ(expected_of(*device), "sort");
        EXPECT_EQ(metal_direct_pipeline_requests().load(), after);
    }
}

} // namespace
} // namespace metal_test
