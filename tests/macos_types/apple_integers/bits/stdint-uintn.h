// The exact-width unsigned integers as Apple's headers declare them: 64 bits
// is unsigned long long there, where glibc makes it unsigned long.
#ifndef _BITS_STDINT_UINTN_H
#define _BITS_STDINT_UINTN_H 1

typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;

#endif
