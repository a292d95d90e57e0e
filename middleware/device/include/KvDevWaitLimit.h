/* The overall bound of the device layer's waits that no wait command limits
 * (the build setting KV_DEVICE_WAIT_LIMIT_MS): for a token that keeps
 * answering busy, and for a token's interface that another user's process
 * keeps claimed (whose own exchange may keep the token busy that long). */
#ifndef KV_DEV_WAIT_LIMIT_H
#define KV_DEV_WAIT_LIMIT_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bound in milliseconds. */
KV_INTERNAL u32 DevGetWaitLimit(void);

#ifdef __cplusplus
}
#endif

#endif
