/*
 * Reduces i64 and f64 columns to a sum, min or max on the host, and builds resident columns from
 * plain arrays or key/value spans. Single-kind reductions fan out over row ranges, yield one
 * partial per range and fold the partials on the calling thread, while the combined sum/min/max
 * runs as one plain loop. Resident entry points first check backend and dtype, and the i64 ones
 * also refuse NULL rows, before handing the raw words to the same kernels as the host arrays.
 * Calls share no mutable state here; each result carries its row count and its own elapsed time.
 */
#include "backends/cpu/cpu_aggregator.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include "core/stopwatch.hpp"
#include <stdexcept>

#include "core/factories.hpp"
#include "backends/cpu/parallel_chunks.hpp"

namespace tavix {

namespace {

using Clock = SteadyClock;

// Min and max travel through this field too: the signed result is cast to u64 and back, which
// keeps its bits.
struct I64Partial {
    u64 value = 0; // wrapping arithmetic is done unsigned
};

// An empty range yields the neutral element of its kind (0, INT64_MAX or INT64_MIN), so it cannot
// disturb a later combine of the same kind.
i64 reduce_chunk(const i64* data, u64 begin, u64 end, ReduceKind kind) {
    switch (kind) {
    case ReduceKind::Sum: {
        // Signed overflow would be undefined behaviour; unsigned addition wraps instead, so
        // INT64_MAX + 1 comes back as INT64_MIN.
        u64 s = 0;
        for (u64 i = begin; i < end; ++i) s += static_cast<u64>(data[i]);
        return static_cast<i64>(s);
    }
    case ReduceKind::Min: {
        i64 m = INT64_MAX;
        for (u64 i = begin; i < end; ++i) m = std::min(m, data[i]);
        return m;
    }
    case ReduceKind::Max: {
        i64 m = INT64_MIN;
        for (u64 i = begin; i < end; ++i) m = std::max(m, data[i]);
        return m;
    }
    }
    return 0;
}

i64 combine(i64 a, i64 b, ReduceKind kind) {
    switch (kind) {
    case ReduceKind::Sum: return static_cast<i64>(static_cast<u64>(a) + static_cast<u64>(b));
    case ReduceKind::Min: return std::min(a, b);
    case ReduceKind::Max: return std::max(a, b);
    }
    return 0;
}

// `load(i)` gives value i; kept generic so resident words and host doubles share it.
template <class Load>
f64 sum_f64_chunks(u64 n, Load load) {
    struct Partial {
        f64 sum = 0.0;
    };
    auto partials = parallel_chunks<Partial>(n, [&](u64 begin, u64 end) {
        f64 s = 0.0;
        for (u64 i = begin; i < end; ++i) s += load(i);
        return Partial{s};
    });
    // Double addition is not associative, so chunk boundaries can change the last bits: 1e16, 1, 1
    // added in one chunk gives 1e16, but split as {1e16} and {1, 1} gives 1e16 + 2.
    f64 total = 0.0;
    for (const Partial& p : partials) total += p.sum;
    return total;
}

// The sum arrives as an argument, so it is already computed when the body runs and the elapsed
// time covers it.
AggResult f64_sum_result(u64 n, f64 sum, Clock::time_point start) {
    AggResult r;
    r.f64 = n == 0 ? 0.0 : sum;
    r.rows = n;
    r.wall_ms = ms_since(start);
    return r;
}

const CpuResidentColumn& as_cpu(const ResidentColumn& column) {
    // The pointer form of the cast gives null on a type mismatch, so a foreign column ends in the
    // runtime_error below and not in std::bad_cast.
    const auto* cpu = dynamic_cast<const CpuResidentColumn*>(&column);
    if (cpu == nullptr || column.backend_tag() != 0)
        throw std::runtime_error("ResidentColumn from wrong backend");
    return *cpu;
}

} // namespace

AggResult run_i64(const i64* data, u64 n, ReduceKind kind) {
    const auto start = Clock::now();
    AggResult r;
    r.rows = n;
    // Without rows the reduction is skipped, so the INT64_MAX or INT64_MIN start value of a min or
    // max never reaches the caller.
    if (n != 0) {
        auto partials = parallel_chunks<I64Partial>(n, [&](u64 begin, u64 end) {
            return I64Partial{static_cast<u64>(reduce_chunk(data, begin, end, kind))};
        });
        // The first partial seeds the fold, so no neutral element is needed: chunk minima 5 and -3
        // start at 5 and end at -3.
        i64 value = static_cast<i64>(partials[0].value);
        for (size_t i = 1; i < partials.size(); ++i)
            value = combine(value, static_cast<i64>(partials[i].value), kind);
        r.i64 = value;
    }
    r.wall_ms = ms_since(start);
    return r;
}

AggResult run_f64_sum(const f64* data, u64 n) {
    const auto start = Clock::now();
    return f64_sum_result(n, sum_f64_chunks(n, [data](u64 i) { return data[i]; }), start);
}

// Unlike run_i64, zero rows leave min at INT64_MAX and max at INT64_MIN; callers must look at
// count before using them.
AggAllResult run_agg_all_i64(const i64* data, u64 n) {
    const auto start = Clock::now();
    AggAllResult r;
    u64 sum = 0;
    i64 mn = INT64_MAX;
    i64 mx = INT64_MIN;
    for (u64 i = 0; i < n; ++i) {
        sum += static_cast<u64>(data[i]);
        mn = std::min(mn, data[i]);
        mx = std::max(mx, data[i]);
    }
    r.sum = static_cast<i64>(sum);
    r.min = mn;
    r.max = mx;
    r.count = n;
    r.rows = n;
    r.wall_ms = ms_since(start);
    return r;
}

const CpuResidentColumn& check_i64_nullable(const ResidentColumn& column) {
    const CpuResidentColumn& cpu = as_cpu(column);
    if (cpu.dtype() != Dtype::I64)
        throw std::runtime_error("ResidentColumn dtype mismatch (expected i64)");
    return cpu;
}

const CpuResidentColumn& check_f64(const ResidentColumn& column) {
    const CpuResidentColumn& cpu = as_cpu(column);
    if (cpu.dtype() != Dtype::F64)
        throw std::runtime_error("ResidentColumn dtype mismatch (expected f64)");
    return cpu;
}

// Exact uploads store 0 for a NULL, and the plain kernels never consult validity: the minimum of
// 5, NULL, 9 would come out as 0.
void refuse_null_rows(const ResidentColumn& column) {
    if (column.null_count() != 0)
        throw std::runtime_error(
            "ResidentColumn carries NULL rows (uploaded by gpu_upload_pair_exact) \u2014 only the "
            "exact GROUP BY (gpu_groupby_exact_resident) accepts it");
}

const CpuResidentColumn& plain_i64(const ResidentColumn& column) {
    const CpuResidentColumn& cpu = check_i64_nullable(column);
    refuse_null_rows(cpu);
    return cpu;
}

AggResult CpuAggregator::sum_i64(const i64* data, u64 n) { return run_i64(data, n, ReduceKind::Sum); }
AggResult CpuAggregator::min_i64(const i64* data, u64 n) { return run_i64(data, n, ReduceKind::Min); }
AggResult CpuAggregator::max_i64(const i64* data, u64 n) { return run_i64(data, n, ReduceKind::Max); }
AggResult CpuAggregator::sum_f64(const f64* data, u64 n) { return run_f64_sum(data, n); }

Aggregator::ColumnPtr CpuAggregator::upload_i64(const i64* data, u64 n) {
    return std::make_unique<CpuResidentColumn>(data, n, Dtype::I64);
}

Aggregator::ColumnPtr CpuAggregator::upload_f64(const f64* data, u64 n) {
    return std::make_unique<CpuResidentColumn>(data, n, Dtype::F64);
}

namespace {
AggResult run_resident_i64(const ResidentColumn& column, ReduceKind kind) {
    const CpuResidentColumn& cpu = check_i64_nullable(column);
    refuse_null_rows(cpu);
    // The clock starts inside run_i64, so the checks above are not part of the reported time.
    return run_i64(cpu.i64_data(), cpu.rows(), kind);
}
} // namespace

AggResult CpuAggregator::sum_resident_i64(const ResidentColumn& column) {
    return run_resident_i64(column, ReduceKind::Sum);
}

AggResult CpuAggregator::min_resident_i64(const ResidentColumn& column) {
    return run_resident_i64(column, ReduceKind::Min);
}

AggResult CpuAggregator::max_resident_i64(const ResidentColumn& column) {
    return run_resident_i64(column, ReduceKind::Max);
}

AggResult CpuAggregator::sum_resident_f64(const ResidentColumn& column) {
    const CpuResidentColumn& cpu = check_f64(column);
    const auto start = Clock::now();
    const u64* words = cpu.words();
    const u64 n = cpu.rows();
    // The words hold the doubles' bit patterns, so they are reinterpreted, not converted:
    // 0x3FF0000000000000 reads as 1.0.
    return f64_sum_result(n, sum_f64_chunks(n, [words](u64 i) { return std::bit_cast<f64>(words[i]); }),
                          start);
}

AggAllResult CpuAggregator::agg_all_i64(const i64* data, u64 n) { return run_agg_all_i64(data, n); }

AggAllResult CpuAggregator::agg_all_resident_i64(const ResidentColumn& column) {
    const CpuResidentColumn& cpu = check_i64_nullable(column);
    refuse_null_rows(cpu);
    return run_agg_all_i64(cpu.i64_data(), cpu.rows());
}

Aggregator::ResidentPair CpuAggregator::upload_pair_interleaved(const KvSpan* spans, u64 n_spans, Dtype val_type) {
    u64 total = 0;
    // A null span array counts as zero rows. The fill loop below repeats this guard, so both loops
    // visit the same rows and the writes end exactly at total.
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) total += spans[s].rows;
    WordVector keys(total), vals(total);
    // The write position runs on across spans: with spans of 2 and 3 rows, the second fills rows 2
    // to 4.
    u64 at = 0;
    for (u64 s = 0; spans != nullptr && s < n_spans; ++s) {
        const i64* pairs = spans[s].pairs;
        for (u64 j = 0; j < spans[s].rows; ++j, ++at) {
            keys[at] = static_cast<u64>(pairs[2 * j]);
            // The value word is stored unconverted, so for a DOUBLE column it must already hold
            // the double's bits, as sum_resident_f64 reads them.
            vals[at] = static_cast<u64>(pairs[2 * j + 1]);
        }
    }
    ResidentPair pair;
    // The empty bitmap and zero null count mark a column without NULLs, which the plain paths
    // accept.
    pair.vals = std::make_unique<CpuResidentColumn>(std::move(vals), WordVector{}, 0,
                                                    val_type == Dtype::I64 ? Dtype::I64 : Dtype::F64);
    pair.keys = std::make_unique<CpuResidentColumn>(std::move(keys), WordVector{}, 0, Dtype::I64);
    return pair;
}

std::unique_ptr<Aggregator> make_cpu_aggregator() { return std::make_unique<CpuAggregator>(); }

} // namespace tavix
