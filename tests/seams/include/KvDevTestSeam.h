/* Test seams of the transport drivers, linked into test programs only
 * (tests/seams). */
#ifndef KV_DEV_TEST_SEAM_H
#define KV_DEV_TEST_SEAM_H

#include "KvDevWaitLimit.h"
#include "KvTypes.h"

/* Replaces the overall wait limit of the exchanges (the build setting
 * KV_DEVICE_WAIT_LIMIT_MS, read through DevGetWaitLimit) for this process;
 * DevRestoreWaitLimit returns to the build setting. */
void DevSetWaitLimit(u32 milliseconds);
void DevRestoreWaitLimit(void);

#endif
