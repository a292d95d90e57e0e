// Stand-ins of the slot layer for the hook-body suites. The operations that
// are entries of the slot function list come from the slot stand-ins
// (kvslot_standins); ResetSlot installs the scripted handlers here for the
// pending ones. The scripted token and PIN dialogs are in files of their own.
#include "StandInSlot.h"

#include <cstring>

#include "KvCore.h"
#include "SlotStandIns.h"
#include "StandInRecorder.h"

namespace standin {

SlotScript& Slot() {
  static SlotScript* script = new SlotScript;
  return *script;
}

void ResetSlot() {
  Slot() = SlotScript();
  Reset();
  InstallSlotEntryHandlers();
}

bool AllZero(const volatile u8* p, size_t n) {
  u8 acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace standin

namespace {

using standin::Slot;

// Handlers of the slot function list's entries that the hook bodies call.
u32 StandInSlotGetPinInfo(u32, u32, u32* pMaxRetry, u32* pTriesLeft, u32* pIsInitialPin) {
  StandInRecord("SlotGetPinInfo");
  if (pMaxRetry) *pMaxRetry = 6;
  if (pTriesLeft) *pTriesLeft = Slot().triesLeft;
  if (pIsInitialPin) *pIsInitialPin = Slot().isInitialPin;
  return Slot().pinInfoResult;
}

u32 StandInSlotVerifyPin(u32, u32, const u8* pin, u32 pinLen) {
  StandInRecord("SlotVerifyPin");
  Slot().verifiedWithoutPin.push_back(pin == nullptr);
  Slot().verifiedPins.emplace_back(pin ? std::string(reinterpret_cast<const char*>(pin), pinLen)
                                       : std::string());
  auto& results = Slot().verifyResults;
  if (results.empty()) return 0;
  const u32 rv = results.front();
  if (results.size() > 1) results.erase(results.begin());
  return rv;
}

u32 StandInSlotChangePin(u32, u32, const u8*, u32, const u8*, u32) {
  return StandInRecord("SlotChangePin");
}

u32 StandInSlotGenRand(u32, u8*, u32) { return StandInRecord("SlotGenRand"); }
u32 StandInSlotSKeyImport(u32, const u32*, const u8*, u32, u64*) {
  return StandInRecord("SlotSKeyImport");
}
u32 StandInSlotSKeyOperationInit(u64, const u32*) {
  return StandInRecord("SlotSKeyOperationInit");
}
u32 StandInSlotSKeyOperationUpdate(u64, const u8*, u32, u8*, u32*) {
  return StandInRecord("SlotSKeyOperationUpdate");
}
u32 StandInSlotSKeyOperationFinal(u64, u8*, u32*) {
  return StandInRecord("SlotSKeyOperationFinal");
}
u32 StandInSlotSKeyDestroy(u64) { return StandInRecord("SlotSKeyDestroy"); }
u32 StandInSlotGetParamEx(u32, u32, u8*, u32*, u32) {
  return StandInRecord("SlotGetParamEx");
}

}  // namespace

namespace standin {

void InstallSlotEntryHandlers() {
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotGetPinInfo>(StandInSlotGetPinInfo);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotVerifyPin>(StandInSlotVerifyPin);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotChangePin>(StandInSlotChangePin);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotGenRand>(StandInSlotGenRand);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotSKeyImport>(StandInSlotSKeyImport);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotSKeyOperationInit>(StandInSlotSKeyOperationInit);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotSKeyOperationUpdate>(StandInSlotSKeyOperationUpdate);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotSKeyOperationFinal>(StandInSlotSKeyOperationFinal);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotSKeyDestroy>(StandInSlotSKeyDestroy);
  kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotGetParamEx>(StandInSlotGetParamEx);
}

}  // namespace standin
