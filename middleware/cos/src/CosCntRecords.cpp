// Container records: the per-process records of the containers this process
// names by handle id, the shared records of what any process learnt about a
// container, the synchronisation with the token's container list and the
// public-key references of elliptic-curve keys.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosCntCache.h"
#include "CosCommand.h"
#include "CosContext.h"
#include "CosRecordUtil.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvDevTypes.h"
#include "KvWiped.h"

namespace {

constexpr u32 kKeySpecExchange = 1;
constexpr u32 kKeySpecSign = 2;
constexpr u32 kAlgEllipticCurve = 2;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u32 kMakesShift = 7;
constexpr u32 kMakesMask = 0xFFu;

static_assert(COS_CNT_RECORDS <= 1u << kMakesShift, "a record's number fits below its make count");
static_assert(COS_CNT_MAKES <= kMakesMask + 1, "a make count fits its bits");
static_assert((COS_CNT_HANDLE_BASE | (COS_CNT_MAKES - 1) << kMakesShift | (COS_CNT_RECORDS - 1)) <
                  COS_PSEUDO_ID,
              "no record's id is the pseudo container's");

bool Usable(const BlkCosDeviceContextTag* ctx) { return ctx && ctx->pState; }

void Wipe(BlkCosSharedCntTag* cnt) { KvMemSafeClear(cnt, sizeof *cnt); }

// The id of the record's next make: its make count one on from the id it
// kept (0 for a record never made).
u32 NextCntId(const BlkCosCntRecordTag& cnt, u32 index) {
  const u32 makes =
      cnt.u4Id == 0 ? 0 : ((cnt.u4Id >> kMakesShift & kMakesMask) + 1) % COS_CNT_MAKES;
  return COS_CNT_HANDLE_BASE | makes << kMakesShift | index;
}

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

// The pseudo container's shared form: one process-wide record, zeroed on
// every request, loaded without a part left unread.
BlkCosSharedCntTag* PseudoShared() {
  static BlkCosSharedCntTag pseudo;
  std::memset(&pseudo, 0, sizeof pseudo);
  pseudo.u4AppId = COS_PSEUDO_ID;
  pseudo.u4CntId = COS_PSEUDO_ID;
  pseudo.u4Flags = kAllOnes & ~COS_CNT_FLAGS_UNREAD;
  return &pseudo;
}

// A load step that failed on what the token holds: an answer of a shape the
// driver does not take (a public key it cannot parse, container information
// of the wrong length, an answer longer than the driver reads) or a
// certificate longer than the driver's read. The token answers it the same
// every time. Any other failure (an exchange cut by a reset or a device
// fault, a status such as that of an application closed behind the load)
// may pass.
bool UnreadableContent(u32 rv) {
  return rv == COS_ERR_BAD_ANSWER || rv == KV_ERR_BUFFER_TOO_SMALL;
}

// The token does not know the command (instruction or class not supported).
bool CommandUnknown(u32 rv) {
  return cosapdu::IsStatus(rv, 0x6D00) || cosapdu::IsStatus(rv, 0x6E00);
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
  // The free record from the one after the last made on, so that a record
  // freed is made again as late as can be.
  for (u32 k = 0; k < COS_CNT_RECORDS; ++k) {
    const u32 i = (pContext->u1CntNext + k) % COS_CNT_RECORDS;
    BlkCosCntRecordTag& cnt = pContext->astCnt[i];
    if (cnt.szName[0] != '\0') continue;
    const u32 id = NextCntId(cnt, i);
    KvMemSafeClear(&cnt, sizeof cnt);
    cnt.u4Id = id;
    pContext->u1CntNext = static_cast<u8>((i + 1) % COS_CNT_RECORDS);
    return &cnt;
  }
  return nullptr;
}

void CosFreeCntRecord(BlkCosCntRecordTag* pCnt) {
  if (!pCnt) return;
  const u32 id = pCnt->u4Id;
  KvMemSafeClear(pCnt, sizeof *pCnt);
  pCnt->u4Id = id;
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
      if (newCnt) CosFreeCntRecord(cnt);
      return COS_ERR_NO_RECORD;
    }
    u32 cntId = 0;
    const u32 rv = CosApduOpenContainer(pContext->u4SlotId, pApp->u4AppId, cntName,
                                        static_cast<u32>(nameLen), &cntId);
    if (rv != KV_OK) {
      Wipe(shared);
      if (newCnt) CosFreeCntRecord(cnt);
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

u32 CosPutPubKeyRef(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId,
                    u32 keySpec) {
  if (!pContext || !pContext->pPubKeyRefs) return COS_ERR_BAD_ARGUMENT;
  BlkCosPubKeyRefTag ref;
  std::memset(&ref, 0, sizeof ref);
  ref.u4AppIndex = appIndex;
  ref.u4CntId = handleId;
  ref.u4KeySpec = keySpec;
  return KvListReplaceOrAppend(pContext->pPubKeyRefs, &ref);
}

u32 CosDropCntLists(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId,
                    u32 sessionKeys) {
  if (!pContext) return COS_ERR_BAD_ARGUMENT;
  const CntKey key{appIndex, handleId};
  u32 rv = KV_OK;
  if (pContext->pPubKeyRefs) rv = KvListRemoveIf(pContext->pPubKeyRefs, &key, PubKeyRefOfCnt);
  if (rv == KV_OK && sessionKeys && pContext->pSessionKeys)
    rv = KvListRemoveIf(pContext->pSessionKeys, &key, SessionKeyOfCnt);
  return rv;
}

u32 CosSyncCntList(BlkCosDeviceContextTag* pContext, u32 appIndex,
                   const BlkCosSharedAppTag* pShared, const char* names, u32 namesLen) {
  if (!Usable(pContext) || !pShared) return COS_ERR_BAD_ARGUMENT;
  const std::vector<std::string> listed = cosrec::ListedNames(names, namesLen);
  for (BlkCosCntRecordTag& cnt : pContext->astCnt) {
    if (cnt.szName[0] == '\0' ||
        !cosrec::SameName(cnt.szAppName, sizeof cnt.szAppName, pShared->szName,
                          sizeof pShared->szName) ||
        Listed(listed, cnt.szName, sizeof cnt.szName))
      continue;
    (void)CosDropCntLists(pContext, appIndex, cnt.u4Id, 1);
    CosFreeCntRecord(&cnt);
  }
  for (BlkCosSharedCntTag& cnt : pContext->pState->astCnt) {
    if (cnt.szName[0] == '\0' || cnt.u4AppId != pShared->u4AppId ||
        Listed(listed, cnt.szName, sizeof cnt.szName))
      continue;
    coscache::DropContainer(pContext, cnt.u4AppId, cnt.u4CntId);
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
  if ((block->u1KeyPresent & 1) == 0) return COS_ERR_NO_KEY;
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

u32 CosFindSharedCnt(BlkCosDeviceContextTag* pContext, u32 appId, const char* cntName, u32 load,
                     BlkCosSharedCntTag** ppShared) {
  if (!ppShared) return COS_ERR_BAD_ARGUMENT;
  *ppShared = nullptr;
  if (appId == COS_PSEUDO_ID) {
    *ppShared = PseudoShared();
    return KV_OK;
  }
  if (!Usable(pContext) || !cntName) return COS_ERR_NOT_OPEN;
  BlkCosSharedCntTag* shared = FindShared(pContext, appId, cntName);
  if (shared && (shared->u4Flags != 0 || !load)) {
    *ppShared = shared;
    return KV_OK;
  }
  if (!load) return COS_ERR_NOT_OPEN;
  if (!shared) {
    shared = CosAllocSharedCnt(pContext);
    if (!shared) return COS_ERR_NOT_OPEN;
  }
  // A failed load keeps what was read: the record's name marks it used.
  // Its result is the caller's: a token that failed the read (a reset, a
  // device fault) is not a container that is not open. The record keeps no
  // flags, so that the next look-up loads it again rather than take a
  // container whose keys were not read for one without keys. A part that
  // the token's content keeps from being read does not fail the load: the
  // record marks it unread (CosLoadCntInfo).
  const u32 rv = CosLoadCntInfo(pContext, appId, cntName, shared);
  if (rv == KV_OK) {
    *ppShared = shared;
  } else {
    shared->u4Flags = 0;
  }
  return rv;
}

u32 CosFindCntRecords(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                      u32 handleId, BlkCosCntRecordTag** ppCnt, BlkCosSharedCntTag** ppShared) {
  if (ppCnt) *ppCnt = nullptr;
  if (ppShared) *ppShared = nullptr;
  if (!pContext || !pApp) return COS_ERR_NOT_OPEN;
  BlkCosCntRecordTag* cnt = CosFindCntById(pContext, pApp->szName, handleId);
  if (!cnt) return COS_ERR_NOT_OPEN;
  BlkCosSharedCntTag* shared = nullptr;
  const u32 rv = CosFindSharedCnt(pContext, pApp->u4AppId, cnt->szName, 1, &shared);
  if (rv != KV_OK) return rv;
  if (ppCnt) *ppCnt = cnt;
  if (ppShared) *ppShared = shared;
  return KV_OK;
}

u32 CosGetCntRecords(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                     u32 handleId, BlkCosSharedCntTag** ppShared) {
  if (!ppShared) return COS_ERR_BAD_ARGUMENT;
  return CosFindCntRecords(pContext, pApp, handleId, nullptr, ppShared);
}

void CosReloadUnreadCnts(BlkCosDeviceContextTag* pContext) {
  if (!Usable(pContext)) return;
  // A record without flags keeps its ids and name and is loaded at its next
  // look-up (CosFindSharedCnt).
  for (BlkCosSharedCntTag& cnt : pContext->pState->astCnt)
    if (cnt.szName[0] != '\0' && (cnt.u4Flags & COS_CNT_FLAGS_UNREAD)) cnt.u4Flags = 0;
}

u32 CosCntWriteFailed(BlkCosSharedCntTag* pShared, u32 rv) {
  if (KV_DEV_EXCHANGE_CUT(rv)) pShared->u4Flags = 0;
  return rv;
}

u32 CosLoadCntPublicKey(u32 slotId, BlkCosSharedCntTag* pShared, u32 keySpec) {
  if (!pShared || (keySpec != kKeySpecSign && keySpec != kKeySpecExchange))
    return COS_ERR_BAD_ARGUMENT;
  const bool sign = keySpec == kKeySpecSign;
  kv::Wiped<BlkAsymKeyTag> key;
  u32 rv = CosApduExportPublicKey(slotId, pShared->u4AppId, pShared->u4CntId, keySpec, &key.value);
  if (rv != KV_OK) return rv;
  rv = CosCopyKeyRecord(&key.value, sign ? &pShared->stSignKey : &pShared->stExchKey);
  if (rv != KV_OK) return rv;
  BlkCosKeyBlockTag& block = sign ? pShared->stSignBlock : pShared->stExchBlock;
  block.u1KeyPresent = 1;
  block.u1PrivatePresent = 1;
  block.u1EllipticCurve = key.value.u4AlgId == kAlgEllipticCurve ? 1 : 0;
  block.u2KeyLen = static_cast<u16>(key.value.u4KeyLen);
  pShared->u4Flags |= sign ? COS_CNT_FLAG_SIGN_KEY : COS_CNT_FLAG_EXCH_KEY;
  return KV_OK;
}

u32 CosLoadCntInfo(BlkCosDeviceContextTag* pContext, u32 appId, const char* cntName,
                   BlkCosSharedCntTag* pShared) {
  if (!Usable(pContext) || !cntName || !pShared) return COS_ERR_BAD_ARGUMENT;
  const size_t nameLen = strnlen(cntName, sizeof pShared->szName);
  if (nameLen == 0 || nameLen >= sizeof pShared->szName) return COS_ERR_BAD_ARGUMENT;
  const u32 slotId = pContext->u4SlotId;
  u32 cntId = pShared->u4CntId;
  u32 rv = KV_OK;
  if (cntId == 0) {
    rv = CosApduOpenContainer(slotId, appId, cntName, static_cast<u32>(nameLen), &cntId);
    if (rv != KV_OK) return rv;
  }
  // Whatever the record held beyond its ids is read afresh.
  std::memset(pShared, 0, sizeof *pShared);
  pShared->u4AppId = appId;
  pShared->u4CntId = cntId;
  std::memcpy(pShared->szName, cntName, nameLen);

  // A part that cannot be read for what the token holds is marked unread and
  // the load goes on with the rest; any other failure ends the load.
  BlkCosCntInfoTag info;
  std::memset(&info, 0, sizeof info);
  rv = CosApduGetContainerInfo(slotId, appId, cntName, static_cast<u32>(nameLen), &info);
  if (rv != KV_OK) {
    if (!UnreadableContent(rv)) return rv;
    // Nothing tells which keys and certificates the container holds.
    pShared->u4Flags |= COS_CNT_FLAG_INFO_UNREAD;
    return KV_OK;
  }
  pShared->u4Flags |= COS_CNT_FLAG_INFO;

  // Key information: the sizes of the certificate, public and private objects
  // of the signature key, then of the exchange key. A token without the
  // command leaves them zero; any other failure (a cut, a refusal) ends the
  // load, since the objects (a key half's mark of its destroyed object
  // among them) would read as absent.
  u32 v[6] = {};
  rv = CosApduExtGetKeyInfo(slotId, appId, cntId, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            nullptr);
  if (rv != KV_OK) {
    if (!CommandUnknown(rv)) return rv;
    std::memset(v, 0, sizeof v);
  }
  for (BlkCosKeyBlockTag* block : {&pShared->stSignBlock, &pShared->stExchBlock}) {
    const u32* w = block == &pShared->stSignBlock ? v : v + 3;
    block->u4CertObjectLen = w[0];
    block->u4PublicObjectLen = w[1];
    block->u4PrivateObjectLen = w[2];
  }

  const u32 bits[2] = {info.u4SignKeyBits, info.u4ExchangeKeyBits};
  for (u32 i = 0; i < 2; ++i) {
    if (bits[i] == 0) continue;
    rv = CosLoadCntPublicKey(slotId, pShared, i == 0 ? kKeySpecSign : kKeySpecExchange);
    if (rv == KV_OK) continue;
    if (!UnreadableContent(rv)) return rv;
    pShared->u4Flags |= i == 0 ? COS_CNT_FLAG_SIGN_KEY_UNREAD : COS_CNT_FLAG_EXCH_KEY_UNREAD;
  }

  const u8 certs[2] = {info.u1SignCert, info.u1ExchangeCert};
  for (u32 i = 0; i < 2; ++i) {
    if (certs[i] != 1) continue;
    const u32 keySpec = i == 0 ? kKeySpecSign : kKeySpecExchange;
    std::vector<u8> cert(COS_CERT_MAX);
    u32 certLen = COS_CERT_MAX;
    rv = CosApduExportCert(slotId, appId, cntId, keySpec, cert.data(), &certLen);
    if (rv != KV_OK) {
      if (!UnreadableContent(rv)) return rv;
      pShared->u4Flags |= i == 0 ? COS_CNT_FLAG_SIGN_CERT_UNREAD : COS_CNT_FLAG_EXCH_CERT_UNREAD;
      continue;
    }
    BlkCosKeyBlockTag& block = i == 0 ? pShared->stSignBlock : pShared->stExchBlock;
    block.u1CertPresent = 1;
    block.u4CertLen = certLen;
    pShared->u4Flags |= i == 0 ? COS_CNT_FLAG_SIGN_CERT : COS_CNT_FLAG_EXCH_CERT;
    coscache::PutCert(pContext, appId, cntId, keySpec, cert.data(), certLen);
  }
  return KV_OK;
}

}  // extern "C"
