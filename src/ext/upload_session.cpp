/*
 * Every append reports false and leaves the buffer untouched.
 */
#include "ext/upload_session.hpp"

namespace tavix_ext {

bool session_append(ResidentContext&, UploadBuf&, bool, tavix::Dtype, const std::string&, bool) { return false; }

} // namespace tavix_ext
