// Key pairs, signatures and digests as an application meets them: the C
// client loads the token library with dlopen in a process of its own and
// works on the virtual token. Every output is checked with OpenSSL: points
// on the curve, SM3 with a Z value built from the curve's parameters, SM2
// and PKCS#1 v1.5 verification, and envelopes made with OpenSSL's SM4, SM2
// and RSA.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SkfClientPeer.h"
#include "SkfFlowData.h"
#include "SkfTestBlobs.h"
#include "SlotLayerFixture.h"

namespace {

using namespace skftest;
using kvtest::EvpDigest;
using kvtest::Hex;


// The client process; each command answers a line whose first word is the
// result.
class KeyClient : public skftest::ClientBase {
 public:
  using ClientBase::Ask;
  std::vector<std::string> Ask(const std::string& line, size_t words) {
    std::vector<std::string> w = Words(Ask(line));
    EXPECT_GE(w.size(), 1u) << line;
    w.resize(std::max(words, w.size()));
    return w;
  }
  // Result 0 expected; the second word.
  std::string Ok(const std::string& line) {
    const std::vector<std::string> w = Ask(line, 2);
    EXPECT_EQ(w[0], "0") << line.substr(0, 40);
    return w[1];
  }
  Bytes OkBytes(const std::string& line) { return kvtest::FromHex(Ok(line)); }
};

class SkfKeysClient : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(1));
    ASSERT_NE(device_, 0u);
    pin_ = skftest::DefaultUserPin(KV_CONFIG_SETTINGS_FILE);
    ASSERT_FALSE(pin_.empty()) << "no KV_DEFAULT_USER_PIN in " << KV_CONFIG_SETTINGS_FILE;
    // The client starts once the test's own runtime folder is in place.
    client_ = std::make_unique<KeyClient>();
    const std::vector<std::string> names = client_->Ask("enum 1", 3);
    ASSERT_EQ(names[0], "0");
    dev_ = client_->Ok("connect " + names[2].substr(0, 15));
    app_ = client_->Ok("appcreate " + dev_ + " KEYS 0xFF so-pin-1234 " + pin_ + " 10 10");
    client_->Ok("verify " + app_ + " 1 " + pin_);
  }
  std::string Container(const std::string& name) { return client_->Ok("ccreate " + app_ + " " + name); }
  // The exchange public key blob of the container as a client of its own
  // finds it (empty: none); this client's login is proved again after that
  // client's end closed the application.
  Bytes ExchangeKeyOf(const std::string& cntName) {
    Bytes exch;
    {
      KeyClient other;
      const std::vector<std::string> names = other.Ask("enum 1", 3);
      EXPECT_EQ(names[0], "0");
      const std::string dev = other.Ok("connect " + names[2].substr(0, 15));
      const std::string app = other.Ok("appopen " + dev + " KEYS");
      const std::string opened = other.Ok("copen " + app + " " + cntName);
      const std::vector<std::string> exported = other.Ask("exportpub " + opened + " 0 268", 3);
      // No key there answers as an empty key slot, never as one unread.
      if (exported[0] == "0") {
        exch = kvtest::FromHex(exported[2]);
      } else {
        EXPECT_EQ(exported[0], "a00001b") << "SAR_KEYNOTFOUNTERR";
      }
    }
    EXPECT_EQ(client_->Ask("verify " + app_ + " 1 " + pin_, 1)[0], "0");
    return exch;
  }
  void TearDown() override {
    client_.reset();
    slottest::SlotLayerTest::TearDown();
  }
  std::unique_ptr<KeyClient> client_;
  std::string pin_, dev_, app_;
  uint32_t device_ = 0;
};

// ---- OpenSSL checks ----

bool OnCurve(const Bytes& eccBlob) {
  PkeyPtr key = EccPublicKeyOf(eccBlob.data());
  if (!key) return false;
  PctxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  return EVP_PKEY_public_check(ctx.get()) == 1;
}

// r || s of an ECCSIGNATUREBLOB.
Bytes Rs(const Bytes& blob) {
  if (blob.size() != 128) return {};
  return Cat({Bytes(blob.begin() + 32, blob.begin() + 64), Bytes(blob.begin() + 96, blob.end())});
}

// SM2 verification of a digest that the caller computed (OpenSSL takes the
// value given as the digest).
bool VerifySm2Digest(EVP_PKEY* key, const Bytes& digest, const Bytes& rs) {
  const Bytes der = kvtest::RawSigToDer(rs);
  PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

bool VerifyRsaSha256(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
  kvtest::MdCtxPtr md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Bytes Recover(EVP_PKEY* key, const Bytes& sig) {
  return kvtest::Evp(key, kvtest::EvpOp::VerifyRecover, RSA_PKCS1_PADDING, sig);
}

// An RSA envelope for a container whose signature public key is given: the
// DER key under SM4 with padding, the SM4 key under the signature key with
// PKCS#1 v1.5.
void RsaEnvelope(const Bytes& signPub, EVP_PKEY* key, const Bytes& sm4, Bytes* wrapped,
                 Bytes* encrypted) {
  PkeyPtr sign = RsaPublicKeyOf(signPub.data());
  ASSERT_TRUE(sign);
  unsigned char* der = nullptr;
  const int derLen = i2d_PrivateKey(key, &der);
  ASSERT_GT(derLen, 0);
  *encrypted = EcbCrypt(EVP_sm4_ecb(), true, true, sm4, Bytes(der, der + derLen));
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  *wrapped = kvtest::Evp(sign.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, sm4);
}

// An SM2 envelope (ENVELOPEDKEYBLOB) of the key for a container whose
// signature public key is given: the private value under SM4 in ECB, the SM4
// key under the signature key with SM2.
Bytes Sm2Envelope(const Bytes& signPub, EVP_PKEY* key, const Bytes& sm4) {
  PkeyPtr signKey = EccPublicKeyOf(signPub.data());
  if (!signKey) return {};
  ENVELOPEDKEYBLOB env;
  std::memset(&env, 0, sizeof env);
  env.ulSymmAlgID = 0x00000401;
  env.ulBits = 256;
  const Bytes d = KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  const Bytes encD = EcbCrypt(EVP_sm4_ecb(), true, false, sm4, d);
  std::memcpy(env.cbEncryptedPriKey + 32, encD.data(), 32);
  env.PubKey = EccPublicBlob(key);
  const Bytes wrapped =
      CipherBlob(kvtest::Sm2DerToRaw(kvtest::EvpSm2Crypt(signKey.get(), true, sm4)));
  Bytes envBytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
  std::memcpy(envBytes.data(), &env, envBytes.size());
  envBytes.insert(envBytes.end(), wrapped.begin(), wrapped.end());
  return envBytes;
}

// ---- SM2 ----

TEST_F(SkfKeysClient, Sm2PairsDigestsAndSignatures) {
  const std::string cnt = Container("SM2");
  const Bytes signPub = client_->OkBytes("genecc " + cnt + " 0x00020100");
  ASSERT_EQ(signPub.size(), 132u);
  EXPECT_TRUE(OnCurve(signPub));
  const Bytes exchPub = client_->OkBytes("exgenecc " + cnt + " 1 0x00020800");
  EXPECT_TRUE(OnCurve(exchPub));
  EXPECT_NE(signPub, exchPub);
  EXPECT_EQ(client_->Ask("exgenecc " + cnt + " 1 0x00020300", 1)[0], "a000006");

  // Export: the size alone, then each key by its flag (only a low byte of
  // exactly 1 names the signature key).
  EXPECT_EQ(client_->Ask("exportpub " + cnt + " 1 -"), "0 132 ");
  EXPECT_EQ(kvtest::FromHex(client_->Ask("exportpub " + cnt + " 1 132", 3)[2]), signPub);
  EXPECT_EQ(kvtest::FromHex(client_->Ask("exportpub " + cnt + " 0x101 132", 3)[2]), signPub);
  EXPECT_EQ(kvtest::FromHex(client_->Ask("exportpub " + cnt + " 2 132", 3)[2]), exchPub);
  EXPECT_EQ(client_->Ask("exportpub " + cnt + " 1 131"), "a000020 131 ");
  const std::string empty = Container("EMPTY");
  EXPECT_EQ(client_->Ask("exportpub " + empty + " 1 -", 1)[0], "a00001b");
  // Without a signature key there is no modulus to measure the data by.
  EXPECT_EQ(client_->Ask("rsasign " + empty + " " + Hex(Bytes(200, 7)), 1)[0], "a00001b");

  // SM3 with the key and an 18-byte id: SM3(Z || M).
  PkeyPtr signKey = EccPublicKeyOf(signPub.data());
  ECCPUBLICKEYBLOB pubBlob;
  std::memcpy(&pubBlob, signPub.data(), sizeof pubBlob);
  const std::string id = "ALICE123@YAHOO.COM";
  const Bytes msg = kvtest::Pattern(1500, 11);
  std::string h = client_->Ok("digestinit " + dev_ + " 1 " + Hex(signPub) + " " +
                        Hex(Bytes(id.begin(), id.end())));
  EXPECT_EQ(client_->OkBytes("digest " + h + " " + Hex(msg)),
            EvpDigest("SM3", Cat({ZValue(id, pubBlob), msg})));

  // The default id: the signature of the digest verifies with OpenSSL's SM2
  // and its default id, from the data and from the hash handle.
  h = client_->Ok("digestinit " + dev_ + " 1 " + Hex(signPub) + " =");
  const Bytes e = client_->OkBytes("digest " + h + " " + Hex(msg));
  EXPECT_EQ(e, EvpDigest("SM3", Cat({ZValue(kDefaultId, pubBlob), msg})));
  const Bytes sig = client_->OkBytes("eccsign " + cnt + " " + Hex(e));
  EXPECT_TRUE(kvtest::EvpSm2Verify(signKey.get(), kDefaultId, msg, Rs(sig)));
  const Bytes sig2 = client_->OkBytes("eccsignhash " + cnt + " 1 " + h);
  EXPECT_TRUE(kvtest::EvpSm2Verify(signKey.get(), kDefaultId, msg, Rs(sig2)));
  // A hash handle whose device is another token names no object of this
  // container's slot; an unfinished one is not signed.
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const std::vector<std::string> names = client_->Ask("enum 1", 3);
  const std::string dev2 = client_->Ok("connect " + names[2].substr(16, 15));
  const std::string other = client_->Ok("digestinit " + dev2 + " 1 - -");
  client_->Ok("digest " + other + " " + Hex(msg));
  EXPECT_EQ(client_->Ask("eccsignhash " + cnt + " 1 " + other, 1)[0], "a000005");
  const std::string open = client_->Ok("digestinit " + dev_ + " 1 - -");
  EXPECT_NE(client_->Ask("eccsignhash " + cnt + " 1 " + open, 1)[0], "0");
  EXPECT_EQ(client_->Ask("eccsign " + cnt + " " + Hex(Bytes(20, 1)), 1)[0], "a000006");

  // The verification accepts OpenSSL's signature and refuses it with one
  // byte changed.
  PkeyPtr theirs = GenSm2();
  const ECCPUBLICKEYBLOB theirBlob = EccPublicBlob(theirs.get());
  kvtest::MdCtxPtr md(EVP_MD_CTX_new());
  PctxPtr pctx(EVP_PKEY_CTX_new(theirs.get(), nullptr));
  EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16);
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  Bytes der(80);
  size_t derLen = der.size();
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, theirs.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), der.data(), &derLen, msg.data(), msg.size()), 1);
  der.resize(derLen);
  const Bytes rs = kvtest::DerSigToRaw(der, 32);
  Bytes sigBlob(128, 0);
  std::memcpy(sigBlob.data() + 32, rs.data(), 32);
  std::memcpy(sigBlob.data() + 96, rs.data() + 32, 32);
  const Bytes theirE = EvpDigest("SM3", Cat({ZValue(kDefaultId, theirBlob), msg}));
  const std::string pubHex = Hex(Exact(theirBlob));
  EXPECT_EQ(client_->Ask("eccverify " + dev_ + " " + pubHex + " " + Hex(theirE) + " " + Hex(sigBlob)), "0");
  sigBlob[127] ^= 0x01;
  EXPECT_NE(client_->Ask("eccverify " + dev_ + " " + pubHex + " " + Hex(theirE) + " " + Hex(sigBlob)),
            "0");

  // SKF_SignData with SM2 signs SM3 of the data without a Z value; a buffer
  // of 100 bytes is refused and keeps its length.
  EXPECT_EQ(client_->Ask("signdata 0x00020201 " + cnt + " - " + Hex(msg)), "0 128 ");
  EXPECT_EQ(client_->Ask("signdata 0x00020201 " + cnt + " 100 " + Hex(msg)), "a000020 100 ");
  const std::vector<std::string> sd = client_->Ask("signdata 0x00020201 " + cnt + " 128 " + Hex(msg), 3);
  ASSERT_EQ(sd[0], "0");
  EXPECT_TRUE(VerifySm2Digest(signKey.get(), EvpDigest("SM3", msg), Rs(kvtest::FromHex(sd[2]))));
  EXPECT_EQ(client_->Ask("signdata 0x00010004 " + cnt + " 256 " + Hex(msg), 1)[0], "a000006");
}

// ---- RSA ----

TEST_F(SkfKeysClient, RsaPairsAndSignatures) {
  for (const u32 bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const std::string cnt = Container("RSA" + std::to_string(bits));
    const Bytes pub = client_->OkBytes("genrsa " + cnt + " " + std::to_string(bits));
    ASSERT_EQ(pub.size(), 268u);
    EXPECT_EQ(client_->Ask("exportpub " + cnt + " 1 -"), "0 268 ");
    EXPECT_EQ(kvtest::FromHex(client_->Ask("exportpub " + cnt + " 1 268", 3)[2]), pub);
    PkeyPtr key = RsaPublicKeyOf(pub.data());
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
    EXPECT_EQ(client_->Ask("exportpub " + cnt + " 0 268", 1)[0], "a00001b") << "no exchange key yet";

    const Bytes msg = kvtest::Pattern(333, bits);
    // A SHA-256 DigestInfo: a PKCS#1 v1.5 signature of the message.
    const Bytes sha256Info =
        Cat({kvtest::FromHex("3031300D060960864801650304020105000420"), EvpDigest("SHA256", msg)});
    EXPECT_TRUE(VerifyRsaSha256(key.get(), msg, client_->OkBytes("rsasign " + cnt + " " + Hex(sha256Info))));
    // A null buffer asks for the length; a short one gets it with the
    // too-small code.
    const std::string sigLen = std::to_string(bits / 8);
    EXPECT_EQ(client_->Ask("rsasign " + cnt + " " + Hex(sha256Info) + " -"), "0 " + sigLen + " ");
    EXPECT_EQ(client_->Ask("rsasign " + cnt + " " + Hex(sha256Info) + " " + std::to_string(bits / 8 - 1)),
              "a000020 " + sigLen + " ");
    // A bare SM3 value is signed as SM3's DigestInfo.
    const Bytes sm3 = EvpDigest("SM3", msg);
    const Bytes recovered = Recover(key.get(), client_->OkBytes("rsasign " + cnt + " " + Hex(sm3)));
    ASSERT_GT(recovered.size(), sm3.size());
    EXPECT_EQ(Bytes(recovered.end() - 32, recovered.end()), sm3);
    EXPECT_EQ(recovered[0], 0x30);
    // Raw data is padded and signed as it is.
    const Bytes raw = kvtest::Pattern(48, 3);
    const Bytes rawSig = client_->OkBytes("rsasign " + cnt + " " + Hex(raw));
    EXPECT_EQ(Recover(key.get(), rawSig), raw);
    EXPECT_EQ(client_->Ask("rsasign " + cnt + " " + Hex(kvtest::Pattern(bits / 8 - 10, 1)), 1)[0],
              "a000006");
    // SKF_SignData with SHA-256.
    const std::vector<std::string> sd = client_->Ask("signdata 0x00010004 " + cnt + " 512 " + Hex(msg), 3);
    ASSERT_EQ(sd[0], "0");
    EXPECT_EQ(sd[1], std::to_string(bits / 8));
    EXPECT_TRUE(VerifyRsaSha256(key.get(), msg, kvtest::FromHex(sd[2])));
    EXPECT_EQ(client_->Ask("signdata 0x00020201 " + cnt + " 512 " + Hex(msg), 1)[0], "a000006");
    // The verification of the library itself.
    const Bytes sig = client_->OkBytes("rsasign " + cnt + " " + Hex(sha256Info));
    EXPECT_EQ(client_->Ask("rsaverify " + dev_ + " " + Hex(pub) + " " + Hex(sha256Info) + " " + Hex(sig)),
              "0");

    // The sign-hash function with a flag whose low byte is 0 uses the
    // exchange key.
    const Bytes exch = client_->OkBytes("exgenrsa " + cnt + " 1 " + std::to_string(bits));
    ASSERT_EQ(exch.size(), 268u);
    PkeyPtr exchKey = RsaPublicKeyOf(exch.data());
    const std::string h = client_->Ok("digestinit " + dev_ + " 4 - -");
    EXPECT_EQ(client_->OkBytes("digest " + h + " " + Hex(msg)), EvpDigest("SHA256", msg));
    const Bytes hashSig = client_->OkBytes("rsasignhash " + cnt + " 0x100 " + h);
    EXPECT_TRUE(VerifyRsaSha256(exchKey.get(), msg, hashSig));
    EXPECT_FALSE(VerifyRsaSha256(key.get(), msg, hashSig));
    EXPECT_EQ(client_->Ask("rsasignhash " + cnt + " 0x100 " + h + " -"), "0 " + sigLen + " ");
    EXPECT_EQ(client_->Ask("rsasignhash " + cnt + " 0x100 " + h + " 100"), "a000020 " + sigLen + " ");
    // An RSA signature is no 64-byte SM2 signature.
    EXPECT_EQ(client_->Ask("eccsignhash " + cnt + " 1 " + h, 1)[0], "a000006");
  }
}

// ---- enveloped imports ----

TEST_F(SkfKeysClient, EnvelopesBuiltWithOpenSslImport) {
  const std::string cnt = Container("ENV2");
  const Bytes signPub = client_->OkBytes("genecc " + cnt + " 0x00020100");
  ASSERT_EQ(signPub.size(), 132u);
  PkeyPtr imported = GenSm2();
  const Bytes sm4 = kvtest::Pattern(16, 99);
  const Bytes envBytes = Sm2Envelope(signPub, imported.get(), sm4);
  ASSERT_FALSE(envBytes.empty());
  const ECCPUBLICKEYBLOB pubKey = EccPublicBlob(imported.get());

  // ulBits other than 256 and a missing algorithm are refused.
  Bytes bad = envBytes;
  bad[8] = 0x00;
  bad[9] = 0x02;  // 512
  EXPECT_EQ(client_->Ask("importecc " + cnt + " " + Hex(bad)), "a000006");
  bad = envBytes;
  std::memset(bad.data() + 4, 0, 4);
  EXPECT_EQ(client_->Ask("importecc " + cnt + " " + Hex(bad)), "a000003");

  ASSERT_EQ(client_->Ask("importecc " + cnt + " " + Hex(envBytes)), "0");
  EXPECT_EQ(kvtest::FromHex(client_->Ask("exportpub " + cnt + " 0 132", 3)[2]), Exact(pubKey));
  const Bytes msg = kvtest::Pattern(64, 5);
  const std::string h = client_->Ok("digestinit " + dev_ + " 1 " + Hex(Exact(pubKey)) + " =");
  client_->Ok("digest " + h + " " + Hex(msg));
  const Bytes sig = client_->OkBytes("eccsignhash " + cnt + " 0 " + h);
  EXPECT_TRUE(kvtest::EvpSm2Verify(imported.get(), kDefaultId, msg, Rs(sig)));

  // RSA: the DER key under SM4 with padding, the SM4 key under the
  // signature key with PKCS#1 v1.5.
  const std::string rsaCnt = Container("ENVRSA");
  const Bytes rsaSignPub = client_->OkBytes("genrsa " + rsaCnt + " 1024");
  ASSERT_EQ(rsaSignPub.size(), 268u);
  PkeyPtr rsaKey = GenRsa(1024, 65537);
  Bytes rsaWrapped, encKey;
  ASSERT_NO_FATAL_FAILURE(RsaEnvelope(rsaSignPub, rsaKey.get(), sm4, &rsaWrapped, &encKey));
  EXPECT_EQ(client_->Ask("importrsa " + rsaCnt + " 0x401 " + Hex(Bytes(rsaWrapped.begin(), rsaWrapped.end() - 64)) +
                   " " + Hex(encKey)),
            "a000006")
      << "a wrapped key of 64 bytes";
  ASSERT_EQ(client_->Ask("importrsa " + rsaCnt + " 0x401 " + Hex(rsaWrapped) + " " + Hex(encKey)), "0");
  const Bytes exch = kvtest::FromHex(client_->Ask("exportpub " + rsaCnt + " 0 268", 3)[2]);
  ASSERT_EQ(exch.size(), 268u);
  PkeyPtr exchKey = RsaPublicKeyOf(exch.data());
  ASSERT_TRUE(exchKey);
  EXPECT_EQ(EVP_PKEY_eq(exchKey.get(), rsaKey.get()), 1);
}

// An RSA envelope imported into a container's empty exchange key slot,
// whose public key the token then refuses to hand out (the read after the
// import): the import fails and takes its key back, as another client of
// the token finds (no exchange key); imported again, the key is there.
TEST_F(SkfKeysClient, AnImportThatFailsAfterTheTokenTookTheKeyTakesItBack) {
  constexpr uint8_t kExportPublicKey = 0x88;
  const std::string cnt = Container("BACK");
  const Bytes signPub = client_->OkBytes("genrsa " + cnt + " 1024");
  ASSERT_EQ(signPub.size(), 268u);
  PkeyPtr key = GenRsa(1024, 65537);
  Bytes wrapped, encrypted;
  ASSERT_NO_FATAL_FAILURE(
      RsaEnvelope(signPub, key.get(), kvtest::Pattern(16, 7), &wrapped, &encrypted));
  const std::string import = "importrsa " + cnt + " 0x401 " + Hex(wrapped) + " " + Hex(encrypted);
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6F00, kExportPublicKey), 0);
  EXPECT_NE(client_->Ask(import), "0");
  const auto exchangeKey = [&] {
    KeyClient other;
    const std::vector<std::string> names = other.Ask("enum 1", 3);
    EXPECT_EQ(names[0], "0");
    const std::string dev = other.Ok("connect " + names[2].substr(0, 15));
    const std::string app = other.Ok("appopen " + dev + " KEYS");
    const std::string opened = other.Ok("copen " + app + " BACK");
    return other.Ask("exportpub " + opened + " 0 268", 3)[0];
  };
  EXPECT_EQ(exchangeKey(), "a00001b") << "SAR_KEYNOTFOUNTERR";
  // The other client's end closed the application on the token.
  client_->Ok("verify " + app_ + " 1 " + pin_);
  ASSERT_EQ(client_->Ask(import), "0");
  EXPECT_EQ(exchangeKey(), "0");
}

// An enveloped import, RSA and SM2, whose import command the token refused
// once for want of the login (as after a card reset that the call did not
// see): the call proves the cached PIN again, sends the import once more,
// which the token runs, and answers SAR_OK; the exchange key is the
// envelope's.
TEST_F(SkfKeysClient, AnImportRefusedForTheLoginProvesItAgain) {
  constexpr uint8_t kVerify = 0x18;
  constexpr uint8_t kImportRsa = 0x56;
  constexpr uint8_t kImportSm2 = 0x72;
  const Bytes sm4 = kvtest::Pattern(16, 42);
  const std::string rsaCnt = Container("AGAINRSA");
  const Bytes rsaSignPub = client_->OkBytes("genrsa " + rsaCnt + " 1024");
  ASSERT_EQ(rsaSignPub.size(), 268u);
  PkeyPtr rsaKey = GenRsa(1024, 65537);
  Bytes wrapped, encrypted;
  ASSERT_NO_FATAL_FAILURE(RsaEnvelope(rsaSignPub, rsaKey.get(), sm4, &wrapped, &encrypted));
  const std::string eccCnt = Container("AGAINSM2");
  const Bytes eccSignPub = client_->OkBytes("genecc " + eccCnt + " 0x00020100");
  ASSERT_EQ(eccSignPub.size(), 132u);
  PkeyPtr eccKey = GenSm2();
  const Bytes envelope = Sm2Envelope(eccSignPub, eccKey.get(), sm4);
  ASSERT_FALSE(envelope.empty());
  const struct {
    const char* name;
    std::string cnt, import;
    uint8_t ins;
    EVP_PKEY* key;
    bool rsa;
  } cases[] = {
      {"RSA", rsaCnt, "importrsa " + rsaCnt + " 0x401 " + Hex(wrapped) + " " + Hex(encrypted),
       kImportRsa, rsaKey.get(), true},
      {"SM2", eccCnt, "importecc " + eccCnt + " " + Hex(envelope), kImportSm2, eccKey.get(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, c.ins, 1), 0);
    EXPECT_EQ(client_->Ask(c.import), "0");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    // The refused import, a proof, and the import again, which the token
    // ran.
    std::string trail;
    for (const vt::VtCommandRecord& r : log) {
      if (r.ins == c.ins) trail += r.sw == 0x9000 ? "S" : "r";
      if (r.ins == kVerify && !trail.empty()) trail += "p";
    }
    EXPECT_EQ(trail, "rpS");
    const std::string size = c.rsa ? "268" : "132";
    const std::vector<std::string> exported = client_->Ask("exportpub " + c.cnt + " 0 " + size, 3);
    ASSERT_EQ(exported[0], "0");
    const Bytes blob = kvtest::FromHex(exported[2]);
    PkeyPtr exchange = c.rsa ? RsaPublicKeyOf(blob.data()) : EccPublicKeyOf(blob.data());
    ASSERT_TRUE(exchange);
    EXPECT_EQ(EVP_PKEY_eq(exchange.get(), c.key), 1);
  }
}

// ---- the default PIN before signing ----

TEST_F(SkfKeysClient, AChangedPinIsNeverTriedWithTheDefault) {
  const std::string cnt = Container("PIN");
  client_->Ok("genecc " + cnt + " 0x00020100");
  const Bytes e = kvtest::Pattern(32, 1);
  EXPECT_EQ(client_->Ask("pininfo " + app_ + " 1", 4)[3], "00000001") << "still the initial PIN";
  // While the PIN is the initial one, the signature verifies it by itself.
  ASSERT_EQ(client_->Ask("clearstate " + app_), "0");
  client_->Ok("eccsign " + cnt + " " + Hex(e));
  // So does the signature of a hash handle's value.
  const std::string h = client_->Ok("digestinit " + dev_ + " 1 - -");
  client_->Ok("digest " + h + " " + Hex(e));
  ASSERT_EQ(client_->Ask("clearstate " + app_), "0");
  client_->Ok("eccsignhash " + cnt + " 1 " + h);

  client_->Ok("chpin " + app_ + " 1 " + pin_ + " changed-pin-77");
  ASSERT_EQ(client_->Ask("clearstate " + app_), "0");
  const std::vector<std::string> before = client_->Ask("pininfo " + app_ + " 1", 4);
  EXPECT_EQ(before[3], "00000000");
  EXPECT_EQ(client_->Ask("eccsign " + cnt + " " + Hex(e), 1)[0], "a00002d");
  EXPECT_EQ(client_->Ask("eccsignhash " + cnt + " 1 " + h, 1)[0], "a00002d");
  EXPECT_EQ(client_->Ask("pininfo " + app_ + " 1", 4), before) << "no try was spent";
  client_->Ok("verify " + app_ + " 1 changed-pin-77");
  client_->Ok("eccsign " + cnt + " " + Hex(e));
}

// An application made with a user PIN of the caller's own, verified: its
// signatures never cost a try nor end the login, so the PIN-protected steps
// after them still work; the default PIN is never presented for it, even
// once the login has ended.
TEST_F(SkfKeysClient, ASignatureNeverCostsATryNorEndsTheLogin) {
  const std::string own = pin_ == "12345678" ? "87654321" : "12345678";
  const std::string app = client_->Ok("appcreate " + dev_ + " OWNPIN 0xFF so-pin-1234 " + own +
                                      " 10 8");
  client_->Ok("verify " + app + " 1 " + own);
  const std::string cnt = client_->Ok("ccreate " + app + " SIGNER");
  client_->Ok("genecc " + cnt + " 0x00020100");
  const Bytes e = kvtest::Pattern(32, 6);
  for (int i = 0; i < 2; ++i) client_->Ok("eccsign " + cnt + " " + Hex(e));
  const std::string h = client_->Ok("digestinit " + dev_ + " 1 - -");
  client_->Ok("digest " + h + " " + Hex(e));
  client_->Ok("eccsignhash " + cnt + " 1 " + h);
  EXPECT_EQ(client_->Ask("pininfo " + app + " 1", 4)[2], "8") << "no try was spent";
  client_->Ok("ccreate " + app + " AFTER");  // needs the user still logged in

  // With the login ended the token refuses the signature by itself, and the
  // tries stay.
  ASSERT_EQ(client_->Ask("clearstate " + app), "0");
  EXPECT_NE(client_->Ask("eccsign " + cnt + " " + Hex(e), 1)[0], "0");
  EXPECT_EQ(client_->Ask("pininfo " + app + " 1", 4)[2], "8");
  client_->Ok("verify " + app + " 1 " + own);
  client_->Ok("eccsign " + cnt + " " + Hex(e));
}

// A user PIN set through one handle of an application holds for every
// handle of it in the process: after an unblock through a second handle,
// whose new PIN the token again calls initial, a signature through the
// first handle never presents the default PIN, and no try is spent.
TEST_F(SkfKeysClient, APinSetThroughAnotherHandleEndsTheDefaultPin) {
  const std::string cnt = Container("UNBLOCKED");
  client_->Ok("genecc " + cnt + " 0x00020100");
  const std::string other = client_->Ok("appopen " + dev_ + " KEYS");
  client_->Ok("unblock " + other + " so-pin-1234 fresh-pin-55");
  ASSERT_EQ(client_->Ask("clearstate " + app_), "0");
  const std::vector<std::string> before = client_->Ask("pininfo " + app_ + " 1", 4);
  EXPECT_EQ(before[3], "00000001") << "the token calls the unblocked PIN initial";
  const Bytes e = kvtest::Pattern(32, 7);
  EXPECT_NE(client_->Ask("eccsign " + cnt + " " + Hex(e), 1)[0], "0");
  EXPECT_EQ(client_->Ask("pininfo " + app_ + " 1", 4), before) << "no try was spent";
  client_->Ok("verify " + app_ + " 1 fresh-pin-55");
  client_->Ok("eccsign " + cnt + " " + Hex(e));
  client_->Ok("appclose " + other);
}

// SKF_ImportRSAKeyPair into a container whose exchange key slot holds a key
// (the import replaces it), each command of the call held in turn and the
// token reset before it ran it and after it ran it, then each instruction
// of the call refused once with 6A80: a call that answers SAR_OK left the
// new key, one that fails the old key, as another client of the token finds
// the exchange key; the failed call made again answers SAR_OK.
TEST_F(SkfKeysClient, AnImportOverAKeyCutOrRefusedAtEachCommandIsAllOrNothing) {
  const std::string cnt = Container("OVER");
  const Bytes signPub = client_->OkBytes("genrsa " + cnt + " 1024");
  ASSERT_EQ(signPub.size(), 268u);
  const auto import = [&](EVP_PKEY* key) {
    Bytes wrapped, encrypted;
    EXPECT_NO_FATAL_FAILURE(
        RsaEnvelope(signPub, key, kvtest::Pattern(16, 3), &wrapped, &encrypted));
    return "importrsa " + cnt + " 0x401 " + Hex(wrapped) + " " + Hex(encrypted);
  };
  const auto holds = [&](EVP_PKEY* key) {
    const Bytes blob = ExchangeKeyOf("OVER");
    const PkeyPtr exch = blob.size() == 268u ? RsaPublicKeyOf(blob.data()) : PkeyPtr();
    return exch && EVP_PKEY_eq(exch.get(), key) == 1;
  };
  PkeyPtr held = GenRsa(1024, 65537);
  ASSERT_EQ(client_->Ask(import(held.get())), "0");
  unsigned failed = 0;
  const auto settle = [&](const std::string& answer, PkeyPtr key) {
    SCOPED_TRACE("answer " + answer);
    if (answer == "0") {
      EXPECT_TRUE(holds(key.get()));
    } else {
      ++failed;
      EXPECT_TRUE(holds(held.get())) << "the old key";
      EXPECT_EQ(client_->Ask(import(key.get())), "0") << "the call made again";
      EXPECT_TRUE(holds(key.get()));
    }
    held = std::move(key);
  };
  PkeyPtr first = GenRsa(1024, 65537);
  const std::string whole = import(first.get());
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(client_->Ask(whole), "0");
  const std::vector<vt::VtCommandRecord> steps = bench_.CommandLog(device_, true);
  ASSERT_FALSE(steps.empty());
  ASSERT_NO_FATAL_FAILURE(settle("0", std::move(first)));
  for (uint32_t command = 0; command < steps.size(); ++command) {
    for (const bool ran : {false, true}) {
      SCOPED_TRACE("reset " + std::string(ran ? "after" : "before") + " command " +
                   std::to_string(command) + " of " + std::to_string(steps.size()) + " ran");
      PkeyPtr key = GenRsa(1024, 65537);
      const std::string call = import(key.get());
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, ran ? 1 : 0, command + 1), 0);
      if (command > 0) {
        ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, command), 0);
      }
      client_->peer().WriteLine(call);
      ASSERT_TRUE(kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); }))
          << "the call never reached the command";
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      ASSERT_NO_FATAL_FAILURE(settle(client_->peer().ReadLine(), std::move(key)));
    }
  }
  std::set<uint8_t> instructions;
  for (const vt::VtCommandRecord& r : steps) instructions.insert(r.ins);
  for (const uint8_t ins : instructions) {
    SCOPED_TRACE("instruction " + std::to_string(ins) + " refused with 6A80");
    PkeyPtr key = GenRsa(1024, 65537);
    const std::string call = import(key.get());
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, ins, 1), 0);
    const std::string answer = client_->Ask(call);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
    ASSERT_NO_FATAL_FAILURE(settle(answer, std::move(key)));
  }
  std::printf("%zu commands, %u calls failed\n", steps.size(), failed);
}

// SKF_ImportRSAKeyPair into a container whose exchange key slot is empty,
// cut twice: a reset takes the answer of each command of the call in turn
// (after it ran), and the first command the call sends after that reset is
// cut by another before it ran. A call that answers SAR_OK left the new key;
// one that fails left the slot empty, as another client of the token finds
// it; the failed call made again answers SAR_OK.
TEST_F(SkfKeysClient, AnImportIntoAnEmptyKeySlotCutTwiceIsAllOrNothing) {
  const auto import = [&](const std::string& cnt, const Bytes& signPub, EVP_PKEY* key) {
    Bytes wrapped, encrypted;
    EXPECT_NO_FATAL_FAILURE(
        RsaEnvelope(signPub, key, kvtest::Pattern(16, 4), &wrapped, &encrypted));
    return "importrsa " + cnt + " 0x401 " + Hex(wrapped) + " " + Hex(encrypted);
  };
  const auto holds = [&](const std::string& name, EVP_PKEY* key) {
    const Bytes blob = ExchangeKeyOf(name);
    const PkeyPtr exch = blob.size() == 268u ? RsaPublicKeyOf(blob.data()) : PkeyPtr();
    return exch && EVP_PKEY_eq(exch.get(), key) == 1;
  };
  // The call's commands, from a whole import into an empty slot.
  PkeyPtr key = GenRsa(1024, 65537);
  {
    const std::string cnt = Container("TWICE");
    const Bytes signPub = client_->OkBytes("genrsa " + cnt + " 1024");
    const std::string call = import(cnt, signPub, key.get());
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(client_->Ask(call), "0");
  }
  const std::vector<vt::VtCommandRecord> steps = bench_.CommandLog(device_, true);
  ASSERT_FALSE(steps.empty());
  unsigned failed = 0;
  for (uint32_t command = 0; command < steps.size(); ++command) {
    SCOPED_TRACE("answer of command " + std::to_string(command) + " of " +
                 std::to_string(steps.size()) + " lost, the next command cut");
    const std::string name = "TWICE" + std::to_string(command);
    const std::string cnt = Container(name);
    const Bytes signPub = client_->OkBytes("genrsa " + cnt + " 1024");
    const std::string call = import(cnt, signPub, key.get());
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 1, command + 1), 0);
    if (command > 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, command), 0);
    }
    client_->peer().WriteLine(call);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); }))
        << "the call never reached the command";
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    // A call that ends after the first reset sends nothing more: its answer
    // comes, and the hold is given back unused.
    std::string answer;
    ASSERT_TRUE(kvtest::WaitUntil([&] {
      if (bench_.AwaitsRelease(device_)) return true;
      answer = client_->peer().ReadLine(50);
      return !client_->peer().TimedOut();
    }));
    if (answer.empty()) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      answer = client_->peer().ReadLine();
    } else {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
      ASSERT_FALSE(bench_.AwaitsRelease(device_));
    }
    SCOPED_TRACE("answer " + answer);
    if (answer == "0") {
      EXPECT_TRUE(holds(name, key.get()));
      continue;
    }
    ++failed;
    EXPECT_TRUE(ExchangeKeyOf(name).empty()) << "the slot holds a key after a failed import";
    EXPECT_EQ(client_->Ask(call), "0") << "the call made again";
    EXPECT_TRUE(holds(name, key.get()));
  }
  std::printf("%zu commands, %u calls failed\n", steps.size(), failed);
}

}  // namespace
