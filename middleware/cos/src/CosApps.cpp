// Applications of the token: created (in the plain or the extended form),
// listed, opened and closed with their counts per process and over all
// processes, deleted, described, and their cached PIN state forgotten.
#include <cstring>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosChildHolds.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosRecordUtil.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"

namespace {

constexpr u32 kNoContext = 0xE0601004u;  // as the device table answers
constexpr u32 kAlreadyOpen = 0xE0603109u;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u32 kNameMax = 32;
constexpr u32 kCreatePinMax = 16;
constexpr u32 kAppListMax = 8449;
constexpr u32 kAppInfoSize = 49;

u32 OpenContext(u32 slotId, BlkCosDeviceContextTag** ppContext) {
  const u32 rv = CosGetDeviceContext(slotId, ppContext);
  if (rv != KV_OK) return rv;
  return (*ppContext)->pState ? KV_OK : kNoContext;
}

// An application name of 1 to 32 bytes; its length, or 0 when refused.
u32 NameLength(const char* name) {
  if (!name) return 0;
  const size_t length = strnlen(name, kNameMax + 1);
  return length > kNameMax ? 0 : static_cast<u32>(length);
}

// Every reader of the token information fetches it again.
void InvalidateTokenInfo(u32 slotId, BlkCosDeviceContextTag* context) {
  context->pState->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
  (void)DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

u8 CreationByte(u32 value) { return value == kAllOnes ? 0 : static_cast<u8>(value); }

// The extended form is the default application's, named exactly, or the
// form that the application-creation mode asks for.
bool ExtendedForm(const BlkProfileTag& profile, const BlkCosDeviceContextTag& context,
                  const char* name) {
  if (context.u4CreateAppMode == 1) return true;
  if (profile.u4HasDefaultApp != 1 || name[0] == '\0') return false;
  return cosrec::NameIs(profile.szDefaultAppName, sizeof profile.szDefaultAppName, name);
}

}  // namespace

extern "C" {

u32 CosAppCreate(u32 slotId, const char* name, const u8* soPin, u32 soPinLength, u32 soRetry,
                 const u8* userPin, u32 userPinLength, u32 userRetry, u32 rights, u32* appIndex) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  // The record has room for a name of 32 bytes and PINs of 16; what does not
  // fit is refused before any command.
  const u32 nameLength = NameLength(name);
  if (nameLength == 0 || !appIndex || soPinLength > kCreatePinMax ||
      userPinLength > kCreatePinMax || (soPinLength && !soPin) || (userPinLength && !userPin))
    return COS_ERR_BAD_ARGUMENT;
  BlkCosTokenInfoCacheTag* info = nullptr;
  rv = CosGetTokenInfoCache(slotId, context->pState, &info);
  if (rv != KV_OK) return rv;
  if (CosFindAppByName(context, name, nullptr, nullptr) == KV_OK) return kAlreadyOpen;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  BlkProfileTag* profile = nullptr;
  if (!load) return COS_ERR_NO_DRIVER;
  rv = load(&profile);
  if (rv != KV_OK) return rv;
  if (!profile) return COS_ERR_NO_DRIVER;

  kv::Wiped<BlkCosAppCreateTag> record;
  BlkCosAppCreateTag& r = record.value;
  std::memcpy(r.szAppName, name, nameLength);
  if (soPinLength) std::memcpy(r.au1SoPin, soPin, soPinLength);
  r.u4SoPinRetry = soRetry;
  if (userPinLength) std::memcpy(r.au1UserPin, userPin, userPinLength);
  r.u4UserPinRetry = userRetry;
  r.u4Rights = rights;
  r.u1Param76 = CreationByte(info->u4AppParamA);
  r.u1Param77 = CreationByte(info->u4AppParamB);
  r.u2Param78 = info->u4AppParamC == kAllOnes ? 0 : static_cast<u16>(info->u4AppParamC);

  if (ExtendedForm(*profile, *context, name)) {
    const auto params = g_stProfileHooks.stCosExt.pfnCosExtGetAppCreateParams;
    if (!params) return COS_ERR_NO_DRIVER;
    u32 first = 0, second = 0;
    rv = params(slotId, 0, &first, &second);
    if (rv == KV_OK) rv = CosApduExtCreateApp(slotId, &r, first, second);
  } else {
    rv = CosApduCreateApp(slotId, &r);
  }
  KvMemSafeClear(&r, sizeof r);
  if (rv != KV_OK) return rv;

  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosAppOpenRecord(context, name, &app, &shared);
  if (rv != KV_OK) return rv;
  *appIndex = app->u4Index;
  InvalidateTokenInfo(slotId, context);
  return KV_OK;
}

u32 CosAppEnum(u32 slotId, u8* out, u32* outLength) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  // The command's own answer buffer is smaller than the longest list; the
  // output-buffer rule holds on the caller's buffer as it is.
  static_assert(COS_APDU_BUFFER_SIZE <= kAppListMax, "the answer fits the list");
  return CosApduEnumApp(slotId, out, outLength);
}

u32 CosAppDelete(u32 slotId, const char* name) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  const u32 nameLength = NameLength(name);
  if (nameLength == 0) return COS_ERR_BAD_ARGUMENT;
  rv = CosApduDeleteApp(slotId, name, nameLength);
  if (rv != KV_OK) return rv;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  if (CosFindAppByName(context, name, &app, &shared) == KV_OK) {
    // Dropping the lists also wipes the record's cached PINs of types 1 and 6.
    CosDropAppLists(context, app);
    if (app->u4Uncounted != 0) cosholds::Release(slotId, app->u4SharedIndex, app->u4SharedMade);
    KvMemSafeClear(app, sizeof *app);
  }
  shared = CosFindSharedApp(context, name);
  if (shared) CosFreeSharedApp(context, shared);
  CosSharedNotify(context, 0x10);
  InvalidateTokenInfo(slotId, context);
  return KV_OK;
}

u32 CosAppOpen(u32 slotId, const char* name, u32* appIndex) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (NameLength(name) == 0) return COS_ERR_BAD_ARGUMENT;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosAppOpenRecord(context, name, &app, &shared);
  if (rv != KV_OK) return rv;
  if (appIndex) *appIndex = app->u4Index;
  return KV_OK;
}

u32 CosGetAppId(u32 slotId, u32 appIndex, u32* appId) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!appId) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppShared(context, appIndex, &shared);
  if (rv != KV_OK) return rv;
  if (!shared) return COS_ERR_NOT_OPEN;
  *appId = shared->u4AppId;
  return KV_OK;
}

u32 CosAppClose(u32 slotId, u32 appIndex) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  return CosAppCloseRecord(context, appIndex, 0, 0);
}

u32 CosAppGetInfo(u32 slotId, u32 appIndex, u8* info) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (!info) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppShared(context, appIndex, &shared);
  if (rv != KV_OK) return rv;
  if (!shared) return COS_ERR_NOT_OPEN;
  // 0, the size 49, the name in 33 bytes, the two words of the open answer.
  u8 record[kAppInfoSize] = {};
  const u32 size = kAppInfoSize;
  std::memcpy(record + 4, &size, sizeof size);
  // The shared name may lack its NUL: at most 32 bytes, always terminated.
  std::memcpy(record + 8, shared->szName, strnlen(shared->szName, kNameMax));
  std::memcpy(record + 41, shared->au1OpenInfoEx, sizeof shared->au1OpenInfoEx);
  std::memcpy(info, record, sizeof record);
  return KV_OK;
}

u32 CosAppLogout(u32 slotId, u32 appIndex, u32 pinType) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (pinType != 1 && pinType != 6) return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppShared(context, appIndex, &shared);
  if (rv != KV_OK) return rv;
  if (!shared) return COS_ERR_NOT_OPEN;
  shared->u4Flags &= ~(pinType == 1 ? COS_APP_FLAG_PIN_INFO : COS_APP_FLAG_FP_INFO);
  CosClearPinCaches(context, pinType, 1);
  CosClearPinCaches(context, pinType, 2);
  if (pinType == 6) CosDropFpList(context, shared);
  return KV_OK;
}

u32 CosSetParamEx4(u32 slotId, u32 value) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  context->u4CreateAppMode = value;
  return KV_OK;
}

}  // extern "C"
