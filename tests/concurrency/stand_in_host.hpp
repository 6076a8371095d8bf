#pragma once
// A host for the extension's callbacks without DuckDB: ThreadSanitizer cannot
// see the synchronisation inside an uninstrumented DuckDB, so the concurrency
// tests call the registered callbacks from their own threads, as DuckDB's
// workers would, through this stand-in of the host's function table. It
// captures what the extension registers and runs aggregates (states per
// worker, then combined), scalar functions and table functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavix_test {

// One input or output cell.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::int64_t>,
                          std::vector<double>, std::vector<std::string>>;

// A column of one statement's input: every cell of one type (or NULL).
struct InputColumn {
    enum class Type { BigInt, Double, Varchar, ListBigInt, ListDouble, ListVarchar } type;
    std::vector<Cell> cells;
};

// What a call gave: the rows as text (NULL as "NULL"), or the error it set.
struct Outcome {
    std::vector<std::vector<std::string>> rows;
    std::optional<std::string> error;
};

// Installs the stand-in table and registers the extension against it once per
// process; later calls return the same host.
void install_stand_in_host();

// An aggregate over the input columns (the first overload whose parameters
// match their types). The rows are split over `workers` threads, each updating
// its own state in chunks of at most 2,048 rows; the states are then combined
// into the first one, which is finalized; all are destroyed.
// `before_finalize`, when given, runs after the combines.
Outcome run_aggregate(const std::string& name, const std::vector<InputColumn>& columns, int workers,
                      const std::function<void()>& before_finalize = {});

// A scalar function over one row of arguments.
Outcome call_scalar(const std::string& name, const std::vector<InputColumn>& row);

// A table function with its parameters (BIGINT, DOUBLE or VARCHAR values).
Outcome run_table(const std::string& name, const std::vector<Cell>& parameters);

} // namespace tavix_test
