/* Test seam of the driver's state: the clock by which the last-use stamp and
 * the adoption rule run (CosTickNow); linked into test programs only
 * (tests/seams). */
#ifndef COS_CONTEXT_TEST_SEAM_H
#define COS_CONTEXT_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u64 (*PfnCosTickSource)(void);

/* Replaces the millisecond clock; null restores KvOsGetTickCount64. */
void CosSetTickSource(PfnCosTickSource source);

#ifdef __cplusplus
}
#endif

#endif
