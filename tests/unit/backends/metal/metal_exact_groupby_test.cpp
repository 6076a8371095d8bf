// The exact group-by on the device against the CPU backend, bit for bit:
// NULL keys and values, 128-bit sums, every WHERE operator on key and other
// lanes, compaction on both sides of its threshold, HAVING and top-k, several
// payloads; and top-k rows from the sort cache.

#include <bit>
#include <cmath>
#include <limits>

#include "metal_test_support.hpp"

namespace metal_test {
namespace {

using MetalExactGroupBy = MetalFixture;

// Key, two payloads (one nullable, one near the 64-bit ends) and a double lane.
struct Set {
    // Names the data set in failure messages; the tests put the WHERE and filter case behind it.
    std::string what;
    // Parallel lanes: index i in each of the four is one row, so they have to stay equally long. A
    // nullopt cell is NULL. The cells of d hold the bit pattern of a double, because a Cell
    // carries a 64-bit integer.
    std::vector<Cell> keys, v1, v2, d;
};

// Builds the sets from fixed seeds, so a failing case comes back with the same rows on the next
// run. The sizes run from 1 to 20000 rows, and the key bounds decide how many groups a set can
// form.
std::vector<Set> sets() {
    std::vector<Set> out;
    // null_key and null_val are probabilities compared with a draw from [0, 1): 0 gives no NULL at
    // all and 1.0 makes each cell NULL. Lane v2 gets no NULLs, and d takes its own 5 percent in
    // each set.
    auto make = [](std::string what, size_t n, u64 seed, i64 key_lo, i64 key_hi, double null_key, double null_val) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> unit(0, 1);
        Set s{std::move(what), {}, {}, {}, {}};
        const auto keys = random_values(n, seed, key_lo, key_hi);
        const auto v1 = random_values(n, seed + 1, -1000000, 1000000);
        const auto v2 = random_values(n, seed + 2);
        for (size_t i = 0; i < n; ++i) {
            s.keys.push_back(unit(rng) < null_key ? std::nullopt : Cell{keys[i]});
            s.v1.push_back(unit(rng) < null_val ? std::nullopt : Cell{v1[i]});
            // Rows 0, 3, 6 and so on sit at the top of the 64-bit range. Two of them in one group
            // already overflow a signed 64-bit sum: rows 0 and 3 add up to 2^64 - 5. The group
            // then needs the high half of the 128-bit sum.
            s.v2.push_back(i % 3 == 0 ? Cell{INT64_MAX - static_cast<i64>(i)} : Cell{v2[i]});
            // The remainder keeps the sign of v1, so this gives exact quarters from -249.75 to
            // 249.75. It reads the drawn value and not the cell, so d has a number even where v1
            // became NULL.
            double dv = static_cast<double>(v1[i] % 1000) / 4.0;
            // The three overrides run in order and the last one that applies wins. Row 0 is a
            // multiple of 97, 101 and 103 and ends as plus infinity, row 103 is odd and gets minus
            // infinity, and row 206 gets plus infinity again.
            if (i % 97 == 0) dv = -0.0;
            if (i % 101 == 0) dv = std::numeric_limits<double>::quiet_NaN();
            if (i % 103 == 0) dv = i % 2 == 0 ? std::numeric_limits<double>::infinity()
                                              : -std::numeric_limits<double>::infinity();
            s.d.push_back(unit(rng) < 0.05 ? std::nullopt : Cell{std::bit_cast<i64>(dv)});
        }
        return s;
    };
    out.push_back(make("one row", 1, 1, 0, 0, 0, 0));
    out.push_back(make("few keys, NULLs", 3000, 2, -3, 3, 0.1, 0.2));
    out.push_back(make("256 keys", 5000, 3, 0, 255, 0.02, 0.0));
    out.push_back(make("wide keys", 1025, 4, INT64_MIN, INT64_MAX, 0.05, 0.1));
    // With a probability of 1.0 the key bounds no longer matter: all 700 rows fall into the single
    // group of the NULL key.
    out.push_back(make("all NULL keys", 700, 5, 0, 1, 1.0, 0.3));
    // One key over more than 256 chunks of 64 rows: block partials.
    out.push_back(make("one long run", 20000, 6, 7, 8, 0.01, 0.1));
    // Groups whose values are all NULL: NULL aggregates, last under top-k.
    Set nulls = make("NULL-only groups", 4000, 7, 0, 599, 0.02, 0.0);
    // Keys 0, 7, 14 up to 595 lose v1 in each of their rows, which makes up to 86 groups without a
    // single value. The set has no other NULLs in v1, so the remaining groups aggregate all their
    // rows. The key is tested for NULL first, because a NULL key has no value to divide.
    for (size_t i = 0; i < nulls.keys.size(); ++i)
        if (nulls.keys[i] && *nulls.keys[i] % 7 == 0) nulls.v1[i] = std::nullopt;
    out.push_back(nulls);
    return out;
}

// Builds the WHERE cases for the columns of one backend and appends to names and out in step. The
// test calls it once per backend, since a predicate points at a column of that backend. Both calls
// add the cases in the same order, so index w means the same condition on both sides.
std::vector<Predicate> where_cases(const Set&, const ResidentColumn* key, const ResidentColumn* v1,
                                   const ResidentColumn* d, std::vector<std::vector<u64>>& lists,
                                   std::vector<std::string>& names, std::vector<std::vector<Predicate>>& out) {
    // The comparison value travels as 64 raw bits. A negative integer keeps its two's complement
    // pattern, so -1 becomes 2^64 - 1, and a double has to come in through bit_cast.
    auto pred = [](const ResidentColumn* c, PredOp op, i64 v) {
        Predicate p;
        p.column = c;
        p.op = op;
        p.value = static_cast<u64>(v);
        return p;
    };
    // A predicate keeps a bare pointer into the list, so the list is stored in the caller's
    // vector, which outlives the predicates. A local list would be gone by the time the queries
    // run.
    lists.push_back({static_cast<u64>(-1), 2, 3, 200});
    Predicate in_key = pred(key, PredOp::In, 0);
    in_key.in_values = lists.back().data();
    in_key.in_count = lists.back().size();
    const double half = 10.0;
    auto add = [&](std::string name, std::vector<Predicate> preds) {
        names.push_back(std::move(name));
        out.push_back(std::move(preds));
    };
    add("none", {});
    // The constant 2 lies inside the key bounds of some sets, such as -3 to 3, and outside those
    // of others, such as 7 to 8. The same operator therefore meets both hits and an empty result.
    // The two NULL operators get the constant as well.
    for (PredOp op : {PredOp::Eq, PredOp::Ne, PredOp::Lt, PredOp::Le, PredOp::Gt, PredOp::Ge, PredOp::IsNull,
                      PredOp::IsNotNull})
        add("key op " + std::to_string(static_cast<int>(op)), {pred(key, op, 2)});
    add("key in", {in_key});
    // The constant lies outside the key bounds of each set except the one with wide keys.
    add("key absent", {pred(key, PredOp::Eq, 123456789)});
    // Two terms on one lane, both of which must hold: -1 <= key < 200. In the set with 256 keys
    // this cuts off the groups 200 to 255.
    add("key range", {pred(key, PredOp::Ge, -1), pred(key, PredOp::Lt, 200)});
    // Selective (compacts) and loose (masked reduce) value terms.
    add("v1 selective", {pred(v1, PredOp::Gt, 900000)});
    // Lane v1 is drawn between -1000000 and 1000000, so the bound 900000 above leaves about 5
    // percent of its values and this one about 95 percent.
    add("v1 loose", {pred(v1, PredOp::Gt, -900000)});
    add("v1 none pass", {pred(v1, PredOp::Gt, 2000000)});
    add("v1 is null", {pred(v1, PredOp::IsNull, 0)});
    add("double lane", {pred(d, PredOp::Le, std::bit_cast<i64>(half)), pred(v1, PredOp::IsNotNull, 0)});
    // The lane holds -0.0 in rows such as 97 and can hold 0.0 where v1 is a multiple of 1000, so
    // the backends have to agree on how the two zeros compare.
    add("double eq zero", {pred(d, PredOp::Eq, std::bit_cast<i64>(0.0))});
    // Negatives, both zeros and NaN on either side of zero.
    add("double above zero", {pred(d, PredOp::Gt, std::bit_cast<i64>(0.0))});
    add("double below minus zero", {pred(d, PredOp::Lt, std::bit_cast<i64>(-0.0))});
    add("double at most -inf", {pred(d, PredOp::Le, std::bit_cast<i64>(-std::numeric_limits<double>::infinity()))});
    add("key and value", {pred(key, PredOp::Ge, 0), pred(v1, PredOp::Lt, 0)});
    return {};
}

// Returns 17 filters: the default one, then for each of five aggregates a HAVING threshold and a
// top 3 in both directions, and at the end a top-k larger than the data.
std::vector<GroupByFilter> filters() {
    std::vector<GroupByFilter> out{GroupByFilter{}};
    using A = GroupByFilter::Agg;
    for (A agg : {A::Sum, A::Count, A::CountStar, A::Min, A::Max}) {
        GroupByFilter f;
        f.agg = agg;
        f.op = 2;
        // The threshold follows the size of the aggregate. Sums split around 0, minima and maxima
        // around -5000 within a value range of one million either way, and the two counts around
        // 3.
        f.threshold_i64 = agg == A::Sum ? 0 : agg == A::Min || agg == A::Max ? -5000 : 3;
        out.push_back(f);
        for (u8 desc : {0, 1}) {
            GroupByFilter t;
            t.agg = agg;
            t.topk = 3;
            t.desc = desc;
            out.push_back(t);
        }
    }
    GroupByFilter many;
    // No set has more than 20000 rows, so there are fewer groups than k and the top-k has to
    // return them all in order.
    many.topk = 100000;
    many.desc = 1;
    out.push_back(many);
    return out;
}

TEST_F(MetalExactGroupBy, EveryWhereAndFilterMatchesTheCpu) {
    for (const Set& s : sets()) {
        RowsUpload upload({s.keys, s.v1, s.v2, s.d});
        const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::I64, Dtype::F64};
        auto g = gpu().upload_rows_exact(&upload.span, 1, types, 4);
        auto c = cpu().upload_rows_exact(&upload.span, 1, types, 4);
        // The lists are declared next to the predicates because those point into them, and both
        // have to live until the last query on this set.
        std::vector<std::vector<u64>> lists_g, lists_c;
        std::vector<std::string> names, names_c;
        std::vector<std::vector<Predicate>> wg, wc;
        where_cases(s, g[0].get(), g[1].get(), g[3].get(), lists_g, names, wg);
        where_cases(s, c[0].get(), c[1].get(), c[3].get(), lists_c, names_c, wc);
        for (size_t w = 0; w < wg.size(); ++w) {
            // Every filter on a few WHERE shapes (the plain, compacted and
            // masked reduces); the others with no filter.
            const bool all_filters = names[w] == "none" || names[w] == "v1 selective" || names[w] == "v1 loose" ||
                                     names[w] == "key range";
            const std::vector<GroupByFilter> fs = all_filters ? filters() : std::vector<GroupByFilter>{GroupByFilter{}};
            for (const GroupByFilter& f : fs) {
                const std::string what = s.what + " / " + names[w] + " / agg " + std::to_string(static_cast<int>(f.agg)) +
                                         " op " + std::to_string(f.op) + " k " + std::to_string(f.topk) + " desc " +
                                         std::to_string(f.desc);
                // Payload 0 passes no value column and groups the keys alone, 1 is v1 and 2 is v2.
                // Active filters run with v1 only, which keeps the number of queries down. The cap
                // of 1 << 20 groups is far above the 20000 rows of the largest set, so it cannot
                // cut in.
                for (int payload = 0; payload < 3; ++payload) {
                    if (f.active() && payload != 1) continue;
                    const ResidentColumn* pg = payload == 0 ? nullptr : g[static_cast<size_t>(payload)].get();
                    const ResidentColumn* pc = payload == 0 ? nullptr : c[static_cast<size_t>(payload)].get();
                    expect_same_exact(gpu().groupby_exact_masked_resident(*g[0], pg, wg[w].data(), wg[w].size(), 1 << 20, f),
                                cpu().groupby_exact_masked_resident(*c[0], pc, wc[w].data(), wc[w].size(), 1 << 20, f),
                                what + " / payload " + std::to_string(payload));
                }
            }
            // Two payloads at once, the filter on the second.
            GroupByFilter f;
            // Keeps the two groups with the largest maximum of v2. The payloads ask for different
            // outputs, sum and count for v1 and the maximum for v2, so each result is compared
            // under its own mask.
            f.agg = GroupByFilter::Agg::Max;
            f.topk = 2;
            f.desc = 1;
            f.output_mask = GroupByFilter::OutKeys;
            const MultiPayload mg[] = {{g[1].get(), GroupByFilter::OutSum | GroupByFilter::OutCount, nullptr},
                                       {g[2].get(), GroupByFilter::OutMax, nullptr}};
            const MultiPayload mc[] = {{c[1].get(), GroupByFilter::OutSum | GroupByFilter::OutCount, nullptr},
                                       {c[2].get(), GroupByFilter::OutMax, nullptr}};
            const auto rg = gpu().groupby_exact_masked_multi(*g[0], mg, 2, 1, wg[w].data(), wg[w].size(), 1 << 20, f);
            const auto rc = cpu().groupby_exact_masked_multi(*c[0], mc, 2, 1, wc[w].data(), wc[w].size(), 1 << 20, f);
            ASSERT_EQ(rg.size(), rc.size());
            for (size_t p = 0; p < rg.size(); ++p)
                expect_same_exact(rg[p], rc[p], mc[p].output_mask,
                                  s.what + " / " + names[w] + " / multi payload " + std::to_string(p));
        }
    }
}

// Large results filter on the device: a threshold of 0 groups sends every
// HAVING and top-k there, ties at the k-th value and NULL aggregates included.
TEST_F(MetalExactGroupBy, DeviceFilteringMatchesTheCpu) {
    ::setenv("TAVIX_METAL_HOST_FILTER_BELOW", "0", 1);
    // The variable is set only around the constructor, which has to read it there, since the next
    // line removes it again. Other aggregators created later keep their usual threshold.
    MetalAggregator device;
    ::unsetenv("TAVIX_METAL_HOST_FILTER_BELOW");
    // Without this check the test could pass while the host did the filtering, because both ways
    // should give the same rows.
    ASSERT_EQ(device.settings().host_filter_below, 0u);
    for (const Set& s : sets()) {
        RowsUpload upload({s.keys, s.v1, s.v2});
        const Dtype types[] = {Dtype::I64, Dtype::I64, Dtype::I64};
        auto g = device.upload_rows_exact(&upload.span, 1, types, 3);
        auto c = cpu().upload_rows_exact(&upload.span, 1, types, 3);
        Predicate loose_g, loose_c; // a masked reduce: some runs keep no row
        loose_g.column = g[2].get();
        loose_c.column = c[2].get();
        loose_g.op = loose_c.op = PredOp::Gt;
        loose_g.value = loose_c.value = static_cast<u64>(INT64_MIN / 3);
        std::vector<GroupByFilter> fs = filters();
        // Adds 12 filters to the 17. A count or a sum is ranked with k = 1, 10 and 90; the set
        // with few keys has at most 8 groups, seven keys and NULL, so there 10 and 90 already ask
        // for more than exist. The push copies f, so changing agg afterwards leaves the first
        // entry as it was.
        for (u64 k : {u64{1}, u64{10}, u64{90}})
            for (u8 desc : {0, 1}) {
                GroupByFilter f;
                f.agg = GroupByFilter::Agg::Count;
                f.topk = k;
                f.desc = desc;
                fs.push_back(f); // many ties at the k-th count
                f.agg = GroupByFilter::Agg::Sum;
                fs.push_back(f);
            }
        for (const GroupByFilter& f : fs)
            for (int where = 0; where < 2; ++where) {
                const std::string what = s.what + (where ? " masked" : "") + " agg " +
                                         std::to_string(static_cast<int>(f.agg)) + " op " + std::to_string(f.op) +
                                         " k " + std::to_string(f.topk) + " desc " + std::to_string(f.desc);
                // The loop variable is also the number of predicates: 0 goes with a null pointer
                // and 1 with the address of the single term.
                expect_same_exact(device.groupby_exact_masked_resident(*g[0], g[1].get(), where ? &loose_g : nullptr, where,
                                                                 1 << 20, f),
                            cpu().groupby_exact_masked_resident(*c[0], c[1].get(), where ? &loose_c : nullptr, where,
                                                                1 << 20, f),
                            what);
            }
    }
}

TEST_F(MetalExactGroupBy, MessagesAndLimits) {
    // Three rows with the keys 1, 2 and NULL. NULL forms a group of its own, which gives the 3
    // groups that break the cap of 2 below.
    RowsUpload upload({{Cell{1}, Cell{2}, std::nullopt}, {Cell{5}, std::nullopt, Cell{7}}});
    const Dtype types[] = {Dtype::I64, Dtype::I64};
    auto lanes = gpu().upload_rows_exact(&upload.span, 1, types, 2);
    auto shorter = gpu().upload_i64(std::vector<i64>{1, 2}.data(), 2);
    // Has the same three rows as the device lanes, so its backend is the only thing wrong with it.
    // The column named shorter is on the right backend but one row short.
    auto on_cpu = cpu().upload_i64(std::vector<i64>{1, 2, 3}.data(), 3);
    GroupByFilter avg;
    avg.agg = GroupByFilter::Agg::Avg;
    avg.topk = 1;
    Predicate foreign;
    foreign.column = on_cpu.get();
    Predicate uneven;
    uneven.column = shorter.get();
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { gpu().groupby_exact_resident(*on_cpu, nullptr, 10, {}); }, "ResidentColumn mismatch (Metal/i64)"},
        {[&] { gpu().groupby_exact_resident(*lanes[0], shorter.get(), 10, {}); },
         "groupby_exact_resident: keys and vals row counts differ"},
        {[&] { gpu().groupby_exact_masked_resident(*lanes[0], nullptr, &foreign, 1, 10, {}); },
         "ResidentColumn mismatch (Metal predicate column)"},
        {[&] { gpu().groupby_exact_masked_resident(*lanes[0], nullptr, &uneven, 1, 10, {}); },
         "groupby_exact_masked_resident: predicate column row count differs from the keys"},
        {[&] { gpu().groupby_exact_resident(*lanes[0], lanes[1].get(), 10, avg); },
         "groupby_exact_resident: HAVING / top-k on avg is not on the device path"},
        {[&] { gpu().groupby_exact_resident(*lanes[0], lanes[1].get(), 2, {}); },
         "groupby_exact_resident: result has 3 groups, above the cap of 2 (raise TAVIX_GROUPBY_ROWS_MAX_M if "
         "intentional)"},
        {[&] { gpu().groupby_exact_masked_multi(*lanes[0], nullptr, 0, 0, nullptr, 0, 10, {}); },
         "groupby_exact_masked_multi: no payload columns"},
    };
    // The whole text is compared, including the name of the method that was called and the setting
    // the message points to.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

TEST_F(MetalExactGroupBy, TopKRowsFromTheSortCacheMatchTheCpu) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first eight rows place the hard cases by hand: 3.0 twice at rows 0 and 4, NaN at rows 1
    // and 6, and both zeros side by side. The loop then adds 2000 values from -18 to 18, each at
    // least 54 times, so a cut at k falls among equal values and the choice of rows shows.
    std::vector<double> doubles = {3.0, nan, -0.0, 0.0, 3.0, -1.0, nan, 2.5};
    for (int i = 0; i < 2000; ++i) doubles.push_back(static_cast<double>(i % 37) - 18.0);
    const std::vector<i64> ints = random_values(3000, 31, -50, 50);
    auto gi = gpu().upload_i64(ints.data(), ints.size());
    auto ci = cpu().upload_i64(ints.data(), ints.size());
    auto gd = gpu().upload_f64(doubles.data(), doubles.size());
    auto cd = cpu().upload_f64(doubles.data(), doubles.size());
    // The ends matter here: 0 asks for nothing, and 5000 is more than the 3000 integers or the
    // 2008 doubles.
    for (u64 k : {u64{0}, u64{1}, u64{7}, u64{100}, u64{5000}})
        for (bool desc : {false, true}) {
            const std::string what = "k=" + std::to_string(k) + (desc ? " desc" : " asc");
            const TopKResult a = gpu().topk_resident(*gi, k, desc), b = cpu().topk_resident(*ci, k, desc);
            EXPECT_EQ(a.rows, b.rows) << what;
            EXPECT_EQ(a.values_i64, b.values_i64) << what;
            const TopKResult x = gpu().topk_resident(*gd, k, desc), y = cpu().topk_resident(*cd, k, desc);
            EXPECT_EQ(x.rows, y.rows) << what;
            ASSERT_EQ(x.values_f64.size(), y.values_f64.size()) << what;
            // Compared as bits, because NaN is unequal to itself and 0.0 equals -0.0 under the
            // plain comparison. The size is asserted first so that the index stays inside both
            // vectors.
            for (size_t i = 0; i < x.values_f64.size(); ++i)
                EXPECT_EQ(std::bit_cast<u64>(x.values_f64[i]), std::bit_cast<u64>(y.values_f64[i])) << what;
        }
}

} // namespace
} // namespace metal_test
