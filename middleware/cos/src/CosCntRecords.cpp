// Container records: the per-process records of the containers this process
// names by handle id, the shared records of what any process learnt about a
// container, the synchronisation with the token's container list and the
// public-key references of elliptic-curve keys.
#include <cstring>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosRecordUtil.h"
#include "KvCore.h"

namespace {

constexpr u32 kKeySpecExchange = 1;
constexpr u32 kKeySpecSign = 2;
constexpr u32 kAlgEllipticCurve = 2;

bool Usable(const BlkCosDeviceContextTag* ctx) { return ctx && ctx->pState; }

void Wipe(BlkCosCntRecordTag* cnt) { KvMemSafeClear(cnt, sizeof *cnt); }
void Wipe(BlkCosSharedCntTag* cnt) { KvMemSafeClear(cnt, sizeof *cnt); }

bool SameCnt(const BlkCosCntRecordTag& cnt, const char* appName, const char* name) {
  return cosrec::NameIs(cnt.szAppName, sizeof cnt.szAppName, appName) &&
         cosrec::NameIs(cnt.szName, sizeof cnt.szName, name);
}

BlkCosSharedCntTag* FindShared(BlkCosDeviceContextTag* ctx, u32 appId, const char* name) {
  for (BlkCosSharedCntTag& cnt : ctx->pState->astCnt)
    if (cnt.u4AppId == appId && cosrec::NameIs(cnt.szName, sizeof cnt.szName, name)) return &cnt;
  return nullptr;
}

void SetNames(BlkCosCntRecordTag* cnt, const char* appName, size_t appLen, const char* name,
              size_t nameLen) {
  std::memset(cnt->szName, 0, sizeof cnt->szName);
  std::memcpy(cnt->szName, name, nameLen);
  std::memset(cnt->szAppName, 0, sizeof cnt->szAppName);
  std::memcpy(cnt->szAppName, appName, appLen);
}

// The names of a container listing: NUL-terminated strings ending with an
// empty one, never read past the listing's length.
std::vector<std::string> ListedNames(const char* names, u32 length) {
  std::vector<std::string> out;
  u32 pos = 0;
  while (names && pos < length) {
    const size_t n = strnlen(names + pos, length - pos);
    if (n == 0) break;
    out.emplace_back(names + pos, n);
    pos += static_cast<u32>(n) + 1;
  }
  return out;
}

// The application's name and the container's name, each non-empty and within
// its field.
bool ValidNames(const BlkCosSharedAppTag* app, const char* cntName, size_t* appLen,
                size_t* nameLen) {
  if (!app || !cntName) return false;
  *appLen = strnlen(app->szName, sizeof app->szName);
  *nameLen = strnlen(cntName, sizeof BlkCosCntRecordTag::szName);
  return *appLen > 0 && *appLen < sizeof app->szName && *nameLen > 0 &&
         *nameLen < sizeof BlkCosCntRecordTag::szName;
}

bool Listed(const std::vector<std::string>& names, const char* field, size_t size) {
  for (const std::string& name : names)
    if (cosrec::NameIs(field, size, name.c_str())) return true;
  return false;
}

struct CntKey {
  u32 appIndex;
  u32 cntId;
};

s32 SessionKeyOfCnt(const void* item, const void* key) {
  const auto* k = static_cast<const BlkCosSessionKeyTag*>(item);
  const auto* c = static_cast<const CntKey*>(key);
  return k->u4AppIndex == c->appIndex && k->u4CntId == c->cntId ? 0 : 1;
}

s32 PubKeyRefOfCnt(const void* item, const void* key) {
  const auto* r = static_cast<const BlkCosPubKeyRefTag*>(item);
  const auto* c = static_cast<const CntKey*>(key);
  return r->u4AppIndex == c->appIndex && r->u4CntId == c->cntId ? 0 : 1;
}

}  // namespace

extern "C" {

BlkCosCntRecordTag* CosFindCntByName(BlkCosDeviceContextTag* pContext, const char* appName,
                                     const char* cntName) {
  if (!pContext) return nullptr;
  for (BlkCosCntRecordTag& cnt : pContext->astCnt)
    if (SameCnt(cnt, appName, cntName)) return &cnt;
  return nullptr;
}

BlkCosCntRecordTag* CosFindCntById(BlkCosDeviceContextTag* pContext, const char* appName,
                                   u32 handleId) {
  if (handleId == COS_PSEUDO_ID) {
    // The pseudo container: one process-wide record, zeroed on every request.
    static BlkCosCntRecordTag pseudo;
    std::memset(&pseudo, 0, sizeof pseudo);
    pseudo.u4Id = COS_PSEUDO_ID;
    return &pseudo;
  }
  if (!pContext) return nullptr;
  for (BlkCosCntRecordTag& cnt : pContext->astCnt)
    if (cnt.u4Id == handleId && cnt.szName[0] != '\0' &&
        cosrec::NameIs(cnt.szAppName, sizeof cnt.szAppName, appName))
      return &cnt;
  return nullptr;
}

BlkCosCntRecordTag* CosAllocCntRecord(BlkCosDeviceContextTag* pContext) {
  if (!pContext) return nullptr;
  for (u32 i = 0; i < COS_CNT_RECORDS; ++i) {
    BlkCosCntRecordTag& cnt = pContext->astCnt[i];
    if (cnt.szName[0] != '\0') continue;
    Wipe(&cnt);
    cnt.u4Id = COS_CNT_HANDLE_BASE | i;
    return &cnt;
  }
  return nullptr;
}

BlkCosSharedCntTag* CosAllocSharedCnt(BlkCosDeviceContextTag* pContext) {
  if (!Usable(pContext)) return nullptr;
  for (BlkCosSharedCntTag& cnt : pContext->pState->astCnt) {
    if (cnt.szName[0] != '\0') continue;
    Wipe(&cnt);
    return &cnt;
  }
  return nullptr;
}

BlkCosCntRecordTag* CosCntOpenRecord(BlkCosDeviceContextTag* pContext,
                                     const BlkCosSharedAppTag* pApp, const char* cntName,
                                     BlkCosSharedCntTag** ppShared) {
  if (ppShared) *ppShared = nullptr;
  size_t appLen = 0, nameLen = 0;
  if (!Usable(pContext) || !ValidNames(pApp, cntName, &appLen, &nameLen)) return nullptr;
  BlkCosSharedCntTag* shared = FindShared(pContext, pApp->u4AppId, cntName);
  BlkCosCntRecordTag* cnt = CosFindCntByName(pContext, pApp->szName, cntName);
  if (!cnt && shared) {
    cnt = CosAllocCntRecord(pContext);
    if (cnt) SetNames(cnt, pApp->szName, appLen, cntName, nameLen);
  }
  if (cnt && ppShared) *ppShared = shared;
  return cnt;
}

u32 CosCntLookupOrLoad(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                       const char* cntName, BlkCosCntRecordTag** ppCnt,
                       BlkCosSharedCntTag** ppShared) {
  size_t appLen = 0, nameLen = 0;
  if (!Usable(pContext) || !ppCnt || !ppShared || !ValidNames(pApp, cntName, &appLen, &nameLen))
    return COS_ERR_BAD_ARGUMENT;
  BlkCosSharedCntTag* shared = FindShared(pContext, pApp->u4AppId, cntName);
  BlkCosCntRecordTag* cnt = CosFindCntByName(pContext, pApp->szName, cntName);
  const bool newCnt = cnt == nullptr;
  if (newCnt) cnt = CosAllocCntRecord(pContext);
  if (!cnt) return COS_ERR_NO_RECORD;
  if (!shared) {
    shared = CosAllocSharedCnt(pContext);
    if (!shared) {
      if (newCnt) Wipe(cnt);
      return COS_ERR_NO_RECORD;
    }
    u32 cntId = 0;
    const u32 rv = CosApduOpenContainer(pContext->u4SlotId, pApp->u4AppId, cntName,
                                        static_cast<u32>(nameLen), &cntId);
    if (rv != KV_OK) {
      Wipe(shared);
      if (newCnt) Wipe(cnt);
      return rv;
    }
    shared->u4AppId = pApp->u4AppId;
    shared->u4CntId = cntId;
    std::memcpy(shared->szName, cntName, nameLen);
    shared->u4Flags = 0;
  }
  if (newCnt) SetNames(cnt, pApp->szName, appLen, cntName, nameLen);
  *ppCnt = cnt;
  *ppShared = shared;
  return KV_OK;
}

u32 CosSyncCntList(BlkCosDeviceContextTag* pContext, u32 appIndex,
                   const BlkCosSharedAppTag* pShared, const char* names, u32 namesLen) {
  if (!Usable(pContext) || !pShared) return COS_ERR_BAD_ARGUMENT;
  const std::vector<std::string> listed = ListedNames(names, namesLen);
  for (BlkCosCntRecordTag& cnt : pContext->astCnt) {
    if (cnt.szName[0] == '\0' ||
        !cosrec::SameName(cnt.szAppName, sizeof cnt.szAppName, pShared->szName,
                          sizeof pShared->szName) ||
        Listed(listed, cnt.szName, sizeof cnt.szName))
      continue;
    const CntKey key{appIndex, cnt.u4Id};
    if (pContext->pPubKeyRefs) (void)KvListRemoveIf(pContext->pPubKeyRefs, &key, PubKeyRefOfCnt);
    if (pContext->pSessionKeys)
      (void)KvListRemoveIf(pContext->pSessionKeys, &key, SessionKeyOfCnt);
    Wipe(&cnt);
  }
  for (BlkCosSharedCntTag& cnt : pContext->pState->astCnt) {
    if (cnt.szName[0] == '\0' || cnt.u4AppId != pShared->u4AppId ||
        Listed(listed, cnt.szName, sizeof cnt.szName))
      continue;
    Wipe(&cnt);
  }
  return KV_OK;
}

u32 CosGetPubKeyRef(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId,
                    const BlkCosSharedCntTag* pShared, u32 keySpec, BlkAsymKeyTag* pKey) {
  if (!pContext || !pShared || !pKey) return COS_ERR_BAD_ARGUMENT;
  const BlkCosKeyBlockTag* block = nullptr;
  const BlkCosPubKeyTag* pub = nullptr;
  if (keySpec == kKeySpecSign) {
    block = &pShared->stSignBlock;
    pub = &pShared->stSignKey;
  } else if (keySpec == kKeySpecExchange) {
    block = &pShared->stExchBlock;
    pub = &pShared->stExchKey;
  } else {
    return COS_ERR_BAD_ARGUMENT;
  }
  if (block->u1KeyPresent == 0) return COS_ERR_NO_KEY;
  const u32 rv = CosCopyPubKeyToKey(pub, pKey);
  if (rv != KV_OK) return rv;
  if (pub->u4AlgId == kAlgEllipticCurve && pContext->pPubKeyRefs) {
    BlkCosPubKeyRefTag ref;
    std::memset(&ref, 0, sizeof ref);
    ref.u4AppIndex = appIndex;
    ref.u4CntId = handleId;
    ref.u4KeySpec = keySpec;
    void* found = nullptr;
    if (KvListFind(pContext->pPubKeyRefs, &ref, &found) != KV_OK)
      return KvListPushBack(pContext->pPubKeyRefs, &ref);
  }
  return KV_OK;
}

}  // extern "C"
