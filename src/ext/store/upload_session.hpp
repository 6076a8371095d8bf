#pragma once
// Upload sessions: one resident set built from several statements. While a
// session is open under a name, every upload aggregate targeting that name
// appends its buffered segments to the session instead of publishing; the
// finish turns everything appended into one set.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"
#include "ext/host/host_api.hpp"
#include "ext/store/identity_tag.hpp"
#include "ext/store/upload_buffer.hpp"
#include "ext/store/upload_pool.hpp"

namespace tavix_ext {

class ResidentContext;

class UploadSession {
public:
    std::string name;
    bool tagged = false;
    TagFields fields;
    bool has_kind = false;
    bool pair = false;
    tavix::Dtype dtype = tavix::Dtype::I64;
    bool exact = false;
    bool columns_mode = false;
    std::vector<std::shared_ptr<ChunkRec>> chunks;
    bool unordered = false;
    std::uint64_t exact_lanes = 0, n_i64 = 0, n_f64 = 0, n_str = 0;
    bool string_key = false;
    std::vector<std::unordered_map<std::uint64_t, std::string>> dicts;
    std::vector<SegView> segments;
    std::uint64_t lane_count = 0;
    std::uint64_t rows_seen = 0;
    std::uint64_t appends = 0;
    PoolCharge charge; // the bytes this session holds; returned when it closes
    std::uint64_t epoch = 0;
    std::int64_t started_at = 0;

    std::uint64_t bytes() const { return charge.bytes(); }
};

// Appends the buffer to the open session of its name; false when there is none.
bool session_append(ResidentContext& ctx, UploadBuf& buf, bool pair, tavix::Dtype dtype, const std::string& fn,
                    bool exact);

// The SQL functions of sessions and row-count notes.
void upload_begin_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
void upload_finish_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
void upload_abort_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
void upload_status_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
void note_rows_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
void assert_rows_fn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);

} // namespace tavix_ext
