/* Test seams of the transport drivers. Only tests include this header. */
#ifndef KV_DEV_TEST_SEAM_H
#define KV_DEV_TEST_SEAM_H

#include "KvTypes.h"

/* Replaces the overall wait limit of the exchanges (the build setting
 * KV_DEVICE_WAIT_LIMIT_MS) for this process; DevRestoreWaitLimit returns to
 * the build setting. */
void DevSetWaitLimit(u32 milliseconds);
void DevRestoreWaitLimit(void);
u32 DevGetWaitLimit(void);

#endif
