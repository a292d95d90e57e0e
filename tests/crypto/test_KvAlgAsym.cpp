// The key-record functions of the asymmetric facade: dispatch by algorithm,
// the size rules, refusals of inconsistent records, and signatures and
// ciphertexts checked with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvAlgAsym.h"
#include "KvAlgEcc.h"
#include "KvHash.h"
#include "RsaTestUtil.h"

namespace {

using kvtest::Bytes;

// Drives the record functions of the asymmetric facade with one kind of argument: a record holding
// an algorithm number, a key length and the key parts. Records come from KvAsymGenKeyPair through
// Generated, from an OpenSSL key through RecordOf, or are filled by hand when a refusal is wanted.
// They then go through signing, verification, encryption and decryption, and results are compared
// with OpenSSL byte for byte where the scheme is deterministic, by verifying or decrypting where
// it is randomised.
class KvAsym : public kvtest::RuntimeStarted {};

// Starts from a zeroed record and sets only the algorithm and length. A failed generation is
// recorded by EXPECT, since a function returning a value cannot use ASSERT, so the caller still
// receives a record and goes on with it.
BlkAsymKeyTag Generated(u32 alg, u32 keyLen) {
  BlkAsymKeyTag rec = {};
  rec.u4AlgId = alg;
  rec.u4KeyLen = keyLen;
  EXPECT_EQ(KvAsymGenKeyPair(&rec), 0u) << alg;
  return rec;
}

// keyLen is the length asked for, with 0 leaving it to the generation; size is the expected raw
// signature in bytes.
struct SizeCase {
  u32 alg, keyLen, size;
};

// Size queries answer the signature length of each kind of key.
TEST_F(KvAsym, GeneratedKeysAndSignatureSizes) {
  // Curve signatures are two numbers as wide as the group order: P-521 needs 66 bytes each, so
  // 132, and secp224k1 has a 225-bit order, so 29 bytes each and 58 in all.
  const SizeCase cases[] = {{KV_ASYM_SM2, 32, 64},         {TINY_ECC_P256, 0, 64},
                            {TINY_ECC_P384, 0, 96},        {TINY_ECC_P521, 0, 132},
                            {TINY_ECC_SECP224K1, 0, 58},   {KV_ASYM_RSA, 128, 128},
                            {KV_ASYM_RSA, 256, 256}};
  // KvAsymSign takes no length for its input, so the buffer is larger than the largest signature
  // in the table, 256 bytes.
  const u8 digest[512] = {1};
  for (const SizeCase& c : cases) {
    const BlkAsymKeyTag rec = Generated(c.alg, c.keyLen);
    // An RSA signature is as long as the key, a curve signature twice that. For the rows with
    // keyLen 0 this also shows that the generation wrote the real length into the record.
    EXPECT_EQ(rec.u4KeyLen * (c.alg == KV_ASYM_RSA ? 1 : 2), c.size) << c.alg;
    // A null output makes the call a size query: it succeeds and sets len, although len came in as
    // 0.
    u32 len = 0;
    EXPECT_EQ(KvAsymSign(&rec, digest, nullptr, &len), 0u);
    EXPECT_EQ(len, c.size) << c.alg;
    Bytes sig(c.size);
    // One byte too few must be refused, and len must come back as the size needed, so that a
    // caller can allocate and try again: 63 goes in, 64 comes out for SM2.
    len = c.size - 1;
    EXPECT_EQ(KvAsymSign(&rec, digest, sig.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, c.size);
  }
  BlkAsymKeyTag sm2 = Generated(KV_ASYM_SM2, 32);
  u8 x[32], y[32];
  // The public point computed afresh from d must equal the one the generation stored beside it.
  ASSERT_EQ(KvSm2ExportPubKey(sm2.key.sm2.d, x, y), 0u);
  EXPECT_EQ(kvtest::Hex(x, 32), kvtest::Hex(sm2.key.sm2.x, 32));
  EXPECT_EQ(kvtest::Hex(y, 32), kvtest::Hex(sm2.key.sm2.y, 32));
  // PkeyOf copies the numbers into OpenSSL, so the temporary record may end here. The import
  // includes the private parts, which lets EVP_PKEY_check test them against n and e.
  kvtest::PkeyPtr rsa = kvtest::PkeyOf(Generated(KV_ASYM_RSA, 128));
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);
}

// The caller sets only the algorithm and the key length: what the record
// held before (here 0x5A bytes, as in an uncleared buffer or a record that
// held another key) has no say in the generation.
TEST_F(KvAsym, GenerationIgnoresTheRecordsOldContents) {
  for (u32 alg : {KV_ASYM_RSA, KV_ASYM_SM2, TINY_ECC_P256}) {
    BlkAsymKeyTag rec;
    // Must come before the two fields are set, or it would overwrite them.
    std::memset(&rec, 0x5A, sizeof rec);
    rec.u4AlgId = alg;
    rec.u4KeyLen = alg == KV_ASYM_RSA ? 128 : 32;
    ASSERT_EQ(KvAsymGenKeyPair(&rec), 0u) << alg;
    // The curve records are checked by their return code alone; the contents are examined for RSA
    // only.
    if (alg != KV_ASYM_RSA) continue;
    // The field held 0x5A5A5A5A before the call, so a 4 here was written by the generation.
    EXPECT_EQ(rec.key.rsa.u4ExpLen, 4u);
    EXPECT_EQ(kvtest::Hex(rec.key.rsa.e, 4), "00010001");
    kvtest::PkeyPtr key = kvtest::PkeyOf(rec);
    ASSERT_TRUE(key);
    kvtest::PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);
  }
}

// expected is the result of KvAsymSign; expLen goes into the RSA part of the record whatever the
// algorithm is, and is 0 in the rows for other algorithms.
struct RefusalCase {
  const char* what;
  u32 alg, keyLen, expLen, expected;
};

// Numbers the facade does not handle, and records whose lengths do not fit
// their algorithm, are refused before anything is read.
TEST_F(KvAsym, UnsupportedAlgorithmsAndInconsistentRecords) {
  // The length 0x10080 has 0x0080, or 128, in its low 16 bits, a valid RSA length. Its refusal
  // shows that the record functions look at the whole number and do not cut it down first.
  const RefusalCase cases[] = {
      {"EC with a separate curve", KV_ASYM_EC_NAMED, 32, 0, KV_ERR_NOT_SUPPORTED},
      {"number 4", 4, 32, 0, KV_ERR_NOT_SUPPORTED},
      {"number 0", 0, 32, 0, KV_ERR_NOT_SUPPORTED},
      {"RSA of 513 bytes", KV_ASYM_RSA, 513, 4, KV_ERR_BAD_ARGUMENT},
      {"RSA of 0 bytes", KV_ASYM_RSA, 0, 4, KV_ERR_BAD_ARGUMENT},
      {"RSA length above 16 bits", KV_ASYM_RSA, 0x10080, 4, KV_ERR_BAD_ARGUMENT},
      {"RSA exponent of 5 bytes", KV_ASYM_RSA, 128, 5, KV_ERR_BAD_ARGUMENT},
      {"SM2 of 33 bytes", KV_ASYM_SM2, 33, 0, KV_ERR_BAD_ARGUMENT},
      {"P-256 of 48 bytes", TINY_ECC_P256, 48, 0, KV_ERR_BAD_ARGUMENT},
      {"P-521 of 32 bytes", TINY_ECC_P521, 32, 0, KV_ERR_BAD_ARGUMENT},
  };
  const u8 digest[512] = {1};
  Bytes msg(16, 7), out(1100);
  for (const RefusalCase& c : cases) {
    BlkAsymKeyTag rec = {};
    rec.u4AlgId = c.alg;
    rec.u4KeyLen = c.keyLen;
    rec.key.rsa.u4ExpLen = c.expLen;
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(KvAsymSign(&rec, digest, out.data(), &len), c.expected) << c.what;
    // Set again because a signing call may rewrite len, as the size test shows.
    len = static_cast<u32>(out.size());
    // SM2 signs messages with SM3 only, so SHA-256 is itself a reason for KV_ERR_BAD_ARGUMENT
    // there, whatever the key length.
    EXPECT_EQ(KvAsymSignMsg(&rec, KV_HASH_SHA256, msg.data(), 16, out.data(), &len),
              c.alg == KV_ASYM_SM2 ? KV_ERR_BAD_ARGUMENT : c.expected)
        << c.what;
  }
  BlkAsymKeyTag p256 = {};
  p256.u4AlgId = TINY_ECC_P256;
  u32 len = 64;
  // Curve records sign but do not encrypt: the answer is about the algorithm, and comes although
  // this record holds no key.
  EXPECT_EQ(KvAsymEnc(&p256, msg.data(), 16, out.data(), &len), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvAsymDec(&p256, msg.data(), 16, out.data(), &len), KV_ERR_NOT_SUPPORTED);
  BlkAsymKeyTag unknown = {};
  unknown.u4AlgId = 4;
  EXPECT_EQ(KvAsymGenKeyPair(&unknown), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvAsymVerifySignatureMsg(&unknown, 0, KV_HASH_SHA256, msg.data(), 16, out.data(), 64),
            KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvAsymGenKeyPair(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvAsymSign(&p256, digest, nullptr, nullptr), KV_ERR_BAD_ARGUMENT);
}

// RSA through the record: v1.5 signatures equal EVP_DigestSign's and verify
// by message and by digest (also MD5 || SHA-1 without DigestInfo); raw
// encryption and decryption agree with OpenSSL.
TEST_F(KvAsym, RsaRecordsAgreeWithOpenSsl) {
  // The key belongs to GenRsa's cache and must not be freed here.
  EVP_PKEY* key = kvtest::GenRsa(2048);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key);
  const Bytes msg = kvtest::FromText("record message");
  kvtest::MdCtxPtr md(EVP_MD_CTX_new());
  // With an RSA key OpenSSL defaults to v1.5 padding, which has no random part, so the two
  // signatures can be compared as bytes.
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  Bytes theirs(256);
  size_t tlen = theirs.size();
  ASSERT_EQ(EVP_DigestSign(md.get(), theirs.data(), &tlen, msg.data(), msg.size()), 1);
  Bytes ours(256);
  u32 len = 256;
  ASSERT_EQ(KvAsymSignMsg(&rec, KV_HASH_SHA256, msg.data(), msg.size(), ours.data(), &len), 0u);
  EXPECT_EQ(ours, theirs);
  const Bytes digest = kvtest::EvpDigest("sha256", msg);
  EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, digest.data(), theirs.data(), 256), 0u);
  EXPECT_EQ(KvAsymVerifySignatureMsg(&rec, 0, KV_HASH_SHA256, msg.data(), msg.size(),
                                     theirs.data(), 256),
            0u);
  // A signature of the wrong length is an argument error, not a failed verification.
  EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, digest.data(), theirs.data(), 255),
            KV_ERR_BAD_ARGUMENT);
  // Flipping one bit of the digest leaves the signature well formed, so the mismatch must show as
  // KV_ERR_VERIFY.
  Bytes other = digest;
  other[31] ^= 1;
  EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, other.data(), theirs.data(), 256),
            KV_ERR_VERIFY);
  EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_RIPEMD160, digest.data(), theirs.data(), 256),
            KV_ERR_BAD_ARGUMENT);

  // TLS 1.0 style: MD5 || SHA-1 signed without DigestInfo.
  const Bytes both = kvtest::Concat({kvtest::EvpDigest("md5", msg), kvtest::EvpDigest("sha1", msg)});
  // Without a digest name OpenSSL pads the 36 bytes (16 of MD5, 20 of SHA-1) as they are, with no
  // DigestInfo in front.
  const Bytes tls = kvtest::Evp(key, kvtest::EvpOp::Sign, RSA_PKCS1_PADDING, both);
  EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_MD5_SHA1, both.data(), tls.data(), 256), 0u);
  EXPECT_EQ(KvAsymVerifySignatureMsg(&rec, 0, KV_HASH_MD5_SHA1, msg.data(), msg.size(),
                                     tls.data(), 256),
            0u);

  Bytes m = kvtest::Pattern(256, 4);
  // Unpadded input must be a number below the modulus. A 2048-bit modulus has its top bit set, so
  // a leading zero byte is enough.
  m[0] = 0;
  // The first call only asks for the size; the 256 it leaves in clen is the capacity for the
  // second.
  u32 clen = 0;
  ASSERT_EQ(KvAsymEnc(&rec, m.data(), 256, nullptr, &clen), 0u);
  EXPECT_EQ(clen, 256u);
  Bytes c(256), p(256);
  ASSERT_EQ(KvAsymEnc(&rec, m.data(), 256, c.data(), &clen), 0u);
  EXPECT_EQ(c, kvtest::Evp(key, kvtest::EvpOp::Encrypt, RSA_NO_PADDING, m));
  u32 plen = 256;
  ASSERT_EQ(KvAsymDec(&rec, c.data(), 256, p.data(), &plen), 0u);
  EXPECT_EQ(p, m);
  // Nothing pads here, so the input must be exactly as long as the modulus.
  EXPECT_EQ(KvAsymEnc(&rec, m.data(), 255, c.data(), &clen), KV_ERR_BAD_ARGUMENT);
  plen = 100;
  EXPECT_EQ(KvAsymDec(&rec, c.data(), 256, p.data(), &plen), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(plen, 256u);
}

// Curve and SM2 records: message signatures verify in OpenSSL (P-256, SM2)
// and through the record functions; SM2 wants SM3, and its ciphertexts
// decrypt in OpenSSL and the other way round.
TEST_F(KvAsym, CurveAndSm2Records) {
  const BlkAsymKeyTag p256 = Generated(TINY_ECC_P256, 0);
  const Bytes msg = kvtest::FromText("curve message");
  Bytes sig(64);
  u32 len = 64;
  ASSERT_EQ(KvAsymSignMsg(&p256, KV_HASH_SHA256, msg.data(), msg.size(), sig.data(), &len), 0u);
  EXPECT_EQ(len, 64u);
  const Bytes point = kvtest::Concat({Bytes(p256.key.ecc.x, p256.key.ecc.x + 32),
                                      Bytes(p256.key.ecc.y, p256.key.ecc.y + 32)});
  kvtest::PkeyPtr key = kvtest::OsslKey("EC", "prime256v1", point, 32);
  kvtest::MdCtxPtr md(EVP_MD_CTX_new());
  // The record functions use r || s at fixed width, while OpenSSL expects a DER sequence of two
  // integers.
  const Bytes der = kvtest::RawSigToDer(sig);
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()), 1);
  EXPECT_EQ(KvAsymVerifySignatureMsg(&p256, 0, KV_HASH_SHA256, msg.data(), msg.size(), sig.data(),
                                     64),
            0u);
  const Bytes digest = kvtest::EvpDigest("sha256", msg);
  EXPECT_EQ(KvAsymVerifySignature(&p256, KV_HASH_SHA256, digest.data(), sig.data(), 64), 0u);
  // Byte 10 lies in r, the first 32 bytes.
  sig[10] ^= 1;
  EXPECT_EQ(KvAsymVerifySignature(&p256, KV_HASH_SHA256, digest.data(), sig.data(), 64),
            KV_ERR_VERIFY);

  const BlkAsymKeyTag sm2 = Generated(KV_ASYM_SM2, 32);
  Bytes s(64);
  len = 64;
  EXPECT_EQ(KvAsymSignMsg(&sm2, KV_HASH_SHA256, msg.data(), msg.size(), s.data(), &len),
            KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvAsymSignMsg(&sm2, KV_HASH_SM3, msg.data(), msg.size(), s.data(), &len), 0u);
  // The second argument 1 makes the check hash Za before the message, as the signing did; with 0
  // the same signature fails.
  EXPECT_EQ(KvAsymVerifySignatureMsg(&sm2, 1, KV_HASH_SM3, msg.data(), msg.size(), s.data(), 64),
            0u);
  EXPECT_EQ(KvAsymVerifySignatureMsg(&sm2, 0, KV_HASH_SM3, msg.data(), msg.size(), s.data(), 64),
            KV_ERR_VERIFY);  // signed over Za || message
  u32 clen = 0;
  ASSERT_EQ(KvAsymEnc(&sm2, msg.data(), msg.size(), nullptr, &clen), 0u);
  // 64 bytes of point without a leading format byte plus 32 of SM3 hash: the 13-byte message gives
  // 109.
  EXPECT_EQ(clen, msg.size() + 96);
  Bytes c(clen), p(msg.size());
  ASSERT_EQ(KvAsymEnc(&sm2, msg.data(), msg.size(), c.data(), &clen), 0u);
  u32 plen = static_cast<u32>(p.size());
  ASSERT_EQ(KvAsymDec(&sm2, c.data(), clen, p.data(), &plen), 0u);
  EXPECT_EQ(p, msg);

  // OpenSSL's SM2 verifies the record's signature (Za of the default id) and
  // decrypts its ciphertext (C1 || C3 || C2, given to OpenSSL in DER); and
  // the record decrypts OpenSSL's ciphertext.
  const Bytes sm2Point = kvtest::Concat({Bytes(sm2.key.sm2.x, sm2.key.sm2.x + 32),
                                         Bytes(sm2.key.sm2.y, sm2.key.sm2.y + 32)});
  // The private number goes in too, because this key must decrypt as well as verify.
  kvtest::PkeyPtr sm2Key =
      kvtest::OsslKey("SM2", "SM2", sm2Point, 32, Bytes(sm2.key.sm2.d, sm2.key.sm2.d + 32));
  ASSERT_TRUE(sm2Key);
  EXPECT_TRUE(kvtest::EvpSm2Verify(sm2Key.get(), g_szSm2DefaultId, msg, s));
  Bytes tampered = s;
  // Byte 40 lies in s, the second half of the signature.
  tampered[40] ^= 1;
  EXPECT_FALSE(kvtest::EvpSm2Verify(sm2Key.get(), g_szSm2DefaultId, msg, tampered));
  EXPECT_EQ(kvtest::EvpSm2Crypt(sm2Key.get(), false, kvtest::Sm2RawToDer(c)), msg);
  const Bytes theirsDer = kvtest::EvpSm2Crypt(sm2Key.get(), true, msg);
  ASSERT_FALSE(theirsDer.empty());
  const Bytes theirs = kvtest::Sm2DerToRaw(theirsDer);
  // The raw form must have the record's layout and size before it is handed to KvAsymDec.
  ASSERT_EQ(theirs.size(), msg.size() + 96);
  Bytes fromTheirs(msg.size());
  plen = static_cast<u32>(fromTheirs.size());
  ASSERT_EQ(KvAsymDec(&sm2, theirs.data(), static_cast<u32>(theirs.size()), fromTheirs.data(),
                      &plen),
            0u);
  EXPECT_EQ(fromTheirs, msg);
}

}  // namespace
