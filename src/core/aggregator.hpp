/*
 * Declares the interface through which an aggregation engine is called: raw arrays go in directly,
 * or are first uploaded to resident columns that later calls take by reference and combine. The
 * pure virtual methods are the minimum an engine must provide; the rest have base bodies, and the
 * bool queries let a caller ask before it calls something that would throw. The spans describe
 * input owned by the caller, while the result structs own the columns they carry. The class has no
 * data members of its own, so the base bodies pass nothing from one call to the next.
 */
#pragma once
// The backend interface. Slot order is fixed; a slot a backend does not
// override either runs the generic algorithm of the base class or reports
// "<operation>: not implemented on this backend".

#include <memory>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/resident_column.hpp"
#include "core/results.hpp"

namespace tavix {

// The number after each virtual method is its place in the table of virtual functions. A new
// method belongs at the end: one put in the middle would shift all that follow for code already
// built against this header.
class Aggregator {
public:
    // One contiguous run of interleaved key/value rows.
    struct KvSpan {
        // Points into the caller's memory; row j has its key at 2*j and its value at 2*j + 1. A
        // double is stored by its bit pattern in the i64 word.
        const i64* pairs = nullptr; // rows x 2 words: key, value
        u64 rows = 0;
        const u64* key_valid = nullptr;
        const u64* val_valid = nullptr;
    };

    // Sentinel for RowSpan::dest: right after the end of the previous span.
    static constexpr u64 kAppend = ~u64{0};

    // One run of row-major multi-lane rows: row r lane l at r*lanes + l.
    struct RowSpan {
        // With lanes = 3, lane 1 of row 2 is word 2*3 + 1 = 7.
        const i64* data = nullptr;
        u64 rows = 0;
        u64 lanes = 0;
        const u64* const* valid = nullptr; // `lanes` bitmaps, each possibly null; null = all valid
        u64 dest = kAppend;
        // Lets a span start inside a bitmap without shifting the bits: with an offset of 5, row 3
        // of the span is bit 8.
        u64 valid_offset = 0; // bit index of this span's first row in each lane bitmap
    };

    // Owns both columns, so it can be moved but not copied. If the second upload throws, the
    // column already placed is released with the pair.
    struct ResidentPair {
        std::unique_ptr<ResidentColumn> keys;
        std::unique_ptr<ResidentColumn> vals;
    };

    // Move-only, since it owns every column in it. Pointers start null and numbers at 0, so an
    // engine has to set each part it produces.
    struct JoinIndexResult {
        std::unique_ptr<ResidentColumn> probe_index;
        std::unique_ptr<ResidentColumn> build_index;
        std::vector<std::unique_ptr<ResidentColumn>> columns;
        u64 rows_probe = 0, rows_build = 0, rows_out = 0, null_key_rows = 0;
        bool probe_identity = false;
        double wall_ms = 0, kernel_ms = 0;
    };

    using ColumnPtr = std::unique_ptr<ResidentColumn>;

    // Has to be written out: declaring the copy constructor, even as deleted, removes the implicit
    // default constructor that derived engines need.
    Aggregator() = default;
    // With copying deleted and no move declared, an engine cannot be moved either; pass it by
    // pointer or reference.
    Aggregator(const Aggregator&) = delete;
    Aggregator& operator=(const Aggregator&) = delete;

    // Virtual because the factories return engines as std::unique_ptr<Aggregator>, which deletes
    // them through the base type. It takes two slots in the Itanium C++ ABI, for the complete and
    // the deleting destructor, so backend() is slot 2.
    virtual ~Aggregator() = default;                                              // 0-1
    virtual Backend backend() const = 0;                                          // 2
    virtual std::string device_name() const = 0;                                  // 3
    virtual AggResult sum_i64(const i64* data, u64 n) = 0;                        // 4
    virtual AggResult min_i64(const i64* data, u64 n) = 0;                        // 5
    virtual AggResult max_i64(const i64* data, u64 n) = 0;                        // 6
    virtual AggResult sum_f64(const f64* data, u64 n) = 0;                        // 7
    // Must accept n = 0 with a null data pointer: the base upload_pair_interleaved passes the
    // data() of an empty vector when there are no rows.
    virtual ColumnPtr upload_i64(const i64* data, u64 n) = 0;                     // 8
    virtual ColumnPtr upload_f64(const f64* data, u64 n) = 0;                     // 9
    virtual AggResult sum_resident_i64(const ResidentColumn& column) = 0;         // 10
    virtual AggResult min_resident_i64(const ResidentColumn& column) = 0;         // 11
    virtual AggResult max_resident_i64(const ResidentColumn& column) = 0;         // 12
    virtual AggResult sum_resident_f64(const ResidentColumn& column) = 0;         // 13
    // Not pure, because the base version is built on slots 8 and 9. It treats null spans as no
    // rows.
    virtual ResidentPair upload_pair_interleaved(const KvSpan* spans, u64 n_spans,
                                                 Dtype val_type);                 // 14
    virtual AggAllResult agg_all_i64(const i64* data, u64 n) = 0;                 // 15
    virtual AggAllResult agg_all_resident_i64(const ResidentColumn& column) = 0;  // 16
    // Slots 17 to 22 throw in the base class, so an engine without them can still be created and
    // used for the rest.
    virtual JoinAggResult join_sum_resident_i64(const ResidentColumn& probe_keys,
                                                const ResidentColumn& payload,
                                                const ResidentColumn& build_keys,
                                                JoinKind kind);                   // 17
    virtual JoinAggResult join_sum_resident_f64(const ResidentColumn& probe_keys,
                                                const ResidentColumn& payload,
                                                const ResidentColumn& build_keys,
                                                JoinKind kind);                   // 18
    virtual JoinRowsResult join_rows_resident(const ResidentColumn& probe_keys,
                                              const ResidentColumn& build_keys,
                                              JoinKind kind, u64 max_rows);       // 19
    virtual GroupByResidentResult groupby_sum_resident_i64(const ResidentColumn& keys,
                                                           const ResidentColumn& vals,
                                                           u64 max_groups,
                                                           const GroupByFilter& filter); // 20
    virtual GroupByResidentResult groupby_sum_resident_f64(const ResidentColumn& keys,
                                                           const ResidentColumn& vals,
                                                           u64 max_groups,
                                                           const GroupByFilter& filter); // 21
    virtual GroupByResidentResult groupby_count_resident(const ResidentColumn& keys,
                                                         u64 max_groups,
                                                         const GroupByFilter& filter);   // 22
    // Throws in the base class and does not fall back to slot 14.
    virtual ResidentPair upload_pair_exact(const KvSpan* spans, u64 n_spans,
                                           Dtype val_type);                       // 23
    virtual GroupByResidentResult groupby_exact_resident(const ResidentColumn& keys,
                                                         const ResidentColumn* vals,
                                                         u64 max_groups,
                                                         const GroupByFilter& filter);   // 24
    virtual std::vector<ColumnPtr> upload_rows_exact(const RowSpan* spans, u64 n_spans,
                                                     const Dtype* lane_types,
                                                     u64 n_lanes);                // 25
    // The base version serves only n_preds = 0, by handing the call to slot 24; with a predicate
    // it throws.
    virtual GroupByResidentResult groupby_exact_masked_resident(
        const ResidentColumn& keys, const ResidentColumn* vals, const Predicate* preds,
        u64 n_preds, u64 max_groups, const GroupByFilter& filter);                // 26
    // The base class answers false. An engine that implements what a query like this stands for
    // must override the query in step, or callers that ask first will pass it by.
    virtual bool exact_supported() const;                                         // 27
    // The base version reaches the payloads through slot 26, so an engine that has that slot needs
    // no override to serve this one.
    virtual std::vector<GroupByResidentResult> groupby_exact_masked_multi(
        const ResidentColumn& keys, const MultiPayload* payloads, u64 n_payloads,
        u64 filter_payload, const Predicate* preds, u64 n_preds, u64 max_groups,
        const GroupByFilter& filter);                                             // 28
    virtual GlobalAggResult aggregate_exact_masked(const MultiPayload* payloads,
                                                   u64 n_payloads, const Predicate* preds,
                                                   u64 n_preds);                  // 29
    virtual bool global_supported() const;                                        // 30
    virtual bool narrow_lanes() const;                                            // 31
    virtual JoinMaterializeResult join_materialize(const ResidentColumn& probe_keys,
                                                   const ResidentColumn& build_keys,
                                                   const JoinLane* lanes,
                                                   u64 n_lanes);                  // 32
    virtual bool join_supported() const;                                          // 33
    virtual JoinIndexResult join_index(const ResidentColumn& probe_keys,
                                       const ResidentColumn& build_keys,
                                       const JoinLane& key_lane, const JoinLane* lanes,
                                       u64 n_lanes,
                                       const ResidentColumn* probe_index);        // 34
    virtual bool indexed_supported() const;                                       // 35
    // keys.column must not be null. The base version forwards to slot 28 if there is no index
    // vector and throws if there is one.
    virtual std::vector<GroupByResidentResult> groupby_exact_masked_multi_indexed(
        const IndexedColumn& keys, const MultiPayload* payloads, u64 n_payloads,
        u64 filter_payload, const Predicate* preds, u64 n_preds, u64 max_groups,
        const GroupByFilter& filter);                                             // 36
    virtual u64 device_memory_bytes() const;                                      // 37
    virtual TopKResult topk_resident(const ResidentColumn& column, u64 k, bool desc); // 38
};

// Thrown by every optional slot a backend lacks.
[[noreturn]] void throw_not_implemented(const std::string& operation);

} // namespace tavix
