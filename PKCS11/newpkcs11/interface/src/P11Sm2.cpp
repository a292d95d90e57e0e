// SM2 mechanisms: every key operation runs on the token with the container
// key (the SM3 digest is a token hash object); this side shapes signatures
// as DER. An SM2 cipher text is one whole (C1, C3 and C2 over all the data),
// so multi-part encryption and decryption collect the parts here and the
// final runs the one-shot operation over them: any split gives its result.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "KvDer.h"
#include "P11Asym.h"
#include "P11OpInternal.h"

namespace {

constexpr u32 kRawSigMax = 128;
constexpr CK_ULONG kDigestLen = 32;
static_assert(P11Sm2SigMaxLen(2 * kDigestLen) == 72, "DER of a 64-byte SM2 signature");
// The most that the parts of one multi-part encryption or decryption may
// collect: SM2 enciphers short data such as keys, and the host keeps it all
// until the final.
constexpr CK_ULONG kCollectMax = CK_ULONG{1} << 20;

P11SignCtx* SignCtx(void* ctx) { return static_cast<P11SignCtx*>(ctx); }
P11CipherCtx* CipherCtx(void* ctx) { return static_cast<P11CipherCtx*>(ctx); }

CK_MECHANISM_TYPE Sm3() { return P11VendorNumber(P11VW_CKM_SM3); }
bool IsSignMech(CK_MECHANISM_TYPE t) {
  return t == P11VendorNumber(P11VW_CKM_SM3_SM2) || t == P11VendorNumber(P11VW_CKM_SM2_SIGN);
}
bool IsCipherMech(CK_MECHANISM_TYPE t) {
  return t == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT) ||
         t == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT2);
}
u32 Clamp32(CK_ULONG v) { return v > UINT_MAX ? UINT_MAX : static_cast<u32>(v); }

// The bytes the parts have collected so far (never more than the bound).
CK_ULONG Held(const P11CipherCtx* c) { return c->pSm2Pending != nullptr ? c->sm2PendingLen : 0; }

// Appends len bytes of p, within the bound, to the collected parts. The
// room doubles as it fills, so many small parts cost linear time; a
// buffer that is given up is wiped.
CK_RV AppendPending(P11CipherCtx* c, const u8* p, CK_ULONG len) {
  const CK_ULONG held = Held(c);
  const CK_ULONG total = held + len;
  if (c->pSm2Pending == nullptr || total + 1 > c->sm2PendingRoom) {
    CK_ULONG room = c->pSm2Pending != nullptr ? c->sm2PendingRoom : 0;
    room = room > 128 ? room * 2 : 256;
    if (room < total + 1) room = total + 1;
    if (room > kCollectMax + 1) room = kCollectMax + 1;
    auto* fresh = static_cast<u8*>(std::malloc(room));
    if (fresh == nullptr) return CKR_HOST_MEMORY;
    if (held > 0) std::memcpy(fresh, c->pSm2Pending, held);
    P11Sm2DropPending(c);
    c->pSm2Pending = fresh;
    c->sm2PendingRoom = room;
  }
  if (len > 0) std::memcpy(c->pSm2Pending + held, p, len);
  c->sm2PendingLen = total;
  return CKR_OK;
}

// Opens the context's SM3 hash object on the token when none is open.
CK_RV OpenHash(CK_SLOT_ID slotId, P11SignCtx* c) {
  if (c->tokenHash != 0) return CKR_OK;
  u32 hash = 0;
  const u32 rv = P11TokenHashInit(static_cast<u32>(slotId), Sm3(), &hash);
  if (rv != 0) return rv;
  c->tokenHash = hash;
  return CKR_OK;
}

CK_RV FeedHash(P11SignCtx* c, const u8* pData, CK_ULONG ulData) {
  const u32 hash = static_cast<u32>(c->tokenHash);
  return P11ForEachChunk(pData, ulData, [hash](const u8* p, u32 len) -> CK_RV {
    return P11TokenHashUpdate(hash, p, len);
  });
}

// Puts the data (SM3_SM2: hashed on the token; SM2_SIGN: the 32-byte digest)
// into the context's hash object.
CK_RV HashForSignature(CK_SLOT_ID slotId, P11SignCtx* c, const u8* pData, CK_ULONG ulData) {
  const bool digestGiven = c->mech == P11VendorNumber(P11VW_CKM_SM2_SIGN);
  if (!digestGiven && c->mech != P11VendorNumber(P11VW_CKM_SM3_SM2)) return CKR_MECHANISM_INVALID;
  if (digestGiven && ulData != kDigestLen) return CKR_DATA_INVALID;
  CK_RV rv = OpenHash(slotId, c);
  if (rv != CKR_OK) return rv;
  if (digestGiven) return P11TokenHashSetValue(static_cast<u32>(c->tokenHash), pData, kDigestLen);
  rv = FeedHash(c, pData, ulData);
  if (rv != CKR_OK) return rv;
  return P11TokenHashFinal(static_cast<u32>(c->tokenHash), nullptr, nullptr);
}

using TokenCipherFn = u32 (*)(u32, u32, u8*, u32*, const u8*, u32, u32);

// One call of the token's container cipher with CK_ULONG lengths.
CK_RV TokenCipher(TokenCipherFn fn, CK_SLOT_ID slotId, P11CipherCtx* c, u8* pOut,
                  CK_ULONG* pulOut, const u8* pIn, CK_ULONG ulIn, u32 final) {
  if (ulIn > UINT_MAX) return CKR_DATA_LEN_RANGE;
  u32 outLen = pulOut == nullptr ? 0 : Clamp32(*pulOut);
  const CK_RV rv = fn(static_cast<u32>(slotId), static_cast<u32>(c->key), pOut, &outLen, pIn,
                      static_cast<u32>(ulIn), final);
  if (pulOut != nullptr && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)) *pulOut = outLen;
  return rv;
}

// The update of both directions: the part joins the collected data and
// nothing comes out yet. A length query (no output buffer) takes nothing,
// since the caller gives the same part again. Parts beyond the bound are
// refused with tooLong, which ends the operation.
CK_RV CollectUpdate(P11CipherCtx* c, u8* pOut, CK_ULONG* pulOut, const u8* pPart,
                    CK_ULONG ulPart, CK_RV tooLong) {
  if (pPart == nullptr && ulPart != 0) return CKR_ARGUMENTS_BAD;
  if (!IsCipherMech(c->mech)) return CKR_MECHANISM_INVALID;
  if (ulPart > kCollectMax - Held(c)) return tooLong;
  if (pulOut != nullptr) *pulOut = 0;
  if (pOut == nullptr) return CKR_OK;
  return AppendPending(c, pPart, ulPart);
}

// The final of both directions: the one-shot operation over the collected
// data. A length query and a short buffer keep them for the next call.
CK_RV CollectFinal(TokenCipherFn fn, CK_SLOT_ID slotId, P11CipherCtx* c, u8* pOut,
                   CK_ULONG* pulOut) {
  const CK_RV rv = TokenCipher(fn, slotId, c, pOut, pulOut, c->pSm2Pending, c->sm2PendingLen, 1);
  if (!((rv == CKR_OK && pOut == nullptr) || rv == CKR_BUFFER_TOO_SMALL)) P11Sm2DropPending(c);
  return rv;
}

}  // namespace

void P11Sm2DropPending(P11CipherCtx* c) {
  if (c == nullptr) return;
  if (c->pSm2Pending != nullptr) {
    KvMemSafeClear(c->pSm2Pending, static_cast<u32>(c->sm2PendingRoom));
    std::free(c->pSm2Pending);
  }
  c->pSm2Pending = nullptr;
  c->sm2PendingLen = 0;
  c->sm2PendingRoom = 0;
}

CK_RV P11Sm2Init(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey,
                 const CK_MECHANISM* pMechanism, u8, u32 kind) {
  if (ctx == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const bool cipherKind = kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT;
  if (cipherKind) {
    // A new operation starts with nothing pending.
    P11Sm2DropPending(CipherCtx(ctx));
  }
  if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  CK_ULONG keyType = 0;
  if (!P11KeyUlong(pKey, CKA_KEY_TYPE, &keyType) ||
      keyType != P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_SM2)])
    return CKR_KEY_TYPE_INCONSISTENT;
  if (!cipherKind && kind != P11_OP_SIGN && kind != P11_OP_VERIFY) return CKR_GENERAL_ERROR;
  // Encryption and decryption are served by the two encryption numbers only.
  if (cipherKind && !IsCipherMech(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
  return CKR_OK;
}

CK_RV P11Sm2Sign(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                 CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || (pData == nullptr && ulData != 0))
    return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  if (!P11OutRoom(pOut, pulOut, P11Sm2SigMaxLen(2 * kDigestLen), &rv)) return rv;
  P11SignCtx* c = SignCtx(ctx);
  if (c->mech == P11VendorNumber(P11VW_CKM_SM2_SIGN) && ulData != kDigestLen)
    return CKR_DATA_INVALID;
  if (!P11ObjIsToken(pKey)) return CKR_GENERAL_ERROR;
  rv = HashForSignature(slotId, c, pData, ulData);
  if (rv != CKR_OK) return rv;
  u8 raw[kRawSigMax];
  u32 rawLen = sizeof raw;
  rv = P11TokenSignHash(Sm3(), static_cast<u32>(slotId), static_cast<u32>(c->key),
                        static_cast<u32>(c->tokenHash), raw, &rawLen);
  if (rv != CKR_OK) return rv;
  u32 outLen = Clamp32(*pulOut);
  rv = KvDerEncodeSm2Signature(raw, rawLen, pOut, &outLen);
  if (rv == CKR_OK) *pulOut = outLen;
  return rv;
}

CK_RV P11Sm2SignUpdate(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8*,
                       CK_ULONG*, const u8* pPart, CK_ULONG ulPart) {
  if (ctx == nullptr || (pPart == nullptr && ulPart != 0)) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  if (!IsSignMech(c->mech)) return CKR_MECHANISM_INVALID;
  const CK_RV rv = OpenHash(slotId, c);
  if (rv != CKR_OK) return rv;
  return FeedHash(c, pPart, ulPart);
}

CK_RV P11Sm2SignFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey,
                      u8* pOut, CK_ULONG* pulOut, const u8*, CK_ULONG) {
  return P11Sm2Sign(slotId, pSession, ctx, pKey, pOut, pulOut, nullptr, 0);
}

CK_RV P11Sm2Verify(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8* pData,
                   CK_ULONG* pulData, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulData = pulData == nullptr ? 0 : *pulData;
  if ((pData == nullptr && ulData != 0) || (pSig == nullptr && ulSig != 0))
    return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  CK_RV rv = HashForSignature(slotId, c, pData, ulData);
  if (rv != CKR_OK) return rv;
  u8 raw[kRawSigMax];
  u32 rawLen = sizeof raw;
  // A signature that is no SM2 signature at all does not verify either.
  if (KvDerDecodeSm2Signature(pSig, Clamp32(ulSig), raw, &rawLen) != 0)
    return CKR_SIGNATURE_INVALID;
  return P11TokenVerifyHash(static_cast<u32>(slotId), static_cast<u32>(c->key),
                            static_cast<u32>(c->tokenHash), raw, rawLen);
}

CK_RV P11Sm2VerifyUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                         P11Object* pKey, u8* pPart, CK_ULONG* pulPart, const u8*, CK_ULONG) {
  return P11Sm2SignUpdate(slotId, pSession, ctx, pKey, nullptr, nullptr, pPart,
                          pulPart == nullptr ? 0 : *pulPart);
}

CK_RV P11Sm2VerifyFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey,
                        u8*, CK_ULONG*, const u8* pSig, CK_ULONG ulSig) {
  return P11Sm2Verify(slotId, pSession, ctx, pKey, nullptr, nullptr, pSig, ulSig);
}

CK_RV P11Sm2Encrypt(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                    CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || (pData == nullptr && ulData != 0))
    return CKR_ARGUMENTS_BAD;
  P11CipherCtx* c = CipherCtx(ctx);
  if (!IsCipherMech(c->mech)) return CKR_MECHANISM_INVALID;
  return TokenCipher(P11TokenEncrypt, slotId, c, pOut, pulOut, pData, ulData, 1);
}

CK_RV P11Sm2EncryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                          CK_ULONG* pulOut, const u8* pPart, CK_ULONG ulPart) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return CollectUpdate(CipherCtx(ctx), pOut, pulOut, pPart, ulPart, CKR_DATA_LEN_RANGE);
}

CK_RV P11Sm2EncryptFinal(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                         CK_ULONG* pulOut, const u8*, CK_ULONG) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  return CollectFinal(P11TokenEncrypt, slotId, CipherCtx(ctx), pOut, pulOut);
}

CK_RV P11Sm2Decrypt(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                    CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || (pData == nullptr && ulData != 0))
    return CKR_ARGUMENTS_BAD;
  // Only a container key can decrypt: its private half stays on the token.
  if (!P11ObjIsToken(pKey)) return CKR_GENERAL_ERROR;
  P11CipherCtx* c = CipherCtx(ctx);
  if (!IsCipherMech(c->mech)) return CKR_MECHANISM_INVALID;
  if (pOut == nullptr) {
    *pulOut = ulData;  // an upper bound of the plaintext
    return CKR_OK;
  }
  return TokenCipher(P11TokenDecrypt, slotId, c, pOut, pulOut, pData, ulData, 1);
}

CK_RV P11Sm2DecryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                          CK_ULONG* pulOut, const u8* pPart, CK_ULONG ulPart) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  return CollectUpdate(CipherCtx(ctx), pOut, pulOut, pPart, ulPart,
                       CKR_ENCRYPTED_DATA_LEN_RANGE);
}

CK_RV P11Sm2DecryptFinal(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8* pOut,
                         CK_ULONG* pulOut, const u8*, CK_ULONG) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  P11CipherCtx* c = CipherCtx(ctx);
  // No ciphertext was given at all.
  if (c->pSm2Pending == nullptr && c->mech == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT))
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (pOut == nullptr) {
    *pulOut = c->sm2PendingLen;  // an upper bound of the plaintext, as the one-shot gives
    return CKR_OK;
  }
  return CollectFinal(P11TokenDecrypt, slotId, c, pOut, pulOut);
}

CK_RV P11Sm2NoRecover(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                      const u8*, CK_ULONG) {
  return CKR_MECHANISM_INVALID;
}

const P11MechOps P11Sm2MechOps = {
    0x3F3,
    P11Sm2Init,
    P11Sm2Encrypt, P11Sm2EncryptUpdate, P11Sm2EncryptFinal,
    P11Sm2Decrypt, P11Sm2DecryptUpdate, P11Sm2DecryptFinal,
    P11Sm2Sign, P11Sm2SignUpdate, P11Sm2SignFinal,
    P11Sm2Verify, P11Sm2VerifyUpdate, P11Sm2VerifyFinal,
    P11Sm2NoRecover, P11Sm2NoRecover,
};
