// System queries over the platform shims.
#include "KvSystem.h"

#include "LinuxGlobalApi.h"

extern "C" {

u32 KvOsGetTickCount(void) { return GetTickCount(); }
u64 KvOsGetTickCount64(void) { return GetTickCount64(); }
u32 KvOsGetCurrentPid(void) { return GetCurrentProcessId(); }
u64 KvOsGetCurrentTid(void) { return GetCurrentThreadId(); }
u32 KvOsGetLastError(void) { return GetLastError(); }

}  // extern "C"
