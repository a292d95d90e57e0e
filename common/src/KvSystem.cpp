// System queries over the platform shims.
#include "KvSystem.h"

#include "LinuxGlobalApi.h"

extern "C" {

u32 KvOsGetTickCount(void) { return GetTickCount(); }
u64 KvOsGetTickCount64(void) { return GetTickCount64(); }
u32 KvOsGetCurrentPid(void) { return GetCurrentProcessId(); }
u64 KvOsGetCurrentTid(void) { return GetCurrentThreadId(); }
u32 KvOsGetLastError(void) { return GetLastError(); }

u32 KvOsGetLanguage(u32* pLanguage) {
  if (!pLanguage) return KV_ERR_BAD_ARGUMENT;
  *pLanguage = 0;
  return KV_OK;
}

}  // extern "C"
