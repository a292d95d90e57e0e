// This build's driver extension, its profile side: the default application and
// token initialisation, the fingerprint dialogs' configuration values and the
// refresh of a running confirmation dialog.
#include <cstring>
#include <ctime>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"
#include "SlotServices.h"
#include "UiBridge.h"

namespace {

constexpr u32 kUserRetry = 6;
constexpr u32 kSoRetry = 14;
constexpr u32 kRights = 17;
constexpr u32 kAppCreateSecond = 0x10103;
constexpr u32 kStatusNoApp = 0x6A8B;

// Confirmation request and running-dialog words of tagBlkUiParam.
constexpr u32 kCmdConfirm = UI_CMD_DIALOG_BASE + UI_CODE_CONFIRM;
constexpr u32 kOffBodyDeadline = UI_OFF_BODY + 8;
constexpr u32 kOffBodyRefresh = UI_OFF_BODY + 12;
constexpr u32 kOffBodyTimeout = UI_OFF_BODY + 3100;

// The override block of an initialisation record of kind 3, at its byte 8.
struct InitOverride {
  const char* label;
  const char* appName;
  const u8* soPin;
  u32 soPinLen;
  u32 soRetry;
  const u8* userPin;
  u32 userPinLen;
  u32 userRetry;
};
static_assert(sizeof(InitOverride) == 48, "override block of 48 bytes");
constexpr u32 kInitKindOverride = 3;
constexpr u32 kInitOverrideOffset = 8;
// Kinds 0 and 1 carry their own PINs (a length of all ones: not given), the
// label and the user PIN's retry count.
constexpr u32 kInitKindGivenPins = 1;
constexpr u32 kCreatePinMax = sizeof(BlkCosAppCreateTag{}.au1SoPin);
static_assert(sizeof(BlkCosAppCreateTag{}.au1UserPin) == kCreatePinMax, "PIN fields");
constexpr u32 kLabelMax = 32;

u32 LoadProfile(BlkProfileTag** ppProfile) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  return load(ppProfile);
}

u32 ReadU32(const u8* block, u32 offset) {
  u32 value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

void WriteU32(u8* block, u32 offset, u32 value) { std::memcpy(block + offset, &value, 4); }

}  // namespace

extern "C" {

u32 CosDefaultDeviceInfo(u32, BlkCosDefaultAppParamTag* pInfo) {
  if (!pInfo) return COS_ERR_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  const u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  std::memset(pInfo, 0, sizeof *pInfo);
  std::memcpy(pInfo->szAppName, profile->szDefaultAppName, sizeof pInfo->szAppName);
  pInfo->szAppName[sizeof pInfo->szAppName - 1] = '\0';
  // A configured PIN longer than its field leaves the field zero.
  (void)KvMemCpy(pInfo->au1UserPin, sizeof pInfo->au1UserPin, profile->au1DefUserPin,
                 profile->u4DefUserPinLen);
  pInfo->u4UserPinLen = profile->u4DefUserPinLen;
  pInfo->u4UserPinMinLen = profile->u4UserPinMinLen;
  pInfo->u4UserPinMaxLen = profile->u4UserPinMaxLen;
  pInfo->u4UserPinRetry = kUserRetry;
  (void)KvMemCpy(pInfo->au1SoPin, sizeof pInfo->au1SoPin, profile->au1DefSoPin,
                 profile->u4DefSoPinLen);
  pInfo->u4SoPinLen = profile->u4DefSoPinLen;
  pInfo->u4SoPinMinLen = profile->u4SoPinMinLen;
  pInfo->u4SoPinMaxLen = profile->u4SoPinMaxLen;
  pInfo->u4SoPinRetry = kSoRetry;
  pInfo->u4Rights = kRights;
  return KV_OK;
}

u32 CosExtInitToken(u32 slotId, const BlkInitTokenParamTag* pParam) {
  BlkProfileTag* profile = nullptr;
  u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  kv::Wiped<BlkCosDefaultAppParamTag> defaults;
  const auto getDefaults = g_stProfileHooks.stCosExt.pfnCosExtGetDeviceInfo;
  rv = getDefaults ? getDefaults(slotId, &defaults.value)
                   : CosDefaultDeviceInfo(slotId, &defaults.value);
  if (rv != KV_OK) return rv;
  const BlkCosDefaultAppParamTag& d = defaults.value;
  char label[kLabelMax + 1] = {};
  static_assert(sizeof profile->szDefLabel <= kLabelMax, "default label fits");
  std::memcpy(label, profile->szDefLabel, sizeof profile->szDefLabel);
  const char* labelText = label;
  const char* name = d.szAppName;
  const u8* soPin = d.au1SoPin;
  u32 soLen = d.u4SoPinLen, soRetry = d.u4SoPinRetry;
  const u8* userPin = d.au1UserPin;
  u32 userLen = d.u4UserPinLen, userRetry = d.u4UserPinRetry;
  if (pParam && pParam->u4Kind <= kInitKindGivenPins) {
    // The PINs the caller gives are the ones the token holds afterwards; one
    // that the creation record cannot carry whole is refused before anything
    // on the token changes.
    // No PIN is empty: a length of 0, like all ones, leaves the PIN out, so
    // the all-zero record takes the defaults. Kind 1 always sets the user PIN.
    const auto given = [](u32 length) {
      return length != 0 && length != SLOT_INIT_PIN_NOT_GIVEN;
    };
    const bool soGiven = given(pParam->u4SoPinLen);
    const bool userGiven = pParam->u4Kind == 1 || given(pParam->u4UserPinLen);
    // The record's PIN fields are NUL-padded: a PIN with a NUL in it would
    // reach the token cut short.
    const auto fits = [](const u8* pin, u32 length) {
      return length > 0 && length <= kCreatePinMax && !std::memchr(pin, 0, length);
    };
    if ((soGiven && !fits(pParam->au1SoPin, pParam->u4SoPinLen)) ||
        (userGiven && !fits(pParam->au1UserPin, pParam->u4UserPinLen)))
      return COS_ERR_BAD_ARGUMENT;
    // A label longer than the token keeps is refused too, rather than
    // silently replaced by the default one.
    if (pParam->u4LabelLen > kLabelMax) return COS_ERR_BAD_ARGUMENT;
    if (soGiven) {
      soPin = pParam->au1SoPin;
      soLen = pParam->u4SoPinLen;
    }
    if (userGiven) {
      userPin = pParam->au1UserPin;
      userLen = pParam->u4UserPinLen;
    }
    if (pParam->u1UserPinRetry != 0) userRetry = pParam->u1UserPinRetry;
    if (pParam->u4LabelLen > 0) {
      std::memset(label, 0, sizeof label);
      std::memcpy(label, pParam->achLabel, pParam->u4LabelLen);
    }
  } else if (pParam && pParam->u4Kind == kInitKindOverride) {
    InitOverride o;
    std::memcpy(&o, reinterpret_cast<const u8*>(pParam) + kInitOverrideOffset, sizeof o);
    if (o.label) labelText = o.label;
    if (o.appName) name = o.appName;
    if (o.soPin) {
      soPin = o.soPin;
      soLen = o.soPinLen;
      soRetry = o.soRetry;
    }
    if (o.userPin) {
      userPin = o.userPin;
      userLen = o.userPinLen;
      userRetry = o.userRetry;
    }
  }
  rv = CosAppDelete(slotId, name);
  if (rv != KV_OK && (rv & 0xFFFFu) != kStatusNoApp) return rv;
  // The label is written on a best-effort basis: the application still comes.
  (void)CosChangeLabel(slotId, reinterpret_cast<const u8*>(labelText),
                       static_cast<u32>(strnlen(labelText, 33)));
  u32 appIndex = 0;
  return CosAppCreate(slotId, name, soPin, soLen, soRetry, userPin, userLen, userRetry,
                      d.u4Rights, &appIndex);
}

u32 CosExtGetAppCreateParams(u32, u32, u32* pFirst, u32* pSecond) {
  if (pFirst) *pFirst = 0;
  if (pSecond) *pSecond = kAppCreateSecond;
  return KV_OK;
}

u32 CosExtGetConfigValue(u32, u32 id, u32* pFirst, u32* pSecond) {
  if (!pFirst || !pSecond) return KV_ERR_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  const u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  const u32* pair = id == 15 ? profile->au4ConfigValue15
                    : id == 16 ? profile->au4ConfigValue16
                               : nullptr;
  *pFirst = pair ? pair[0] : 0;
  *pSecond = pair ? pair[1] : 0;
  return KV_OK;
}

u32 CosExtUiRequest(u32, u32 refresh, const void* pRequest) {
  if (!pRequest) return COS_ERR_BAD_ARGUMENT;
  kv::Wiped<u8[UI_PARAM_SIZE]> block;
  std::memcpy(block.value, pRequest, UI_PARAM_SIZE);
  const u32 command = ReadU32(block.value, UI_OFF_COMMAND);
  const u32 kind = ReadU32(block.value, UI_OFF_BODY);
  const bool fingerprintDialog = command == UI_CMD_UPDATE && (kind == 15 || kind == 16);
  if (command != kCmdConfirm && !fingerprintDialog) return KV_OK;
  // The deadline is kept in 32-bit arithmetic, as the dialog service reads it.
  const u32 now = static_cast<u32>(std::time(nullptr));
  const u32 deadline = (now + ReadU32(block.value, kOffBodyTimeout)) * 1000u;
  WriteU32(block.value, kOffBodyDeadline, deadline);
  WriteU32(block.value, kOffBodyRefresh, refresh);
  (void)UiConfirmRefresh(block.value);
  return KV_OK;
}

}  // extern "C"
