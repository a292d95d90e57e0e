// Stand-ins of the slot layer's token taking and of its dialog-request
// filling for the suite of the wiping of PIN answers: the scripted token of
// StandInSlot.h. A file of its own, so that programs that link the slot
// layer's real frame before these stand-ins never take it.
#include <cstring>

#include "KvCore.h"
#include "StandInSlot.h"
#include "StandInRecorder.h"

using standin::Slot;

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
  return 0;
}

}  // extern "C"
