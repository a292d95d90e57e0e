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
/* Language of the platform: 0 simplified Chinese, 1 English, 2 traditional
 * Chinese. This platform always reports simplified Chinese. */
u32 KvOsGetLanguage(u32* pLanguage);

#ifdef __cplusplus
}
#endif

#endif
