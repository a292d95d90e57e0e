/* Test seam of the pauses that the libraries take (KvOsSleep): a test can
 * watch them, for instance to know that a retry loop has begun to wait;
 * linked into test programs only (tests/seams). The pause itself still
 * happens. */
#ifndef KV_SLEEP_TEST_SEAM_H
#define KV_SLEEP_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PfnKvSleepWatcher)(u32 milliseconds);

/* Calls watcher, on the pausing thread, before every pause a library takes;
 * null removes it. */
void KvSetSleepWatcher(PfnKvSleepWatcher watcher);

#ifdef __cplusplus
}
#endif

#endif
