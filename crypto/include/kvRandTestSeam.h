/* Test seam of the library generator: replace the operating-system source.
 * Only tests include this header. */
#ifndef KV_RAND_TEST_SEAM_H
#define KV_RAND_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills up to len bytes and returns how many it filled (0: nothing). */
typedef u32 (*KvRandOsReader)(u8* out, u32 len);

/* Installs reader as the OS source (null restores the real one); returns the
 * reader that was installed before, null for the real one. */
KvRandOsReader kvcrypto_rand_set_os_reader(KvRandOsReader reader);

/* The random-device walk used when getrandom is unavailable, over the given
 * paths: one read per device, a device reached under two names read once. */
u32 kvcrypto_rand_read_devices(const char* const* paths, u32 count, u8* out, u32 len);

#ifdef __cplusplus
}
#endif

#endif
