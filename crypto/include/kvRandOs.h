/* The operating-system source of the library generator. */
#ifndef KV_RAND_OS_H
#define KV_RAND_OS_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills up to len bytes from the OS and returns how many were filled. */
KV_INTERNAL u32 KvRandReadOs(u8* out, u32 len);

/* The random-device walk used when getrandom is unavailable, over the given
 * paths: one read per device, a device reached under two names read once. */
KV_INTERNAL u32 kvcrypto_rand_read_devices(const char* const* paths, u32 count, u8* out, u32 len);

#ifdef __cplusplus
}
#endif

#endif
