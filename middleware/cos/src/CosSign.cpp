// Signing, decryption, encryption and verification. Private keys stay on the
// token: the block to sign is prepared here (PKCS#1 v1.5 for RSA) and the
// token applies the key; a ciphertext goes to the token whole. Everything
// that needs a public key only runs on the host: encryption with the key the
// shared container record mirrors, verification with a key the caller gives.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosOpened.h"
#include "KvAlgEcc.h"
#include "KvAlgRsa.h"
#include "KvCore.h"
#include "KvHash.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "SlotHash.h"

namespace {

constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kSm2Len = 32;
constexpr u32 kSm2Point = 64;
constexpr u32 kSm2Hash = 32;
constexpr u32 kSm2Signature = 64;
// Plain signing command only up to this modulus; larger keys take the
// extended private-key operation.
constexpr u32 kPlainSignMaxModulus = 256;
constexpr u32 kErrIncompleteCipher = 0xE0600019u;

// The records an operation on one container works with.
struct Opened {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedCntTag* shared = nullptr;
};

u32 OpenCnt(u32 slotId, u32 appIndex, u32 handleId, Opened* o) {
  u32 rv = cosopen::OpenContext(slotId, &o->ctx);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* app = nullptr;
  rv = CosGetAppShared(o->ctx, appIndex, &app);
  if (rv != KV_OK) return rv;
  if (!app) return COS_ERR_NOT_OPEN;
  return CosGetCntRecords(o->ctx, app, handleId, &o->shared);
}

const BlkCosKeyBlockTag& BlockOf(const BlkCosSharedCntTag& cnt, u32 keySpec) {
  return keySpec == kSpecSign ? cnt.stSignBlock : cnt.stExchBlock;
}

bool RsaLength(u32 keyLen) { return keyLen == 128 || keyLen == 256 || keyLen == 512; }

// The output-buffer rule for an answer of a known length: true when out can
// take it; otherwise *pResult is the answer to give.
bool OutputFits(u32 needed, const u8* out, u32* pLen, u32* pResult) {
  if (out && *pLen >= needed) return true;
  *pLen = needed;
  *pResult = out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
  return false;
}

// The PKCS#1 v1.5 type-1 block of m bytes over the digest (with its
// DigestInfo prefix unless it carries one), or the raw data right-aligned.
u32 RsaSignBlock(u32 hashId, const u8* data, u32 length, u32 hasDigestInfo, u32 m, u8* block) {
  if (hashId == KV_HASH_RAW_DATA) {
    if (length > m) return COS_ERR_BAD_ARGUMENT;
    std::memset(block, 0, m);
    std::memcpy(block + m - length, data, length);
    return KV_OK;
  }
  u32 padded = m;
  // Longer than the block: the padding's own refusal, before the digest is
  // read or its prefixed length can wrap.
  if (length > m) return KvPaddingEx(data, length, KV_PAD_PKCS1_TYPE1, m, nullptr, 0, &padded);
  std::vector<u8> info(KV_HASH_MAX_OID + length);
  const u32 prefix = hasDigestInfo ? 0 : KvHashGetOid(hashId, info.data());
  std::memcpy(info.data() + prefix, data, length);
  return KvPaddingEx(info.data(), prefix + length, KV_PAD_PKCS1_TYPE1, m, block, m, &padded);
}

// The token's signature into a buffer of its own: an answer that is not
// exactly the expected length is refused before the caller's buffer sees it.
template <typename Fn>
u32 SignExact(u32 expected, u8* out, u32* pLen, Fn sign) {
  std::array<u8, COS_RSA_MAX_MODULUS> answer{};
  u32 n = static_cast<u32>(answer.size());
  const u32 rv = sign(answer.data(), &n);
  if (rv != KV_OK) return rv;
  if (n != expected) return COS_ERR_BAD_ANSWER;
  std::memcpy(out, answer.data(), n);
  *pLen = n;
  return KV_OK;
}

u32 RsaPublicOk(const BlkAsymKeyTag& key) {
  return RsaLength(key.u4KeyLen) && key.key.rsa.u4ExpLen != 0 &&
         key.key.rsa.u4ExpLen <= sizeof key.key.rsa.e;
}

u32 RsaVerifyDigestInfo(const BlkAsymKeyTag& key, const u8* data, u32 length, const u8* sig,
                        u32 sigLen) {
  if (sigLen != key.u4KeyLen) return KV_ERR_VERIFY;
  return KvRsaVerify(key.u4KeyLen, key.key.rsa.n, key.key.rsa.e, key.key.rsa.u4ExpLen, data,
                     length, sig, sigLen) == KV_OK
             ? KV_OK
             : KV_ERR_VERIFY;
}

u32 Sm2VerifyDigest(const BlkAsymKeyTag& key, const u8* digest, const u8* sig) {
  return KvSm2Verify(key.key.sm2.x, key.key.sm2.y, digest, sig, sig + kSm2Len) == KV_OK
             ? KV_OK
             : KV_ERR_VERIFY;
}

// A running host hash released on every path.
class Hash {
 public:
  ~Hash() {
    if (h_) KvHashRelease(h_);
  }
  u32 Init(u32 hashId) { return KvHashInit(&h_, nullptr, hashId); }
  void* Get() const { return h_; }

 private:
  void* h_ = nullptr;
};

}  // namespace

extern "C" {

u32 CosCntSignHash(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u32 hashId,
                   const u8* data, u32 length, u32 hasDigestInfo, u8* signature,
                   u32* signatureLength) {
  Opened o;
  u32 rv = OpenCnt(slotId, appIndex, containerId, &o);
  if (rv != KV_OK) return rv;
  if (!data || length == 0 || !signatureLength) return COS_ERR_BAD_ARGUMENT;
  const u32 spec = keySpec == kSpecSign ? kSpecSign : kSpecExchange;
  const BlkCosKeyBlockTag& block = BlockOf(*o.shared, spec);
  if (!(block.u1PrivatePresent & 1)) return COS_ERR_NO_KEY;
  const u32 appId = o.shared->u4AppId;
  const u32 cntId = o.shared->u4CntId;
  const bool appMode1 = o.ctx->u4CreateAppMode == 1;
  const u32 m = block.u2KeyLen;

  if (block.u1EllipticCurve == 0) {
    if (!RsaLength(m)) return COS_ERR_NO_KEY;
    if (!OutputFits(m, signature, signatureLength, &rv)) return rv;
    std::array<u8, COS_RSA_MAX_MODULUS> padded{};
    rv = RsaSignBlock(hashId, data, length, hasDigestInfo, m, padded.data());
    if (rv != KV_OK) return rv;
    const u32 tokenHash = hashId == KV_HASH_RAW_DATA ? KV_HASH_SHA1 : hashId;
    const bool extended = appMode1 || spec == kSpecExchange || hashId == KV_HASH_MD5 ||
                          hashId == KV_HASH_MD5_SHA1 || m > kPlainSignMaxModulus;
    return SignExact(m, signature, signatureLength, [&](u8* out, u32* n) {
      return extended ? CosApduExtRsaPriKeyDecrypt(slotId, appId, cntId, spec, padded.data(), m,
                                                   out, n)
                      : CosApduRsaSignData(slotId, appId, cntId, kSpecExchange, tokenHash,
                                           padded.data(), m, out, n);
    });
  }
  if (block.u1EllipticCurve != 1) return COS_ERR_NOT_OFFERED;
  // SM2: the digest already holds Za.
  if (hashId != KV_HASH_SM3 || length != kSm2Hash) return COS_ERR_BAD_ARGUMENT;
  if (!OutputFits(kSm2Signature, signature, signatureLength, &rv)) return rv;
  return SignExact(kSm2Signature, signature, signatureLength, [&](u8* out, u32* n) {
    if (appMode1 || spec == kSpecExchange)
      return CosApduExtSm2Sign(slotId, appId, cntId, spec, 0, nullptr, 0, data, length, out, n);
    return CosApduEccSignData(slotId, appId, cntId, kSpecExchange, nullptr, 0, data, length, out,
                              n);
  });
}

u32 CosCntDec(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u32, const u8* data,
              u32 length, u8* out, u32* outLength) {
  Opened o;
  const u32 rv = OpenCnt(slotId, appIndex, containerId, &o);
  if (rv != KV_OK) return rv;
  if ((keySpec != kSpecExchange && keySpec != kSpecSign) || !data || length == 0 || !outLength)
    return COS_ERR_BAD_ARGUMENT;
  const BlkCosKeyBlockTag& block = BlockOf(*o.shared, keySpec);
  if (!(block.u1PrivatePresent & 1)) return COS_ERR_NO_KEY;
  const u32 appId = o.shared->u4AppId;
  const u32 cntId = o.shared->u4CntId;
  // RSA: the raw private-key result, padding still in place.
  if (block.u1EllipticCurve == 0)
    return CosApduExtRsaPriKeyDecrypt(slotId, appId, cntId, keySpec, data, length, out, outLength);
  if (block.u1EllipticCurve != 1) return COS_ERR_NOT_OFFERED;
  return CosApduExtSm2Decrypt(slotId, appId, cntId, keySpec, block.u2KeyLen, data, length, out,
                              outLength);
}

u32 CosCntEnc(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u32 finalFlag, u32 rawFlag,
              const u8* data, u32 length, u8* out, u32* outLength) {
  Opened o;
  u32 rv = OpenCnt(slotId, appIndex, containerId, &o);
  if (rv != KV_OK) return rv;
  if ((keySpec != kSpecExchange && keySpec != kSpecSign) || !data || !outLength)
    return COS_ERR_BAD_ARGUMENT;
  BlkAsymKeyTag key{};
  rv = CosGetPubKeyRef(o.ctx, appIndex, containerId, o.shared, keySpec, &key);
  if (rv != KV_OK) return rv;

  if (key.u4AlgId == KV_ASYM_RSA) {
    if (!RsaPublicOk(key)) return COS_ERR_NO_KEY;
    const u32 m = key.u4KeyLen;
    if (!OutputFits(m, out, outLength, &rv)) return rv;
    kv::Wiped<std::array<u8, COS_RSA_MAX_MODULUS>> block;
    if (rawFlag) {
      if (length != m) return COS_ERR_BAD_ARGUMENT;
      std::memcpy(block.value.data(), data, m);
    } else {
      u32 padded = m;
      rv = KvPaddingEx(data, length, KV_PAD_PKCS1_TYPE2, m, block.value.data(), m, &padded);
      if (rv != KV_OK) return rv;
    }
    rv = KvRsaEnc(m, key.key.rsa.n, key.key.rsa.e, key.key.rsa.u4ExpLen, block.value.data(), out);
    if (rv != KV_OK) return rv;
    *outLength = m;
    return KV_OK;
  }
  if (key.u4AlgId != KV_ASYM_SM2) return COS_ERR_NOT_OFFERED;
  // Each call starts an encryption of its own (C1 first); the final step
  // adds C3. Only a whole message in one final step gives a ciphertext.
  if (length > 0xFFFFFFFFu - (kSm2Point + kSm2Hash)) return COS_ERR_BAD_ARGUMENT;
  const u32 needed = length + kSm2Point + (finalFlag ? kSm2Hash : 0);
  if (!OutputFits(needed, out, outLength, &rv)) return rv;
  if (!finalFlag) return kErrIncompleteCipher;
  kv::Wiped<BlkSm2EncCtxTag> state;
  std::vector<u8> c1c2c3(needed);
  u32 n = needed;
  rv = KvSm2EncEx(key.key.sm2.x, key.key.sm2.y, 1, &state.value, data, length, c1c2c3.data(), &n);
  if (rv == KV_OK && n != needed) rv = kErrIncompleteCipher;
  if (rv == KV_OK) {
    // C1 C2 C3 -> x1 y1 C3 C2
    std::memcpy(out, c1c2c3.data(), kSm2Point);
    std::memcpy(out + kSm2Point, c1c2c3.data() + kSm2Point + length, kSm2Hash);
    std::memcpy(out + kSm2Point + kSm2Hash, c1c2c3.data() + kSm2Point, length);
    *outLength = needed;
  }
  KvMemSafeClear(c1c2c3.data(), needed);
  return rv;
}

u32 CosVerifySignHash2(u32, const void* key, u32 hashId, const u8* data, u32 length,
                       const u8* signature, u32 signatureLength) {
  if (!key || !data || !signature) return COS_ERR_BAD_ARGUMENT;
  const auto& k = *static_cast<const BlkAsymKeyTag*>(key);
  if (k.u4AlgId == KV_ASYM_RSA) {
    if (!RsaPublicOk(k)) return COS_ERR_BAD_ARGUMENT;
    if (hashId != KV_HASH_RAW_DATA)
      return RsaVerifyDigestInfo(k, data, length, signature, signatureLength);
    if (signatureLength != k.u4KeyLen || signatureLength < length) return KV_ERR_VERIFY;
    std::array<u8, COS_RSA_MAX_MODULUS> opened{};
    if (KvRsaPubKeyDec(k.u4KeyLen, k.key.rsa.n, k.key.rsa.e, k.key.rsa.u4ExpLen, signature,
                       opened.data()) != KV_OK)
      return KV_ERR_VERIFY;
    return std::memcmp(opened.data() + k.u4KeyLen - length, data, length) == 0 ? KV_OK
                                                                               : KV_ERR_VERIFY;
  }
  if (k.u4AlgId != KV_ASYM_SM2) return COS_ERR_NOT_OFFERED;
  // r and s from the first 64 bytes; nothing shorter is read.
  if (length < kSm2Hash) return COS_ERR_BAD_ARGUMENT;
  if (signatureLength < kSm2Signature) return KV_ERR_VERIFY;
  return Sm2VerifyDigest(k, data, signature);
}

u32 CosVerifySignHash(u32, const void* key, const void* descriptor, const u8* signature,
                      u32 signatureLength) {
  if (!key || !descriptor || !signature) return COS_ERR_BAD_ARGUMENT;
  const auto& k = *static_cast<const BlkAsymKeyTag*>(key);
  const auto& d = *static_cast<const BlkSlotSignDescTag*>(descriptor);
  const bool rsa = k.u4AlgId == KV_ASYM_RSA;
  if (rsa && !RsaPublicOk(k)) return COS_ERR_BAD_ARGUMENT;
  if (d.u4DataLen && !d.pu1Data) return COS_ERR_BAD_ARGUMENT;
  std::array<u8, KV_HASH_MAX_OID + KV_HASH_MAX_DIGEST> info{};
  const u32 prefix = rsa ? KvHashGetOid(d.u4HashId, info.data()) : 0;
  Hash hash;
  u32 rv = hash.Init(d.u4HashId);
  if (rv != KV_OK) return rv;
  u32 digestLen = 0;
  rv = KvHashGetInfo(hash.Get(), nullptr, nullptr, &digestLen);
  if (rv != KV_OK) return rv;
  if (digestLen > KV_HASH_MAX_DIGEST) return COS_ERR_BAD_ARGUMENT;
  if (d.u4Processed != SLOT_SIGN_WHOLE_DIGEST) {
    rv = KvHashSetMidValue(hash.Get(), d.au1Digest, d.u4Processed);
  } else if (k.u4AlgId == KV_ASYM_SM2 && d.u4Za == 1) {
    char id[SLOT_SIGN_ID_SIZE + 1] = {};
    std::memcpy(id, d.au1SignerId, std::min<u32>(d.u4SignerIdLen, SLOT_SIGN_ID_SIZE));
    u8 za[kSm2Hash];
    rv = KvSm2GetZa(id, k.key.sm2.x, k.key.sm2.y, za);
    if (rv == KV_OK) rv = KvHashUpdate(hash.Get(), za, sizeof za);
  }
  if (rv == KV_OK && d.u4DataLen) rv = KvHashUpdate(hash.Get(), d.pu1Data, d.u4DataLen);
  if (rv == KV_OK) rv = KvHashFinal(hash.Get(), info.data() + prefix);
  if (rv != KV_OK) return rv;
  if (rsa) return RsaVerifyDigestInfo(k, info.data(), prefix + digestLen, signature, signatureLength);
  if (k.u4AlgId != KV_ASYM_SM2) return COS_ERR_NOT_OFFERED;
  if (signatureLength != 2 * kSm2Len || digestLen != kSm2Hash) return KV_ERR_VERIFY;
  return Sm2VerifyDigest(k, info.data(), signature);
}

}  // extern "C"
