#pragma once
// Per-table column stores. Only the part that resident sets already refer to
// exists yet: a store column remembers when a view last used it.

#include <atomic>
#include <cstdint>

namespace tavix_ext {

struct StoreColumn {
    std::atomic<std::int64_t> last_used_at{0};
};

class TableStore;

} // namespace tavix_ext
