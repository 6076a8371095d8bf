// The exact GROUP BY's direct path, for keys with few distinct values: every
// row carries a dense group id (the key column's group-id lane, derived once
// from its sort cache), so one pass over the rows in storage order evaluates
// the WHERE program and folds every payload into per-group accumulators, with
// no mask, run starts or permutation. Thread kernels keep the accumulators in
// registers while groups x payloads stays within 8 or 32; beyond that a slab
// of 32-bit threadgroup atomics takes them. Its pipelines are built on first
// use and may be refused for good, leaving the sort path to answer.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/metal/aggregator/device_program.hpp"
#include "backends/metal/groupby/group_stages.hpp"
#include "backends/metal/runtime/lane_access.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/diagnostics.hpp"

namespace tavix::metal {

namespace {

// The slot constants below index this table, and dir_pso reaches the last two entries as kThread8
// + 0 and kThread8 + 1, so the order here and the constants must change together.
constexpr const char* kDirectKernels[6] = {"gdir_ids_i64",    "gdir_fill_ids",     "gdir_merge_i64",
                                           "gdir_slab_i64",   "gdir_masked_8_i64", "gdir_masked_32_i64"};
constexpr int kIds = 0, kFill = 1, kMerge = 2, kSlab = 3, kThread8 = 4;
constexpr u64 kPartialsCap = u64{1} << 26;
constexpr u64 kMaxThreadgroups = 4096;
constexpr int64_t kApple7 = 1007;

std::atomic<bool>& not_offered_printed() {
    static std::atomic<bool> printed{false};
    return printed;
}
std::atomic<bool>& unavailable_printed() {
    static std::atomic<bool> printed{false};
    return printed;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Eight 32-bit words filled by position in direct_runs, so a field moved here must move there and
// in the kernels. gw is the bytes of a group id, ncopy the slab copies R, and pad brings the size
// to 8 x 4 = 32.
struct GDirUniforms {
    u32 n, n_preds, n_pays, n_groups, gw, ncopy, minmax, pad;
};
static_assert(sizeof(GDirUniforms) == 32, "the kernels' uniform layout");

} // namespace

std::string MetalAggregator::dir_probe_name(const std::string& name) const {
    return settings_.direct_disable_pso == "missing" ? name + "__no_such_function" : name;
}

// Decides from the setting alone. "missing" returns false because dir_probe_name acts on it, a
// token such as "slab" matches its one kernel, and other text is compared with the full kernel
// name; "unsupported" matches none and is handled in direct_ensure_ready.
bool MetalAggregator::dir_refuses(const std::string& name) const {
    const std::string& text = settings_.direct_disable_pso;
    if (text.empty() || text == "missing") return false;
    if (text == "1" || text == "all") return true;
    static const struct {
        const char* token;
        const char* kernel;
    } kTokens[] = {{"slab", "gdir_slab_i64"}, {"masked8", "gdir_masked_8_i64"}, {"masked32", "gdir_masked_32_i64"},
                   {"fill", "gdir_fill_ids"}, {"ids", "gdir_ids_i64"},          {"merge", "gdir_merge_i64"}};
    for (const auto& t : kTokens)
        if (text == t.token) return name == t.kernel;
    return text == name;
}

// The caller holds direct_pso_mu_. The first refusal is the one kept: later calls return at once,
// and with direct_available_ cleared dir_make_locked builds nothing further, so statements go to
// the sort path.
void MetalAggregator::direct_unavailable_locked(const std::string& name, std::string refusal) {
    if (!direct_reason_.empty()) return;
    direct_available_.store(false, std::memory_order_release);
    // Which of the others would build, to tell a refused device from one
    // refused kernel; the probes keep nothing.
    std::vector<std::string> refused, buildable;
    for (const char* other : kDirectKernels) {
        if (name == other) continue;
        metal_direct_pipeline_requests().fetch_add(1);
        std::shared_ptr<mtl::Function> function = library_->newFunctionWithName(dir_probe_name(other));
        const bool builds = function != nullptr &&
                            device_->newComputePipelineStateWithFunction(function, nullptr) != nullptr &&
                            !dir_refuses(other);
        (builds ? buildable : refused).push_back(other);
    }
    if (!refused.empty()) refusal += "; also refused: " + joined(refused);
    if (!buildable.empty()) refusal += "; would build: " + joined(buildable);
    direct_reason_ = std::move(refusal);
    if (!unavailable_printed().exchange(true) || settings_.trace_exact)
        std::fprintf(stderr, "[tavix metal] exact GROUP BY direct path unavailable: %s\n", direct_reason_.c_str());
}

// The caller holds direct_pso_mu_. A pipeline built earlier is returned even after the path was
// refused, so a statement already past its checks can finish. With report set, a failure refuses
// the whole path; without it the caller gets null and a later call tries again.
std::shared_ptr<mtl::ComputePipelineState> MetalAggregator::dir_make_locked(int slot, bool report) {
    if (dir_psos_[slot] != nullptr) return dir_psos_[slot];
    if (!direct_available_.load(std::memory_order_acquire)) return nullptr;
    const std::string name = kDirectKernels[slot];
    metal_direct_pipeline_requests().fetch_add(1);
    OptionalPipeline built = optional_pipeline(*device_, *library_, name, dir_probe_name(name),
                                               dir_refuses(name) ? "TAVIX_METAL_DIRECT_DISABLE_PSO" : nullptr,
                                               "the reduce");
    if (built.pipeline != nullptr) {
        dir_psos_[slot] = built.pipeline;
        return built.pipeline;
    }
    if (report) direct_unavailable_locked(name, std::move(built.refusal));
    return nullptr;
}

// Index 0 is the 8-slot kernel and 1 the 32-slot one. A failure is not reported, so losing one of
// them sends that statement to the sort path and leaves the slab kernel in use.
std::shared_ptr<mtl::ComputePipelineState> MetalAggregator::dir_pso(int index) {
    std::lock_guard<std::mutex> lock(direct_pso_mu_);
    return dir_make_locked(kThread8 + index, false);
}

// Double-checked: once direct_checked_ is set the answer is read without the lock, and it is
// tested again under the lock because another thread may have finished meanwhile.
// direct_available_ comes first, so a refusal made after the check also turns the path off.
bool MetalAggregator::direct_ensure_ready() {
    if (!direct_available_.load(std::memory_order_acquire)) return false;
    if (direct_checked_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(direct_pso_mu_);
    if (direct_checked_.load(std::memory_order_acquire)) return direct_available_.load(std::memory_order_acquire);
    const std::string device = device_->name();
    std::string reason = settings_.direct_disable_pso == "unsupported" ? "TAVIX_METAL_DIRECT_DISABLE_PSO=unsupported"
                                                                       : paravirtual_refusal(device);
    if (reason.empty() && !device_->supportsFamily(kApple7))
        reason = "device \"" + device + "\" (" + metal_families(*device_) +
                 ") is below MTLGPUFamilyApple7, the families the slab reduce's threadgroup atomics were measured on";
    if (!reason.empty()) {
        note_not_offered("exact GROUP BY direct path", reason, direct_reason_, direct_available_, direct_checked_,
                         not_offered_printed(), settings_.trace_exact);
        return false;
    }
    bool ready = true;
    // These four must build for the path to count as ready, even where a thread kernel would do
    // the reduce; the two thread kernels wait for dir_pso.
    for (int slot : {kIds, kFill, kMerge, kSlab})
        if (dir_make_locked(slot, true) == nullptr) {
            ready = false;
            break;
        }
    direct_checked_.store(true, std::memory_order_release);
    return ready;
}

// Builds the lane that gives each row its group id. State 0 is undecided, 1 refused for this
// column and 2 ready; the acquire load pairs with the release store at the end, so a reader that
// sees 2 also sees the buffers, width and distinct count.
bool MetalAggregator::ensure_gid_lane(MetalResidentColumn& column, double& kernel_ms) {
    MetalResidentColumn::GroupIds& lane = column.group_ids;
    const u32 state = lane.state.load(std::memory_order_acquire);
    if (state != 0) return state == 2;
    const u64 rows = column.rows();
    // Row counts go to the kernels as 32-bit values, hence the upper bound. Such a column, like an
    // empty or non-I64 one, is refused once and not examined again.
    if (column.dtype() != Dtype::I64 || rows == 0 || rows >= (u64{1} << 32) - 64) {
        lane.state.store(1, std::memory_order_release);
        return false;
    }
    // The state stays 0 here, since what is missing belongs to the aggregator and says nothing
    // about the column.
    if (!direct_ensure_ready()) return false;
    std::shared_ptr<mtl::ComputePipelineState> ids_pso, fill_pso;
    {
        std::lock_guard<std::mutex> lock(direct_pso_mu_);
        ids_pso = dir_make_locked(kIds, true);
        fill_pso = dir_make_locked(kFill, true);
    }
    if (ids_pso == nullptr || fill_pso == nullptr) return false;

    std::lock_guard<std::mutex> lock(column.group_ids_mu);
    if (lane.state.load(std::memory_order_acquire) != 0) return lane.state.load(std::memory_order_acquire) == 2;
    auto refuse = [&] {
        lane.state.store(1, std::memory_order_release);
        return false;
    };
    // NULL keys are absent from the sorted view. A column of nothing but NULLs therefore skips the
    // sort and the run count, ends with distinct = 0, and still has one group.
    const u64 nulls = column.null_count();
    const u64 valid = rows - nulls;
    MetalResidentColumn::SortView view;
    if (valid > 0) {
        view = column.ensure_sort_view(kernel_ms);
        if (view.keys == nullptr || view.permutation == nullptr) return refuse();
    }
    const u32 kw = column.cache_width();

    // The distinct keys are the runs of the sorted keys.
    u64 distinct = 0;
    const u64 blocks = KernelCall::blocks_for(valid);
    std::shared_ptr<mtl::Buffer> offsets;
    if (valid > 0) {
        offsets = device_->newBufferWithLength(blocks * 4);
        if (offsets == nullptr) return refuse();
        // Counts per block how many runs of equal keys begin there; the scan turns them into the
        // id of the block's first new group. Counts 3, 0, 2 become 0, 3, 3 and distinct is 5.
        KernelCall call(*queue_);
        call.kernel(pso("gb_block_counts_i64")).buf(0, view.keys).u32v(1, static_cast<u32>(valid)).buf(2, offsets)
            .u32v(3, kw).u32v(4, 0).tg(32).run(blocks);
        kernel_ms += call.finish("resident group id lane");
        distinct = exclusive_scan_u32(*offsets, blocks);
    }
    const u64 groups = distinct + (nulls != 0 ? 1 : 0);
    if (groups == 0 || groups > settings_.direct_max_groups) return refuse();
    // NULL takes the id after the last key. With 256 distinct keys the largest id is 255 and one
    // byte per row is enough; add a NULL and it becomes 256, which takes two.
    const u64 largest = nulls != 0 ? distinct : (distinct > 0 ? distinct - 1 : 0);
    const u32 gw = largest < 256 ? 1 : 2;
    auto ids = device_->newBufferWithLength(std::max<u64>(rows * gw, 1));
    auto keys = device_->newBufferWithLength(std::max<u64>(distinct * kw, 1));
    if (ids == nullptr || keys == nullptr) return refuse();

    // Order matters: the fill covers all rows with the NULL group's id, then the second kernel
    // writes the real ids through the permutation, which holds the non-NULL rows. Rows left over
    // keep the NULL id. Without NULLs the fill is not needed and is skipped.
    KernelCall call(*queue_);
    if (nulls != 0)
        call.kernel(fill_pso).buf(0, ids).u32v(1, static_cast<u32>(rows)).u32v(2, gw)
            .u32v(3, static_cast<u32>(distinct)).run_threads(rows);
    if (valid > 0)
        call.kernel(ids_pso).buf(0, view.keys).u32v(1, static_cast<u32>(valid)).buf(2, offsets)
            .buf(3, view.permutation).buf(4, ids).buf(5, keys).u32v(6, kw).u32v(7, gw).tg(32).run(blocks);
    const double ms = call.finish("resident group id lane");
    kernel_ms += ms;
    if (settings_.trace_exact)
        std::fprintf(stderr, "[tavix metal exact] group id lane: %zu groups, %u B/row, %.3f ms (rows=%zu)\n",
                     static_cast<size_t>(groups), gw, ms, static_cast<size_t>(rows));
    // The fields are set before the state, because readers take them without group_ids_mu once
    // they see 2.
    lane.ids = std::move(ids);
    lane.distinct_keys = std::move(keys);
    lane.id_width = gw;
    lane.distinct = distinct;
    lane.state.store(2, std::memory_order_release);
    return true;
}

// Returns a named buffer that grows and is then reused, so contents last until the next call with
// the same name, and bytes past length may be stale. After a failed allocation the map entry is
// null and a later call allocates afresh.
std::shared_ptr<mtl::Buffer> MetalAggregator::direct_scratch(const char* what, const void* bytes, u64 length,
                                                             const std::string& name) {
    if (length == 0) return dummy_;
    std::shared_ptr<mtl::Buffer>& buffer = scratch_[what];
    if (buffer == nullptr || buffer->length() < length) {
        buffer = device_->newBufferWithLength(length);
        if (buffer == nullptr) throw std::runtime_error(name + ": device allocation failed (Metal)");
    }
    if (bytes != nullptr) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

// Returns nothing while the sort path can still take over: the path is off, the group count or
// work is outside the thresholds, no kernel fits, or the lane table refuses a column. Once the
// path note is set to "direct" the statement is committed, and trouble throws.
std::optional<ExactRuns> MetalAggregator::direct_runs(MetalResidentColumn& keys, const std::vector<ExactColumn>& payloads,
                                                      const std::vector<bool>& minmax, const Predicate* preds,
                                                      u64 n_preds, const std::string& name, double& kernel_ms) {
    if (settings_.groupby_exact_path == 2 || !direct_ensure_ready()) return std::nullopt;
    double lane_ms = 0;
    const bool have_lane = ensure_gid_lane(keys, lane_ms);
    kernel_ms += lane_ms;
    if (!have_lane) return std::nullopt;
    const bool forced = settings_.groupby_exact_path == 1;
    const u64 rows = keys.rows();
    const u64 distinct = keys.group_ids.distinct;
    const u64 G = distinct + (keys.null_count() != 0 ? 1 : 0);
    if (!forced && G > settings_.direct_max_groups) return std::nullopt;

    // The payloads with a column; a count-only payload needs no lane.
    bool M = false, slab_possible = true;
    std::vector<size_t> present;
    for (size_t p = 0; p < payloads.size(); ++p) {
        if (payloads[p].column == nullptr) continue;
        if (payloads[p].column->dtype() != Dtype::I64) throw std::runtime_error("ResidentColumn mismatch (Metal/i64)");
        present.push_back(p);
        if (minmax[p]) {
            M = true;
            // The slab's min and max are 32-bit.
            if (payloads[p].column->width() > 4) slab_possible = false;
        }
    }
    const u64 P = present.size();
    // The work estimate is rows times columns read. A bare COUNT(*) without predicates or payloads
    // estimates 0, so any positive minimum sends it to the sort path.
    if (!forced && !(G >= settings_.direct_min_groups && rows * (n_preds + P) >= settings_.direct_min_work))
        return std::nullopt;

    // R copies of the slab, doubled until they hold at least 256 groups in total: G = 10 gives 32
    // copies, G = 300 gives 1.
    u64 R = 1;
    while (R * G < 256 && R < 256) R *= 2;
    // Bytes of one copy in 4-byte slots: one per group, six per group and payload, two more when
    // min or max is wanted. G = 10, P = 2 with min gives 4 x (10 + 120 + 40) = 680; 32 copies take
    // 21760 bytes, so a budget of 16384 halves them to 16. R reaches 0 when one copy does not fit.
    const u64 copy_bytes = 4 * (G + 6 * P * G + (M ? 2 * P * G : 0));
    while (R > 0 && R * copy_bytes > tg_budget_) R /= 2;
    if (R == 0) slab_possible = false;

    // COUNT(*) alone is taken as one slot per group. G = 4 and P = 2 give 8 and the first kernel;
    // P = 3 gives 12, which goes to the slab if direct_thread_slots is below 12 and nothing rules
    // the slab out.
    const u64 cg = G * std::max<u64>(P, 1);
    const bool thread_setting = settings_.direct_kernel == 1;
    enum class Kernel { Thread8, Thread32, Slab } kernel;
    if (cg <= 8) {
        kernel = Kernel::Thread8;
    } else if (cg <= 32) {
        kernel = slab_possible && cg > settings_.direct_thread_slots && !thread_setting ? Kernel::Slab
                                                                                         : Kernel::Thread32;
    } else if (slab_possible && !thread_setting) {
        kernel = Kernel::Slab;
    } else {
        return std::nullopt;
    }

    const u64 blocks = rows < 2 ? 1 : KernelCall::blocks_for(rows);
    const u64 block_bytes = 8 * G * (5 * P + 1);
    const u64 work = rows * (4 * P + 1);
    const u64 base = std::min({blocks, std::max<u64>(1, kPartialsCap / block_bytes), kMaxThreadgroups});
    u64 T = 0;
    if (kernel == Kernel::Slab) {
        // A larger slab gets fewer threadgroups: beyond the first, each must bring row work of at
        // least 16 times the slab's 4-byte slots.
        auto slab_tgs = [&] { return std::min(base, std::max<u64>(1, work / (16 * (copy_bytes / 4) * R))); };
        T = slab_tgs();
        // Trades copies for threadgroups. With 100000 rows, P = 1, G = 10 and no min or max, work
        // is 500000 and a copy has 70 slots: 32 copies allow 13 threadgroups, 16 allow 27, 8 allow
        // 55 and 4 allow 111, where the loop stops if base permits that many.
        while (T < 64 && R > 1) {
            R /= 2;
            T = slab_tgs();
        }
    } else {
        T = std::min(base, std::max<u64>(1, work / (64 * G * (5 * P + 1))));
    }

    // The lane table: payloads first, each payload's lane its slot.
    LaneTable lanes;
    auto add_lane = [&](const ExactColumn& c, u32& lane) {
        u32 index_lane = kNoIndexLane;
        if (c.index != nullptr && !lanes.add(*c.index, kNoIndexLane, index_lane)) return false;
        return lanes.add(*c.column, index_lane, lane);
    };
    std::vector<u32> slots;
    for (size_t p : present) {
        u32 lane = 0;
        if (!add_lane(payloads[p], lane)) return std::nullopt;
        slots.push_back(lane);
    }
    // A thread kernel can fail to build without closing the path, so it is fetched while returning
    // nothing is still possible; the slab kernel was already built by direct_ensure_ready.
    std::shared_ptr<mtl::ComputePipelineState> reduce;
    if (kernel != Kernel::Slab) {
        reduce = dir_pso(kernel == Kernel::Thread8 ? 0 : 1);
        if (reduce == nullptr) return std::nullopt;
    }
    DeviceProgram program;
    for (u64 i = 0; i < n_preds; ++i) {
        u32 lane = 0;
        if (!add_lane(ExactColumn{as_metal(*preds[i].column), preds[i].index ? as_metal(*preds[i].index) : nullptr},
                      lane))
            return std::nullopt;
        program.add_term(lane, preds[i]);
    }

    exact_path_note() = "direct";
    exact_path_reason().clear();
    exact_mask_note().clear();
    // Words per group: COUNT(*), then lo, hi, cnt, mn, mx for each payload. With P = 2 a group
    // takes 11 words and the second payload starts at word 6.
    const u64 stride = 5 * P + 1;
    auto partials = direct_scratch("direct group by partials", nullptr, T * G * stride * 8, name);
    auto totals = direct_scratch("direct group by totals", nullptr, G * stride * 8, name);
    auto meta = direct_scratch("direct lane table", lanes.records(), sizeof(LaneMeta) * kProgramLanes, name);
    auto prog = direct_scratch("direct where program", program.terms.data(),
                               program.terms.size() * sizeof(ProgramTerm), name);
    auto lists = direct_scratch("direct IN lists", program.in_lists.data(), program.in_lists.size() * 8, name);
    auto pay_slots = direct_scratch("direct payload slots", slots.data(), slots.size() * 4, name);
    std::shared_ptr<mtl::ComputePipelineState> merge;
    {
        std::lock_guard<std::mutex> lock(direct_pso_mu_);
        if (kernel == Kernel::Slab) reduce = dir_make_locked(kSlab, true);
        merge = dir_make_locked(kMerge, true);
    }
    if (reduce == nullptr || merge == nullptr) throw std::runtime_error(name + ": direct pipeline vanished");

    const GDirUniforms u{static_cast<u32>(rows), static_cast<u32>(n_preds), static_cast<u32>(P), static_cast<u32>(G),
                         keys.group_ids.id_width, static_cast<u32>(R), M ? 1u : 0u, 0};
    KernelCall call(*queue_);
    call.kernel(reduce);
    // Lane l takes buffer 2l and its validity 2l + 1, which must stay below the fixed arguments
    // from 24 on. Empty lanes and missing bitmaps are bound to dummy_, so no index in the range is
    // left unbound.
    for (u32 l = 0; l < kProgramLanes; ++l) {
        const MetalResidentColumn* c = l < lanes.columns().size() ? lanes.columns()[l] : nullptr;
        call.buf(2 * l, c != nullptr ? c->ensure_lane() : dummy_);
        call.buf(2 * l + 1, c != nullptr && c->validity() ? c->validity() : dummy_);
    }
    // Metal wants threadgroup memory in multiples of 16 bytes, hence the rounding: 280 becomes
    // 288.
    call.buf(24, meta).buf(25, prog).buf(26, lists).buf(27, pay_slots).bytes(28, &u, sizeof u).buf(29, partials)
        .buf(30, keys.group_ids.ids).tg(kernel == Kernel::Slab ? (R * copy_bytes + 15) / 16 * 16 : 4096).run(T);
    const u32 merge_u[4] = {static_cast<u32>(T), static_cast<u32>(G), static_cast<u32>(P), 0};
    call.kernel(merge).buf(0, partials).bytes(1, merge_u, sizeof merge_u).buf(2, totals).run_threads(G * (P + 1));
    const double ms = call.finish(name + ": direct reduce");
    kernel_ms += ms;
    if (settings_.trace_exact) {
        const std::string shape = kernel == Kernel::Slab ? "copies=" + std::to_string(R)
                                                         : std::string(kernel == Kernel::Thread8 ? "cap=8" : "cap=32");
        std::fprintf(stderr, "[tavix metal exact] direct reduce (%s): %.3f ms (rows=%zu groups=%zu preds=%zu pays=%zu %s tg=%lu)\n",
                     kernel == Kernel::Slab ? "slab" : "thread", ms, static_cast<size_t>(rows), static_cast<size_t>(G),
                     static_cast<size_t>(n_preds), static_cast<size_t>(P), shape.c_str(),
                     static_cast<unsigned long>(T));
    }

    // The groups as the sort path leaves them: ids ascending are the keys
    // ascending, the NULL-key group last.
    ExactRuns out;
    out.rows = rows;
    out.runs = distinct;
    out.groups = G;
    // The key's groups are all listed, including those no row survived for; they carry a COUNT(*)
    // of 0, which collect_groups drops. host_filter keeps exact_pass from sending them to the
    // device filter.
    out.masked = true;
    out.host_filter = true;
    out.key_null = scratch("exact filter key_null", G);
    auto* key_null = static_cast<unsigned char*>(out.key_null->contents());
    std::memset(key_null, 0, G);
    if (G > distinct) key_null[distinct] = 1;
    const i64* total = static_cast<const i64*>(totals->contents());
    const void* distinct_keys = keys.group_ids.distinct_keys->contents();
    const u32 kw = keys.cache_width();
    out.slots.resize(payloads.size());
    for (size_t p = 0; p < payloads.size(); ++p) out.values.push_back(payloads[p].column != nullptr);
    for (size_t p = 0; p < payloads.size(); ++p) {
        ExactSlots& s = out.slots[p];
        exact_slots_scratch(s, p, G);
        // Position among the payloads that have a column, which is where its words lie in a
        // group's block; present.size() marks a count-only payload.
        const size_t at = static_cast<size_t>(std::find(present.begin(), present.end(), p) - present.begin());
        // A slab run without M was not asked for min and max, so those words are not used and 0 is
        // stored.
        const bool known_minmax = kernel != Kernel::Slab || M;
        auto put = [](const std::shared_ptr<mtl::Buffer>& b, u64 g, i64 v) { static_cast<i64*>(b->contents())[g] = v; };
        for (u64 g = 0; g < G; ++g) {
            const i64* block = total + g * stride;
            // distinct_keys holds one entry per non-NULL group, so the NULL group, at g =
            // distinct, must not read it.
            put(s.keys, g, g < distinct ? load_width(distinct_keys, g, kw) : 0);
            put(s.cstar, g, block[0]);
            // The value slots of a count-only payload keep whatever an earlier statement left
            // there, and out.values tells readers to ignore them.
            if (at == present.size()) continue;
            const i64* t = block + 1 + 5 * at;
            put(s.lo, g, t[0]);
            put(s.hi, g, t[1]);
            put(s.cnt, g, t[2]);
            put(s.mn, g, known_minmax && t[2] != 0 ? t[3] : 0);
            put(s.mx, g, known_minmax && t[2] != 0 ? t[4] : 0);
        }
    }

    // While the direct path serves this key, its sort cache and (for a key
    // only grouped on) its lane are dead weight; both come back on demand.
    if (G >= settings_.direct_min_groups && G <= settings_.direct_max_groups && rows >= settings_.direct_min_work) {
        // A column with cache_rebuilt set keeps its cache, so it is not dropped here again.
        // Otherwise readiness is withdrawn before the buffers are released.
        if (!keys.cache_rebuilt.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(keys.sort_mu);
            keys.cache_ready.store(false, std::memory_order_release);
            keys.sorted_keys.reset();
            keys.permutation.reset();
            keys.cache_dropped.store(true, std::memory_order_release);
        }
        const auto& used = lanes.columns();
        // The lane stays when this statement also read the key as a payload or a predicate.
        if (keys.key_only() && std::find(used.begin(), used.end(), &keys) == used.end()) keys.shed_lane();
    }
    return out;
}

} // namespace tavix::metal
