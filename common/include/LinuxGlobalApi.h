/* Platform shims named after the Windows calls that the portable code of the
 * common library uses: ticks, ids, last error, sleep and raw threads. */
#ifndef LINUX_GLOBAL_API_H
#define LINUX_GLOBAL_API_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u64 GetTickCount64(void);
u32 GetTickCount(void);
u32 GetCurrentProcessId(void);
u64 GetCurrentThreadId(void);
u32 GetLastError(void);
void Sleep(u32 milliseconds);

#ifdef __cplusplus
}
#endif

#endif
