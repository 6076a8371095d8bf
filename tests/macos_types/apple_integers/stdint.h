// glibc's <stdint.h> with the 64-bit constants of Apple's: with int64_t a
// long long, INT64_MAX must be one too, or std::min(x, INT64_MAX) would fail
// here and compile on a Mac. size_t, intptr_t and intmax_t are long-sized on
// both and stay as glibc has them.
#ifndef TAVIX_APPLE_STDINT_H
#define TAVIX_APPLE_STDINT_H

#include_next <stdint.h>

#undef INT64_C
#undef UINT64_C
#undef INT64_MIN
#undef INT64_MAX
#undef UINT64_MAX
#define INT64_C(v) (v##LL)
#define UINT64_C(v) (v##ULL)
#define INT64_MAX 9223372036854775807LL
#define INT64_MIN (-INT64_MAX - 1)
#define UINT64_MAX 18446744073709551615ULL

#endif
