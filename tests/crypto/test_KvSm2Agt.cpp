// SM2 key agreement: both roles derive the same K, and the test recomputes
// U with OpenSSL's own point arithmetic and K with OpenSSL's X963KDF (SM3).
#include <openssl/kdf.h>

#include <cstring>

#include "EccTestUtil.h"
#include "KvAlgEcc.h"
#include "KvSm2Agt.h"

namespace {

using kvtest::Bytes;

// Runs the SM2 key agreement with both roles in one process and checks the shared key against a
// calculation built on OpenSSL. Long-term and temporary pairs are made first, then the sponsor
// opens a context, the responder answers with its temporary point and key, and the sponsor
// finishes from that answer. The recomputation needs the sponsor's temporary private scalar, which
// has to be saved before the run because the agreement clears it. A second test feeds in damaged
// contexts, points and records.
BlkAsymKeyTag NewKey() {
  BlkAsymKeyTag key = {};
  key.u4AlgId = KV_ASYM_SM2;
  key.u4KeyLen = 32;
  EXPECT_EQ(KvSm2GenKey(key.key.sm2.d, key.key.sm2.x, key.key.sm2.y), 0u);
  return key;
}

Bytes Coord(const u8* p) { return Bytes(p, p + 32); }

struct Agreement {
  Bytes sponsorK, responderK;
  BlkAsymKeyTag tempA = {}, tempB = {};
};

// The order is fixed: the responder needs the sponsor's temporary point, and the sponsor needs the
// responder's before it can derive its key. tempA is taken by value, so the caller's record keeps
// its private scalar while the returned copy shows what the library left in it.
Agreement Agree(const char* idA, const char* idB, const BlkAsymKeyTag& a, const BlkAsymKeyTag& b,
              BlkAsymKeyTag tempA, u32 keyLen = 16) {
  Agreement out;
  out.tempA = tempA;
  void* ctx = nullptr;
  EXPECT_EQ(KvSm2AgtSponsorInit(idA, &a, &out.tempA, &ctx), 0u);
  out.responderK.assign(keyLen, 0);
  EXPECT_EQ(KvSm2AgtResponderGenSKey(idA, &a, &out.tempA, idB, &b, keyLen, &out.tempB,
                                     out.responderK.data()),
            0u);
  out.sponsorK.assign(keyLen, 0);
  EXPECT_EQ(KvSm2AgtSponsorGenSKey(ctx, idB, &b, &out.tempB, keyLen, out.sponsorK.data()), 0u);
  EXPECT_EQ(KvSm2AgtSponsorFinal(&ctx), 0u);
  EXPECT_EQ(ctx, nullptr);
  return out;
}

// x-bar of GM/T 0003.3: 2^127 + (x mod 2^127).
BIGNUM* XBar(const u8* x) {
  // The last 16 bytes of big-endian x are x mod 2^128. Setting bit 127 gives 2^127 + (x mod 2^127)
  // whether or not that bit was already set. The caller frees the result.
  BIGNUM* b = BN_bin2bn(x + 16, 16, nullptr);
  BN_set_bit(b, 127);
  return b;
}

EC_POINT* Point(const EC_GROUP* g, const BlkAsymKeyTag& k) {
  Bytes enc{0x04};
  // Copies 64 bytes starting at x, so y must directly follow x in the record. With the prefix 04
  // this is the 65-byte uncompressed form. The caller frees the point.
  enc.insert(enc.end(), k.key.sm2.x, k.key.sm2.x + 64);
  EC_POINT* p = EC_POINT_new(g);
  EC_POINT_oct2point(g, p, enc.data(), enc.size(), nullptr);
  return p;
}

// K from the sponsor's view with plain OpenSSL: tA = dA + x-bar1 rA,
// U = tA (PB + x-bar2 RB), K = X963KDF-SM3(xU || yU || ZA || ZB).
Bytes Recompute(const BlkAsymKeyTag& a, const Bytes& rA, const BlkAsymKeyTag& tempA,
                const BlkAsymKeyTag& b, const BlkAsymKeyTag& tempB, const char* idA,
                const char* idB, size_t keyLen) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *t = BN_new(), *ra = BN_bin2bn(rA.data(), 32, nullptr),
         *da = BN_bin2bn(a.key.sm2.d, 32, nullptr);
  BIGNUM *x1 = XBar(tempA.key.sm2.x), *x2 = XBar(tempB.key.sm2.x);
  BN_mod_mul(t, x1, ra, EC_GROUP_get0_order(g), ctx);
  BN_mod_add(t, t, da, EC_GROUP_get0_order(g), ctx);
  EC_POINT *pb = Point(g, b), *rb = Point(g, tempB), *u = EC_POINT_new(g);
  // The null argument leaves out the generator term, so this is just x2 times RB. PB is then added
  // and the sum multiplied by t. The curve's cofactor is 1, so no further factor is needed.
  EC_POINT_mul(g, u, nullptr, rb, x2, ctx);
  EC_POINT_add(g, u, u, pb, ctx);
  EC_POINT_mul(g, u, nullptr, u, t, ctx);
  Bytes z(65);
  EC_POINT_point2oct(g, u, POINT_CONVERSION_UNCOMPRESSED, z.data(), z.size(), ctx);
  // Dropping the 04 prefix leaves xU || yU, 64 bytes; with the two 32-byte Za values the KDF input
  // is 128 bytes.
  z.erase(z.begin());
  Bytes za(32), zb(32);
  // Za comes from the library under test, while the point arithmetic and the KDF are OpenSSL's.
  // The sponsor's value goes first.
  EXPECT_EQ(KvSm2GetZa(idA, a.key.sm2.x, a.key.sm2.y, za.data()), 0u);
  EXPECT_EQ(KvSm2GetZa(idB, b.key.sm2.x, b.key.sm2.y, zb.data()), 0u);
  z = kvtest::Concat({z, za, zb});
  Bytes k(keyLen);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(kctx, k.data(), keyLen, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  for (EC_POINT* p : {pb, rb, u}) EC_POINT_free(p);
  for (BIGNUM* n : {t, ra, da, x1, x2}) BN_free(n);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  return k;
}

class KvSm2Agt : public kvtest::RuntimeStarted {};

TEST_F(KvSm2Agt, BothRolesDeriveTheKeyThatOpenSslRecomputes) {
  const BlkAsymKeyTag a = NewKey(), b = NewKey();
  for (const auto& [idA, idB] : {std::pair<const char*, const char*>{nullptr, nullptr}, {"alice", "bob"}}) {
    BlkAsymKeyTag tempA = NewKey();  // a pair the sponsor uses as given
    // Saved now because the record returned by the run has its private scalar set to zero.
    const Bytes rA = Coord(tempA.key.sm2.d);
    const Agreement run = Agree(idA, idB, a, b, tempA);
    EXPECT_EQ(run.sponsorK, run.responderK);
    EXPECT_EQ(run.sponsorK, Recompute(a, rA, run.tempA, b, run.tempB, idA, idB, 16));
    // An unchanged x shows that the supplied pair was used and not replaced by a fresh one.
    EXPECT_EQ(Coord(run.tempA.key.sm2.x), Coord(tempA.key.sm2.x));
    EXPECT_EQ(Coord(run.tempA.key.sm2.d), Bytes(32, 0));
    EXPECT_EQ(Coord(run.tempB.key.sm2.d), Bytes(32, 0));
    EXPECT_EQ(run.tempB.u4AlgId, KV_ASYM_SM2);
  }
  // Ids change the key; a fresh sponsor pair is generated for an empty record.
  const Agreement plain = Agree(nullptr, nullptr, a, b, BlkAsymKeyTag{}, 40);
  const Agreement named = Agree("alice", "bob", a, b, BlkAsymKeyTag{}, 40);
  EXPECT_EQ(plain.sponsorK, plain.responderK);
  EXPECT_EQ(named.sponsorK, named.responderK);
  EXPECT_NE(plain.sponsorK, named.sponsorK);
  EXPECT_EQ(plain.tempA.u4AlgId, KV_ASYM_SM2);
  EXPECT_EQ(Coord(plain.tempA.key.sm2.d), Bytes(32, 0));
}

TEST_F(KvSm2Agt, RefusesBrokenContextsAndRecords) {
  const BlkAsymKeyTag a = NewKey(), b = NewKey();
  BlkAsymKeyTag tempA = {}, tempB = {};
  void* ctx = reinterpret_cast<void*>(1);
  EXPECT_EQ(KvSm2AgtSponsorInit(nullptr, nullptr, &tempA, &ctx), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvSm2AgtSponsorInit(nullptr, &a, &tempA, &ctx), 0u);
  u8 k[16];
  // Key length 0 writes nothing.
  EXPECT_EQ(KvSm2AgtResponderGenSKey(nullptr, &a, &tempA, nullptr, &b, 0, &tempB, k), 0u);
  EXPECT_EQ(KvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 0, k), 0u);
  EXPECT_EQ(KvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 0x40000001u, k), KV_ERR_BAD_ARGUMENT);
  BlkAsymKeyTag offCurve = tempB;
  // Moves y by one and keeps x. For a given x only y and p - y lie on the curve, so the point is
  // no longer valid.
  offCurve.key.sm2.y[31] ^= 1;
  EXPECT_EQ(KvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &offCurve, 16, k), KV_ERR_FAILED);
  auto* raw = static_cast<u8*>(ctx);
  // Changing a single byte at the start of the context is enough for it to be refused, even with
  // otherwise valid arguments.
  raw[0] ^= 1;
  EXPECT_EQ(KvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 16, k), KV_ERR_BAD_ARGUMENT);
  KvSm2AgtSponsorFinal(&ctx);
  BlkAsymKeyTag rsaTemp = tempA;
  // The point itself is still valid; only the algorithm id in the record is wrong.
  rsaTemp.u4AlgId = KV_ASYM_RSA;
  EXPECT_EQ(KvSm2AgtResponderGenSKey(nullptr, &a, &rsaTemp, nullptr, &b, 16, &tempB, k), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSm2AgtSponsorFinal(nullptr), 0u);
}

}  // namespace
