/*
 * Allocates a fresh context on each call; sharing one means passing its pointer.
 */
#include "ext/resident_context.hpp"

namespace tavix_ext {

std::shared_ptr<ResidentContext> make_resident_context() { return std::make_shared<ResidentContext>(); }

} // namespace tavix_ext
