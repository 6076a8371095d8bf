// The dispatcher the extension talks to: it owns the CPU engine and, with a
// device, the device engine, and picks one per call by input size and by where
// the resident columns live. Columns it uploads remember their placement.

#include <stdexcept>
#include <utility>

#include "core/diagnostics.hpp"
#include "core/factories.hpp"
#include "core/hybrid_factories.hpp"

namespace tavix {

namespace {

// Routes aggregator calls to a CPU engine or a device engine. An upload yields columns made by one
// engine, which are wrapped together with their row count, type and side; a later resident call
// unwraps them through Placement, which refuses a mix of sides, and lets engine_for pick the
// engine that holds them. Integer sum, min and max over host arrays go by length instead. Both
// choosers store their reason in the shared decision_ before the engine runs. The order matters:
// unwrap every column first, choose the engine next, call it last.
class HybridResidentColumn final : public ResidentColumn {
public:
    // Takes ownership of the engine's column. on_gpu must tell truthfully which engine made it,
    // because engine_for later sends the column to an engine on the strength of this flag alone.
    HybridResidentColumn(std::unique_ptr<ResidentColumn> inner, u64 rows, Dtype dtype, bool on_gpu)
        : inner_(std::move(inner)), rows_(rows), dtype_(dtype), on_gpu_(on_gpu) {}

    // Questions about storage and preparation are forwarded to the wrapped column, while rows and
    // dtype answer from the values fixed at wrapping.
    int backend_tag() const override { return inner_->backend_tag(); }
    Dtype dtype() const override { return dtype_; }
    u64 rows() const override { return rows_; }
    void prepare() override { inner_->prepare(); }
    bool prepared() const override { return inner_->prepared(); }
    u64 resident_bytes() const override { return inner_->resident_bytes(); }
    u64 null_count() const override { return inner_->null_count(); }

    // Engines are handed this column, not the wrapper. The reference is good only while the
    // wrapper lives, since the wrapper owns it.
    const ResidentColumn& inner() const { return *inner_; }
    bool on_gpu() const { return on_gpu_; }

private:
    std::unique_ptr<ResidentColumn> inner_;
    u64 rows_;
    Dtype dtype_;
    bool on_gpu_;
};

// Guards the unwrapping: a column uploaded directly through a plain engine fails the cast and
// throws here, before an engine can receive a column whose side is unknown.
const HybridResidentColumn& hybrid(const ResidentColumn& column) {
    const auto* h = dynamic_cast<const HybridResidentColumn*>(&column);
    if (h == nullptr) throw std::runtime_error("ResidentColumn was not produced by HybridAggregator");
    return *h;
}

// Every column the hybrid hands out passes through here, uploads and join output alike; without
// the wrapper, hybrid() would reject it on its next use.
std::unique_ptr<ResidentColumn> wrap(std::unique_ptr<ResidentColumn> inner, u64 rows, Dtype dtype, bool on_gpu) {
    return std::make_unique<HybridResidentColumn>(std::move(inner), rows, dtype, on_gpu);
}

// Mixed sides can arise because plain uploads fall back one at a time: the keys may fit on the
// device while the payload uploaded after them does not.
const char* const kJoinMix =
    "resident join: columns are resident on different backends (one upload fell back to CPU) \u2014 re-upload and retry";
const char* const kGroupMix =
    "resident group by: columns are resident on different backends (one upload fell back to CPU) \u2014 re-upload and "
    "retry";
const char* const kGlobalMix =
    "aggregate_exact_masked: columns are resident on different backends (one upload fell back to CPU) \u2014 re-upload "
    "and retry";

// The columns of one resident call: all must be the hybrid's, all in one place.
class Placement {
public:
    // Keeps the pointer without copying the text, so the message must outlive the object; the
    // callers pass string constants.
    explicit Placement(const char* mixed_message) : mixed_(mixed_message) {}

    // The first column fixes the side and each later one must match it. With a device column first
    // and a host column second, the second call throws, so no engine is chosen for a mixed set.
    // Returns the unwrapped column, ready for the engine.
    const ResidentColumn& add(const ResidentColumn& column) {
        const HybridResidentColumn& h = hybrid(column);
        if (count_++ == 0) on_gpu_ = h.on_gpu();
        else if (h.on_gpu() != on_gpu_) throw std::runtime_error(mixed_);
        return h.inner();
    }
    // For optional columns: null stays null and is not counted, so it neither fixes the side nor
    // conflicts with it.
    const ResidentColumn* add(const ResidentColumn* column) { return column != nullptr ? &add(*column) : nullptr; }
    bool on_gpu() const { return on_gpu_; }

private:
    const char* mixed_;
    u64 count_ = 0;
    // Stays false when no column was added, which leads engine_for to the CPU engine.
    bool on_gpu_ = false;
};

class HybridAggregatorImpl final : public HybridAggregator {
public:
    // gpu_backend_ is read from the member gpu_, not from the parameter, which has been moved from
    // by then. This relies on gpu_ being declared before gpu_backend_, as members are initialised
    // in declaration order.
    HybridAggregatorImpl(std::unique_ptr<Aggregator> cpu, std::unique_ptr<Aggregator> gpu)
        : cpu_(std::move(cpu)), gpu_(std::move(gpu)), gpu_backend_(gpu_ ? gpu_->backend() : Backend::CPU) {}

    // Static, so it can be registered as a plain function. It casts by itself instead of calling
    // hybrid(), because a foreign column should give 0 here and not an exception.
    static u64 lane_width_note(const ResidentColumn& column) {
        const auto* h = dynamic_cast<const HybridResidentColumn*>(&column);
        return h != nullptr ? lane_storage_width(h->inner()) : 0;
    }
    // Like lane_width_note it tolerates foreign columns, here with Unknown. The answer is the side
    // recorded at wrapping; the engines are not asked.
    static ColumnPlacement placement_note(const ResidentColumn& column) {
        const auto* h = dynamic_cast<const HybridResidentColumn*>(&column);
        if (h == nullptr) return ColumnPlacement::Unknown;
        return h->on_gpu() ? ColumnPlacement::Device : ColumnPlacement::Host;
    }

    // Reports CPU even when a device engine is present; gpu_backend() is what tells the device
    // apart.
    Backend backend() const override { return Backend::CPU; }
    Backend gpu_backend() const override { return gpu_backend_; }
    // Returns a reference to the one shared record, which the next recorded call overwrites. Copy
    // it to keep a decision beyond that.
    const DispatchDecision& last_decision() const override { return decision_; }
    std::string device_name() const override {
        return "Hybrid (CPU=" + cpu_->device_name() + ", GPU=" + (gpu_ ? gpu_->device_name() : "<none>") + ")";
    }

    // ---- streaming reductions over host arrays ----
    AggResult sum_i64(const i64* data, u64 n) override { return engine_for_host(n).sum_i64(data, n); }
    AggResult min_i64(const i64* data, u64 n) override { return engine_for_host(n).min_i64(data, n); }
    AggResult max_i64(const i64* data, u64 n) override { return engine_for_host(n).max_i64(data, n); }
    AggResult sum_f64(const f64* data, u64 n) override {
        record(false, DispatchReason::F64_NoGpuDoubles, n, false); // the device kernels have no doubles
        return cpu_->sum_f64(data, n);
    }
    AggAllResult agg_all_i64(const i64* data, u64 n) override { return cpu_->agg_all_i64(data, n); }
    AggAllResult agg_all_resident_i64(const ResidentColumn& column) override {
        return cpu_->agg_all_resident_i64(hybrid(column).inner());
    }

    // ---- uploads ----
    ColumnPtr upload_i64(const i64* data, u64 n) override {
        return plain_upload(n, Dtype::I64, [&](Aggregator& e) { return e.upload_i64(data, n); });
    }
    ColumnPtr upload_f64(const f64* data, u64 n) override {
        return plain_upload(n, Dtype::F64, [&](Aggregator& e) { return e.upload_f64(data, n); });
    }
    // Uploads both lanes in one engine call, so they land on the same side and can be used
    // together in one resident call. A device failure is swallowed and the upload is repeated on
    // the CPU.
    ResidentPair upload_pair_interleaved(const KvSpan* spans, u64 n_spans, Dtype val_type) override {
        u64 rows = 0;
        // Spans of 3 and 5 rows give 8. Null spans count as zero rows here and are still passed on
        // to the engine.
        for (u64 s = 0; spans != nullptr && s < n_spans; ++s) rows += spans[s].rows;
        auto upload = [&](Aggregator& e) { return e.upload_pair_interleaved(spans, n_spans, val_type); };
        ResidentPair pair;
        bool on_gpu = false;
        if (gpu_) {
            try {
                pair = upload(*gpu_);
                // Set only after the device upload has returned; if it throws, the flag stays
                // false and the CPU branch below runs.
                on_gpu = true;
            } catch (const std::exception&) {
            }
        }
        if (!on_gpu) pair = upload(*cpu_);
        pair.keys = wrap(std::move(pair.keys), rows, Dtype::I64, on_gpu);
        pair.vals = wrap(std::move(pair.vals), rows, val_type, on_gpu);
        return pair;
    }
    // Same shape as the interleaved upload but without its fallback: the side is settled before
    // the upload, and a device failure reaches the caller as an exception.
    ResidentPair upload_pair_exact(const KvSpan* spans, u64 n_spans, Dtype val_type) override {
        u64 rows = 0;
        for (u64 s = 0; spans != nullptr && s < n_spans; ++s) rows += spans[s].rows;
        const bool on_gpu = exact_on_gpu();
        ResidentPair pair = exact_upload("upload_pair_exact", on_gpu,
                                         [&](Aggregator& e) { return e.upload_pair_exact(spans, n_spans, val_type); });
        pair.keys = wrap(std::move(pair.keys), rows, Dtype::I64, on_gpu);
        pair.vals = wrap(std::move(pair.vals), rows, val_type, on_gpu);
        return pair;
    }
    std::vector<ColumnPtr> upload_rows_exact(const RowSpan* spans, u64 n_spans, const Dtype* lane_types,
                                             u64 n_lanes) override {
        u64 rows = 0;
        for (u64 s = 0; spans != nullptr && s < n_spans; ++s) rows += spans[s].rows;
        const bool on_gpu = exact_on_gpu();
        std::vector<ColumnPtr> lanes = exact_upload("upload_rows_exact", on_gpu, [&](Aggregator& e) {
            return e.upload_rows_exact(spans, n_spans, lane_types, n_lanes);
        });
        // Each lane gets the full row count and its own type from lane_types. All share one flag,
        // because a single engine call produced them.
        for (size_t l = 0; l < lanes.size(); ++l) lanes[l] = wrap(std::move(lanes[l]), rows, lane_types[l], on_gpu);
        return lanes;
    }

    // ---- resident reductions ----
    AggResult sum_resident_i64(const ResidentColumn& c) override {
        return one_column(c, [](Aggregator& e, const ResidentColumn& in) { return e.sum_resident_i64(in); });
    }
    AggResult min_resident_i64(const ResidentColumn& c) override {
        return one_column(c, [](Aggregator& e, const ResidentColumn& in) { return e.min_resident_i64(in); });
    }
    AggResult max_resident_i64(const ResidentColumn& c) override {
        return one_column(c, [](Aggregator& e, const ResidentColumn& in) { return e.max_resident_i64(in); });
    }
    AggResult sum_resident_f64(const ResidentColumn& c) override {
        return one_column(c, [](Aggregator& e, const ResidentColumn& in) { return e.sum_resident_f64(in); });
    }
    TopKResult topk_resident(const ResidentColumn& column, u64 k, bool desc) override {
        Placement place(kGroupMix);
        const ResidentColumn& in = place.add(column);
        return engine_for(place, column.rows()).topk_resident(in, k, desc);
    }

    // ---- joins ----
    JoinAggResult join_sum_resident_i64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override {
        Placement place(kJoinMix);
        // All three columns go through the same Placement, so a mismatch throws here, before a
        // decision is recorded.
        const ResidentColumn &p = place.add(probe_keys), &v = place.add(payload), &b = place.add(build_keys);
        // Only the probe side's row count goes into the decision; the build side's size has no
        // part in the choice.
        return engine_for(place, probe_keys.rows()).join_sum_resident_i64(p, v, b, kind);
    }
    JoinAggResult join_sum_resident_f64(const ResidentColumn& probe_keys, const ResidentColumn& payload,
                                        const ResidentColumn& build_keys, JoinKind kind) override {
        Placement place(kJoinMix);
        const ResidentColumn &p = place.add(probe_keys), &v = place.add(payload), &b = place.add(build_keys);
        return engine_for(place, probe_keys.rows()).join_sum_resident_f64(p, v, b, kind);
    }
    JoinRowsResult join_rows_resident(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                      JoinKind kind, u64 max_rows) override {
        Placement place(kJoinMix);
        const ResidentColumn &p = place.add(probe_keys), &b = place.add(build_keys);
        return engine_for(place, probe_keys.rows()).join_rows_resident(p, b, kind, max_rows);
    }
    // Unwraps the keys and every output lane, runs the join, then wraps the columns it produced so
    // that they can feed further resident calls.
    JoinMaterializeResult join_materialize(const ResidentColumn& probe_keys, const ResidentColumn& build_keys,
                                           const JoinLane* lanes, u64 n_lanes) override {
        Placement place(kJoinMix);
        const ResidentColumn &p = place.add(probe_keys), &b = place.add(build_keys);
        // A null lanes array gives an empty list, whatever n_lanes says.
        std::vector<JoinLane> inner(lanes != nullptr ? n_lanes : 0);
        for (size_t i = 0; i < inner.size(); ++i) {
            if (lanes[i].column == nullptr) throw std::runtime_error("join_materialize: output lane without a column");
            // Copies the whole lane first, so that fields other than the two pointers reach the
            // engine unchanged.
            inner[i] = lanes[i];
            inner[i].column = &place.add(*lanes[i].column);
            inner[i].index = place.add(lanes[i].index);
        }
        // Chosen only after the loop, since any lane could still reveal a mix of sides.
        Aggregator& engine = engine_for(place, probe_keys.rows());
        JoinMaterializeResult r = engine.join_materialize(p, b, inner.data(), inner.size());
        for (auto& column : r.columns) {
            // Read before the move: inside the wrap call, the pointer might already be emptied
            // when the type is asked for.
            const Dtype dtype = column->dtype();
            // The output lives where the join ran, so its side comes from the engine actually
            // chosen. Its length is rows_out, not the probe row count.
            column = wrap(std::move(column), r.rows_out, dtype, &engine == gpu_.get());
        }
        return r;
    }

    // ---- group-by ----
    GroupByResidentResult groupby_sum_resident_i64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                   u64 max_groups, const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn &k = place.add(keys), &v = place.add(vals);
        return engine_for(place, keys.rows()).groupby_sum_resident_i64(k, v, max_groups, filter);
    }
    GroupByResidentResult groupby_sum_resident_f64(const ResidentColumn& keys, const ResidentColumn& vals,
                                                   u64 max_groups, const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn &k = place.add(keys), &v = place.add(vals);
        return engine_for(place, keys.rows()).groupby_sum_resident_f64(k, v, max_groups, filter);
    }
    GroupByResidentResult groupby_count_resident(const ResidentColumn& keys, u64 max_groups,
                                                 const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn& k = place.add(keys);
        return engine_for(place, keys.rows()).groupby_count_resident(k, max_groups, filter);
    }
    GroupByResidentResult groupby_exact_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                 u64 max_groups, const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn& k = place.add(keys);
        // vals may be null, and then null is passed on to the engine.
        const ResidentColumn* v = place.add(vals);
        return engine_for(place, keys.rows()).groupby_exact_resident(k, v, max_groups, filter);
    }
    GroupByResidentResult groupby_exact_masked_resident(const ResidentColumn& keys, const ResidentColumn* vals,
                                                        const Predicate* preds, u64 n_preds, u64 max_groups,
                                                        const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn& k = place.add(keys);
        const ResidentColumn* v = place.add(vals);
        // Held in a local because the engine receives a raw pointer into it. Predicate columns
        // join the same Placement as the keys, so a filter column on the other side is refused
        // too.
        const std::vector<Predicate> p = inner_predicates(place, preds, n_preds, "resident group by");
        return engine_for(place, keys.rows())
            .groupby_exact_masked_resident(k, v, p.data(), p.size(), max_groups, filter);
    }
    std::vector<GroupByResidentResult> groupby_exact_masked_multi(const ResidentColumn& keys,
                                                                  const MultiPayload* payloads, u64 n_payloads,
                                                                  u64 filter_payload, const Predicate* preds,
                                                                  u64 n_preds, u64 max_groups,
                                                                  const GroupByFilter& filter) override {
        Placement place(kGroupMix);
        const ResidentColumn& k = place.add(keys);
        const std::vector<MultiPayload> p =
            inner_payloads(place, payloads, n_payloads, "groupby_exact_masked_multi");
        const std::vector<Predicate> q = inner_predicates(place, preds, n_preds, "resident group by");
        return engine_for(place, keys.rows())
            .groupby_exact_masked_multi(k, p.data(), p.size(), filter_payload, q.data(), q.size(), max_groups,
                                        filter);
    }
    GlobalAggResult aggregate_exact_masked(const MultiPayload* payloads, u64 n_payloads, const Predicate* preds,
                                           u64 n_preds) override {
        // With neither payloads nor predicates there is no column to take a row count or a side
        // from.
        if (n_payloads == 0 && n_preds == 0)
            throw std::runtime_error("aggregate_exact_masked: neither a payload nor a predicate");
        Placement place(kGlobalMix);
        const std::vector<MultiPayload> p = inner_payloads(place, payloads, n_payloads, "aggregate_exact_masked");
        const std::vector<Predicate> q = inner_predicates(place, preds, n_preds, "aggregate_exact_masked");
        // The row count comes from the first payload, or from the first predicate when only
        // predicates are given. It serves the decision record and does not affect which engine
        // runs.
        const u64 rows = !p.empty() ? p[0].column->rows() : (!q.empty() ? q[0].column->rows() : 0);
        return engine_for(place, rows).aggregate_exact_masked(p.data(), p.size(), q.data(), q.size());
    }

    // ---- capabilities: the device's when there is one ----
    bool exact_supported() const override { return engine().exact_supported(); }
    bool global_supported() const override { return engine().global_supported(); }
    bool narrow_lanes() const override { return engine().narrow_lanes(); }
    bool join_supported() const override { return engine().join_supported(); }
    u64 device_memory_bytes() const override { return engine().device_memory_bytes(); }

private:
    // Used for capability questions only. Unlike engine_for it looks at neither placement nor
    // size, and it records nothing.
    const Aggregator& engine() const { return gpu_ ? *gpu_ : *cpu_; }

    void record(bool on_gpu, DispatchReason reason, u64 rows, bool resident) {
        // Resets the whole record first, so no field survives from the previous call; groups and
        // borderline therefore read 0 after every decision made in this class.
        decision_ = DispatchDecision{};
        decision_.backend = static_cast<u8>(on_gpu ? gpu_backend_ : Backend::CPU);
        decision_.reason = static_cast<u8>(reason);
        decision_.rows = rows;
        decision_.resident = resident ? 1 : 0;
    }

    // Picks by length for data still in host memory. With a device, 50,000 rows are
    // SmallN_CpuWins, 5,000,000 are Cold_BelowGpuBreakeven and also run on the CPU, and
    // 1,000,000,000 is the first length to go to the device.
    Aggregator& engine_for_host(u64 n) {
        if (!gpu_) record(false, DispatchReason::GpuUnavailable, n, false);
        else if (n <= 99'999) record(false, DispatchReason::SmallN_CpuWins, n, false);
        else if (n <= 999'999'999) record(false, DispatchReason::Cold_BelowGpuBreakeven, n, false);
        else {
            record(true, DispatchReason::Cold_AboveGpuBreakeven, n, false);
            return *gpu_;
        }
        return *cpu_;
    }

    // Picks by where the columns live; rows never changes the engine. A device column of 10 rows
    // still runs on the device, because the other engine did not create it. Call it after the last
    // place.add, or a mix could go unnoticed.
    Aggregator& engine_for(const Placement& place, u64 rows, bool one_column_reduction = false) {
        if (!gpu_) {
            record(false, DispatchReason::GpuUnavailable, rows, true);
            return *cpu_;
        }
        if (place.on_gpu()) {
            record(true, DispatchReason::Hot_GpuAlwaysWins, rows, true);
            return *gpu_;
        }
        // Changes the recorded reason only. A host column of 50,000 rows gives SmallN_CpuWins for
        // a sum but Resident_OnCpu for a join; at 100,000 rows both give Resident_OnCpu.
        const bool small = one_column_reduction && rows <= 99'999;
        record(false, small ? DispatchReason::SmallN_CpuWins : DispatchReason::Resident_OnCpu, rows, true);
        return *cpu_;
    }

    // Shared path of the single-column reductions: unwrap, choose, then let fn call the matching
    // method on the chosen engine. It passes true to engine_for, which enables the small-input
    // reason.
    template <class Fn>
    AggResult one_column(const ResidentColumn& column, Fn fn) {
        Placement place(kGroupMix);
        const ResidentColumn& in = place.add(column);
        return fn(engine_for(place, column.rows(), true), in);
    }

    // Tries the device first whatever the size, and repeats the upload on the CPU if that throws.
    // The callback takes the engine as a parameter so that the same upload can run on either one;
    // a failure on the CPU reaches the caller.
    template <class Fn>
    ColumnPtr plain_upload(u64 n, Dtype dtype, Fn upload) {
        if (gpu_) {
            try {
                return wrap(upload(*gpu_), n, dtype, true);
            } catch (const std::exception&) {
                // Fall back to host memory; the placement shows in later decisions.
            }
        }
        return wrap(upload(*cpu_), n, dtype, false);
    }

    // Exact uploads need a device engine that reports narrow lanes. Without that they go straight
    // to the host, with no device attempt and no error.
    bool exact_on_gpu() const { return gpu_ && gpu_->narrow_lanes(); }

    // The return type follows the callback, so one function serves both the pair and the vector of
    // lanes. It returns the engine's columns unwrapped; the caller wraps them with the same on_gpu
    // value it passed in.
    template <class Fn>
    auto exact_upload(const char* operation, bool on_gpu, Fn upload) -> decltype(upload(std::declval<Aggregator&>())) {
        // Outside the try block, so a CPU failure keeps its own message and is not reported as a
        // device refusal.
        if (!on_gpu) return upload(*cpu_);
        try {
            return upload(*gpu_);
        } catch (const std::exception& e) {
            throw std::runtime_error(
                std::string("TAVIX_DEVICE_UPLOAD_REFUSED: ") + operation +
                ": the GPU refused the upload and the set is not placed on the host in its place (a host-resident "
                "exact set would answer from the CPU reference, which is slower than the database) \u2014 free "
                "device memory and upload again: " +
                e.what());
        }
    }

    // Copies the predicates and points the copies at the unwrapped columns, leaving the caller's
    // array untouched. The copies own nothing: the caller's wrappers must stay alive until the
    // engine call ends. A null array gives an empty list.
    static std::vector<Predicate> inner_predicates(Placement& place, const Predicate* preds, u64 n,
                                                   const char* prefix) {
        std::vector<Predicate> out(preds != nullptr ? n : 0);
        for (size_t i = 0; i < out.size(); ++i) {
            if (preds[i].column == nullptr)
                throw std::runtime_error(std::string(prefix) + ": predicate without a column");
            out[i] = preds[i];
            out[i].column = &place.add(*preds[i].column);
            // The index column is optional, so null is accepted here, unlike the column itself.
            // When present, it must be on the same side as the rest.
            out[i].index = place.add(preds[i].index);
        }
        return out;
    }

    // Does for payloads what inner_predicates does for predicates. Both add to the caller's
    // Placement, so the side check spans the two lists.
    static std::vector<MultiPayload> inner_payloads(Placement& place, const MultiPayload* payloads, u64 n,
                                                    const char* prefix) {
        std::vector<MultiPayload> out(payloads != nullptr ? n : 0);
        for (size_t i = 0; i < out.size(); ++i) {
            if (payloads[i].column == nullptr)
                throw std::runtime_error(std::string(prefix) + ": payload without a column");
            out[i] = payloads[i];
            out[i].column = &place.add(*payloads[i].column);
            out[i].index = place.add(payloads[i].index);
        }
        return out;
    }

    std::unique_ptr<Aggregator> cpu_;
    std::unique_ptr<Aggregator> gpu_; // destroyed before the CPU engine
    // Cached at construction; it is CPU when there is no device engine.
    Backend gpu_backend_;
    DispatchDecision decision_;
};

} // namespace

// cpu must not be null, because it is used without a check whenever the device is not chosen; gpu
// may be.
std::unique_ptr<HybridAggregator> make_hybrid_aggregator(std::unique_ptr<Aggregator> cpu,
                                                         std::unique_ptr<Aggregator> gpu) {
    auto h = std::make_unique<HybridAggregatorImpl>(std::move(cpu), std::move(gpu));
    // Both reporters are static functions that work from the column alone, so they hold no pointer
    // to this aggregator and remain callable after it is destroyed.
    register_lane_width_reporter(&HybridAggregatorImpl::lane_width_note);
    register_column_placement_reporter(&HybridAggregatorImpl::placement_note);
    return h;
}

// Builds the device engine only when the default backend is not the CPU. A standard exception
// while building it is absorbed, so the caller still gets a working aggregator.
std::unique_ptr<HybridAggregator> make_hybrid_aggregator() {
    std::unique_ptr<Aggregator> gpu;
    const Backend b = default_backend();
    if (b != Backend::CPU) {
        try {
            gpu = make_aggregator(b);
        } catch (const std::exception&) {
            gpu.reset(); // no usable device: the CPU engine serves alone
        }
    }
    return make_hybrid_aggregator(make_cpu_aggregator(), std::move(gpu));
}

} // namespace tavix
