// The CPU backend's equi-joins. The build side is the key column searched,
// the probe side the one walked row by row.

#include <algorithm>
#include <bit>
#include <chrono>

#include "core/stopwatch.hpp"
#include <cmath>
#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/cpu_lane.hpp"
#include "backends/cpu/parallel_chunks.hpp"

namespace tavix {

namespace {

using Clock = SteadyClock;

// Materialisation and index joins hold row numbers in 32 bits.
constexpr u64 kMaxJoinSideRows = 4'294'967'294;

// Sums the payload over a join without building the joined rows: each probe row enters once,
// multiplied by the weight join_weight gives its match count. Chunks fill their own Partial and
// these are added up afterwards, so workers share no running total. add(sum, w, i) must fold in
// payload row i taken w times; with f64 the rounding can depend on where the chunks split.
template <class Payload, class Add>
JoinAggResult join_sum(const std::string& name, const ResidentColumn& probe_keys, const CpuResidentColumn& payload,
                       const ResidentColumn& build_keys, JoinKind kind, Add add) {
    const auto start = Clock::now();
    const CpuResidentColumn& probe = plain_i64(probe_keys);
    const CpuResidentColumn& build = plain_i64(build_keys);
    if (probe.rows() != payload.rows()) throw std::runtime_error(name + ": probe_keys and payload row counts differ");
    JoinAggResult r;
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    // With an empty build side Inner and Semi have nothing to return, so they stop before any
    // probing. Left and Anti go on, because an unmatched probe row still counts for them.
    const bool needs_match = kind == JoinKind::Inner || kind == JoinKind::Semi;
    if (probe.rows() == 0 || (build.rows() == 0 && needs_match)) {
        r.wall_ms = ms_since(start);
        return r;
    }
    // The build side's group index, derived once per build column: a probe
    // key's matches are its group's size.
    std::shared_ptr<const GroupIndex> index;
    if (build.rows() > 0) index = build.group_index(name);
    struct Partial {
        Payload sum{};
        u64 matched = 0;
    };
    const i64* keys = probe.i64_data();
    const i64* sizes = index ? index->rows_per_group().data() : nullptr;
    auto matches = [&](i64 key) -> u64 {
        if (!index) return 0;
        // A key absent from the build side yields kNoGroup, which must be tested before it
        // subscripts sizes.
        const u64 g = index->find(key);
        return g == GroupIndex::kNoGroup ? 0 : static_cast<u64>(sizes[g]);
    };
    auto partials = parallel_chunks<Partial>(probe.rows(), [&](u64 begin, u64 end) {
        Partial p;
        for (u64 i = begin; i < end; ++i) {
            // An Inner probe key with 3 build rows gets weight 3: a payload of 5 adds 15 to the
            // sum and 3 to matched, the same as three joined rows would.
            const u64 w = join_weight(kind, matches(keys[i]));
            if (w == 0) continue;
            p.matched += w;
            p.sum = add(p.sum, w, i);
        }
        return p;
    });
    Payload sum{};
    u64 matched = 0;
    for (const Partial& p : partials) {
        sum = sum + p.sum; // unsigned for integers: wraps
        matched += p.matched;
    }
    r.matched = static_cast<i64>(matched);
    if constexpr (std::is_same_v<Payload, f64>) r.sum_f64 = sum;
    else r.sum_i64 = static_cast<i64>(sum);
    r.wall_ms = ms_since(start);
    return r;
}

} // namespace

// Runs join_sum on u64 words, where overflow wraps instead of being undefined as in signed
// arithmetic. A payload of -2 with weight 3 is 3 * (2^64 - 2), which wraps to 2^64 - 6 and is cast
// back to -6.
JoinAggResult CpuAggregator::join_sum_resident_i64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                                   const ResidentColumn& build_keys, JoinKind kind) {
    const CpuResidentColumn& p = plain_i64(payload);
    const u64* values = p.words();
    return join_sum<u64>("join_sum_resident_i64", probe_keys, p, build_keys, kind,
                         [values](u64 sum, u64 w, u64 row) { return sum + w * values[row]; });
}

// Reads the payload words as doubles by bit pattern and folds them in with fma, which rounds once
// per row instead of after the product and again after the addition.
JoinAggResult CpuAggregator::join_sum_resident_f64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                                   const ResidentColumn& build_keys, JoinKind kind) {
    const CpuResidentColumn& p = check_f64(payload);
    const u64* values = p.words();
    return join_sum<f64>("join_sum_resident_f64", probe_keys, p, build_keys, kind, [values](f64 sum, u64 w, u64 row) {
        return std::fma(static_cast<f64>(w), std::bit_cast<f64>(values[row]), sum);
    });
}

// Lists the joined row pairs in two passes: the first counts the output rows of each probe chunk,
// the second lets each chunk write its own slice of the presized result. Pairs come out in probe
// order, with the build rows of one probe row ascending.
JoinRowsResult CpuAggregator::join_rows_resident(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                                 JoinKind kind, u64 max_rows) {
    const auto start = Clock::now();
    const CpuResidentColumn& probe = plain_i64(probe_keys);
    const CpuResidentColumn& build = plain_i64(build_keys);
    JoinRowsResult r;
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    if (probe.rows() == 0) {
        r.wall_ms = ms_since(start);
        return r;
    }
    // A probe key's matches are its group's rows in the build column's index
    // (ascending), derived once per build column.
    std::shared_ptr<const GroupIndex> index;
    std::shared_ptr<const CpuResidentColumn::GroupRows> listed;
    if (build.rows() > 0) {
        index = build.group_index("join_rows_resident");
        listed = build.group_rows("join_rows_resident");
    }
    const i64* keys = probe.i64_data();
    // With an empty build side both index and listed are null; answering kNoGroup here keeps
    // matches and the write loop from touching listed.
    auto group_of = [&](u64 i) { return index ? index->find(keys[i]) : GroupIndex::kNoGroup; };
    auto matches = [&](u64 g) {
        return g == GroupIndex::kNoGroup ? u64{0} : listed->offsets[g + 1] - listed->offsets[g];
    };
    // Output rows per probe chunk, then each chunk writes from its offset.
    const std::vector<ChunkRange> plan = fan_out_plan(probe.rows(), host_threads());
    std::vector<u64> chunk_rows(plan.size() + 1, 0);
    parallel_tasks(plan.size(), [&](u64 c) {
        u64 total = 0;
        for (u64 i = plan[c].begin; i < plan[c].end; ++i) total += join_weight(kind, matches(group_of(i)));
        chunk_rows[c + 1] = total;
    });
    // Turns counts into start offsets. Counts of 3, 0 and 4 change {0, 3, 0, 4} into {0, 3, 3, 7}:
    // chunk 2 writes from row 3 and the total is 7.
    for (size_t c = 0; c < plan.size(); ++c) chunk_rows[c + 1] += chunk_rows[c];
    const u64 total = chunk_rows[plan.size()];
    // Checked before the vectors are sized, so an oversized result fails without its memory being
    // allocated.
    if (total > max_rows)
        throw std::runtime_error("join_rows_resident: result has " + std::to_string(total) +
                                 " rows, above the cap of " + std::to_string(max_rows) +
                                 " (raise TAVIX_JOIN_ROWS_MAX_M if intentional)");
    r.probe_rows.resize(total);
    r.build_rows.resize(total);
    parallel_tasks(plan.size(), [&](u64 c) {
        // The rows written below must number exactly what join_weight counted above; one more
        // would run into the next chunk's slice.
        u64 at = chunk_rows[c];
        for (u64 i = plan[c].begin; i < plan[c].end; ++i) {
            const u64 g = group_of(i);
            const u64 m = matches(g);
            // These cases write a single row with -1 as the build row. Semi does so even though
            // matches exist, so a key with 3 build rows still appears once.
            const bool one_unpaired = (kind == JoinKind::Semi && m > 0) || (kind == JoinKind::Anti && m == 0) ||
                                      (kind == JoinKind::Left && m == 0);
            if (one_unpaired) {
                r.probe_rows[at] = static_cast<i64>(i);
                r.build_rows[at++] = -1;
            } else if (m > 0 && (kind == JoinKind::Inner || kind == JoinKind::Left)) {
                for (u64 k = listed->offsets[g]; k < listed->offsets[g + 1]; ++k) {
                    r.probe_rows[at] = static_cast<i64>(i);
                    r.build_rows[at++] = static_cast<i64>(listed->rows[k]);
                }
            }
        }
    });
    r.wall_ms = ms_since(start);
    return r;
}

namespace {

// The matched rows of a unique-key hash join, in output order: rows whose key
// lane is non-NULL first, then those whose key lane is NULL, each in probe order.
struct JoinMatch {
    std::vector<u32> probe; // logical probe rows
    std::vector<u32> build;
    u64 null_key_rows = 0;
};

// Pairs each probe row whose key is non-NULL and found with its one build row, and throws if the
// build side repeats a key. The pairs hold rows of build.column itself, so build has to be bound
// without an index, as both callers do. Sides must already be within kMaxJoinSideRows, since row
// numbers are cut to 32 bits.
JoinMatch match_unique(const Lane& probe, const Lane& build, const Lane& key_lane, bool key_on_build,
                       const std::string& name) {
    // The build column's group index, derived once per column: a key with
    // more than one non-NULL row is a duplicate.
    std::shared_ptr<const GroupIndex> index;
    std::shared_ptr<const CpuResidentColumn::GroupRows> listed;
    if (build.rows > 0) {
        index = build.column->group_index(name);
        const std::vector<i64>& sizes = index->rows_per_group();
        // Checks the whole build side before probing, so a repeated key fails the join even if no
        // probe row asks for it.
        for (u64 g = 0; g < index->keys().size(); ++g)
            if (sizes[g] > 1) throw std::runtime_error(name + ": build key not unique");
        listed = build.column->group_rows(name);
    }
    struct Part {
        std::vector<u32> probe, build, null_probe, null_build;
    };
    // An empty build side leaves index null; probing 0 rows then gives an empty result without
    // reading it.
    auto parts = parallel_chunks<Part>(index ? probe.rows : 0, [&](u64 begin, u64 end) {
        Part p;
        for (u64 i = begin; i < end; ++i) {
            if (!probe.valid(i)) continue;
            const u64 g = index->find(static_cast<i64>(probe.word(i)));
            if (g == GroupIndex::kNoGroup) continue;
            const u32 b = static_cast<u32>(listed->rows[listed->offsets[g]]);
            const bool key_null = !key_lane.valid(key_on_build ? b : i);
            (key_null ? p.null_probe : p.probe).push_back(static_cast<u32>(i));
            (key_null ? p.null_build : p.build).push_back(b);
        }
        return p;
    });
    JoinMatch m;
    // Two rounds over the parts put the non-NULL pairs of all chunks ahead of the NULL ones. If
    // probe rows 0, 1 and 2 match and row 1 has a NULL key lane, the order is 0, 2, 1 with
    // null_key_rows 1.
    for (const Part& p : parts) {
        m.probe.insert(m.probe.end(), p.probe.begin(), p.probe.end());
        m.build.insert(m.build.end(), p.build.begin(), p.build.end());
    }
    for (const Part& p : parts) {
        m.probe.insert(m.probe.end(), p.null_probe.begin(), p.null_probe.end());
        m.build.insert(m.build.end(), p.null_build.begin(), p.null_build.end());
        m.null_key_rows += p.null_probe.size();
    }
    return m;
}

// Builds a new column whose row k is the lane's logical row rows[k]. Entries must lie below
// lane.rows; the callers ensure it by comparing lane lengths with the join sides.
std::unique_ptr<ResidentColumn> gather(const Lane& lane, const std::vector<u32>& rows) {
    WordVector values(rows.size(), 0);
    WordVector validity(bitmap_words(rows.size()), ~u64{0});
    u64 nulls = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (lane.valid(rows[k])) {
            values[k] = lane.word(rows[k]);
        } else {
            validity[k >> 6] &= ~(u64{1} << (k & 63));
            ++nulls;
        }
    }
    // An empty bitmap with a count of 0 stands for a column without NULLs, the same form
    // row_numbers uses.
    if (nulls == 0) validity.clear();
    return std::make_unique<CpuResidentColumn>(std::move(values), std::move(validity), nulls, lane.column->dtype());
}

std::unique_ptr<ResidentColumn> row_numbers(const std::vector<u32>& rows) {
    WordVector values(rows.begin(), rows.end());
    return std::make_unique<CpuResidentColumn>(std::move(values), WordVector{}, 0, Dtype::I64);
}

} // namespace

// Joins on a unique build key and gathers the output lanes. lanes[0] doubles as the key lane whose
// NULLs decide the output order. Validation comes first, then one match_unique call, and each lane
// is gathered from that same match, so row k of the output columns belongs to one pair.
JoinMaterializeResult CpuAggregator::join_materialize(const ResidentColumn& probe_keys,
                                                      const ResidentColumn& build_keys, const JoinLane* lanes,
                                                      u64 n_lanes) {
    const std::string name = "join_materialize";
    const auto start = Clock::now();
    const CpuResidentColumn& probe = check_i64_nullable(probe_keys);
    const CpuResidentColumn& build = check_i64_nullable(build_keys);
    if (lanes == nullptr || n_lanes == 0) throw std::runtime_error(name + ": no output lanes");
    std::vector<Lane> bound;
    for (u64 i = 0; i < n_lanes; ++i) {
        if (lanes[i].column == nullptr) throw std::runtime_error(name + ": output lane without a column");
        bound.push_back(bind_lane(*lanes[i].column, nullptr, name, "an output lane"));
        // The lane is later read at matched rows of its side, so a shorter column would be read
        // past its end.
        const u64 side = lanes[i].build_side == 1 ? build.rows() : probe.rows();
        if (bound.back().rows != side)
            throw std::runtime_error(name + ": lane " + std::to_string(i) + " row count differs from its side of the join");
    }
    if (lanes[0].column->dtype() != Dtype::I64) throw std::runtime_error(name + ": the key lane must be I64");
    if (probe.rows() > kMaxJoinSideRows || build.rows() > kMaxJoinSideRows)
        throw std::runtime_error(name + ": > 2^32-2 rows unsupported");

    const Lane probe_lane = bind_lane(probe, nullptr, name, "probe keys");
    const Lane build_lane = bind_lane(build, nullptr, name, "build keys");
    const JoinMatch m = match_unique(probe_lane, build_lane, bound[0], lanes[0].build_side == 1, name);

    JoinMaterializeResult r;
    for (u64 i = 0; i < n_lanes; ++i) r.columns.push_back(gather(bound[i], lanes[i].build_side == 1 ? m.build : m.probe));
    r.rows_probe = probe.rows();
    r.rows_build = build.rows();
    r.rows_out = m.probe.size();
    r.null_key_rows = m.null_key_rows;
    r.wall_ms = ms_since(start);
    return r;
}

// Works like join_materialize but also returns the matched row numbers of both sides as columns,
// takes the key lane apart from the output lanes, and lets all but the build key be read through
// an index. With probe_index set, probe row numbers are positions in that index. n_lanes may be 0,
// which yields just the two row-number columns.
Aggregator::JoinIndexResult CpuAggregator::join_index(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                                      const JoinLane& key_lane, const JoinLane* lanes, u64 n_lanes,
                                                      const ResidentColumn* probe_index) {
    const std::string name = "join_index";
    const auto start = Clock::now();
    const Lane probe = bind_lane(probe_keys, probe_index, name, "the probe key");
    const Lane build = bind_lane(build_keys, nullptr, name, "the build key");
    if (key_lane.column == nullptr) throw std::runtime_error(name + ": no key lane");
    if (key_lane.column->dtype() != Dtype::I64) throw std::runtime_error(name + ": the key lane must be I64");
    const Lane key = bind_lane(*key_lane.column, key_lane.index, name, "the key lane");
    const bool key_on_build = key_lane.build_side == 1;
    if (!key_on_build && key.rows != probe.rows)
        throw std::runtime_error(name + ": the key lane's row count differs from the probe side");
    // Read at build rows, so it must cover them.
    if (key_on_build && key.rows != build.rows)
        throw std::runtime_error(name + ": the key lane's row count differs from the build side");
    if (probe.rows > kMaxJoinSideRows || build.rows > kMaxJoinSideRows)
        throw std::runtime_error(name + ": > 2^32-2 rows unsupported");
    std::vector<Lane> bound;
    for (u64 i = 0; i < n_lanes; ++i) {
        if (lanes[i].column == nullptr) throw std::runtime_error(name + ": output lane without a column");
        bound.push_back(bind_lane(*lanes[i].column, lanes[i].index, name, "an output lane"));
        const u64 side = lanes[i].build_side == 1 ? build.rows : probe.rows;
        if (bound.back().rows != side)
            throw std::runtime_error(name + ": lane " + std::to_string(i) + " row count differs from its side of the join");
    }

    const JoinMatch m = match_unique(probe, build, key, key_on_build, name);
    JoinIndexResult r;
    r.probe_index = row_numbers(m.probe);
    r.build_index = row_numbers(m.build);
    for (u64 i = 0; i < n_lanes; ++i) r.columns.push_back(gather(bound[i], lanes[i].build_side == 1 ? m.build : m.probe));
    r.rows_probe = probe.rows;
    r.rows_build = build.rows;
    r.rows_out = m.probe.size();
    r.null_key_rows = m.null_key_rows;
    // True when the match kept each probe row in its place: for 3 probe rows, {0, 1, 2} passes
    // while {0, 2, 1}, reordered by a NULL key lane, does not. An empty probe side also counts as
    // identity.
    r.probe_identity = r.rows_out == probe.rows;
    for (u64 k = 0; r.probe_identity && k < m.probe.size(); ++k) r.probe_identity = m.probe[k] == k;
    r.wall_ms = ms_since(start);
    return r;
}

} // namespace tavix
