#pragma once
// The one registry of resident state per loaded extension. Every function
// that touches resident data holds a counted reference to it as extra info.

#include <memory>

namespace tavix_ext {

class ResidentContext {
public:
    ResidentContext() = default;
    ResidentContext(const ResidentContext&) = delete;
    ResidentContext& operator=(const ResidentContext&) = delete;
};

std::shared_ptr<ResidentContext> make_resident_context();

} // namespace tavix_ext
