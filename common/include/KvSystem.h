/* System queries of the common library: ticks, ids, last error, language,
 * kernel version, word size and UUIDs. */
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

/* Kernel release as major.minor.patch; returns the patch number (0 when the
 * release has fewer than three parts). */
u32 KvOsGetVersionNumber(u32* pMajor, u32* pMinor, u32* pPatch);
u32 KvOsIs64Bit(void);
/* Clears out over size bytes, then, with size 37 or more, writes 36 upper-case
 * hexadecimal characters 8-4-4-4-12 from 16 random bytes and a NUL. An empty
 * text means failure. */
void KvGenUuid(char* out, u32 size);
u32 KvOsProcRunInRemoteSession(void);
u32 KvOsProcRunInActiveSession(void);

#ifdef __cplusplus
}
#endif

#endif
