// Fingerprint operations of the driver: the lists and aliases of the
// registered fingers, enrolment and deletion, and verification by finger or
// by the HMAC of a key that an earlier verification gave. Enrolment and
// verification keep a confirmation dialog open while the token waits for a
// finger: the dialog's wait loop polls the token with the wait command
// through the secure session until it reports a result, refreshing the
// dialog as the token reports progress. Every wait is bounded by the device
// layer's overall wait limit, whatever the token answers.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "CosApdu.h"
#include "CosApduFp.h"
#include "CosContext.h"
#include "CosFpInternal.h"
#include "CosFunList.h"
#include "CosOpened.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevSlot.h"
#include "KvDevWaitLimit.h"
#include "KvHash.h"
#include "KvHmac.h"
#include "KvProfileHooks.h"
#include "KvSystem.h"
#include "KvWiped.h"
#include "UiBridge.h"

namespace {

// Types 6 and 7 are the two PIN types FpType accepts. Type 6 alone has its tries left, finger list
// and state flag kept in step here after a change.
constexpr u32 kPinTypeUser = 6;
constexpr u32 kPinTypeSecond = 7;
constexpr u32 kUiRequestCode = 4;
constexpr u32 kConfigRegister = 15;
constexpr u32 kConfigVerify = 16;
constexpr u32 kKindRegister = 15;
constexpr u32 kKindVerify = 16;
// Words of the confirmation body (byte offsets).
constexpr u32 kBodyKind = 0;
constexpr u32 kBodySecond = 4;
constexpr u32 kBodyDeadline = 8;
constexpr u32 kBodyStatus = 12;
constexpr u32 kBodyTriesLeft = 16;
constexpr u32 kBodyAttempt = 20;
constexpr u32 kBodySettings = 3096;
constexpr u32 kBodyTimeout = 3100;
// Counts 32-bit words, not bytes: word 68 starts at byte 272 of the settings block.
constexpr u32 kSettingsWord = 68;
constexpr u32 kVerifyAnswerSize = 4096;
constexpr u32 kKeyBufferSize = 64;
constexpr u32 kChallengeSize = 16;
// The HMAC proof is the first 8 bytes of the key followed by the first 16 bytes of the MAC, 24
// bytes together.
constexpr u32 kHmacKeyPart = 8;
constexpr u32 kHmacMacPart = 16;
constexpr u32 kRejectPauseMs = 300;
constexpr u32 kWaitCommandLimitMs = 1300;
constexpr u32 kAliasRecordType = 8;
constexpr u32 kAliasRecordCount = 12;
// Entries start at byte 17 and lie 22 bytes apart, so entry 2 starts at 17 + 2 * 22 = 61.
constexpr u32 kAliasRecordSlots = 17;
constexpr u32 kAliasRecordSlot = 22;
constexpr u32 kAliasRecordSize = 233;
constexpr u32 kSwPrefix = COS_SW_BASE >> 16;
constexpr u32 kErrBlocked = COS_SW_BASE | 0x6983u;
constexpr u32 kErrShortList = 0xE060300Cu;
constexpr u32 kErrDialogBegin = 0xE060300Au;

// The state of the wait that runs on this thread: when it must end, and the
// tries left that the last poll reported.
struct FpWait {
  u64 endMs = 0;  // 0: no wait running
  u32 triesLeft = 0;
};
// The poll callback gets no pointer to this state. The bound and the tries left therefore pass
// between it and the dialog functions only when the poll runs on the thread that built the
// WaitScope.
thread_local FpWait t_wait;

// The wait of one dialog: bounded from its start, forgotten at its end.
class WaitScope {
 public:
  WaitScope() {
    t_wait.endMs = KvOsGetTickCount64() + DevGetWaitLimit();
    // Zero means that no wait runs, so a sum that came out as 0 would switch the bound off; 1
    // keeps it on, as a wait already over.
    if (t_wait.endMs == 0) t_wait.endMs = 1;
    t_wait.triesLeft = 0;
  }
  // The tries left stay as the last poll set them; the next scope's constructor resets them.
  ~WaitScope() { t_wait.endMs = 0; }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

// The status word of a result that carries one (9000 for success), else 0.
u32 StatusWord(u32 rv) {
  if (rv == KV_OK) return 0x9000;
  // Only results with the status-word prefix give up their low half: COS_SW_BASE | 0x63C2 gives
  // 63C2. Other error codes give 0, so their low 16 bits cannot be mistaken for a token status.
  return (rv >> 16) == kSwPrefix ? rv & 0xFFFFu : 0;
}

// True when the token took the command and now waits for a finger. Plain success is 9000 and lies
// below the range, so callers treat it as a final result and not as a started wait.
bool Started(u32 rv, u32 last) {
  const u32 sw = StatusWord(rv);
  return sw >= 0x90E0 && sw <= last;
}

using cosopen::Profile;

bool FpType(u32 pinType) { return pinType == kPinTypeUser || pinType == kPinTypeSecond; }
// Whatever is not type 6 yields 0, so the PIN type has to pass FpType before it comes here.
u32 KindByte(u32 pinType) { return pinType == kPinTypeUser ? 1 : 0; }

// The opened token's context and the application's shared record.
u32 SharedApp(u32 slotId, u32 appIndex, BlkCosDeviceContextTag** ppContext,
              BlkCosSharedAppTag** ppShared) {
  u32 rv = cosopen::OpenContext(slotId, ppContext);
  if (rv != KV_OK) return rv;
  rv = CosGetAppShared(*ppContext, appIndex, ppShared);
  if (rv != KV_OK) return rv;
  // A look-up that succeeds without a record becomes an error, so callers may use the shared
  // record after KV_OK without a null test.
  return *ppShared ? KV_OK : COS_ERR_NOT_OPEN;
}

u32 ConfigValue(u32 slotId, u32 id, u32* pFirst, u32* pSecond) {
  const auto get = g_stProfileHooks.stCosExt.pfnCosExtGetConfigValue;
  if (!get) return COS_ERR_NO_ENTRY;
  return get(slotId, id, pFirst, pSecond);
}

void RefreshDialog(u32 slotId, u32 refresh, void* request) {
  const auto ui = g_stProfileHooks.stCosExt.pfnCosExtUiRequest;
  if (ui && request) (void)ui(slotId, refresh, request);
}

void PutWord(u8* body, u32 at, u32 value) { std::memcpy(body + at, &value, sizeof value); }

void PutDeadline(u8* body, u32 timeout) {
  PutWord(body, kBodyTimeout, timeout);
  // Both words are written together: the timeout as configured, and the end of the wait counted
  // from the present time.
  PutWord(body, kBodyDeadline, CosFpDeadline(static_cast<u32>(std::time(nullptr)), timeout));
}

// The registered fingers of a PIN type, checked against the list's room.
u32 FpList(u32 slotId, u32 appIndex, u32 pinType, BlkCosSharedFpTag* pList) {
  if (!FpType(pinType)) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosGetFpList(ctx, shared, pinType == kPinTypeUser ? 1 : 0, pList);
  if (rv != KV_OK) return rv;
  // Callers loop over astEntry up to this count, so a count beyond the array has to be refused
  // here.
  return pList->u1Count > COS_FP_ENTRIES ? COS_ERR_BAD_ANSWER : KV_OK;
}

// After a change of the registered fingers of PIN type 6: its state is read
// again and its list dropped.
void ForgetFingers(BlkCosDeviceContextTag* ctx, BlkCosSharedAppTag* shared) {
  shared->u4Flags &= ~COS_APP_FLAG_FP_INFO;
  CosDropFpList(ctx, shared);
}

// A dialog handle that is ended on every path.
class Dialog {
 public:
  Dialog() = default;
  ~Dialog() { End(); }
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  // Fetches the parameters of the confirmation request, then opens the dialog with them. If the
  // fetch fails, the handle stays null and the destructor has nothing to end.
  u32 Begin(u32 slotId, u32 appIndex, const u8* body) {
    BlkUiReqInfoTag info;
    std::memset(&info, 0, sizeof info);
    const u32 rv = CosGetUiParam(slotId, appIndex, kUiRequestCode, &info);
    if (rv != KV_OK) return rv;
    return UiConfirmBegin(&info, body, &handle_);
  }
  void End() {
    if (handle_) (void)UiConfirmEnd(&handle_);
    handle_ = nullptr;
  }
  void* Handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Opens the dialog first, then sends the start command, and polls only if the token answers that
// it has started. An immediate answer of another kind, success included, is returned as it is, and
// the Dialog destructor closes the window.
u32 CosFpRegisterDialog(u32 slotId, u32 appIndex, u32 appId, u32 kind, u32 finger, u32 option,
                        const char* alias) {
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(&profile);
  if (rv != KV_OK) return rv;
  u32 timeout = 0, second = 0;
  rv = ConfigValue(slotId, kConfigRegister, &timeout, &second);
  if (rv != KV_OK) return rv;
  u8 body[UI_CONFIRM_BODY_SIZE] = {};
  PutWord(body, kBodyKind, kKindRegister);
  PutWord(body, kBodySecond, second);
  Dialog dialog;
  rv = dialog.Begin(slotId, appIndex, body);
  if (rv != KV_OK) return rv;
  BlkCosFpRegisterTag block;
  std::memset(&block, 0, sizeof block);
  // The terminator is not copied; the zeroed block supplies the bytes after a shorter alias.
  // CosFpRegister has already bounded the length.
  std::memcpy(block.szAlias, alias, std::strlen(alias));
  block.u2First = static_cast<u16>(profile->au4FpParam[0]);
  block.u2Second = static_cast<u16>(timeout);
  block.u4HasThird = option;
  block.u4Third = profile->au4FpParam[1];
  rv = CosApduFpRegister(slotId, appId, kind, finger, &block);
  if (!Started(rv, 0x90EA)) return rv;
  PutDeadline(body, timeout);
  rv = UiConfirmUpdate(dialog.Handle(), body);
  if (rv != KV_OK) {
    // The token is already waiting for a finger at this point, so leaving without a cancel would
    // keep its command running with nobody polling it.
    CosFpCancelCallback(slotId);
    return rv;
  }
  const WaitScope scope;
  return UiConfirmWait(slotId, dialog.Handle(), CosFpPollCallback, CosFpCancelCallback, 0,
                       nullptr);
}

// The tries left of PIN type 6 as the shared record mirrors them.
void MirrorTriesLeft(BlkCosSharedAppTag* shared, u32 pinType, u32 triesLeft) {
  if (pinType == kPinTypeUser) shared->u4FpTriesLeft = triesLeft;
}

// Runs up to `attempts` rounds, each with a fresh dialog, start command and wait. Only
// COS_ERR_FP_REJECTED leads to another round; other results end the loop at once. The key is
// handed out only if the profile's u4PinStateScope is set and the caller gave both a buffer and a
// length.
u32 CosFpVerifyDialog(u32 slotId, u32 appIndex, u32 pinType, u32 attempts, u8* key, u32* pKeyLen) {
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(&profile);
  if (rv != KV_OK) return rv;
  const bool keyWanted = profile->u4PinStateScope != 0 && key && pKeyLen;
  const u32 keyCapacity = pKeyLen ? *pKeyLen : 0;
  // The capacity is saved first, then the length is zeroed, so that the returns below report no
  // key unless one was really copied.
  if (pKeyLen) *pKeyLen = 0;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  u8* settings = nullptr;
  u32 settingsLen = 0;
  rv = DevSlotGetAttr(slotId, COS_ATTR_DEV_SETTINGS, &settings, &settingsLen);
  if (rv != KV_OK) return rv;
  if (!settings || settingsLen < sizeof(BlkDevSettingsTag)) return COS_ERR_BAD_ANSWER;
  u32 settingsWord = 0;
  // Copied bytewise, since the attribute arrives as a plain byte pointer with no promise of
  // alignment.
  std::memcpy(&settingsWord, settings + kSettingsWord * sizeof(u32), sizeof settingsWord);
  u32 timeout = 0, second = 1;
  rv = ConfigValue(slotId, kConfigVerify, &timeout, &second);
  if (rv != KV_OK) return rv;
  const u32 kind = KindByte(pinType);
  // Zero attempts counts as one, so at least one round is tried.
  if (attempts == 0) attempts = 1;
  kv::Wiped<u8[kVerifyAnswerSize]> answer;
  // The loop has no condition and ends through its returns. With attempts = 3 the rounds are 0, 1
  // and 2, and a rejection in round 2 is returned because 2 + 1 >= 3.
  for (u32 attempt = 0;; ++attempt) {
    u8 body[UI_CONFIRM_BODY_SIZE] = {};
    u32 triesLeft = 0, limit = 0, flag = 0;
    // Read again in each round, because a rejection in the round before has changed the mirrored
    // count.
    rv = CosGetFpPinInfoCached(slotId, shared, kind, &triesLeft, &limit, &flag);
    if (rv != KV_OK) return rv;
    PutWord(body, kBodyKind, kKindVerify);
    PutWord(body, kBodySecond, second);
    PutWord(body, kBodySettings, settingsWord);
    Dialog dialog;
    if (dialog.Begin(slotId, appIndex, body) != KV_OK) return kErrDialogBegin;
    const u32 start = CosApduFpVerify(slotId, shared->u4AppId, kind, keyWanted ? 1 : 0);
    // Set after the start command has returned, so the time that command took does not shorten the
    // deadline shown.
    if (timeout != 0) PutDeadline(body, timeout);
    if (!Started(start, 0x90E9)) {
      rv = start;
      // A 63Cx status carries the tries left in its last digit: 63C2 replaces the count read
      // before with 2.
      if ((StatusWord(rv) & 0xFFF0u) == 0x63C0u) triesLeft = rv & 0xFu;
    } else {
      PutWord(body, kBodyStatus, StatusWord(start));
      PutWord(body, kBodyTriesLeft, triesLeft & 0xFFFFu);
      PutWord(body, kBodyAttempt, attempt);
      rv = UiConfirmUpdate(dialog.Handle(), body);
      if (rv != KV_OK) {
        CosFpCancelCallback(slotId);
        return rv;
      }
      // Cleared for each round so that bytes of an earlier answer cannot be read as part of this
      // one.
      std::memset(answer.value, 0, sizeof answer.value);
      u32 answerLen = sizeof answer.value;
      const WaitScope scope;
      // The buffer's address travels as an integer to the poll callback, which turns it back into
      // a pointer. answerLen carries the capacity in and the length of the answer out.
      rv = UiConfirmWait(slotId, dialog.Handle(), CosFpPollCallback, CosFpCancelCallback,
                         reinterpret_cast<u64>(answer.value), &answerLen);
      if (rv == KV_OK) {
        BlkCosFpWaitAnswerTag parsed;
        // An accepted finger without a key in the answer is still a success; the key length then
        // stays 0.
        if (keyWanted && CosFpParseWaitAnswer(answer.value, answerLen, &parsed) == KV_OK &&
            parsed.key) {
          u32 keyLen = keyCapacity;
          const u32 copied = KvGetReturnData(parsed.key, COS_FP_KEY_SIZE, key, &keyLen);
          if (copied != KV_OK) return copied;
          *pKeyLen = keyLen;
        }
      }
      // The wait returns just a result code, so the count comes from the thread's wait state,
      // where the poll callback left it.
      if (rv == COS_ERR_FP_REJECTED) triesLeft = t_wait.triesLeft;
    }
    // Accepted, after a wait or at once by the start command.
    if (rv == KV_OK) {
      // An accepted finger restores the full number of tries, so the mirror is set to the retry
      // limit without asking the token again.
      if (pinType == kPinTypeUser) shared->u4FpTriesLeft = shared->u4FpRetryLimit;
      return KV_OK;
    }
    if (rv != COS_ERR_FP_REJECTED) {
      // Both results mean that no tries remain. A timeout, a cancel or a failed exchange leaves
      // the mirrored count untouched.
      if (rv == COS_ERR_FP_MISMATCH || rv == kErrBlocked) MirrorTriesLeft(shared, pinType, 0);
      return rv;
    }
    MirrorTriesLeft(shared, pinType, triesLeft);
    if (attempt + 1 >= attempts) return rv;
  }
}

}  // namespace

extern "C" {

u32 CosFpDeadline(u32 nowSeconds, u32 timeoutSeconds) {
  // The arithmetic is 32-bit and wraps, so the result is the low 32 bits of the time in
  // milliseconds. 100 s plus 30 s gives 130000; 1700000000 s plus 30 s gives 3487948080.
  return (nowSeconds + timeoutSeconds) * 1000u;
}

// Byte 0 tells whether the answer is a refusal, bytes 1 and 2 hold the tries left with the high
// byte first, and a key may follow from byte 3. The bytes 01 00 03 mean refused with 3 tries left.
// pOut->key points into the answer and is valid only as long as that buffer.
u32 CosFpParseWaitAnswer(const u8* answer, u32 length, BlkCosFpWaitAnswerTag* pOut) {
  if (!pOut || (!answer && length != 0)) return COS_ERR_BAD_ARGUMENT;
  std::memset(pOut, 0, sizeof *pOut);
  if (length == 0) return KV_OK;
  pOut->judged = answer[0] != 0 ? 1 : 0;
  // A refusal must carry its count, so one of 1 or 2 bytes is malformed. An acceptance that short
  // is valid and simply has no key.
  if (length < 3) return pOut->judged ? COS_ERR_BAD_ANSWER : KV_OK;
  pOut->triesLeft = (static_cast<u32>(answer[1]) << 8) | answer[2];
  if (!pOut->judged && length >= 3 + COS_FP_KEY_SIZE) pOut->key = answer + 3;
  return KV_OK;
}

// Sends one wait command and sorts the outcome into a state. Waiting, timed out and cancelled are
// reported through pState with KV_OK. A 63Cx status is returned as the result with the state set
// to done, and a status without a state of its own, such as a progress report, is returned with
// the state left at none.
u32 CosFpPoll(u32 slotId, u32* pState, u8* answer, u32* pLength) {
  if (!pState || (answer && !pLength)) return COS_ERR_BAD_ARGUMENT;
  *pState = COS_FP_STATE_NONE;
  const auto transmit = g_stProfileHooks.stCosExt.pfnCosExtTransmit;
  if (!transmit) return COS_ERR_NO_ENTRY;
  // Four FF bytes mark the device layer's wait command; the time limit follows, low byte first.
  // 1300 is 0x0514, so the bytes are 14 05 00 00.
  u8 command[KV_DEV_WAIT_COMMAND_LENGTH] = {0xFF, 0xFF, 0xFF, 0xFF};
  const u32 limit = kWaitCommandLimitMs;  // little-endian
  command[4] = static_cast<u8>(limit);
  command[5] = static_cast<u8>(limit >> 8);
  command[6] = static_cast<u8>(limit >> 16);
  command[7] = static_cast<u8>(limit >> 24);
  kv::Wiped<u8[KV_DEV_MAX_FRAME]> received;
  u32 length = sizeof received.value;
  const u32 rv = transmit(slotId, command, sizeof command, received.value, &length);
  const u32 sw = StatusWord(rv);
  if ((sw & 0xFFF0u) == 0x63C0u) {
    *pState = COS_FP_STATE_DONE;
    return rv;
  }
  u32 state = COS_FP_STATE_NONE;
  if (sw == 0x9000) state = COS_FP_STATE_DONE;
  if (sw == 0x90F0) state = COS_FP_STATE_WAITING;
  if (sw == 0x6FF9) state = COS_FP_STATE_TIMEOUT;
  if (sw == 0x6FF8) state = COS_FP_STATE_CANCELLED;
  if (state == COS_FP_STATE_NONE) return rv;
  *pState = state;
  // What came back is checked against what was received before it is
  // handed on; a failed exchange hands on nothing.
  if (rv != KV_OK || length > sizeof received.value) length = 0;
  if (pLength) {
    // The state is already set when a short buffer is refused, so the caller can still tell that
    // the token had finished.
    if (answer && length > *pLength) return COS_ERR_SHORT_OUTPUT;
    if (answer && length) std::memcpy(answer, received.value, length);
    *pLength = length;
  }
  return KV_OK;
}

// One step of the dialog's wait loop. Setting *pMore to 1 asks for another poll; otherwise the
// returned code is the result of the wait. On success *pValue changes from the buffer's capacity
// to the length of the answer.
u32 CosFpPollCallback(u32 slotId, void* request, u64 data, u32* pValue, u32* pMore) {
  if (pMore) *pMore = 0;
  // Checked before the exchange, so a token that keeps reporting progress or waiting cannot
  // stretch the wait beyond the bound by more than the poll already under way.
  if (t_wait.endMs != 0 && KvOsGetTickCount64() >= t_wait.endMs) {
    // The token never reported a result within the bound: it stops waiting.
    CosFpCancelCallback(slotId);
    return COS_ERR_FP_TIMEOUT;
  }
  u8* answer = reinterpret_cast<u8*>(static_cast<std::uintptr_t>(data));
  u32 length = answer && pValue ? *pValue : 0;
  u32 state = COS_FP_STATE_NONE;
  u32 rv = CosFpPoll(slotId, &state, answer, answer ? &length : nullptr);
  if (rv == KV_OK && answer && length > 0) {
    BlkCosFpWaitAnswerTag parsed;
    rv = CosFpParseWaitAnswer(answer, length, &parsed);
    if (rv != KV_OK) return rv;
    if (parsed.judged) {
      t_wait.triesLeft = parsed.triesLeft;
      // The exchange itself succeeded, but its data may say that the finger was refused. With
      // tries left the result allows another round; with none it is final.
      rv = parsed.triesLeft != 0 ? COS_ERR_FP_REJECTED : COS_ERR_FP_MISMATCH;
    }
  } else if ((StatusWord(rv) & 0xFFF0u) == 0x63C0u) {
    t_wait.triesLeft = rv & 0xFu;
  }
  const u32 sw = StatusWord(rv);
  // Other 90xx codes are progress reports: 90E3 refreshes the dialog with E3 and asks for another
  // poll.
  if (rv != KV_OK && (sw & 0xFF00u) == 0x9000u && sw != 0x90F0u) {
    if (pMore) *pMore = 1;
    RefreshDialog(slotId, sw & 0xFFu, request);
    return KV_OK;
  }
  // The refusal is shown first and followed by a pause of 300 ms, because returning ends the wait
  // and the caller then closes the dialog.
  if (rv == COS_ERR_FP_REJECTED) {
    RefreshDialog(slotId, COS_ERR_FP_REJECTED, request);
    (void)KvOsSleep(kRejectPauseMs);
    return rv;
  }
  if (state == COS_FP_STATE_WAITING) {
    if (pMore) *pMore = 1;
    return rv;
  }
  if (state == COS_FP_STATE_TIMEOUT) return COS_ERR_FP_TIMEOUT;
  if (state == COS_FP_STATE_DONE) {
    if (rv == KV_OK && pValue && answer) *pValue = length;
    return rv;
  }
  // Reached by a cancelled wait and also by a poll that failed without a known state; the latter's
  // own code is replaced by this one.
  return COS_ERR_FP_CANCELLED;
}

void CosFpCancelCallback(u32 slotId) { (void)CosApduFpCancel(slotId); }

// *count holds the room on entry and the number of fingers on success. It stays unchanged when the
// room is too small. A null array is accepted if the list is empty.
u32 CosFpEnum(u32 slotId, u32 appIndex, u32 pinType, u8* fingerIds, u32* count) {
  if (!count) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedFpTag list;
  const u32 rv = FpList(slotId, appIndex, pinType, &list);
  if (rv != KV_OK) return rv;
  if (*count < list.u1Count) return kErrShortList;
  if (list.u1Count && !fingerIds) return COS_ERR_BAD_ARGUMENT;
  for (u32 i = 0; i < list.u1Count; ++i) fingerIds[i] = list.astEntry[i].u1FingerId;
  *count = list.u1Count;
  return KV_OK;
}

u32 CosFpGetAlias(u32 slotId, u32 appIndex, u32 pinType, u32 fingerId, char* out,
                  u32* outLength) {
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedFpTag list;
  const u32 rv = FpList(slotId, appIndex, pinType, &list);
  if (rv != KV_OK) return rv;
  if (list.u1Count == 0 || fingerId >= COS_FP_ENTRIES) return COS_ERR_NOT_OPEN;
  for (u32 i = 0; i < list.u1Count; ++i) {
    const BlkCosFpEntryTag& entry = list.astEntry[i];
    // The length is bounded by the field, so an alias that fills it without a terminator is read
    // correctly.
    const u32 aliasLen = static_cast<u32>(strnlen(entry.szAlias, sizeof entry.szAlias));
    // A finger registered without an alias is passed over and ends in the same error as an unknown
    // finger.
    if (entry.u1FingerId != fingerId || aliasLen == 0) continue;
    return KvGetReturnData(entry.szAlias, aliasLen, out, outLength);
  }
  return COS_ERR_NOT_OPEN;
}

static_assert(kAliasRecordSlots + (COS_FP_ENTRIES - 1) * kAliasRecordSlot +
                      sizeof(BlkCosFpEntryTag) ==
                  kAliasRecordSize,
              "the last entry of the alias record ends it");

// Writes the PIN type, the count and the slots in use; other bytes of the record keep what the
// caller had there. The caller must supply all 233 bytes, as no size is passed.
u32 CosFpEnumAlias(u32 slotId, u32 appIndex, u32 pinType, void* record) {
  if (!record) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedFpTag list;
  const u32 rv = FpList(slotId, appIndex, pinType, &list);
  if (rv != KV_OK) return rv;
  if (list.u1Count > COS_FP_ENTRIES) return kErrShortList;
  u8* out = static_cast<u8*>(record);
  const u32 count = list.u1Count;
  std::memcpy(out + kAliasRecordType, &pinType, sizeof pinType);
  std::memcpy(out + kAliasRecordCount, &count, sizeof count);
  for (u32 i = 0; i < count; ++i) {
    u8* slot = out + kAliasRecordSlots + i * kAliasRecordSlot;
    std::memcpy(slot, &list.astEntry[i], sizeof(BlkCosFpEntryTag));
  }
  return KV_OK;
}

u32 CosFpRegister(u32 slotId, u32 appIndex, u32 pinType, u32 fingerIndex, u32 option,
                  const char* alias) {
  // Looking one character past the limit tells an alias of exactly the greatest length, which is
  // accepted, from a longer one, without reading further.
  if (!FpType(pinType) || !alias || strnlen(alias, COS_FP_ALIAS_SIZE + 1) > COS_FP_ALIAS_SIZE)
    return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosFpRegisterDialog(slotId, appIndex, shared->u4AppId, KindByte(pinType), fingerIndex,
                           option, alias);
  if (rv == KV_OK && pinType == kPinTypeUser) ForgetFingers(ctx, shared);
  return rv;
}

u32 CosFpUnregister(u32 slotId, u32 appIndex, u32 pinType, u32 fingerIndex) {
  if (!FpType(pinType)) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosApduFpDelete(slotId, shared->u4AppId, KindByte(pinType), fingerIndex);
  if (rv != KV_OK || pinType != kPinTypeUser) return rv;
  ForgetFingers(ctx, shared);
  // The finger is already gone from the token here, so an error from this step does not mean that
  // the deletion failed.
  return CosPinCacheClear(slotId, appIndex, kPinTypeUser);
}

u32 CosFpSetAlias(u32 slotId, u32 appIndex, u32 pinType, u32 fingerIndex, const char* alias) {
  if (!FpType(pinType) || !alias) return COS_ERR_BAD_ARGUMENT;
  const size_t aliasLen = strnlen(alias, COS_FP_ALIAS_SIZE + 1);
  if (aliasLen > COS_FP_ALIAS_SIZE) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosApduFpSetAlias(slotId, shared->u4AppId, KindByte(pinType), fingerIndex,
                         reinterpret_cast<const u8*>(alias), static_cast<u32>(aliasLen));
  // A new name leaves the set of fingers and their tries as they were, so the list is dropped but
  // the state flag is kept, unlike after enrolment or deletion.
  if (rv == KV_OK && pinType == kPinTypeUser) CosDropFpList(ctx, shared);
  return rv;
}

// The key is first received in a local buffer, so the size of the caller's buffer has no influence
// on the verification itself.
u32 CosFpVerify(u32 slotId, u32 appIndex, u32 pinType, u32 attempts, u8* key, u32* keyLength) {
  if (!FpType(pinType)) return COS_ERR_BAD_ARGUMENT;
  kv::Wiped<u8[kKeyBufferSize]> buffer;
  u32 bufferLen = sizeof buffer.value;
  const u32 rv = CosFpVerifyDialog(slotId, appIndex, pinType, attempts, buffer.value, &bufferLen);
  if (rv != KV_OK) return rv;
  if (!keyLength) return KV_OK;
  // The finger was accepted, so a key that does not fit the caller's buffer is reported as length
  // 0 and not as a failed verification.
  if (KvGetReturnData(buffer.value, bufferLen, key, keyLength) != KV_OK) *keyLength = 0;
  return KV_OK;
}

// Proves knowledge of the key without a dialog or a finger: a fresh random challenge is run
// through HMAC-SHA256 under the key, and parts of the key and the MAC go to the token for
// checking.
u32 CosFpVerifyHmac(u32 slotId, u32 appIndex, u32 pinType, const u8* key, u32 keyLength) {
  if (!key || keyLength != COS_FP_KEY_SIZE || !FpType(pinType)) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  u8 challenge[kChallengeSize] = {};
  rv = CosGenRand(slotId, challenge, sizeof challenge);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[64]> mac;
  u32 macLen = sizeof mac.value;
  rv = KvHmac(KV_HASH_SHA256, key, keyLength, challenge, sizeof challenge, mac.value, &macLen);
  if (rv != KV_OK) return rv;
  if (macLen < kHmacMacPart) return COS_ERR_NO_ENTRY;
  kv::Wiped<u8[COS_FP_HMAC_DATA_SIZE]> data;
  std::memcpy(data.value, key, kHmacKeyPart);
  std::memcpy(data.value + kHmacKeyPart, mac.value, kHmacMacPart);
  rv = CosApduFpVerifyHmac(slotId, shared->u4AppId, KindByte(pinType), KV_HASH_SHA256, data.value,
                           sizeof data.value);
  // The token no longer accepts this key, so the PIN cache of this type is cleared too. The
  // outcome of the clearing is ignored, so that the caller still sees COS_ERR_NOT_CACHED.
  if (rv == COS_ERR_NOT_CACHED) {
    (void)CosPinCacheClear(slotId, appIndex, pinType);
    return COS_ERR_NOT_CACHED;
  }
  return rv;
}

}  // extern "C"
