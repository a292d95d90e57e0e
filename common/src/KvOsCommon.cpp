// Start and end of the operating-system layer, run by the first start and the
// last end of the runtime. Kept alone in this file: tests replace both through
// a link seam.
#include "KvCore.h"
#include "KvIpc.h"
#include "KvLog.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

// Held while the runtime is started, so its lock file exists exactly while
// some process runs the runtime. Guarded by the runtime's start spin word.
KV_HANDLE s_hMarker = nullptr;
constexpr char kMarkerName[] = "{8A2004A0-F603-4236-A2AB-66-QMProject}";

}  // namespace

extern "C" {

// A refused object folder (another user planted its name), or a process
// that cannot name its per-process block uniquely (its PID namespace cannot
// be read), is reported, since no named object could work safely; nothing is
// started then. Failures of the later
// steps are not: a process without the shared table still runs, and its
// named-object calls report their own errors.
u32 KvOsCommonLibInit(void) {
  char dir[kKvMaxPath];
  const u32 rv = KvObjectUserDir(dir, sizeof dir);
  if (rv != KV_OK) return rv;
  char block[256];
  u32 length = sizeof block;
  const u32 named = SHDataBlockName(GetCurrentProcessId(), block, &length);
  if (named != KV_OK) return named;
  (void)UnixIpcInit();
  if (!s_hMarker) (void)KvShareMemOpen(kMarkerName, 1, &s_hMarker);
  KvLogInit();
  (void)KvCommunicationInit();
  return KV_OK;
}

u32 KvOsCommonLibFinal(void) {
  (void)KvCommunicationRelease();
  KvLogFinal();
  if (s_hMarker && KvShareMemClose(s_hMarker) == KV_OK) s_hMarker = nullptr;
  (void)UnixIpcDeinit();
  return KV_OK;
}

}  // extern "C"
