// What a Mac's GPU does when a command buffer fails (a fault, a time-out,
// running out of memory), at every dispatch of every stage: the call ends in
// a message carrying the device's reason, or in the same answer by another
// way, never in an answer read from buffers the device did not finish; and
// the next call on the same columns answers. Also the device's other ways of
// going wrong that the emulated one shows as a Mac would.

#include <bit>
#include <cctype>
#include <sstream>
#include <tuple>

#include "backends/metal/engines/small_engine_device.hpp"
#include "backends/metal/groupby/metal_groupby_engine.hpp"
#include "backends/metal/joins/metal_hashjoin_engine.hpp"
#include "metal_test_support.hpp"

namespace metal_test {
namespace {

namespace emu = tavix::mtl::emu;
using tavix::metal::MetalGroupByAggregator;
using tavix::metal::MetalHashJoinProbe;

// Answers as text, doubles by their bits, so that equal text is equal bits.
class Text {
public:
    // Elements go back through the operators of this class, so a vector of doubles is also written
    // by bits. The brackets and commas keep neighbouring vectors apart: without them, two lists of
    // different lengths could give the same text.
    template <class T, class A> Text& operator<<(const std::vector<T, A>& values) {
        out_ << '[';
        for (const T& v : values) *this << v, out_ << ',';
        out_ << ']';
        return *this;
    }
    // Being a plain function, this is preferred to the template for a double. Writing the bits
    // avoids rounding by the stream, tells 0.0 from -0.0, and lets a NaN equal itself when its
    // bits agree.
    Text& operator<<(double v) {
        out_ << std::bit_cast<u64>(v) << ' ';
        return *this;
    }
    Text& operator<<(const std::vector<bool>& v) {
        for (bool b : v) out_ << b;
        out_ << ' ';
        return *this;
    }
    // The space after the value matters: without it, 1 followed by 23 would read the same as 12
    // followed by 3.
    template <class T> Text& operator<<(const T& v) {
        out_ << v << ' ';
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Groups are written in the order the engine returned them, so a changed order counts as a
// different answer.
Text& operator<<(Text& t, const GroupByResidentResult& g) {
    return t << g.keys << g.key_null << g.counts_star << g.sums << g.sums_hi << g.counts << g.mins << g.maxs
             << g.groups_before_filter;
}

// The cells are read back from the device column and NULL is written as a word, which keeps it
// distinct from any number.
Text& operator<<(Text& t, const ResidentColumn& column) {
    const auto* metal = tavix::metal::as_metal(column);
    for (const Cell& c : read_back(*metal)) c ? t << *c : t << "null";
    return t;
}

// Rows 0, null_every, 2 * null_every and so on become NULL; with 17 that is rows 0, 17, 34. A
// null_every of 0 means no NULLs, and it is tested first because the remainder by zero is
// undefined.
std::vector<Cell> cells(size_t n, u64 seed, i64 lo, i64 hi, u64 null_every) {
    const std::vector<i64> values = random_values(n, seed, lo, hi);
    std::vector<Cell> out;
    for (size_t i = 0; i < n; ++i) out.push_back(null_every != 0 && i % null_every == 0 ? std::nullopt : Cell{values[i]});
    return out;
}

// A cell holds an i64, so a double travels as its bit pattern. Eighths of whole numbers in this
// range are exact in binary, with no rounding in the data.
std::vector<Cell> doubles(size_t n, u64 seed) {
    std::vector<Cell> out;
    for (const i64 v : random_values(n, seed, -1000000, 1000000))
        out.push_back(Cell{std::bit_cast<i64>(static_cast<double>(v) / 8.0)});
    return out;
}

// A stage's query over what its `open` made on a device.
using Query = std::function<std::string()>;
using Open = std::function<Query(const std::shared_ptr<tavix::mtl::Device>&)>;

// A stage only describes work. Nothing touches a device until `open` is called, which lets the
// test build the same columns again on a fresh device for each failure. The query it returns must
// own what it reads and must give the same text whenever it is repeated.
struct Stage {
    using Env = std::vector<std::pair<const char*, const char*>>;
    Stage(std::string what_, Open open_, Env env_ = {})
        : what(std::move(what_)), open(std::move(open_)), env(std::move(env_)) {}
    std::string what;
    Open open;
    // Settings the stage runs under (read when an aggregator is made).
    Env env;
};

// The lanes of one exact upload: key, a nullable value, a wide value, a double.
struct Lanes {
    // Members are destroyed in reverse order, so the columns declared below are released before
    // the aggregator that made them.
    std::unique_ptr<MetalAggregator> gpu;
    std::vector<Aggregator::ColumnPtr> columns;
};

// The seeds are fixed, so two devices get identical data; comparing an answer with the one from
// another device depends on that. Keys run from 0 to keys - 1 with a NULL in every 17th row, and
// the small values have one in every 5th.
std::shared_ptr<Lanes> exact_lanes(const std::shared_ptr<tavix::mtl::Device>& device, size_t n, i64 keys) {
    auto lanes = std::make_shared<Lanes>();
    lanes->gpu = std::make_unique<MetalAggregator>(device);
    RowsUpload rows({cells(n, 1, 0, keys - 1, 17), cells(n, 2, -1000, 1000, 5), cells(n, 3, INT64_MIN, INT64_MAX, 0),
                     doubles(n, 4)});
    const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::I64, Dtype::F64};
    lanes->columns = lanes->gpu->upload_rows_exact(&rows.span, 1, types, 4);
    return lanes;
}

Query grouped(const std::shared_ptr<tavix::mtl::Device>& device, size_t n, i64 keys) {
    auto l = exact_lanes(device, n, keys);
    // The shared pointer is captured by value, which keeps the aggregator and its columns alive as
    // long as the query exists. The predicates and payloads hold raw pointers into those columns
    // and are therefore built anew in each call.
    return [l] {
        Predicate positive{l->columns[1].get(), PredOp::Gt, 0};
        // No double in the lane exceeds 125000 in size, so this predicate removes no row. It is
        // there to make the filter read a DOUBLE lane, whose constant is passed as bits.
        Predicate finite{l->columns[3].get(), PredOp::Lt, std::bit_cast<u64>(1e300)};
        const Predicate preds[] = {positive, finite};
        const MultiPayload payloads[] = {{l->columns[1].get(), GroupByFilter::OutSum | GroupByFilter::OutMin, nullptr},
                                         {l->columns[2].get(), GroupByFilter::OutMax | GroupByFilter::OutSum, nullptr}};
        GroupByFilter none;
        // The second run asks for the top 5 groups and the sums alone, so the same query also goes
        // through the ranking step. Both runs end up in one text.
        GroupByFilter top;
        top.topk = 5;
        top.desc = 1;
        top.output_mask = GroupByFilter::OutSum;
        Text t;
        for (const GroupByFilter* f : {&none, &top})
            for (const auto& g : l->gpu->groupby_exact_masked_multi(*l->columns[0], payloads, 2, 0, preds, 2,
                                                                    1u << 20, *f))
                t << g;
        return t.str();
    };
}

// The list is built afresh on each call, by the test body and also while tests are registered and
// named. Keep device work inside the `open` functions; anything done here would run many times.
// Tests refer to stages by their position in the list.
std::vector<Stage> stages() {
    std::vector<Stage> out;
    out.push_back({"host reductions", [](const auto& device) {
                       auto gpu = std::make_shared<MetalAggregator>(device);
                       // The reductions read this host vector on each call, so the query shares
                       // its ownership instead of pointing at a local.
                       auto values = std::make_shared<std::vector<i64>>(random_values(20000, 9, -1000, 1000));
                       return [gpu, values] {
                           const AggAllResult all = gpu->agg_all_i64(values->data(), values->size());
                           return (Text() << gpu->sum_i64(values->data(), values->size()).i64
                                          << gpu->max_i64(values->data(), values->size()).i64 << all.sum << all.min
                                          << all.max << all.count)
                               .str();
                       };
                   }});
    out.push_back({"resident reductions and top-k", [](const auto& device) {
                       auto l = exact_lanes(device, 700, 50);
                       // A std::function must be copyable, and so must what its lambda captures.
                       // The shared pointer around the column pointer provides that even if the
                       // column pointer itself can only be moved.
                       auto plain = std::make_shared<Aggregator::ColumnPtr>();
                       const std::vector<i64> values = random_values(700, 4, -50, 50);
                       *plain = l->gpu->upload_i64(values.data(), values.size());
                       return [l, plain] {
                           const AggAllResult all = l->gpu->agg_all_resident_i64(**plain);
                           const TopKResult top = l->gpu->topk_resident(*l->columns[1], 7, true);
                           return (Text() << l->gpu->sum_resident_i64(**plain).i64
                                          << l->gpu->min_resident_i64(**plain).i64 << all.sum << all.count
                                          << top.rows << top.values_i64)
                               .str();
                       };
                   }});
    out.push_back({"exact group-by, direct path", [](const auto& device) { return grouped(device, 2000, 120); },
                   {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "direct"}}});
    // The data is the same as in the direct stage, but a stage is compared only with its own run
    // without a failure, never with the other path.
    out.push_back({"exact group-by, sort path", [](const auto& device) { return grouped(device, 2000, 120); },
                   {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "sort"}}});
    // Up to 1500 distinct keys over 2000 rows give far more groups than the 120 keys of the two
    // stages before.
    out.push_back({"exact group-by, sort path filtered on the device", [](const auto& device) {
                       return grouped(device, 2000, 1500);
                   },
                   {{"TAVIX_METAL_GROUPBY_EXACT_PATH", "sort"}, {"TAVIX_METAL_HOST_FILTER_BELOW", "1"}}});
    out.push_back({"global aggregate", [](const auto& device) {
                       auto l = exact_lanes(device, 2000, 40);
                       return [l] {
                           // Keys lie in 0 to 39, so the predicate keeps about half of the rows
                           // and the aggregate works on a real selection.
                           Predicate small{l->columns[0].get(), PredOp::Lt, 20};
                           const MultiPayload payloads[] = {
                               {l->columns[1].get(), GroupByFilter::OutSum | GroupByFilter::OutMax, nullptr},
                               {l->columns[2].get(), GroupByFilter::OutMin | GroupByFilter::OutSum, nullptr}};
                           const GlobalAggResult g = l->gpu->aggregate_exact_masked(payloads, 2, &small, 1);
                           return (Text() << g.sums << g.sums_hi << g.counts << g.mins << g.maxs << g.count_star)
                               .str();
                       };
                   }});
    out.push_back({"plain group-by", [](const auto& device) {
                       auto gpu = std::make_shared<MetalAggregator>(device);
                       const std::vector<i64> keys = random_values(2000, 5, 0, 99), vals = random_values(2000, 6);
                       std::vector<i64> pairs;
                       // The pair upload takes key and value side by side, so row i sits at
                       // positions 2i and 2i + 1.
                       for (size_t i = 0; i < keys.size(); ++i) pairs.push_back(keys[i]), pairs.push_back(vals[i]);
                       Aggregator::KvSpan span{pairs.data(), keys.size(), nullptr, nullptr};
                       auto pair = std::make_shared<Aggregator::ResidentPair>(
                           gpu->upload_pair_interleaved(&span, 1, Dtype::I64));
                       return [gpu, pair] {
                           GroupByFilter above;
                           above.op = 1;
                           Text t;
                           t << gpu->groupby_sum_resident_i64(*pair->keys, *pair->vals, 1000, GroupByFilter{})
                             << gpu->groupby_sum_resident_i64(*pair->keys, *pair->vals, 1000, above)
                             << gpu->groupby_count_resident(*pair->keys, 1000, GroupByFilter{});
                           return t.str();
                       };
                   }});
    out.push_back({"joins", [](const auto& device) {
                       auto l = std::make_shared<Lanes>();
                       l->gpu = std::make_unique<MetalAggregator>(device);
                       const std::vector<i64> probe = random_values(1500, 7, 0, 499), pay = random_values(1500, 8);
                       std::vector<i64> build(400);
                       // 3 and 997 share no factor, so the 400 build keys are distinct: 0, 3, up
                       // to 996, then from i = 333 on 2, 5, up to 200. Probe keys 0 to 499 hit
                       // some of them and miss others, so that inner, semi and anti joins all have
                       // rows to return.
                       for (size_t i = 0; i < build.size(); ++i) build[i] = static_cast<i64>(i * 3 % 997);
                       std::vector<f64> dpay;
                       // Quarters below 25000 in size add up exactly in a double, so the sum is
                       // the same bits in whatever order the rows are added.
                       for (i64 v : pay) dpay.push_back(static_cast<f64>(v % 100000) / 4);
                       l->columns.push_back(l->gpu->upload_i64(probe.data(), probe.size()));
                       l->columns.push_back(l->gpu->upload_i64(pay.data(), pay.size()));
                       l->columns.push_back(l->gpu->upload_i64(build.data(), build.size()));
                       l->columns.push_back(l->gpu->upload_f64(dpay.data(), dpay.size()));
                       return [l] {
                           const auto& c = l->columns;
                           Text t;
                           for (JoinKind kind : {JoinKind::Inner, JoinKind::Semi, JoinKind::Anti}) {
                               const JoinAggResult s = l->gpu->join_sum_resident_i64(*c[0], *c[1], *c[2], kind);
                               t << s.sum_i64 << s.matched
                                 << l->gpu->join_sum_resident_f64(*c[0], *c[3], *c[2], kind).sum_f64;
                           }
                           const JoinRowsResult rows = l->gpu->join_rows_resident(*c[0], *c[2], JoinKind::Left, 1u << 20);
                           return (t << rows.probe_rows << rows.build_rows).str();
                       };
                   }});
    out.push_back({"materialised and indexed joins", [](const auto& device) {
                       auto l = std::make_shared<Lanes>();
                       l->gpu = std::make_unique<MetalAggregator>(device);
                       // A call appends one column, so the order of the calls below fixes the
                       // indices c[0] to c[3] that the query uses. Inside the lambda, `cells` is
                       // the parameter and hides the function of that name.
                       auto lane = [&](const std::vector<Cell>& cells) {
                           RowsUpload rows({cells});
                           const Dtype type = Dtype::I64;
                           l->columns.push_back(std::move(l->gpu->upload_rows_exact(&rows.span, 1, &type, 1)[0]));
                       };
                       lane(cells(1500, 10, 0, 299, 0));   // probe keys
                       // This column of zeros only holds place 1 in the list until the unique keys
                       // replace it.
                       lane(cells(300, 11, 0, 0, 0));      // build keys, made unique below
                       lane(cells(1500, 12, -9, 9, 4));    // probe values
                       lane(cells(300, 13, -500, 500, 6)); // build values
                       {
                           std::vector<Cell> unique;
                           // 7 and 300 share no factor, so this is a permutation of 0 to 299; i =
                           // 43 gives 1, for example. The probe keys lie in the same range, so
                           // each of the 1500 probe rows finds exactly one build row.
                           for (i64 i = 0; i < 300; ++i) unique.push_back(Cell{(i * 7) % 300});
                           RowsUpload rows({unique});
                           const Dtype type = Dtype::I64;
                           l->columns[1] = std::move(l->gpu->upload_rows_exact(&rows.span, 1, &type, 1)[0]);
                       }
                       return [l] {
                           const auto& c = l->columns;
                           // The number beside a column tells its side: 1 for the build values in
                           // c[3], 0 for the probe values in c[2].
                           const JoinLane lanes[] = {{c[3].get(), 1, nullptr}, {c[2].get(), 0, nullptr}};
                           Text t;
                           const JoinMaterializeResult m = l->gpu->join_materialize(*c[0], *c[1], lanes, 2);
                           t << m.rows_out << m.null_key_rows;
                           for (const auto& column : m.columns) t << *column;
                           const auto ix = l->gpu->join_index(*c[0], *c[1], lanes[0], lanes, 2, nullptr);
                           t << ix.rows_out << *ix.build_index;
                           for (const auto& column : ix.columns) t << *column;
                           return t.str();
                       };
                   }});
    out.push_back({"small group-by engine, both paths", [](const auto& device) {
                       auto engine = std::make_shared<MetalGroupByAggregator>(device);
                       auto keys = std::make_shared<std::vector<i64>>(random_values(600, 14, 0, 1999));
                       auto vals = std::make_shared<std::vector<i64>>(random_values(600, 15, -100, 100));
                       return [engine, keys, vals] {
                           Text t;
                           for (const char* path : {"slotlock", "radix"}) {
                               // The path is forced around the call and not through the stage's
                               // settings, because one query runs both paths on the same engine.
                               // The old setting returns at the end of each round.
                               ScopedEnv forced("TAVIX_METAL_GROUPBY_PATH", path);
                               GroupBySumResult r = engine->groupby_sum_i64(keys->data(), vals->data(), keys->size(), 2000);
                               std::vector<std::pair<i64, i64>> groups;
                               for (size_t i = 0; i < r.keys.size(); ++i) groups.emplace_back(r.keys[i], r.sums[i]);
                               // Sorting by key takes the order in which the engine emits its
                               // groups out of the comparison.
                               std::sort(groups.begin(), groups.end());
                               for (const auto& [k, s] : groups) t << k << s;
                           }
                           return t.str();
                       };
                   }});
    out.push_back({"hash join engine, every path", [](const auto& device) {
                       auto engine = std::make_shared<MetalHashJoinProbe>(device);
                       // Unique build keys: among equal ones the device's atomics choose.
                       auto build = std::make_shared<std::vector<i64>>();
                       // 5003 is prime and does not divide 7919, so the 500 keys are distinct: 0,
                       // 2916, 829 and so on. They cover about a tenth of the probe range, which
                       // gives both hits and misses.
                       for (i64 i = 0; i < 500; ++i) build->push_back(i * 7919 % 5003);
                       auto probe = std::make_shared<std::vector<i64>>(random_values(700, 17, 0, 5000));
                       return [engine, build, probe] {
                           Text t;
                           for (const char* path : {"global", "partition", "partition_scan", "merge"}) {
                               ScopedEnv forced("TAVIX_METAL_HASHJOIN_PATH", path);
                               InnerJoinResult r =
                                   engine->inner_join_i64(build->data(), build->size(), probe->data(), probe->size());
                               std::vector<std::pair<i64, i64>> pairs;
                               for (size_t i = 0; i < r.probe_rows.size(); ++i)
                                   pairs.emplace_back(r.probe_rows[i], r.build_rows[i]);
                               // Row pairs are compared as a set, since the order of matches is
                               // not part of the join's answer here.
                               std::sort(pairs.begin(), pairs.end());
                               for (const auto& [p, b] : pairs) t << p << b;
                           }
                           return t.str();
                       };
                   }});
    return out;
}

// One kind of failure the device can be told to make at its nth event.
struct Injection {
    const char* what;
    // Counts the events a device has had so far. The test uses differences of it, both to learn
    // how many events a stage has and to prove that the failure was reached.
    uint64_t (*seen)(const tavix::mtl::Device&);
    // The number counts events from the moment of the call, starting at 1, and 0 switches the
    // failure off.
    void (*inject)(tavix::mtl::Device&, uint64_t);
    // Whether a message reports the failure.
    bool (*reported)(const std::string& message);
};

const Injection kInjections[] = {
    {"dispatch", emu::dispatches_seen, emu::inject_dispatch_failure,
     [](const std::string& message) {
         // The device's own reason must be in the text, so a general error that hides it does not
         // count as reported.
         return message.find("command buffer failed (Metal): emulated device: failure injected at dispatch") !=
                std::string::npos;
     }},
    // Buffers are also asked for while an encoder is open (scratch, lanes,
    // IN lists): a refusal there throws past the encoder, which must be ended
    // on the way out, as the emulated device, like Metal, stops the process
    // otherwise.
    {"allocation", emu::allocations_seen, emu::inject_allocation_failure,
     [](const std::string& message) {
         return message.find("allocation failed") != std::string::npos ||
                message.find("Metal: no device memory for a buffer") != std::string::npos;
     }},
};

// The parameters are two indices, first into kInjections and then into stages().
class MetalDeviceFailures : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

// The stage with the failure at each of its events in turn: the call ends in
// a message with the reason or in the same answer, and the next call on what
// the stage made answers.
TEST_P(MetalDeviceFailures, AtEveryEventEndInAMessageAndTheNextCallAnswers) {
    const Injection& injection = kInjections[std::get<0>(GetParam())];
    const Stage stage = stages()[std::get<1>(GetParam())];
    // The settings have to be in place before a stage makes its aggregator, and they must last for
    // the whole test because each round makes another one. The vector holds them until the test
    // returns.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : stage.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto device = emu::make_emulated_device();
    // Making the device may already have caused events, so only those after this point belong to
    // the stage.
    const u64 before = injection.seen(*device);
    // The run without a failure gives both the expected text and the number of events to go
    // through. It covers opening and querying, so failures during the uploads are tested as well.
    const std::string want = stage.open(device)();
    const u64 events = injection.seen(*device) - before;
    // Without events the loop below would not run and the test would pass without having checked
    // anything.
    ASSERT_GT(events, 0u) << stage.what;
    for (u64 k = 1; k <= events; ++k) {
        const std::string what =
            stage.what + ", " + injection.what + " " + std::to_string(k) + " of " + std::to_string(events);
        // A new device for each k starts the count over and carries nothing from the previous
        // failure, so that event k is the same one as in the first run.
        auto fresh = emu::make_emulated_device();
        const u64 start = injection.seen(*fresh);
        injection.inject(*fresh, k);
        Query query;
        // The failure may strike during the uploads. The error must then give the reason, and
        // opening again on the same device, with the failure switched off, must succeed; an
        // exception from that second attempt leaves the handler and fails the test.
        try {
            query = stage.open(fresh);
        } catch (const std::exception& e) {
            EXPECT_TRUE(injection.reported(e.what())) << what << ": " << e.what();
            injection.inject(*fresh, 0);
            query = stage.open(fresh);
        }
        // Two outcomes are accepted: the full answer, as when the work was done another way, or an
        // exception carrying the reason. A different answer fails. Comparing inside EXPECT_TRUE
        // keeps the long texts out of the failure output.
        try {
            EXPECT_TRUE(query() == want) << what << ": another answer despite the failure";
        } catch (const std::exception& e) {
            EXPECT_TRUE(injection.reported(e.what())) << what << ": " << e.what();
        }
        // An equal answer proves little if the failure never happened, so the device must have got
        // at least as far as event k.
        EXPECT_GE(injection.seen(*fresh) - start, k) << what << ": the failure was never reached";
        // With the failure off, the same query on the same columns must now give the full answer.
        // There is no handler around it, so an exception here fails the test too.
        injection.inject(*fresh, 0);
        EXPECT_TRUE(query() == want) << what << ": the next call answers otherwise";
    }
}

// This runs the two injections against each stage, one test per pair. The ranges take their ends
// from the lists, so a new stage or injection is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(EveryStage, MetalDeviceFailures,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kInjections)),
                                            ::testing::Range<size_t>(0, stages().size())),
                         [](const auto& info) {
                             std::string name = std::string(kInjections[std::get<0>(info.param)].what) + "_" +
                                                stages()[std::get<1>(info.param)].what;
                             // Test names may hold only letters, digits and underscores, so the
                             // stage called "exact group-by, direct path" becomes
                             // dispatch_exact_group_by__direct_path. Two stages whose names differ
                             // only in punctuation would collide. The cast is needed because
                             // isalnum is undefined for negative characters.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Each library is asked for the newest language the OS offers, not for one
// that only a newer macOS has.
TEST(MetalLanguageVersions, TheLibrariesCompileOnOlderMacOS) {
    // The three engines are created on a device whose newest language is 3.0 and again on one with
    // 3.1. Creating them must raise no error, for which error_of returns its fixed text.
    for (tavix::mtl::LanguageVersion newest : {tavix::mtl::LanguageVersion{3, 0}, tavix::mtl::LanguageVersion{3, 1}}) {
        emu::EmulatedDeviceOptions options;
        options.newest_language = newest;
        auto device = emu::make_emulated_device(options);
        const std::string os = std::to_string(newest.major) + "." + std::to_string(newest.minor);
        EXPECT_EQ(error_of([&] { MetalAggregator gpu(device); }), "<no error>") << os;
        EXPECT_EQ(error_of([&] { MetalGroupByAggregator engine(device); }), "<no error>") << os;
        EXPECT_EQ(error_of([&] { MetalHashJoinProbe engine(device); }), "<no error>") << os;
        std::optional<tavix::mtl::Error> error;
        // Asking for 3.2 directly shows that the device really refuses a version above its newest
        // one; otherwise the three checks before this would pass whatever the engines asked for.
        EXPECT_EQ(device->newLibraryWithSource("", tavix::mtl::CompileOptions{tavix::mtl::LanguageVersion{3, 2}}, &error),
                  nullptr);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localizedDescription,
                  "Metal Shading Language 3.2 is not available on this OS (newest " + os + ")");
    }
}

} // namespace
} // namespace metal_test
