// What the driver's operations on an opened token fetch first: the build
// profile and the context that holds the token's shared state.
#ifndef COS_OPENED_H
#define COS_OPENED_H

#include "CosContext.h"
#include "CosFunList.h"
#include "KvProfileHooks.h"

namespace cosopen {

constexpr u32 kNoContext = 0xE0601004u;  // as the device table answers

// The build profile through the base hook; no hook or no profile: 0xE0600003.
inline u32 Profile(BlkProfileTag** ppProfile) {
  *ppProfile = nullptr;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return COS_ERR_NO_DRIVER;
  const u32 rv = load(ppProfile);
  if (rv == KV_OK && !*ppProfile) return COS_ERR_NO_DRIVER;
  return rv;
}

// The context of an opened token; a closed one holds no shared state.
inline u32 OpenContext(u32 slotId, BlkCosDeviceContextTag** ppContext) {
  const u32 rv = CosGetDeviceContext(slotId, ppContext);
  if (rv != KV_OK) return rv;
  return (*ppContext)->pState ? KV_OK : kNoContext;
}

// The context of an opened token and the shared record of one of its open
// applications: 0xE0603107 when the application is not open.
inline u32 OpenApp(u32 slotId, u32 appIndex, BlkCosDeviceContextTag** ppContext,
                   BlkCosSharedAppTag** ppApp) {
  u32 rv = OpenContext(slotId, ppContext);
  if (rv != KV_OK) return rv;
  rv = CosGetAppShared(*ppContext, appIndex, ppApp);
  if (rv != KV_OK) return rv;
  return *ppApp ? KV_OK : COS_ERR_NOT_OPEN;
}

}  // namespace cosopen

#endif
