// HMAC signing mechanisms (MD5, SHA-1 and SHA-2, each also with a general
// length) in software over the crypto library's HMAC contexts. The state
// lives in the sign context's state area: the mechanism, the MAC length (the
// general length where one was asked) and the HMAC handle in its hash words.
#include <climits>
#include <cstring>

#include "KvCore.h"
#include "KvHmac.h"
#include "P11Mech.h"
#include "P11OpInternal.h"

namespace {

constexpr u32 kMacBuffer = 256;
P11SignCtx* SignCtx(void* ctx) { return static_cast<P11SignCtx*>(ctx); }

CK_RV Feed(void* hHmac, const u8* pData, CK_ULONG ulData) {
  return P11ForEachChunk(pData, ulData,
                         [hHmac](const u8* p, u32 n) -> CK_RV { return KvHmacUpdate(hHmac, p, n); });
}

// The hash of an HMAC mechanism and whether it takes a general length.
struct HmacRow {
  CK_MECHANISM_TYPE type;
  u32 alg;
  bool general;
};
constexpr HmacRow kHmacRows[] = {
    {CKM_MD5_HMAC, KV_HASH_MD5, false},       {CKM_MD5_HMAC_GENERAL, KV_HASH_MD5, true},
    {CKM_SHA_1_HMAC, KV_HASH_SHA1, false},    {CKM_SHA_1_HMAC_GENERAL, KV_HASH_SHA1, true},
    {CKM_SHA256_HMAC, KV_HASH_SHA256, false}, {CKM_SHA256_HMAC_GENERAL, KV_HASH_SHA256, true},
    {CKM_SHA384_HMAC, KV_HASH_SHA384, false}, {CKM_SHA384_HMAC_GENERAL, KV_HASH_SHA384, true},
    {CKM_SHA512_HMAC, KV_HASH_SHA512, false}, {CKM_SHA512_HMAC_GENERAL, KV_HASH_SHA512, true}};

const HmacRow* FindRow(CK_MECHANISM_TYPE type) {
  for (const HmacRow& row : kHmacRows)
    if (row.type == type) return &row;
  return nullptr;
}

// The MAC length a mechanism asks for: the hash's whole output, or the
// general parameter's length of 1 up to it.
CK_RV MacLength(const HmacRow& row, const CK_MECHANISM* pMechanism, u32 hashLen, u32* pLen) {
  if (!row.general) {
    if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    *pLen = hashLen;
    return CKR_OK;
  }
  CK_MAC_GENERAL_PARAMS wanted = 0;
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof wanted)
    return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(&wanted, pMechanism->pParameter, sizeof wanted);
  if (wanted == 0 || wanted > hashLen) return CKR_MECHANISM_PARAM_INVALID;
  *pLen = static_cast<u32>(wanted);
  return CKR_OK;
}

// Finishes the whole MAC over what was fed into mac (kMacBuffer bytes).
CK_RV Finish(P11SignCtx* ctx, u8* mac) {
  u32 produced = kMacBuffer;
  const u32 rv = KvHmacFinal(ctx->state.hash.hHash, mac, &produced);
  if (rv != 0) return CKR_FUNCTION_FAILED;
  return produced < ctx->state.hash.digestLen ? CKR_SIGNATURE_LEN_RANGE : CKR_OK;
}

// Finishes the MAC over what was fed and compares its leading MAC length
// with the signature in the same time whatever the first differing byte.
CK_RV FinishAndCompare(P11SignCtx* ctx, const u8* pSig, CK_ULONG ulSig) {
  u8 mac[kMacBuffer];
  CK_RV rv = Finish(ctx, mac);
  if (rv == CKR_OK) rv = P11MacCheck(mac, ctx->state.hash.digestLen, pSig, ulSig);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

}  // namespace

CK_RV P11HmacInit(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey,
                  const CK_MECHANISM* pMechanism, u8, u32) {
  if (ctx == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const HmacRow* row = FindRow(pMechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  u32 hashLen = 0;
  KvHashGetParam(row->alg, nullptr, nullptr, &hashLen);
  u32 macLen = 0;
  const CK_RV checked = MacLength(*row, pMechanism, hashLen, &macLen);
  if (checked != CKR_OK) return checked;
  CK_ULONG keyType = 0;
  if (!P11KeyUlong(pKey, CKA_KEY_TYPE, &keyType) || keyType != CKK_GENERIC_SECRET)
    return CKR_KEY_TYPE_INCONSISTENT;
  // A key without a value has nothing to MAC with: refused here rather than
  // at the first data call.
  const u8* pValue = nullptr;
  CK_ULONG valueLen = 0;
  if (!P11KeyAttr(pKey, CKA_VALUE, &pValue, &valueLen) || valueLen > UINT_MAX)
    return CKR_KEY_SIZE_RANGE;
  void* hHmac = nullptr;
  if (KvHmacInit(row->alg, nullptr, pValue, static_cast<u32>(valueLen), &hHmac) != 0 ||
      hHmac == nullptr) {
    KvHmacRelease(hHmac);
    return CKR_FUNCTION_FAILED;
  }
  P11SignCtx* c = SignCtx(ctx);
  if (c->state.hash.hHash != nullptr) KvHmacRelease(c->state.hash.hHash);
  c->state.hash.mech = pMechanism->mechanism;
  c->state.hash.digestLen = macLen;
  c->state.hash.hHash = hHmac;
  return CKR_OK;
}

CK_RV P11HmacSign(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                  CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const CK_ULONG macLen = c->state.hash.digestLen;
  if (pOut == nullptr) {
    *pulOut = macLen;
    return CKR_OK;
  }
  if (*pulOut < macLen) {
    *pulOut = macLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  *pulOut = macLen;
  u8 mac[kMacBuffer];
  CK_RV rv = Feed(c->state.hash.hHash, pData, ulData);
  if (rv == CKR_OK) rv = Finish(c, mac);
  if (rv == CKR_OK) std::memcpy(pOut, mac, macLen);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

CK_RV P11HmacSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                        const u8* pPart, CK_ULONG ulPart) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return Feed(SignCtx(ctx)->state.hash.hHash, pPart, ulPart);
}

CK_RV P11HmacSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                       CK_ULONG* pulOut, const u8*, CK_ULONG) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const CK_ULONG macLen = c->state.hash.digestLen;
  if (pOut == nullptr) {
    *pulOut = macLen;
    return CKR_OK;
  }
  // A short buffer keeps the operation and learns the length it needs.
  if (*pulOut < macLen) {
    *pulOut = macLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  u8 mac[kMacBuffer];
  const CK_RV rv = Finish(c, mac);
  if (rv == CKR_OK) {
    std::memcpy(pOut, mac, macLen);
    *pulOut = macLen;
  }
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

CK_RV P11HmacVerify(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pData,
                    CK_ULONG* pulData, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr || pulData == nullptr) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const CK_RV rv = Feed(c->state.hash.hHash, pData, *pulData);
  if (rv != CKR_OK) return rv;
  return FinishAndCompare(c, pSig, ulSig);
}

CK_RV P11HmacVerifyUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pPart,
                          CK_ULONG* pulPart, const u8*, CK_ULONG) {
  if (ctx == nullptr || pulPart == nullptr) return CKR_ARGUMENTS_BAD;
  return Feed(SignCtx(ctx)->state.hash.hHash, pPart, *pulPart);
}

CK_RV P11HmacVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                         const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return FinishAndCompare(SignCtx(ctx), pSig, ulSig);
}

void P11HmacRelease(P11SignCtx* ctx) {
  if (ctx == nullptr || !P11IsHmacMech(ctx->mech)) return;
  KvHmacRelease(ctx->state.hash.hHash);
  ctx->state.hash = {};
}
