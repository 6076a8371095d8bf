// The check is only as good as its integer types: were glibc to declare them
// somewhere apple_integers/ does not replace, every source would still pass.
// <sys/types.h> first: glibc declares the exact-width types there too.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <duckdb.h>

static_assert(std::is_same_v<std::int64_t, long long> && std::is_same_v<int64_t, long long>);
static_assert(std::is_same_v<std::uint64_t, unsigned long long> && std::is_same_v<uint64_t, unsigned long long>);
static_assert(std::is_same_v<idx_t, unsigned long long>);
static_assert(std::is_same_v<std::size_t, unsigned long> && std::is_same_v<std::ptrdiff_t, long>);
static_assert(std::is_same_v<decltype(INT64_MAX), long long> && std::is_same_v<decltype(INT64_MIN), long long>);
static_assert(std::is_same_v<decltype(UINT64_MAX), unsigned long long>);
static_assert(std::is_same_v<decltype(INT64_C(1)), long long> && std::is_same_v<decltype(UINT64_C(1)), unsigned long long>);
static_assert(INT64_MAX == 9223372036854775807LL && INT64_MIN == -INT64_MAX - 1 && UINT64_MAX == ~0ULL);
static_assert(std::is_same_v<std::int32_t, int> && std::is_same_v<std::uint8_t, unsigned char>);

// The fault the check exists for: a size_t is no idx_t here, as on a Mac.
static_assert(!std::is_same_v<std::size_t, idx_t>);
