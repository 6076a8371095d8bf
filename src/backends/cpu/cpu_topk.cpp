// Top-k rows of one column by heap selection. Ties are not broken: equal
// values come in the selection's own order.

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>
#include <stdexcept>

#include "backends/cpu/cpu_aggregator.hpp"
#include "backends/cpu/predicate_eval.hpp"

namespace tavix {

TopKResult CpuAggregator::topk_resident(const ResidentColumn& column, u64 k, bool desc) {
    const auto start = std::chrono::steady_clock::now();
    const auto* cpu = dynamic_cast<const CpuResidentColumn*>(&column);
    if (cpu == nullptr || column.backend_tag() != 0) throw std::runtime_error("ResidentColumn from wrong backend");
    TopKResult r;
    const u64 n = cpu->rows();
    r.rows_in = n;
    k = std::min(k, n);
    const bool is_double = cpu->dtype() == Dtype::F64;
    if (k != 0) {
        // Doubles rank by their order keys: NaN above every number.
        std::vector<u64> rank(n);
        const u64* words = cpu->words();
        for (u64 i = 0; i < n; ++i)
            rank[i] = is_double ? f64_order_key(words[i]) : words[i] ^ (u64{1} << 63);
        std::vector<u64> rows(n);
        std::iota(rows.begin(), rows.end(), u64{0});
        const auto cut = rows.begin() + static_cast<std::ptrdiff_t>(k);
        if (desc) std::partial_sort(rows.begin(), cut, rows.end(), [&](u64 a, u64 b) { return rank[a] > rank[b]; });
        else std::partial_sort(rows.begin(), cut, rows.end(), [&](u64 a, u64 b) { return rank[a] < rank[b]; });
        r.rows.assign(rows.begin(), cut);
        for (u64 row : r.rows) {
            if (is_double) r.values_f64.push_back(std::bit_cast<f64>(words[row]));
            else r.values_i64.push_back(static_cast<i64>(words[row]));
        }
    }
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
}

} // namespace tavix
