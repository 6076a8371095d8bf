#pragma once
// Turning a filled upload buffer into a published resident set.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/resident_column.hpp"
#include "ext/store/resident_context.hpp"
#include "ext/store/upload_buffer.hpp"

namespace tavix_ext {

using SetDeps = std::vector<std::pair<std::string, std::weak_ptr<ResidentSet>>>;

// Transfers the buffered lanes to the backend and publishes the set; the rows.
std::uint64_t finish_upload(ResidentContext& ctx, UploadBuf& buf, bool pair, tavix::Dtype dtype,
                            const std::string& fn);

// The exact layout: one column per lane, NULLs kept; the rows.
std::uint64_t finish_upload_exact(ResidentContext& ctx, UploadBuf& buf, const std::string& fn);

// The single way an upload becomes a set. Throws "TAVIX_UPLOAD_DISCARDED: "
// when the name was invalidated after the upload began.
std::shared_ptr<ResidentSet> publish_set(ResidentContext& ctx, UploadBuf& buf,
                                         std::unique_ptr<tavix::ResidentColumn> key,
                                         std::unique_ptr<tavix::ResidentColumn> value, bool pair,
                                         const std::string& fn, bool exact,
                                         std::vector<std::unique_ptr<tavix::ResidentColumn>> lanes, std::uint64_t n_i64,
                                         std::uint64_t n_f64, std::uint64_t n_str, SetDeps deps);

} // namespace tavix_ext
