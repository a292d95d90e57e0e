// Stand-ins of the slot layer's token taking and of its dialog-request
// filling for the hook-body suites: the scripted token of StandInSlot.h. A
// file of its own, so that programs that link the slot layer's real frame
// before these stand-ins never take it.
#include <cstring>

#include "KvCore.h"
#include "StandInSlot.h"
#include "StandInRecorder.h"

using standin::Slot;

namespace {

// The token information of the script, as the slot layer's SlotGetTokenInfo
// gets it from the token's driver.
u32 ScriptedTokenInfo(u32 slotId, BlkTokenInfoTag* pInfo) {
  StandInRecord("SlotGetTokenInfo");
  Slot().tokenInfoSlots.push_back(slotId);
  if (Slot().tokenInfoResult != 0) return Slot().tokenInfoResult;
  const u32 size = pInfo->u4Size;
  const u32 version = pInfo->u4Version;
  *pInfo = Slot().tokenInfo;
  pInfo->u4Size = size;
  pInfo->u4Version = version;
  return 0;
}

u32 NoRelease(u32) { return 0; }

}  // namespace

// A token whose driver answers the script's token information.
BlkTokenObjTag* standin::ScriptedToken() {
  static BlkTokenObjTag token = [] {
    BlkTokenObjTag t{};
    t.u4SlotId = 1;
    t.u4DeviceKind = 2;
    t.stCosFunList.u4Size = COS_FUN_LIST_SIZE;
    t.stCosFunList.u4Version = COS_FUN_LIST_VERSION;
    t.stCosFunList.apfnOps[2] =
        reinterpret_cast<PfnCosOperation>(reinterpret_cast<void (*)()>(&NoRelease));
    t.stCosFunList.apfnOps[10] =
        reinterpret_cast<PfnCosOperation>(reinterpret_cast<void (*)()>(&ScriptedTokenInfo));
    return t;
  }();
  return &token;
}

extern "C" {

u32 SlotTokenGet(u32, BlkTokenObjTag** ppToken) {
  StandInRecord("SlotTokenGet");
  *ppToken = Slot().token;
  if (!Slot().token) return KV_STANDIN_RESULT;
  ++Slot().held;
  return 0;
}

u32 SlotTokenRelease(BlkTokenObjTag* pToken) {
  StandInRecord("SlotTokenRelease");
  if (!pToken) return 0;
  --Slot().held;
  if (!Slot().checkWipeAtRelease) return 0;
  bool wiped = true;
  for (const auto& buffer : Slot().pinBuffers) {
    wiped = wiped && standin::AllZero(buffer.first, buffer.second);
  }
  Slot().wipedAtRelease.push_back(wiped);
  return 0;
}

u32 SlotTokenGetUiInfo(u32, u32, u32 dialogCode, BlkUiReqInfoTag* pInfo) {
  StandInRecord("SlotTokenGetUiInfo");
  Slot().uiInfoCodes.push_back(dialogCode);
  std::memset(pInfo, 0, sizeof *pInfo);
  return Slot().uiInfoResult;
}

}  // extern "C"
