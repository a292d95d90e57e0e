// RSASSA-PSS and MGF1 against OpenSSL: our encodings signed here verify in
// OpenSSL's EVP, OpenSSL's signatures verify here, the CAVP SigVerPSS
// vectors (FIPS 186-3) decide as published, and MGF1 equals PKCS1_MGF1.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // PKCS1_MGF1 is OpenSSL's reference here
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "KvAlgRsa.h"
#include "KvHash.h"
#include "RsaTestUtil.h"
#include "tinyRsa.h"

namespace {

using kvtest::Bytes;

// Pairs one hash, named once for each library, with a salt setting. hashId goes to the Kv calls
// and md to OpenSSL, so both must mean the same hash. saltLen may be a KV_RSA_PSS_SALT_ marker:
// the Kv calls get it as it stands, OpenSSL gets the byte count from ResolvedSalt.
struct PssCase {
  u32 hashId;
  const char* md;
  s32 saltLen;
};

// ModulusOfOneBitPastAByte picks kCases[1] by index and checks it with SHA256 and a 32-byte salt,
// so that row has to stay second.
constexpr PssCase kCases[] = {{KV_HASH_SHA1, "SHA1", KV_RSA_PSS_SALT_DIGEST},
                              {KV_HASH_SHA256, "SHA256", KV_RSA_PSS_SALT_DIGEST},
                              {KV_HASH_SHA256, "SHA256", KV_RSA_PSS_SALT_MAX},
                              {KV_HASH_SHA256, "SHA256", 0},
                              {KV_HASH_SHA384, "SHA384", 20},
                              {KV_HASH_SHA512, "SHA512", KV_RSA_PSS_SALT_MAX}};

// Turns a salt setting into bytes. For a 256-byte block and SHA256 the maximum is 256 - 32 - 2 =
// 222, the 2 being the 0x01 separator and the 0xBC trailer. The subtraction is unsigned, so emLen
// must be at least hLen + 2.
u32 ResolvedSalt(s32 saltLen, u32 emLen, u32 hLen) {
  if (saltLen == KV_RSA_PSS_SALT_DIGEST) return hLen;
  if (saltLen == KV_RSA_PSS_SALT_MAX) return emLen - hLen - 2;
  return static_cast<u32>(saltLen);
}

// The && chain stops at the first failing step, so a setup error returns false just like a bad
// signature. No MGF1 hash is set, which leaves OpenSSL using the message digest for it.
bool OpensslPssVerify(EVP_PKEY* key, const char* md, int saltLen, const Bytes& msg,
                      const Bytes& sig) {
  kvtest::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Filled in by the init call and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  return EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Bytes OpensslPssSign(EVP_PKEY* key, const char* md, int saltLen, const Bytes& msg) {
  kvtest::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig(EVP_PKEY_get_size(key));
  // Passes the buffer's capacity into EVP_DigestSign and comes back as the signature's real
  // length.
  size_t len = sig.size();
  if (EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    len = 0;
  // A failure in any step leaves an empty result, which the caller's size check reports.
  sig.resize(len);
  return sig;
}

// Our encoding signed with the raw private operation verifies in OpenSSL.
Bytes SignPss(const BlkAsymKeyTag& rec, const PssCase& c, const Bytes& msg, u32* rv) {
  const u32 len = rec.u4KeyLen;
  Bytes em(len), sig(len);
  *rv = KvRsaPadding_PKCS1_PSS(rec.key.rsa.n, len, c.hashId, KV_RSA_MGF1, c.saltLen, msg.data(),
                               msg.size(), em.data());
  // The private operation runs only on a finished encoding. When *rv is not KV_OK the returned
  // bytes are no signature, so callers check *rv before using them.
  if (*rv == KV_OK) *rv = tinyRsaPrivateEncrypt3(len, &rec.key.rsa, em.data(), sig.data());
  return sig;
}

TEST(KvRsaPss, InteroperatesWithOpenSslBothWays) {
  EVP_PKEY* key = kvtest::GenRsa(2048);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key);
  const BlkRsaKeyTag& k = rec.key.rsa;
  const Bytes msg = kvtest::FromText("probabilistic signature scheme");
  for (const PssCase& c : kCases) {
    u32 hLen = 0;
    KvHashGetParam(c.hashId, nullptr, nullptr, &hLen);
    // A 2048-bit modulus gives an encoding of 2047 bits, which still takes all 256 bytes.
    const int salt = static_cast<int>(ResolvedSalt(c.saltLen, 256, hLen));
    u32 rv = 0;
    const Bytes ours = SignPss(rec, c, msg, &rv);
    ASSERT_EQ(rv, 0u) << c.md << " " << c.saltLen;
    EXPECT_TRUE(OpensslPssVerify(key, c.md, salt, msg, ours)) << c.md << " " << c.saltLen;

    const Bytes theirs = OpensslPssSign(key, c.md, salt, msg);
    ASSERT_EQ(theirs.size(), 256u);
    Bytes em(256);
    // The Kv verifier takes the encoded block, not the signature, so the public operation has to
    // recover em first.
    ASSERT_EQ(KvRsaPubKeyDec(256, k.n, k.e, 4, theirs.data(), em.data()), 0u);
    // The unresolved c.saltLen is passed on purpose: the verifier must read the markers the same
    // way as the encoder.
    EXPECT_EQ(KvRsaVerify_PKCS1_PSS(k.n, 256, c.hashId, KV_RSA_MGF1, c.saltLen, msg.data(),
                                    msg.size(), em.data()),
              0u)
        << c.md << " " << c.saltLen;
    // Only the message changes while em stays valid, so the refusal must come from comparing
    // hashes.
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_EQ(KvRsaVerify_PKCS1_PSS(k.n, 256, c.hashId, KV_RSA_MGF1, c.saltLen, other.data(),
                                    other.size(), em.data()),
              KV_ERR_VERIFY);
    // With a salt of 0, salt - 1 would be negative and no longer a plain length, so that row is
    // left out.
    if (salt > 0) {  // a salt of another length is refused
      EXPECT_EQ(KvRsaVerify_PKCS1_PSS(k.n, 256, c.hashId, KV_RSA_MGF1, salt - 1, msg.data(),
                                      msg.size(), em.data()),
                KV_ERR_VERIFY);
    }
  }
}

// A 1024-bit modulus has no room for SHA-512 with a 64-byte salt; the largest
// salt that fits is 62 bytes, and OpenSSL verifies the result with it.
TEST(KvRsaPss, Sha512OnA1024BitKey) {
  EVP_PKEY* key = kvtest::GenRsa(1024);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key);
  const Bytes msg = kvtest::FromText("m");
  Bytes em(128);
  // The encoding would need 64 + 64 + 2 = 130 bytes, but the block has 128.
  EXPECT_EQ(KvRsaPadding_PKCS1_PSS(rec.key.rsa.n, 128, KV_HASH_SHA512, KV_RSA_MGF1,
                                   KV_RSA_PSS_SALT_DIGEST, msg.data(), 1, em.data()),
            KV_ERR_BAD_ARGUMENT);
  u32 rv = 0;
  const Bytes sig = SignPss(rec, {KV_HASH_SHA512, "SHA512", KV_RSA_PSS_SALT_MAX}, msg, &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_TRUE(OpensslPssVerify(key, "SHA512", 62, msg, sig));
  // OpenSSL compares an explicit salt length exactly, so refusing 61 proves that the maximum
  // setting really produced 62 bytes.
  EXPECT_FALSE(OpensslPssVerify(key, "SHA512", 61, msg, sig));
}

// A modulus of 1017 bits (1 mod 8): the block starts with a zero byte and
// the encoding runs over the remaining 127 bytes.
TEST(KvRsaPss, ModulusOfOneBitPastAByte) {
  // 1017 bits are 127 whole bytes and one bit. The encoding is one bit shorter than the modulus,
  // 1016 bits, which is exactly 127 bytes and leaves the first of the 128 unused.
  EVP_PKEY* key = kvtest::GenRsa(1017);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key);
  ASSERT_EQ(rec.u4KeyLen, 128u);
  ASSERT_EQ(rec.key.rsa.n[0], 0x01);
  const Bytes msg = kvtest::FromText("odd modulus");
  for (int i = 0; i < 4; ++i) {
    // The 0xAA fill makes the check of em[0] meaningful: the zero has to be written by the
    // encoder, not left over from the vector.
    Bytes em(128, 0xAA);
    ASSERT_EQ(KvRsaPadding_PKCS1_PSS(rec.key.rsa.n, 128, KV_HASH_SHA256, KV_RSA_MGF1,
                                     KV_RSA_PSS_SALT_DIGEST, msg.data(), msg.size(), em.data()),
              0u);
    EXPECT_EQ(em[0], 0);
    EXPECT_EQ(em[127], 0xBC);
    u32 rv = 0;
    // SignPss makes its own encoding, so each pass covers two: this one through OpenSSL, and em
    // directly through the Kv verifier below, without an RSA operation.
    const Bytes sig = SignPss(rec, kCases[1], msg, &rv);
    ASSERT_EQ(rv, 0u);
    EXPECT_TRUE(OpensslPssVerify(key, "SHA256", 32, msg, sig));
    // The explicit 32 equals the SHA256 digest length, so it must accept a block encoded with
    // KV_RSA_PSS_SALT_DIGEST.
    EXPECT_EQ(KvRsaVerify_PKCS1_PSS(rec.key.rsa.n, 128, KV_HASH_SHA256, KV_RSA_MGF1, 32,
                                    msg.data(), msg.size(), em.data()),
              0u);
  }
}

TEST(KvRsaPss, RefusesBadArguments) {
  const BlkAsymKeyTag rec = kvtest::RecordOf(kvtest::GenRsa(1024));
  // A 1016-bit modulus fills 127 bytes, so in a 128-byte field its first byte is zero.
  const BlkAsymKeyTag zeroLed = kvtest::RecordOf(kvtest::GenRsa(1016), 128, 64);
  const u8* n = rec.key.rsa.n;
  const Bytes msg(10, 1);
  Bytes em(128);
  struct Case {
    const char* what;
    const u8* n;
    u32 modLen, hashId, mgf;
    s32 salt;
    const u8* msg;
    u32 msgLen;
  };
  // Each row spoils one argument and keeps the others usable, so a refusal points at that
  // argument. The longest salt here is 128 - 32 - 2 = 94 bytes; the row with 128 - 32 - 1 = 95 is
  // one too many.
  const Case cases[] = {
      {"MGF kind 2", n, 128, KV_HASH_SHA256, 2, -1, msg.data(), 10},
      {"salt -3", n, 128, KV_HASH_SHA256, 1, -3, msg.data(), 10},
      {"salt too long", n, 128, KV_HASH_SHA256, 1, 128 - 32 - 1, msg.data(), 10},
      {"modulus length 127", n, 127, KV_HASH_SHA256, 1, -1, msg.data(), 10},
      {"null message", n, 128, KV_HASH_SHA256, 1, -1, nullptr, 10},
      {"empty message", n, 128, KV_HASH_SHA256, 1, -1, msg.data(), 0},
      {"null modulus", nullptr, 128, KV_HASH_SHA256, 1, -1, msg.data(), 10},
      {"hash without digest", n, 128, KV_HASH_RAW_DATA, 1, -1, msg.data(), 10},
      {"leading zero byte", zeroLed.key.rsa.n, 128, KV_HASH_SHA256, 1, -1, msg.data(), 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KvRsaPadding_PKCS1_PSS(c.n, c.modLen, c.hashId, c.mgf, c.salt, c.msg, c.msgLen,
                                     em.data()),
              KV_ERR_BAD_ARGUMENT)
        << c.what;
    // em holds no valid encoding, yet the expected code is KV_ERR_BAD_ARGUMENT and not
    // KV_ERR_VERIFY: arguments are judged before the block's content.
    EXPECT_EQ(KvRsaVerify_PKCS1_PSS(c.n, c.modLen, c.hashId, c.mgf, c.salt, c.msg, c.msgLen,
                                    em.data()),
              KV_ERR_BAD_ARGUMENT)
        << c.what;
  }
  EXPECT_EQ(KvRsaPadding_PKCS1_PSS(n, 128, KV_HASH_SHA256, 1, -1, msg.data(), 10, nullptr),
            KV_ERR_BAD_ARGUMENT);
}

// SigVerPSS: every case of the admitted key lengths decides as published.
TEST(KvRsaPss, CavpSigVerPssVectors) {
  std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/"
                   "FIPS_186-2/SigVerPSS_186-3.rsp");
  ASSERT_TRUE(in);
  const std::map<std::string, u32> hashes = {{"SHA1", KV_HASH_SHA1},
                                             {"SHA256", KV_HASH_SHA256},
                                             {"SHA384", KV_HASH_SHA384},
                                             {"SHA512", KV_HASH_SHA512}};
  // Holds the latest value of each field and is not cleared between cases, so a modulus given once
  // serves all the cases under it until the next one replaces it.
  std::map<std::string, std::string> c;
  std::string line;
  size_t used = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // For "[mod = 1024]", 12 characters long, this takes 12 - 8 = 4 characters from position 7,
    // "1024". The line also passes the " = " split below, which only adds an unused "[mod" entry.
    if (line.rfind("[mod = ", 0) == 0) c["mod"] = line.substr(7, line.size() - 8);
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos || line[0] == '#') continue;
    c[line.substr(0, eq)] = line.substr(eq + 3);
    // Result closes a case, so by then the other fields are in the map and the check can run.
    if (line.substr(0, eq) != "Result") continue;
    const u32 len = static_cast<u32>(std::stoul(c["mod"])) / 8;
    const auto hash = hashes.find(c["SHAAlg"]);
    // Cases with a hash or modulus length outside the admitted set are passed over and not counted
    // in used.
    if (hash == hashes.end() || (len != 128 && len != 256 && len != 512)) continue;
    const Bytes n = kvtest::FixedWidth(kvtest::FromHex(c["n"]), len);
    const Bytes e = kvtest::FromHex(c["e"]), msg = kvtest::FromHex(c["Msg"]);
    const Bytes s = kvtest::FixedWidth(kvtest::FromHex(c["S"]), len);
    // Two hex digits make one byte, so the salt length comes from the vector and is passed as an
    // explicit number.
    const s32 salt = static_cast<s32>(c["SaltVal"].size() / 2);
    Bytes em(len);
    // An error from the public operation counts as a rejection too, so a vector expected to fail
    // may fail at either step.
    u32 rv = KvRsaPubKeyDec(len, n.data(), e.data(), e.size(), s.data(), em.data());
    if (rv == 0)
      rv = KvRsaVerify_PKCS1_PSS(n.data(), len, hash->second, KV_RSA_MGF1, salt, msg.data(),
                                 msg.size(), em.data());
    EXPECT_EQ(rv == 0, c["Result"][0] == 'P') << c["Result"] << " " << c["Msg"];
    ++used;
  }
  // Guards the parser: if it stopped recognising lines, no case would run and the loop alone would
  // still pass.
  EXPECT_EQ(used, 216u);
}

TEST(KvRsaMgf1, EqualsOpenSsl) {
  const Bytes seed = kvtest::Pattern(37, 5);
  const std::pair<u32, const EVP_MD*> hashes[] = {
      {KV_HASH_SHA1, EVP_sha1()}, {KV_HASH_SHA256, EVP_sha256()}, {KV_HASH_SM3, EVP_sm3()}};
  for (const auto& h : hashes) {
    // The lengths sit around the digest sizes: 20 and 32 end exactly on a block, 33 needs one byte
    // of a second SHA256 block, and 300 needs ten, the last one cut short.
    for (u32 len : {0u, 1u, 20u, 32u, 33u, 64u, 100u, 300u}) {
      // The extra 0xEE byte is compared as well, so writing past len shows up, and with len 0
      // nothing may be written at all.
      Bytes ours(len + 1, 0xEE), theirs(len + 1, 0xEE);
      ASSERT_EQ(kvcrypto_PKCS1_MGF1(h.first, seed.data(), seed.size(), ours.data(), len), 0u);
      ASSERT_EQ(PKCS1_MGF1(theirs.data(), len, seed.data(), seed.size(), h.second), 0);
      EXPECT_EQ(ours, theirs) << std::hex << h.first << std::dec << " " << len;
    }
  }
  Bytes mask(8);
  EXPECT_EQ(kvcrypto_PKCS1_MGF1(KV_HASH_SHA256, nullptr, 4, mask.data(), 8), KV_ERR_BAD_ARGUMENT);
  // Only failure is required for an unknown hash; the exact error code is left open.
  EXPECT_NE(kvcrypto_PKCS1_MGF1(0x12345678, seed.data(), 4, mask.data(), 8), 0u);
}

}  // namespace
