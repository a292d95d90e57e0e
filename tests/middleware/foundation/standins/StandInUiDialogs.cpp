// Stand-ins of the dialog bridge's PIN dialogs for the suite of the wiping of
// PIN answers: the scripted answers of StandInSlot.h. A file of its own, so
// that programs that link the real dialog requests before these stand-ins
// never take it; it has every function of the requests' file for that reason.
#include <cstring>

#include "StandInSlot.h"
#include "StandInRecorder.h"

using standin::Slot;

namespace {

void FillAnswer(const std::string& pin, BlkUiPinAnswerTag* answer) {
  std::memset(answer, 0, sizeof *answer);
  std::memcpy(answer->szPin, pin.data(), pin.size());
  answer->u4PinLen = static_cast<u32>(pin.size());
  Slot().pinBuffers.emplace_back(reinterpret_cast<const volatile u8*>(answer), sizeof *answer);
}

}  // namespace

extern "C" {

u32 UiVerifyPin(const BlkUiReqInfoTag*, u32, u32, BlkUiPinAnswerTag* pAnswer) {
  StandInRecord("UiVerifyPin");
  if (Slot().dialogResult != 0) return Slot().dialogResult;
  FillAnswer(Slot().dialogPin, pAnswer);
  return 0;
}

u32 UiChangePin(const BlkUiReqInfoTag*, u32, BlkUiPinAnswerTag* pNewPin,
                BlkUiPinAnswerTag* pOldPin) {
  StandInRecord("UiChangePin");
  if (Slot().dialogResult != 0) return Slot().dialogResult;
  FillAnswer(Slot().dialogPin, pNewPin);
  FillAnswer(Slot().dialogOldPin, pOldPin);
  return 0;
}

u32 UiChangePinEx(const BlkUiReqInfoTag*, u32, BlkUiPinAnswerTag* pNewPin,
                  BlkUiPinAnswerTag* pOldPin) {
  StandInRecord("UiChangePinEx");
  if (Slot().dialogResult != 0) return Slot().dialogResult;
  FillAnswer(Slot().dialogPin, pNewPin);
  FillAnswer(Slot().dialogOldPin, pOldPin);
  return 0;
}

// The card-OS extension's dialog refresh: with the scripted dialogs above in
// place of the bridge's requests, the refresh is only recorded.
u32 UiConfirmRefresh(void*) { return StandInRecord("UiConfirmRefresh"); }

}  // extern "C"
