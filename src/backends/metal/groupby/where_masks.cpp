// The WHERE stage of the exact group-by's sort path in its three forms:
// "legacy" (one mask pass per term over the rows), "fused" (the whole
// program in one pass over the rows, then the mask in key order) and
// "permeval" (the program evaluated at each position of the key range, when
// no row outside the range is needed). The fused pipelines are built on first
// use and may be refused for good.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "backends/metal/aggregator/device_program.hpp"
#include "backends/metal/groupby/group_stages.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/diagnostics.hpp"
#include "core/stopwatch.hpp"

namespace tavix::metal {

namespace {

// Evaluates the WHERE terms and reports how many positions of a key range survive, along with a
// mask by row, a mask by sorted position, or both. where_stage packs the terms into a device
// program, lets choose_mask_stage pick the form, encodes the passes into one command buffer and
// sums the block counts on the host. Pipelines are stored in mask_psos_, indexed by the slot
// constants below, and are built with mask_pso_mu_ held. Two atomics, fused_checked_ and
// fused_available_, let later calls skip that lock, so their release stores must come after the
// data they announce.
constexpr const char* kMaskKernels[3] = {"gbx_fused_mask_i64", "gbx_sel_smask_i64", "gbx_smask_eval_i64"};
constexpr int kFused = 0, kSelect = 1, kPermeval = 2;
constexpr u32 kNoNullSuffix = 0xFFFFFFFFu;

// One flag for the whole process, so several aggregators print the refusal once between them
// unless tracing is on.
std::atomic<bool>& refusal_printed() {
    static std::atomic<bool> printed{false};
    return printed;
}

// Whether TAVIX_METAL_MASK_DISABLE_PSO refuses the pipeline `name`.
bool refused(const std::string& text, const char* name) {
    // Besides these words, the text may be the exact name of one kernel. "missing" is no refusal:
    // mask_make_locked handles it by asking for a different function name.
    if (text == "1" || text == "all") return true;
    if (text == "missing") return false;
    if (text == "permeval") return std::strcmp(name, "gbx_smask_eval_i64") == 0;
    return text == name;
}

} // namespace

// The caller must hold mask_pso_mu_. Returns the stored pipeline, a newly built one, or null. With
// report false a failure leaves fused_available_ alone, so a failed permeval pipeline does not
// switch off the fused form.
std::shared_ptr<mtl::ComputePipelineState> MetalAggregator::mask_make_locked(int slot, bool report) {
    if (mask_psos_[slot] != nullptr) return mask_psos_[slot];
    if (!fused_available_.load(std::memory_order_acquire)) return nullptr;
    const char* name = kMaskKernels[slot];
    const std::string& text = settings_.mask_disable_pso;
    OptionalPipeline built =
        optional_pipeline(*device_, *library_, name, text == "missing" ? std::string(name) + "__no_such_function" : name,
                          refused(text, name) ? "TAVIX_METAL_MASK_DISABLE_PSO" : nullptr, "the block count");
    if (built.pipeline != nullptr) {
        mask_psos_[slot] = built.pipeline;
        return built.pipeline;
    }
    // The first reason is kept. It is written before the release store, so a thread that reads
    // fused_available_ as false with acquire also sees the text.
    if (report && fused_reason_.empty()) {
        fused_reason_ = std::move(built.refusal);
        fused_available_.store(false, std::memory_order_release);
        if (!refusal_printed().exchange(true) || settings_.trace_exact)
            std::fprintf(stderr, "[tavix metal] fused WHERE pass unavailable: %s\n", fused_reason_.c_str());
    }
    return nullptr;
}

// Takes the mutex itself, so it must not be called with mask_pso_mu_ held; choose_mask_stage calls
// it after its own lock is gone.
std::shared_ptr<mtl::ComputePipelineState> MetalAggregator::mask_permeval_pso() {
    std::lock_guard<std::mutex> lock(mask_pso_mu_);
    return mask_make_locked(kPermeval, false);
}

MetalAggregator::MaskStage MetalAggregator::choose_mask_stage(u64 lanes, bool range_nonempty,
                                                              bool null_group_possible) {
    // Read on each call, so a change takes effect with the next query. "legacy" forces the old
    // form, "permeval" is a request that can be declined, and other values lead to the automatic
    // choice.
    const char* path = std::getenv("TAVIX_METAL_MASK_PATH");
    const std::string requested = path != nullptr ? path : "";
    if (requested == "legacy" || lanes > kProgramLanes) return MaskStage::Legacy;
    if (!fused_available_.load(std::memory_order_acquire)) return MaskStage::Legacy;
    if (!fused_checked_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mask_pso_mu_);
        // Second look under the lock: another thread may have finished the check while this one
        // waited.
        if (!fused_checked_.load(std::memory_order_acquire)) {
            const std::string reason = settings_.mask_disable_pso == "unsupported"
                                           ? "TAVIX_METAL_MASK_DISABLE_PSO=unsupported"
                                           : paravirtual_refusal(device_->name());
            if (!reason.empty()) {
                note_not_offered("fused WHERE pass", reason, fused_reason_, fused_available_, fused_checked_,
                                 refusal_printed(), settings_.trace_exact);
                return MaskStage::Legacy;
            }
            const bool fused = mask_make_locked(kFused, true) != nullptr && mask_make_locked(kSelect, true) != nullptr;
            // Stored after both pipelines have been tried, so a thread that sees true can read
            // mask_psos_ without the lock.
            fused_checked_.store(true, std::memory_order_release);
            if (!fused) return MaskStage::Legacy;
        }
    }
    // Also reached by threads that did not run the check, which learn here that a build failed
    // elsewhere.
    if (!fused_available_.load(std::memory_order_acquire) || mask_psos_[kFused] == nullptr ||
        mask_psos_[kSelect] == nullptr)
        return MaskStage::Legacy;
    // Permeval looks only at the positions of the key range and produces no row mask, so it needs
    // a non-empty range and no null group.
    if (requested == "permeval" && range_nonempty && !null_group_possible && mask_permeval_pso() != nullptr)
        return MaskStage::Permeval;
    return MaskStage::Fused;
}

MetalAggregator::MaskResult MetalAggregator::where_stage(const std::vector<const Predicate*>& terms, u64 rows,
                                                         const MetalResidentColumn::SortView& view, u64 koff, u64 n,
                                                         bool null_group_possible, double& kernel_ms) {
    // The program form: the terms' distinct columns in order of appearance.
    LaneTable lanes;
    DeviceProgram program;
    bool fits = true;
    for (const Predicate* p : terms) {
        u32 lane = 0;
        if (!lanes.add(*as_metal(*p->column), kNoIndexLane, lane)) {
            // The program is incomplete from here on. The stage choice below is then given one
            // lane more than allowed, which forces Legacy, and that form reads the terms
            // themselves.
            fits = false;
            break;
        }
        program.add_term(lane, *p);
    }
    const MaskStage stage = choose_mask_stage(fits ? lanes.size() : kProgramLanes + 1, n > 0, null_group_possible);
    // Indexed by the numeric value of the stage, so the order must follow the MaskStage
    // enumerators.
    static const char* const kNames[] = {"legacy", "fused", "permeval"};
    exact_mask_note() = kNames[static_cast<int>(stage)];

    MaskResult out;
    const u64 blocks = KernelCall::blocks_for(n);
    if (stage != MaskStage::Permeval) out.row_mask = scratch("where mask", rows);
    std::shared_ptr<mtl::Buffer> counts;
    // With an empty key range counts stays null, so each use of it below is guarded by n > 0. The
    // row mask is still computed in the legacy and fused forms.
    if (n > 0) counts = scratch("select block counts", blocks * 4);
    if (stage != MaskStage::Legacy && n > 0) out.sorted_mask = scratch("sorted where mask", n);

    KernelCall call(*queue_);
    if (stage == MaskStage::Legacy) {
        bool first = true;
        std::vector<std::shared_ptr<mtl::Buffer>> lists; // alive until the dispatch ran
        for (const Predicate* p : terms) {
            const MetalResidentColumn& column = *as_metal(*p->column);
            // An IN term with no values keeps the dummy buffer and passes a count of 0 in slot 9.
            std::shared_ptr<mtl::Buffer> list = dummy_;
            if (p->op == PredOp::In && p->in_count > 0) {
                list = device_->newBufferWithBytes(p->in_values, p->in_count * 8);
                if (list == nullptr) throw std::runtime_error("where mask: IN list allocation failed (Metal)");
                lists.push_back(list);
            }
            call.kernel(pso("gbx_mask_i64")).buf(0, column.ensure_lane())
                .buf(1, column.validity() ? column.validity() : dummy_).u32v(2, column.validity() ? 1 : 0)
                .u32v(3, kNoNullSuffix).u32v(4, static_cast<u32>(rows)).u32v(5, column.dtype() == Dtype::F64 ? 1 : 0)
                .u32v(6, static_cast<u32>(p->op)).i64v(7, static_cast<i64>(p->value)).buf(8, list)
                .u32v(9, p->op == PredOp::In ? static_cast<u32>(p->in_count) : 0).u32v(10, first ? 1 : 0)
                .buf(11, out.row_mask).u32v(12, column.width()).run_threads(rows);
            first = false;
        }
        if (n > 0)
            call.kernel(pso("gbx_sel_counts_i64")).buf(0, view.permutation, koff * 4).buf(1, out.row_mask)
                .u32v(2, static_cast<u32>(n)).buf(3, counts).tg(32).run(blocks);
    } else {
        auto table = scratch("where lane table", sizeof(LaneMeta) * kProgramLanes);
        std::memcpy(table->contents(), lanes.records(), sizeof(LaneMeta) * kProgramLanes);
        auto prog = scratch("where program", std::max<u64>(program.terms.size() * sizeof(ProgramTerm), 1));
        if (!program.terms.empty())
            std::memcpy(prog->contents(), program.terms.data(), program.terms.size() * sizeof(ProgramTerm));
        auto lists = scratch("where IN lists", std::max<u64>(program.in_lists.size() * 8, 8));
        if (!program.in_lists.empty())
            std::memcpy(lists->contents(), program.in_lists.data(), program.in_lists.size() * 8);
        auto bind_lanes = [&](const std::shared_ptr<mtl::ComputePipelineState>& pipeline) {
            call.kernel(pipeline);
            // Lane l takes slots 2l and 2l+1, so lane 3 uses 6 and 7. Unused lanes get the dummy
            // buffer so that no slot is left unbound. The tables start at slot 24, so
            // kProgramLanes cannot exceed 12 without a clash.
            for (u32 l = 0; l < kProgramLanes; ++l) {
                const MetalResidentColumn* c = l < lanes.size() ? lanes.columns()[l] : nullptr;
                call.buf(2 * l, c != nullptr ? c->ensure_lane() : dummy_);
                call.buf(2 * l + 1, c != nullptr && c->validity() ? c->validity() : dummy_);
            }
            call.buf(24, table).buf(25, prog).buf(26, lists);
        };
        const u32 n_terms = static_cast<u32>(program.terms.size()), n_lanes = static_cast<u32>(lanes.size());
        if (stage == MaskStage::Fused) {
            const u32 uniforms[4] = {static_cast<u32>(rows), n_terms, n_lanes, 0};
            bind_lanes(mask_psos_[kFused]);
            call.bytes(27, uniforms, sizeof uniforms).buf(28, out.row_mask).run(std::min<u64>(KernelCall::blocks_for(rows), kMaxGroups));
            // Encoded after the fused pass because it reads the row mask that pass writes.
            if (n > 0)
                call.kernel(mask_psos_[kSelect]).buf(0, view.permutation, koff * 4).buf(1, out.row_mask)
                    .u32v(2, static_cast<u32>(n)).buf(3, counts).buf(4, out.sorted_mask).tg(1024).run(blocks);
        } else {
            // The first uniform is the number of positions in the range here, but the number of
            // rows in the fused form.
            const u32 uniforms[4] = {static_cast<u32>(n), n_terms, n_lanes, 0};
            bind_lanes(mask_psos_[kPermeval]);
            call.bytes(27, uniforms, sizeof uniforms).buf(28, view.permutation, koff * 4).buf(29, counts)
                .buf(30, out.sorted_mask).tg(1024).run(blocks);
        }
    }
    const double ms = call.finish("WHERE mask");
    kernel_ms += ms;
    if (settings_.trace_exact) {
        std::fprintf(stderr, "[tavix metal exact] mask/select (%s): %.3f ms (rows=%zu terms=%zu lanes=%zu) status=%ld\n",
                     exact_mask_note().c_str(), ms, static_cast<size_t>(rows), terms.size(),
                     static_cast<size_t>(lanes.size()), static_cast<long>(call.command_buffer().status()));
    }
    // Tells the caller whether sorted_mask is filled; if not, the row mask has to be read through
    // the permutation.
    out.sorted = stage != MaskStage::Legacy && n > 0;
    // The host reads the counts here, which is valid only because finish() has returned.
    out.survivors = n > 0 ? exclusive_scan_u32(*counts, blocks) : 0;
    return out;
}

} // namespace tavix::metal
