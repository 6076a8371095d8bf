/*
 * Supplies the base-class bodies of the slots an engine may leave alone. A few do real work by
 * calling other virtual slots, so an engine that overrides the inner slot gains the outer one as
 * well: the indexed multi-payload group-by falls to the masked multi-payload one, that to the
 * masked single-payload one, and that, without predicates, to the plain exact group-by. The other
 * bodies throw through one shared helper or answer a query with false or 0.
 */
#include "core/aggregator.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/multi_payload.hpp"

namespace tavix {

// Declared [[noreturn]] in the header, which is why the callers below end with this call and have
// no return statement. It must keep throwing, because returning from it would be undefined
// behaviour.
void throw_not_implemented(const std::string& operation) {
    throw std::runtime_error(operation + ": not implemented on this backend");
}

// Splits interleaved rows into a key vector and a value vector, with all spans laid end to end,
// and uploads both through the engine's own upload slots. The rows {7, 70, 8, 80} become keys {7,
// 8} and values {70, 80}.
Aggregator::ResidentPair Aggregator::upload_pair_interleaved(const KvSpan* spans, u64 n_spans,
                                                             Dtype val_type) {
    u64 total = 0;
    // A null span array counts as no spans whatever n_spans says, here and in the copy loop, so
    // both passes agree on total and the writes stay in bounds.
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) total += spans[s].rows;
    std::vector<i64> keys(total, 0);
    std::vector<i64> vals(total, 0);
    // Write position across all spans, not reset for each: a span of 3 rows followed by one of 2
    // fills 0 to 2, then 3 and 4.
    u64 at = 0;
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) {
        const KvSpan& span = spans[s];
        for (u64 j = 0; j < span.rows; ++j, ++at) {
            keys[at] = span.pairs[2 * j];
            vals[at] = span.pairs[2 * j + 1];
        }
    }
    ResidentPair pair;
    // Values go first: a backend that runs out of room fails before the keys are placed.
    if (val_type != Dtype::I64) {
        // The value words already hold the bit patterns of doubles, so they are copied byte for
        // byte; a numeric cast would give different numbers. Every type other than I64 takes this
        // branch.
        std::vector<f64> doubles(total);
        // memcpy must not get a null pointer even for zero bytes, and data() of an empty vector
        // may be null.
        if (total != 0) std::memcpy(doubles.data(), vals.data(), total * sizeof(f64));
        pair.vals = upload_f64(doubles.data(), total);
    } else {
        pair.vals = upload_i64(vals.data(), total);
    }
    pair.keys = upload_i64(keys.data(), total);
    return pair;
}

JoinAggResult Aggregator::join_sum_resident_i64(const ResidentColumn&, const ResidentColumn&,
                                                const ResidentColumn&, JoinKind) {
    throw_not_implemented("join_sum_resident_i64");
}

JoinAggResult Aggregator::join_sum_resident_f64(const ResidentColumn&, const ResidentColumn&,
                                                const ResidentColumn&, JoinKind) {
    throw_not_implemented("join_sum_resident_f64");
}

JoinRowsResult Aggregator::join_rows_resident(const ResidentColumn&, const ResidentColumn&,
                                              JoinKind, u64) {
    throw_not_implemented("join_rows_resident");
}

GroupByResidentResult Aggregator::groupby_sum_resident_i64(const ResidentColumn&,
                                                           const ResidentColumn&, u64,
                                                           const GroupByFilter&) {
    throw_not_implemented("groupby_sum_resident_i64");
}

GroupByResidentResult Aggregator::groupby_sum_resident_f64(const ResidentColumn&,
                                                           const ResidentColumn&, u64,
                                                           const GroupByFilter&) {
    throw_not_implemented("groupby_sum_resident_f64");
}

GroupByResidentResult Aggregator::groupby_count_resident(const ResidentColumn&, u64,
                                                         const GroupByFilter&) {
    throw_not_implemented("groupby_count_resident");
}

Aggregator::ResidentPair Aggregator::upload_pair_exact(const KvSpan*, u64, Dtype) {
    throw_not_implemented("upload_pair_exact");
}

GroupByResidentResult Aggregator::groupby_exact_resident(const ResidentColumn&,
                                                         const ResidentColumn*, u64,
                                                         const GroupByFilter&) {
    throw_not_implemented("groupby_exact_resident");
}

std::vector<Aggregator::ColumnPtr> Aggregator::upload_rows_exact(const RowSpan*, u64,
                                                                 const Dtype*, u64) {
    throw_not_implemented("upload_rows_exact");
}

GroupByResidentResult Aggregator::groupby_exact_masked_resident(
    const ResidentColumn& keys, const ResidentColumn* vals, const Predicate*, u64 n_preds,
    u64 max_groups, const GroupByFilter& filter) {
    // With nothing to mask this is the plain exact group-by, so an engine that overrides only that
    // slot still serves the call.
    if (n_preds == 0) return groupby_exact_resident(keys, vals, max_groups, filter);
    throw_not_implemented("groupby_exact_masked_resident");
}

bool Aggregator::exact_supported() const { return false; }

std::vector<GroupByResidentResult> Aggregator::groupby_exact_masked_multi(
    const ResidentColumn& keys, const MultiPayload* payloads, u64 n_payloads,
    u64 filter_payload, const Predicate* preds, u64 n_preds, u64 max_groups,
    const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi";
    // Comes before any pass, because the passes hand on payload.column alone and an index vector
    // on a payload would be lost.
    reject_index_vectors(name, payloads, n_payloads, preds, n_preds);
    return run_multi_payload(name, payloads, n_payloads, filter_payload, filter,
                             [&](const MultiPayload& payload, const GroupByFilter& pass_filter) {
                                 // The pass takes the filter that run_multi_payload hands it, not
                                 // the outer one, which went to the driver together with
                                 // filter_payload.
                                 return groupby_exact_masked_resident(keys, payload.column, preds, n_preds,
                                                                      max_groups, pass_filter);
                             });
}

GlobalAggResult Aggregator::aggregate_exact_masked(const MultiPayload*, u64, const Predicate*,
                                                   u64) {
    throw_not_implemented("aggregate_exact_masked");
}

bool Aggregator::global_supported() const { return false; }

bool Aggregator::narrow_lanes() const { return false; }

JoinMaterializeResult Aggregator::join_materialize(const ResidentColumn&, const ResidentColumn&,
                                                   const JoinLane*, u64) {
    throw_not_implemented("join_materialize");
}

bool Aggregator::join_supported() const { return false; }

Aggregator::JoinIndexResult Aggregator::join_index(const ResidentColumn&, const ResidentColumn&,
                                                   const JoinLane&, const JoinLane*, u64,
                                                   const ResidentColumn*) {
    throw_not_implemented("join_index");
}

bool Aggregator::indexed_supported() const { return false; }

std::vector<GroupByResidentResult> Aggregator::groupby_exact_masked_multi_indexed(
    const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads, u64 filter_payload,
    const Predicate* preds, u64 n_preds, u64 max_groups, const GroupByFilter& filter) {
    const std::string name = "groupby_exact_masked_multi_indexed";
    // The forwarding call at the end dereferences keys.column, so a null has to stop here.
    if (keys.column == nullptr) throw std::runtime_error(name + ": no key column");
    // A single index vector, on the keys, a payload or a predicate, is enough to refuse the call.
    bool indexed = keys.index != nullptr;
    for (u64 k = 0; payloads != nullptr && k < n_payloads; ++k)
        indexed = indexed || payloads[k].index != nullptr;
    for (u64 i = 0; preds != nullptr && i < n_preds; ++i)
        indexed = indexed || preds[i].index != nullptr;
    if (indexed)
        throw std::runtime_error(name + ": indexed lanes are not implemented on this backend");
    // Goes through the virtual slot, so an engine's own masked multi-payload version runs if it
    // has one.
    return groupby_exact_masked_multi(*keys.column, payloads, n_payloads, filter_payload, preds,
                                      n_preds, max_groups, filter);
}

u64 Aggregator::device_memory_bytes() const { return 0; }

TopKResult Aggregator::topk_resident(const ResidentColumn&, u64, bool) {
    throw_not_implemented("topk_resident");
}

} // namespace tavix
