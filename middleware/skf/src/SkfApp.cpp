// Applications and PINs of the SKF interface: create, list, open, close and
// delete applications; verify, change and unblock their PINs, read the PIN
// information and end the logged-in state.
#include <cstring>

#include "KvProfileHooks.h"
#include "SkfAppShared.h"
#include "SkfCall.h"
#include "SkfState.h"
#include "XSlot.h"

namespace {

using kvskf::AppCall;
using kvskf::DeviceCall;

constexpr u32 kSkfAdminPin = 0;
constexpr u32 kSkfUserPin = 1;
constexpr u32 kSlotUserPin = 1;
constexpr u32 kSlotSoPin = 2;
// The record's name field holds 32 characters and the NUL.
constexpr size_t kAppNameMax = sizeof(SkfAppRec::szName) - 1;

const BlkSkfHooksTag& Hooks() { return g_stProfileHooks.stSkf; }

// SKF PIN type (0 administrator, 1 user) to the slot layer's.
u32 SlotPinType(u32 skfType, u32* slotType) {
  if (skfType == kSkfUserPin) {
    *slotType = kSlotUserPin;
  } else if (skfType == kSkfAdminPin) {
    *slotType = kSlotSoPin;
  } else {
    return SAR_USER_TYPE_INVALID;
  }
  return KV_OK;
}

// The build's check of a PIN that a caller passes in, when it has one.
u32 PinCheck(u32 skfType, const char* pin) {
  const auto hook = Hooks().pfnSkfHookPinCommand;
  return hook ? hook(skfType, pin) : KV_OK;
}

// A PIN text must hold at least one character: the slot layer takes a null
// PIN as "forget the cached PIN" and would answer success unchecked.
bool NoPin(const char* pin) { return !pin || pin[0] == '\0'; }

const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }
u32 Length(const char* text) { return text ? static_cast<u32>(std::strlen(text)) : 0u; }

// An application name fits the record's field: at most 32 characters.
bool NameFits(const char* name) { return !name || strnlen(name, kAppNameMax + 1) <= kAppNameMax; }

// The build's default user PIN is this PIN text.
bool IsDefaultUserPin(const char* pin) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  BlkProfileTag* profile = nullptr;
  if (!pin || !load || load(&profile) != KV_OK || !profile) return false;
  const u32 length = profile->u4DefUserPinLen < KV_PROFILE_RAW_MAX ? profile->u4DefUserPinLen
                                                                   : KV_PROFILE_RAW_MAX;
  return length != 0 && Length(pin) == length && std::memcmp(pin, profile->au1DefUserPin, length) == 0;
}

// Whether the default PIN is the user PIN, noted in every record of the
// application in this process: a PIN set through one handle holds for all.
// The records of one application share its slot, whose lock the caller holds.
void NoteDefaultPinKnown(const SkfAppRec& app, bool known) {
  (void)kvskf::VisitRecords<SkfAppRec>(SKF_KIND_APP, [&](SkfAppRec& rec) {
    if (rec.u4SlotId == app.u4SlotId && std::strcmp(rec.szName, app.szName) == 0) {
      if (known)
        rec.u4UserPin |= SKF_APP_DEFAULT_PIN_KNOWN;
      else
        rec.u4UserPin &= ~SKF_APP_DEFAULT_PIN_KNOWN;
    }
    return false;
  });
}

// What a PIN operation's outcome tells of the user PIN. Any failure may have
// ended the token's login (a wrong PIN of either type clears it); a user PIN
// that was set or accepted is the default PIN exactly when it equals it.
void NoteUserPin(SkfAppRec* rec, u32 rv, bool userPinSet, const char* userPin,
                 bool verified = false) {
  if (rv != KV_OK) {
    rec->u4UserPin &= ~SKF_APP_USER_VERIFIED;
    if (userPinSet && IsDefaultUserPin(userPin)) NoteDefaultPinKnown(*rec, false);
    return;
  }
  if (verified) rec->u4UserPin |= SKF_APP_USER_VERIFIED;
  if (userPinSet) NoteDefaultPinKnown(*rec, IsDefaultUserPin(userPin));
}

// A new application record for a slot-layer application handle.
u32 NewApp(const DeviceCall& dev, const char* name, u32 slotApp, SkfHandleArg* phApplication,
           u32 userPin = 0) {
  SkfAppRec rec = {};
  rec.u8DevHandle = dev.handle;
  rec.u4SlotId = dev.rec->u4SlotId;
  if (name) std::memcpy(rec.szName, name, std::strlen(name));
  rec.u4SlotApp = slotApp;
  rec.u4UserPin = userPin;
  const u32 rv = SkfNewAppHandle(&rec);
  if (rv == KV_OK) *phApplication = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  return rv;
}

// After the PIN operation: the remaining tries of the slot-layer PIN type
// into the caller's count, then the wrong-PIN and blocked results with their
// counts.
u32 PinExit(AppCall& call, const char* logName, u32 rv, u32 slotPinType, u32* pulRetryCount) {
  if (rv == KV_OK)
    rv = XSlotGetPinInfo(call.rec->u4SlotApp, slotPinType, nullptr, pulRetryCount, nullptr);
  rv = SkfPinRetryResult(rv, pulRetryCount);
  return call.Exit(logName, rv);
}

}  // namespace

extern "C" {

u32 KvSKF_CreateApplication(SkfHandleArg hDev, const char* szAppName, const char* szAdminPin,
                            u32 dwAdminPinRetryCount, const char* szUserPin,
                            u32 dwUserPinRetryCount, u32 dwCreateFileRights,
                            SkfHandleArg* phApplication) {
  DeviceCall call;
  u32 rv = PinCheck(kSkfAdminPin, szAdminPin);
  if (rv == KV_OK) rv = PinCheck(kSkfUserPin, szUserPin);
  if (rv == KV_OK && (!phApplication || NoPin(szAdminPin) || NoPin(szUserPin) ||
                      !kvskf::SkfAccessRightValid(dwCreateFileRights) || !NameFits(szAppName)))
    rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  u32 slotApp = 0;
  if (rv == KV_OK) {
    const auto hook = Hooks().pfnSkfHookCreateApp;
    rv = (hook ? hook : XSlotAppCreate)(call.rec->u4SlotId, szAppName, Bytes(szAdminPin),
                                        Length(szAdminPin), dwAdminPinRetryCount,
                                        Bytes(szUserPin), Length(szUserPin),
                                        dwUserPinRetryCount, dwCreateFileRights, &slotApp);
  }
  // The creator's user PIN is the token's until it changes.
  if (rv == KV_OK)
    rv = NewApp(call, szAppName, slotApp, phApplication,
                IsDefaultUserPin(szUserPin) ? SKF_APP_DEFAULT_PIN_KNOWN : 0);
  return call.Exit("KvSKF_CreateApplication", rv);
}

u32 KvSKF_EnumApplication(SkfHandleArg hDev, char* szAppName, u32* pulSize) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK && !pulSize) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK)
    rv = XSlotAppEnum(call.rec->u4SlotId, reinterpret_cast<u8*>(szAppName), pulSize);
  return call.Exit("KvSKF_EnumApplication", rv);
}

u32 KvSKF_OpenApplication(SkfHandleArg hDev, const char* szAppName,
                          SkfHandleArg* phApplication) {
  DeviceCall call;
  u32 rv = (!phApplication || !NameFits(szAppName)) ? SAR_INVALIDPARAMERR : KV_OK;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  u32 slotApp = 0;
  if (rv == KV_OK) rv = XSlotAppOpen(call.rec->u4SlotId, szAppName, &slotApp);
  if (rv == KV_OK) rv = NewApp(call, szAppName, slotApp, phApplication);
  return call.Exit("KvSKF_OpenApplication", rv);
}

u32 KvSKF_CloseApplication(SkfHandleArg hApplication) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK) {
    rv = XSlotAppClose(call.rec->u4SlotApp);
    if (rv != KV_OK) return call.Exit("KvSKF_CloseApplication", rv);
  } else if (rv != SAR_DEVICE_REMOVED) {
    return call.Exit("KvSKF_CloseApplication", rv);
  }
  // Closed on the token, or the token is gone: the record goes with what was
  // opened under it.
  rv = SkfCloseAppHandle(call.handle);
  return call.Exit("KvSKF_CloseApplication", rv);
}

u32 KvSKF_DeleteApplication(SkfHandleArg hDev, const char* szAppName) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK) rv = XSlotAppDelete(call.rec->u4SlotId, szAppName);
  if (rv == KV_OK && szAppName) {
    // The most recently opened handle of the application goes with it; any
    // older ones stay until their owners close them.
    const u32 slotId = call.rec->u4SlotId;
    SkfHandle open = 0;
    rv = kvskf::FirstRecord<SkfAppRec>(
        SKF_KIND_APP,
        [&](const SkfAppRec& rec) {
          return rec.u4SlotId == slotId && std::strcmp(rec.szName, szAppName) == 0;
        },
        &open);
    if (rv == KV_OK && open != 0) rv = SkfCloseAppHandle(open);
  }
  return call.Exit("KvSKF_DeleteApplication", rv);
}

u32 KvSKF_ClearSecureState(SkfHandleArg hApplication) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK) rv = XSlotClearSecureState(call.rec->u4SlotApp);
  if (rv == KV_OK) call.rec->u4UserPin &= ~SKF_APP_USER_VERIFIED;
  return call.Exit("KvSKF_ClearSecureState", rv);
}

u32 KvSKF_VerifyPIN(SkfHandleArg hApplication, u32 ulPINType, const char* szPIN,
                    u32* pulRetryCount) {
  static const char kName[] = "KvSKF_VerifyPIN";
  AppCall call;
  u32 slotType = 0;
  u32 rv = SlotPinType(ulPINType, &slotType);
  if (rv == KV_OK && (!pulRetryCount || NoPin(szPIN))) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = call.Resolve(hApplication);
  if (rv != KV_OK) return call.Exit(kName, rv);
  if (const auto hook = Hooks().pfnSkfHookVerifyPin) {
    rv = hook(call.rec->u4SlotId, call.rec->u4SlotApp, slotType, szPIN);
  } else {
    rv = PinCheck(ulPINType, szPIN);
    if (rv == KV_OK) rv = XSlotVerifyPin(call.rec->u4SlotApp, slotType, Bytes(szPIN), Length(szPIN));
  }
  const bool user = slotType == kSlotUserPin;
  NoteUserPin(call.rec, rv, user, szPIN, user);
  return PinExit(call, kName, rv, slotType, pulRetryCount);
}

u32 KvSKF_ChangePIN(SkfHandleArg hApplication, u32 ulPINType, const char* szOldPin,
                    const char* szNewPin, u32* pulRetryCount) {
  static const char kName[] = "KvSKF_ChangePIN";
  AppCall call;
  u32 rv = PinCheck(ulPINType, szOldPin);
  if (rv == KV_OK) rv = PinCheck(ulPINType, szNewPin);
  if (rv == KV_OK) rv = call.Resolve(hApplication);
  u32 slotType = 0;
  if (rv == KV_OK) rv = SlotPinType(ulPINType, &slotType);
  if (rv == KV_OK && (!pulRetryCount || NoPin(szOldPin) || NoPin(szNewPin)))
    rv = SAR_INVALIDPARAMERR;
  if (rv != KV_OK) return call.Exit(kName, rv);
  rv = XSlotChangePin(call.rec->u4SlotApp, slotType, Bytes(szOldPin), Length(szOldPin),
                      Bytes(szNewPin), Length(szNewPin));
  // A refused change says nothing of the new PIN; the old one may have been
  // the default and wrong.
  if (rv == KV_OK)
    NoteUserPin(call.rec, rv, slotType == kSlotUserPin, szNewPin);
  else
    NoteUserPin(call.rec, rv, slotType == kSlotUserPin, szOldPin);
  return PinExit(call, kName, rv, slotType, pulRetryCount);
}

u32 KvSKF_UnblockPIN(SkfHandleArg hApplication, const char* szAdminPIN,
                     const char* szNewUserPIN, u32* pulRetryCount) {
  static const char kName[] = "KvSKF_UnblockPIN";
  AppCall call;
  u32 rv = PinCheck(kSkfAdminPin, szAdminPIN);
  if (rv == KV_OK) rv = PinCheck(kSkfUserPin, szNewUserPIN);
  if (rv == KV_OK) rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!pulRetryCount || NoPin(szAdminPIN) || NoPin(szNewUserPIN)))
    rv = SAR_INVALIDPARAMERR;
  if (rv != KV_OK) return call.Exit(kName, rv);
  rv = XSlotUnblockPin(call.rec->u4SlotApp, Bytes(szAdminPIN), Length(szAdminPIN),
                       Bytes(szNewUserPIN), Length(szNewUserPIN));
  NoteUserPin(call.rec, rv, rv == KV_OK, szNewUserPIN);
  // The tries left are the administrator PIN's.
  return PinExit(call, kName, rv, kSlotSoPin, pulRetryCount);
}

u32 KvSKF_GetPINInfo(SkfHandleArg hApplication, u32 ulPINType, u32* pulMaxRetryCount,
                     u32* pulRemainRetryCount, SkfBool* pbDefaultPin) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  u32 slotType = 0;
  if (rv == KV_OK) rv = SlotPinType(ulPINType, &slotType);
  if (rv == KV_OK && (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin))
    rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) {
    u32 isDefault = 0;
    rv = XSlotGetPinInfo(call.rec->u4SlotApp, slotType, pulMaxRetryCount, pulRemainRetryCount,
                         &isDefault);
    // The caller's whole BOOL: 1 while the PIN is still the default one.
    *pbDefaultPin = isDefault == 1 ? 1 : 0;
  }
  return call.Exit("KvSKF_GetPINInfo", rv);
}

}  // extern "C"
