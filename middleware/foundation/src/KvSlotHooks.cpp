// This build's slot hook bodies for key-use confirmation, the dialog-driven
// PIN entry and change, the signature length, the pre-check and the dialog
// switch. PIN answers and PIN blocks are wiped on every path, and a token
// taken is given back on every path.
#include "KvSlotHooks.h"

#include <cstring>

#include "KvSlotHooksInternal.h"
#include "KvSlotHooksToken.h"

using namespace kvslothooks;

namespace {

constexpr u32 kOpDefault = 7;
constexpr u32 kOpLastPolicy = 8;
constexpr u32 kTokenStatePromotes = 2;
constexpr u32 kWrongFingerprintRetry = 0xE06163CFu;

// Operation code -> entry of astConfirmPolicy (code 7 has fixed values).
constexpr u32 kPolicyEntry[kOpLastPolicy + 1] = {3, 1, 2, 3, 4, 5, 0, 0, 6};

bool TokenInfo(u32 slotId, BlkTokenInfoTag* info) {
  std::memset(info, 0, sizeof *info);
  info->u4Size = SLOT_TOKEN_INFO_SIZE;
  info->u4Version = SLOT_TOKEN_INFO_VERSION;
  return SlotGetTokenInfo(slotId, info) == KV_OK;
}

// PIN types 6 and 7: the token checks the fingerprint by itself.
u32 VerifyWithoutPin(u32 slotHandle, u32 pinType) {
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(g_stProfileHooks.stCosDriver.pfnLoadConfig, &profile);
  if (rv != KV_OK) return rv;
  TokenHold token(SlotOf(slotHandle));
  if (token.Result() != KV_OK) return token.Result();
  // At least one attempt: without one, nothing was verified and success
  // would be reported all the same.
  const u32 attempts = profile->u4PinPromptLimit != 0 ? profile->u4PinPromptLimit : 1;
  rv = KV_OK;
  for (u32 attempt = 0; attempt < attempts; ++attempt) {
    rv = SlotVerifyPin(slotHandle, pinType, nullptr, 0);
    if (rv != kWrongFingerprintRetry) break;
    u32 triesLeft = 0;
    if (SlotGetPinInfo(slotHandle, pinType, nullptr, &triesLeft, nullptr) != KV_OK ||
        triesLeft == 0) {
      break;
    }
  }
  return rv;
}

}  // namespace

u32 SlotHookGetConfirmPolicyWith(PfnLoadConfig loadConfig, u32 slotId, u32 opCode, u32* pMode,
                                 u32* pFlag, u32* pExtra) {
  // Without a profile or token information no policy applies.
  BlkProfileTag* profile = nullptr;
  if (Profile(loadConfig, &profile) != KV_OK) return KV_OK;
  BlkTokenInfoTag info;
  // Callers hand over a slot handle: the slot id is its low byte.
  if (!TokenInfo(slotId & 0xFF, &info)) return KV_OK;

  if (opCode > kOpLastPolicy) {
    if (pExtra) *pExtra = 0;
    return KV_OK;
  }
  BlkConfirmPolicyTag policy = {1, 0, 0};
  if (opCode != kOpDefault) policy = profile->astConfirmPolicy[kPolicyEntry[opCode]];
  if (opCode == 0) policy.u4Extra = 1;
  if ((opCode == 1 || opCode == 5 || opCode == 6) && policy.u4Mode == 0 &&
      info.u4TokenState == kTokenStatePromotes) {
    policy.u4Mode = 1;
  }
  if (pMode) *pMode = policy.u4Mode;
  if (pFlag) *pFlag = policy.u4Flag;
  if (pExtra) *pExtra = policy.u4Extra;
  return KV_OK;
}

u32 kvslothooks::SlotChangePinWithBlocks(u32 slotId, u32 appIndex, u32 pinType,
                                         PinAnswer& oldPin, PinAnswer& newPin) {
  TokenHold token(slotId);
  if (token.Result() != KV_OK) {
    oldPin.Wipe();
    newPin.Wipe();
    return token.Result();
  }
  // Declared after the token: wiped before it is given back.
  PinBlock oldBlock;
  PinBlock newBlock;
  u32 oldType = pinType;
  u32 rv = token.Call<decltype(CosPinToBlock)>(kCosPinToBlock, slotId, &oldType, oldPin.Pin(),
                                               oldPin.Length(), oldBlock.bytes, &oldBlock.length);
  u32 newType = pinType;
  if (rv == KV_OK) {
    rv = token.Call<decltype(CosPinToBlock)>(kCosPinToBlock, slotId, &newType, newPin.Pin(),
                                             newPin.Length(), newBlock.bytes, &newBlock.length);
  }
  oldPin.Wipe();
  newPin.Wipe();
  if (rv != KV_OK) return rv;
  if (oldBlock.length > kPinBlockSize || newBlock.length > kPinBlockSize) return kErrBadArgument;
  return token.Call<decltype(CosChangePin)>(kCosChangePin, slotId, appIndex, newType,
                                            oldBlock.bytes, oldBlock.length, newBlock.bytes,
                                            newBlock.length);
}

u32 kvslothooks::DialogVerifyPin(u32 slotHandle, u32 pinType, u32 mode) {
  UiInfo info;
  u32 rv = SlotTokenGetUiInfo(SlotOf(slotHandle), AppOf(slotHandle), kDialogVerifyPin,
                              &info.value);
  if (rv != KV_OK) return rv;
  PinAnswer answer;
  rv = UiVerifyPin(&info.value, pinType, mode == 2 ? 1u : 0u, &answer.value);
  if (rv != KV_OK) return rv;
  return SlotVerifyPin(slotHandle, pinType, answer.Pin(), answer.Length());
}

u32 kvslothooks::DialogChangePin(u32 slotHandle, u32 pinType, u32 dialogCode) {
  UiInfo info;
  u32 rv = SlotTokenGetUiInfo(SlotOf(slotHandle), AppOf(slotHandle), dialogCode, &info.value);
  if (rv != KV_OK) return rv;
  PinAnswer newPin;
  PinAnswer oldPin;
  rv = dialogCode == kDialogChangeInitialPin
           ? UiChangePinEx(&info.value, pinType, &newPin.value, &oldPin.value)
           : UiChangePin(&info.value, pinType, &newPin.value, &oldPin.value);
  if (rv != KV_OK) return rv;
  return SlotChangePinWithBlocks(SlotOf(slotHandle), AppOf(slotHandle), pinType, oldPin, newPin);
}

extern "C" {

u32 SlotHookGetConfirmPolicy(u32 slotId, u32 opCode, u32* pMode, u32* pFlag, u32* pExtra) {
  return SlotHookGetConfirmPolicyWith(g_stProfileHooks.stCosDriver.pfnLoadConfig, slotId, opCode,
                                      pMode, pFlag, pExtra);
}

u32 SlotHookConfirmPolicy2(u32, u32 opCode, u32* pValue) {
  BlkProfileTag* profile = nullptr;
  const u32 rv = Profile(g_stProfileHooks.stCosDriver.pfnLoadConfig, &profile);
  if (rv != KV_OK) return rv;
  if (!pValue) return kErrBadArgument;
  *pValue = opCode == 1 ? profile->u4PinStateScope : 0;
  return KV_OK;
}

u32 SlotHookUiVerifyPin(u32 slotHandle, u32 pinType, u32 mode) {
  if (pinType == 6 || pinType == 7) return VerifyWithoutPin(slotHandle, pinType);
  return DialogVerifyPin(slotHandle, pinType, mode);
}

u32 SlotHookUiChangePin(u32 slotHandle, u32 pinType) {
  u32 isInitial = 0;
  const u32 rv = SlotGetPinInfo(slotHandle, pinType, nullptr, nullptr, &isInitial);
  if (rv != KV_OK) return rv;
  const bool initial = pinType == kPinTypeUser && isInitial == 1;
  return DialogChangePin(slotHandle, pinType,
                         initial ? kDialogChangeInitialPin : kDialogChangePin);
}

u32 SlotHookSignLength(u32, u32 keyType, u32 keyBits, u32, u32* pLength) {
  if (!pLength) return kErrBadArgument;
  // An SM2 signature is r || s.
  *pLength = keyBits / 8 * (keyType == 2 ? 2 : 1);
  return KV_OK;
}

u32 SlotHookPreCheck(...) { return KV_OK; }

u32 SlotHookInitFlags(u32* pNoUi) {
  if (pNoUi) *pNoUi = 0;
  return KV_OK;
}

}  // extern "C"
