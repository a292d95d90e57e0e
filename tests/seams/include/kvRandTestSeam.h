/* Test seam of the library generator: replace the operating-system source in
 * a test program. The library itself has no way to replace it; test programs
 * put their reader in front of KvRandReadOs at link time (tests/seams). */
#ifndef KV_RAND_TEST_SEAM_H
#define KV_RAND_TEST_SEAM_H

#include "KvTypes.h"
#include "kvRandOs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills up to len bytes and returns how many it filled (0: nothing). */
typedef u32 (*KvRandOsReader)(u8* out, u32 len);

/* Installs reader as the OS source (null restores the real one); returns the
 * reader that was installed before, null for the real one. */
KvRandOsReader kvcrypto_rand_set_os_reader(KvRandOsReader reader);

#ifdef __cplusplus
}
#endif

#endif
