// The cached-PIN check before every use of a container's private key: the
// build's SKF hook decides.
#include "KvProfileHooks.h"
#include "SkfServices.h"

extern "C" u32 SkfVerifyCachedPin(u32 slotId, u32 slotHandle, u32 opCode) {
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookCachePinVerify;
  if (!hook) return KV_ERR_FAILED;
  return hook(slotId, slotHandle, opCode);
}
