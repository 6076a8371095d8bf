/*
 * Turns lists of optional cells into resident columns of 64-bit words with a validity bitmap, and
 * a thrown exception into text that a test can compare.
 */
#pragma once
// Small builders shared by the CPU engine tests.

#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/cpu/cpu_resident_column.hpp"

namespace tavix::testing_support {

using Cell = std::optional<i64>;

inline std::unique_ptr<CpuResidentColumn> column_i64(const std::vector<Cell>& cells) {
    std::vector<u64> values(cells.size(), 0);
    std::vector<u64> validity(bitmap_words(cells.size()), ~u64{0});
    u64 nulls = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i]) {
            values[i] = static_cast<u64>(*cells[i]);
        } else {
            // Row i owns bit i % 64 of word i / 64, so a NULL in row 70 clears bit 6 of word 1.
            // Its value word stays 0.
            validity[i / 64] &= ~(u64{1} << (i % 64));
            ++nulls;
        }
    }
    // A column without NULLs is built with an empty bitmap, not with one of all ones.
    if (nulls == 0) validity.clear();
    return std::make_unique<CpuResidentColumn>(std::move(values), std::move(validity), nulls, Dtype::I64);
}

inline std::unique_ptr<CpuResidentColumn> column_f64(const std::vector<std::optional<double>>& cells) {
    std::vector<u64> values(cells.size(), 0);
    std::vector<u64> validity(bitmap_words(cells.size()), ~u64{0});
    u64 nulls = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i]) {
            values[i] = std::bit_cast<u64>(*cells[i]);
        } else {
            validity[i / 64] &= ~(u64{1} << (i % 64));
            ++nulls;
        }
    }
    if (nulls == 0) validity.clear();
    return std::make_unique<CpuResidentColumn>(std::move(values), std::move(validity), nulls, Dtype::F64);
}

inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only when fn returns normally; an exception not derived from std::exception passes
    // through to the caller.
    return "<no error>";
}

} // namespace tavix::testing_support
