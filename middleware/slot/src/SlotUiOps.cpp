// Slot operations that ask the user through the dialog service and then act
// on the token: PIN verification under the build's confirmation policy with
// its wrong-PIN loop, change and unblock, a PIN typed for the caller, the
// label, a message, the token choice and the dialog language. PINs, PIN
// blocks and dialog answers are wiped on every path, cancels included.
#include <cstddef>
#include <cstring>

#include "CosApdu.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "SlotFunList.h"
#include "SlotOps.h"
#include "SlotPinInternal.h"
#include "UiBridge.h"

using namespace kvslot;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kShortBuffer = 0xE060300Cu;
constexpr u32 kBlocked = 0xE06163C0u;
// SlotUiPrompt treats this value, passed as its first argument, as the sign that param holds a
// 40-byte message record; with other values the arguments themselves are the message.
// WrongPinPrompt uses the record form.
constexpr u32 kPromptMarker = 0xE0603010u;
constexpr u32 kPromptRecordSize = 40;
constexpr u32 kPromptDataMax = 1024;
constexpr u32 kFingerprintToken = 5;
constexpr u32 kFingers = 10;
constexpr u32 kFingerprintMessage = 0xB0000u;
constexpr u32 kPinSo = 2;
constexpr u32 kFingerSo = 7;
constexpr u32 kFallbackToPin = 2;
constexpr u32 kLabelMax = 64;
constexpr u32 kDeviceType1 = 1;
constexpr u32 kEventContent = 0x10;

// Fields of the message record (BlkUiPromptParamTag, 40 bytes).
constexpr size_t kPromptSize = 0, kPromptKind = 4, kPromptSlot = 8, kPromptCode = 12,
                 kPromptType = 16, kPromptData = 24, kPromptDataLen = 32;

using PinAnswer = kv::Wiped<BlkUiPinAnswerTag>;
using UiInfo = kv::Wiped<BlkUiReqInfoTag>;

// The length of a dialog's PIN answer, bounded by its text field.
u32 AnswerLength(const BlkUiPinAnswerTag& answer) {
  // The last byte of the field is kept out of the count, so a length word larger than the field
  // cannot make a reader run past szPin.
  const u32 field = sizeof answer.szPin - 1;
  const u32 length = RecordField<u32>(&answer, offsetof(BlkUiPinAnswerTag, u4PinLen));
  return length < field ? length : field;
}
const u8* AnswerPin(const BlkUiPinAnswerTag& answer) {
  return reinterpret_cast<const u8*>(answer.szPin);
}

// A typed PIN to the caller's buffer, without its NUL, under the
// output-buffer rule (a short buffer: 0xE060300C and the length it needs).
u32 HandOut(const BlkUiPinAnswerTag& answer, u8* buffer, u32* pLength) {
  const u32 length = AnswerLength(answer);
  // *pLength is the capacity on entry and the PIN length on return. With a capacity of 4 and a
  // 6-character PIN, the caller gets 6 and kShortBuffer, and nothing is copied.
  if (*pLength < length) {
    *pLength = length;
    return kShortBuffer;
  }
  std::memcpy(buffer, answer.szPin, length);
  *pLength = length;
  return KV_OK;
}

// Copies bytes instead of storing through a cast pointer, because the target is a plain byte array
// with no alignment promised for T.
template <typename T>
void Put(void* record, size_t at, T value) {
  std::memcpy(static_cast<u8*>(record) + at, &value, sizeof value);
}

// The record is cleared first and then given its size and version; clearing it after those two
// writes would erase what SlotGetTokenInfo is told about the layout.
u32 TokenInfo(u32 slot, BlkTokenInfoTag* info) {
  std::memset(info, 0, sizeof *info);
  info->u4Size = SLOT_TOKEN_INFO_SIZE;
  info->u4Version = SLOT_TOKEN_INFO_VERSION;
  return SlotGetTokenInfo(slot, info);
}

// Registered fingerprints of the handle's application.
u32 FingerCount(u32 handle, u32 type, u32* count) {
  // The token stays taken until this object goes out of scope, which covers the enumeration call
  // below.
  const SlotTaken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  u8 fingers[kFingers] = {};
  *count = kFingers;
  return taken.Call<KV_COS(CosFpEnum)>(SlotOf(handle), AppOf(handle), type, fingers, count);
}

// Asks the profile's hook how an operation is to be confirmed. The outputs are preset, so a hook
// that leaves them alone gives mode 2, which leads SlotUiVerifyPin to the dialog, and extra 0,
// which rules out the step from fingerprint to PIN in DialogLoop.
u32 Policy(u32 slot, u32 operation, u32* mode, u32* extra) {
  const auto hook = g_stProfileHooks.stSlot.pfnSlotHookGetConfirmPolicy;
  if (!hook) return kErrNoHook;
  u32 flag = 1;
  *mode = 2;
  *extra = 0;
  return hook(slot, operation, mode, &flag, extra);
}

u32 TriesLeft(u32 handle, u32 type, u32* left) {
  return SlotGetPinInfo(handle, type, nullptr, left, nullptr);
}

// The message after a wrong PIN or fingerprint: its button.
u32 WrongPinPrompt(u32 slot, u32 kind, u32 code, u32 type) {
  // The array starts zeroed, so the data pointer and data length stay zero and SlotUiPrompt
  // attaches no data. The kind decides there whether the slot, code and type fields are read at
  // all.
  u8 record[kPromptRecordSize] = {};
  Put<u32>(record, kPromptSize, kPromptRecordSize);
  Put<u32>(record, kPromptKind, kind);
  Put<u32>(record, kPromptSlot, slot);
  Put<u32>(record, kPromptCode, code);
  Put<u32>(record, kPromptType, type);
  return SlotUiPrompt(kPromptMarker, 0, record, kPromptRecordSize);
}

// Repeats the profile's verify dialog until it succeeds, fails for a reason other than a wrong
// PIN, or the user stops at the message. The tries are read afresh on each round, so a PIN that
// became blocked in the round before ends the loop before another dialog opens.
u32 DialogLoop(u32 handle, u32 type, u32 mode, u32 operation, const BlkProfileTag& profile) {
  const auto verify = g_stProfileHooks.stSlot.pfnSlotHookUiVerifyPin;
  if (!verify) return kErrNoHook;
  for (;;) {
    u32 before = 0;
    u32 rv = TriesLeft(handle, type, &before);
    if (rv != KV_OK) return rv;
    if (before == 0) return kBlocked;
    rv = verify(handle, type, mode);
    // Only a wrong-PIN result that is not the blocked code goes on to the message; success and
    // other errors go straight to the caller.
    if (rv == KV_OK || rv == kBlocked || !IsWrongPin(rv)) return rv;
    // For a PIN, button 2 cancels just as button 3 does. For a fingerprint, handled further down,
    // button 2 asks for the PIN instead, so the two button lists must stay apart.
    if (type != kPinFinger && type != kFingerSo) {
      const u32 button = WrongPinPrompt(SlotOf(handle), profile.u4PromptType, rv, 0);
      if (button == UI_ANSWER_BUTTON_1) continue;
      // Closing the message proves nothing: the wrong PIN stays the answer.
      if (button == UI_ANSWER_BUTTON_DEFAULT) return rv;
      if (button == UI_ANSWER_BUTTON_2 || button == UI_ANSWER_BUTTON_3) return UI_ERR_CANCELLED;
      // What is left is not a known button, so the value SlotUiPrompt returned is passed on as the
      // result.
      return button;
    }
    // rv is reused for the second reading of the tries, so the wrong-fingerprint code is kept here
    // for the message and for the default button.
    const u32 wrong = rv;
    u32 after = 0;
    rv = TriesLeft(handle, type, &after);
    if (rv != KV_OK) return rv;
    // One dialog may use up several tries. With 5 before and 3 after, used is 2 and the message
    // type becomes 0xB0002, unless the profile's limit is lower. If the counter did not fall, used
    // is 0, since the unsigned subtraction would otherwise wrap to a huge number.
    u32 used = before > after ? before - after : 0;
    if (used > profile.u4PinPromptLimit) used = profile.u4PinPromptLimit;
    const u32 button = WrongPinPrompt(SlotOf(handle), profile.u4PromptType, wrong,
                                      kFingerprintMessage + used);
    if (button == UI_ANSWER_BUTTON_1) continue;
    if (button == UI_ANSWER_BUTTON_DEFAULT) return wrong;
    if (button == UI_ANSWER_BUTTON_3) return UI_ERR_CANCELLED;
    if (button != UI_ANSWER_BUTTON_2) return button;
    // The PIN instead of the fingerprint, when the policy allows it.
    u32 policyMode = 0, extra = 0;
    rv = Policy(handle, operation, &policyMode, &extra);
    if (rv != KV_OK) return rv;
    if (extra != kFallbackToPin) return UI_ERR_CANCELLED;
    // Only the type changes; the loop then reads the PIN's own try counter and verifies with the
    // same mode. From then on a wrong entry takes the PIN branch above, so there is no way back to
    // the fingerprint.
    type = type == kPinFinger ? kPinUser : kPinSo;
  }
}

}  // namespace

extern "C" {

// Settles three questions in order: whether a fingerprint can be used, whether the policy wants a
// dialog at all, and whether a cached PIN will do. DialogLoop runs only when these leave the user
// to be asked.
u32 SlotUiVerifyPin(u32 handle, u32 pinType, const BlkUiVerifyPinOptionTag* options) {
  u32 rv = SlotChecks(handle, pinType, options);
  if (rv != KV_OK) return rv;
  if (!options) return kBadArgument;
  BlkProfileTag* profile = nullptr;
  rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  BlkTokenInfoTag info;
  rv = TokenInfo(SlotOf(handle), &info);
  if (rv != KV_OK) return rv;

  bool fingerFirst = false;
  if (pinType == kPinFinger || pinType == kFingerSo) {
    u32 fingers = 0;
    // Fingerprints are counted only on device class 5. On other classes the count stays 0, so a
    // fingerprint request turns into the matching PIN type before the policy is asked.
    if (info.u4DeviceClass == kFingerprintToken) {
      rv = FingerCount(handle, pinType, &fingers);
      if (rv != KV_OK) return rv;
    }
    if (fingers > 0)
      fingerFirst = true;
    else
      pinType = pinType == kPinFinger ? kPinUser : kPinSo;
  }

  // The policy applies to the user's PIN or fingerprint, and only in modes 0 and 2. The kPinSo and
  // kFingerSo types, and other modes, go directly to the dialog.
  if ((pinType == kPinUser || pinType == kPinFinger) &&
      (options->u4Mode == 0 || options->u4Mode == 2)) {
    u32 mode = 0, extra = 0;
    rv = Policy(handle, options->u4Operation, &mode, &extra);
    if (rv != KV_OK) return rv;
    // Mode 0 means no confirmation: the call succeeds without a dialog and without verifying a PIN
    // here.
    if (mode == 0) return KV_OK;
    if (mode == 1) {
      rv = SlotCachePinVerifyEx(handle, fingerFirst ? 1u : 0u);
      // Only "not cached" falls through to the dialog. Any other result of the cached
      // verification, a failure included, is final, so the user is not asked after it.
      if (rv != SLOT_ERR_NOT_CACHED) return rv;
    }
  }
  return DialogLoop(handle, pinType, options->u4Mode, options->u4Operation, *profile);
}

u32 SlotUiChangePin(u32 handle, u32 pinType) {
  u32 rv = SlotChecks(handle, pinType);
  if (rv == KV_OK) {
    const auto hook = g_stProfileHooks.stSlot.pfnSlotHookUiChangePin;
    rv = hook ? hook(handle, pinType) : kErrNoHook;
  }
  // A wrong PIN of either type drops the cached PIN, and so does a successful change of the user
  // PIN, after which the cached one would be out of date. The result of clearing is ignored so
  // that the caller still sees rv.
  if (IsWrongPin(rv) || (rv == KV_OK && pinType == kPinUser)) (void)SlotCachePinClr(handle);
  return rv;
}

u32 SlotUiUnblockPin(u32 handle) {
  u32 rv = SlotChecks(handle);
  if (rv != KV_OK) return rv;
  UiInfo info;
  rv = SlotTokenGetUiInfo(SlotOf(handle), AppOf(handle), UI_CODE_UNBLOCK_PIN, &info.value);
  if (rv != KV_OK) return rv;
  PinAnswer soPin;
  PinAnswer newPin;
  // The token is not yet taken by this method here, so it is not held while the user types; it is
  // taken only once both PINs are in.
  rv = UiUnblockPin(&info.value, &soPin.value, &newPin.value);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  PinBlock soBlock;
  PinBlock newBlock;
  u32 soType = kPinSo, newType = kPinUser;
  rv = ToBlock(taken, SlotOf(handle), &soType, AnswerPin(soPin.value), AnswerLength(soPin.value),
               &soBlock);
  if (rv == KV_OK)
    rv = ToBlock(taken, SlotOf(handle), &newType, AnswerPin(newPin.value),
                 AnswerLength(newPin.value), &newBlock);
  // Both typed PINs are cleared as soon as the blocks exist, before rv is tested, so a failed
  // conversion clears them too and they do not remain during the unblock call.
  KvMemSafeClear(&soPin.value, sizeof soPin.value);
  KvMemSafeClear(&newPin.value, sizeof newPin.value);
  if (rv != KV_OK) return rv;
  return SlotUnblockPinEx(handle, 0, soBlock.bytes.value, soBlock.length, newBlock.bytes.value,
                          newBlock.length);
}

u32 SlotUiGetPin(u32 handle, u32 pinType, u32 confirm, u8* pin, u32* pLength) {
  u32 rv = SlotChecks(handle, pinType, confirm, pin, pLength);
  if (rv != KV_OK) return rv;
  if ((pinType != kPinUser && pinType != kPinSo) || !pin || !pLength) return kBadArgument;
  // Only the value 1 asks for the PIN with confirmation; other values use the plain entry. The
  // same test picks the dialog below, and the two must agree, or the token's driver would fill the
  // information for a different dialog.
  const u32 code = confirm == 1 ? UI_CODE_GET_PIN_CONFIRM : UI_CODE_VERIFY_PIN;
  UiInfo info;
  rv = SlotTokenGetUiInfo(SlotOf(handle), AppOf(handle), code, &info.value);
  if (rv != KV_OK) return rv;
  PinAnswer answer;
  rv = confirm == 1 ? UiGetPinConfirm(&info.value, &answer.value)
                    : UiVerifyPin(&info.value, pinType, 0, &answer.value);
  if (rv != KV_OK) return rv;
  return HandOut(answer.value, pin, pLength);
}

u32 SlotUiGetRemoteUnblockPin(u32 handle, u8* pin, u32* pinLength, u8* data, u32* dataLength) {
  u32 rv = SlotChecks(handle, pin, pinLength, data, dataLength);
  if (rv != KV_OK) return rv;
  if (!pin || !pinLength || !data || !dataLength) return kBadArgument;
  UiInfo info;
  rv = SlotTokenGetUiInfo(SlotOf(handle), AppOf(handle), UI_CODE_REMOTE_UNBLOCK, &info.value);
  if (rv != KV_OK) return rv;
  PinAnswer answer;
  // The data buffer and its length go straight to the dialog call, while the PIN is handed out
  // afterwards. A PIN buffer that is too short is therefore reported only after the user has
  // finished the dialog.
  rv = UiRemoteUnblockPin(&info.value, &answer.value, data, dataLength);
  if (rv != KV_OK) return rv;
  return HandOut(answer.value, pin, pinLength);
}

// Works in two separate holds of the token: the first collects what the dialog needs, the second
// verifies the PIN if one was asked for and writes the label.
u32 SlotUiChangeLabel(u32 slot) {
  u32 rv = SlotChecks(slot);
  if (rv != KV_OK) return rv;
  UiInfo info;
  BlkTokenInfoTag token;
  {
    // The token is not held while the user types.
    const SlotTaken taken(slot);
    if (taken.Result() != KV_OK) return taken.Result();
    rv = TokenInfo(slot, &token);
    if (rv != KV_OK) return rv;
    rv = taken.Call<KV_COS(CosGetUiParam)>(slot, 0u, UI_CODE_CHANGE_LABEL, &info.value);
    if (rv != KV_OK) return rv;
  }
  kv::Wiped<BlkUiLabelAnswerTag> label;
  PinAnswer pin;
  // Decided once from the state read before the dialog, and used again after it, so the PIN is
  // verified exactly when the user was asked for one.
  const bool withPin = token.u4TokenState == kDeviceType1;
  rv = withPin ? UiChangeLabelPin(&info.value, &pin.value, &label.value)
               : UiChangeLabel(&info.value, &label.value);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (withPin) {
    PinBlock block;
    u32 type = kPinUser;
    rv = ToBlock(taken, slot, &type, AnswerPin(pin.value), AnswerLength(pin.value), &block);
    KvMemSafeClear(&pin.value, sizeof pin.value);
    if (rv != KV_OK) return rv;
    // Verification and the label change share one hold of the token, so the PIN is presented
    // directly before the command that follows it.
    rv = taken.Call<KV_COS(CosVerifyPin)>(slot, 0u, kPinUser,
                                          static_cast<const u8*>(block.bytes.value), block.length);
    if (rv != KV_OK) return rv;
  }
  u32 length = RecordField<u32>(&label.value, offsetof(BlkUiLabelAnswerTag, u4LabelLen));
  // The answer's own length word is capped before it is used as a byte count: 70 becomes 64.
  if (length > kLabelMax) length = kLabelMax;
  rv = taken.Call<KV_COS(CosChangeLabel)>(
      slot, reinterpret_cast<const u8*>(label.value.szLabel), length);
  // The change is announced only after the label was written. A failed announcement is ignored,
  // because the label has already changed.
  if (rv == KV_OK) (void)taken.Call<KV_COS(CosNotifyChange)>(slot, kEventContent);
  return rv;
}

// Shows a message given either directly by the arguments or by a record behind kPromptMarker. A
// record of kind 1 replaces code, type and data and brings in the token's part; with other kinds
// the marker itself stays the message code and no data is sent.
u32 SlotUiPrompt(u32 codeOrMarker, u32 type, void* param, u32 paramLength) {
  u32 rv = SlotChecks(codeOrMarker, type, param, paramLength);
  if (rv != KV_OK) return rv;
  UiInfo info;
  kv::Wiped<BlkUiPromptBodyTag> body;
  body.value.u4MessageCode = codeOrMarker;
  body.value.u4MessageType = type;
  const u8* data = static_cast<const u8*>(param);
  u32 dataLength = paramLength;
  if (codeOrMarker == kPromptMarker) {
    // The record is read only when the caller's length covers all of it.
    if (!param || paramLength < kPromptRecordSize) return kBadArgument;
    const u32 kind = RecordField<u32>(param, kPromptKind);
    if (kind == 1) {
      rv = SlotTokenGetUiInfo(RecordField<u32>(param, kPromptSlot), 0, UI_CODE_PROMPT, &info.value);
      if (rv != KV_OK) return rv;
      info.value.u4ParamFlag = 0;
      body.value.u4MessageCode = RecordField<u32>(param, kPromptCode);
      body.value.u4MessageType = RecordField<u32>(param, kPromptType);
      data = RecordField<const u8*>(param, kPromptData);
      dataLength = RecordField<u32>(param, kPromptDataLen);
    } else {
      data = nullptr;
      dataLength = 0;
    }
    info.value.u4DialogWord = kind;
  }
  // Data over 1024 bytes is left out whole, not cut: 1024 bytes are sent, 1025 bytes give a
  // message without data, and no error is returned.
  if (data && dataLength != 0 && dataLength <= kPromptDataMax) {
    std::memcpy(body.value.au1Data, data, dataLength);
    body.value.u4DataLen = dataLength;
  }
  return UiPrompt(&info.value, &body.value);
}

u32 SlotUiSelToken(u32* pSlot) {
  const u32 rv = SlotChecks(pSlot);
  if (rv != KV_OK) return rv;
  // A null pointer is refused here, before SlotSelectToken would get it as its output.
  if (!pSlot) return kBadArgument;
  return SlotSelectToken(pSlot);
}

u32 SlotUiSetLang(u32 language) {
  const u32 rv = SlotChecks(language);
  if (rv != KV_OK) return rv;
  return UiSetLanguage(language);
}

}  // extern "C"
