// SM2 digital signature of GM/T 0003.2 on OpenSSL's numbers and points, over a
// prepared digest e (Za and the message already hashed by the caller).
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/ec.h>

#include "KvCore.h"

using namespace tinyecc;

namespace {

// Scratch numbers of one signature, taken from one BN_CTX frame.
struct SignScratch {
  BN_CTX* ctx;
  BIGNUM *k, *x1, *r, *s, *tmp, *inv;
  explicit SignScratch(BN_CTX* c) : ctx(c) {
    BN_CTX_start(ctx);
    k = BN_CTX_get(ctx);
    x1 = BN_CTX_get(ctx);
    r = BN_CTX_get(ctx);
    s = BN_CTX_get(ctx);
    tmp = BN_CTX_get(ctx);
    inv = BN_CTX_get(ctx);
  }
  ~SignScratch() {
    // The nonce and the inverse of 1 + d are secrets.
    if (inv) {
      BN_clear(k);
      BN_clear(inv);
      BN_clear(tmp);
    }
    BN_CTX_end(ctx);
  }
  bool ok() const { return inv != nullptr; }
};

// (1 + d)^-1 mod n by Fermat's little theorem in constant time (n is prime).
bool InverseOfOnePlusD(const BIGNUM* d, const BIGNUM* n, SignScratch& sc) {
  BN_set_flags(sc.tmp, BN_FLG_CONSTTIME);
  BN_set_flags(sc.inv, BN_FLG_CONSTTIME);
  return BN_copy(sc.tmp, d) && BN_add_word(sc.tmp, 1) && BN_nnmod(sc.tmp, sc.tmp, n, sc.ctx) &&
         !BN_is_zero(sc.tmp) && BN_copy(sc.s, n) && BN_sub_word(sc.s, 2) &&
         BN_mod_exp_mont_consttime(sc.inv, sc.tmp, sc.s, n, sc.ctx, nullptr);
}

// One draw of GM/T 0003.2 6.1 steps A3 to A6; false with `redraw` set when r
// or s came out unusable (r = 0, r + k = n, s = 0).
bool SignOnce(const EC_GROUP* group, const BIGNUM* e, const BIGNUM* d, SignScratch& sc,
              EC_POINT* kG, bool& redraw) {
  const BIGNUM* n = EC_GROUP_get0_order(group);
  redraw = false;
  BN_set_flags(sc.k, BN_FLG_CONSTTIME);
  if (DrawScalar(n, sc.k) != KV_OK) return false;
  if (!EC_POINT_mul(group, kG, sc.k, nullptr, nullptr, sc.ctx) ||
      !EC_POINT_get_affine_coordinates(group, kG, sc.x1, nullptr, sc.ctx) ||
      !BN_mod_add(sc.r, e, sc.x1, n, sc.ctx))
    return false;
  if (!BN_add(sc.tmp, sc.r, sc.k)) return false;
  if (BN_is_zero(sc.r) || BN_cmp(sc.tmp, n) == 0) return redraw = true, false;
  // s = (1 + d)^-1 (k - r d) mod n
  if (!BN_mod_mul(sc.tmp, sc.r, d, n, sc.ctx) || !BN_mod_sub(sc.tmp, sc.k, sc.tmp, n, sc.ctx) ||
      !BN_mod_mul(sc.s, sc.tmp, sc.inv, n, sc.ctx))
    return false;
  if (BN_is_zero(sc.s)) return redraw = true, false;
  return true;
}

}  // namespace

namespace kvcrypto {

int sm2_sign(const u8* digest, int digestLen, u8* sig, unsigned* sigLen, EC_KEY* key) {
  *sigLen = 0;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  const int size = kvcrypto::ECDSA_size(key);
  if (!group || !d || size == 0 || digestLen <= 0) return -1;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr e(BN_bin2bn(digest, digestLen, nullptr));
  PointPtr kG(EC_POINT_new(group));
  if (!ctx || !e || !kG) return -1;
  SignScratch sc(ctx.get());
  if (!sc.ok()) return -1;
  // The inverse needs a fresh scratch number, s serves as n - 2 here.
  if (!InverseOfOnePlusD(d, EC_GROUP_get0_order(group), sc)) return -1;
  bool redraw = true;
  while (!SignOnce(group, e.get(), d, sc, kG.get(), redraw))
    if (!redraw) return -1;
  const int half = size / 2;
  if (BN_bn2binpad(sc.r, sig, half) != half || BN_bn2binpad(sc.s, sig + half, half) != half)
    return -1;
  *sigLen = static_cast<unsigned>(size);
  return 1;
}

int sm2_verify(const u8* digest, int digestLen, const u8* sig, int sigLen, EC_KEY* key) {
  if (sigLen <= 0 || sigLen % 2 || digestLen <= 0) return -1;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  if (!group || !pub) return 0;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr e(BN_bin2bn(digest, digestLen, nullptr));
  BnPtr r(BN_bin2bn(sig, sigLen / 2, nullptr)), s(BN_bin2bn(sig + sigLen / 2, sigLen / 2, nullptr));
  if (!ctx || !e || !r || !s) return -1;
  const BIGNUM* n = EC_GROUP_get0_order(group);
  // GM/T 0003.2 7.1 steps B1 to B7.
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), n) >= 0 || BN_is_zero(s.get()) ||
      BN_cmp(s.get(), n) >= 0)
    return 0;
  BnPtr t(BN_new()), x1(BN_new());
  PointPtr point(EC_POINT_new(group));
  if (!t || !x1 || !point || !BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()) ||
      BN_is_zero(t.get()))
    return 0;
  if (!EC_POINT_mul(group, point.get(), s.get(), pub, t.get(), ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx.get()) ||
      !BN_mod_add(t.get(), e.get(), x1.get(), n, ctx.get()))
    return 0;
  return BN_cmp(t.get(), r.get()) == 0 ? 1 : 0;
}

}  // namespace kvcrypto
