// The per-process driver context of a token (device attribute 261) and the
// opening of the shared token state: adopt a live state, rebuild a stale one
// keeping its counters and applications, create a missing one.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "CosApdu.h"
#include "CosChildHolds.h"
#include "CosContext.h"
#include "SlotLayer.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"

namespace {

template <typename Record>
void* CloneRecord(const void* item) {
  void* copy = nullptr;
  return KvMemAlloc(&copy, item, sizeof(Record)) == KV_OK ? copy : nullptr;
}

void FreeRecord(void* item) { KvMemFree(&item); }

// A session key's record may hold the bytes of a running operation.
void FreeSessionKey(void* item) {
  if (item) KvMemSafeClear(item, sizeof(BlkCosSessionKeyTag));
  KvMemFree(&item);
}

bool SameField(const char* a, const char* b, size_t size) {
  return strnlen(a, size) < size && strnlen(b, size) < size && std::strcmp(a, b) == 0;
}

s32 CompareOpenFile(const void* item, const void* key) {
  const auto* a = static_cast<const BlkCosOpenFileTag*>(item);
  const auto* b = static_cast<const BlkCosOpenFileTag*>(key);
  if (!SameField(a->szAppName, b->szAppName, sizeof a->szAppName)) return 1;
  const bool sameFile = SameField(a->szFileName, b->szFileName, sizeof a->szFileName);
  return sameFile || a->u4Handle == b->u4Handle ? 0 : 1;
}

s32 CompareSessionKey(const void* item, const void* key) {
  const auto* a = static_cast<const BlkCosSessionKeyTag*>(item);
  const auto* b = static_cast<const BlkCosSessionKeyTag*>(key);
  return a->u4KeyHandle == b->u4KeyHandle && a->u4CntId == b->u4CntId &&
                 a->u4AppIndex == b->u4AppIndex
             ? 0
             : 1;
}

s32 ComparePubKeyRef(const void* item, const void* key) {
  const auto* a = static_cast<const BlkCosPubKeyRefTag*>(item);
  const auto* b = static_cast<const BlkCosPubKeyRefTag*>(key);
  return a->u4AppIndex == b->u4AppIndex && a->u4CntId == b->u4CntId ? 0 : 1;
}

u32 CreateLists(BlkCosDeviceContextTag* ctx) {
  u32 rv = KV_OK;
  if (!ctx->pOpenFiles)
    rv = KvListCreate(&ctx->pOpenFiles, CloneRecord<BlkCosOpenFileTag>, FreeRecord,
                      CompareOpenFile);
  if (rv == KV_OK && !ctx->pSessionKeys)
    rv = KvListCreate(&ctx->pSessionKeys, CloneRecord<BlkCosSessionKeyTag>, FreeSessionKey,
                      CompareSessionKey);
  if (rv == KV_OK && !ctx->pPubKeyRefs)
    rv = KvListCreate(&ctx->pPubKeyRefs, CloneRecord<BlkCosPubKeyRefTag>, FreeRecord,
                      ComparePubKeyRef);
  return rv;
}

u32 DestroyLists(BlkCosDeviceContextTag* ctx) {
  for (KvList** list : {&ctx->pSessionKeys, &ctx->pOpenFiles, &ctx->pPubKeyRefs}) {
    if (!*list) continue;
    const u32 rv = KvListDestroy(*list);
    if (rv != KV_OK) return rv;
    *list = nullptr;
  }
  return KV_OK;
}

struct ImageDeleter {
  void operator()(BlkCosSharedStateTag* image) const {
    void* p = image;
    KvMemFree(&p);
  }
};
using Image = std::unique_ptr<BlkCosSharedStateTag, ImageDeleter>;

Image NewImage() {
  void* p = nullptr;
  if (KvMemAlloc(&p, nullptr, COS_STATE_SIZE) != KV_OK) return nullptr;
  return Image(static_cast<BlkCosSharedStateTag*>(p));
}

// The segment size that a rebuild keeps: the old state's word when it lies
// between the state and the real mapping, else the mapping's size.
u32 KeptSegmentSize(u32 stored, u32 mapped) {
  return stored >= COS_STATE_SIZE + sizeof(u32) && stored <= mapped ? stored : mapped;
}

// A state that another process keeps live is taken as it stands, provided the
// fields that place things inside the segment are sound.
bool Adoptable(const BlkCosSharedStateTag& state, u32 slotId, u32 mapped) {
  if (state.u4Kind != COS_STATE_KIND || state.u4SlotId != slotId) return false;
  if (!CosUsedRecently(state.u8LastUse)) return false;
  if (state.u4SegmentSize < COS_STATE_SIZE + sizeof(u32) || state.u4SegmentSize > mapped)
    return false;
  if ((state.u4StateFlags & COS_STATE_FLAG_CONTENT_CACHE) &&
      state.u4ContentCacheOffset != COS_CONTENT_CACHE_OFFSET)
    return false;
  return true;
}

// Opens the named segment and maps it; *pCreated tells whether it was new.
u32 MapSegment(BlkCosDeviceContextTag* ctx, const char* name, bool* pCreated) {
  *pCreated = false;
  u32 rv = KvShareMemOpen(name, 0, &ctx->hShm);
  if (rv != KV_OK) {
    ctx->hShm = nullptr;
    rv = KvShareMemOpen(name, COS_SHM_SIZE, &ctx->hShm);
    if (rv != KV_OK) {
      ctx->hShm = nullptr;
      return rv;
    }
    *pCreated = true;
  }
  void* data = nullptr;
  u32 mapped = 0;
  rv = KvShareMemGetData(ctx->hShm, &data);
  if (rv == KV_OK) rv = KvShareMemGetSize(ctx->hShm, &mapped);
  if (rv != KV_OK) return rv;
  // A segment of this name that cannot hold the state is not ours to use.
  if (!data || mapped < COS_STATE_SIZE + sizeof(u32)) return COS_ERR_NO_STATE;
  ctx->pState = static_cast<BlkCosSharedStateTag*>(data);
  ctx->u4MappedSize = mapped;
  return KV_OK;
}

u32 LoadProductId(BlkCosDeviceContextTag* ctx) {
  if (ctx->u4ProductId != 0) return KV_OK;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  BlkProfileTag* profile = nullptr;
  const u32 rv = load(&profile);
  if (rv != KV_OK) return rv;
  ctx->u4ProductId = profile->u4ProductId;
  return KV_OK;
}

// The applications of a state that is not adopted as it stands, or of a
// token that left, are read again, and what was cached of their PINs goes
// with them (a reset alone keeps the cache: it changes no PIN).
void ForgetApps(BlkCosDeviceContextTag* ctx) {
  CosResetSharedApps(ctx);
  CosClearPinCaches(ctx, 1, 2);
  CosClearPinCaches(ctx, 6, 2);
}

// Zeroes the segment's first size bytes but for the give-back words: the
// applications stay through a rebuild, and with them the shares deferred to
// them and the make counts that their holders remember.
void ClearSegment(BlkCosSharedStateTag* state, u32 size) {
  u8* bytes = reinterpret_cast<u8*>(state);
  constexpr u32 kWordsEnd = COS_GIVE_BACK_OFFSET + COS_GIVE_BACK_SIZE;
  std::memset(bytes, 0, size < COS_GIVE_BACK_OFFSET ? size : COS_GIVE_BACK_OFFSET);
  if (size > kWordsEnd) std::memset(bytes + kWordsEnd, 0, size - kWordsEnd);
}

// Rebuilds or creates the state from the image: the old counters, stamps and
// applications (marked for reload) stay when the segment held a state.
void BuildState(BlkCosDeviceContextTag* ctx, BlkCosSharedStateTag* image, bool created,
                u32 slotId) {
  BlkCosSharedStateTag* old = ctx->pState;
  u32 segmentSize = COS_SHM_SIZE;
  if (!created) {
    std::memcpy(&image->u8LastUse, &old->u8LastUse,
                offsetof(BlkCosSharedStateTag, u4ContentCacheOffset) -
                    offsetof(BlkCosSharedStateTag, u8LastUse));
    ForgetApps(ctx);
    std::memcpy(image->astApp, old->astApp, sizeof image->astApp);
    segmentSize = old->u4SegmentSize;
  }
  segmentSize = KeptSegmentSize(segmentSize, ctx->u4MappedSize);
  image->u4SegmentSize = segmentSize;
  image->u4Kind = COS_STATE_KIND;
  image->u4StateFlags = COS_STATE_FLAG_CONTENT_CACHE;
  image->u4SlotId = slotId;
  image->u4ContentCacheOffset = COS_CONTENT_CACHE_OFFSET;
  ClearSegment(old, segmentSize);
  CosSharedStatePublish(ctx, image);
}

u32 CheckState(const BlkCosDeviceContextTag* ctx, u32 slotId) {
  if (!ctx->hShm || !ctx->pState) return COS_ERR_NO_STATE;
  if (ctx->pState->u4Kind != COS_STATE_KIND) return COS_ERR_BAD_KIND;
  if (ctx->pState->u4SlotId != slotId) return COS_ERR_OTHER_SLOT;
  return KV_OK;
}

u32 OpenState(BlkCosDeviceContextTag* ctx, u32 slotId, bool* pMapped) {
  Image image = NewImage();
  if (!image) return KV_ERR_NO_MEMORY;
  BlkCosTokenInfoCacheTag* info = nullptr;
  u32 rv = CosGetTokenInfoCache(slotId, image.get(), &info);
  if (rv == KV_OK) rv = CosMakeDevSettings(ctx, info);
  // The settings are read back as the slot layer reads them: a slot that
  // cannot keep them fails the open here rather than at its first reader.
  BlkDevSettingsTag* settings = nullptr;
  if (rv == KV_OK) rv = SlotGetDevSettings(slotId, &settings);
  char name[128];
  if (rv == KV_OK)
    rv = TokenShmName(2, reinterpret_cast<const u8*>(info->szSerial), info->u4SerialLen, name,
                      sizeof name);
  bool created = false;
  if (rv == KV_OK) {
    rv = MapSegment(ctx, name, &created);
    *pMapped = ctx->hShm != nullptr;
  }
  if (rv != KV_OK) return rv;
  if (created || !Adoptable(*ctx->pState, slotId, ctx->u4MappedSize))
    BuildState(ctx, image.get(), created, slotId);
  else
    CosSharedStatePublish(ctx, ctx->pState);
  rv = CheckState(ctx, slotId);
  if (rv != KV_OK) return rv;
  cosholds::Attach(ctx, name);
  CosSettleGiveBacks(ctx);
  // A card reset closes the token's applications, and only a process whose
  // secure session the token then forgets learns of it. When the only
  // holders are idle, a process that takes their live state would trust
  // applications the card no longer has open (its commands meet 6985 until
  // they end). So the taker asks the card about one application the state
  // holds open; a closed one counts as a reset, seen first by this process,
  // for every process. This comes before this process starts counting
  // resets: the one it may find here is not news to it.
  if (!created && CosAppsClosedOnToken(ctx)) CosSharedNoteReset(ctx);
  std::memcpy(ctx->au4Seen, ctx->pState->au4Counter, sizeof ctx->au4Seen);
  CosResetWatchStart(ctx);
  CosSharedTouch(ctx->pState);
  return KV_OK;
}

// An earlier context of the slot that was never closed still owns lists and
// a mapping: release them before the attribute is replaced.
void ReleaseStale(u32 slotId) {
  BlkCosDeviceContextTag* old = nullptr;
  if (CosGetDeviceContext(slotId, &old) != KV_OK || !old) return;
  (void)DestroyLists(old);
  cosholds::End(slotId);
  if (old->hShm) (void)KvShareMemClose(old->hShm);
  old->hShm = nullptr;
}

}  // namespace

extern "C" {

u32 CosGetDeviceContext(u32 slotId, BlkCosDeviceContextTag** ppContext) {
  if (!ppContext) return COS_ERR_BAD_ARGUMENT;
  *ppContext = nullptr;
  BlkCosDeviceContextTag* address = nullptr;
  u32 length = 0;
  const u32 rv = DevSlotGetAttr(slotId, COS_ATTR_CONTEXT, &address, &length);
  if (rv != KV_OK) return rv;
  if (length < sizeof(BlkCosDeviceContextTag) || !address) return 0xE0601004u;
  *ppContext = address;
  return KV_OK;
}

u32 CosContextOpen(u32 slotId) {
  ReleaseStale(slotId);
  u32 rv = DevSlotSetAttr(slotId, COS_ATTR_CONTEXT, nullptr, 0);
  if (rv == KV_OK)
    rv = DevSlotSetAttr(slotId, COS_ATTR_CONTEXT, nullptr, sizeof(BlkCosDeviceContextTag));
  BlkCosDeviceContextTag* ctx = nullptr;
  if (rv == KV_OK) rv = CosGetDeviceContext(slotId, &ctx);
  if (rv != KV_OK) return rv;
  rv = LoadProductId(ctx);
  if (rv == KV_OK) rv = CreateLists(ctx);
  ctx->u4SlotId = slotId;
  bool mapped = false;
  if (rv == KV_OK) rv = OpenState(ctx, slotId, &mapped);
  if (rv == KV_OK) return KV_OK;
  if (mapped && ctx->hShm) (void)KvShareMemClose(ctx->hShm);
  ctx->hShm = nullptr;
  ctx->pState = nullptr;
  ctx->pContentCache = nullptr;
  ctx->u4MappedSize = 0;
  (void)DestroyLists(ctx);
  return rv;
}

u32 CosContextClose(BlkCosDeviceContextTag* pContext, u32 deviceGone) {
  if (!pContext) return COS_ERR_BAD_ARGUMENT;
  // A context closed before is all zeros, its slot id included: nothing is
  // left to end.
  if (pContext->u4SlotId == 0 && !pContext->hShm && !pContext->pState) return KV_OK;
  // Said for this close only: a failed close must not leave it to the next.
  const bool unlocked = std::exchange(pContext->u1CloseUnlocked, 0) != 0;
  // A token that left has closed every application; the processes that
  // still hold the state (and whoever opens the token next) must open them
  // on the token again rather than trust the counts of the old one.
  if (deviceGone) ForgetApps(pContext);
  for (u32 i = 0; i < COS_APP_RECORDS; ++i) {
    if (pContext->astApp[i].szName[0] != '\0') (void)CosAppCloseRecord(pContext, i, deviceGone, 1);
  }
  // Also without records of its own: what forked children no longer hold is
  // closed (a token that left closed it). Only under the slot's lock: a
  // close without it leaves the settle to the lock's next holder, whose
  // work it would otherwise change under it.
  if (!deviceGone && !unlocked) CosSettleGiveBacks(pContext);
  cosholds::End(pContext->u4SlotId);
  if (pContext->hShm) {
    const u32 rv = KvShareMemClose(pContext->hShm);
    if (rv != KV_OK) return rv;
  }
  pContext->hShm = nullptr;
  pContext->pState = nullptr;
  pContext->pContentCache = nullptr;
  pContext->u4MappedSize = 0;
  const u32 rv = DestroyLists(pContext);
  if (rv != KV_OK) return rv;
  return DevSlotSetAttr(pContext->u4SlotId, COS_ATTR_CONTEXT, nullptr,
                        sizeof(BlkCosDeviceContextTag));
}

u32 CosCreateContextLists(BlkCosDeviceContextTag* pContext) {
  return pContext ? CreateLists(pContext) : COS_ERR_BAD_ARGUMENT;
}

u32 CosResetContextLists(BlkCosDeviceContextTag* pContext) {
  if (!pContext) return COS_ERR_BAD_ARGUMENT;
  for (KvList** list : {&pContext->pSessionKeys, &pContext->pOpenFiles, &pContext->pPubKeyRefs}) {
    if (!*list) continue;
    const KvListCloneFn clone = (*list)->clone;
    const KvListFreeFn release = (*list)->release;
    const KvListCompareFn compare = (*list)->compare;
    u32 rv = KvListDestroy(*list);
    if (rv != KV_OK) return rv;
    *list = nullptr;
    rv = KvListCreate(list, clone, release, compare);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

}  // extern "C"
