// Asymmetric facade, key-record functions: one row of operations per kind of
// key (RSA, SM2, the other curves), chosen by the record's algorithm.
#include "tinyRsaInternal.h"  // first: sets the OpenSSL API level

#include <algorithm>
#include <cstring>
#include <iterator>

#include "KvAlgAsym.h"
#include "KvAlgEcc.h"
#include "KvAlgRsa.h"
#include "KvHash.h"
#include "tinyRsa.h"

using namespace kvcrypto;
using namespace tinyecc;

namespace {

using Record = BlkAsymKeyTag;

constexpr u32 kSm2Len = TINY_SM2_COORD_LEN;

// The output-buffer rule on a known size: true when the call ends here, with
// its result in *rv (a size query or a short buffer).
bool SizeOnly(const u8* out, u32* outLen, u32 size, u32* rv) {
  if (out && *outLen >= size) return false;
  *rv = out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
  *outLen = size;
  return true;
}

// A key length the record's fields can hold.
bool RsaKeyLenFits(u32 keyLen) { return keyLen >= 2 && keyLen <= kRsaMaxKeyLen; }

// An RSA record must carry a key length its fields can hold and an exponent
// of at most four bytes; anything else is refused rather than misread.
u32 RsaKeyLen(const Record& key, u32* keyLen) {
  if (!RsaKeyLenFits(key.u4KeyLen) || key.key.rsa.u4ExpLen > kRsaMaxExpLen)
    return KV_ERR_BAD_ARGUMENT;
  *keyLen = key.u4KeyLen;
  return KV_OK;
}

// The curve context of a record whose key length is the curve's L.
u32 OpenCurve(const Record& key, EccPtr* ctx) {
  ctx->reset(tinyEccInit(key.u4AlgId));
  if (!*ctx) return KV_ERR_NO_MEMORY;
  return (*ctx)->u2ModLen == key.u4KeyLen ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

// x || y of a curve record, L bytes each from the starts of their slots.
struct CurvePoint {
  u8 xy[2 * sizeof(BlkEccKeyTag::x)];
  explicit CurvePoint(const Record& key) {
    tinyEccPointMerge(key.key.ecc.x, key.key.ecc.y, static_cast<u16>(key.u4KeyLen), xy);
  }
};

// Generation writes into a wiped scratch record and copies the key material
// only on success, so no bytes of an earlier key stay behind it.
u32 CommitKey(Record* key, const Record& scratch, u32 rv) {
  if (rv == KV_OK) std::memcpy(&key->key, &scratch.key, sizeof key->key);
  return rv;
}

// Only the key length is the caller's: the exponent length is written here,
// whatever the record held before.
u32 RsaGenKey(Record* key) {
  if (!RsaKeyLenFits(key->u4KeyLen)) return KV_ERR_BAD_ARGUMENT;
  Wiped<Record> scratch;
  BlkRsaKeyTag& rsa = scratch.value.key.rsa;
  rsa.u4ExpLen = kRsaMaxExpLen;
  const u32 rv =
      KvRsaGen(key->u4KeyLen * 8, rsa.n, rsa.e, rsa.d, rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv);
  return CommitKey(key, scratch.value, rv);
}

u32 Sm2GenKey(Record* key) {
  Wiped<Record> scratch;
  BlkSm2KeyTag& sm2 = scratch.value.key.sm2;
  return CommitKey(key, scratch.value, KvSm2GenKey(sm2.d, sm2.x, sm2.y));
}

u32 CurveGenKey(Record* key) {
  EccPtr ctx(tinyEccInit(key->u4AlgId));
  if (!ctx) return KV_ERR_NO_MEMORY;
  const u16 width = ctx->u2ModLen;
  Wiped<Record> scratch;
  BlkEccKeyTag& ecc = scratch.value.key.ecc;
  u8 point[sizeof ecc.x + sizeof ecc.y];
  const u32 rv = tinyEccGenKey(ctx.get(), ecc.d, point);
  if (rv == KV_OK) {
    tinyEccPointSplit(point, width, ecc.x, ecc.y);
    key->u4KeyLen = width;
  }
  return CommitKey(key, scratch.value, rv);
}

u32 RsaSignSize(const Record& key, u32* size) { return RsaKeyLen(key, size); }

u32 RsaSign(const Record& key, const u8* block, u8* sig) {
  return tinyRsaPrivateEncrypt3(key.u4KeyLen, &key.key.rsa, block, sig);
}

u32 Sm2SignSize(const Record& key, u32* size) {
  if (key.u4KeyLen != kSm2Len) return KV_ERR_BAD_ARGUMENT;
  *size = 2 * kSm2Len;
  return KV_OK;
}

u32 Sm2Sign(const Record& key, const u8* digest, u8* sig) {
  return KvSm2Sign(key.key.sm2.d, digest, sig, sig + kSm2Len);
}

u32 CurveSignSize(const Record& key, u32* size) {
  EccPtr ctx;
  const u32 rv = OpenCurve(key, &ctx);
  if (rv == KV_OK) *size = 2u * key.u4KeyLen;
  return rv;
}

u32 CurveSign(const Record& key, const u8* digest, u8* sig) {
  EccPtr ctx;
  u32 rv = OpenCurve(key, &ctx);
  if (rv == KV_OK) rv = tinyEccSetKey(ctx.get(), key.key.ecc.d, 0);
  return rv != KV_OK ? rv : tinyEccSign(ctx.get(), digest, sig);
}

u32 RsaSignMsg(const Record& key, u32 hashId, const u8* msg, u32 len, u8* sig, u32* sigLen) {
  u8 block[kRsaMaxKeyLen];
  const u32 rv = KvRsaGenSignData(key.u4KeyLen, hashId, msg, len, block, nullptr);
  return rv != KV_OK ? rv : KvAsymSign(&key, block, sig, sigLen);
}

u32 Sm2SignMsg(const Record& key, u32 hashId, const u8* msg, u32 len, u8* sig, u32* sigLen) {
  u8 digest[kSm2Len];
  if (hashId != KV_HASH_SM3 || KvSm3Hash(1, &key, msg, len, digest) != kSm2Len)
    return KV_ERR_BAD_ARGUMENT;
  return KvAsymSign(&key, digest, sig, sigLen);
}

// The record's key length must be the curve's L: the signature is 2L bytes.
u32 CurveSignMsg(const Record& key, u32 hashId, const u8* msg, u32 len, u8* sig, u32* sigLen) {
  EccPtr ctx;
  u32 rv = OpenCurve(key, &ctx);
  if (rv != KV_OK || SizeOnly(sig, sigLen, 2u * key.u4KeyLen, &rv)) return rv;
  rv = KvEccSignMsg(ctx.get(), key.key.ecc.d, hashId, msg, len, sig);
  if (rv == KV_OK) *sigLen = 2u * key.u4KeyLen;
  return rv;
}

// RFC 8017 8.2.2: the whole block is compared with DigestInfo || digest (or
// the 36-byte MD5 || SHA-1 of TLS 1.0, which has no DigestInfo).
u32 RsaVerify(const Record& key, u32 hashId, const u8* digest, const u8* sig, u32 sigLen) {
  u32 keyLen = 0;
  u32 rv = RsaKeyLen(key, &keyLen);
  if (rv != KV_OK) return rv;
  u8 expected[KV_HASH_MAX_OID + KV_HASH_MAX_DIGEST];
  u32 len = KvHashGetOid(hashId, expected);
  const u32 digestLen = len ? expected[len - 1] : (hashId == KV_HASH_MD5_SHA1 ? 36u : 0u);
  if (digestLen == 0 || digestLen > KV_HASH_MAX_DIGEST) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(expected + len, digest, digestLen);
  len += digestLen;
  const BlkRsaKeyTag& rsa = key.key.rsa;
  return KvRsaVerify(keyLen, rsa.n, rsa.e, rsa.u4ExpLen, expected, len, sig, sigLen);
}

u32 Sm2Verify(const Record& key, u32 hashId, const u8* digest, const u8* sig, u32 sigLen) {
  if (sigLen != 2 * kSm2Len || hashId != KV_HASH_SM3) return KV_ERR_BAD_ARGUMENT;
  return KvSm2Verify(key.key.sm2.x, key.key.sm2.y, digest, sig, sig + kSm2Len);
}

u32 CurveVerify(const Record& key, u32, const u8* digest, const u8* sig, u32 sigLen) {
  EccPtr ctx;
  const u32 rv = OpenCurve(key, &ctx);
  if (rv != KV_OK) return rv;
  if (sigLen != 2u * key.u4KeyLen) return KV_ERR_BAD_ARGUMENT;
  const CurvePoint point(key);
  return tinyEccVerifyEx(ctx.get(), point.xy, digest, sig);
}

// The digest of a message for RSA, SM2 and unknown records: SM3 (with Za for
// an SM2 record when asked), MD5 || SHA-1, or the hash facade's digest.
u32 VerifyDigestOfMsg(const Record& key, u8 withZa, u32 hashId, const u8* msg, u32 len,
                      const u8* sig, u32 sigLen) {
  u8 digest[KV_HASH_MAX_DIGEST];
  u32 digestLen = 0;
  if (hashId == KV_HASH_SM3) {
    digestLen = KvSm3Hash(key.u4AlgId == KV_ASYM_SM2 ? withZa : 0, &key, msg, len, digest);
  } else if (hashId == KV_HASH_MD5_SHA1) {
    const u32 md5 = KvHashData(KV_HASH_MD5, msg, len, digest);
    digestLen = md5 ? md5 + KvHashData(KV_HASH_SHA1, msg, len, digest + md5) : 0;
    if (digestLen != 36) digestLen = 0;
  } else {
    digestLen = KvHashData(hashId, msg, len, digest);
  }
  if (digestLen == 0) return KV_ERR_BAD_ARGUMENT;
  return KvAsymVerifySignature(&key, hashId, digest, sig, sigLen);
}

u32 CurveVerifyMsg(const Record& key, u8, u32 hashId, const u8* msg, u32 len, const u8* sig,
                   u32 sigLen) {
  void* handle = nullptr;
  const u32 rv = KvEccInit(key.u4AlgId, &handle);
  if (rv != KV_OK) return rv;
  EccPtr ctx(static_cast<tinyEcc_st*>(handle));
  if (sigLen != 2u * key.u4KeyLen || ctx->u2ModLen != key.u4KeyLen) return KV_ERR_BAD_ARGUMENT;
  const CurvePoint point(key);
  return KvEccVerifySignatureMsg(handle, point.xy, hashId, msg, len, sig);
}

u32 RsaCrypt(const Record& key, const u8* data, u32 len, u8* out, u32* outLen, bool encrypt) {
  u32 keyLen = 0;
  u32 rv = RsaKeyLen(key, &keyLen);
  if (rv != KV_OK) return rv;
  if (len != keyLen) return KV_ERR_BAD_ARGUMENT;
  if (SizeOnly(out, outLen, keyLen, &rv)) return rv;
  const BlkRsaKeyTag& rsa = key.key.rsa;
  rv = encrypt ? KvRsaEnc(keyLen, rsa.n, rsa.e, rsa.u4ExpLen, data, out)
               : tinyRsaPrivateDecrypt3(keyLen, &rsa, data, out);
  if (rv == KV_OK) *outLen = keyLen;
  return rv;
}

u32 RsaEnc(const Record& key, const u8* data, u32 len, u8* out, u32* outLen) {
  return RsaCrypt(key, data, len, out, outLen, true);
}

u32 RsaDec(const Record& key, const u8* data, u32 len, u8* out, u32* outLen) {
  return RsaCrypt(key, data, len, out, outLen, false);
}

u32 Sm2Enc(const Record& key, const u8* data, u32 len, u8* out, u32* outLen) {
  if (key.u4KeyLen != kSm2Len) return KV_ERR_BAD_ARGUMENT;
  return KvSm2Enc(key.key.sm2.x, key.key.sm2.y, data, len, out, outLen);
}

u32 Sm2Dec(const Record& key, const u8* data, u32 len, u8* out, u32* outLen) {
  if (key.u4KeyLen != kSm2Len) return KV_ERR_BAD_ARGUMENT;
  return KvSm2Dec(key.key.sm2.d, data, len, out, outLen);
}

bool IsRsa(u32 algId) { return algId == KV_ASYM_RSA; }
bool IsSm2(u32 algId) { return algId == KV_ASYM_SM2; }
bool IsCurve(u32 algId) { return (algId & KV_ASYM_CURVE_BIT) != 0; }

// The operations of one kind of key; an empty entry is not supported.
struct AsymKind {
  bool (*matches)(u32 algId);
  u32 (*genKey)(Record* key);
  u32 (*signSize)(const Record& key, u32* size);
  u32 (*sign)(const Record& key, const u8* digest, u8* sig);
  u32 (*signMsg)(const Record& key, u32 hashId, const u8* msg, u32 len, u8* sig, u32* sigLen);
  u32 (*verify)(const Record& key, u32 hashId, const u8* digest, const u8* sig, u32 sigLen);
  u32 (*verifyMsg)(const Record& key, u8 withZa, u32 hashId, const u8* msg, u32 len,
                   const u8* sig, u32 sigLen);
  u32 (*enc)(const Record& key, const u8* data, u32 len, u8* out, u32* outLen);
  u32 (*dec)(const Record& key, const u8* data, u32 len, u8* out, u32* outLen);
};

const AsymKind kKinds[] = {
    {IsRsa, RsaGenKey, RsaSignSize, RsaSign, RsaSignMsg, RsaVerify, VerifyDigestOfMsg, RsaEnc,
     RsaDec},
    {IsSm2, Sm2GenKey, Sm2SignSize, Sm2Sign, Sm2SignMsg, Sm2Verify, VerifyDigestOfMsg, Sm2Enc,
     Sm2Dec},
    {IsCurve, CurveGenKey, CurveSignSize, CurveSign, CurveSignMsg, CurveVerify, CurveVerifyMsg,
     nullptr, nullptr},
};

// The row of a record's algorithm, or a row with every entry empty.
const AsymKind& KindOf(const Record& key) {
  static const AsymKind kNone = {};
  const auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                               [&](const AsymKind& kind) { return kind.matches(key.u4AlgId); });
  return it == std::end(kKinds) ? kNone : *it;
}

}  // namespace

extern "C" {

u32 KvAsymGenKeyPair(BlkAsymKeyTag* key) {
  if (!key) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  return kind.genKey ? kind.genKey(key) : KV_ERR_NOT_SUPPORTED;
}

u32 KvAsymSign(const BlkAsymKeyTag* key, const u8* digest, u8* sig, u32* sigLen) {
  if (!key || !digest || (!sig && !sigLen)) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  if (!kind.sign) return KV_ERR_NOT_SUPPORTED;
  u32 size = 0;
  u32 rv = kind.signSize(*key, &size);
  if (rv != KV_OK || (sigLen && SizeOnly(sig, sigLen, size, &rv))) return rv;
  rv = kind.sign(*key, digest, sig);
  if (rv == KV_OK && sigLen) *sigLen = size;
  return rv;
}

u32 KvAsymSignMsg(const BlkAsymKeyTag* key, u32 hashId, const u8* msg, u32 len, u8* sig,
                  u32* sigLen) {
  if (!key || !sigLen) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  return kind.signMsg ? kind.signMsg(*key, hashId, msg, len, sig, sigLen) : KV_ERR_NOT_SUPPORTED;
}

u32 KvAsymVerifySignature(const BlkAsymKeyTag* key, u32 hashId, const u8* digest,
                          const u8* sig, u32 sigLen) {
  if (!key || !digest || !sig || sigLen == 0) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  return kind.verify ? kind.verify(*key, hashId, digest, sig, sigLen) : KV_ERR_NOT_SUPPORTED;
}

u32 KvAsymVerifySignatureMsg(const BlkAsymKeyTag* key, u8 withZa, u32 hashId, const u8* msg,
                             u32 len, const u8* sig, u32 sigLen) {
  if (!key || !msg || len == 0) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  const auto verifyMsg = kind.verifyMsg ? kind.verifyMsg : VerifyDigestOfMsg;
  return verifyMsg(*key, withZa, hashId, msg, len, sig, sigLen);
}

u32 KvAsymEnc(const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out, u32* outLen) {
  if (!key || !data || !outLen) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  return kind.enc ? kind.enc(*key, data, len, out, outLen) : KV_ERR_NOT_SUPPORTED;
}

u32 KvAsymDec(const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out, u32* outLen) {
  if (!key || !data || !outLen) return KV_ERR_BAD_ARGUMENT;
  const AsymKind& kind = KindOf(*key);
  return kind.dec ? kind.dec(*key, data, len, out, outLen) : KV_ERR_NOT_SUPPORTED;
}

}  // extern "C"
