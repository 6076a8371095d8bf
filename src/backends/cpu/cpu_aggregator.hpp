#pragma once
// The reference backend: every operation on the host, no device and no state,
// so any number of calls may run at once.

#include <string>

#include "core/aggregator.hpp"
#include "backends/cpu/cpu_resident_column.hpp"

namespace tavix {

enum class ReduceKind : u8 { Sum = 0, Min = 1, Max = 2 };

// Wrapping sum, signed min or signed max with the thread fan-out. Zero rows
// give 0 for every kind (callers read `rows` to return NULL).
AggResult run_i64(const i64* data, u64 n, ReduceKind kind);
// Strict left-to-right double sum inside each chunk, chunks added in order.
AggResult run_f64_sum(const f64* data, u64 n);
// Sum, min and max in one pass on the calling thread.
AggAllResult run_agg_all_i64(const i64* data, u64 n);

// The column as a CPU column of dtype I64; NULL rows are accepted, each
// caller decides whether to refuse them.
const CpuResidentColumn& check_i64_nullable(const ResidentColumn& column);
const CpuResidentColumn& check_f64(const ResidentColumn& column);
// Refuses a column that carries NULL rows on a path that cannot represent them.
void refuse_null_rows(const ResidentColumn& column);
// A BIGINT column without NULL rows, as the plain paths need.
const CpuResidentColumn& plain_i64(const ResidentColumn& column);

// The exact group-by every exact slot of the CPU backend runs: NULL keys form
// one last group, NULL values are skipped, predicates filter rows, and the key,
// value and predicate lanes may read through row indexes.
GroupByResidentResult exact_impl_indexed(const IndexedColumn& keys, const ResidentColumn* vals,
                                         const ResidentColumn* vals_index, const Predicate* preds, u64 n_preds,
                                         u64 max_groups, const GroupByFilter& filter, const std::string& name);

class CpuAggregator final : public Aggregator {
public:
    Backend backend() const override { return Backend::CPU; }
    std::string device_name() const override { return "CPU (scalar)"; }

    AggResult sum_i64(const i64* data, u64 n) override;
    AggResult min_i64(const i64* data, u64 n) override;
    AggResult max_i64(const i64* data, u64 n) override;
    AggResult sum_f64(const f64* data, u64 n) override;
    ColumnPtr upload_i64(const i64* data, u64 n) override;
    ColumnPtr upload_f64(const f64* data, u64 n) override;
    AggResult sum_resident_i64(const ResidentColumn& column) override;
    AggResult min_resident_i64(const ResidentColumn& column) override;
    AggResult max_resident_i64(const ResidentColumn& column) override;
    AggResult sum_resident_f64(const ResidentColumn& column) override;
    AggAllResult agg_all_i64(const i64* data, u64 n) override;
    // The columns the generic algorithm builds, written once, without staging copies.
    ResidentPair upload_pair_interleaved(const KvSpan* spans, u64 n_spans, Dtype val_type) override;
    AggAllResult agg_all_resident_i64(const ResidentColumn& column) override;

    // Grouped aggregation (sort-based) and the exact uploads.
    GroupByResidentResult groupby_sum_resident_i64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                   u64 max_groups, const GroupByFilter& filter) override;
    GroupByResidentResult groupby_sum_resident_f64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                   u64 max_groups, const GroupByFilter& filter) override;
    GroupByResidentResult groupby_count_resident(const ResidentColumn& keys, u64 max_groups,
                                                 const GroupByFilter& filter) override;
    ResidentPair upload_pair_exact(const KvSpan* spans, u64 n_spans, Dtype val_type) override;
    GroupByResidentResult groupby_exact_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                 u64 max_groups, const GroupByFilter& filter) override;
    std::vector<ColumnPtr> upload_rows_exact(const RowSpan* spans, u64 n_spans, const Dtype* lane_types,
                                             u64 n_lanes) override;
    GroupByResidentResult groupby_exact_masked_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                        const Predicate* preds, u64 n_preds, u64 max_groups,
                                                        const GroupByFilter& filter) override;
    GlobalAggResult aggregate_exact_masked(const MultiPayload* payloads, u64 n_payloads, const Predicate* preds,
                                           u64 n_preds) override;
    // Every payload in one pass over the keys (not a pass each).
    std::vector<GroupByResidentResult> groupby_exact_masked_multi(const ResidentColumn& keys,
                                                                  const MultiPayload* payloads, u64 n_payloads,
                                                                  u64 filter_payload, const Predicate* preds,
                                                                  u64 n_preds, u64 max_groups,
                                                                  const GroupByFilter& filter) override;
    std::vector<GroupByResidentResult> groupby_exact_masked_multi_indexed(
        const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
        const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) override;

    // Joins of two resident key columns and top-k.
    JoinAggResult join_sum_resident_i64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override;
    JoinAggResult join_sum_resident_f64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override;
    JoinRowsResult join_rows_resident(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                      JoinKind kind, u64 max_rows) override;
    JoinMaterializeResult join_materialize(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                           const JoinLane* lanes, u64 n_lanes) override;
    JoinIndexResult join_index(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                               const JoinLane& key_lane, const JoinLane* lanes, u64 n_lanes,
                               const ResidentColumn* probe_index) override;
    TopKResult topk_resident(const ResidentColumn& column, u64 k, bool desc) override;

    bool exact_supported() const override { return true; }
    bool global_supported() const override { return true; }
    bool join_supported() const override { return true; }
    bool indexed_supported() const override { return true; }
};

} // namespace tavix
