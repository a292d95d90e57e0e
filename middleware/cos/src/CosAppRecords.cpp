// Application records: the per-process records of what this process opened
// and the shared records of what any process read from the token, with their
// open counts, the reload mark and the cached user-PIN state.
#include <cstring>

#include "CosApdu.h"
#include "CosApduFp.h"
#include "CosChildHolds.h"
#include "CosContentCache.h"
#include "CosContext.h"
#include "CosRecordUtil.h"
#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"

namespace {

constexpr u32 kAllOnes = 0xFFFFFFFFu;

// In single-application mode the default application takes record 0.
bool TakesRecordZero(const BlkProfileTag& profile, const char* name) {
  return profile.u4SingleAppMode == 1 &&
         cosrec::NameIs(profile.szDefaultAppName, sizeof profile.szDefaultAppName, name);
}

void DeviceLevel(BlkCosDeviceContextTag* ctx, BlkCosAppRecordTag** ppApp,
                 BlkCosSharedAppTag** ppShared) {
  BlkCosAppRecordTag& app = ctx->astApp[COS_APP_DEVICE_INDEX];
  app.u4Index = COS_APP_DEVICE_INDEX;
  app.szName[0] = '\0';
  app.u4OpenCount = kAllOnes;
  BlkCosSharedAppTag& shared = ctx->pState->astApp[COS_APP_DEVICE_INDEX];
  shared.u4AppId = COS_PSEUDO_ID;
  shared.szName[0] = '\0';
  shared.u4Flags = kAllOnes;
  shared.u4OpenCount = kAllOnes;
  if (ppApp) *ppApp = &app;
  if (ppShared) *ppShared = &shared;
}

void WipeApp(BlkCosAppRecordTag* app) { KvMemSafeClear(app, sizeof *app); }

// ---- give-back words (CosContext.h) ----

constexpr u64 kMadeOne = u64{1} << 32;
constexpr u64 kGivenMask = kMadeOne - 1;

// The words, when the mapping holds them.
u64* GiveBackWords(const BlkCosDeviceContextTag* ctx) {
  if (!ctx->pState || ctx->u4MappedSize < COS_GIVE_BACK_OFFSET + COS_GIVE_BACK_SIZE) return nullptr;
  return reinterpret_cast<u64*>(reinterpret_cast<u8*>(ctx->pState) + COS_GIVE_BACK_OFFSET);
}

u32 SharedIndex(const BlkCosDeviceContextTag* ctx, const BlkCosSharedAppTag* shared) {
  return static_cast<u32>(shared - ctx->pState->astApp);
}

// The make count of the shared record of that index (0 without the words).
u32 MakeCount(const BlkCosDeviceContextTag* ctx, u32 index) {
  const u64* words = GiveBackWords(ctx);
  return words && index < COS_APP_DEVICE_INDEX
             ? static_cast<u32>(__atomic_load_n(&words[index], __ATOMIC_ACQUIRE) >> 32)
             : 0;
}

// A record made or freed is another record for the processes that counted
// in the one before: its make count moves on and the shares deferred to
// that one go with it.
void NewMake(const BlkCosDeviceContextTag* ctx, const BlkCosSharedAppTag* shared) {
  u64* words = GiveBackWords(ctx);
  const u32 index = SharedIndex(ctx, shared);
  if (!words || index >= COS_APP_DEVICE_INDEX) return;
  u64 word = __atomic_load_n(&words[index], __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&words[index], &word, (word & ~kGivenMask) + kMadeOne, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void WipeShared(const BlkCosDeviceContextTag* ctx, BlkCosSharedAppTag* shared) {
  NewMake(ctx, shared);
  KvMemSafeClear(shared, sizeof *shared);
}

// This process's share of the application counts in the shared record from
// now on; a hold that its parent's fork gave it is not needed any more.
void CountIn(const BlkCosDeviceContextTag* ctx, BlkCosAppRecordTag* app,
             const BlkCosSharedAppTag* shared) {
  const bool inherited = app->u4Uncounted != 0;
  const u32 heldIndex = app->u4SharedIndex;
  const u32 heldMade = app->u4SharedMade;
  app->u4Uncounted = 0;
  const u32 index = SharedIndex(ctx, shared);
  app->u4SharedIndex = index;
  app->u4SharedMade = MakeCount(ctx, index);
  cosholds::Note(ctx->u4SlotId, index, app->u4SharedMade);
  if (inherited) cosholds::Release(ctx->u4SlotId, heldIndex, heldMade);
}

// The shared records that this process's open records hold, counted or
// through a hold from its parent's fork: each one's own, while it is still
// the record that the share went to (one freed or made anew since is
// another application's).
cosholds::Holds HeldRecords(const BlkCosDeviceContextTag* ctx) {
  cosholds::Holds held;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    const BlkCosAppRecordTag& app = ctx->astApp[i];
    const u32 index = app.u4SharedIndex;
    if (app.szName[0] == '\0' || app.u4OpenCount == 0 || index >= COS_APP_DEVICE_INDEX) continue;
    if (MakeCount(ctx, index) == app.u4SharedMade) held.Add(index, app.u4SharedMade);
  }
  return held;
}

// The last share of the application went: it is closed on the token (unless
// the token has left, which closed it) and its record freed. A forked child
// that inherited it uncounted holds it open meanwhile, at a count of 0 and
// marked: a later settle closes it once no child holds it any more.
void CloseUnheld(BlkCosDeviceContextTag* ctx, BlkCosSharedAppTag* shared, u32 deviceGone) {
  shared->u4OpenCount = 0;
  const u32 index = SharedIndex(ctx, shared);
  if (!deviceGone && cosholds::Held(ctx, index, MakeCount(ctx, index))) {
    shared->u4Flags |= COS_APP_FLAG_CHILD_HELD;
    return;
  }
  if (!deviceGone) (void)CosApduCloseApp(ctx->u4SlotId, shared->u4AppId);
  CosFreeSharedApp(ctx, shared);
}

bool HeldForChildren(const BlkCosSharedAppTag& shared) {
  return shared.u4OpenCount == 0 && (shared.u4Flags & COS_APP_FLAG_CHILD_HELD);
}

// Takes the shares deferred to one record (none without the words) from its
// open count; the last closes the application as CloseUnheld does, and an
// application held open for forked children is closed once none holds it.
void Settle(BlkCosDeviceContextTag* ctx, u64* words, u32 index, u32 deviceGone) {
  u64 word = words ? __atomic_load_n(&words[index], __ATOMIC_ACQUIRE) : 0;
  while ((word & kGivenMask) != 0 &&
         !__atomic_compare_exchange_n(&words[index], &word, word & ~kGivenMask, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  const u32 given = static_cast<u32>(word & kGivenMask);
  BlkCosSharedAppTag& shared = ctx->pState->astApp[index];
  if (shared.szName[0] == '\0') return;
  if (given == 0) {
    if (HeldForChildren(shared)) CloseUnheld(ctx, &shared, deviceGone);
    return;
  }
  if (shared.u4OpenCount > given) {
    shared.u4OpenCount -= given;
    return;
  }
  CloseUnheld(ctx, &shared, deviceGone);
}

// Reads the application again for a process that already counts in the
// shared open count: the load adds one, which a reload must not keep (a
// count of 0 still ends as 1).
u32 ReloadShared(BlkCosDeviceContextTag* ctx, const char* name, BlkCosSharedAppTag* shared) {
  const u32 rv = CosLoadAppInfo(ctx->u4SlotId, name, shared);
  if (rv != KV_OK) return rv;
  if (shared->u4OpenCount >= 2) --shared->u4OpenCount;
  return KV_OK;
}

// This process goes on or starts holding the application of `shared`: a
// record counted in it reads the application again when it is marked for
// reload, keeping the count; an uncounted one adds this process's share (the
// load adds it when the application is read again).
u32 HoldShared(BlkCosDeviceContextTag* ctx, const char* name, BlkCosSharedAppTag* shared,
               bool counted) {
  if (shared->u4Flags & COS_APP_FLAG_RELOAD)
    return counted ? ReloadShared(ctx, name, shared) : CosLoadAppInfo(ctx->u4SlotId, name, shared);
  if (!counted) {
    ++shared->u4OpenCount;
    shared->u4Flags &= ~COS_APP_FLAG_CHILD_HELD;
  }
  return KV_OK;
}

u32 ValidContext(const BlkCosDeviceContextTag* ctx) {
  if (!ctx) return COS_ERR_BAD_ARGUMENT;
  return ctx->pState ? KV_OK : COS_ERR_NO_STATE;
}

void SettleAll(BlkCosDeviceContextTag* ctx, u32 deviceGone) {
  if (ValidContext(ctx) != KV_OK) return;
  u64* words = GiveBackWords(ctx);
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) Settle(ctx, words, i, deviceGone);
}

// A fingerprint list as a list can be: at most COS_FP_ENTRIES fingers, each
// alias ending within its field.
bool FpListSound(const BlkCosSharedFpTag& list) {
  if (list.u1Count > COS_FP_ENTRIES) return false;
  for (u32 i = 0; i < list.u1Count; ++i) {
    const BlkCosFpEntryTag& entry = list.astEntry[i];
    if (entry.szAlias[sizeof entry.szAlias - 1] != '\0') return false;
  }
  return true;
}

bool SameAppName(const BlkCosAppRecordTag& app, const char* name) {
  return cosrec::NameIs(app.szName, sizeof app.szName, name);
}

struct AppKey {
  const char* name;
  u32 index;
};

s32 OpenFileOfApp(const void* item, const void* key) {
  const auto* file = static_cast<const BlkCosOpenFileTag*>(item);
  const auto* app = static_cast<const AppKey*>(key);
  return cosrec::NameIs(file->szAppName, sizeof file->szAppName, app->name) ? 0 : 1;
}

s32 SessionKeyOfApp(const void* item, const void* key) {
  return static_cast<const BlkCosSessionKeyTag*>(item)->u4AppIndex ==
                 static_cast<const AppKey*>(key)->index
             ? 0
             : 1;
}

s32 PubKeyRefOfApp(const void* item, const void* key) {
  return static_cast<const BlkCosPubKeyRefTag*>(item)->u4AppIndex ==
                 static_cast<const AppKey*>(key)->index
             ? 0
             : 1;
}

}  // namespace

extern "C" {

BlkCosSharedAppTag* CosFindSharedApp(BlkCosDeviceContextTag* pContext, const char* name) {
  if (ValidContext(pContext) != KV_OK) return nullptr;
  for (BlkCosSharedAppTag& shared : pContext->pState->astApp)
    if (cosrec::NameIs(shared.szName, sizeof shared.szName, name)) return &shared;
  return nullptr;
}

BlkCosAppRecordTag* CosFindAppRecord(BlkCosDeviceContextTag* pContext, const char* name,
                                     BlkCosSharedAppTag** ppShared) {
  if (ppShared) *ppShared = CosFindSharedApp(pContext, name);
  if (!pContext) return nullptr;
  for (BlkCosAppRecordTag& app : pContext->astApp)
    if (SameAppName(app, name)) return &app;
  return nullptr;
}

u32 CosFindAppByName(BlkCosDeviceContextTag* pContext, const char* name,
                     BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared) {
  const u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = CosFindAppRecord(pContext, name, &shared);
  if (ppShared) *ppShared = shared;
  if (ppApp) *ppApp = app;
  return app ? KV_OK : COS_ERR_NOT_OPEN;
}

BlkCosSharedAppTag* CosAllocSharedApp(BlkCosDeviceContextTag* pContext) {
  if (ValidContext(pContext) != KV_OK) return nullptr;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosSharedAppTag& shared = pContext->pState->astApp[i];
    if (shared.szName[0] != '\0') continue;
    WipeShared(pContext, &shared);
    return &shared;
  }
  return nullptr;
}

BlkCosAppRecordTag* CosAllocAppRecord(BlkCosDeviceContextTag* pContext, const char* name) {
  if (!pContext) return nullptr;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  BlkProfileTag* profile = nullptr;
  if (!load || load(&profile) != KV_OK || !profile) return nullptr;
  // Record 0 is not wiped: it keeps what was cached for the default
  // application. It never holds two applications: one already there under
  // another name keeps it.
  BlkCosAppRecordTag& zero = pContext->astApp[0];
  if (TakesRecordZero(*profile, name) &&
      (zero.szName[0] == '\0' || SameAppName(zero, name))) {
    zero.u4Index = 0;
    return &zero;
  }
  for (u32 i = 1; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] != '\0') continue;
    WipeApp(&app);
    app.u4Index = i;
    return &app;
  }
  return nullptr;
}

u32 CosAllocAppRecords(BlkCosDeviceContextTag* pContext, const char* name,
                       BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared) {
  BlkCosAppRecordTag* app = CosAllocAppRecord(pContext, name);
  BlkCosSharedAppTag* shared = CosAllocSharedApp(pContext);
  if (!app || !shared) return COS_ERR_NO_RECORD;
  *ppApp = app;
  *ppShared = shared;
  return KV_OK;
}

u32 CosLoadAppInfo(u32 slotId, const char* name, BlkCosSharedAppTag* pShared) {
  if (!name || !pShared) return COS_ERR_BAD_ARGUMENT;
  const size_t length = strnlen(name, sizeof pShared->szName);
  if (length == 0 || length >= sizeof pShared->szName) return COS_ERR_BAD_ARGUMENT;
  BlkCosOpenAppTag record;
  std::memset(&record, 0, sizeof record);
  const u32 rv = CosApduOpenApp(slotId, name, static_cast<u32>(length), &record);
  if (rv != KV_OK) return rv;
  const u8* bytes = reinterpret_cast<const u8*>(&record);
  pShared->u4AppId = record.u2AppId;
  std::memcpy(pShared->au1OpenInfo, bytes, sizeof pShared->au1OpenInfo);
  std::memcpy(pShared->au1OpenInfoEx, bytes + offsetof(BlkCosOpenAppTag, u4NameForm),
              sizeof pShared->au1OpenInfoEx);
  std::memset(pShared->szName, 0, sizeof pShared->szName);
  std::memcpy(pShared->szName, name, length);
  pShared->u4Flags = 0;
  CosForgetPinState(pShared);
  ++pShared->u4OpenCount;
  return KV_OK;
}

u32 CosFindApplication(BlkCosDeviceContextTag* pContext, u32 index, u32 reload,
                       BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared) {
  u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  if (index >= COS_APP_RECORDS) return COS_ERR_BAD_INDEX;
  if (index == COS_APP_DEVICE_INDEX) {
    DeviceLevel(pContext, ppApp, ppShared);
    return KV_OK;
  }
  BlkCosAppRecordTag* app = &pContext->astApp[index];
  if (app->u4Index != index || app->szName[0] == '\0' || app->u4OpenCount == 0)
    return COS_ERR_NOT_OPEN;
  BlkCosSharedAppTag* shared = CosFindSharedApp(pContext, app->szName);
  if (reload) {
    if (shared) {
      rv = HoldShared(pContext, app->szName, shared, app->u4Uncounted == 0);
      if (rv != KV_OK) return rv;
    } else {
      shared = CosAllocSharedApp(pContext);
      if (!shared) return COS_ERR_NOT_OPEN;
      rv = CosLoadAppInfo(pContext->u4SlotId, app->szName, shared);
      if (rv != KV_OK) {
        WipeShared(pContext, shared);
        return rv;
      }
    }
    CountIn(pContext, app, shared);
  }
  if (ppApp) *ppApp = app;
  if (ppShared) *ppShared = shared;
  return KV_OK;
}

u32 CosReopenApps(BlkCosDeviceContextTag* pContext, u32* pReopened) {
  if (pReopened) *pReopened = 0;
  const u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    const BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] == '\0' || app.u4OpenCount == 0) continue;
    const BlkCosSharedAppTag* shared = CosFindSharedApp(pContext, app.szName);
    if (shared && !(shared->u4Flags & COS_APP_FLAG_RELOAD)) continue;
    const u32 opened = CosFindApplication(pContext, i, 1, nullptr, nullptr);
    if (opened != KV_OK) return opened;
    if (pReopened) ++*pReopened;
  }
  return KV_OK;
}

u32 CosGetAppShared(BlkCosDeviceContextTag* pContext, u32 index, BlkCosSharedAppTag** ppShared) {
  return CosFindApplication(pContext, index, 1, nullptr, ppShared);
}

u32 CosGetAppRecords(BlkCosDeviceContextTag* pContext, u32 index, BlkCosAppRecordTag** ppApp,
                     BlkCosSharedAppTag** ppShared) {
  return CosFindApplication(pContext, index, 1, ppApp, ppShared);
}

// Every opening adds exactly one to this process's count, including one that
// reads the application again; the shared count grows only when this process
// starts holding the application.
u32 CosAppOpenRecord(BlkCosDeviceContextTag* pContext, const char* name,
                     BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared) {
  u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  if (!name || !ppApp || !ppShared) return COS_ERR_BAD_ARGUMENT;
  const size_t length = strnlen(name, sizeof pContext->astApp[0].szName);
  if (length == 0 || length >= sizeof pContext->astApp[0].szName) return COS_ERR_BAD_ARGUMENT;
  CosSettleGiveBacks(pContext);
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = CosFindAppRecord(pContext, name, &shared);
  if (app && shared) {
    rv = HoldShared(pContext, name, shared, app->u4Uncounted == 0);
    if (rv != KV_OK) return rv;
  } else if (app) {
    shared = CosAllocSharedApp(pContext);
    if (!shared) return COS_ERR_NO_RECORD;
    rv = CosLoadAppInfo(pContext->u4SlotId, name, shared);
    if (rv != KV_OK) {
      WipeShared(pContext, shared);
      return rv;
    }
  } else if (shared) {
    app = CosAllocAppRecord(pContext, name);
    if (!app) return COS_ERR_NO_RECORD;
    rv = HoldShared(pContext, name, shared, false);
    if (rv != KV_OK) {
      WipeApp(app);
      return rv;
    }
  } else {
    rv = CosAllocAppRecords(pContext, name, &app, &shared);
    if (rv != KV_OK) return rv;
    rv = CosLoadAppInfo(pContext->u4SlotId, name, shared);
    if (rv != KV_OK) {
      WipeShared(pContext, shared);
      WipeApp(app);
      return rv;
    }
  }
  std::memset(app->szName, 0, sizeof app->szName);
  std::memcpy(app->szName, name, length);
  ++app->u4OpenCount;
  CountIn(pContext, app, shared);
  *ppApp = app;
  *ppShared = shared;
  return KV_OK;
}

void CosDropAppLists(BlkCosDeviceContextTag* pContext, BlkCosAppRecordTag* pApp) {
  if (!pContext || !pApp) return;
  const AppKey key{pApp->szName, pApp->u4Index};
  if (pContext->pOpenFiles) (void)KvListRemoveIf(pContext->pOpenFiles, &key, OpenFileOfApp);
  if (pContext->pSessionKeys) (void)KvListRemoveIf(pContext->pSessionKeys, &key, SessionKeyOfApp);
  if (pContext->pPubKeyRefs) (void)KvListRemoveIf(pContext->pPubKeyRefs, &key, PubKeyRefOfApp);
  for (BlkCosCntRecordTag& cnt : pContext->astCnt)
    if (cosrec::NameIs(cnt.szAppName, sizeof cnt.szAppName, pApp->szName))
      CosFreeCntRecord(&cnt);
  KvMemSafeClear(pApp->au1PinCache1, sizeof pApp->au1PinCache1);
  KvMemSafeClear(pApp->au1PinCache6, sizeof pApp->au1PinCache6);
}

void CosDropFpList(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared) {
  if (ValidContext(pContext) != KV_OK || !pShared) return;
  for (BlkCosSharedFpTag& list : pContext->pState->astFp)
    if (cosrec::SameName(list.szAppName, sizeof list.szAppName, pShared->szName,
                         sizeof pShared->szName))
      KvMemSafeClear(&list, sizeof list);
}

void CosFreeSharedApp(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared) {
  if (ValidContext(pContext) != KV_OK || !pShared) return;
  for (BlkCosSharedCntTag& cnt : pContext->pState->astCnt)
    if (cnt.u4AppId == pShared->u4AppId) KvMemSafeClear(&cnt, sizeof cnt);
  // Its cached certificates and object data go with it.
  (void)CosCacheDropApp(pContext, pShared->u4AppId);
  pShared->u4Flags &= ~COS_APP_FLAG_FP_INFO;
  CosDropFpList(pContext, pShared);
  WipeShared(pContext, pShared);
}

u32 CosAppCloseRecord(BlkCosDeviceContextTag* pContext, u32 index, u32 deviceGone, u32 force) {
  const u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  if (index >= COS_APP_RECORDS) return COS_ERR_BAD_INDEX;
  if (index == COS_APP_DEVICE_INDEX) return KV_OK;
  BlkCosAppRecordTag* app = &pContext->astApp[index];
  if (app->szName[0] == '\0') return KV_OK;
  if (app->u4OpenCount == 0) {
    WipeApp(app);
    return KV_OK;
  }
  if (!deviceGone && !force) {
    if (--app->u4OpenCount > 0) return KV_OK;
  }
  app->u4OpenCount = 0;
  CosDropAppLists(pContext, app);
  // Only this process's own share is given back: an uncounted record lets go
  // of its hold from the fork only, and leaves the application to the
  // processes that hold it. Shares deferred before are taken first, so that
  // the last holder closes the application.
  SettleAll(pContext, deviceGone);
  const bool counted = app->u4Uncounted == 0;
  if (!counted) cosholds::Release(pContext->u4SlotId, app->u4SharedIndex, app->u4SharedMade);
  BlkCosSharedAppTag* shared = CosFindSharedApp(pContext, app->szName);
  if (shared) {
    if (counted && shared->u4OpenCount != 0) {
      if (--shared->u4OpenCount == 0) CloseUnheld(pContext, shared, deviceGone);
    } else if (HeldForChildren(*shared)) {
      CloseUnheld(pContext, shared, deviceGone);
    } else if (shared->u4OpenCount == 0) {
      WipeShared(pContext, shared);
    }
  }
  WipeApp(app);
  cosholds::Renote(pContext->u4SlotId, HeldRecords(pContext));
  return KV_OK;
}

void CosAppRecordsInherit(BlkCosDeviceContextTag* pContext) {
  if (!pContext) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosAppRecordTag& app = pContext->astApp[i];
    // Whatever its count: a record that a thread of the parent was opening
    // or closing at the fork (name set, count not yet or no longer) holds no
    // share of the child's either, and the child's opening counts it in.
    if (app.szName[0] != '\0') app.u4Uncounted = 1;
  }
  // Held in on what the open ones hold until they count in or go.
  cosholds::KeepInChild(pContext->u4SlotId, HeldRecords(pContext));
}

void CosAppRecordsAdopt(BlkCosDeviceContextTag* pContext) {
  if (ValidContext(pContext) != KV_OK) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] == '\0' || app.u4OpenCount == 0 || app.u4Uncounted == 0) continue;
    // A shared record that is gone (its last holder closed the application)
    // is loaded again, with this process counted, at the next use.
    if (BlkCosSharedAppTag* shared = CosFindSharedApp(pContext, app.szName)) {
      ++shared->u4OpenCount;
      shared->u4Flags &= ~COS_APP_FLAG_CHILD_HELD;
      CountIn(pContext, &app, shared);
    }
  }
  CosSharedTouch(pContext->pState);
}

u32 CosAppRecordsCounted(const BlkCosDeviceContextTag* pContext) {
  if (!pContext) return 0;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    const BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] != '\0' && app.u4OpenCount != 0 && app.u4Uncounted == 0) return 1;
  }
  return 0;
}

void CosAppRecordsForget(BlkCosDeviceContextTag* pContext) {
  if (!pContext) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] == '\0') continue;
    // An application that only this hold kept open is closed by the next
    // holder of the slot's lock (its settle).
    if (app.u4Uncounted != 0)
      cosholds::Release(pContext->u4SlotId, app.u4SharedIndex, app.u4SharedMade);
    CosDropAppLists(pContext, &app);
    WipeApp(&app);
  }
  cosholds::Renote(pContext->u4SlotId, cosholds::Holds());
}

u32 CosAppRecordsDefer(BlkCosDeviceContextTag* pContext) {
  const u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  u64* words = GiveBackWords(pContext);
  if (!words) return COS_ERR_NO_STATE;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    const BlkCosAppRecordTag& app = pContext->astApp[i];
    if (app.szName[0] == '\0' || app.u4OpenCount == 0 || app.u4Uncounted != 0 ||
        app.u4SharedIndex >= COS_APP_DEVICE_INDEX)
      continue;
    u64* word = &words[app.u4SharedIndex];
    u64 seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // A full count of deferred shares cannot take one more: the share stays
    // counted, as one whose process ended without giving it back.
    while (static_cast<u32>(seen >> 32) == app.u4SharedMade && (seen & kGivenMask) != kGivenMask &&
           !__atomic_compare_exchange_n(word, &seen, seen + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
  }
  CosAppRecordsForget(pContext);
  return KV_OK;
}

void CosSettleGiveBacks(BlkCosDeviceContextTag* pContext) { SettleAll(pContext, 0); }

// The settle at the end also closes what forked children no longer hold,
// where no record of this process's closed anything.
void CosAppRecordsGiveBack(BlkCosDeviceContextTag* pContext) {
  if (ValidContext(pContext) != KV_OK) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i)
    if (pContext->astApp[i].szName[0] != '\0') (void)CosAppCloseRecord(pContext, i, 0, 1);
  SettleAll(pContext, 0);
}

u32 CosGetPinInfoCached(u32 slotId, BlkCosSharedAppTag* pShared, u32 pinType, u32* pTriesLeft,
                        u32* pRetryLimit, u32* pState) {
  if (!pShared) return COS_ERR_BAD_ARGUMENT;
  if (pinType == 1 && (pShared->u4Flags & COS_APP_FLAG_PIN_INFO)) {
    if (pTriesLeft) *pTriesLeft = pShared->u4PinTriesLeft;
    if (pRetryLimit) *pRetryLimit = pShared->u4PinRetryLimit;
    if (pState) *pState = pShared->u4PinState;
    return KV_OK;
  }
  u32 tries = 0, limit = 0, state = 0;
  const u32 rv = CosApduGetPinInfo(slotId, pShared->u4AppId, pinType, &tries, &limit, &state);
  if (rv != KV_OK) return rv;
  if (pinType == 1) {
    pShared->u4PinTriesLeft = tries;
    pShared->u4PinRetryLimit = limit;
    pShared->u4PinState = state;
    pShared->u4Flags |= COS_APP_FLAG_PIN_INFO;
  }
  if (pTriesLeft) *pTriesLeft = tries;
  if (pRetryLimit) *pRetryLimit = limit;
  if (pState) *pState = state;
  return KV_OK;
}

u32 CosGetFpPinInfoCached(u32 slotId, BlkCosSharedAppTag* pShared, u32 kind, u32* pTriesLeft,
                          u32* pRetryLimit, u32* pFlag) {
  if (!pShared) return COS_ERR_BAD_ARGUMENT;
  // Only the fingerprint state of PIN type 6 (kind 1) is kept.
  const bool kept = kind == 1;
  u32 tries = 0, limit = 0, flag = 0;
  if (kept && (pShared->u4Flags & COS_APP_FLAG_FP_INFO)) {
    tries = pShared->u4FpTriesLeft;
    limit = pShared->u4FpRetryLimit;
    flag = pShared->u4FpFlag;
  } else {
    const u32 rv = CosApduFpGetState(slotId, pShared->u4AppId, kind, 0, &tries, &limit, &flag);
    if (rv != KV_OK) return rv;
    if (kept) {
      pShared->u4FpTriesLeft = tries;
      pShared->u4FpRetryLimit = limit;
      pShared->u4FpFlag = flag;
      pShared->u4Flags |= COS_APP_FLAG_FP_INFO;
    }
  }
  if (pTriesLeft) *pTriesLeft = tries;
  if (pRetryLimit) *pRetryLimit = limit;
  if (pFlag) *pFlag = flag;
  return KV_OK;
}

u32 CosGetFpList(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared, u32 type6,
                 BlkCosSharedFpTag* pList) {
  u32 rv = ValidContext(pContext);
  if (rv != KV_OK) return rv;
  if (!pShared || !pList) return COS_ERR_BAD_ARGUMENT;
  // Lists of PIN type 6 are kept in the shared state. Any process of the
  // user writes them: the copy is checked, and a kept list that cannot be
  // (more fingers than a list holds, an alias without its end) is read again
  // into the same record.
  BlkCosSharedFpTag* kept = nullptr;
  if (type6) {
    for (BlkCosSharedFpTag& list : pContext->pState->astFp) {
      if (cosrec::SameName(list.szAppName, sizeof list.szAppName, pShared->szName,
                           sizeof pShared->szName)) {
        std::memcpy(pList, &list, sizeof *pList);
        if (FpListSound(*pList)) return KV_OK;
        std::memset(pList, 0, sizeof *pList);
        kept = &list;
        break;
      }
      if (!kept && list.szAppName[0] == '\0') kept = &list;
    }
  }
  BlkCosFpListTag answer;
  std::memset(&answer, 0, sizeof answer);
  u32 groups = 1;
  rv = CosApduFpEnum(pContext->u4SlotId, pShared->u4AppId, type6 ? 1 : 0, 1, &answer, &groups);
  if (rv != KV_OK) return rv;
  BlkCosSharedFpTag list;
  std::memset(&list, 0, sizeof list);
  list.u4AppId = pShared->u4AppId;
  const size_t nameLen = strnlen(pShared->szName, sizeof pShared->szName);
  if (nameLen < sizeof list.szAppName) std::memcpy(list.szAppName, pShared->szName, nameLen);
  list.u1Type6 = type6 ? 1 : 0;
  const u8 count = answer.u1Count;
  list.u1Count = count < COS_FP_ENTRIES ? count : static_cast<u8>(COS_FP_ENTRIES);
  static_assert(sizeof(BlkCosFpEntryTag) == sizeof(BlkCosFpListEntryTag), "entries alike");
  std::memcpy(list.astEntry, answer.astEntry, list.u1Count * sizeof list.astEntry[0]);
  if (kept && list.szAppName[0] != '\0') std::memcpy(kept, &list, sizeof list);
  std::memcpy(pList, &list, sizeof list);
  return KV_OK;
}

}  // extern "C"
