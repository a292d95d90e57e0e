// The token as a whole: the token information record, the label, the media
// id, random numbers, the initialisation, the remote-authentication
// parameters, the token's parameter block and the warning text kept per slot.
#include <cstring>
#include <memory>

#include "CosApdu.h"
#include "CosApduFp.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosOpened.h"
#include "CosFunList.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "SlotServices.h"

using cosopen::OpenContext;
using cosopen::Profile;

namespace {

constexpr u32 kTokenInfoVersion = 2;
constexpr u32 kEccOverhead = 105;  // the command buffer less an elliptic-curve datum
constexpr u32 kWarningAttr = 260;
constexpr u32 kLabelMax = 32;
constexpr u32 kMediaIdMax = 32;
constexpr u32 kDeviceLevelApp = 255;  // the slot layer's index for the device itself
constexpr u32 kParamBlockHead = 4;    // the parameter block: a word, then SM4 blocks
constexpr u32 kSm4Block = 16;
constexpr u32 kEventTokenChanged = 0x10;

// Token flags, PKCS#11 values.
constexpr u32 kFlagRng = 0x1;
constexpr u32 kFlagLoginRequired = 0x4;
constexpr u32 kFlagUserPinInitialised = 0x8;
constexpr u32 kFlagProtectedPath = 0x100;
constexpr u32 kFlagTokenInitialised = 0x400;
constexpr u32 kFlagUserPinToBeChanged = 0x80000;
constexpr u32 kAuthModeProtectedPath = 5;

// The summary's cached token information becomes stale for every process.
void DropSummary(BlkCosDeviceContextTag* context) {
  context->pState->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
  (void)DevSlotSetAttr(context->u4SlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

// A text of the summary into its field of the record; the summary may have
// been written by any process of the user, so its length is checked first.
u32 CopyField(char* field, u32 fieldSize, u32* pFieldLen, const char* text, u32 length) {
  if (length > fieldSize) return COS_ERR_BAD_ANSWER;
  std::memcpy(field, text, length);
  *pFieldLen = length;
  return KV_OK;
}

// Flags and the user PIN words of application 0 (the default application).
u32 FillPinWords(BlkCosDeviceContextTag* context, const BlkProfileTag& profile,
                 BlkTokenInfoTag* info) {
  if (profile.u4HasDefaultApp != 1) {
    info->u4Flags = kFlagTokenInitialised;
    return KV_OK;
  }
  info->u4Flags = 0;
  BlkCosSharedAppTag* shared = nullptr;
  if (CosGetAppShared(context, 0, &shared) != KV_OK || !shared) return KV_OK;
  info->u4Flags |= kFlagTokenInitialised | kFlagUserPinInitialised;
  info->u4HasDefaultApp = 1;
  u32 tries = 0, limit = 0, state = 0;
  const u32 rv = CosGetPinInfoCached(context->u4SlotId, shared, 1, &tries, &limit, &state);
  if (rv != KV_OK) return rv;
  info->u4UserPinRetryLimit = limit;
  info->u4UserPinTriesLeft = tries;
  if (state == 1)
    info->u4Flags |= kFlagUserPinToBeChanged;
  else
    info->u4Flags &= ~kFlagUserPinToBeChanged;
  return KV_OK;
}

}  // namespace

extern "C" {

u32 CosGetTokenInfo(u32 slotId, BlkTokenInfoTag* info) {
  if (!info) return COS_ERR_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(&profile);
  if (rv != KV_OK) return rv;
  std::memset(info, 0, sizeof *info);
  info->u4Size = sizeof *info;
  info->u4Version = kTokenInfoVersion;
  BlkCosDeviceContextTag* context = nullptr;
  rv = OpenContext(slotId, &context);
  BlkCosTokenInfoCacheTag* summary = nullptr;
  if (rv == KV_OK) rv = CosGetTokenInfoCache(slotId, context->pState, &summary);
  if (rv != KV_OK) return rv;
  // Copied whole first: a process that rewrites the summary meanwhile cannot
  // change a length between its check and its copy.
  BlkCosTokenInfoCacheTag s;
  std::memcpy(&s, summary, sizeof s);

  rv = CopyField(info->achSerial, sizeof info->achSerial, &info->u4SerialLen,
                 reinterpret_cast<const char*>(s.au1MediaId), s.u4MediaIdLen);
  if (rv != KV_OK) return rv;
  info->u4TotalSpace = s.u4TotalSpace;
  info->u4FreeSpace = s.u4FreeSpace;
  info->au4TotalSpaceCopy[0] = info->au4TotalSpaceCopy[1] = s.u4TotalSpace;
  info->au4FreeSpaceCopy[0] = info->au4FreeSpaceCopy[1] = s.u4FreeSpace;
  u32 nameLength = sizeof info->achDeviceName;
  rv = DevSlotGetAttr(slotId, KV_DEV_ATTR_PATH, info->achDeviceName, &nameLength);
  if (rv != KV_OK) return rv;
  rv = CopyField(info->achLabel, sizeof info->achLabel, &info->u4LabelLen, s.szLabel,
                 s.u4LabelLen);
  if (rv != KV_OK) return rv;
  info->u4UserPinMinLen = profile->u4UserPinMinLen;
  info->u4UserPinMaxLen = profile->u4UserPinMaxLen;

  rv = FillPinWords(context, *profile, info);
  if (rv != KV_OK) return rv;
  if (s.u4AuthMode == kAuthModeProtectedPath) info->u4Flags |= kFlagProtectedPath;
  info->u4Flags |= kFlagRng | kFlagLoginRequired;

  info->u4MaxContainers = s.u4AppParamA;
  rv = CopyField(info->achManufacturer, sizeof info->achManufacturer, &info->u4ManufacturerLen,
                 s.szManufacturer, s.u4ManufacturerLen);
  if (rv == KV_OK)
    rv = CopyField(info->achIssuer, sizeof info->achIssuer, &info->u4IssuerLen, s.szIssuer,
                   s.u4IssuerLen);
  if (rv != KV_OK) return rv;
  info->u4HardwareVersion = s.u4HardwareMajor << 16 | (s.u4HardwareMinor & 0xFFFFu);
  info->u4FirmwareVersion = s.u4FirmwareMajor << 16 | s.u4FirmwareMinor;
  info->u4SymmCaps = s.u4SymmMask;
  info->u4AsymCaps = s.u4AsymMask;
  info->u4HashCaps = s.u4HashMask;
  info->u4DevAuthAlg = s.u4DevAuthMask;
  // A buffer below the overhead has no room for elliptic-curve data at all.
  info->u4MaxEccDataSize = s.u4MaxBuffer > kEccOverhead ? s.u4MaxBuffer - kEccOverhead : 0;
  info->u4MaxBufferSize = s.u4MaxBuffer;
  rv = CosReadUsbId(slotId, &info->u2UsbVendorId, &info->u2UsbProductId);
  if (rv != KV_OK) return rv;
  info->u4PinTypeWord = s.u4PinType;
  info->u4DeviceClass = s.u4AuthMode;
  info->u4AppCreateB = s.u4AppParamB;
  info->u4AppCreateC = s.u4AppParamC;
  info->u4TokenState = context->pState->u4Kind;
  return KV_OK;
}

u32 CosGetUiParam(u32 slotId, u32 appIndex, u32 extra, BlkUiReqInfoTag* info) {
  if (appIndex >= COS_APP_RECORDS) return COS_ERR_BAD_INDEX;
  if (!info) return COS_ERR_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(&profile);
  if (rv != KV_OK) return rv;
  u8 params[256] = {};
  u32 paramsLength = sizeof params;
  rv = CosGetParam(slotId, 0, params, &paramsLength);
  if (rv != KV_OK && rv != COS_ERR_NOT_OFFERED) return rv;
  u32 paramWord = 0;
  if (rv == KV_OK) std::memcpy(&paramWord, params + 8, sizeof paramWord);
  std::memset(info, 0, sizeof *info);
  info->u4SlotId = slotId;
  info->u4DialogWord = profile->u4PromptType;
  info->u4ParamFlag = paramWord != 0 ? 1 : 0;
  info->u4UserPinMinLen = profile->u4UserPinMinLen;
  info->u4UserPinMaxLen = profile->u4UserPinMaxLen;
  info->u4SoPinMinLen = profile->u4SoPinMinLen;
  info->u4SoPinMaxLen = profile->u4SoPinMaxLen;
  info->u4LabelMinLen = profile->u4LabelMinLen;
  info->u4LabelMaxLen = profile->u4LabelMaxLen;
  // The label is a courtesy: without it the request goes out with none.
  const auto getLabel = g_stProfileHooks.stCosExt.pfnCosExtGetLabel;
  u16 labelLength = sizeof info->achLabel;
  if (!getLabel || getLabel(slotId, appIndex, extra, info->achLabel, &labelLength) != KV_OK ||
      labelLength > sizeof info->achLabel) {
    std::memset(info->achLabel, 0, sizeof info->achLabel);
    labelLength = 0;
  }
  info->u2LabelLen = labelLength;
  return KV_OK;
}

u32 CosChangeLabel(u32 slotId, const u8* label, u32 length) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!label || length > kLabelMax) return COS_ERR_BAD_ARGUMENT;
  char text[kLabelMax + 1] = {};
  std::memcpy(text, label, length);
  rv = CosApduSetLabel(slotId, text, length);
  if (rv != KV_OK) return rv;
  DropSummary(context);
  return KV_OK;
}

u32 CosGetMediaId(u32 slotId, u8* out, u32* outLength) {
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  BlkCosTokenInfoCacheTag* summary = nullptr;
  if (rv == KV_OK) rv = CosGetTokenInfoCache(slotId, context->pState, &summary);
  if (rv != KV_OK) return rv;
  u8 mediaId[sizeof summary->au1MediaId];
  std::memcpy(mediaId, summary->au1MediaId, sizeof mediaId);
  const u32 length = summary->u4MediaIdLen;
  if (length > sizeof mediaId) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(mediaId, length, out, outLength);
}

u32 CosChangeMediaId(u32 slotId, const u8* mediaId, u32 length) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!mediaId || length == 0 || length > kMediaIdMax) return COS_ERR_BAD_ARGUMENT;
  // A token that cannot be read fails here, before anything is written.
  BlkCosTokenInfoCacheTag* summary = nullptr;
  rv = CosGetTokenInfoCache(slotId, context->pState, &summary);
  if (rv != KV_OK) return rv;
  rv = CosApduExtChangeMediaId(slotId, mediaId, length);
  if (rv != KV_OK) return rv;
  std::memset(summary->au1MediaId, 0, sizeof summary->au1MediaId);
  summary->u4MediaIdLen = 0;
  DropSummary(context);
  return KV_OK;
}

u32 CosGetRemoteAuthParam(u32 slotId, u32 appIndex, u32, u8* buffer, u32 dataLength,
                          u32* answerLength) {
  if (appIndex == kDeviceLevelApp) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!answerLength || (!buffer && dataLength != 0)) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppShared(context, appIndex, &shared);
  if (rv != KV_OK) return rv;
  if (!shared) return COS_ERR_NOT_OPEN;
  // Whatever key an earlier call fetched is gone from here on; the command
  // writes the new one only when the whole answer is sound.
  context->u4RemoteKeyState = 0;
  KvMemSafeClear(context->au1RemoteKey, sizeof context->au1RemoteKey);
  static_assert(COS_REMOTE_PUBKEY_SIZE == sizeof context->au1RemoteKey, "remote key");
  // The caller's data is taken into the command before its answer
  // overwrites the same buffer.
  rv = CosApduGetRemoteAuthParam(slotId, shared->u4AppId, buffer, dataLength, buffer,
                                 answerLength, context->au1RemoteKey);
  if (rv != KV_OK) return rv;
  context->u4RemoteKeyState = COS_REMOTE_KEY_HELD;
  return KV_OK;
}

u32 CosSetParamEx5(u32 slotId) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  rv = CosApduExtResetParam(slotId);
  if (rv != KV_OK) return rv;
  DropSummary(context);
  CosSharedNotify(context, kEventTokenChanged);
  return KV_OK;
}

u32 CosSetParamEx6(u32 slotId, const u8* block, u32 length) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!block || length < kParamBlockHead || (length - kParamBlockHead) % kSm4Block != 0)
    return COS_ERR_BAD_ARGUMENT;
  // Longer than the command holds: refused there, before anything is sent.
  return CosApduExtWriteParam(slotId, block, length);
}

u32 CosGenRand(u32 slotId, u8* out, u32 length) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  const auto genRand = g_stProfileHooks.stCosExt.pfnCosExtGenRand;
  if (!genRand) return COS_ERR_NO_DRIVER;
  if (!out || length == 0) return COS_ERR_BAD_ARGUMENT;
  return genRand(context->u4SlotId, 1, out, length);
}

u32 CosInitToken(u32 slotId, const BlkInitTokenParamTag* param) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  const auto initToken = g_stProfileHooks.stCosExt.pfnCosExtInitToken;
  if (!initToken) return COS_ERR_NO_DRIVER;
  rv = initToken(slotId, param);
  if (rv != KV_OK) return rv;

  // Every process's cached records of the token go: a fresh image keeps only
  // the header, the clocks, the reset word and the counters.
  auto image = std::make_unique<BlkCosSharedStateTag>();
  BlkCosSharedStateTag* state = context->pState;
  DropSummary(context);
  BlkCosTokenInfoCacheTag* summary = nullptr;
  (void)CosGetTokenInfoCache(slotId, image.get(), &summary);
  std::memcpy(image.get(), state, offsetof(BlkCosSharedStateTag, u4InfoFlags));
  CosSharedStatePublish(context, image.get());
  KvMemSafeClear(image.get(), sizeof *image);

  (void)CosResetContextLists(context);
  context->u4RemoteKeyState = 0;
  KvMemSafeClear(context->au1RemoteKey, sizeof context->au1RemoteKey);
  KvMemSafeClear(context->astApp, sizeof context->astApp);
  for (BlkCosCntRecordTag& cnt : context->astCnt) CosFreeCntRecord(&cnt);

  BlkProfileTag* profile = nullptr;
  if (Profile(&profile) == KV_OK && profile->u4HasDefaultApp == 1) {
    char name[sizeof profile->szDefaultAppName + 1] = {};
    std::memcpy(name, profile->szDefaultAppName, sizeof profile->szDefaultAppName);
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    (void)CosAppOpenRecord(context, name, &app, &shared);
  }
  CosSharedNotify(context, kEventTokenChanged);
  return KV_OK;
}

u32 CosSetWarningMsg(u32 slotId, const char* text) {
  if (!text) return COS_ERR_BAD_ARGUMENT;
  // Bounded by what one attribute may hold; the slot layer passes short texts.
  const size_t length = strnlen(text, 0x10000);
  if (length == 0 || length >= 0x10000) return COS_ERR_BAD_ARGUMENT;
  return DevSlotSetAttr(slotId, kWarningAttr, text, static_cast<u32>(length));
}

u32 CosGetWarningMsg(u32 slotId, char* out, u32* outLength) {
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  const char* text = nullptr;
  u32 length = 0;
  const u32 rv = DevSlotGetAttr(slotId, kWarningAttr, &text, &length);
  if (rv != KV_OK) return rv;  // 0xE0601004 when no text is kept
  return KvGetReturnString(text, length, out, outLength);
}

}  // extern "C"
