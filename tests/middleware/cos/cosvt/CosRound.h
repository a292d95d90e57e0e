// One round of work of a process on the token of slot 1, as the stale-answer
// suites run it in every process: the device table refreshed and the slot
// listed, the slot lock taken, a challenge of 8 bytes, the default
// application opened in this process's records, VERIFY of its default user
// PIN through the secure session, the record closed again (the last closer
// closes the application on the token) and the lock given back.
#ifndef COS_ROUND_H
#define COS_ROUND_H

#include <cstdio>
#include <string>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvWiped.h"

namespace costoken {

constexpr u32 kRoundSlot = 1;

inline std::string Failed(const char* step, u32 rv) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %08X", step, rv);
  return text;
}

// "0", or the step that failed and its result.
inline std::string Round() {
  u32 removed[32], added[32], nRemoved = 32, nAdded = 32;
  u32 rv = DevSlotRefresh(removed, &nRemoved, added, &nAdded);
  if (rv != 0) return Failed("refresh", rv);
  u32 slots[32], count = 0;
  rv = DevSlotList(1, slots, &count);
  if (rv != 0 || count != 1 || slots[0] != kRoundSlot) return Failed("list", rv ? rv : count);
  rv = DevSlotLock(kRoundSlot, 0xFFFFFFFFu);
  if (rv != 0) return Failed("lock", rv);
  std::string result = "0";
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  kv::Wiped<BlkCosDefaultAppParamTag> param;
  u8 challenge[8];
  u8 apdu[64];
  u32 length = 0;
  // The driver's context of this process, opened at the first round.
  const auto context = [&ctx] {
    if (CosGetDeviceContext(kRoundSlot, &ctx) == 0 && ctx->pState) return 0u;
    const u32 opened = CosContextOpen(kRoundSlot);
    return opened ? opened : CosGetDeviceContext(kRoundSlot, &ctx);
  };
  if ((rv = CosApduGenRandom(kRoundSlot, challenge, sizeof challenge)) != 0) {
    result = Failed("challenge", rv);
  } else if ((rv = context()) != 0) {
    result = Failed("context", rv);
  } else if ((rv = CosDefaultDeviceInfo(kRoundSlot, &param.value)) != 0) {
    result = Failed("defaults", rv);
  } else if ((rv = CosAppOpenRecord(ctx, param.value.szAppName, &app, &shared)) != 0) {
    result = Failed("open", rv);
  } else {
    rv = CosExtVerifyPinCmd(kRoundSlot, app->u4Index, 1, param.value.au1UserPin,
                            param.value.u4UserPinLen, apdu, &length);
    if (rv == 0)
      rv = CosTransmitChannel(kRoundSlot, static_cast<u16>(shared->u4AppId), 0xFFFF, apdu, length,
                              nullptr, nullptr);
    if (rv != 0) result = Failed("verify", rv);
    rv = CosAppCloseRecord(ctx, app->u4Index, 0, 0);
    if (rv != 0 && result == "0") result = Failed("close", rv);
  }
  DevSlotUnlock(kRoundSlot);
  return result;
}

// GET CHALLENGE of 8 bytes under the slot lock; its result in hex.
inline std::string Challenge() {
  u32 rv = DevSlotLock(kRoundSlot, 0xFFFFFFFFu);
  if (rv == 0) {
    u8 challenge[8];
    rv = CosApduGenRandom(kRoundSlot, challenge, sizeof challenge);
    DevSlotUnlock(kRoundSlot);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08X", rv);
  return text;
}

}  // namespace costoken

#endif
