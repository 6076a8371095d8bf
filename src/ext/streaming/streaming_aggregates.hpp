#pragma once
// gpu_sum, gpu_min and gpu_max: host arithmetic in DuckDB's aggregate
// callbacks; no backend and no resident state is involved.

#include "ext/host/host_api.hpp"

namespace tavix_ext {

enum class StreamingOp { Sum, Min, Max };

// A new aggregate function object of one operation over BIGINT or DOUBLE
// (argument type = return type). The caller owns it.
duckdb_aggregate_function make_streaming_aggregate(const char* name, StreamingOp op,
                                                   duckdb_type type);

} // namespace tavix_ext
