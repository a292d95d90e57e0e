// The token owner's actions on a device: PIN verification, change and
// unblock, label change, initialisation, deletions, fingerprints and the
// remote unblock. Every dialog is the token library's (its slot operations
// ask the dialog service), and every result message is asked of the library
// with a prompt record.
#include <array>
#include <cstring>

#include "KvCore.h"
#include "KvEncDec.h"
#include "KvMgrDevice.h"
#include "KvMgrRecords.h"
#include "KvMgrRemoteUnblock.h"
#include "KvString.h"
#include "KvWiped.h"
#include "SlotApi.h"

namespace korvane {

namespace {

constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kPinBlocked = 0xE060300Fu;
constexpr u32 kWrongPinNoTries = 0xE06163C0u;
constexpr u32 kFingerTriesLeft = 0xE0603015u;
constexpr u32 kPromptMarker = 0xE0603010u;
constexpr u32 kAnswerRetry = 0x60600002u;
constexpr u32 kAnswerButton2 = 0x60600003u;
constexpr u32 kAnswerButton3 = 0x60600004u;
constexpr u32 kNoticeInitialPin = 0x60606001u;
constexpr u32 kNoticeInitialise = 0x60606002u;

// Message types: the operation whose result a message shows.
constexpr u32 kMsgGeneral = 0;
constexpr u32 kMsgChangePin = 1;
constexpr u32 kMsgChangeLabel = 2;
constexpr u32 kMsgInitialise = 3;
constexpr u32 kMsgVerifyPin = 4;
constexpr u32 kMsgUnblockPin = 6;
constexpr u32 kMsgSignTimeOut = 8;
constexpr u32 kMsgFpRegister = 9;
constexpr u32 kMsgFpUnregister = 10;
constexpr u32 kMsgFpVerify = 11;
constexpr u32 kMsgFpUnblock = 12;

// Key-use operation codes of the PIN dialog's mode record.
constexpr u32 kUseVerify = 4;
constexpr u32 kUseDelete = 5;
constexpr u32 kUseFingerprint = 0;

constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinTypeSo = 2;
constexpr u32 kPinTypeDevice = 4;
constexpr u32 kPinTypeFinger = 6;

// BlkUiPromptParamTag, 40 bytes.
constexpr u32 kPromptSize = 40;
constexpr u32 kPromptVersion = 1;

// The remote-unblock record of SlotUnblockPinRemote, 264 bytes.
constexpr u32 kRemoteRecordSize = 264;
constexpr u32 kRemoteHashSm3 = 0x80000006u;
constexpr u32 kRemoteHash = 8;
constexpr u32 kRemoteData = 16;
constexpr u32 kRemoteDataLength = 24;
constexpr u32 kRemoteAuth = 32;
constexpr u32 kRemoteAuthLength = 40;
constexpr u32 kRemotePinRoom = 64;
constexpr u32 kRemoteDataRoom = 2048;
constexpr u16 kDerSequence = 0x30;
constexpr u16 kDerOctetString = 0x04;

// Deletion modes of SlotCntDelete.
constexpr u32 kDeleteBase = 0x30;
constexpr u32 kDeleteSign = 0x32;
constexpr u32 kDeleteExchange = 0x31;
constexpr u32 kDeleteWhole = 0x33;

constexpr u32 kFpInfoSize = 233;
constexpr u32 kFpInfoSizeField = 4;
constexpr u32 kLabelRoom = 65;
constexpr u32 kCodePageDefault = 0;

void PutU32(u8* record, u32 offset, u32 value) { std::memcpy(record + offset, &value, sizeof value); }
void PutU64(u8* record, u32 offset, u64 value) { std::memcpy(record + offset, &value, sizeof value); }

u32 Length(const char* text) { return static_cast<u32>(std::strlen(text)); }
const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }

u32 ReadTokenInfo(u32 slot, u8 (&info)[kTokenInfoSize]) {
  return SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(info));
}

// One DER element inside [data, data + length): its content, which must lie
// wholly inside; nothing left, or a tag other than the expected one, is bad
// data.
u32 DerElement(const u8* data, u32 length, u16 expected, const u8** content, u32* contentLength,
               u32* size) {
  if (length == 0) return KV_ERR_FAILED;
  u16 tag = 0;
  u32 elementLength = 0, header = 0;
  const u32 rv = KvDerGetTagAndLen(data, length, &tag, &elementLength, &header);
  if (rv != KV_OK) return rv;
  if (tag != expected || header > length || elementLength > length - header) return KV_ERR_FAILED;
  *content = data + header;
  *contentLength = elementLength;
  *size = header + elementLength;
  return KV_OK;
}

}  // namespace

u32 ParseRemoteUnblockData(const u8* data, u32 length, RemoteUnblockParts& parts) {
  const u8* sequence = nullptr;
  u32 sequenceLength = 0, size = 0;
  u32 rv = DerElement(data, length, kDerSequence, &sequence, &sequenceLength, &size);
  if (rv != KV_OK) return rv;
  const u8* cursor = sequence;
  u32 left = sequenceLength;
  const u8* content = nullptr;
  u32 contentLength = 0;
  rv = DerElement(cursor, left, kDerOctetString, &content, &contentLength, &size);
  if (rv != KV_OK) return rv;
  if (contentLength > parts.first.size()) return KV_ERR_FAILED;
  std::memcpy(parts.first.data(), content, contentLength);
  parts.firstLength = contentLength;
  cursor += size;
  left -= size;
  rv = DerElement(cursor, left, kDerOctetString, &content, &contentLength, &size);
  if (rv != KV_OK) return rv;
  if (contentLength > parts.second.size()) return KV_ERR_FAILED;
  std::memcpy(parts.second.data(), content, contentLength);
  parts.secondLength = contentLength;
  return parts.firstLength < kRemoteAuthOffset + kRemoteAuthSize ? KV_ERR_FAILED : KV_OK;
}

// ---- questions ----

u32 CCryptDevice::GetLabel(char* out, u32 capacity) const {
  u8 info[kTokenInfoSize] = {};
  const u32 rv = ReadTokenInfo(slot_, info);
  if (rv != KV_OK) return rv;
  u32 length = ReadU32(info, kTokenInfoLabelLength);
  if (length > kTokenInfoLabelRoom) length = kTokenInfoLabelRoom;
  return KvGetReturnString(reinterpret_cast<const char*>(info + kTokenInfoLabel), length, out,
                           &capacity);
}

u32 CCryptDevice::GetLabel(wchar_t* out, u32 capacity) const {
  char label[kLabelRoom] = {};
  const u32 rv = GetLabel(label, sizeof label);
  if (rv != KV_OK) return rv;
  return KvMultiByteToWideChar(label, kCodePageDefault, out, &capacity);
}

bool CCryptDevice::IsPersonalKey() const { return true; }

bool CCryptDevice::IsEnterpriseKey() const { return false; }

bool CCryptDevice::IsDisconnected() const { return false; }

u32 CCryptDevice::GetPinInfo(u32 pinType, u32* maxTries, u32* triesLeft, EnBool* initial) const {
  return GetPinInfo(slot_, pinType, maxTries, triesLeft, initial);
}

u32 CCryptDevice::GetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* triesLeft,
                             EnBool* initial) const {
  return SlotGetPinInfo(EffectiveHandle(handle), pinType, maxTries, triesLeft, initial);
}

u32 CCryptDevice::GetUserProfile(u8*, u32*) { return KV_ERR_NOT_FOUND; }

u32 CCryptDevice::UpdateUserProfile(u8*, u32) { return KV_ERR_NOT_FOUND; }

u32 CCryptDevice::GetRemoteAuthParam(EnRemoteOp operation, u8* out, u32* outLength) {
  return SlotGetRemoteAuthParam(slot_, operation, out, outLength);
}

// ---- messages and the blocked-PIN check ----

u32 PromptSlotMessage(u32 slot, u32 code, u32 type) {
  if (code == kCancelled) return KV_OK;
  u8 record[kPromptSize] = {};
  PutU32(record, 0, kPromptSize);
  PutU32(record, 4, kPromptVersion);
  PutU32(record, 8, slot);
  PutU32(record, 12, code);
  PutU32(record, 16, type);
  return SlotUiPrompt(kPromptMarker, 0, record, kPromptSize);
}

u32 CCryptDevice::PromptMsg(u32 code, u32 type) { return PromptSlotMessage(slot_, code, type); }

u32 CCryptDevice::CheckAndAlertBlockedPin(u32 pinType) {
  return CheckAndAlertBlockedPin(slot_, pinType);
}

u32 CCryptDevice::CheckAndAlertBlockedPin(u32 handle, u32 pinType) {
  u32 triesLeft = 0;
  const u32 rv = SlotGetPinInfo(EffectiveHandle(handle), pinType, nullptr, &triesLeft, nullptr);
  if (rv != KV_OK) return rv;
  if (triesLeft != 0) return KV_OK;
  (void)PromptMsg(kWrongPinNoTries, kMsgGeneral);
  return kPinBlocked;
}

// ---- PINs ----

u32 CCryptDevice::VerifyPin(u32 pinType, const char* pin) { return VerifyPin(slot_, pinType, pin); }

u32 CCryptDevice::VerifyPin(u32 handle, u32 pinType, const char* pin) {
  const u32 effective = EffectiveHandle(handle);
  if (pin) return SlotVerifyPin(effective, pinType, Bytes(pin), Length(pin));
  // A PIN without tries is alerted once and opens no dialog, as for the
  // other dialog actions; its answer says that it is blocked.
  u32 rv = CheckAndAlertBlockedPin(effective, pinType);
  if (rv != KV_OK) return rv;
  rv = XSlotUiVerifyPinDefaultMode(effective, pinType, kUseVerify);
  if (rv == kCancelled) return rv;
  return PromptMsg(rv, kMsgVerifyPin);
}

u32 CCryptDevice::ChangePin(u32 pinType, const char* oldPin, const char* newPin) {
  return ChangePin(slot_, pinType, oldPin, newPin);
}

u32 CCryptDevice::ChangePin(u32 handle, u32 pinType, const char* oldPin, const char* newPin) {
  const u32 effective = EffectiveHandle(handle);
  if (oldPin && newPin)
    return SlotChangePin(effective, pinType, Bytes(oldPin), Length(oldPin), Bytes(newPin),
                         Length(newPin));
  const u32 rv = CheckAndAlertBlockedPin(effective, pinType);
  if (rv != KV_OK) return rv;
  return ChangePinDialog(effective, pinType);
}

u32 CCryptDevice::ChangePinDialog(u32 handle, u32 pinType) {
  for (;;) {
    const u32 rv = SlotUiChangePin(handle, pinType);
    if (rv == KV_OK) {
      (void)PromptMsg(KV_OK, kMsgChangePin);
      return KV_OK;
    }
    if (rv == kCancelled || rv == kAnswerButton2) return rv;
    const u32 answer = PromptMsg(rv, kMsgChangePin);
    if (answer != kAnswerRetry) return answer;
  }
}

u32 CCryptDevice::ChangeOrginalPin(u32 pinType) {
  u32 triesLeft = 0, initial = 0;
  const u32 rv = SlotGetPinInfo(slot_, pinType, nullptr, &triesLeft, &initial);
  if (rv != KV_OK) return rv;
  if (initial != 1 || triesLeft == 0) return KV_OK;
  const u32 answer = PromptMsg(kNoticeInitialPin, kMsgGeneral);
  if (answer == kCancelled || answer == kAnswerButton2) return answer;
  return ChangePinDialog(slot_, pinType);
}

u32 CCryptDevice::UnblockUserPin(const char* soPin, const char* newUserPin) {
  return UnblockUserPin(slot_, soPin, newUserPin);
}

u32 CCryptDevice::UnblockUserPin(u32 handle, const char* soPin, const char* newUserPin) {
  const u32 effective = EffectiveHandle(handle);
  if (soPin && newUserPin)
    return SlotUnblockPin(effective, Bytes(soPin), Length(soPin), Bytes(newUserPin),
                          Length(newUserPin));
  const u32 rv = CheckAndAlertBlockedPin(effective, kPinTypeSo);
  if (rv != KV_OK) return rv;
  for (;;) {
    const u32 result = SlotUiUnblockPin(effective);
    if (result == kCancelled) return KV_OK;
    const u32 answer = PromptMsg(result, kMsgUnblockPin);
    if (answer != kAnswerRetry) return answer;
  }
}

u32 CCryptDevice::RemoteUnblockUserPin(const u8* authValue, u32 authLength,
                                       const u8* unblockData, u32 unblockLength,
                                       const u8* newPin, u32 newPinLength) {
  kv::Wiped<std::array<u8, kRemoteRecordSize>> record;
  u8* r = record.value.data();
  PutU32(r, kRemoteHash, kRemoteHashSm3);
  PutU64(r, kRemoteData, reinterpret_cast<u64>(unblockData));
  PutU32(r, kRemoteDataLength, unblockLength);
  PutU64(r, kRemoteAuth, reinterpret_cast<u64>(authValue));
  PutU32(r, kRemoteAuthLength, authLength);
  return SlotUnblockPinRemote(slot_, reinterpret_cast<const BlkRemoteUnblockTag*>(r), kPinTypeUser,
                              newPin, newPinLength);
}

u32 CCryptDevice::RemoteUnblockUserPin() {
  kv::Wiped<std::array<u8, kRemotePinRoom>> pin;
  u32 pinLength = kRemotePinRoom;
  kv::Wiped<std::array<u8, kRemoteDataRoom>> data;
  u32 dataLength = kRemoteDataRoom;
  u32 rv = SlotUiGetRemoteUnblockPin(slot_, pin.value.data(), &pinLength, data.value.data(),
                                     &dataLength);
  if (rv != KV_OK) return rv;
  // Lengths the library wrote back are trusted only inside their buffers.
  if (pinLength > kRemotePinRoom || dataLength > kRemoteDataRoom) return KV_ERR_FAILED;
  kv::Wiped<RemoteUnblockParts> parts;
  rv = ParseRemoteUnblockData(data.value.data(), dataLength, parts.value);
  if (rv != KV_OK) return rv;
  return RemoteUnblockUserPin(parts.value.first.data() + kRemoteAuthOffset, kRemoteAuthSize,
                              parts.value.second.data(), parts.value.secondLength,
                              pin.value.data(), pinLength);
}

// ---- label and initialisation ----

u32 CCryptDevice::ChangeLabel(const char* label) {
  if (label) return SlotChangeLabel(slot_, label);
  u8 info[kTokenInfoSize] = {};
  u32 rv = ReadTokenInfo(slot_, info);
  if (rv != KV_OK) return rv;
  if (ReadU32(info, kTokenInfoAppMode) == kAppModeSingle) {
    rv = CheckAndAlertBlockedPin(slot_, kPinTypeUser);
    if (rv != KV_OK) return rv;
  }
  for (;;) {
    const u32 result = SlotUiChangeLabel(slot_);
    if (result == kCancelled) return KV_OK;
    const u32 answer = PromptMsg(result, kMsgChangeLabel);
    if (answer != kAnswerRetry) return answer;
  }
}

u32 CCryptDevice::Format(EnBool withUi) {
  alignas(8) u8 param[kInitTokenParamSize] = {};
  return Format(reinterpret_cast<const BlkInitTokenParamTag*>(param), withUi);
}

u32 CCryptDevice::Format(const BlkInitTokenParamTag* param, EnBool withUi) {
  if (withUi) {
    const u32 answer = PromptMsg(kNoticeInitialise, kMsgGeneral);
    if (answer == kAnswerButton2 || answer == kAnswerButton3) return answer;
    if (answer != kAnswerRetry) {
      (void)PromptMsg(answer, kMsgInitialise);
      return answer;
    }
  }
  const auto failed = [&](u32 rv) {
    if (withUi) (void)PromptMsg(rv, kMsgInitialise);
    return rv;
  };
  u8 info[kTokenInfoSize] = {};
  u32 rv = ReadTokenInfo(slot_, info);
  if (rv != KV_OK) return failed(rv);
  if (ReadU32(info, kTokenInfoAppMode) == kAppModeMulti) {
    rv = XSlotUiVerifyPinDefaultMode(slot_, kPinTypeSo, kUseVerify);
    if (rv != KV_OK) return failed(rv);
  }
  rv = SlotInitToken(slot_, param);
  if (withUi) (void)PromptMsg(rv, kMsgInitialise);
  return rv;
}

u32 CCryptDevice::Set2GSignTimeOut(u32 timeout) {
  const u32 rv = SlotSet2GSignTimeOut(slot_, timeout);
  if (rv == kCancelled) return rv;
  return PromptMsg(rv, kMsgSignTimeOut);
}

// ---- deletions ----

u32 CCryptDevice::VerifyBeforeDelete(u32 handle, u32 pinType) {
  if (pinType == 0) return KV_OK;
  const u32 rv = CheckAndAlertBlockedPin(handle, pinType);
  if (rv != KV_OK) return rv;
  return XSlotUiVerifyPinDefaultMode(handle, pinType, kUseDelete);
}

u32 CCryptDevice::DeleteCert(u32 container, u32 keySpec, u32 pinType) {
  u32 rv = VerifyBeforeDelete(container & 0xFFFF, pinType);
  if (rv != KV_OK) return rv;
  u8 info[kCntInfoSize] = {};
  rv = SlotCntGetInfo(container, info);
  if (rv != KV_OK) return rv;
  // A container left without any key pair goes whole.
  u32 mode = keySpec | kDeleteBase;
  if (ReadU32(info, kCntInfoSignFlags) == 0) mode |= kDeleteSign;
  if (ReadU32(info, kCntInfoExchangeFlags) == 0) mode |= kDeleteExchange;
  return SlotCntDelete(container, mode);
}

u32 CCryptDevice::DeleteCnt(u32 container, u32 pinType) {
  const u32 rv = VerifyBeforeDelete(container & 0xFFFF, pinType);
  if (rv != KV_OK) return rv;
  return SlotCntDelete(container, kDeleteWhole);
}

u32 CCryptDevice::DeleteApp(u32 appHandle) {
  u32 rv = XSlotUiVerifyPinDefaultMode(appHandle, kPinTypeDevice, kUseVerify);
  if (rv != KV_OK) return rv;
  u8 info[kAppInfoSize] = {};
  rv = SlotAppGetInfo(appHandle, info);
  if (rv != KV_OK) return rv;
  char name[kAppInfoSize - kAppInfoName + 1] = {};
  std::memcpy(name, info + kAppInfoName, kAppInfoSize - kAppInfoName);
  return SlotAppDelete(slot_, name);
}

// ---- fingerprints ----

u32 CCryptDevice::RegisterFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger,
                                      const char* alias) {
  u32 rv = XSlotUiVerifyPinDefaultMode(handle, verifyPinType, kUseVerify);
  if (rv != KV_OK) {
    if (rv != kCancelled) (void)PromptMsg(rv, kMsgVerifyPin);
    return rv;
  }
  rv = SlotFpRegister(handle, fpType, finger, 1, alias);
  if (rv != kCancelled) (void)PromptMsg(rv, kMsgFpRegister);
  return rv;
}

u32 CCryptDevice::UnregFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger) {
  u32 rv = XSlotUiVerifyPinDefaultMode(handle, verifyPinType, kUseVerify);
  if (rv != KV_OK) {
    if (rv != kCancelled) (void)PromptMsg(rv, kMsgVerifyPin);
    return rv;
  }
  rv = SlotFpUnregister(handle, fpType, finger);
  if (rv != kCancelled) (void)PromptMsg(rv, kMsgFpUnregister);
  return rv;
}

u32 CCryptDevice::EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) {
  if (!info) return KV_ERR_BAD_ARGUMENT;
  u8* out = reinterpret_cast<u8*>(info);
  if (ReadU32(out, kFpInfoSizeField) < kFpInfoSize) return KV_ERR_BUFFER_TOO_SMALL;
  u8 record[kFpInfoSize] = {};
  PutU32(record, kFpInfoSizeField, kFpInfoSize);
  const u32 rv = SlotFpEnumAlias(handle, fpType, reinterpret_cast<BlkFpEnumInfoTag*>(record));
  if (rv != KV_OK) return rv;
  std::memcpy(out, record, sizeof record);
  return KV_OK;
}

u32 CCryptDevice::UnblockFingerPrint(u32 handle, u32 verifyPinType, u32 fpType) {
  u32 triesLeft = 0;
  u32 rv = SlotGetPinInfo(handle, fpType, nullptr, &triesLeft, nullptr);
  if (rv != KV_OK) {
    (void)PromptMsg(rv, kMsgFpVerify);
    return rv;
  }
  if (triesLeft != 0) {
    (void)PromptMsg(kFingerTriesLeft, kMsgFpUnblock);
    return kFingerTriesLeft;
  }
  rv = XSlotUiVerifyPinDefaultMode(handle, verifyPinType, kUseVerify);
  if (rv == KV_OK)
    (void)PromptMsg(KV_OK, kMsgFpUnblock);
  else if (rv != kCancelled)
    (void)PromptMsg(rv, kMsgVerifyPin);
  return rv;
}

u32 CCryptDevice::VerifyFingerPrint(u32 handle, u32 pinType) {
  if (pinType == kPinTypeFinger) (void)SlotCachePinClr(handle);
  const u32 rv = XSlotUiVerifyPinDefaultMode(handle, pinType, kUseFingerprint);
  if (rv != kCancelled) (void)PromptMsg(rv, kMsgFpVerify);
  return rv;
}

}  // namespace korvane
