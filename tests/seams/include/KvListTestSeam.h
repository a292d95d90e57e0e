/* Test seam of the handle lists: replace the random source of new handles
 * (KvListRandBytes) in a test program; linked into test programs only
 * (tests/seams). */
#ifndef KV_LIST_TEST_SEAM_H
#define KV_LIST_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills len bytes; 0 on success, else the generator's error. */
typedef u32 (*KvListRandSource)(u8* out, u32 len);

/* Installs source for KvListNewHandle (null restores the library generator);
 * returns the source installed before, null for the library generator. */
KvListRandSource KvListSetRandSource(KvListRandSource source);

#ifdef __cplusplus
}
#endif

#endif
