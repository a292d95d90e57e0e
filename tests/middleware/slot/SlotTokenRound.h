// The work a client does on a token, shared by the slot-layer suites and
// their second process: lock the slot, VERIFY the default application's
// user PIN (a fresh challenge, the cryptogram through the secure session),
// read the PIN's tries left, unlock.
#ifndef SLOT_TOKEN_ROUND_H
#define SLOT_TOKEN_ROUND_H

#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosServices.h"
#include "KvProfileHooks.h"
#include "SlotLayer.h"

namespace slottest {

struct RoundResult {
  u32 lock = 0xFFFFFFFFu;
  u32 verify = 0xFFFFFFFFu;
  u32 triesLeft = 0xFFFFFFFFu;
  bool ok() const { return lock == 0 && verify == 0; }
};

// The default application's parameters as the driver opens it.
inline u32 DefaultAppParam(u32 slot, BlkCosDefaultAppParamTag* param) {
  std::memset(param, 0, sizeof *param);
  const auto getInfo = g_stProfileHooks.stCosExt.pfnCosExtGetDeviceInfo;
  return getInfo ? getInfo(slot, param) : CosDefaultDeviceInfo(slot, param);
}

inline u32 VerifyDefaultPin(u32 slot, RoundResult* result) {
  BlkCosDefaultAppParamTag param;
  u32 rv = DefaultAppParam(slot, &param);
  BlkCosDeviceContextTag* ctx = nullptr;
  if (rv == 0) rv = CosGetDeviceContext(slot, &ctx);
  char name[sizeof param.szAppName + 1] = {};
  std::memcpy(name, param.szAppName, sizeof param.szAppName);
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  // The application as a client opens it, unless this process has it open
  // already (the driver opens it with the token unless it had to create it).
  if (rv == 0 && CosFindAppByName(ctx, name, &app, &shared) != 0)
    rv = CosAppOpenRecord(ctx, name, &app, &shared);
  if (rv != 0) return rv;
  u8 apdu[64];
  u32 length = sizeof apdu;
  rv = CosExtVerifyPinCmd(slot, app->u4Index, 1, param.au1UserPin, param.u4UserPinLen, apdu,
                          &length);
  // The command's application id, as the PIN command took it (reloaded when
  // the token had to open the application again).
  if (rv == 0) rv = CosFindAppByName(ctx, name, &app, &shared);
  if (rv == 0 && !shared) rv = COS_ERR_NOT_OPEN;
  const u32 appId = rv == 0 ? shared->u4AppId : 0;
  if (rv == 0) rv = CosTransmitChannel(slot, static_cast<u16>(appId), 0xFFFF, apdu, length,
                                       nullptr, nullptr);
  u32 limit = 0, state = 0;
  if (CosApduGetPinInfo(slot, appId, 1, &result->triesLeft, &limit, &state) != 0)
    result->triesLeft = 0xFFFFFFFFu;
  return rv;
}

inline RoundResult DefaultPinRound(u32 slot) {
  RoundResult result;
  result.lock = SlotLock(slot);
  if (result.lock != 0) return result;
  result.verify = VerifyDefaultPin(slot, &result);
  (void)SlotUnlock(slot);
  return result;
}

}  // namespace slottest

#endif
