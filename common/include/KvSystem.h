/* System queries of the common library: ticks, ids, last error, language,
 * kernel version and UUIDs. */
#ifndef KV_SYSTEM_H
#define KV_SYSTEM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 KvOsGetTickCount(void);
u64 KvOsGetTickCount64(void);
u32 KvOsGetCurrentPid(void);
u64 KvOsGetCurrentTid(void);
u32 KvOsGetLastError(void);

#ifdef __cplusplus
}
#endif

#endif
