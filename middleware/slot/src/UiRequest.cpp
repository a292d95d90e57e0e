// Dialog requests: the request block of each kind of dialog, the synchronous
// and asynchronous roads through the proxy, the polling wait and the handles
// of dialogs that stay open across calls. Every block is wiped before it goes.
#include <atomic>
#include <cstring>

#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvSystem.h"
#include "UiBridge.h"
#include "UiClient.h"
#include "UiRequestFrame.h"

using uibridge::ReadU32;
using uibridge::WriteU32;
using namespace uirequest;

namespace {

constexpr u32 kPollPauseMs = 100;
// 64 characters and a NUL; the u32 length follows at once, so a label at 328 has its length at 393
// and ends before 397.
constexpr u32 kLabelField = 65;
constexpr u32 kLabelMax = 64;
// An all-ones handle of 32 bits, which differs from an all-ones pointer where pointers are wider.
constexpr u32 kAllOnes32 = 0xFFFFFFFFu;
constexpr u32 kSelectTextOffset = 2048;
constexpr u32 kSelectTextMax = 259;

// A zero descriptor for requests that have none: its async word of 0 selects the synchronous road
// and its zero flag asks for no PIN entry.
const BlkUiReqInfoTag& NoDescriptor() {
  static const BlkUiReqInfoTag none = {};
  return none;
}

u32 ReadLabel(const u8* block, u32 offset, BlkUiLabelAnswerTag* label) {
  static_assert(offsetof(BlkUiLabelAnswerTag, u4LabelLen) == kLabelField, "label record layout");
  return ReadText(block, offset, kLabelField, kLabelMax, label);
}

// Turns the final status into a return code. A dialog still running, or any unlisted status,
// counts as not shown.
u32 MapStatus(u32 status) {
  switch (status) {
    case UI_STATUS_DONE: return 0;
    case UI_STATUS_CANCELLED: return UI_ERR_CANCELLED;
    case UI_STATUS_EIGHT: return UI_ERR_STATUS_EIGHT;
    default: return UI_ERR_NOT_SHOWN;
  }
}

// Terminates through a copy because the proxy gets a writable block: the status and answers in the
// caller's block are still to be read afterwards.
void TerminateCopy(const u8* block) {
  RequestBlock copy;
  std::memcpy(copy.data(), block, UI_PARAM_SIZE);
  (void)UiProxyTerminate(copy.data());
}

// Fits UiWaitRequest to the function type that UiProxyRunCallback takes.
u32 WaitRequestEntry(void* argument) {
  auto* wait = static_cast<BlkUiWaitTag*>(argument);
  wait->result = UiWaitRequest(wait);
  return wait->result;
}

// Begin of a dialog that stays open: a heap block the caller owns until end.
template <typename Fill>
u32 BeginHandle(u32 code, const BlkUiReqInfoTag* pInfo, Fill fill, void** pHandle) {
  // Checked even with no UI, because the handle is set to null next. With no UI the call then
  // succeeds with a null handle, which the update, poll and end calls accept in that mode.
  if (!pHandle) return UI_ERR_BAD_ARGUMENT;
  *pHandle = nullptr;
  if (NoUi()) return 0;
  if (!pInfo) return UI_ERR_BAD_ARGUMENT;
  void* memory = nullptr;
  if (KvMemAlloc(&memory, nullptr, UI_PARAM_SIZE) != KV_OK || !memory) return KV_ERR_NO_MEMORY;
  u8* block = static_cast<u8*>(memory);
  // The header must come before fill: UiProgressBegin's fill reads the session words written here.
  u32 rv = UiBuildHeader(code, pInfo, block);
  if (rv == 0) {
    fill(block);
    rv = CopyDisplay(*pInfo, block);
  }
  if (rv == 0 && !UiProxyBegin(block)) rv = UI_ERR_NOT_SHOWN;
  // On failure the caller gets no handle, so the block is wiped and freed here and *pHandle stays
  // null.
  if (rv != 0) {
    KvMemSafeClear(block, UI_PARAM_SIZE);
    KvMemFree(&memory);
    return rv;
  }
  *pHandle = block;
  return 0;
}

bool BadHandle(const void* handle) {
  return !handle || reinterpret_cast<std::uintptr_t>(handle) == ~std::uintptr_t{0} ||
         reinterpret_cast<std::uintptr_t>(handle) == kAllOnes32;
}

// Ends the dialog and, if release is set, wipes and frees the block and nulls the handle. The
// second test is for all-ones values as well as null.
u32 EndHandle(void** pHandle, bool release) {
  if (NoUi()) return 0;
  if (!pHandle || BadHandle(*pHandle)) return UI_ERR_BAD_HANDLE;
  u8* block = static_cast<u8*>(*pHandle);
  // A failed terminate keeps block and handle as they are, so the caller still owns them and can
  // call again.
  if (!UiProxyTerminate(block)) return UI_ERR_NOT_SHOWN;
  if (release) {
    KvMemSafeClear(block, UI_PARAM_SIZE);
    void* memory = block;
    KvMemFree(&memory);
    *pHandle = nullptr;
  }
  return 0;
}

}  // namespace

extern "C" {

// Fills the words common to all dialogs. The session words take the calling thread's id, so
// dialogs of different threads carry different sessions.
u32 UiBuildHeader(u32 code, const BlkUiReqInfoTag* pInfo, u8* block) {
  if (!pInfo || !block) return UI_ERR_BAD_ARGUMENT;
  const BlkUiReqInfoTag& info = *pInfo;
  const u32 session = static_cast<u32>(KvOsGetCurrentTid());
  WriteU32(block, UI_OFF_SESSION, session);
  WriteU32(block, UI_OFF_SESSION2, session);
  if (code < UI_CODE_VERIFY_PIN || code > UI_CODE_REMOTE_UNBLOCK) return UI_ERR_NOT_SHOWN;
  WriteU32(block, UI_OFF_COMMAND, UI_CMD_DIALOG_BASE + code);
  WriteU32(block, UI_OFF_ASYNC, info.u4DialogWord);
  // A block already marked for PIN entry keeps the mark, even where the descriptor's flag is 0.
  if (ReadU32(block, UI_OFF_PIN_ENTRY) == 1) return 0;
  if (info.u4ParamFlag == 0) {
    WriteU32(block, UI_OFF_PIN_ENTRY, 0);
  } else {
    // With the flag set, only dialogs that take a PIN or label are marked; for the others, such as
    // prompt or progress, the word is left as it was.
    switch (code) {
      case UI_CODE_VERIFY_PIN: case UI_CODE_GET_PIN_CONFIRM: case UI_CODE_CHANGE_PIN:
      case UI_CODE_CHANGE_PIN_EX: case UI_CODE_UNBLOCK_PIN: case UI_CODE_CHANGE_LABEL:
      case UI_CODE_REMOTE_UNBLOCK:
        WriteU32(block, UI_OFF_PIN_ENTRY, 1);
        break;
      default:
        break;
    }
  }
  return 0;
}

// Sends one request and returns when the dialog is over. The asynchronous road is begin, request,
// wait, terminate; both roads leave the final status in the block for MapStatus.
u32 UiSendRequest(u32 slotId, u8* block) {
  if (!block) return UI_ERR_BAD_ARGUMENT;
  if (ReadU32(block, UI_OFF_ASYNC) == 1) {
    (void)UiProxyBegin(block);
    // A request that never reached the service has nothing to poll for.
    if (!UiProxyRequest(block)) {
      // The begin above has already run, so the dialog is terminated even though the request
      // failed.
      TerminateCopy(block);
      return UI_ERR_NOT_SHOWN;
    }
    // With no poll callback the wait ends by the dialog's status or by removal of the device.
    const u32 rv = UiWaitAsync(slotId, block, nullptr, nullptr, 0, nullptr);
    TerminateCopy(block);
    if (rv != 0) return rv;
  } else if (!UiProxyRequest(block)) {
    return UI_ERR_NOT_SHOWN;
  }
  return MapStatus(ReadU32(block, UI_OFF_STATUS));
}

// Queries the status until the dialog ends or, if there is a poll callback, until that callback
// says so. A return of 0 means only that the wait is over; the caller reads the outcome from the
// block.
u32 UiWaitRequest(BlkUiWaitTag* pWait) {
  if (!pWait || !pWait->request) return UI_ERR_BAD_ARGUMENT;
  BlkUiWaitTag& wait = *pWait;
  for (;;) {
    if (!UiProxyGetStatus(wait.request, 0)) {
      // On a lost status the cancel callback runs only if there is also a poll callback; on a
      // user's cancel below it runs whenever given.
      if (wait.poll && wait.cancel) wait.cancel(wait.slotId);
      return UI_ERR_NOT_SHOWN;
    }
    const u32 status = ReadU32(wait.request, UI_OFF_STATUS);
    if (status == UI_STATUS_CANCELLED) {
      if (wait.cancel) wait.cancel(wait.slotId);
      return UI_ERR_CANCELLED;
    }
    // Status eight also ends the wait with 0; MapStatus turns it into its error later.
    if (status == UI_STATUS_EIGHT || status == UI_STATUS_DONE) return 0;
    if (!wait.poll) {
      // Only a running dialog is waited for: any other status would never
      // change, and nothing else would end the loop.
      if (status != UI_STATUS_RUNNING) return UI_ERR_NOT_SHOWN;
      // Pulling the device ends the wait as a cancel, noticed at the next round, about 100 ms
      // later at most plus the time of the status call.
      if (!UiDevicePresent(wait.slotId)) return UI_ERR_CANCELLED;
      (void)KvOsSleep(kPollPauseMs);
      continue;
    }
    // The callback works on a copy, stored only when it finishes with 0 and more is not 1. If
    // *pValue is 5 and a round sets 4 with more at 1, the next round starts from 5 again.
    u32 value = wait.pValue ? *wait.pValue : 0;
    u32 more = 0;
    const u32 rv = wait.poll(wait.slotId, wait.request, wait.data, &value, &more);
    if (rv != 0) return rv;
    // There is no pause on this road: the callback sets the pace of the status queries.
    if (more == 1) continue;
    if (wait.pValue) *wait.pValue = value;
    return 0;
  }
}

u32 UiDevicePresent(u32 slotId) {
  u32 state = 0;
  // A failed state query counts as present, so that an error in asking does not close a running
  // dialog.
  if (DevSlotGetState(slotId, &state) != 0) return 1;
  return state != KV_DEV_SLOT_STATE_ABSENT ? 1 : 0;
}

u32 UiGetPinConfirm(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin) {
  // With no UI a null record passes here, which is harmless: SyncRequest returns UI_ERR_NO_DIALOG
  // before it calls either lambda. The other builders use the same guard.
  if (!pPin && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_GET_PIN_CONFIRM, pInfo,
      [&](u8* block) {
        WriteUserRange(block, UI_OFF_BODY, *pInfo);
        // The word where UiVerifyPin puts its pinType; 1 fits the user PIN range written above,
        // since only type 2 selects the SO range.
        WriteU32(block, 361, 1);
      },
      [&](const u8* block) { return ReadPin(block, 320, pPin); });
}

// Returns the pressed button as an answer code, or an error code, through the same return value;
// callers must tell the two apart.
u32 UiPrompt(const BlkUiReqInfoTag* pInfo, BlkUiPromptBodyTag* pBody) {
  if (!pBody && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  const u32 rv = SyncRequest(
      UI_CODE_PROMPT, pInfo,
      [&](u8* block) { std::memcpy(block + UI_OFF_BODY, pBody, sizeof *pBody); },
      [&](const u8* block) {
        // Only the button word is copied back; the rest of the caller's body stays as it was.
        const u32 button = ReadU32(block, UI_OFF_BODY + offsetof(BlkUiPromptBodyTag, u4Button));
        std::memcpy(&pBody->u4Button, &button, sizeof button);
        return 0u;
      });
  // Closing or cancelling the prompt counts as pressing button 2.
  if (rv == UI_ERR_CANCELLED) return UI_ANSWER_BUTTON_2;
  if (rv != 0) return rv;
  u32 button = 0;
  std::memcpy(&button, &pBody->u4Button, sizeof button);
  switch (button) {
    case 1: return UI_ANSWER_BUTTON_1;
    case 2: return UI_ANSWER_BUTTON_2;
    case 3: return UI_ANSWER_BUTTON_3;
    default: return UI_ANSWER_BUTTON_DEFAULT;
  }
}

u32 UiUnblockPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pSoPin,
                 BlkUiPinAnswerTag* pNewUserPin) {
  if ((!pSoPin || !pNewUserPin) && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_UNBLOCK_PIN, pInfo,
      [&](u8* block) {
        WriteUserRange(block, UI_OFF_BODY, *pInfo);
        // The SO range lies behind both answers: the SO PIN takes 320 to 356, the new user PIN 357
        // to 393 (33 bytes of text and 4 of length each).
        WriteRange(block, 394, pInfo->u4SoPinMinLen, pInfo->u4SoPinMaxLen);
      },
      [&](const u8* block) { return ReadPinPair(block, 320, pSoPin, 357, pNewUserPin); });
}

u32 UiChangeLabelPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin,
                     BlkUiLabelAnswerTag* pLabel) {
  if ((!pPin || !pLabel) && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_CHANGE_LABEL, pInfo,
      [&](u8* block) {
        WriteUserRange(block, UI_OFF_BODY, *pInfo);
        WriteRange(block, 320, pInfo->u4LabelMinLen, pInfo->u4LabelMaxLen);
      },
      [&](const u8* block) {
        // The label is read first, so a bad label means the PIN is never read; the clear below
        // then makes sure that the PIN record is zero on every failure of this reader.
        u32 rv = ReadLabel(block, 328, pLabel);
        if (rv == 0) rv = ReadPin(block, 397, pPin);
        if (rv != 0) KvMemSafeClear(pPin, sizeof *pPin);
        return rv;
      });
}

// Uses the same dialog code as UiChangeLabelPin, but writes no PIN range and reads back only the
// label.
u32 UiChangeLabel(const BlkUiReqInfoTag* pInfo, BlkUiLabelAnswerTag* pLabel) {
  if (!pLabel && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_CHANGE_LABEL, pInfo,
      [&](u8* block) { WriteRange(block, 320, pInfo->u4LabelMinLen, pInfo->u4LabelMaxLen); },
      [&](const u8* block) { return ReadLabel(block, 328, pLabel); });
}

u32 UiRemoteUnblockPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin, u8* pData,
                       u32* pDataLen) {
  if ((!pPin || !pDataLen) && !NoUi()) return UI_ERR_BAD_ARGUMENT;
  return SyncRequest(
      UI_CODE_REMOTE_UNBLOCK, pInfo, [&](u8* block) { WriteUserRange(block, 316, *pInfo); },
      [&](const u8* block) {
        // The length word follows the data field, which starts at 324 and so spans 2048 bytes. The
        // length comes from the answer and is checked before it sizes the copy.
        const u32 length = ReadU32(block, 2372);
        if (length > UI_REMOTE_DATA_MAX) return KV_ERR_BAD_LENGTH;
        // Saved first, because *pDataLen is overwritten with the needed length even when the
        // buffer is too small.
        const u32 capacity = *pDataLen;
        *pDataLen = length;
        // By now the dialog has been shown, so asking for the size with a null pData costs the
        // user a full dialog, and the PIN is not handed over.
        if (!pData || capacity < length) return KV_ERR_BUFFER_TOO_SMALL;
        // Read before the data is copied, so a malformed PIN leaves pData untouched.
        const u32 rv = ReadPin(block, 2376, pPin);
        if (rv != 0) return rv;
        std::memcpy(pData, block + 324, length);
        return 0u;
      });
}

// pRecord is both input and output and must hold UI_SELECT_RECORD_SIZE bytes: the whole record is
// sent, but only its text field is replaced.
u32 UiSelectToken(u8* pRecord) {
  if (NoUi()) return UI_ERR_NO_DIALOG;
  if (!pRecord) return UI_ERR_BAD_ARGUMENT;
  RequestBlock block;
  (void)UiBuildHeader(UI_CODE_SELECT_TOKEN, &NoDescriptor(), block.data());
  std::memcpy(block.data() + UI_OFF_BODY, pRecord, UI_SELECT_RECORD_SIZE);
  if (!UiProxyRequest(block.data())) return UI_ERR_NOT_SHOWN;
  if (ReadU32(block.data(), UI_OFF_STATUS) != UI_STATUS_DONE) return UI_ERR_CANCELLED;
  const char* text =
      reinterpret_cast<const char*>(block.data() + UI_OFF_BODY + kSelectTextOffset);
  const size_t length = strnlen(text, kSelectTextMax);
  // Clears 260 bytes for at most 259 characters, so the text at 2048 to 2306 always has a NUL
  // after it, even if the answer had none.
  std::memset(pRecord + kSelectTextOffset, 0, kSelectTextMax + 1);
  std::memcpy(pRecord + kSelectTextOffset, text, length);
  return 0;
}

u32 UiSetLanguage(u32 language) {
  if (NoUi()) return 0;
  RequestBlock block;
  (void)UiBuildHeader(UI_CODE_SET_LANGUAGE, &NoDescriptor(), block.data());
  WriteU32(block.data(), UI_OFF_BODY, language);
  if (!UiProxyRequest(block.data())) return UI_ERR_NOT_SHOWN;
  // Only a cancel is an error here; any other status counts as success, unlike in MapStatus.
  return ReadU32(block.data(), UI_OFF_STATUS) == UI_STATUS_CANCELLED ? UI_ERR_CANCELLED : 0;
}

// The body is copied into the block, so the caller's buffer need not outlive the call; a null body
// skips the copy.
u32 UiConfirmBegin(const BlkUiReqInfoTag* pInfo, const u8* pBody, void** pHandle) {
  return BeginHandle(
      UI_CODE_CONFIRM, pInfo,
      [&](u8* block) {
        if (pBody) std::memcpy(block + UI_OFF_BODY, pBody, UI_CONFIRM_BODY_SIZE);
      },
      pHandle);
}

u32 UiProgressBegin(const BlkUiReqInfoTag* pInfo, u32 counter, void** pHandle) {
  return BeginHandle(
      UI_CODE_PROGRESS, pInfo,
      [&](u8* block) {
        // Beside the thread's own session, so that a PIN or confirmation
        // dialog can run while the progress shows.
        WriteU32(block, UI_OFF_SESSION, ReadU32(block, UI_OFF_SESSION) + 1);
        // Both session words move together: thread 4711 shows its progress under 4712.
        WriteU32(block, UI_OFF_SESSION2, ReadU32(block, UI_OFF_SESSION2) + 1);
        WriteU32(block, UI_OFF_BODY, counter);
      },
      pHandle);
}

u32 UiConfirmUpdate(void* handle, const u8* pBody) {
  if (NoUi()) return 0;
  if (!handle || !pBody) return UI_ERR_BAD_ARGUMENT;
  u8* block = static_cast<u8*>(handle);
  std::memcpy(block + UI_OFF_BODY, pBody, UI_CONFIRM_BODY_SIZE);
  // Sent as a new request on the same block, so the async word set at begin still picks the road.
  return UiProxyRequest(block) ? 0 : UI_ERR_NOT_SHOWN;
}

u32 UiProgressUpdate(void* handle, u32 counter) {
  if (NoUi()) return 0;
  if (!handle) return UI_ERR_BAD_ARGUMENT;
  u8* block = static_cast<u8*>(handle);
  WriteU32(block, UI_OFF_BODY, counter);
  return UiProxyRequest(block) ? 0 : UI_ERR_NOT_SHOWN;
}

// Asks for the status once and does not wait. A dialog that is still running and one that is done
// both give 0.
u32 UiConfirmPoll(void* handle) {
  if (NoUi()) return 0;
  if (!handle) return UI_ERR_BAD_HANDLE;
  u8* block = static_cast<u8*>(handle);
  const u32 command = ReadU32(block, UI_OFF_COMMAND);
  const u32 ok = UiProxyGetStatus(block, 0);
  // The status call may overwrite the command word; it is put back, even on failure, so that the
  // block can serve later updates.
  WriteU32(block, UI_OFF_COMMAND, command);
  if (!ok) return UI_ERR_NOT_SHOWN;
  return ReadU32(block, UI_OFF_STATUS) == UI_STATUS_CANCELLED ? UI_ERR_CANCELLED : 0;
}

u32 UiConfirmWait(u32 slotId, void* handle, UiPollCallback poll, UiCancelCallback cancel,
                  u64 data, u32* pValue) {
  // With no UI there is no dialog to watch: the callback alone decides, gets a null request and
  // must not be null; cancel is never called.
  if (NoUi()) return UiCallbackLoop(slotId, nullptr, poll, data, pValue);
  if (!handle) return UI_ERR_BAD_ARGUMENT;
  return UiWaitAsync(slotId, handle, poll, cancel, data, pValue);
}

u32 UiConfirmEnd(void** pHandle) { return EndHandle(pHandle, true); }

u32 UiProgressEnd(void** pHandle) { return EndHandle(pHandle, true); }

// Takes the handle by value and only ends the dialog: the block is neither wiped nor freed and
// stays with the caller.
u32 UiRequestEnd(void* handle) { return EndHandle(&handle, false); }

// The poll loop without a dialog: only the callback can end it, by an error or by leaving more at
// anything but 1. Values are kept as in UiWaitRequest.
u32 UiCallbackLoop(u32 slotId, void* request, UiPollCallback poll, u64 data, u32* pValue) {
  if (!poll) return UI_ERR_BAD_ARGUMENT;
  for (;;) {
    u32 more = 0;
    u32 value = pValue ? *pValue : 0;
    const u32 rv = poll(slotId, request, data, &value, &more);
    if (rv != 0) return rv;
    if (more == 1) continue;
    if (pValue) *pValue = value;
    return 0;
  }
}

u32 UiRunCallbackLoop(u32 slotId, void* request, UiPollCallback poll, u64 data, u32* pValue) {
  return UiCallbackLoop(slotId, request, poll, data, pValue);
}

u32 UiWaitAsync(u32 slotId, void* request, UiPollCallback poll, UiCancelCallback cancel,
                u64 data, u32* pValue) {
  // Can live on the stack because UiProxyRunCallback finishes the wait before it returns.
  BlkUiWaitTag wait = {slotId, data, pValue, static_cast<u8*>(request), poll, cancel, 0};
  u32 result = 0;
  const u32 rv = UiProxyRunCallback(request, WaitRequestEntry, &wait, &result);
  // A nonzero rv means that the wait never ran, as with a null request; otherwise the wait's own
  // result counts.
  return rv != 0 ? rv : result;
}

}  // extern "C"
