// HMAC signing mechanisms (MD5 and SHA-1) in software over the crypto
// library's HMAC contexts. The state lives in the sign context's state area:
// the mechanism, the MAC length and the HMAC handle in its hash words.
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

// Finishes the MAC over what was fed and compares it with the signature in
// the same time whatever the first differing byte.
CK_RV FinishAndCompare(P11SignCtx* ctx, const u8* pSig, CK_ULONG ulSig) {
  u8 mac[kMacBuffer];
  u32 macLen = sizeof mac;
  CK_RV rv = KvHmacFinal(ctx->state.hash.hHash, mac, &macLen);
  if (rv == CKR_OK) rv = P11MacCheck(mac, macLen, pSig, ulSig);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

}  // namespace

CK_RV P11HmacInit(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey,
                  const CK_MECHANISM* pMechanism, u8, u32) {
  if (ctx == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  u32 alg = 0;
  if (pMechanism->mechanism == CKM_MD5_HMAC)
    alg = KV_HASH_MD5;
  else if (pMechanism->mechanism == CKM_SHA_1_HMAC)
    alg = KV_HASH_SHA1;
  else
    return CKR_MECHANISM_INVALID;
  if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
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
  if (KvHmacInit(alg, nullptr, pValue, static_cast<u32>(valueLen), &hHmac) != 0 ||
      hHmac == nullptr) {
    KvHmacRelease(hHmac);
    return CKR_FUNCTION_FAILED;
  }
  u32 macLen = 0;
  KvHashGetParam(alg, nullptr, nullptr, &macLen);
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
  u32 produced = sizeof mac;
  CK_RV rv = Feed(c->state.hash.hHash, pData, ulData);
  if (rv == CKR_OK) rv = KvHmacFinal(c->state.hash.hHash, mac, &produced);
  if (rv != CKR_OK)
    rv = CKR_FUNCTION_FAILED;
  else if (produced < macLen)
    rv = CKR_SIGNATURE_LEN_RANGE;
  else
    std::memcpy(pOut, mac, macLen);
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
  u32 len = *pulOut > UINT_MAX ? UINT_MAX : static_cast<u32>(*pulOut);
  const u32 rv = KvHmacFinal(SignCtx(ctx)->state.hash.hHash, pOut, &len);
  if (rv == CKR_OK) {
    *pulOut = len;
    return CKR_OK;
  }
  // A short buffer keeps the operation and learns the length it needs.
  if (pOut != nullptr && len > *pulOut) {
    *pulOut = len;
    return CKR_BUFFER_TOO_SMALL;
  }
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
