/* Test seam of the PIN cache's deadline clock (SlotTickNow); linked into test
 * programs only (tests/seams). */
#ifndef SLOT_CLOCK_TEST_SEAM_H
#define SLOT_CLOCK_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u64 (*PfnSlotTickSource)(void);

/* Replaces the millisecond clock of the deadlines; null restores the
 * library's own. */
void SlotSetTickSource(PfnSlotTickSource source);

#ifdef __cplusplus
}
#endif

#endif
