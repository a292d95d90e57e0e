// tinyRsa against OpenSSL: record conversions, raw operations in every key
// form (also for exponent 3 and 17), the rebuild from p, q and e, and the
// refusal of moduli with a leading zero byte and of inconsistent records.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "KvAlgAsym.h"
#include "KvAlgRsa.h"
#include "KvCore.h"
#include "RsaTestUtil.h"
#include "tinyRsa.h"

namespace {

using kvtest::Bytes;
using kvtest::EvpOp;

struct ConvertCase {
  Bytes bytes;
  u32 value;
};

TEST(TinyRsaConvertE, FoldsBigEndianBytesThatFitIn32Bits) {
  const ConvertCase cases[] = {
      {{}, 0},
      {{0x03}, 3},
      {{0x01, 0x00, 0x01}, 65537},
      {{0x00, 0x01, 0x00, 0x01}, 65537},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x11}, 17},  // leading zeros may run long
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {{0x01, 0x00, 0x00, 0x00, 0x00}, 0},  // above 32 bits
  };
  for (const ConvertCase& c : cases)
    EXPECT_EQ(tinyRsaConvertE(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.value)
        << kvtest::Hex(c.bytes);
  EXPECT_EQ(tinyRsaConvertE(nullptr, 4), 0u);
}

// A message below the modulus: the first byte is 0.
Bytes Below(size_t len, u32 seed) {
  Bytes m = kvtest::Pattern(len, seed);
  m[0] = 0;
  return m;
}

struct KeyCase {
  int bits;
  bool e3;
};

constexpr KeyCase kKeys[] = {{1024, false}, {2048, false}, {1024, true}, {2048, true}};

// Every form of the raw operations gives what OpenSSL's unpadded EVP
// operations give, for exponent 65537 and exponent 3 (`openssl genrsa -3`).
TEST(TinyRsaRaw, EveryKeyFormMatchesOpenSsl) {
  for (const KeyCase& k : kKeys) {
    EVP_PKEY* key = kvtest::GenRsa(k.bits, k.e3);
    ASSERT_NE(key, nullptr);
    const BlkAsymKeyTag rec = kvtest::RecordOf(key);
    const BlkRsaKeyTag& r = rec.key.rsa;
    const u32 len = rec.u4KeyLen;
    const u32 e = tinyRsaConvertE(r.e, r.u4ExpLen);
    ASSERT_EQ(e, k.e3 ? 3u : 65537u);
    const Bytes m = Below(len, static_cast<u32>(k.bits));
    const Bytes c = kvtest::Evp(key, EvpOp::Encrypt, RSA_NO_PADDING, m);
    const Bytes s = kvtest::Evp(key, EvpOp::Sign, RSA_NO_PADDING, m);
    ASSERT_EQ(c.size(), len);
    ASSERT_EQ(s.size(), len);

    Bytes out(len);
    ASSERT_EQ(tinyRsaPublicEncrypt(len, r.n, e, m.data(), out.data()), 0u);
    EXPECT_EQ(out, c);
    ASSERT_EQ(tinyRsaPublicDecrypt(len, r.n, e, m.data(), out.data()), 0u);
    EXPECT_EQ(out, c);

    using Private = std::function<u32(const u8*, u8*)>;
    const std::vector<std::pair<const char*, Private>> forms = {
        {"d", [&](const u8* in, u8* o) { return tinyRsaPrivateDecrypt(len, r.d, r.n, e, in, o); }},
        {"d enc", [&](const u8* in, u8* o) { return tinyRsaPrivateEncrypt(len, r.d, r.n, e, in, o); }},
        {"crt", [&](const u8* in, u8* o) {
           return tinyRsaPrivateDecrypt2(len, r.p, r.q, r.dp, r.dq, r.qinv, in, o);
         }},
        {"crt enc", [&](const u8* in, u8* o) {
           return tinyRsaPrivateEncrypt2(len, r.p, r.q, r.dp, r.dq, r.qinv, in, o);
         }},
        {"record", [&](const u8* in, u8* o) { return tinyRsaPrivateDecrypt3(len, &r, in, o); }},
        {"record enc", [&](const u8* in, u8* o) { return tinyRsaPrivateEncrypt3(len, &r, in, o); }},
    };
    for (const auto& form : forms) {
      const std::string what = std::to_string(k.bits) + (k.e3 ? " e=3 " : " ") + form.first;
      Bytes plain(len), sig(len);
      ASSERT_EQ(form.second(c.data(), plain.data()), 0u) << what;
      EXPECT_EQ(plain, m) << what;
      ASSERT_EQ(form.second(m.data(), sig.data()), 0u) << what;
      EXPECT_EQ(sig, s) << what;
      Bytes inPlace = c;  // the output may be the input
      ASSERT_EQ(form.second(inPlace.data(), inPlace.data()), 0u);
      EXPECT_EQ(inPlace, m);
    }
  }
}

}  // namespace

namespace {


// The operations that must all fail on one key, each on a 128-byte input.
std::vector<std::pair<const char*, u32>> RunAll(const BlkRsaKeyTag& r, u32 len, const Bytes& in,
                                                Bytes& out) {
  const u32 e = tinyRsaConvertE(r.e, r.u4ExpLen);
  return {
      {"public encrypt", tinyRsaPublicEncrypt(len, r.n, e, in.data(), out.data())},
      {"public decrypt", tinyRsaPublicDecrypt(len, r.n, e, in.data(), out.data())},
      {"private d", tinyRsaPrivateEncrypt(len, r.d, r.n, e, in.data(), out.data())},
      {"private crt", tinyRsaPrivateDecrypt2(len, r.p, r.q, r.dp, r.dq, r.qinv, in.data(),
                                             out.data())},
      {"private record", tinyRsaPrivateEncrypt3(len, &r, in.data(), out.data())},
  };
}

// A 1016-bit modulus written as 128 bytes starts with a zero byte; OpenSSL
// would work on 127 bytes, so every operation refuses it.
TEST(TinyRsaRaw, ModulusWithALeadingZeroByteFailsEveryOperation) {
  EVP_PKEY* key = kvtest::GenRsa(1016);
  ASSERT_NE(key, nullptr);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key, 128, 64);
  ASSERT_EQ(rec.key.rsa.n[0], 0);
  Bytes in(128, 0), out(128);
  in[5] = 7;
  for (const auto& result : RunAll(rec.key.rsa, 128, in, out))
    EXPECT_EQ(result.second, KV_ERR_FAILED) << result.first;
}

// Inputs that are not below the modulus (the modulus itself, the largest
// 128-byte number) are refused by every form and leave the output alone;
// so are private operations with a record that holds only the public key.
TEST(TinyRsaRaw, InputsNotBelowTheModulusAndPublicOnlyRecordsAreRefused) {
  const BlkAsymKeyTag rec = kvtest::RecordOf(kvtest::GenRsa(1024));
  const Bytes n(rec.key.rsa.n, rec.key.rsa.n + 128);
  for (const Bytes& in : {n, Bytes(128, 0xFF)}) {
    Bytes out(128, 0xEE);
    for (const auto& result : RunAll(rec.key.rsa, 128, in, out))
      EXPECT_EQ(result.second, KV_ERR_FAILED) << result.first << " " << kvtest::Hex(in);
    EXPECT_EQ(out, Bytes(128, 0xEE));
  }
  BlkAsymKeyTag pub = rec;
  BlkRsaKeyTag& r = pub.key.rsa;
  KvMemSet(r.d, 0, sizeof r - offsetof(BlkRsaKeyTag, d));
  Bytes in = Below(128, 5), out(128, 0xEE);
  u32 outLen = 128;
  EXPECT_EQ(tinyRsaPrivateDecrypt3(128, &r, in.data(), out.data()), KV_ERR_FAILED);
  EXPECT_EQ(KvAsymDec(&pub, in.data(), 128, out.data(), &outLen), KV_ERR_FAILED);
  EXPECT_EQ(out, Bytes(128, 0xEE));
}

TEST(TinyRsaRecord, ExponentLengthAboveFourIsRefused) {
  BlkAsymKeyTag rec = kvtest::RecordOf(kvtest::GenRsa(1024));
  BlkRsaKeyTag& r = rec.key.rsa;
  const u8 five[] = {0x00, 0x00, 0x01, 0x00, 0x01};
  std::memcpy(r.e, five, sizeof five);
  r.u4ExpLen = 5;
  Bytes in(128, 1), out(128);
  in[0] = 0;
  EXPECT_EQ(tinyRsaPrivateEncrypt3(128, &r, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tinyRsaPrivateDecrypt3(128, &r, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
}

struct Mutation {
  const char* what;
  void (*apply)(BlkRsaKeyTag& r);
  u32 expected;
};

// Parts that do not belong together never yield a wrong result: either the
// result is right (OpenSSL's own check of the CRT result falls back on d) or
// the operation is refused.
TEST(TinyRsaRecord, InconsistentRecordsAreRefusedOrStillRight) {
  EVP_PKEY* key = kvtest::GenRsa(1024);
  const Mutation mutations[] = {
      {"exponent 3 in a 65537 key", [](BlkRsaKeyTag& r) { r.e[3] = 3, r.e[1] = 0; },
       KV_ERR_FAILED},
      {"d and dp damaged", [](BlkRsaKeyTag& r) { r.d[100] ^= 4, r.dp[40] ^= 4; }, KV_ERR_FAILED},
      {"d and q damaged", [](BlkRsaKeyTag& r) { r.d[100] ^= 4, r.q[63] ^= 2; }, KV_ERR_FAILED},
      {"n damaged", [](BlkRsaKeyTag& r) { r.n[127] ^= 2; }, KV_ERR_FAILED},
      {"dp damaged only", [](BlkRsaKeyTag& r) { r.dp[40] ^= 4; }, KV_OK},
      {"qinv damaged only", [](BlkRsaKeyTag& r) { r.qinv[10] ^= 1; }, KV_OK},
  };
  const Bytes m = Below(128, 9);
  const Bytes c = kvtest::Evp(key, EvpOp::Encrypt, RSA_NO_PADDING, m);
  for (const Mutation& mu : mutations) {
    BlkAsymKeyTag rec = kvtest::RecordOf(key);
    mu.apply(rec.key.rsa);
    Bytes out(128, 0xEE);
    EXPECT_EQ(tinyRsaPrivateDecrypt3(128, &rec.key.rsa, c.data(), out.data()), mu.expected)
        << mu.what;
    EXPECT_EQ(out, mu.expected == KV_OK ? m : Bytes(128, 0xEE)) << mu.what;
  }
}

// The CRT form recovers e from dp; a dq of another key gives parts that do
// not form a key at all.
TEST(TinyRsaCrt, PartsOfTwoKeysDoNotFormAKey) {
  BlkAsymKeyTag a = kvtest::RecordOf(kvtest::GenRsa(1024));
  const BlkAsymKeyTag b = kvtest::RecordOf(kvtest::GenRsa(1024, true));
  std::memcpy(a.key.rsa.dq, b.key.rsa.dq, 64);
  const BlkRsaKeyTag& r = a.key.rsa;
  Bytes in = Below(128, 3), out(128);
  EXPECT_EQ(tinyRsaPrivateDecrypt2(128, r.p, r.q, r.dp, r.dq, r.qinv, in.data(), out.data()),
            KV_ERR_BAD_ARGUMENT);
}

TEST(TinyRsaGen, ExponentThreeIsStoredInFourBytesAndOpenSslAcceptsTheKey) {
  BlkAsymKeyTag rec = {};
  rec.u4AlgId = KV_ASYM_RSA;
  rec.u4KeyLen = 128;
  ASSERT_EQ(tinyRsaGen(128, 3, &rec.key.rsa), 0u);
  EXPECT_EQ(rec.key.rsa.u4ExpLen, 4u);
  EXPECT_EQ(kvtest::Hex(rec.key.rsa.e, 5), "0000000300");
  kvtest::PkeyPtr key = kvtest::PkeyOf(rec);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);
  EXPECT_EQ(tinyRsaGen(0, 65537, &rec.key.rsa), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tinyRsaGen(513, 65537, &rec.key.rsa), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tinyRsaGen(128, 65537, nullptr), KV_ERR_BAD_ARGUMENT);
}

// e^-1 mod (p - 1)(q - 1) as OpenSSL's BN computes it.
Bytes InverseModPhi(const Bytes& e, const Bytes& p, const Bytes& q, size_t width) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* phi = BN_new();
  BN_sub_word(bp, 1);
  BN_sub_word(bq, 1);
  BN_mul(phi, bp, bq, ctx);
  BIGNUM* d = BN_mod_inverse(nullptr, be, phi, ctx);
  Bytes out(width);
  BN_bn2binpad(d, out.data(), static_cast<int>(width));
  for (BIGNUM* bn : {bp, bq, be, phi, d}) BN_free(bn);
  BN_CTX_free(ctx);
  return out;
}

// KvRsaPQGetKey from OpenSSL's p and q yields OpenSSL's n, dp, dq and qinv
// and d = e^-1 mod (p - 1)(q - 1).
TEST(TinyRsaPQGetKey, RebuildsOpenSslsComponents) {
  for (const KeyCase& k : kKeys) {
    EVP_PKEY* key = kvtest::GenRsa(k.bits, k.e3);
    const BlkAsymKeyTag theirs = kvtest::RecordOf(key);
    const BlkRsaKeyTag& t = theirs.key.rsa;
    const u32 len = theirs.u4KeyLen, half = len / 2;
    BlkAsymKeyTag ours;
    std::memset(&ours, 0x5A, sizeof ours);
    ASSERT_EQ(KvRsaPQGetKey(tinyRsaConvertE(t.e, t.u4ExpLen), t.p, t.q, len, &ours), 0u);
    EXPECT_EQ(ours.u4AlgId, KV_ASYM_RSA);
    EXPECT_EQ(ours.u4KeyLen, len);
    const BlkRsaKeyTag& o = ours.key.rsa;
    const std::string what = std::to_string(k.bits) + (k.e3 ? " e=3" : "");
    EXPECT_EQ(o.u4ExpLen, 4u);
    EXPECT_EQ(kvtest::Hex(o.e, 4), kvtest::Hex(t.e, 4)) << what;
    EXPECT_EQ(kvtest::Hex(o.n, len), kvtest::Hex(t.n, len)) << what;
    EXPECT_EQ(kvtest::Hex(o.p, half), kvtest::Hex(t.p, half)) << what;
    EXPECT_EQ(kvtest::Hex(o.q, half), kvtest::Hex(t.q, half)) << what;
    EXPECT_EQ(kvtest::Hex(o.dp, half), kvtest::Hex(t.dp, half)) << what;
    EXPECT_EQ(kvtest::Hex(o.dq, half), kvtest::Hex(t.dq, half)) << what;
    EXPECT_EQ(kvtest::Hex(o.qinv, half), kvtest::Hex(t.qinv, half)) << what;
    const Bytes d = InverseModPhi(Bytes(t.e, t.e + 4), Bytes(t.p, t.p + half),
                                  Bytes(t.q, t.q + half), len);
    EXPECT_EQ(kvtest::Hex(o.d, len), kvtest::Hex(d)) << what;
    // The rest of the record is zero.
    EXPECT_EQ(KvMemCmpValue(o.n + len, 0, sizeof o.n - len), 0);
    EXPECT_EQ(KvMemCmpValue(o.qinv + half, 0, sizeof o.qinv - half), 0);
  }
}

Bytes NumberBytes(const BIGNUM* bn, size_t width) {
  Bytes out(width);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

struct PQCase {
  const char* what;
  Bytes p, q;
  u32 e;
};

TEST(TinyRsaPQGetKey, RefusesWhatIsNotAKey) {
  const BlkAsymKeyTag rec = kvtest::RecordOf(kvtest::GenRsa(1024));
  const Bytes p(rec.key.rsa.p, rec.key.rsa.p + 64), q(rec.key.rsa.q, rec.key.rsa.q + 64);
  BIGNUM* composite = BN_new();  // 2^511 + 1 is divisible by 3
  BN_set_bit(composite, 511);
  BN_add_word(composite, 1);
  BIGNUM* shortPrime = BN_new();
  ASSERT_EQ(BN_generate_prime_ex(shortPrime, 511, 0, nullptr, nullptr, nullptr), 1);
  const PQCase cases[] = {
      {"composite p", NumberBytes(composite, 64), q, 65537},
      {"p of 511 bits", NumberBytes(shortPrime, 64), q, 65537},
      {"even e", p, q, 65536},
      {"e = 1", p, q, 1},
      {"e = 0", p, q, 0},
      {"p = q", p, p, 65537},
  };
  BN_free(composite);
  BN_free(shortPrime);
  for (const PQCase& c : cases) {
    BlkAsymKeyTag out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(KvRsaPQGetKey(c.e, c.p.data(), c.q.data(), 128, &out), KV_ERR_FAILED) << c.what;
    EXPECT_EQ(KvMemCmpValue(&out, 0, sizeof out), 0) << c.what;
  }
  BlkAsymKeyTag untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(KvRsaPQGetKey(65537, p.data(), q.data(), 64, &untouched), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMemCmpValue(&untouched, 0x5A, sizeof untouched), 0);
  EXPECT_EQ(KvRsaPQGetKey(65537, nullptr, q.data(), 128, &untouched), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
