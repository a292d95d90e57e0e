// SM2 signatures, encryption (one-shot and streaming) and the KDF, checked
// against the openssl command line and OpenSSL's EVP SM2 and X963KDF.
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "EccTestUtil.h"
#include "KvAlgEcc.h"
#include "KvHash.h"
#include "KvTestSupport.h"

namespace {

using kvtest::Bytes;

// Every instance is a fresh random key pair, made by the library under test and handed to OpenSSL
// through ossl(). All three numbers are 32 bytes wide.
struct Sm2Key {
  Bytes d = Bytes(32), x = Bytes(32), y = Bytes(32);
  // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed generation is
  // recorded and the test runs on.
  Sm2Key() { EXPECT_EQ(KvSm2GenKey(d.data(), x.data(), y.data()), 0u); }
  // x || y without the 0x04 prefix; code that needs the uncompressed octet form adds that byte
  // itself.
  Bytes point() const { return kvtest::Concat({x, y}); }
  kvtest::PkeyPtr ossl(bool withPrivate = true) const {
    return kvtest::OsslKey("SM2", "SM2", point(), 32, withPrivate ? d : Bytes{});
  }
};

// SM2 signs SM3(Za || M), not SM3(M), where Za binds the signer's id and public key. KvSm2Sign and
// KvSm2Verify take this finished digest, so signer and verifier must use the same id here.
Bytes DigestWithZa(const char* id, const Sm2Key& key, const Bytes& msg) {
  Bytes za(32), digest(32);
  EXPECT_EQ(KvSm2GetZa(id, key.x.data(), key.y.data(), za.data()), 0u);
  EXPECT_EQ(KvHashData(KV_HASH_SM3, kvtest::Concat({za, msg}).data(), 32 + msg.size(), digest.data()), 32u);
  return digest;
}

// The id has to be on the key context before EVP_DigestSignInit, because Za is hashed ahead of the
// message. The digest context only borrows pctx after EVP_MD_CTX_set_pkey_ctx; md is declared
// later and so is freed first.
Bytes OsslSm2Sign(const Sm2Key& key, const char* id, const Bytes& msg) {
  kvtest::PkeyPtr pkey = key.ossl();
  kvtest::PctxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // OpenSSL 3.0 hashes an empty id unless one is set; the default is set here.
  const char* distid = id ? id : g_szSm2DefaultId;
  EVP_PKEY_CTX_set1_id(pctx.get(), distid, strlen(distid));
  kvtest::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()), 1);
  // A DER signature of two 32-byte numbers takes at most 72 bytes, so 128 is ample. The sign call
  // replaces len by the real size, and the result is returned as r || s.
  size_t len = 128;
  Bytes der(len);
  EXPECT_EQ(EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()), 1);
  der.resize(len);
  return kvtest::DerSigToRaw(der, 32);
}

Bytes OsslSm2Crypt(const Sm2Key& key, bool encrypt, const Bytes& in) {
  // The temporary key from ossl() lives until the end of the full expression, so the raw pointer
  // is valid throughout the call.
  return kvtest::EvpSm2Crypt(key.ossl().get(), encrypt, in);
}

bool OsslSm2Verify(const Sm2Key& key, const Bytes& msg, const Bytes& sig) {
  return kvtest::EvpSm2Verify(key.ossl(false).get(), g_szSm2DefaultId, msg, sig);
}

// Hashes through OpenSSL, so that ciphertexts built by hand below do not depend on the library's
// own SM3.
Bytes OsslSm3(const Bytes& data) {
  Bytes md(32);
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), nullptr, EVP_sm3(), nullptr), 1);
  return md;
}

class TinySm2 : public kvtest::RuntimeStarted {};

// Two signing paths meet the same outside check. The null id goes through KvSm2SignMsg, which
// takes the message and no id; the named id goes through DigestWithZa and KvSm2Sign. The command
// gets the matching distid each time, since a different id changes Za and fails the verification.
TEST_F(TinySm2, SignaturesVerifyWithTheOpensslCommand) {
  Sm2Key key;
  const Bytes msg = kvtest::FromText("message signed for the openssl command line");
  kvtest::TempDir dir("kvsm2");
  {
    kvtest::PkeyPtr pub = key.ossl(false);
    FILE* f = std::fopen(dir.Path("pub.pem").c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PUBKEY(f, pub.get());
    // Closing flushes the PEM text; the command started below reads the file by name and needs it
    // complete.
    std::fclose(f);
  }
  const std::string msgFile = dir.Write("msg", msg);
  // The cast gives the list a single element type; a bare nullptr beside a string literal would
  // not deduce one.
  for (const char* id : {static_cast<const char*>(nullptr), "alice@example.test"}) {
    Bytes sig(64);
    if (!id) {
      u32 len = 0;
      ASSERT_EQ(KvSm2SignMsg(key.d.data(), msg.data(), msg.size(), sig.data(), &len), 0u);
      EXPECT_EQ(len, 64u);
    } else {
      const Bytes digest = DigestWithZa(id, key, msg);
      ASSERT_EQ(KvSm2Sign(key.d.data(), digest.data(), sig.data(), sig.data() + 32), 0u);
    }
    // The library writes r || s in 64 bytes, while pkeyutl reads a DER sequence.
    const std::string sigFile = dir.Write("sig", kvtest::RawSigToDer(sig));
    std::vector<std::string> argv = {"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir.Path("pub.pem"),
                                     "-rawin", "-digest", "sm3", "-in", msgFile, "-sigfile", sigFile};
    // Without distid OpenSSL 3.0 hashes an empty id, not the GM/T 0009 default.
    argv.insert(argv.end(), {"-pkeyopt", std::string("distid:") + (id ? id : g_szSm2DefaultId)});
    int status = -1;
    const std::string out = kvtest::RunCapture(argv, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
}

TEST_F(TinySm2, OpenSslSignaturesVerifyHere) {
  Sm2Key key;
  // The null id and the spelled-out 16-digit id must lead to the same Za, while "bob" shows that
  // another id is carried through on both sides.
  for (const char* id : {static_cast<const char*>(nullptr), "1234567812345678", "bob"}) {
    const Bytes msg = kvtest::Pattern(77, 5);
    const Bytes sig = OsslSm2Sign(key, id, msg);
    const Bytes digest = DigestWithZa(id, key, msg);
    EXPECT_EQ(KvSm2Verify(key.x.data(), key.y.data(), digest.data(), sig.data(), sig.data() + 32), 0u) << (id ? id : "null");
    Bytes bad = sig;
    // Byte 40 lies in s, which fills bytes 32 to 63, so r stays intact and the verification
    // equation has to catch the change.
    bad[40] ^= 0x80;
    EXPECT_EQ(KvSm2Verify(key.x.data(), key.y.data(), digest.data(), bad.data(), bad.data() + 32),
              KV_ERR_VERIFY);
  }
  // The record path hashes with Za of the default id.
  BlkAsymKeyTag record = {};
  record.u4AlgId = KV_ASYM_SM2;
  record.u4KeyLen = 32;
  std::copy(key.x.begin(), key.x.end(), record.key.sm2.x);
  std::copy(key.y.begin(), key.y.end(), record.key.sm2.y);
  const Bytes msg = kvtest::FromText("abc");
  Bytes digest(32);
  // With first argument 1 the record's public key supplies Za, which is hashed before the message.
  // The return value is the digest length, 32, and 0 stands for failure, as with the key length 33
  // below. With first argument 0 no record is needed.
  EXPECT_EQ(KvSm3Hash(1, &record, msg.data(), msg.size(), digest.data()), 32u);
  EXPECT_EQ(digest, DigestWithZa(nullptr, key, msg));
  record.u4KeyLen = 33;
  EXPECT_EQ(KvSm3Hash(1, &record, msg.data(), msg.size(), digest.data()), 0u);
  EXPECT_EQ(KvSm3Hash(0, nullptr, msg.data(), msg.size(), digest.data()), 32u);
}

TEST_F(TinySm2, ZaTakesTheDefaultIdForAnEmptyOneAndBoundsTheLength) {
  Sm2Key key;
  Bytes a(32), b(32), c(32);
  ASSERT_EQ(KvSm2GetZa(nullptr, key.x.data(), key.y.data(), a.data()), 0u);
  ASSERT_EQ(KvSm2GetZa("", key.x.data(), key.y.data(), b.data()), 0u);
  ASSERT_EQ(KvSm2GetZa("1234567812345678", key.x.data(), key.y.data(), c.data()), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Za starts with the id's length in bits as a 16-bit number. 8190 characters make 65520 bits and
  // are the longest id accepted; one more character is refused.
  const std::string longest(8190, 'i'), tooLong(8191, 'i');
  EXPECT_EQ(KvSm2GetZa(longest.c_str(), key.x.data(), key.y.data(), a.data()), 0u);
  EXPECT_EQ(KvSm2GetZa(tooLong.c_str(), key.x.data(), key.y.data(), a.data()), KV_ERR_FAILED);
  // For a given x only y and p - y lie on the curve. Flipping the lowest bit moves y by one and
  // takes the point off it, so this also checks that Za validates the public key.
  Bytes off = key.y;
  off[31] ^= 1;
  EXPECT_EQ(KvSm2GetZa(nullptr, key.x.data(), off.data(), a.data()), KV_ERR_FAILED);
}

// Both orders, messages of 1 to 1000 bytes, through OpenSSL in both directions.
TEST_F(TinySm2, CiphertextsInteroperateWithOpenSsl) {
  Sm2Key key;
  for (u32 len : {1u, 31u, 32u, 33u, 1000u}) {
    const Bytes msg = kvtest::Pattern(len, len);
    for (u32 mode : {KV_SM2_MODE_C1C2C3, KV_SM2_MODE_C1C3C2}) {
      u32 outLen = 0;
      // A null output only asks for the size: 64 bytes of C1, 32 of C3 and as many bytes of C2 as
      // the message has.
      ASSERT_EQ(KvSm2EncWithMode(key.x.data(), key.y.data(), msg.data(), len, nullptr, &outLen, mode), 0u);
      ASSERT_EQ(outLen, len + 96);
      Bytes cipher(outLen);
      ASSERT_EQ(KvSm2EncWithMode(key.x.data(), key.y.data(), msg.data(), len, cipher.data(), &outLen, mode), 0u);
      // OpenSSL's order is C1, C3, C2, so only the other order is rearranged before the DER
      // encoding.
      const Bytes raw = mode == KV_SM2_MODE_C1C3C2 ? cipher : kvtest::Sm2C1C2C3ToRaw(cipher);
      EXPECT_EQ(OsslSm2Crypt(key, false, kvtest::Sm2RawToDer(raw)), msg) << len << " mode " << mode;
      Bytes plain(len);
      u32 plainLen = len;
      // KvSm2Dec gets no mode and has to open both orders, unlike KvSm2DecWithMode below, which is
      // told the order.
      EXPECT_EQ(KvSm2Dec(key.d.data(), cipher.data(), cipher.size(), plain.data(), &plainLen), 0u);
      EXPECT_EQ(plain, msg);
    }
    const Bytes theirs = kvtest::Sm2DerToRaw(OsslSm2Crypt(key, true, msg));
    ASSERT_EQ(theirs.size(), len + 96);
    // theirs holds C1 in bytes 0 to 63, C3 in 64 to 95 and C2 from 96 on. Moving C3 to the end
    // gives the second order without another encryption.
    const Bytes c1c2c3 = kvtest::Concat({Bytes(theirs.begin(), theirs.begin() + 64), Bytes(theirs.begin() + 96, theirs.end()),
                                         Bytes(theirs.begin() + 64, theirs.begin() + 96)});
    for (const auto& [cipher, mode] : {std::make_pair(theirs, KV_SM2_MODE_C1C3C2), std::make_pair(c1c2c3, KV_SM2_MODE_C1C2C3)}) {
      Bytes plain(len);
      u32 plainLen = len;
      EXPECT_EQ(KvSm2DecWithMode(key.d.data(), cipher.data(), cipher.size(), plain.data(), &plainLen, mode), 0u);
      EXPECT_EQ(plain, msg);
      // The length is capacity on entry and message size on return, so it is set again before each
      // call.
      plainLen = len;
      EXPECT_EQ(KvSm2Dec(key.d.data(), cipher.data(), cipher.size(), plain.data(), &plainLen), 0u);
      EXPECT_EQ(plain, msg);
    }
  }
}

TEST_F(TinySm2, DecryptionFailuresLeaveNoCandidatePlaintext) {
  Sm2Key key;
  const Bytes msg = kvtest::Pattern(10, 1);
  u32 len = 0;
  ASSERT_EQ(KvSm2Enc(key.x.data(), key.y.data(), msg.data(), 10, nullptr, &len), 0u);
  EXPECT_EQ(len, 106u);
  Bytes cipher(len);
  ASSERT_EQ(KvSm2Enc(key.x.data(), key.y.data(), msg.data(), 10, cipher.data(), &len), 0u);
  Bytes c1c2c3(106);
  u32 modeLen = 106;
  ASSERT_EQ(KvSm2EncWithMode(key.x.data(), key.y.data(), msg.data(), 10, c1c2c3.data(), &modeLen, 1), 0u);
  Bytes plain(16, 0xEE);
  // The capacity 5 is below the 10 bytes that a 106-byte ciphertext holds, so the call fails and
  // reports the needed size. A ciphertext of 95 bytes is shorter than the fixed 96 of C1 and C3
  // and is a bad argument.
  u32 plainLen = 5;
  EXPECT_EQ(KvSm2Dec(key.d.data(), cipher.data(), 106, plain.data(), &plainLen), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(plainLen, 10u);
  EXPECT_EQ(KvSm2Dec(key.d.data(), cipher.data(), 95, plain.data(), &plainLen), KV_ERR_BAD_ARGUMENT);
  Bytes tampered = cipher;
  tampered[95] ^= 1;  // last byte of C3
  plainLen = 16;
  EXPECT_EQ(KvSm2Dec(key.d.data(), tampered.data(), 106, plain.data(), &plainLen), KV_ERR_FAILED);
  // The whole stated capacity of 16 is zeroed, not just the 10 message bytes, so neither the 0xEE
  // fill nor a decrypted candidate survives a C3 mismatch.
  EXPECT_EQ(plain, Bytes(16, 0));
  plainLen = 16;
  // The primitive answers every refusal tested here with KV_ERR_FAILED; the finer codes for short
  // input and small buffers come from KvSm2Dec.
  EXPECT_EQ(tinySM2Decrypt(key.d.data(), cipher.data(), 95, plain.data(), &plainLen), KV_ERR_FAILED);
  EXPECT_EQ(plain, Bytes(16, 0));
  // A capacity that the primitive cannot fill is refused, not overrun.
  plainLen = 9;
  EXPECT_EQ(tinySM2Decrypt(key.d.data(), cipher.data(), 106, plain.data(), &plainLen), KV_ERR_FAILED);
  u32 small = 100;
  EXPECT_EQ(tinySM2Encrypt(key.point().data(), msg.data(), 10, cipher.data(), &small), KV_ERR_FAILED);
  plainLen = 10;
  // Uses the separate C1C2C3 ciphertext made at the start, which none of the failing calls above
  // had as input or output.
  EXPECT_EQ(KvSm2DecWithMode(key.d.data(), c1c2c3.data(), 106, plain.data(), &plainLen, 1), 0u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 10), msg);
}

// Signing a message on an SM2 curve handle hashes Za of the key that signs,
// also when the handle held another key pair before; OpenSSL verifies.
TEST_F(TinySm2, HandleSignsMessagesUnderZaOfTheSigningKey) {
  const Bytes msg = kvtest::FromText("message signed on a curve handle");
  for (bool heldAnotherKey : {false, true}) {
    void* h = nullptr;
    ASSERT_EQ(KvEccInit(TINY_ECC_SM2, &h), 0u);
    Bytes otherD(32), otherPoint(64);
    if (heldAnotherKey) {
      // Leaves a different key pair in the handle. If signing took Za from that pair instead of
      // deriving the public key from key.d, the OpenSSL check below would fail in the second
      // round.
      ASSERT_EQ(KvEccGenKey(h, otherD.data(), otherPoint.data()), 0u);
    }
    Sm2Key key;
    Bytes sig(64);
    EXPECT_EQ(KvEccSignMsg(h, key.d.data(), KV_HASH_SM3, msg.data(), msg.size(), sig.data()), 0u);
    EXPECT_TRUE(OsslSm2Verify(key, msg, sig)) << heldAnotherKey;
    EXPECT_EQ(KvEccVerifySignatureMsg(h, key.point().data(), KV_HASH_SM3, msg.data(), msg.size(), sig.data()), 0u);
    KvEccRelease(&h);
  }
}

// GM/T 0003.4 7.1 step B4: a ciphertext whose key stream t is all zero is
// refused. It is built here with OpenSSL's point arithmetic: k is searched so
// that KDF(x2 || y2) starts with a zero byte and then a non-zero one, so a
// 1-byte message has t = 0 (C2 = M) and a 2-byte message under the same k
// does not.
TEST_F(TinySm2, DecryptionRefusesAnAllZeroKeyStream) {
  Sm2Key key;
  using GroupPtr = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
  using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
  BnCtxPtr bn(BN_CTX_new(), BN_CTX_free);
  BnPtr k(BN_new(), BN_free);
  PointPtr pub(EC_POINT_new(group.get()), EC_POINT_free), c1(EC_POINT_new(group.get()), EC_POINT_free),
      shared(EC_POINT_new(group.get()), EC_POINT_free);
  const Bytes pubOct = kvtest::Concat({Bytes{0x04}, key.point()});
  ASSERT_EQ(EC_POINT_oct2point(group.get(), pub.get(), pubOct.data(), pubOct.size(), bn.get()), 1);
  Bytes x1y1(65), x2y2(65), block;
  for (int tries = 0;; ++tries) {
    // A try succeeds with probability 1/256 * 255/256, so about 257 are expected. The cap of 65536
    // only keeps a broken setup from looping forever.
    ASSERT_LT(tries, 1 << 16);
    ASSERT_EQ(BN_rand_range(k.get(), EC_GROUP_get0_order(group.get())), 1);
    if (BN_is_zero(k.get())) continue;
    // The first product is C1 = kG, the second the shared point kP. The recipient gets the same
    // point as d * C1, which is why the ciphertext opens with key.d.
    ASSERT_EQ(EC_POINT_mul(group.get(), c1.get(), k.get(), nullptr, nullptr, bn.get()), 1);
    ASSERT_EQ(EC_POINT_mul(group.get(), shared.get(), nullptr, pub.get(), k.get(), bn.get()), 1);
    ASSERT_EQ(EC_POINT_point2oct(group.get(), c1.get(), POINT_CONVERSION_UNCOMPRESSED, x1y1.data(), 65, bn.get()), 65u);
    ASSERT_EQ(EC_POINT_point2oct(group.get(), shared.get(), POINT_CONVERSION_UNCOMPRESSED, x2y2.data(), 65, bn.get()), 65u);
    // The first KDF block is SM3(x2 || y2 || counter) with a 4-byte big-endian counter that starts
    // at 1. The leading 0x04 of the octet form is not hashed and is skipped.
    block = OsslSm3(kvtest::Concat({Bytes(x2y2.begin() + 1, x2y2.end()), Bytes{0, 0, 0, 1}}));
    if (block[0] == 0 && block[1] != 0) break;
  }
  const Bytes x2(x2y2.begin() + 1, x2y2.begin() + 33), y2(x2y2.begin() + 33, x2y2.end());
  // Builds C1 || C3 || C2 with C3 = SM3(x2 || M || y2). Only one 32-byte key stream block exists,
  // so m must not be longer than that.
  const auto cipherOf = [&](const Bytes& m) {
    Bytes c2 = m;
    for (size_t i = 0; i < m.size(); ++i) c2[i] ^= block[i];
    return kvtest::Concat({Bytes(x1y1.begin() + 1, x1y1.end()), OsslSm3(kvtest::Concat({x2, m, y2})), c2});
  };
  const Bytes two = cipherOf({0x5A, 0xC3});
  Bytes plain(8, 0xEE);
  u32 plainLen = 8;
  // Shows first that the hand-made ciphertext is well formed: it shares k with the 1-byte one
  // below, so the refusal there can only come from the zero key stream.
  ASSERT_EQ(KvSm2Dec(key.d.data(), two.data(), two.size(), plain.data(), &plainLen), 0u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 2), (Bytes{0x5A, 0xC3}));
  const Bytes one = cipherOf({0x5A});
  EXPECT_EQ(one[96], 0x5A);  // t = 0 leaves the message in C2
  plainLen = 8;
  // C3 is correct for this message, so the tag check alone would let it pass. The refusal must
  // still zero the whole 8-byte buffer.
  EXPECT_EQ(KvSm2DecWithMode(key.d.data(), one.data(), one.size(), plain.data(), &plainLen, 2), KV_ERR_FAILED);
  EXPECT_EQ(plain, Bytes(8, 0));
}

// GM/T 0003.4 6.1 step A5: an all-zero key stream makes the encryptor draw k
// again. For a 1-byte message t is zero for one k in 256, so without the
// second draw about four of these 1024 ciphertexts would carry the message
// as C2, in one-shot and in streaming encryption alike.
TEST_F(TinySm2, EncryptionNeverSendsAnAllZeroKeyStream) {
  Sm2Key key;
  const u8 m = 0xA5;
  for (int i = 0; i < 1024; ++i) {
    Bytes c(97);
    // One byte of message plus 96 of overhead. C2 is therefore byte 96 in the one-shot order
    // C1C3C2, but byte 64 in the streaming order C1C2C3.
    u32 len = 97;
    ASSERT_EQ(KvSm2Enc(key.x.data(), key.y.data(), &m, 1, c.data(), &len), 0u);
    ASSERT_NE(c[96], m) << i;
    // A zeroed context begins a new stream, and the final flag on the first call makes it a
    // complete one, with its own k in each round.
    BlkSm2EncCtxTag ctx = {};
    len = 97;
    ASSERT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), 1, &ctx, &m, 1, c.data(), &len), 0u);
    ASSERT_NE(c[64], m) << i;
  }
}

// The KDF is the X9.63 KDF with SM3 (no shared info).
TEST_F(TinySm2, KdfEqualsOpenSslX963KdfAndContinuesInWholeBlocks) {
  const Bytes z = kvtest::Pattern(64, 9);
  for (size_t len : {1u, 32u, 40u, 96u, 1000u}) {
    Bytes ours(len), theirs(len);
    // Without a counter pointer each call starts at block 1. The lengths cover a part of a block,
    // exact blocks and a cut last block.
    ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), nullptr, len, ours.data()), 0u);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<u8*>(z.data()), z.size()),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_KDF_derive(kctx, theirs.data(), len, params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(ours, theirs) << len;
  }
  Bytes whole(96), parts(96);
  ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), nullptr, 96, whole.data()), 0u);
  // The counter holds the blocks already used: 64 bytes use two, so the next call goes on with
  // block 3 and the pieces equal the single 96-byte run.
  u32 counter = 0;
  ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), &counter, 64, parts.data()), 0u);
  EXPECT_EQ(counter, 2u);
  ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), &counter, 32, parts.data() + 64), 0u);
  EXPECT_EQ(parts, whole);
  counter = 0;
  // 40 bytes use up two blocks, and the last 24 bytes of the second are dropped. The next call
  // starts at block 3, so bytes 40 to 63 differ from the unbroken run; only whole blocks can be
  // continued.
  ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), &counter, 40, parts.data()), 0u);
  ASSERT_EQ(tinySM3_KDF(z.data(), z.size(), &counter, 24, parts.data() + 40), 0u);
  EXPECT_NE(Bytes(parts.begin(), parts.begin() + 64), Bytes(whole.begin(), whole.begin() + 64));
  // The length is refused before any output is written; whole has room for only 96 bytes.
  EXPECT_EQ(tinySM3_KDF(z.data(), z.size(), nullptr, 0x40000001u, whole.data()), KV_ERR_BAD_ARGUMENT);
}

// Streams cut into chunks of multiples of 64 bytes give C1||C2||C3 that
// OpenSSL and our own decryption open.
TEST_F(TinySm2, StreamingEncryptionAcrossChunkSizes) {
  Sm2Key key;
  const Bytes msg = kvtest::Pattern(1000, 3);
  // Chunk 0 sends everything in one final call. With 64 the stream takes 15 full chunks and a
  // final one of 40 bytes, with 128 seven and 104, with 640 one and 360.
  for (u32 chunk : {0u, 64u, 128u, 640u}) {
    BlkSm2EncCtxTag ctx = {};
    Bytes out;
    u32 done = 0;
    while (true) {
      const u32 left = msg.size() - done;
      const bool final = chunk == 0 || left <= chunk;
      const u32 take = final ? left : chunk;
      u32 len = 0;
      // The size query runs on the live context and must not advance it, because the same chunk is
      // encrypted right after.
      ASSERT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), final, &ctx, msg.data() + done, take, nullptr, &len), 0u);
      Bytes part(len);
      ASSERT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), final, &ctx, msg.data() + done, take, part.data(), &len), 0u);
      out.insert(out.end(), part.begin(), part.begin() + len);
      done += take;
      if (final) break;
    }
    ASSERT_EQ(out.size(), msg.size() + 96);
    // The final call returns the context to its starting state, 0; between chunks it is 1.
    EXPECT_EQ(ctx.u4State, 0u);
    EXPECT_EQ(OsslSm2Crypt(key, false, kvtest::Sm2RawToDer(kvtest::Sm2C1C2C3ToRaw(out))), msg) << chunk;
    Bytes plain(msg.size());
    u32 plainLen = plain.size();
    EXPECT_EQ(KvSm2DecWithMode(key.d.data(), out.data(), out.size(), plain.data(), &plainLen, 1), 0u);
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(TinySm2, StreamingChecksChunksAndSizes) {
  Sm2Key key;
  const Bytes msg = kvtest::Pattern(100, 4);
  BlkSm2EncCtxTag ctx = {};
  u32 len = 0;
  EXPECT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), 1, &ctx, msg.data(), 10, nullptr, &len), 0u);
  EXPECT_EQ(len, 106u);
  // A chunk that is not final must be a multiple of 64 bytes, so that the key stream continues at
  // a block boundary; 32 is refused.
  EXPECT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), 0, &ctx, msg.data(), 32, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSm2EncEx(nullptr, key.y.data(), 0, &ctx, msg.data(), 64, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  Bytes first(128), last(68);
  // The first chunk carries C1 as well, 64 + 64 = 128 bytes, so 127 is one too few. The refusal
  // reports 128 and leaves the context unstarted, and the retry with the same chunk works.
  len = 127;
  EXPECT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), 0, &ctx, msg.data(), 64, first.data(), &len),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  ASSERT_EQ(KvSm2EncEx(key.x.data(), key.y.data(), 0, &ctx, msg.data(), 64, first.data(), &len), 0u);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(ctx.u4State, 1u);
  len = 68;
  // Later calls need no public key, because the shared point was fixed by the first one. The last
  // part is 36 bytes of C2 and 32 of C3, 68 in all.
  ASSERT_EQ(KvSm2EncEx(nullptr, nullptr, 1, &ctx, msg.data() + 64, 36, last.data(), &len), 0u);
  EXPECT_EQ(len, 68u);
  const Bytes whole = kvtest::Concat({first, last});
  Bytes plain(100);
  u32 plainLen = 100;
  // The joined parts are in C1C2C3 order, which KvSm2Dec has to recognise without being told.
  ASSERT_EQ(KvSm2Dec(key.d.data(), whole.data(), whole.size(), plain.data(), &plainLen), 0u);
  EXPECT_EQ(plain, msg);
}

}  // namespace
