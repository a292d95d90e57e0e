// SSL 3.0 record MAC: the first MAC-length bytes of
// H(secret, pad 2, H(secret, pad 1, data)), with the digest running inside
// the sign context's state area. The caller supplies everything that goes
// under the MAC as the data.
#include <cstring>

#include "KvCore.h"
#include "P11Mech.h"

namespace {

constexpr u8 kPad1 = 0x36;
constexpr u8 kPad2 = 0x5C;
constexpr CK_ULONG kDigestBuffer = 64;

P11SignCtx* SignCtx(void* ctx) { return static_cast<P11SignCtx*>(ctx); }

CK_ULONG PadLen(CK_MECHANISM_TYPE type) { return type == CKM_SSL3_MD5_MAC ? 48 : 40; }

CK_ULONG MacLen(const P11SignCtx* c) {
  CK_ULONG len = 0;
  if (c->pParam != nullptr && c->paramLen == sizeof len) std::memcpy(&len, c->pParam, sizeof len);
  return len;
}

// Secret, then the pad byte repeated, into the running digest.
CK_RV FeedSecretAndPad(P11SignCtx* c, const P11Object* pKey, u8 pad) {
  const u8* pSecret = nullptr;
  CK_ULONG secretLen = 0;
  if (!P11KeyAttr(pKey, CKA_VALUE, &pSecret, &secretLen)) return CKR_KEY_SIZE_RANGE;
  u8 pads[48];
  std::memset(pads, pad, sizeof pads);
  CK_RV rv = P11DigestStateUpdate(&c->state.hash, pSecret, secretLen);
  if (rv == CKR_OK) rv = P11DigestStateUpdate(&c->state.hash, pads, PadLen(c->mech));
  return rv;
}

// Finishes the MAC into out (64 bytes): the inner digest receives secret and
// pad 1 first unless an update gave them already, then the data; the outer
// digest runs on a fresh hash. The digest is dropped in every case.
CK_RV ComputeMac(P11SignCtx* c, const P11Object* pKey, const u8* pData, CK_ULONG ulData,
                 u8* out) {
  u8 inner[kDigestBuffer];
  CK_ULONG innerLen = 0;
  CK_ULONG outLen = 0;
  CK_RV rv = CKR_OK;
  if (!c->updated) rv = FeedSecretAndPad(c, pKey, kPad1);
  if (rv == CKR_OK) rv = P11DigestStateUpdate(&c->state.hash, pData, ulData);
  if (rv == CKR_OK) rv = P11DigestStateFinal(&c->state.hash, inner, &innerLen);
  if (rv == CKR_OK) rv = P11DigestStateInit(&c->state.hash, c->state.hash.mech);
  if (rv == CKR_OK) rv = FeedSecretAndPad(c, pKey, kPad2);
  if (rv == CKR_OK) rv = P11DigestStateUpdate(&c->state.hash, inner, innerLen);
  if (rv == CKR_OK) rv = P11DigestStateFinal(&c->state.hash, out, &outLen);
  KvMemSafeClear(inner, sizeof inner);
  P11OpCtxFree(&c->state, P11_OP_DIGEST);
  return rv;
}

// The one-shot and the final: length query and short buffer before the
// digest is touched.
CK_RV SignOut(P11SignCtx* c, const P11Object* pKey, u8* pOut, CK_ULONG* pulOut, const u8* pData,
              CK_ULONG ulData) {
  if (pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG macLen = MacLen(c);
  if (pOut == nullptr) {
    *pulOut = macLen;
    return CKR_OK;
  }
  if (*pulOut < macLen) {
    *pulOut = macLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  u8 mac[kDigestBuffer];
  const CK_RV rv = ComputeMac(c, pKey, pData, ulData, mac);
  if (rv == CKR_OK) {
    std::memcpy(pOut, mac, macLen);
    *pulOut = macLen;
  }
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

CK_RV VerifyMac(P11SignCtx* c, const P11Object* pKey, const u8* pData, CK_ULONG ulData,
                const u8* pSig, CK_ULONG ulSig) {
  u8 mac[kDigestBuffer];
  CK_RV rv = ComputeMac(c, pKey, pData, ulData, mac);
  if (rv == CKR_OK) rv = P11MacCheck(mac, MacLen(c), pSig, ulSig);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

}  // namespace

CK_RV P11Ssl3MacCheck(const CK_MECHANISM* pMechanism, const P11Object* pKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG macLen = 0;
  if (pMechanism->ulParameterLen != sizeof macLen || pMechanism->pParameter == nullptr)
    return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(&macLen, pMechanism->pParameter, sizeof macLen);
  const CK_ULONG maxLen = pMechanism->mechanism == CKM_SSL3_MD5_MAC ? 16 : 20;
  if (macLen < 4 || macLen > maxLen) return CKR_MECHANISM_PARAM_INVALID;
  CK_ULONG cls = 0;
  CK_ULONG keyType = 0;
  if (!P11KeyUlong(pKey, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY ||
      !P11KeyUlong(pKey, CKA_KEY_TYPE, &keyType) || keyType != CKK_GENERIC_SECRET)
    return CKR_KEY_TYPE_INCONSISTENT;
  // The construction needs the secret: a key without one is refused here.
  const u8* pValue = nullptr;
  CK_ULONG valueLen = 0;
  if (!P11KeyAttr(pKey, CKA_VALUE, &pValue, &valueLen)) return CKR_KEY_SIZE_RANGE;
  return CKR_OK;
}

CK_RV P11Ssl3MacInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8,
                     u32) {
  return CKR_OK;
}

CK_RV P11Ssl3MacSign(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                     CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return SignOut(SignCtx(ctx), pKey, pOut, pulOut, pData, ulData);
}

// Serves the sign and the verify updates: the part comes in the input pair of
// a sign update and in the data pair of a verify update.
CK_RV P11Ssl3MacSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* p1,
                           CK_ULONG* pul1, const u8* p2, CK_ULONG ul2) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const u8* pPart = p2;
  CK_ULONG ulPart = ul2;
  if (pPart == nullptr && p1 != nullptr && pul1 != nullptr) {
    pPart = p1;
    ulPart = *pul1;
  }
  CK_RV rv = CKR_OK;
  if (!c->updated) rv = FeedSecretAndPad(c, pKey, kPad1);
  if (rv == CKR_OK) rv = P11DigestStateUpdate(&c->state.hash, pPart, ulPart);
  if (rv != CKR_OK) {
    P11OpCtxFree(&c->state, P11_OP_DIGEST);
    return rv;
  }
  c->updated = 1;
  return CKR_OK;
}

CK_RV P11Ssl3MacSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                          CK_ULONG* pulOut, const u8*, CK_ULONG) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return SignOut(SignCtx(ctx), pKey, pOut, pulOut, nullptr, 0);
}

CK_RV P11Ssl3MacVerify(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pData,
                       CK_ULONG* pulData, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr || pulData == nullptr) return CKR_ARGUMENTS_BAD;
  return VerifyMac(SignCtx(ctx), pKey, pData, *pulData, pSig, ulSig);
}

CK_RV P11Ssl3MacVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8*,
                            CK_ULONG*, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return VerifyMac(SignCtx(ctx), pKey, nullptr, 0, pSig, ulSig);
}
