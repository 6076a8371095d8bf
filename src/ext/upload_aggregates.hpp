#pragma once
// The upload aggregates gpu_upload and gpu_upload_pair, and the callback
// pieces every upload aggregate shares.

#include <memory>
#include <string>

#include "ext/host_api.hpp"
#include "ext/resident_context.hpp"
#include "ext/upload_buffer.hpp"

namespace tavix_ext {

// The first name of a buffer; on a malformed tag `error` gets "<fn>: <error>".
bool set_buf_name(ResidentContext& ctx, UploadBuf& buf, std::string_view name, const std::string& fn,
                  std::string& error);

// The combine every upload aggregate uses.
void upload_combine(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                    idx_t count);
void upload_destroy(duckdb_aggregate_state* states, idx_t count);
idx_t upload_state_size(duckdb_function_info info);
void upload_init(duckdb_function_info info, duckdb_aggregate_state state);

std::string out_of_buffer_memory(const std::string& fn);

void register_upload_aggregates(duckdb_connection connection, const std::shared_ptr<ResidentContext>& context);

} // namespace tavix_ext
