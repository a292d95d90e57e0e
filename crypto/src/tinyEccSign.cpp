// Raw r||s signatures: ECDSA through OpenSSL's signature core and the SM2
// signature, on L-byte prepared digests.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/ec.h>

#include <cstring>

#include "KvCore.h"
#include "KvHash.h"
#include "tinySm2.h"

using namespace tinyecc;

namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// The bytes handed to the signature core for an L-byte prepared digest.
// Leading zero bytes are skipped (one byte always stays). The ECDSA core keeps
// the leftmost order-bits bits of a digest longer than the order (SEC 1,
// 4.1.3 step 5); a prepared digest is already that value, so when it still
// fills all L bytes of an order whose bit length is not a multiple of 8
// (secp224k1, P-521) it is handed over shifted left by the bits that the core
// will drop again. A value too long for that is left to the core as it is.
struct CoreDigest {
  u8 shifted[256];
  const u8* data;
  int len;

  CoreDigest(const u8* digest, u16 width, u16 orderBits) {
    u32 skip = 0;
    while (skip + 1 < width && digest[skip] == 0) ++skip;
    data = digest + skip;
    len = static_cast<int>(width - skip);
    const u32 spare = 8u * width - orderBits;
    if (8u * static_cast<u32>(len) <= orderBits || spare == 0 || spare >= 8 ||
        (digest[0] >> (8 - spare)) != 0)
      return;
    for (u32 i = 0; i < width; ++i) {
      const u8 next = i + 1 < width ? digest[i + 1] : 0;
      shifted[i] = static_cast<u8>((digest[i] << spare) | (next >> (8 - spare)));
    }
    data = shifted;
  }
};

// The SM2 road of a prepared digest: SM3 of [Za ||] message, 32 bytes.
u32 Sm2Digest(tinyEcc_st* ctx, const u8* point, u8 withZa, const u8* msg, u32 len, u8* digest) {
  u8 own[2 * TINY_SM2_COORD_LEN];
  if (!point) {
    const EC_POINT* pub = EC_KEY_get0_public_key(ctx->pEcKey);
    if (!pub || Point2Oct(ctx->pGroup, ctx->u2ModLen, pub, own, ctx->pBnCtx) != KV_OK)
      return KV_ERR_BAD_ARGUMENT;
    point = own;
  }
  return tinySM3HashWithZa(point, withZa, msg, len, digest);
}

// Any other road: the hash, cut to the leftmost order-bits bits when longer
// (SEC 1, 4.1.3 step 5), right-aligned in L bytes.
u32 TruncatedDigest(tinyEcc_st* ctx, u32 hashId, const u8* msg, u32 len, u8* digest) {
  u32 size = 0;
  u8 hash[KV_HASH_MAX_DIGEST];
  const u32 rv = KvHashGetParam(hashId, nullptr, nullptr, &size);
  if (rv != KV_OK) return rv;
  if (size == 0 || size > sizeof hash || KvHashData(hashId, msg, len, hash) != size)
    return KV_ERR_BAD_ARGUMENT;
  const u32 width = ctx->u2ModLen, bits = ctx->u2ModBitLen;
  std::memset(digest, 0, width);
  if (8 * size <= bits) {
    std::memcpy(digest + (width - size), hash, size);
    return KV_OK;
  }
  std::memcpy(digest, hash, width);
  if (const u32 shift = bits % 8 ? 8 - bits % 8 : 0) {
    for (u32 i = width; i-- > 0;) {
      const u8 high = i > 0 ? digest[i - 1] : 0;
      digest[i] = static_cast<u8>((digest[i] >> shift) | (high << (8 - shift)));
    }
  }
  return KV_OK;
}

}  // namespace

namespace tinyecc {

u32 SignWithKey(EC_KEY* key, bool sm2, const u8* digest, u16 width, u8* sig) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const CoreDigest core(digest, width, OrderBits(group));
  unsigned len = 0;
  const int ok = sm2 ? kvcrypto::sm2_sign(core.data, core.len, sig, &len, key)
                     : kvcrypto::ossl_ecdsa_sign(0, core.data, core.len, sig, &len, nullptr,
                                                 nullptr, key);
  return ok == 1 && len == 2u * width ? KV_OK : KV_ERR_FAILED;
}

u32 VerifyWithKey(EC_KEY* key, bool sm2, const u8* digest, u16 width, const u8* sig) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const CoreDigest core(digest, width, OrderBits(group));
  const int sigLen = 2 * width;
  const int ok = sm2 ? kvcrypto::sm2_verify(core.data, core.len, sig, sigLen, key)
                     : kvcrypto::ossl_ecdsa_verify(0, core.data, core.len, sig, sigLen, key);
  return ok == 1 ? KV_OK : KV_ERR_VERIFY;
}

}  // namespace tinyecc

namespace kvcrypto {

int ECDSA_size(const EC_KEY* key) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  if (!group) return 0;
  const int bits = EC_GROUP_order_bits(group);
  return bits > 0 ? 2 * ((bits + 7) / 8) : 0;
}

int ossl_ecdsa_sign(int /*type*/, const u8* digest, int digestLen, u8* sig, unsigned* sigLen,
                    const BIGNUM* kinv, const BIGNUM* r, EC_KEY* key) {
  *sigLen = 0;
  const int size = kvcrypto::ECDSA_size(key);
  SigPtr s(size ? ECDSA_do_sign_ex(digest, digestLen, kinv, r, key) : nullptr);
  if (!s) return 0;
  const int half = size / 2;
  if (BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), sig, half) != half ||
      BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), sig + half, half) != half)
    return 0;
  *sigLen = static_cast<unsigned>(size);
  return 1;
}

int ossl_ecdsa_verify(int /*type*/, const u8* digest, int digestLen, const u8* sig, int sigLen,
                      EC_KEY* key) {
  if (sigLen <= 0 || sigLen % 2) return -1;
  SigPtr s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig, sigLen / 2, nullptr);
  BIGNUM* sv = BN_bin2bn(sig + sigLen / 2, sigLen / 2, nullptr);
  if (!s || !r || !sv || !ECDSA_SIG_set0(s.get(), r, sv)) {
    BN_free(r);
    BN_free(sv);
    return -1;
  }
  return ECDSA_do_verify(digest, digestLen, s.get(), key);
}

}  // namespace kvcrypto

extern "C" {

u32 tinyEccGenSignData(tinyEcc_st* ctx, const u8* point, u8 withZa, u32 hashId, const u8* msg,
                       u32 len, u8* digest) {
  if (!ctx || !msg || len == 0 || !digest) return KV_ERR_BAD_ARGUMENT;
  if (ctx->u4AlgId == TINY_ECC_SM2 && hashId == KV_HASH_SM3)
    return Sm2Digest(ctx, point, withZa, msg, len, digest);
  return TruncatedDigest(ctx, hashId, msg, len, digest);
}

u32 tinyEccSign(tinyEcc_st* ctx, const u8* digest, u8* sig) {
  if (!ctx || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  return SignWithKey(ctx->pEcKey, ctx->u4AlgId == TINY_ECC_SM2, digest, ctx->u2ModLen, sig);
}

u32 tinyEccSignEx(u32 id, const u8* priv, const u8* digest, u8* sig) {
  if (!priv || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  KeyPtr key(Alg2ECKEY(id));
  if (!key) return KV_ERR_BAD_ARGUMENT;
  const u16 width = OrderBytes(EC_KEY_get0_group(key.get()));
  SecretBnPtr d(BN_bin2bn(priv, width, nullptr));
  if (!d || !EC_KEY_set_private_key(key.get(), d.get())) return KV_ERR_BAD_ARGUMENT;
  return SignWithKey(key.get(), id == TINY_ECC_SM2, digest, width, sig) == KV_OK ? KV_OK
                                                                                  : KV_ERR_FAILED;
}

u32 tinyEccSignMsg(tinyEcc_st* ctx, u32 hashId, const u8* msg, u32 len, u8* sig) {
  if (!ctx || !msg || !sig || len == 0) return KV_ERR_BAD_ARGUMENT;
  u8 digest[256];
  const u32 rv = tinyEccGenSignData(ctx, nullptr, 1, hashId, msg, len, digest);
  return rv != KV_OK ? rv : tinyEccSign(ctx, digest, sig);
}

u32 tinyEccVerify(tinyEcc_st* ctx, const u8* digest, const u8* sig) {
  if (!ctx || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  return VerifyWithKey(ctx->pEcKey, ctx->u4AlgId == TINY_ECC_SM2, digest, ctx->u2ModLen, sig);
}

u32 tinyEccVerifyEx(tinyEcc_st* ctx, const u8* point, const u8* digest, const u8* sig) {
  if (!ctx || !point || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  const u32 width = ctx->u2ModLen;
  const u32 field = static_cast<u32>(EC_GROUP_get_degree(ctx->pGroup) + 7) / 8;
  if (field == 0 || field > width) return KV_ERR_BAD_ARGUMENT;
  // Coordinates wider than the field (secp224k1) lose their leading bytes.
  u8 encoded[1 + 2 * 256];
  encoded[0] = 0x04;
  std::memcpy(encoded + 1, point + (width - field), field);
  std::memcpy(encoded + 1 + field, point + width + (width - field), field);
  KeyPtr key(EC_KEY_new());
  if (!key || !EC_KEY_set_group(key.get(), ctx->pGroup)) return KV_ERR_BAD_ARGUMENT;
  if (!EC_KEY_oct2key(key.get(), encoded, 1 + 2 * field, ctx->pBnCtx)) return KV_ERR_BAD_ARGUMENT;
  return VerifyWithKey(key.get(), ctx->u4AlgId == TINY_ECC_SM2, digest, ctx->u2ModLen, sig);
}

}  // extern "C"
