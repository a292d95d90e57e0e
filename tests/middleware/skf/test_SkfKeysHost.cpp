// The SKF functions that compute on the host: digests (SM3 with the SM2 Z
// value), the external-key functions and the reading of data to be signed
// with RSA. Results are checked against OpenSSL: its keys, raw RSA, SM2
// ciphertexts and signatures, and SM3 with a Z value built here from the
// curve's published parameters.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "HashTestUtil.h"
#include "KvHash.h"
#include "SkfFixture.h"
#include "SkfTestBlobs.h"

namespace {

using namespace skftest;
using kvtest::EvpDigest;
using kvtest::FromHex;

constexpr u32 kBadParam = 0x0A000006;
constexpr u32 kTooSmall = 0x0A000020;
constexpr u32 kVerifyFailed = 0x0A100010;

class SkfKeysHost : public skftest::SkfTest {
 protected:
  void SetUp() override {
    skftest::SkfTest::SetUp();
    dev_ = Arg(Connect(PlugToken(1)));
  }
  SkfHandleArg Init(u32 alg, const ECCPUBLICKEYBLOB* pub = nullptr, const std::string& id = "") {
    SkfHandleArg h = nullptr;
    EXPECT_EQ(KvSKF_DigestInit(dev_, alg, pub ? Exact(*pub).data() : nullptr,
                               reinterpret_cast<const u8*>(id.data()),
                               static_cast<u32>(id.size()), &h),
              SAR_OK);
    return h;
  }
  Bytes Digest(SkfHandleArg h, const Bytes& data) {
    Bytes out(64);
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(KvSKF_Digest(h, data.data(), static_cast<u32>(data.size()), out.data(), &len),
              SAR_OK);
    out.resize(len);
    return out;
  }
  void Close(SkfHandleArg h) {
    SkfHandle handle = 0;
    ASSERT_EQ(SkfHandleFromArg(h, &handle), 0u);
    EXPECT_EQ(SkfCloseKeyHandle(handle), 0u);
  }
  SkfHandleArg dev_ = nullptr;
};

// ---- digests ----

TEST_F(SkfKeysHost, Sm3WithThePublicKeyAndAnIdHashesZThenTheData) {
  PkeyPtr key = GenSm2();
  const ECCPUBLICKEYBLOB pub = EccPublicBlob(key.get());
  const std::string id = "ALICE123@YAHOO.COM";  // 18 bytes
  const Bytes msg = kvtest::Pattern(1000, 7);
  const Bytes z = ZValue(id, pub);
  SkfHandleArg h = Init(1, &pub, id);
  EXPECT_EQ(Digest(h, msg), EvpDigest("SM3", Cat({z, msg})));
  Close(h);

  // A null output asks for the length and feeds Z alone; the call with a
  // buffer hashes the data, Z still fed once.
  h = Init(1, &pub, id);
  u32 len = 0;
  EXPECT_EQ(KvSKF_Digest(h, msg.data(), static_cast<u32>(msg.size()), nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Digest(h, msg), EvpDigest("SM3", Cat({z, msg})));
  Close(h);

  // Final right after the start: SM3(Z). Updates in pieces: the same as one
  // call.
  h = Init(1, &pub, id);
  Bytes out(32);
  len = 32;
  ASSERT_EQ(KvSKF_DigestFinal(h, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, EvpDigest("SM3", z));
  Close(h);
  h = Init(1, &pub, id);
  ASSERT_EQ(KvSKF_DigestUpdate(h, msg.data(), 1), SAR_OK);
  ASSERT_EQ(KvSKF_DigestUpdate(h, msg.data() + 1, 998), SAR_OK);
  ASSERT_EQ(KvSKF_DigestUpdate(h, msg.data() + 999, 1), SAR_OK);
  ASSERT_EQ(KvSKF_DigestFinal(h, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, EvpDigest("SM3", Cat({z, msg})));
  Close(h);

  // An empty id (with a non-null pointer) stands for the default id.
  h = Init(1, &pub, "");
  EXPECT_EQ(Digest(h, msg), EvpDigest("SM3", Cat({ZValue(kDefaultId, pub), msg})));
  Close(h);
}

TEST_F(SkfKeysHost, DigestsOfTheOtherIdsAndRefusals) {
  const Bytes msg = kvtest::Pattern(300, 3);
  const struct {
    u32 alg;
    const char* name;
  } cases[] = {{1, "SM3"}, {2, "SHA1"}, {4, "SHA256"}, {16, "SHA384"}, {32, "SHA512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkfHandleArg h = Init(c.alg);
    EXPECT_EQ(Digest(h, msg), EvpDigest(c.name, msg));
    Close(h);
  }
  SkfHandleArg h = nullptr;
  EXPECT_EQ(KvSKF_DigestInit(dev_, 8, nullptr, nullptr, 0, &h), kBadParam);
  EXPECT_EQ(KvSKF_DigestInit(dev_, 1, nullptr, nullptr, 0, nullptr), kBadParam);
  PkeyPtr key = GenSm2();
  const Bytes pub = Exact(EccPublicBlob(key.get()));
  EXPECT_EQ(KvSKF_DigestInit(dev_, 1, pub.data(), nullptr, 0, &h), kBadParam);
  // The Z value codes the id's bit length in 16 bits: a longer id is
  // refused before it is copied.
  const Bytes longId(8191, 'a');
  EXPECT_EQ(KvSKF_DigestInit(dev_, 1, pub.data(), longId.data(), 8191, &h), kBadParam);
  EXPECT_EQ(KvSKF_DigestInit(dev_, 1, pub.data(), longId.data(), 0xFFFFFFFFu, &h), kBadParam);
  ASSERT_EQ(KvSKF_DigestInit(dev_, 1, pub.data(), longId.data(), 8190, &h), SAR_OK);
  Close(h);

  // A short buffer is answered before the hash is finished: the same handle
  // gives the digest afterwards.
  h = Init(4);
  Bytes out(32);
  u32 len = 31;
  EXPECT_EQ(KvSKF_Digest(h, msg.data(), static_cast<u32>(msg.size()), out.data(), &len),
            kTooSmall);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Digest(h, msg), EvpDigest("SHA256", msg));
  Close(h);
  EXPECT_EQ(KvSKF_Digest(h, msg.data(), 1, out.data(), &len), SAR_INVALIDHANDLEERR);
}

// ---- the data of an RSA signature ----

TEST(SkfStripDigestInfo, PrefixesWithTheirDigestLengthAndTheRest) {
  const Bytes sha1Prefix = FromHex("3021300906052B0E03021A05000414");
  const Bytes sha256Prefix = FromHex("3031300D060960864801650304020105000420");
  const struct {
    Bytes data;
    u32 alg;
    Bytes rest;
  } cases[] = {
      {Cat({sha1Prefix, Bytes(20, 0x11)}), KV_HASH_SHA1, Bytes(20, 0x11)},
      {Cat({sha256Prefix, Bytes(32, 0x22)}), KV_HASH_SHA256, Bytes(32, 0x22)},
      // A DigestInfo that does not carry exactly its digest is raw data.
      {Cat({sha1Prefix, Bytes(21, 0x11)}), KV_HASH_RAW_DATA, {}},
      {Cat({sha256Prefix, Bytes(31, 0x22)}), KV_HASH_RAW_DATA, {}},
      {sha256Prefix, KV_HASH_RAW_DATA, {}},
      {Bytes(36, 0x33), KV_HASH_MD5_SHA1, {}},
      {Bytes(32, 0x44), KV_HASH_SM3, {}},
      {Bytes(48, 0x55), KV_HASH_RAW_DATA, {}},
      {Bytes(1, 0x30), KV_HASH_RAW_DATA, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kvtest::Hex(c.data));
    Bytes data = c.data;
    u32 len = static_cast<u32>(data.size());
    EXPECT_EQ(SkfStripDigestInfo(data.data(), &len), c.alg);
    const Bytes expected = c.rest.empty() ? c.data : c.rest;
    EXPECT_EQ(Bytes(data.begin(), data.begin() + len), expected);
  }
}

// ---- external RSA keys ----

TEST_F(SkfKeysHost, GeneratedRsaKeysAndRawOperationsAgreeWithOpenSsl) {
  for (u32 bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(KvSKF_GenExtRSAKey(dev_, bits, reinterpret_cast<u8*>(&blob)), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, bits);
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), Bytes({0, 1, 0, 1}));
    PkeyPtr key = RsaKeyOf(reinterpret_cast<const u8*>(&blob), true);
    ASSERT_TRUE(key);
    PctxPtr check(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));

    const u32 len = bits / 8;
    Bytes in = kvtest::Pattern(len, bits);
    in[0] = 0x01;  // below the modulus
    const Bytes pubBlob(reinterpret_cast<const u8*>(&blob),
                        reinterpret_cast<const u8*>(&blob) + SKF_RSA_PUB_BLOB_SIZE);
    const Bytes priBlob = Exact(blob);
    Bytes out(len);
    u32 outLen = len;
    ASSERT_EQ(KvSKF_ExtRSAPubKeyOperation(dev_, pubBlob.data(), in.data(), len, out.data(),
                                          &outLen),
              SAR_OK);
    EXPECT_EQ(out, kvtest::Evp(key.get(), kvtest::EvpOp::Encrypt, RSA_NO_PADDING, in));
    Bytes back(len);
    ASSERT_EQ(KvSKF_ExtRSAPriKeyOperation(dev_, priBlob.data(), out.data(), len, back.data(),
                                          &outLen),
              SAR_OK);
    EXPECT_EQ(back, in);
    EXPECT_EQ(outLen, len);
    ASSERT_EQ(KvSKF_ExtRSAPriKeyOperation(dev_, priBlob.data(), in.data(), len, back.data(),
                                          &outLen),
              SAR_OK);
    EXPECT_EQ(back, kvtest::Evp(key.get(), kvtest::EvpOp::Decrypt, RSA_NO_PADDING, in));

    // Sizes: a null output asks for the length without the device; a short
    // input or output is refused.
    outLen = 0;
    EXPECT_EQ(KvSKF_ExtRSAPubKeyOperation(nullptr, pubBlob.data(), in.data(), len, nullptr,
                                          &outLen),
              SAR_OK);
    EXPECT_EQ(outLen, len);
    EXPECT_EQ(KvSKF_ExtRSAPubKeyOperation(dev_, pubBlob.data(), in.data(), len - 1, out.data(),
                                          &outLen),
              kBadParam);
    outLen = len - 1;
    EXPECT_EQ(KvSKF_ExtRSAPriKeyOperation(dev_, priBlob.data(), in.data(), len, out.data(),
                                          &outLen),
              kBadParam);
  }
  RSAPRIVATEKEYBLOB blob;
  EXPECT_EQ(KvSKF_GenExtRSAKey(dev_, 1536, reinterpret_cast<u8*>(&blob)), kBadParam);
  EXPECT_EQ(KvSKF_GenExtRSAKey(dev_, 1024, nullptr), kBadParam);
}

// ---- external SM2 keys ----

TEST_F(SkfKeysHost, EccEncryptionBothWaysWithOpenSsl) {
  PkeyPtr key = GenSm2();
  const Bytes pub = Exact(EccPublicBlob(key.get()));
  const Bytes priv = Exact(EccPrivateBlob(key.get()));
  const Bytes plain = kvtest::Pattern(16, 9);

  Bytes cipher(SKF_ECC_CIPHER_HEADER + plain.size(), 0xEE);
  ASSERT_EQ(KvSKF_ExtECCEncrypt(dev_, pub.data(), plain.data(), 16, cipher.data()), SAR_OK);
  const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(cipher.data());
  ASSERT_EQ(blob->CipherLen, 16u);
  const Bytes raw = Cat({Bytes(blob->XCoordinate + 32, blob->XCoordinate + 64),
                         Bytes(blob->YCoordinate + 32, blob->YCoordinate + 64),
                         Bytes(blob->HASH, blob->HASH + 32),
                         Bytes(cipher.begin() + SKF_ECC_CIPHER_HEADER, cipher.end())});
  EXPECT_EQ(kvtest::EvpSm2Crypt(key.get(), false, kvtest::Sm2RawToDer(raw)), plain);

  // OpenSSL's ciphertext decrypts here; a buffer one byte short is refused.
  const Bytes theirs = kvtest::Sm2DerToRaw(kvtest::EvpSm2Crypt(key.get(), true, plain));
  Bytes storage = CipherBlob(theirs);
  Bytes out(16);
  u32 len = 0;
  EXPECT_EQ(KvSKF_ExtECCDecrypt(dev_, priv.data(), storage.data(), nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  len = 15;
  EXPECT_EQ(KvSKF_ExtECCDecrypt(dev_, priv.data(), storage.data(), out.data(), &len), kBadParam);
  len = 16;
  ASSERT_EQ(KvSKF_ExtECCDecrypt(dev_, priv.data(), storage.data(), out.data(), &len), SAR_OK);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(len, 16u);
  // A cipher length beyond what any blob holds is refused before it is read.
  reinterpret_cast<ECCCIPHERBLOB*>(storage.data())->CipherLen = SKF_ECC_CIPHER_MAX + 1;
  len = 0x7FFFFFFF;
  EXPECT_EQ(KvSKF_ExtECCDecrypt(dev_, priv.data(), storage.data(), out.data(), &len), kBadParam);
  EXPECT_EQ(KvSKF_ExtECCEncrypt(dev_, pub.data(), plain.data(), 0, cipher.data()), kBadParam);
}

TEST_F(SkfKeysHost, EccSignaturesVerifyWithOpenSslAndBack) {
  PkeyPtr key = GenSm2();
  const ECCPUBLICKEYBLOB pubBlob = EccPublicBlob(key.get());
  const Bytes pub = Exact(pubBlob);
  const Bytes priv = Exact(EccPrivateBlob(key.get()));
  const Bytes msg = kvtest::Pattern(77, 5);
  const Bytes e = EvpDigest("SM3", Cat({ZValue(kDefaultId, pubBlob), msg}));

  Bytes sig(SKF_ECC_SIGNATURE_BLOB_SIZE, 0xEE);
  ASSERT_EQ(KvSKF_ExtECCSign(dev_, priv.data(), e.data(), 32, sig.data()), SAR_OK);
  const auto* s = reinterpret_cast<const ECCSIGNATUREBLOB*>(sig.data());
  const Bytes rs = Cat({Bytes(s->r + 32, s->r + 64), Bytes(s->s + 32, s->s + 64)});
  EXPECT_TRUE(kvtest::EvpSm2Verify(key.get(), kDefaultId, msg, rs));
  EXPECT_EQ(KvSKF_ExtECCVerify(dev_, pub.data(), e.data(), 32, sig.data()), SAR_OK);
  sig[100] ^= 1;
  EXPECT_EQ(KvSKF_ExtECCVerify(dev_, pub.data(), e.data(), 32, sig.data()), kVerifyFailed);
  // The digest must be given whole; a key blob of another size is refused.
  EXPECT_EQ(KvSKF_ExtECCSign(dev_, priv.data(), e.data(), 31, sig.data()), kBadParam);
  EXPECT_EQ(KvSKF_ExtECCVerify(dev_, pub.data(), e.data(), 33, sig.data()), kBadParam);
  ECCPUBLICKEYBLOB wide = pubBlob;
  wide.BitLen = 512;
  EXPECT_EQ(KvSKF_ExtECCVerify(dev_, Exact(wide).data(), e.data(), 32, sig.data()), kBadParam);
}

}  // namespace
