// The overall wait limit, in a unit of its own: every caller reaches it from
// another unit, so a test program can shorten it at link time while the
// library itself has no setter.
#include "KvDevWaitLimit.h"

#ifndef KV_DEVICE_WAIT_LIMIT_MS
#define KV_DEVICE_WAIT_LIMIT_MS 600000u
#endif

extern "C" u32 DevGetWaitLimit(void) { return KV_DEVICE_WAIT_LIMIT_MS; }
