/*
 * Moves the lanes buffered in host memory to the backend and publishes the resulting columns as
 * one named resident set. finish_upload picks the route: columns-mode buffers and exact buffers go
 * to their own functions, and the rest are sent as interleaved pairs or as one contiguous array.
 * The pair, plain and exact routes all end in publish_set, which takes ownership of the columns,
 * copies the identity from the buffer and offers the set to the context with the epoch at which
 * the upload began. Dictionaries are moved out of the buffer on the way, so a buffer can be
 * finished only once.
 */
#include "ext/store/upload_publish.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/diagnostics.hpp"
#include "ext/store/table_store.hpp"
#include "ext/store/upload_pool.hpp"

namespace tavix_ext {

namespace {
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
} // namespace

std::uint64_t finish_upload(ResidentContext& ctx, UploadBuf& buf, bool pair, tavix::Dtype dtype,
                            const std::string& fn) {
    // Columns mode has to be tested first, because such a buffer can carry a nonzero exact_lanes
    // as well.
    if (buf.columns_mode) return finish_upload_columns(ctx, buf, fn);
    if (buf.exact_lanes != 0) return finish_upload_exact(ctx, buf, fn);
    tavix::HybridAggregator& agg = resident_aggregator(ctx);
    const auto start = Clock::now();
    const std::vector<SegView> views = buf.all_views();
    const std::uint64_t lanes = buf.lane_count();
    if (pair) {
        std::vector<tavix::Aggregator::KvSpan> spans;
        // Keys and values alternate, so a segment of 10 lanes becomes a span of 5 rows.
        for (const SegView& v : views) spans.push_back({v.segment->data, v.lanes / 2, nullptr, nullptr});
        auto columns = agg.upload_pair_interleaved(spans.data(), spans.size(), dtype);
        const std::uint64_t rows = lanes / 2;
        if (upload_trace_enabled())
            std::fprintf(stderr, "[tavix upload] %s '%s': rows=%zu segments=%zu buffered=%zu MB upload(pair)=%.1f ms\n",
                         fn.c_str(), buf.name.c_str(), static_cast<size_t>(rows), spans.size(),
                         static_cast<size_t>(lanes * 8 / 1'048'576), ms_since(start));
        publish_set(ctx, buf, std::move(columns.keys), std::move(columns.vals), true, fn, false, {}, 0, 0, 0, {});
        return rows;
    }
    // One contiguous array: a single segment is read in place, several are
    // copied into a buffer that is not zero-filled first.
    std::unique_ptr<std::int64_t, decltype(&std::free)> joined(nullptr, &std::free);
    // Stays null when there are no views. With one view it points into the segment itself, which
    // must stay alive until the upload call returns.
    const std::int64_t* contiguous = views.empty() ? nullptr : views[0].segment->data;
    if (views.size() > 1) {
        // The deleter is std::free, so allocate_large has to return memory that free accepts.
        joined.reset(static_cast<std::int64_t*>(tavix::allocate_large(lanes * sizeof(std::int64_t))));
        std::uint64_t at = 0;
        for (const SegView& v : views) {
            // `at` counts lanes, not bytes: segments of 3 and 5 lanes land at offsets 0 and 3.
            std::memcpy(joined.get() + at, v.segment->data, v.lanes * sizeof(std::int64_t));
            at += v.lanes;
        }
        contiguous = joined.get();
    }
    // DOUBLE lanes hold the values' bits; the backend copies them as bytes.
    std::unique_ptr<tavix::ResidentColumn> column =
        dtype == tavix::Dtype::F64 ? agg.upload_f64(reinterpret_cast<const double*>(contiguous), lanes)
                                   : agg.upload_i64(contiguous, lanes);
    // Read before the column is moved into publish_set, which leaves this pointer null.
    const std::uint64_t rows = column->rows();
    publish_set(ctx, buf, std::move(column), nullptr, false, fn, false, {}, 0, 0, 0, {});
    return rows;
}

namespace {
// From 65,536 rows on, finish_upload_exact prepares the key itself. Below that, publish_set still
// prepares it if the set is managed.
constexpr std::uint64_t kPrepareKeyRows = std::uint64_t{1} << 16;
} // namespace

std::uint64_t finish_upload_exact(ResidentContext& ctx, UploadBuf& buf, const std::string& fn) {
    // c is the number of lanes in a row and must be at least 2, since columns 0 and 1 are taken
    // below as key and value without a further check.
    const std::uint64_t c = buf.exact_lanes;
    const std::uint64_t lanes = buf.lane_count();
    const auto start = Clock::now();
    tavix::HybridAggregator& agg = resident_aggregator(ctx);
    std::vector<tavix::Dtype> types(c, tavix::Dtype::I64);
    // The lane order is key, value, integers, doubles, strings. With n_i64 = 2 and n_f64 = 1 only
    // lane 4 becomes F64; string lanes keep I64.
    for (std::uint64_t l = 2 + buf.n_i64; l < 2 + buf.n_i64 + buf.n_f64; ++l) types[l] = tavix::Dtype::F64;

    const std::vector<SegView> views = buf.all_views();
    // The spans point into these vectors, so they are sized up front and must live, without being
    // resized, until the upload returns.
    std::vector<std::vector<const std::uint64_t*>> bitmaps(views.size());
    std::vector<tavix::Aggregator::RowSpan> spans;
    for (size_t s = 0; s < views.size(); ++s) {
        const Segment& seg = *views[s].segment;
        bitmaps[s].assign(c, nullptr);
        // A segment may have fewer masks than lanes. A lane with a missing or empty mask keeps its
        // null pointer.
        for (std::uint64_t l = 0; l < c && l < seg.null_masks.size(); ++l)
            if (!seg.null_masks[l].empty()) bitmaps[s][l] = seg.null_masks[l].data();
        // With c = 4, a segment of 12 lanes is a span of 3 rows.
        spans.push_back({seg.data, views[s].lanes / c, c, bitmaps[s].data(), tavix::Aggregator::kAppend, 0});
    }

    // A keyed join set stores only its key lane as a key (a hint to the device).
    const std::string& extra = buf.fields.extra;
    const std::string& columns = buf.fields.columns;
    // Holds only for a tagged join set whose extra has no dot and whose column list names a key:
    // extra "join-x" with columns "2,5" passes, with "-,5" it does not.
    const bool key_only = buf.tagged && extra.size() >= 5 &&
                          (extra.rfind("join-", 0) == 0 || extra.rfind("joinu-", 0) == 0) &&
                          extra.find('.') == std::string::npos && columns != "-" && columns.rfind("-,", 0) != 0;
    // The note outlives a single call, so a destructor clears it. Otherwise an exception from the
    // upload would leave the hint set for the next one.
    struct ResetNote {
        ~ResetNote() { tavix::key_only_lanes_note() = 0; }
    } reset_note;
    tavix::key_only_lanes_note() = key_only ? 1 : 0;
    std::vector<std::unique_ptr<tavix::ResidentColumn>> columns_out =
        agg.upload_rows_exact(spans.data(), spans.size(), types.data(), c);
    if (columns_out.size() != c) throw std::runtime_error("upload_rows_exact returned the wrong column count");
    const std::uint64_t rows = lanes / c;
    // A large key is prepared for grouping as it is published, so that the
    // first grouping after the upload finds it ready; a small one waits for
    // its first grouping, which costs little.
    if (rows >= kPrepareKeyRows) columns_out[0]->prepare();
    if (upload_trace_enabled())
        std::fprintf(stderr, "[tavix upload] %s '%s': rows=%zu lanes=%zu null_keys=%zu null_vals=%zu segments=%zu upload=%.1f ms\n",
                     fn.c_str(), buf.name.c_str(), static_cast<size_t>(rows), static_cast<size_t>(c),
                     static_cast<size_t>(columns_out[0]->null_count()), static_cast<size_t>(columns_out[1]->null_count()),
                     spans.size(), ms_since(start));
    // From here on the slots of columns_out are emptied, so anything read from them, such as the
    // null counts above, has to come earlier.
    std::unique_ptr<tavix::ResidentColumn> key = std::move(columns_out[0]);
    std::unique_ptr<tavix::ResidentColumn> value = std::move(columns_out[1]);
    std::vector<std::unique_ptr<tavix::ResidentColumn>> rest;
    for (std::uint64_t l = 2; l < c; ++l) rest.push_back(std::move(columns_out[l]));
    publish_set(ctx, buf, std::move(key), std::move(value), true, fn, true, std::move(rest), buf.n_i64, buf.n_f64,
                buf.n_str, {});
    return rows;
}

// Fills the set completely before ctx.publish, because other threads may reach it from then on. A
// null key is allowed and gives 0 rows unless the keyless case below applies.
std::shared_ptr<ResidentSet> publish_set(ResidentContext& ctx, UploadBuf& buf,
                                         std::unique_ptr<tavix::ResidentColumn> key,
                                         std::unique_ptr<tavix::ResidentColumn> value, bool pair,
                                         const std::string& fn, bool exact,
                                         std::vector<std::unique_ptr<tavix::ResidentColumn>> lanes, std::uint64_t n_i64,
                                         std::uint64_t n_f64, std::uint64_t n_str, SetDeps deps) {
    auto set = std::make_shared<ResidentSet>();
    set->name = buf.name;
    set->deps = std::move(deps);
    set->managed = buf.tagged;
    set->exact = exact;
    for (auto& lane : lanes) set->lanes.push_back(std::move(lane));
    set->n_i64_lanes = n_i64;
    set->n_f64_lanes = n_f64;
    set->n_str_lanes = n_str;
    set->string_key = buf.string_key;
    if (buf.string_key && !buf.dicts.empty())
        set->key_dict = std::make_shared<const StringDict>(std::move(buf.dicts[0]));
    // With a VARCHAR key, dictionary 0 is the key's and the lanes' follow.
    const size_t first_lane_dict = buf.string_key ? 1 : 0;
    for (std::uint64_t i = 0; i < n_str; ++i) {
        const size_t d = first_lane_dict + i;
        // Every string lane gets an entry, an empty one if the buffer has no dictionary for it.
        // With a string key, n_str = 2 and two dictionaries, lane 0 takes dictionary 1 and lane 1
        // an empty one.
        set->lane_dicts.push_back(d < buf.dicts.size() ? std::make_shared<const StringDict>(std::move(buf.dicts[d]))
                                                       : std::make_shared<const StringDict>());
    }
    if (buf.tagged) {
        set->catalog = buf.fields.catalog;
        set->schema = buf.fields.schema;
        set->table = buf.fields.table;
        set->table_oid = buf.fields.table_oid;
        set->columns = buf.fields.columns;
        set->extra = buf.fields.extra;
    }
    set->pair = pair;
    set->rows = key ? key->rows() : 0;
    set->rows_seen = buf.rows_seen;
    set->key = std::move(key);
    set->value = std::move(value);

    // A column list of "-", alone or first, means there is no key. The value column then stands in
    // as the key, both pointers share it, and the row count comes from it.
    const bool no_key_column = set->columns == "-" || set->columns.rfind("-,", 0) == 0;
    if (set->managed && set->extra.find('.') == std::string::npos && no_key_column && set->value) {
        set->key = set->value;
        set->rows = set->value->rows();
        set->string_key = false;
        set->key_dict.reset();
        set->keyless = true;
    }
    set->uploaded_at = wall_clock_us();
    if (set->managed && set->key && !set->keyless) {
        const auto start = Clock::now();
        set->key->prepare();
        if (upload_trace_enabled())
            std::fprintf(stderr, "[tavix upload] %s '%s': rows=%zu prepare=%.1f ms\n", fn.c_str(), set->name.c_str(),
                         static_cast<size_t>(set->rows), ms_since(start));
    }
    // A keyless set needs no preparation and is Ready at once. An unmanaged set is Ready only if
    // its key already reports itself prepared.
    set->state.store(set->keyless || (set->key && set->key->prepared()) ? SetState::Ready : SetState::Uploaded);
    // For a session, start_epoch dates from gpu_upload_begin, so an invalidation at any point
    // since then counts, not just one during the transfer.
    if (!ctx.publish(set, buf.start_epoch))
        throw std::runtime_error("TAVIX_UPLOAD_DISCARDED: " + fn + ": upload of '" + buf.name +
                                 "' discarded \u2014 the set was invalidated while the upload ran; the buffers were "
                                 "freed, run the upload again");
    return set;
}

} // namespace tavix_ext
