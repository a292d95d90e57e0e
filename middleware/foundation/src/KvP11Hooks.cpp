// This build's PKCS#11 hooks: login (given PIN, PIN dialog or the build's
// dialog-trigger PIN), key-use confirmations, key protection mode, token
// initialisation and signing, the forwarders to the interface's
// object-interface callbacks, and the bodies other builds' tables may hold.
#include "KvP11Hooks.h"

#include <cstring>

#include "KvCore.h"
#include "KvP11HooksShared.h"
#include "KvP11HooksInternal.h"
#include "KvProfileHooks.h"
#include "P11Services.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

// PKCS#11 2.20 CKR_PIN_INVALID: no PIN and no protected authentication path.
constexpr u32 kCkrPinInvalid = 0xA1;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinTypeSo = 2;
constexpr u32 kPinTypeDialog = 6;
// Device class whose dialog-trigger PIN opens the dialog for PIN type 6.
constexpr u32 kDeviceClassDialogType6 = 5;
// Token state word of tokens with several named applications.
constexpr u32 kTokenStateNamedApps = 2;
// Key-use operation codes of SlotCheckKeyUse.
constexpr u32 kUseGenerate = 1;
constexpr u32 kUseDecrypt = 2;
constexpr u32 kUseSignData = 3;
constexpr u32 kUseSignHash = 4;
constexpr u32 kUseUnwrap = 8;
// Hash object that holds the data itself.
constexpr u32 kHashHoldsData = 1;
constexpr u32 kDefaultPinStillSet = 0x60606001;
constexpr u32 kCntDeleteWhole = 51;
constexpr u32 kCntListMax = 256;

bool HasPin(const u8* pin, u32 pinLen) { return pin && pinLen > 0; }

// The PIN dialog: the stub's third value is the verification option word.
u32 PinDialog(u32 appHandle, u32 pinType, u32 option) {
  return XSlotUiVerifyPinDefaultMode(appHandle, pinType, option);
}

// User login without a PIN: a token with named applications takes the PIN
// only through a protected authentication path.
u32 LoginWithoutPin(const BlkTokenInfoTag& info, u32 appHandle) {
  if (info.u4TokenState == kTokenStateNamedApps &&
      !(info.u4Flags & SLOT_TOKEN_FLAG_PROTECTED_AUTH_PATH))
    return kCkrPinInvalid;
  return PinDialog(appHandle, kPinTypeUser, 0);
}

u32 DataTypeOperation(u32 hashHandle, u32* pOperation) {
  u32 dataType = 0;
  const u32 rv = XSlotHashGetDataType(hashHandle, &dataType);
  if (rv != KV_OK) return rv;
  *pOperation = dataType == kHashHoldsData ? kUseSignData : kUseSignHash;
  return KV_OK;
}

}  // namespace

u32 P11ConfirmSignDefaultPinWith(PfnP11ConfirmPolicy policy, u32 slotId, u32 hashHandle) {
  u32 operation = 0;
  u32 rv = DataTypeOperation(hashHandle, &operation);
  if (rv != KV_OK) return rv;
  if (!policy) return KV_ERR_FAILED;
  // Presets as the slot layer's key-use check makes them.
  u32 mode = 2, flag = 1, extra = 0;
  rv = policy(slotId, operation, &mode, &flag, &extra);
  if (rv != KV_OK || flag != 1) return rv;
  BlkTokenInfoTag info;
  std::memset(&info, 0, sizeof info);
  rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  return (info.u4Flags & SLOT_TOKEN_FLAG_USER_PIN_TO_BE_CHANGED) ? kDefaultPinStillSet : KV_OK;
}

extern "C" {

u32 P11IsDialogTriggerPin(const u8* pin, u32 pinLen) {
  if (!HasPin(pin, pinLen)) return 0;
  BlkProfileTag* profile = nullptr;
  if (kvhooks::Profile(&profile) != KV_OK || !profile) return 0;
  const u32 triggerLen = profile->u4DialogPinLen;
  if (triggerLen != pinLen || triggerLen > KV_PROFILE_RAW_MAX) return 0;
  // Every byte is compared, whatever the first difference.
  u8 difference = 0;
  for (u32 i = 0; i < pinLen; ++i) difference |= static_cast<u8>(pin[i] ^ profile->au1DialogPin[i]);
  return difference == 0 ? 1u : 0u;
}

u32 P11LoginPinDialog(u32 slotId, u32 appHandle) {
  BlkTokenInfoTag info;
  std::memset(&info, 0, sizeof info);
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  return LoginWithoutPin(info, appHandle);
}

u32 P11LoginStandard(u32 slotId, u32 appHandle, u32 isUser, const u8* pin, u8 pinLen) {
  if (!isUser) return XSlotVerifyPin(appHandle, kPinTypeSo, pin, pinLen);
  if (!HasPin(pin, pinLen)) return P11LoginPinDialog(slotId, appHandle);
  if (P11IsDialogTriggerPin(pin, pinLen)) return PinDialog(appHandle, kPinTypeUser, 2);
  return XSlotVerifyPin(appHandle, kPinTypeUser, pin, pinLen);
}

u32 P11HookLogin(u32 slotId, u32 appHandle, u32 isUser, const u8* pin, u8 pinLen) {
  BlkTokenInfoTag info;
  std::memset(&info, 0, sizeof info);
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  if (info.u4DeviceClass != kDeviceClassDialogType6)
    return P11LoginStandard(slotId, appHandle, isUser, pin, pinLen);
  if (!isUser) return XSlotVerifyPin(appHandle, kPinTypeSo, pin, pinLen);
  if (HasPin(pin, pinLen)) {
    if (P11IsDialogTriggerPin(pin, pinLen)) return PinDialog(appHandle, kPinTypeDialog, 2);
    return XSlotVerifyPin(appHandle, kPinTypeUser, pin, pinLen);
  }
  return LoginWithoutPin(info, appHandle);
}

u32 P11HookConfirmDecrypt(u32 slotId, u32 appHandle, u32, u32) {
  return SlotCheckKeyUse(slotId, appHandle, kUseDecrypt);
}

u32 P11HookConfirmUse(u32 slotId, u32 appHandle, u32, u32) {
  return SlotCheckKeyUse(slotId, appHandle, kUseUnwrap);
}

u32 P11HookConfirmSign(u32 slotId, u32 appHandle, u32, u32, u32, u32 hashHandle, u8*, u32*) {
  u32 operation = 0;
  const u32 rv = DataTypeOperation(hashHandle, &operation);
  if (rv != KV_OK) return rv;
  return SlotCheckKeyUse(slotId, appHandle, operation);
}

u32 P11HookConfirmSignDefaultPin(u32 slotId, u32, u32, u32, u32, u32 hashHandle, u8*, u32*) {
  return P11ConfirmSignDefaultPinWith(g_stProfileHooks.stSlot.pfnSlotHookGetConfirmPolicy, slotId,
                                      hashHandle);
}

u32 P11HookSignHash(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec, u32 algId,
                    u32 hashHandle, u8* signature, u32* pSignatureLen) {
  if (!pSignatureLen) return KV_ERR_BAD_ARGUMENT;
  // A size query (no buffer) asks no confirmation.
  const PfnP11SignHash confirm = g_stProfileHooks.stP11.pfnP11HookConfirmSign;
  if (signature && confirm) {
    const u32 rv = confirm(slotId, appHandle, containerHandle, keySpec, algId, hashHandle,
                           signature, pSignatureLen);
    if (rv != KV_OK) return rv;
  }
  u32 length = *pSignatureLen;
  const u32 rv = XSlotCntSignHash(containerHandle, keySpec, hashHandle, signature, &length);
  if (rv == KV_OK) *pSignatureLen = length;
  return rv;
}

u32 P11HookKeyProtectMode(u32 slotId, u32 slotHandle, u32 containerId, u32, u32 keyUsage, u32,
                          u32* pMode) {
  if (!pMode) return KV_ERR_BAD_ARGUMENT;
  const u32 rv = SlotCheckKeyUse(slotId, slotHandle, kUseGenerate);
  if (rv != KV_OK) return rv;
  return kvhooks::ProtectModeByName(slotId, containerId, keyUsage, 6, pMode);
}

u32 P11HookInitToken(u32 slotId, const void* pInput, BlkInitTokenParamTag* pParam) {
  if (!pInput || !pParam) return KV_ERR_BAD_ARGUMENT;
  BlkP11InitTokenInputTag input;
  std::memcpy(&input, pInput, sizeof input);
  // The PIN field holds 64 bytes; a length without a PIN cannot be honoured.
  if (input.u8PinLen > SLOT_INIT_PIN_MAX) return KV_ERR_BAD_LENGTH;
  if (!input.pPin && input.u8PinLen != 0) return KV_ERR_BAD_ARGUMENT;
  // The record cannot carry an empty PIN: its length 0 means none given.
  if (input.pPin && input.u8PinLen == 0) return KV_ERR_BAD_LENGTH;
  u32 labelLen = P11_INIT_TOKEN_LABEL_LEN;
  while (labelLen > 0 && input.achLabel[labelLen - 1] == ' ') --labelLen;

  BlkTokenInfoTag info;
  std::memset(&info, 0, sizeof info);
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;

  std::memset(pParam, 0, sizeof *pParam);
  pParam->u4Kind = 0;
  std::memcpy(pParam->achLabel, input.achLabel, labelLen);
  pParam->u4LabelLen = labelLen;
  if (input.pPin) {
    const u32 pinLen = static_cast<u32>(input.u8PinLen);
    std::memcpy(pParam->au1SoPin, input.pPin, pinLen);
    pParam->u4SoPinLen = pinLen;
  } else {
    pParam->u4SoPinLen = SLOT_INIT_PIN_NOT_GIVEN;
  }
  // C_InitToken sets no user PIN.
  pParam->u4UserPinLen = SLOT_INIT_PIN_NOT_GIVEN;
  pParam->u1UserPinRetry = reinterpret_cast<const u8*>(&info)[offsetof(BlkTokenInfoTag, u4UserPinRetryLimit)];
  return KV_OK;
}

u32 P11CntDeleteOthers(u32 appHandle, u32 containerHandle) {
  u32 handles[kCntListMax] = {};
  u32 count = kCntListMax;
  u32 rv = XSlotCntList(appHandle, handles, &count);
  if (rv != KV_OK) return rv;
  if (count > kCntListMax) count = kCntListMax;
  if (count < 2) return KV_OK;
  for (u32 i = 0; i < count; ++i) {
    if (handles[i] == containerHandle) continue;
    rv = XSlotCntDelete(handles[i], kCntDeleteWhole);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

// Forwarders to the object-interface callbacks of the PKCS#11 interface.
u32 P11HookMakeKeyId(const void*, const char* containerName, u32 keySpec, char* text,
                     u32* pLen) {
  return P11HookKeyIdText(containerName, keySpec, text, pLen);
}

u32 P11HookFindKeyContainer(u32 slotId, u32 appHandle, const void* pTemplate, u32 templateLen,
                            u32* pContainer, u32* pKeySpec) {
  return P11HookCntForNewKey(slotId, appHandle, pTemplate, templateLen, pContainer, pKeySpec);
}

u32 P11HookSelectContainer(u32 slotId, u32 appHandle, u32, const void* pTemplate,
                           u32 templateLen, u32* pContainer, u32* pKeySpec) {
  return P11HookCntForNewKeyFwd(slotId, appHandle, pTemplate, templateLen, pContainer, pKeySpec);
}

u32 P11HookMatchContainer(u32 slotId, u32 appHandle, u32 keyHandle, const void* pTemplate,
                          u32 templateLen, u32* pContainer) {
  return P11HookFindCntByLabel(slotId, appHandle, keyHandle, pTemplate, templateLen, pContainer);
}

u32 P11HookMatchAttributes(const void* pPublic, u32 publicCount, const void* pPrivate,
                           u32 privateCount) {
  return P11HookCheckKeyPairTmpl(pPublic, publicCount, pPrivate, privateCount);
}

}  // extern "C"
