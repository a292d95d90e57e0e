// Conversions between RSA key bytes (loose parts and BlkRsaKeyTag) and
// OpenSSL's RSA objects, and the rebuild of a full key from p, q and e.
#include "tinyRsaInternal.h"  // first: sets the OpenSSL API level

#include <openssl/err.h>

#include <cstddef>
#include <cstring>

#include "tinyRsa.h"

using namespace tinyecc;

static_assert(sizeof(BlkRsaKeyTag) == 2820, "RSA key block is 2820 bytes");
static_assert(offsetof(BlkRsaKeyTag, e) == 4 && offsetof(BlkRsaKeyTag, n) == 516 &&
                  offsetof(BlkRsaKeyTag, d) == 1028 && offsetof(BlkRsaKeyTag, p) == 1540 &&
                  offsetof(BlkRsaKeyTag, q) == 1796 && offsetof(BlkRsaKeyTag, dp) == 2052 &&
                  offsetof(BlkRsaKeyTag, dq) == 2308 && offsetof(BlkRsaKeyTag, qinv) == 2564,
              "RSA key block field offsets");
static_assert(sizeof(BlkAsymKeyTag) == 2828, "asymmetric key record is 2828 bytes");
static_assert(offsetof(BlkAsymKeyTag, key.rsa.u4ExpLen) == 8 &&
                  offsetof(BlkAsymKeyTag, key.rsa.e) == 12 &&
                  offsetof(BlkAsymKeyTag, key.rsa.n) == 524 &&
                  offsetof(BlkAsymKeyTag, key.rsa.d) == 1036 &&
                  offsetof(BlkAsymKeyTag, key.rsa.p) == 1548 &&
                  offsetof(BlkAsymKeyTag, key.rsa.q) == 1804 &&
                  offsetof(BlkAsymKeyTag, key.rsa.dp) == 2060 &&
                  offsetof(BlkAsymKeyTag, key.rsa.dq) == 2316 &&
                  offsetof(BlkAsymKeyTag, key.rsa.qinv) == 2572,
              "RSA block inside the key record");
static_assert(offsetof(BlkAsymKeyTag, key.sm2.x) == 8 && offsetof(BlkAsymKeyTag, key.sm2.y) == 40 &&
                  offsetof(BlkAsymKeyTag, key.sm2.d) == 72,
              "SM2 key material");
static_assert(offsetof(BlkAsymKeyTag, key.ecc.x) == 8 && offsetof(BlkAsymKeyTag, key.ecc.y) == 264 &&
                  offsetof(BlkAsymKeyTag, key.ecc.d) == 520,
              "curve key material");

namespace kvcrypto {
namespace {

// A number read from big-endian bytes; private numbers are marked for
// OpenSSL's constant-time paths.
SecretBnPtr Number(const u8* bytes, u32 len, bool secret) {
  if (!bytes || len == 0) return nullptr;
  SecretBnPtr bn(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
  if (bn && secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

SecretBnPtr Word(u32 value) {
  SecretBnPtr bn(BN_new());
  if (bn && !BN_set_word(bn.get(), value)) bn.reset();
  return bn;
}

bool KeyLenUsable(u32 keyLen) { return keyLen >= 2 && keyLen <= kRsaMaxKeyLen; }

// The parts of a key on their way into an RSA object, which takes over each
// part once it is set; whatever is left is cleared and freed.
struct RsaParts {
  SecretBnPtr n, e, d, p, q, dp, dq, qinv;

  RSA* Build() {
    RsaPtr rsa(RSA_new());
    if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n.get(), e.get(), d.get())) return nullptr;
    (void)n.release(), (void)e.release(), (void)d.release();
    if (p || q) {
      if (!RSA_set0_factors(rsa.get(), p.get(), q.get())) return nullptr;
      (void)p.release(), (void)q.release();
    }
    if (dp || dq || qinv) {
      if (!RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qinv.get())) return nullptr;
      (void)dp.release(), (void)dq.release(), (void)qinv.release();
    }
    return rsa.release();
  }

  bool ReadCrt(u32 half, const u8* p_, const u8* q_, const u8* dp_, const u8* dq_,
               const u8* qinv_) {
    p = Number(p_, half, true);
    q = Number(q_, half, true);
    dp = Number(dp_, half, true);
    dq = Number(dq_, half, true);
    qinv = Number(qinv_, half, true);
    return p && q && dp && dq && qinv;
  }
};

// x - 1 as a new private number.
SecretBnPtr MinusOne(const BIGNUM* x) {
  SecretBnPtr r(BN_dup(x));
  if (!r || !BN_sub_word(r.get(), 1)) return nullptr;
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  return r;
}

// d = e^-1 mod (p - 1)(q - 1); the modulus is private, so the inverse takes
// OpenSSL's constant-time road.
SecretBnPtr PrivateExponent(const BIGNUM* e, const BIGNUM* pm1, const BIGNUM* qm1, BN_CTX* ctx) {
  SecretBnPtr phi(BN_new()), d(BN_new());
  if (!phi || !d || !BN_mul(phi.get(), pm1, qm1, ctx)) return nullptr;
  BN_set_flags(phi.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_inverse(d.get(), e, phi.get(), ctx)) return nullptr;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

}  // namespace

RSA* PubKeytoRsa(u32 keyLen, const u8* n, u32 e) {
  if (!KeyLenUsable(keyLen) || e == 0) return nullptr;
  RsaParts parts;
  parts.n = Number(n, keyLen, false);
  parts.e = Word(e);
  return parts.Build();
}

RSA* PriKeytoRsa(u32 keyLen, const u8* d, const u8* n, u32 e) {
  if (!KeyLenUsable(keyLen) || e == 0) return nullptr;
  RsaParts parts;
  parts.n = Number(n, keyLen, false);
  parts.e = Word(e);
  parts.d = Number(d, keyLen, true);
  return parts.d ? parts.Build() : nullptr;
}

// The public exponent is not among the CRT parts; it is recovered from them
// so that keys with any exponent, not only 65537, compute correctly (a wrong
// exponent would spoil OpenSSL's blinding and its check of the CRT result).
RSA* PriKeytoRsa(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                 const u8* qinv) {
  if (!KeyLenUsable(keyLen)) return nullptr;
  RsaParts parts;
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx || !parts.ReadCrt(keyLen / 2, p, q, dp, dq, qinv)) return nullptr;
  parts.n.reset(BN_new());
  if (!parts.n || !BN_mul(parts.n.get(), parts.p.get(), parts.q.get(), ctx.get())) return nullptr;
  parts.e.reset(RsaExponentFromCrt(parts.p.get(), parts.q.get(), parts.dp.get(), parts.dq.get(),
                                   ctx.get()));
  SecretBnPtr pm1 = parts.e ? MinusOne(parts.p.get()) : nullptr;
  SecretBnPtr qm1 = pm1 ? MinusOne(parts.q.get()) : nullptr;
  if (!qm1) return nullptr;
  parts.d = PrivateExponent(parts.e.get(), pm1.get(), qm1.get(), ctx.get());
  return parts.d ? parts.Build() : nullptr;
}

RSA* PriKeytoRsa(u32 keyLen, const BlkRsaKeyTag* key) {
  if (!key || !KeyLenUsable(keyLen) || key->u4ExpLen > kRsaMaxExpLen) return nullptr;
  const u32 e = tinyRsaConvertE(key->e, key->u4ExpLen);
  if (e == 0) return nullptr;
  RsaParts parts;
  parts.n = Number(key->n, keyLen, false);
  parts.e = Word(e);
  parts.d = Number(key->d, keyLen, true);
  if (!parts.d || !parts.ReadCrt(keyLen / 2, key->p, key->q, key->dp, key->dq, key->qinv))
    return nullptr;
  return parts.Build();
}

int RsatoRsaKey(const RSA* rsa, BlkRsaKeyTag* key) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dp = nullptr, *dq = nullptr, *qinv = nullptr;
  if (!rsa || !key) return 0;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return 0;
  const u32 keyLen = (static_cast<u32>(BN_num_bits(n)) + 7) / 8;
  if (keyLen > kRsaMaxKeyLen) return 0;
  u32 expLen = ((static_cast<u32>(BN_num_bits(e)) + 7) / 8) % 256;
  if (expLen < kRsaMaxExpLen) expLen = kRsaMaxExpLen;
  // Filled aside so that a part which does not fit leaves the record as it was.
  Wiped<BlkRsaKeyTag> scratch;
  BlkRsaKeyTag* out = &scratch.value;
  const u32 half = keyLen / 2;
  out->u4ExpLen = expLen;
  if (!BnToFixed(e, out->e, expLen) || !BnToFixed(n, out->n, keyLen) ||
      !BnToFixed(d, out->d, keyLen) || !BnToFixed(p, out->p, half) ||
      !BnToFixed(q, out->q, half) || !BnToFixed(dp, out->dp, half) ||
      !BnToFixed(dq, out->dq, half) || !BnToFixed(qinv, out->qinv, half))
    return 0;
  std::memcpy(key, out, sizeof *key);
  return 1;
}

BIGNUM* RsaExponentFromCrt(const BIGNUM* p, const BIGNUM* q, const BIGNUM* dp, const BIGNUM* dq,
                           BN_CTX* ctx) {
  // e x dp = 1 mod (p - 1) and e < p - 1, so e is dp^-1 mod (p - 1) exactly.
  SecretBnPtr pm1 = MinusOne(p), qm1 = MinusOne(q);
  BnPtr e(BN_new()), check(BN_new());
  if (!pm1 || !qm1 || !e || !check || !BN_mod_inverse(e.get(), dp, pm1.get(), ctx)) {
    ERR_clear_error();  // no inverse: the parts do not form a key
    return nullptr;
  }
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) ||
      !BN_mod_mul(check.get(), e.get(), dq, qm1.get(), ctx) || !BN_is_one(check.get()))
    return nullptr;
  return e.release();
}

RSA* RSA_PQGetKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, int bits) {
  if (!p || !q || !e || !BN_is_odd(e) || BN_is_one(e) || BN_num_bits(p) != bits / 2 ||
      BN_num_bits(q) != bits / 2)
    return nullptr;
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx || BN_check_prime(p, ctx.get(), nullptr) != 1 ||
      BN_check_prime(q, ctx.get(), nullptr) != 1)
    return nullptr;
  RsaParts parts;
  parts.n.reset(BN_new());
  parts.e.reset(BN_dup(e));
  parts.p.reset(BN_dup(p));
  parts.q.reset(BN_dup(q));
  if (!parts.n || !parts.e || !parts.p || !parts.q) {
    ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  BN_set_flags(parts.p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(parts.q.get(), BN_FLG_CONSTTIME);
  SecretBnPtr pm1 = MinusOne(p), qm1 = MinusOne(q);
  if (!pm1 || !qm1 || !BN_mul(parts.n.get(), p, q, ctx.get())) return nullptr;
  parts.d = PrivateExponent(e, pm1.get(), qm1.get(), ctx.get());
  if (!parts.d) {
    ERR_clear_error();  // e shares a factor with (p - 1)(q - 1)
    return nullptr;
  }
  parts.dp.reset(BN_new());
  parts.dq.reset(BN_new());
  parts.qinv.reset(BN_new());
  if (!parts.dp || !parts.dq || !parts.qinv ||
      !BN_mod(parts.dp.get(), parts.d.get(), pm1.get(), ctx.get()) ||
      !BN_mod(parts.dq.get(), parts.d.get(), qm1.get(), ctx.get()) ||
      !BN_mod_inverse(parts.qinv.get(), parts.q.get(), parts.p.get(), ctx.get())) {
    ERR_clear_error();  // p = q has no inverse
    return nullptr;
  }
  return parts.Build();
}

}  // namespace kvcrypto
