// The closing run of the SKF interface as an application sees it: the C
// test client, in a process of its own under ASan and LeakSanitizer, runs one
// application's whole flow on a fresh virtual token (enumeration, connection,
// device authentication, application, PIN, containers, SM2 and RSA key pairs,
// a certificate, an SM3 digest with Z and its signature, a session key
// exported under a public key, encryption and decryption, every close), each
// output checked with OpenSSL; then two such clients at once, each holding
// the device lock around its flow.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "SkfClientPeer.h"
#include "SkfFlowData.h"
#include "SkfTestBlobs.h"
#include "SlotLayerFixture.h"

namespace {

using skftest::FromHex;
using skftest::ToHex;
using skftest::Words;
using Client = skftest::ClientBase;
using Bytes = std::vector<u8>;

const std::string kFactoryKeyHex = ToHex({'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3',
                                          '4', '5', '6', '7', '8'});

// The user PIN that the private-key check verifies with: the build's default
// user PIN, read from the build's settings file.
std::string DefaultUserPin() { return skftest::DefaultUserPin(KV_CONFIG_SETTINGS_FILE); }

Bytes Sm4Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0),
            1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes Certificate() { return skftest::Certificate("/CN=SKF flow"); }

std::string One(Client& c, const std::string& line) {
  const std::vector<std::string> w = Words(c.Ask(line));
  EXPECT_EQ(w.size(), 2u) << line;
  EXPECT_EQ(w.empty() ? "" : w[0], "0") << line;
  return w.size() == 2 ? w[1] : "";
}

// One application's whole flow; the device lock held around it when asked.
void Flow(Client& c, const std::string& tag, const Bytes& cert, bool lock) {
  const std::vector<std::string> listed = Words(c.Ask("enum 1"));
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_EQ(listed[0], "0");
  const std::string dev = c.Connect(listed[2].substr(0, 15));
  if (lock) {
    ASSERT_EQ(c.Rv("lock " + dev + " 600000"), 0u);
  }
  ASSERT_EQ(c.Rv("devauth " + dev + " " + kFactoryKeyHex), 0u);
  const std::string pin = DefaultUserPin();
  ASSERT_FALSE(pin.empty()) << "no KV_DEFAULT_USER_PIN in " << KV_CONFIG_SETTINGS_FILE;
  const std::string app =
      c.NewHandle("appcreate " + dev + " FLOW" + tag + " 0xFF So-Pin-4711 " + pin + " 8 5");
  ASSERT_EQ(Words(c.Ask("verify " + app + " 1 " + pin)).at(0), "0");
  const std::string sm2 = c.NewHandle("ccreate " + app + " SM2" + tag);
  const std::string rsa = c.NewHandle("ccreate " + app + " RSA" + tag);

  // Key pairs: blobs that OpenSSL takes as keys of their kinds.
  const Bytes eccBlob = FromHex(One(c, "ecckeygen " + sm2));
  ASSERT_EQ(eccBlob.size(), SKF_ECC_PUB_BLOB_SIZE);
  const kvtest::PkeyPtr eccKey = skftest::EccPublicKeyOf(eccBlob.data());
  ASSERT_TRUE(eccKey);
  const Bytes rsaBlob = FromHex(One(c, "rsakeygen " + rsa + " 1024"));
  ASSERT_EQ(rsaBlob.size(), SKF_RSA_PUB_BLOB_SIZE);
  const kvtest::PkeyPtr rsaKey = skftest::RsaPublicKeyOf(rsaBlob.data());
  ASSERT_TRUE(rsaKey);
  EXPECT_EQ(EVP_PKEY_get_bits(rsaKey.get()), 1024);

  // The signature certificate, stored and read back.
  ASSERT_EQ(c.Rv("certin " + sm2 + " 1 " + ToHex(cert)), 0u);
  const std::string size = std::to_string(cert.size());
  EXPECT_EQ(c.Ask("certout " + sm2 + " 1 " + size), "0 " + size + " " + ToHex(cert));

  // SM3 with Z and the SM2 signature: OpenSSL verifies it over the message.
  const Bytes message = Bytes(77, static_cast<u8>(tag[0]));
  const std::vector<std::string> signed_ = Words(c.Ask("zsign " + dev + " " + sm2 + " " + ToHex(message)));
  ASSERT_EQ(signed_.size(), 3u) << signed_.at(0);
  ASSERT_EQ(signed_[0], "0");
  EXPECT_EQ(FromHex(signed_[1]).size(), 32u);
  const Bytes sigBlob = FromHex(signed_[2]);
  ASSERT_EQ(sigBlob.size(), 128u);
  Bytes rs(sigBlob.begin() + 32, sigBlob.begin() + 64);
  rs.insert(rs.end(), sigBlob.begin() + 96, sigBlob.end());
  EXPECT_TRUE(kvtest::EvpSm2Verify(eccKey.get(), "1234567812345678", message, rs));

  // A session key exported under an OpenSSL key: OpenSSL unwraps it and
  // checks the token's encryption; decryption gives the data back.
  const kvtest::PkeyPtr peer = skftest::GenSm2();
  const skftest::ECCPUBLICKEYBLOB peerBlob = skftest::EccPublicBlob(peer.get());
  const std::vector<std::string> exported =
      Words(c.Ask("sm2export " + sm2 + " " + ToHex(skftest::Exact(peerBlob))));
  ASSERT_EQ(exported.size(), 3u);
  ASSERT_EQ(exported[0], "0");
  const std::string key = exported[1];
  const Bytes blob = FromHex(exported[2]);
  ASSERT_GE(blob.size(), 164u);
  Bytes raw(blob.begin() + 32, blob.begin() + 64);
  raw.insert(raw.end(), blob.begin() + 96, blob.begin() + 160);
  raw.insert(raw.end(), blob.begin() + 164, blob.end());
  const Bytes sessionKey = kvtest::EvpSm2Crypt(peer.get(), false, kvtest::Sm2RawToDer(raw));
  ASSERT_EQ(sessionKey.size(), 16u);
  const Bytes iv = Bytes(16, 0x3C);
  const Bytes plain = Bytes(45, 0xA7);
  const Bytes cipher = FromHex(One(c, "symenc " + key + " " + ToHex(iv) + " " + ToHex(plain)));
  EXPECT_EQ(cipher, Sm4Cbc(true, sessionKey, iv, plain));
  EXPECT_EQ(FromHex(One(c, "symdec " + key + " " + ToHex(iv) + " " + ToHex(cipher))), plain);

  // Everything closed.
  EXPECT_EQ(c.Rv("closeh " + key), 0u);
  EXPECT_EQ(c.Rv("cclose " + rsa), 0u);
  EXPECT_EQ(c.Rv("cclose " + sm2), 0u);
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
  if (lock) {
    EXPECT_EQ(c.Rv("unlock " + dev), 0u);
  }
  EXPECT_EQ(c.Rv("disconnect " + dev), 0u);
}

class SkfFlow : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(1));
    ASSERT_NE(device_, 0u);
  }
  uint32_t device_ = 0;
};

TEST_F(SkfFlow, OneApplicationsWholeFlow) {
  const Bytes cert = Certificate();
  Client c;
  Flow(c, "A", cert, false);
}

TEST_F(SkfFlow, TwoClientsEachHoldingTheDeviceLock) {
  const Bytes cert = Certificate();
  Client a, b;
  std::thread second([&] { Flow(b, "B", cert, true); });
  Flow(a, "A", cert, true);
  second.join();
}

// A flow that ends half-way, the device lock still held and its handles open
// (application, container, session key): the client's exit, through the
// library's unload, leaves nothing allocated behind (LeakSanitizer), and the
// next client locks the device at once.
TEST_F(SkfFlow, AFlowEndedHalfWayWithTheDeviceLockLeavesNothingBehind) {
  std::string name;
  {
    Client c;
    const std::vector<std::string> listed = Words(c.Ask("enum 1"));
    ASSERT_EQ(listed.size(), 3u);
    name = listed[2].substr(0, 15);
    const std::string dev = c.Connect(name);
    ASSERT_EQ(c.Rv("lock " + dev + " 600000"), 0u);
    ASSERT_EQ(c.Rv("devauth " + dev + " " + kFactoryKeyHex), 0u);
    const std::string pin = DefaultUserPin();
    const std::string app =
        c.NewHandle("appcreate " + dev + " HALF 0xFF So-Pin-4711 " + pin + " 8 5");
    ASSERT_EQ(Words(c.Ask("verify " + app + " 1 " + pin)).at(0), "0");
    const std::string sm2 = c.NewHandle("ccreate " + app + " SM2H");
    ASSERT_EQ(FromHex(One(c, "ecckeygen " + sm2)).size(), SKF_ECC_PUB_BLOB_SIZE);
    const kvtest::PkeyPtr peer = skftest::GenSm2();
    const skftest::ECCPUBLICKEYBLOB peerBlob = skftest::EccPublicBlob(peer.get());
    EXPECT_EQ(Words(c.Ask("sm2export " + sm2 + " " + ToHex(skftest::Exact(peerBlob)))).at(0),
              "0");
  }  // quit without closing anything: the client must exit cleanly
  Client next;
  const std::string dev = next.Connect(name);
  EXPECT_EQ(next.Rv("lock " + dev + " 0"), 0u);
  EXPECT_EQ(next.Rv("unlock " + dev), 0u);
  EXPECT_EQ(next.Rv("disconnect " + dev), 0u);
}

}  // namespace
