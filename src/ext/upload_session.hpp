#pragma once
// Multi-statement upload sessions. Only the hook the upload aggregates call
// exists yet: with no sessions, nothing is ever appended to one.

#include <string>

#include "core/types.hpp"

namespace tavix_ext {

class ResidentContext;
struct UploadBuf;

class UploadSession;

// Appends the buffer to the open session of its name; false when there is none.
bool session_append(ResidentContext& ctx, UploadBuf& buf, bool pair, tavix::Dtype dtype, const std::string& fn,
                    bool exact);

} // namespace tavix_ext
