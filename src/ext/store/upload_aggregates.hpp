#pragma once
// The upload aggregates gpu_upload and gpu_upload_pair, and the callback
// pieces every upload aggregate shares.

#include <memory>
#include <string>
#include <vector>

#include "ext/host/host_api.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/store/upload_buffer.hpp"
#include "ext/store/upload_pool.hpp"

namespace tavix_ext {

// The first name of a buffer; on a malformed tag `error` gets "<fn>: <error>".
bool set_buf_name(ResidentContext& ctx, UploadBuf& buf, std::string_view name, const std::string& fn,
                  std::string& error);

// DuckDB destroys few of a statement's states once one of its callbacks has
// failed, so every upload callback that fails dooms the buffers that exist
// (see doom_existing_buffers) before it reports the error. Call from within
// the handler of the failure.
void note_upload_failure() noexcept;
// Runs body(); on an exception notes the failure and rethrows.
template <class Body>
void failing_loudly(Body&& body) {
    try {
        body();
    } catch (...) {
        note_upload_failure();
        throw;
    }
}

// The combine every upload aggregate uses.
void upload_combine(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                    idx_t count);
void upload_destroy(duckdb_aggregate_state* states, idx_t count);
idx_t upload_state_size(duckdb_function_info info);
void upload_init(duckdb_function_info info, duckdb_aggregate_state state);

std::string out_of_buffer_memory(const std::string& fn);

// An update's reservation for its chunk, taken once `first` holds the buffer
// of the chunk's first state, so that the sweep a shortage runs never empties
// the upload that meets it. Throws out_of_buffer_memory(fn) when the pool
// cannot take the bytes.
ChunkReservation reserve_chunk(BufferUse& first, UploadState* first_state, tavix::Dtype dtype, std::uint64_t bytes,
                               bool exact, const std::string& fn);

// A new upload aggregate returning BIGINT, with the shared init / combine /
// destroy, special NULL handling and the context as extra info. Takes the
// parameter types over.
duckdb_aggregate_function new_upload_function(const char* name, const std::shared_ptr<ResidentContext>& context,
                                              std::vector<duckdb_logical_type> parameters,
                                              duckdb_aggregate_update_t update_fn,
                                              duckdb_aggregate_finalize_t finalize_fn);
// Registers overloads as one function set; takes the functions over.
void register_upload_set(duckdb_connection connection, const char* name,
                         std::vector<duckdb_aggregate_function> overloads, const std::string& assembly_error,
                         const std::string& register_error);

// The finalize of the exact layouts (exact uploads, column store): NULL for a
// state without rows, the rows appended to an open session, else finish(buf).
using ExactFinish = std::uint64_t (*)(ResidentContext& ctx, UploadBuf& buf, const std::string& fn);
void finalize_exact_layout(duckdb_function_info info, duckdb_aggregate_state* states, duckdb_vector result, idx_t count,
                           idx_t offset, const std::string& fn, ExactFinish finish);

void register_upload_aggregates(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
