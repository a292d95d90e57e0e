// The PIN-entry and change-PIN dialogs and the refresh of an open dialog: a
// file of their own, so that the suite of the hook bodies' PIN wiping can put
// scripted dialogs in their place.
#include "UiRequestFrame.h"

using namespace uirequest;

extern "C" {

u32 UiVerifyPin(const BlkUiReqInfoTag* pInfo, u32 pinType, u32 secondForm,
                BlkUiPinAnswerTag* pAnswer) {
  if (!pAnswer && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_VERIFY_PIN, pInfo,
      [&](u8* block) {
        WritePinRange(block, UI_OFF_BODY, *pInfo, pinType);
        WriteU32(block, 357, secondForm);
        WriteU32(block, 361, pinType);
      },
      [&](const u8* block) { return ReadPin(block, 320, pAnswer); });
}

static u32 ChangePinRequest(u32 code, const BlkUiReqInfoTag* pInfo, u32 pinType,
                            BlkUiPinAnswerTag* pNewPin, BlkUiPinAnswerTag* pOldPin) {
  if ((!pNewPin || !pOldPin) && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      code, pInfo,
      [&](u8* block) {
        WriteU32(block, UI_OFF_BODY, pinType);
        WritePinRange(block, 316, *pInfo, pinType);
      },
      [&](const u8* block) { return ReadPinPair(block, 324, pOldPin, 361, pNewPin); });
}

u32 UiChangePin(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                BlkUiPinAnswerTag* pOldPin) {
  return ChangePinRequest(UI_CODE_CHANGE_PIN, pInfo, pinType, pNewPin, pOldPin);
}

u32 UiChangePinEx(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                  BlkUiPinAnswerTag* pOldPin) {
  return ChangePinRequest(UI_CODE_CHANGE_PIN_EX, pInfo, pinType, pNewPin, pOldPin);
}

u32 UiConfirmRefresh(void* handle) {
  if (NoUi()) return 0;
  if (!handle) return UI_ERR_BAD_HANDLE;
  return UiProxyUpdate(static_cast<u8*>(handle)) ? 0 : UI_ERR_NOT_SHOWN;
}

}  // extern "C"
