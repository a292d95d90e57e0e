// Asymmetric facade, RSA functions: argument rules and key lengths of the
// facade over tinyRsa, and PKCS#1 v1.5 signature blocks (RFC 8017 9.2).
#include "tinyRsaInternal.h"  // first: sets the OpenSSL API level

#include <algorithm>
#include <cstring>
#include <iterator>

#include "KvAlgAsym.h"
#include "KvAlgRsa.h"
#include "KvHash.h"
#include "KvPadding.h"
#include "tinyRsa.h"

using namespace kvcrypto;

namespace {

constexpr u32 kAdmittedKeyLens[] = {128, 256, 512};
// Blocks and signatures are worked on in buffers of this size.
constexpr u32 kBlockBuffer = 1024;
// RFC 8017 9.2 step 3: 00 01, at least eight 0xFF bytes, 00.
constexpr u32 kPkcs1MinOverhead = 11;

bool Admitted(u32 keyLen) {
  return std::find(std::begin(kAdmittedKeyLens), std::end(kAdmittedKeyLens), keyLen) !=
         std::end(kAdmittedKeyLens);
}

// The DigestInfo header of a hash; the digest length is the length byte of
// its closing OCTET STRING header. Zero length when the hash has none.
struct DigestInfo {
  u8 prefix[KV_HASH_MAX_OID];
  u32 len;
  explicit DigestInfo(u32 hashId) : len(KvHashGetOid(hashId, prefix)) {}
  u32 DigestLen() const { return len ? prefix[len - 1] : 0; }
};

// EMSA-PKCS1-v1_5 (RFC 8017 9.2): T = DigestInfo || digest, padded with block
// type 1 to keyLen bytes in block (which holds kBlockBuffer bytes).
u32 EncodeSignatureBlock(u32 keyLen, const DigestInfo& info, const u8* digest, u8* block) {
  const u32 tLen = info.len + info.DigestLen();
  if (keyLen > kRsaMaxKeyLen || tLen + kPkcs1MinOverhead > keyLen) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(block, info.prefix, info.len);
  std::memcpy(block + info.len, digest, info.DigestLen());
  return KvPaddingEx(block, tLen, KV_PAD_PKCS1_TYPE1, keyLen, block, kBlockBuffer, nullptr);
}

// RFC 8017 8.2.2 step 4 compares the whole encoded message: the payload of
// the opened block must be exactly the expected T. A caller's data of a
// digest's length is a bare digest, and T is then the DigestInfo of a hash
// with that digest length followed by it; any other data is T itself.
bool PayloadMatches(const u8* payload, u32 payloadLen, const u8* data, u32 dataLen) {
  bool bareDigest = false;
  for (u32 id = KV_HASH_MD5; id <= KV_HASH_KECCAK_512; ++id) {
    const DigestInfo info(id);
    if (info.len == 0 || info.DigestLen() != dataLen) continue;
    bareDigest = true;
    if (payloadLen == info.len + dataLen && std::memcmp(payload, info.prefix, info.len) == 0 &&
        std::memcmp(payload + info.len, data, dataLen) == 0)
      return true;
  }
  return !bareDigest && payloadLen == dataLen && std::memcmp(payload, data, dataLen) == 0;
}

u32 PublicRaw(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out) {
  keyLen &= 0xFFFF;
  if (!n || !e || !in || !out || eLen == 0 || !Admitted(keyLen)) return KV_ERR_BAD_ARGUMENT;
  const u32 exponent = tinyRsaConvertE(e, eLen);
  if (exponent == 0) return KV_ERR_BAD_ARGUMENT;
  return tinyRsaPublicEncrypt(keyLen, n, exponent, in, out);
}

}  // namespace

extern "C" {

u32 KvRsaGen(u32 bits, u8* n, u8* e, u8* d, u8* p, u8* q, u8* dp, u8* dq, u8* qinv) {
  if (bits > 4096 || bits % 8 != 0 || !Admitted(bits / 8) || !n || !e || !d || !p || !q ||
      !dp || !dq || !qinv)
    return KV_ERR_BAD_ARGUMENT;
  Wiped<BlkRsaKeyTag> scratch;
  BlkRsaKeyTag& key = scratch.value;
  const u32 rv = tinyRsaGen(bits / 8, KV_RSA_EXPONENT, &key);
  if (rv != KV_OK) return rv;
  const u32 keyLen = bits / 8, half = bits / 16;
  std::memcpy(n, key.n, keyLen);
  std::memcpy(e, key.e, key.u4ExpLen);
  std::memcpy(d, key.d, keyLen);
  std::memcpy(p, key.p, half);
  std::memcpy(q, key.q, half);
  std::memcpy(dp, key.dp, half);
  std::memcpy(dq, key.dq, half);
  std::memcpy(qinv, key.qinv, half);
  return KV_OK;
}

u32 KvRsaEnc(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out) {
  return PublicRaw(keyLen, n, e, eLen, in, out);
}

u32 KvRsaPubKeyDec(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out) {
  return PublicRaw(keyLen, n, e, eLen, in, out);
}

u32 KvRsaVerify(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* data, u32 dataLen,
                const u8* sig, u32 sigLen) {
  if (!n || !e || !data || !sig || eLen == 0 || dataLen == 0 || sigLen == 0 ||
      sigLen != keyLen || dataLen > keyLen || !Admitted(keyLen))
    return KV_ERR_BAD_ARGUMENT;
  u8 block[kRsaMaxKeyLen];
  u32 rv = PublicRaw(keyLen, n, e, eLen, sig, block);
  if (rv != KV_OK) return rv;
  u8 payload[kRsaMaxKeyLen];
  u32 payloadLen = 0;
  rv = KvPaddingRemoveEx(block, keyLen, KV_PAD_PKCS1_TYPE1, keyLen, payload, sizeof payload,
                         &payloadLen);
  if (rv != KV_OK) return rv;
  return PayloadMatches(payload, payloadLen, data, dataLen) ? KV_OK : KV_ERR_VERIFY;
}

u32 KvRsaDecD(u32 keyLen, const u8* n, const u8* d, const u8* in, u8* out) {
  if (!n || !d || !in || !out || !Admitted(keyLen)) return KV_ERR_BAD_ARGUMENT;
  return tinyRsaPrivateDecrypt(keyLen, d, n, KV_RSA_EXPONENT, in, out);
}

u32 KvRsaDec(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq, const u8* qinv,
             const u8* in, u8* out) {
  if (!p || !q || !dp || !dq || !qinv || !in || !out || !Admitted(keyLen))
    return KV_ERR_BAD_ARGUMENT;
  return tinyRsaPrivateDecrypt2(keyLen, p, q, dp, dq, qinv, in, out);
}

u32 KvRsaPQGetKey(u32 e, const u8* p, const u8* q, u32 keyLen, BlkAsymKeyTag* out) {
  if (!p || !q || !out || !Admitted(keyLen)) return KV_ERR_BAD_ARGUMENT;
  KvMemSafeClear(out, sizeof *out);
  const u32 rv = tinyRsaPQGetKey(keyLen, p, q, e, &out->key.rsa);
  if (rv != KV_OK) return rv;
  out->u4AlgId = KV_ASYM_RSA;
  out->u4KeyLen = keyLen;
  return KV_OK;
}

u32 KvRsaGenSignData(u32 keyLen, u32 hashId, const u8* msg, u32 msgLen, u8* out, u8* hashOut) {
  if (!msg || msgLen == 0 || !out || !Admitted(keyLen)) return KV_ERR_BAD_ARGUMENT;
  const DigestInfo info(hashId);
  u8 digest[KV_HASH_MAX_DIGEST];
  if (info.len == 0 || info.DigestLen() > sizeof digest ||
      KvHashData(hashId, msg, msgLen, digest) != info.DigestLen())
    return KV_ERR_BAD_ARGUMENT;
  if (hashOut) std::memcpy(hashOut, digest, info.DigestLen());
  u8 block[kBlockBuffer];
  const u32 rv = EncodeSignatureBlock(keyLen, info, digest, block);
  if (rv == KV_OK) std::memcpy(out, block, keyLen);
  return rv;
}

u32 KvRsaSign(const BlkAsymKeyTag* key, u32 hashId, const u8* digest, u8* sig, u32* sigLen) {
  if (!key || !digest || !sig || key->u4AlgId != KV_ASYM_RSA) return KV_ERR_BAD_ARGUMENT;
  const DigestInfo info(hashId);
  if (info.len == 0) return KV_ERR_BAD_ARGUMENT;
  u8 block[kBlockBuffer];
  u32 rv = EncodeSignatureBlock(key->u4KeyLen, info, digest, block);
  if (rv != KV_OK) return rv;
  u8 signature[kBlockBuffer] = {};
  u32 len = sizeof signature;
  rv = KvAsymSign(key, block, signature, &len);
  if (rv != KV_OK) return rv;
  std::memcpy(sig, signature, len);
  if (sigLen) *sigLen = len;
  return KV_OK;
}

}  // extern "C"
