// RSA mechanisms: signing and decryption with the token's container key
// (digests through the token hash object), verification through the
// container's public key, encryption and verify-recover in software with the
// key object's modulus and exponent.
#include <cstring>
#include <vector>

#include "KvAlgAsym.h"
#include "KvAsymKey.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "P11Asym.h"
#include "P11OpInternal.h"

namespace {

constexpr CK_ULONG kMaxModulus = 512;
constexpr u32 kDecryptBuffer = 1024;
// The token access layer's decryption mode: the step word 1, and for
// CKM_RSA_X_509 the raw flag, so the whole block comes back with any
// padding still in place.
constexpr u32 kDecryptMode = 1;
constexpr u32 kDecryptRaw = 0x80000000u;
constexpr CK_ULONG kMd5Sha1Len = 36;

struct DigestInfoRow {
  CK_MECHANISM_TYPE digest;
  u8 len;
  u8 prefix[19];
};
// DigestInfo prefixes of PKCS#1 (RFC 8017, section 9.2, note 1); the last
// byte of each is the hash length.
const DigestInfoRow kDigestInfo[] = {
    {CKM_MD5, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02,
                   0x05, 0x05, 0x00, 0x04, 0x10}},
    {CKM_SHA_1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00,
                     0x04, 0x14}},
    {CKM_SHA256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                      0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {CKM_SHA384, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                      0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {CKM_SHA512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                      0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
};

P11SignCtx* SignCtx(void* ctx) { return static_cast<P11SignCtx*>(ctx); }
P11CipherCtx* CipherCtx(void* ctx) { return static_cast<P11CipherCtx*>(ctx); }

bool IsRawMech(CK_MECHANISM_TYPE type) { return type == CKM_RSA_PKCS || type == CKM_RSA_X_509; }

// What the token hash object receives for one signature or verification:
// the mechanism it is opened with, and either data to hash or a value to set.
struct TokenValue {
  CK_MECHANISM_TYPE mech = 0;
  bool hashData = false;
  const u8* value = nullptr;
  u32 valueLen = 0;
  u8 block[kMaxModulus] = {};
  ~TokenValue() { KvMemSafeClear(block, sizeof block); }
};

CK_RV DataLenCheck(CK_MECHANISM_TYPE mech, CK_ULONG n, CK_ULONG ulData) {
  if (mech == CKM_RSA_PKCS && ulData + 11 > n) return CKR_DATA_LEN_RANGE;
  if (mech == CKM_RSA_X_509 && ulData > n) return CKR_DATA_LEN_RANGE;
  return CKR_OK;
}

using DigestMechFn = CK_RV (*)(CK_MECHANISM_TYPE, CK_MECHANISM_TYPE*);

// The value and mechanism of one signature over the data (the checks on its
// length are done by the caller); digestOf names the digest of a
// hash-then-sign mechanism.
CK_RV PrepareValue(CK_MECHANISM_TYPE mech, CK_ULONG n, const u8* pData, CK_ULONG ulData,
                   DigestMechFn digestOf, TokenValue* v) {
  if (!IsRawMech(mech)) {
    const CK_RV rv = digestOf(mech, &v->mech);
    if (rv != CKR_OK) return rv;
    v->hashData = true;
    return CKR_OK;
  }
  if (n > kMaxModulus) return CKR_GENERAL_ERROR;
  if (ulData == kMd5Sha1Len) {
    v->mech = P11_CKM_MD5_SHA1;
    v->value = pData;
    v->valueLen = static_cast<u32>(ulData);
    return CKR_OK;
  }
  const u8* hash = nullptr;
  CK_ULONG hashLen = 0;
  CK_MECHANISM_TYPE digest = 0;
  if (P11RsaParseDigestInfo(pData, ulData, &digest, &hash, &hashLen) == 1) {
    v->mech = digest;
    v->value = hash;
    v->valueLen = static_cast<u32>(hashLen);
    return CKR_OK;
  }
  // A raw block: the token layer hands it to the hash object with its
  // length word.
  v->mech = P11_CKM_RAW_DATA;
  const u32 n32 = static_cast<u32>(n);
  u8* block = v->block;
  if (mech == CKM_RSA_PKCS) {
    u32 outLen = n32;
    if (KvPadding(pData, static_cast<u32>(ulData), KV_PAD_PKCS1_TYPE1, n32, block, &outLen) != 0 ||
        outLen != n32)
      return CKR_DATA_INVALID;
  } else {
    std::memset(block, 0, n - ulData);
    if (ulData > 0) std::memcpy(block + (n - ulData), pData, ulData);
  }
  v->value = v->block;
  v->valueLen = n32;
  return CKR_OK;
}

// Opens the context's token hash object when none is open and feeds it.
CK_RV FeedTokenHash(CK_SLOT_ID slotId, P11SignCtx* c, const TokenValue& v, const u8* pData,
                    CK_ULONG ulData) {
  if (c->tokenHash == 0) {
    u32 hash = 0;
    const u32 rv = P11TokenHashInit(static_cast<u32>(slotId), v.mech, &hash);
    if (rv != 0) return rv;
    c->tokenHash = hash;
  }
  const u32 hash = static_cast<u32>(c->tokenHash);
  if (!v.hashData) return P11TokenHashSetValue(hash, v.value, v.valueLen);
  const CK_RV rv = P11ForEachChunk(pData, ulData, [hash](const u8* p, u32 len) -> CK_RV {
    return P11TokenHashUpdate(hash, p, len);
  });
  if (rv != CKR_OK) return rv;
  return P11TokenHashFinal(hash, nullptr, nullptr);
}

// A key block of the crypto library with the public parts of the key.
CK_RV PublicBlock(const P11Object* pKey, CK_ULONG n, BlkAsymKeyTag* block) {
  const u8* mod = nullptr;
  const u8* exp = nullptr;
  CK_ULONG modLen = 0;
  CK_ULONG expLen = 0;
  const CK_RV rv = P11RsaPublicParts(pKey, &mod, &modLen, &exp, &expLen);
  if (rv != CKR_OK) return rv;
  if (modLen > sizeof block->key.rsa.n || expLen > sizeof block->key.rsa.e || n > kMaxModulus)
    return CKR_GENERAL_ERROR;
  std::memset(block, 0, sizeof *block);
  block->u4AlgId = KV_ASYM_RSA;
  block->u4KeyLen = static_cast<u32>(n);
  block->key.rsa.u4ExpLen = static_cast<u32>(expLen);
  std::memcpy(block->key.rsa.e, exp, expLen);
  std::memcpy(block->key.rsa.n, mod, modLen);
  return CKR_OK;
}

u32 MaskNonZero(u32 v) { return static_cast<u32>(0) - ((v | (static_cast<u32>(0) - v)) >> 31); }
u32 MaskZero(u32 v) { return ~MaskNonZero(v); }

}  // namespace

int P11OutRoom(const u8* pOut, CK_ULONG* pulOut, CK_ULONG count, CK_RV* pRv) {
  if (pOut != nullptr && *pulOut >= count) return 1;
  *pRv = pOut == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *pulOut = count;
  return 0;
}

CK_RV P11OutCopy(u8* pOut, CK_ULONG* pulOut, const u8* pData, CK_ULONG count) {
  if (pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  if (!P11OutRoom(pOut, pulOut, count, &rv)) return rv;
  if (count > 0) std::memcpy(pOut, pData, count);
  *pulOut = count;
  return CKR_OK;
}

CK_RV P11RsaSignDigestMech(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE* pDigest) {
  CK_MECHANISM digest{};
  const CK_RV rv = P11MacDigestMech(mech, nullptr, 0, &digest);
  if (rv == CKR_OK) *pDigest = digest.mechanism;
  return rv;
}

CK_ULONG P11RsaModulusLen(const P11Object* pKey) {
  const u8* mod = nullptr;
  CK_ULONG len = 0;
  if (P11KeyAttr(pKey, CKA_MODULUS, &mod, &len) && len != 0) return len;
  CK_ULONG bits = 0;
  if (P11KeyUlong(pKey, CKA_MODULUS_BITS, &bits)) return (bits + 7) / 8;
  return 0;
}

CK_RV P11RsaPublicParts(const P11Object* pKey, const u8** ppModulus, CK_ULONG* pulModulus,
                        const u8** ppExponent, CK_ULONG* pulExponent) {
  if (!P11KeyAttr(pKey, CKA_MODULUS, ppModulus, pulModulus) || *pulModulus == 0 ||
      !P11KeyAttr(pKey, CKA_PUBLIC_EXPONENT, ppExponent, pulExponent) || *pulExponent == 0)
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV P11RsaPadFlag(CK_MECHANISM_TYPE type, int* pPadded) {
  switch (type) {
    case CKM_RSA_X_509:
      *pPadded = 0;
      return CKR_OK;
    case CKM_RSA_PKCS: case CKM_MD2_RSA_PKCS: case CKM_MD5_RSA_PKCS: case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS: case CKM_SHA512_RSA_PKCS:
      *pPadded = 1;
      return CKR_OK;
    default:
      return CKR_MECHANISM_INVALID;
  }
}

int P11RsaParseDigestInfo(const u8* pData, CK_ULONG ulData, CK_MECHANISM_TYPE* pDigest,
                          const u8** ppHash, CK_ULONG* pulHash) {
  const u8* p = pData;
  CK_ULONG len = ulData;
  if (ulData == 128 || ulData == 256 || ulData == 512) {
    u8 content[kMaxModulus];
    u32 contentLen = sizeof content;
    const u32 n = static_cast<u32>(ulData);
    if (KvPaddingRemoveEx(pData, n, KV_PAD_PKCS1_TYPE1, n, content, sizeof content,
                          &contentLen) == 0 &&
        contentLen <= ulData) {
      // The content is the end of the block itself.
      p = pData + (ulData - contentLen);
      len = contentLen;
    }
  }
  for (const DigestInfoRow& row : kDigestInfo) {
    if (len == static_cast<CK_ULONG>(row.len) + row.prefix[row.len - 1] &&
        std::memcmp(p, row.prefix, row.len) == 0) {
      *pDigest = row.digest;
      *ppHash = p + row.len;
      *pulHash = row.prefix[row.len - 1];
      return 1;
    }
  }
  *pDigest = P11_CKM_RAW_DATA;
  *ppHash = pData;
  *pulHash = ulData;
  return 0;
}

CK_RV P11RsaRemoveType2(const u8* pBlock, CK_ULONG blockLen, CK_ULONG* pOffset, CK_ULONG* pLen) {
  if (pBlock == nullptr || blockLen < 11 || blockLen > kDecryptBuffer)
    return CKR_ENCRYPTED_DATA_INVALID;
  u32 bad = MaskNonZero(pBlock[0]) | MaskNonZero(pBlock[1] ^ 0x02u);
  u32 found = 0;  // all ones once the separator was seen
  u32 sep = 0;
  for (CK_ULONG i = 2; i < blockLen; ++i) {
    const u32 isZero = MaskZero(pBlock[i]);
    const u32 first = isZero & ~found;
    sep |= first & static_cast<u32>(i);
    found |= isZero;
  }
  bad |= ~found;
  // At least eight padding bytes (separator at index 10 or later), a
  // message of at least one byte.
  bad |= MaskNonZero((sep - 10u) >> 31);
  bad |= MaskZero(static_cast<u32>(blockLen) - 1u - sep);
  if (bad != 0) return CKR_ENCRYPTED_DATA_INVALID;
  *pOffset = sep + 1;
  *pLen = blockLen - sep - 1;
  return CKR_OK;
}

CK_RV P11RsaInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object* pKey,
                 const CK_MECHANISM* pMechanism, u8, u32 kind) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  CK_ULONG keyType = 0;
  if (!P11KeyUlong(pKey, CKA_KEY_TYPE, &keyType) || keyType != CKK_RSA)
    return CKR_KEY_TYPE_INCONSISTENT;
  if (kind != P11_OP_ENCRYPT && kind != P11_OP_DECRYPT && kind != P11_OP_SIGN &&
      kind != P11_OP_VERIFY)
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV P11RsaSign(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                 CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || (pData == nullptr && ulData != 0))
    return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const CK_ULONG n = P11RsaModulusLen(pKey);
  if (n == 0) return CKR_GENERAL_ERROR;
  if (pOut == nullptr) {
    *pulOut = n;
    return CKR_OK;
  }
  CK_RV rv = DataLenCheck(c->mech, n, ulData);
  if (rv != CKR_OK) return rv;
  if (*pulOut < n) {
    *pulOut = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  TokenValue v;
  rv = PrepareValue(c->mech, n, pData, ulData, P11RsaSignDigestMech, &v);
  if (rv != CKR_OK) return rv;
  if (!P11ObjIsToken(pKey)) return CKR_GENERAL_ERROR;
  rv = FeedTokenHash(slotId, c, v, pData, ulData);
  if (rv != CKR_OK) return rv;
  u32 outLen = *pulOut > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(*pulOut);
  rv = P11TokenSignHash(v.mech, static_cast<u32>(slotId), static_cast<u32>(c->key),
                        static_cast<u32>(c->tokenHash), pOut, &outLen);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulOut = outLen;
  return rv;
}

CK_RV P11RsaSignUpdate(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object*, u8*,
                       CK_ULONG*, const u8* pPart, CK_ULONG ulPart) {
  if (ctx == nullptr || (pPart == nullptr && ulPart != 0)) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  if (IsRawMech(c->mech)) return CKR_MECHANISM_INVALID;
  CK_MECHANISM_TYPE digest = 0;
  CK_RV rv = P11RsaSignDigestMech(c->mech, &digest);
  if (rv != CKR_OK) return rv;
  if (c->tokenHash == 0) {
    u32 hash = 0;
    rv = P11TokenHashInit(static_cast<u32>(slotId), digest, &hash);
    if (rv != CKR_OK) return rv;
    c->tokenHash = hash;
  }
  const u32 hash = static_cast<u32>(c->tokenHash);
  return P11ForEachChunk(pPart, ulPart, [hash](const u8* p, u32 len) -> CK_RV {
    return P11TokenHashUpdate(hash, p, len);
  });
}

CK_RV P11RsaSignFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey,
                      u8* pOut, CK_ULONG* pulOut, const u8*, CK_ULONG) {
  return P11RsaSign(slotId, pSession, ctx, pKey, pOut, pulOut, nullptr, 0);
}

CK_RV P11RsaVerify(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pData,
                   CK_ULONG* pulData, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulData = pulData == nullptr ? 0 : *pulData;
  if (pData == nullptr && ulData != 0) return CKR_ARGUMENTS_BAD;
  P11SignCtx* c = SignCtx(ctx);
  const CK_ULONG n = P11RsaModulusLen(pKey);
  if (n == 0) return CKR_GENERAL_ERROR;
  if (ulSig != n || pSig == nullptr) return CKR_SIGNATURE_LEN_RANGE;
  CK_RV rv = DataLenCheck(c->mech, n, ulData);
  if (rv != CKR_OK) return rv;
  TokenValue v;
  rv = PrepareValue(c->mech, n, pData, ulData, P11RsaVerifyDigestMech, &v);
  if (rv != CKR_OK) return rv;
  rv = FeedTokenHash(slotId, c, v, pData, ulData);
  if (rv != CKR_OK) return rv;
  return P11TokenVerifyHash(static_cast<u32>(slotId), static_cast<u32>(c->key),
                            static_cast<u32>(c->tokenHash), pSig, static_cast<u32>(ulSig));
}

CK_RV P11RsaVerifyUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                         P11Object* pKey, u8* pPart, CK_ULONG* pulPart, const u8*, CK_ULONG) {
  return P11RsaSignUpdate(slotId, pSession, ctx, pKey, nullptr, nullptr, pPart,
                          pulPart == nullptr ? 0 : *pulPart);
}

CK_RV P11RsaVerifyFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey,
                        u8*, CK_ULONG*, const u8* pSig, CK_ULONG ulSig) {
  return P11RsaVerify(slotId, pSession, ctx, pKey, nullptr, nullptr, pSig, ulSig);
}

CK_RV P11RsaVerifyRecover(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                          CK_ULONG* pulOut, const u8* pSig, CK_ULONG ulSig) {
  if (ctx == nullptr || pulOut == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = P11RsaModulusLen(pKey);
  if (n == 0) return CKR_GENERAL_ERROR;
  if (ulSig != n || pSig == nullptr) return CKR_SIGNATURE_LEN_RANGE;
  BlkAsymKeyTag block;
  CK_RV rv = PublicBlock(pKey, n, &block);
  if (rv != CKR_OK) return rv;
  int padded = 0;
  rv = P11RsaPadFlag(SignCtx(ctx)->mech, &padded);
  if (rv != CKR_OK) return rv;
  u8 plain[kDecryptBuffer];
  u32 plainLen = sizeof plain;
  if (KvAsymEnc(&block, pSig, static_cast<u32>(n), plain, &plainLen) != 0)
    return CKR_SIGNATURE_INVALID;
  const u8* result = plain;
  CK_ULONG resultLen = plainLen;
  u8 content[kDecryptBuffer];
  if (padded) {
    u32 contentLen = sizeof content;
    if (KvPaddingRemoveEx(plain, plainLen, KV_PAD_PKCS1_TYPE1, static_cast<u32>(n), content,
                          sizeof content, &contentLen) != 0)
      return CKR_SIGNATURE_INVALID;
    result = content;
    resultLen = contentLen;
  }
  return P11OutCopy(pOut, pulOut, result, resultLen);
}

CK_RV P11RsaEncrypt(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                    CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || (pData == nullptr && ulData != 0))
    return CKR_ARGUMENTS_BAD;
  const u8* mod = nullptr;
  const u8* exp = nullptr;
  CK_ULONG n = 0;
  CK_ULONG expLen = 0;
  CK_RV rv = P11RsaPublicParts(pKey, &mod, &n, &exp, &expLen);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE mech = CipherCtx(ctx)->mech;
  int padded = 0;
  rv = P11RsaPadFlag(mech, &padded);
  if (rv != CKR_OK) return rv;
  if (n > kMaxModulus) return CKR_GENERAL_ERROR;
  if (mech == CKM_RSA_PKCS && ulData + 11 > n) return CKR_DATA_LEN_RANGE;
  if (!padded && ulData > n) return CKR_DATA_LEN_RANGE;
  if (!P11OutRoom(pOut, pulOut, n, &rv)) return rv;
  BlkAsymKeyTag block;
  rv = PublicBlock(pKey, n, &block);
  if (rv != CKR_OK) return rv;
  u8 in[kMaxModulus] = {};
  const u32 n32 = static_cast<u32>(n);
  if (padded) {
    u32 padLen = n32;
    if (ulData > n || KvPadding(pData, static_cast<u32>(ulData), KV_PAD_PKCS1_TYPE2, n32, in,
                                &padLen) != 0)
      return CKR_DATA_LEN_RANGE;
  } else if (ulData > 0) {
    std::memcpy(in + (n - ulData), pData, ulData);
  }
  u32 outLen = n32;
  const u32 r = KvAsymEnc(&block, in, n32, pOut, &outLen);
  KvMemSafeClear(in, sizeof in);
  if (r != 0) return r;
  *pulOut = outLen;
  return CKR_OK;
}

CK_RV P11RsaDecrypt(CK_SLOT_ID slotId, BlkP11SessionTag*, void* ctx, P11Object* pKey, u8* pOut,
                    CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData) {
  if (ctx == nullptr || pulOut == nullptr || pData == nullptr) return CKR_ARGUMENTS_BAD;
  // Only a container key can decrypt: its private half stays on the token.
  if (!P11ObjIsToken(pKey)) return CKR_GENERAL_ERROR;
  if (ulData > kDecryptBuffer) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  std::vector<u8> plain(kDecryptBuffer);
  u32 plainLen = kDecryptBuffer;
  const u32 mode = CipherCtx(ctx)->mech == CKM_RSA_X_509 ? kDecryptRaw | kDecryptMode
                                                         : kDecryptMode;
  CK_RV rv = P11TokenDecrypt(static_cast<u32>(slotId), static_cast<u32>(CipherCtx(ctx)->key),
                             plain.data(), &plainLen, pData, static_cast<u32>(ulData), mode);
  if (rv == CKR_OK) {
    CK_ULONG offset = 0;
    CK_ULONG len = plainLen;
    if (plainLen == ulData && CipherCtx(ctx)->mech == CKM_RSA_PKCS)
      rv = P11RsaRemoveType2(plain.data(), plainLen, &offset, &len);
    if (rv == CKR_OK) rv = P11OutCopy(pOut, pulOut, plain.data() + offset, len);
  }
  KvMemSafeClear(plain.data(), kDecryptBuffer);
  return rv;
}

CK_RV P11RsaNoMultiPart(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                        const u8*, CK_ULONG) {
  return CKR_MECHANISM_INVALID;
}

const P11MechOps P11RsaMechOps = {
    0x3F3,
    P11RsaInit,
    P11RsaEncrypt, P11RsaNoMultiPart, P11RsaNoMultiPart,
    P11RsaDecrypt, P11RsaNoMultiPart, P11RsaNoMultiPart,
    P11RsaSign, P11RsaSignUpdate, P11RsaSignFinal,
    P11RsaVerify, P11RsaVerifyUpdate, P11RsaVerifyFinal,
    P11RsaSignRecover, P11RsaVerifyRecover,
};
