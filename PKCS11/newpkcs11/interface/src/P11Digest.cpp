// Digest mechanisms: MD5, SHA-1, SHA-2 and SM3 in software over the crypto
// library's hash contexts. The same state serves the SSL3 MAC, which runs a
// digest inside a sign context.
#include "KvHash.h"
#include "P11Mech.h"
#include "P11OpInternal.h"

namespace {

// Hash identifier and digest length of a digest mechanism; 0 when none.
u32 HashAlgOf(CK_MECHANISM_TYPE type, CK_ULONG* pLen) {
  struct Row {
    CK_MECHANISM_TYPE type;
    u32 alg;
    CK_ULONG len;
  };
  const Row rows[] = {{CKM_MD5, KV_HASH_MD5, 16},
                      {CKM_SHA_1, KV_HASH_SHA1, 20},
                      {CKM_SHA256, KV_HASH_SHA256, 32},
                      {CKM_SHA384, KV_HASH_SHA384, 48},
                      {CKM_SHA512, KV_HASH_SHA512, 64},
                      {P11VendorNumber(P11VW_CKM_SM3), KV_HASH_SM3, 32}};
  for (const Row& row : rows) {
    if (row.type == type) {
      *pLen = row.len;
      return row.alg;
    }
  }
  return 0;
}

// Steps shared by the one-shot and the final: the length query and the short
// buffer leave the hash untouched, so the operation can go on, and both tell
// the caller the length it needs (the output-buffer rule of PKCS#11).
CK_RV DigestOut(P11DigestCtx* ctx, u8* pOut, CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG capacity = *pulOut;
  *pulOut = ctx->hash.digestLen;
  if (pOut == nullptr) return CKR_OK;
  if (capacity < ctx->hash.digestLen) return CKR_BUFFER_TOO_SMALL;
  CK_RV rv = P11DigestStateUpdate(&ctx->hash, pData, ulData);
  if (rv != CKR_OK) return rv;
  return P11DigestStateFinal(&ctx->hash, pOut, pulOut);
}

}  // namespace

CK_RV P11GetDigestOps(CK_MECHANISM_TYPE type, P11DigestOps* pOps) {
  CK_ULONG len = 0;
  if (pOps == nullptr) return CKR_ARGUMENTS_BAD;
  if (HashAlgOf(type, &len) == 0) return CKR_MECHANISM_INVALID;
  *pOps = {P11DigestInit, P11DigestOnce, P11DigestUpdate, P11DigestFinal};
  return CKR_OK;
}

CK_RV P11DigestStateInit(P11HashState* pState, CK_MECHANISM_TYPE type) {
  CK_ULONG len = 0;
  const u32 alg = HashAlgOf(type, &len);
  if (alg == 0) return CKR_MECHANISM_INVALID;
  void* hHash = nullptr;
  if (KvHashInit(&hHash, nullptr, alg) != 0 || hHash == nullptr) return CKR_FUNCTION_FAILED;
  if (pState->hHash != nullptr) KvHashRelease(pState->hHash);
  pState->hHash = hHash;
  pState->digestLen = len;
  pState->mech = type;
  return CKR_OK;
}

CK_RV P11DigestStateUpdate(P11HashState* pState, const u8* pData, CK_ULONG ulData) {
  if (pState->hHash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  // The crypto library's results are not read: an update cannot fail here.
  return P11ForEachChunk(pData, ulData, [pState](const u8* p, u32 n) -> CK_RV {
    KvHashUpdate(pState->hHash, p, n);
    return CKR_OK;
  });
}

CK_RV P11DigestStateFinal(P11HashState* pState, u8* pOut, CK_ULONG* pulOut) {
  if (pState->hHash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  KvHashFinal(pState->hHash, pOut);
  *pulOut = pState->digestLen;
  return CKR_OK;
}

void P11DigestRelease(P11DigestCtx* ctx) {
  if (ctx->hash.hHash != nullptr) KvHashRelease(ctx->hash.hHash);
  ctx->hash = {};
}

CK_RV P11DigestInit(CK_SLOT_ID, BlkP11SessionTag*, P11DigestCtx* ctx,
                    const CK_MECHANISM* pMechanism) {
  if (ctx == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return P11DigestStateInit(&ctx->hash, pMechanism->mechanism);
}

CK_RV P11DigestOnce(CK_SLOT_ID, BlkP11SessionTag*, P11DigestCtx* ctx, u8* pOut, CK_ULONG* pulOut,
                    const u8* pData, CK_ULONG ulData) {
  return DigestOut(ctx, pOut, pulOut, pData, ulData);
}

CK_RV P11DigestUpdate(CK_SLOT_ID, BlkP11SessionTag*, P11DigestCtx* ctx, u8*, CK_ULONG*,
                      const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return P11DigestStateUpdate(&ctx->hash, pData, ulData);
}

CK_RV P11DigestFinal(CK_SLOT_ID, BlkP11SessionTag*, P11DigestCtx* ctx, u8* pOut, CK_ULONG* pulOut,
                     const u8*, CK_ULONG) {
  return DigestOut(ctx, pOut, pulOut, nullptr, 0);
}
