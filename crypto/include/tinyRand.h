/* The tinyRand front of the library generator: 32-bit lengths, 0xE0600xxx results. */
#ifndef TINY_RAND_H
#define TINY_RAND_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 tinyRandSeed(const u8* seed, u32 len);
u32 tinyRandBytes(u8* out, u32 len);
u32 tinyRandBytesEx(u8* out, u32 len);

#ifdef __cplusplus
}
#endif

#endif
