// The exact-width signed integers as Apple's headers declare them: 64 bits is
// long long there, where glibc makes it long. Found before glibc's own file of
// this name, so every header that declares these types gets Apple's.
#ifndef _BITS_STDINT_INTN_H
#define _BITS_STDINT_INTN_H 1

typedef signed char int8_t;
typedef short int16_t;
typedef int int32_t;
typedef long long int64_t;

#endif
