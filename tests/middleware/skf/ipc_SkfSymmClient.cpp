// Session keys, symmetric encryption and MAC, SM2 key agreement and
// private-key decryption as an application meets them: the C client loads
// the token library with dlopen in a process of its own and works on the
// virtual token. Keys, ciphertexts and MACs are checked with OpenSSL's SM2,
// RSA and SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "SkfClientPeer.h"
#include "SkfSymmTestUtil.h"
#include "SlotLayerFixture.h"

namespace {

using skftest::Bytes;
using skftest::FromHex;
using skftest::PkeyPtr;
using skftest::ToHex;
using skftest::Words;
using skftest::DerOf;
using skftest::Pattern;
using skftest::RsaPub;
using skftest::Sm2Wrap;
using skftest::Sm4;

// Algorithm identifiers go to the client as text, since a command is one line of words. The mode
// sits in the low bits: 1 is ECB, 2 is CBC and 0x10 is MAC.
constexpr char kSm4Ecb[] = "0x401";
constexpr char kSm4Cbc[] = "0x402";
constexpr char kSm4Mac[] = "0x410";

// An empty byte string is sent as "=", so the command still has a word in that place and the words
// after it do not move up.
std::string Hex(const Bytes& b) { return b.empty() ? "=" : ToHex(b); }

class Client : public skftest::ClientBase {
 public:
  // Result and the remaining words of the answer.
  std::vector<std::string> Call(const std::string& line, size_t words) {
    // The answer is split into words, and the list is then filled up with empty strings to the
    // asked number. A refusal that answers only "a000003" becomes {"a000003", "", ""} for words =
    // 3, so callers may index w[2] without first looking at the result. Surplus words are kept.
    std::vector<std::string> w = Words(Ask(line));
    EXPECT_FALSE(w.empty()) << line;
    w.resize(std::max(words, w.size()));
    return w;
  }
  // Result 0 expected; the word after it.
  std::string Ok(const std::string& line, size_t at = 1) {
    // Asks for at + 1 words, so w[at] exists even after a failure. The check does not stop the
    // test, as the function has to return a value: after a failure the caller goes on with
    // whatever word is there, possibly an empty one. The message shows only the first 60
    // characters, because keys and ciphertexts make the lines long.
    const std::vector<std::string> w = Call(line, at + 1);
    EXPECT_EQ(w[0], "0") << line.substr(0, 60);
    return w[at];
  }
};

// Each test gets one plugged token, one client process, a connected device and an application
// whose user PIN is verified. The test process holds OpenSSL's side, and the two sides meet only
// in the hex words of commands and answers.
class SkfSymmClient : public slottest::SlotLayerTest {
 protected:
  // The token is plugged before the client starts, so the enumeration finds it. The first 15
  // characters of the third answer word serve as the device name. The PIN is verified last, as
  // creating containers needs it.
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    ASSERT_NE(bench_.Plug(slottest::Token(1)), 0u);
    client_ = std::make_unique<Client>();
    const std::vector<std::string> names = client_->Call("enum 1", 3);
    ASSERT_EQ(names[0], "0");
    dev_ = client_->Connect(names[2].substr(0, 15));
    app_ = client_->Ok("appcreate " + dev_ + " SYMM 0xFF so-pin-1234 user-pin-1234 10 10");
    client_->Ok("verify " + app_ + " 1 user-pin-1234");
  }
  // The client goes first, while the slot layer's test bench still stands; the base class takes
  // that down afterwards.
  void TearDown() override {
    client_.reset();
    slottest::SlotLayerTest::TearDown();
  }
  std::string Container(const std::string& name) { return client_->Ok("ccreate " + app_ + " " + name); }
  // An exchange key pair made on the token, as OpenSSL's public key.
  PkeyPtr ExchangeSm2(const std::string& cnt, Bytes* blob = nullptr) {
    // The size is checked before the conversion, which gets a bare pointer and no length. A failed
    // command gives bytes of another size and so a null key, which callers must test for. The blob
    // is handed out before that check.
    const Bytes pub = FromHex(client_->Ok("exgenecc " + cnt + " 1 0x00020100"));
    if (blob) *blob = pub;
    return pub.size() == SKF_ECC_PUB_BLOB_SIZE ? skftest::EccPublicKeyOf(pub.data()) : nullptr;
  }
  PkeyPtr ExchangeRsa(const std::string& cnt, unsigned bits) {
    const Bytes pub = FromHex(client_->Ok("exgenrsa " + cnt + " 1 " + std::to_string(bits)));
    return pub.size() == SKF_RSA_PUB_BLOB_SIZE ? skftest::RsaPublicKeyOf(pub.data()) : nullptr;
  }
  // One-shot encryption or decryption with a fresh initialisation.
  Bytes Crypt(bool encrypt, const std::string& key, int padding, const Bytes& iv,
              const Bytes& in) {
    // The command names are built from the prefix: skenc gives skencinit and skenc, skdec the
    // decrypting pair. A missing IV is sent as "-", as for ECB. Since the key is initialised anew
    // on each call, one handle serves many calls in either direction.
    const std::string op = encrypt ? "skenc" : "skdec";
    EXPECT_EQ(client_->Ask(op + "init " + key + " " + std::to_string(padding) + " " +
                           (iv.empty() ? "-" : ToHex(iv))),
              "0");
    return FromHex(client_->Ok(op + " " + key + " " + Hex(in)));
  }
  std::unique_ptr<Client> client_;
  std::string dev_, app_;
};

// The token makes the session key and gives it out only wrapped for an SM2 key pair of OpenSSL.
// The test opens the wrapping with the private key and so has the same 16 bytes to compute the
// expected ciphertexts with.
TEST_F(SkfSymmClient, EccExportedKeyAgreesWithOpensslSm4) {
  const std::string cnt = Container("C1");
  PkeyPtr sm2 = skftest::GenSm2();
  const Bytes pub = skftest::Exact(skftest::EccPublicBlob(sm2.get()));
  const Bytes iv = Pattern(16, 0xA0);
  for (const bool cbc : {false, true}) {
    // The answer holds the result, the handle of the new key and the wrapped key.
    const std::vector<std::string> w =
        client_->Call("skeccexp " + cnt + " " + (cbc ? kSm4Cbc : kSm4Ecb) + " " + ToHex(pub), 3);
    ASSERT_EQ(w[0], "0");
    const std::string key = w[1];
    // OpenSSL takes an SM2 ciphertext as DER, so the blob is converted before it is opened.
    const Bytes k = kvtest::EvpSm2Crypt(sm2.get(), false, DerOf(FromHex(w[2])));
    ASSERT_EQ(k.size(), 16u) << "OpenSSL opens the key from the blob";
    const Bytes useIv = cbc ? iv : Bytes{};
    for (const int padding : {0, 1}) {
      for (const size_t n : {size_t{16}, size_t{21}, size_t{64}}) {
        // Without padding only whole blocks can be encrypted: 21 bytes leave a rest of 5 and run
        // with padding only.
        if (padding == 0 && n % 16) continue;
        const Bytes data = Pattern(n, static_cast<u8>(n));
        // The arguments after the mode are direction and padding. The IV is passed here for ECB
        // too, which has no use for it; the client gets useIv, which is empty then.
        const Bytes expected = Sm4(cbc, true, padding, k, iv, data);
        EXPECT_EQ(Crypt(true, key, padding, useIv, data), expected) << cbc << padding << n;
        EXPECT_EQ(Crypt(false, key, padding, useIv, expected), data) << cbc << padding << n;
      }
    }
    // Update and Final.
    const Bytes data = Pattern(37, 1);
    // The 37 bytes are cut into 20 and 17, so the first part ends inside a block and 4 bytes must
    // be carried to the next call. Padding brings the total to 48. Only the joined output is
    // compared, so it does not matter how many bytes each call gives out.
    ASSERT_EQ(client_->Ask("skencinit " + key + " 1 " + (cbc ? ToHex(iv) : "-")), "0");
    Bytes out = FromHex(client_->Ok("skencupd " + key + " " + ToHex(Bytes(data.begin(), data.begin() + 20))));
    const Bytes more = FromHex(client_->Ok("skencupd " + key + " " + ToHex(Bytes(data.begin() + 20, data.end()))));
    out.insert(out.end(), more.begin(), more.end());
    const Bytes last = FromHex(client_->Ok("skencfin " + key));
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, Sm4(cbc, true, true, k, iv, data));
    // No host copy: neither export by handle gives the key away.
    EXPECT_EQ(client_->Call("skeccby " + key + " " + ToHex(pub), 1)[0], "a000003");
  }
}

// The same check with an RSA wrapping: the token's key, opened with PKCS#1 v1.5 padding, must give
// the ciphertext that the token computes from its handle.
TEST_F(SkfSymmClient, RsaExportedKeyOpensWithOpenssl) {
  const std::string cnt = Container("C1");
  PkeyPtr rsa = skftest::GenRsa(1024, 65537);
  const Bytes pub = RsaPub(rsa.get());
  const std::vector<std::string> w = client_->Call("skrsaexp " + cnt + " 0x401 " + ToHex(pub), 3);
  ASSERT_EQ(w[0], "0");
  const Bytes k =
      kvtest::Evp(rsa.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, FromHex(w[2]));
  ASSERT_EQ(k.size(), 16u);
  const Bytes data = Pattern(48, 7);
  EXPECT_EQ(Crypt(true, w[1], 0, {}, data), Sm4(false, true, false, k, {}, data));
}

// The opposite direction: the test chooses the key, wraps it for key pairs made on the token, and
// the token must decrypt what OpenSSL encrypted. The 50 bytes become 64 with padding.
TEST_F(SkfSymmClient, ImportedAndPlainKeysDecryptOpensslCiphertext) {
  const Bytes k = Pattern(16, 0x3C);
  const Bytes iv = Pattern(16, 0x11);
  const Bytes plain = Pattern(50, 0x70);
  const Bytes cipher = Sm4(true, true, true, k, iv, plain);
  const std::string sm2Cnt = Container("SM2");
  const std::string rsaCnt = Container("RSA");
  PkeyPtr sm2 = ExchangeSm2(sm2Cnt);
  PkeyPtr rsa = ExchangeRsa(rsaCnt, 1024);
  ASSERT_TRUE(sm2 && rsa);
  const Bytes wrappedSm2 = Sm2Wrap(sm2.get(), k);
  const Bytes wrappedRsa = kvtest::Evp(rsa.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, k);
  PkeyPtr other = skftest::GenSm2();
  const Bytes otherPub = skftest::Exact(skftest::EccPublicBlob(other.get()));
  // The command is the same for both containers; only the form of the wrapped key differs, SM2
  // blob or RSA ciphertext. An imported key cannot be exported by its handle either.
  for (const auto& c : {std::make_pair(sm2Cnt, wrappedSm2), std::make_pair(rsaCnt, wrappedRsa)}) {
    const std::string key = client_->Ok("skimport " + c.first + " 0x402 " + ToHex(c.second));
    EXPECT_EQ(Crypt(false, key, 1, iv, cipher), plain);
    EXPECT_EQ(client_->Call("skeccby " + key + " " + ToHex(otherPub), 1)[0], "a000003");
  }
  // Plain keys of the device.
  for (const bool cbc : {false, true}) {
    // A plain key hangs on the device handle, not on a container, and its 16 bytes are sent as
    // they are.
    const std::string key =
        client_->Ok("sksetkey " + dev_ + " " + (cbc ? kSm4Cbc : kSm4Ecb) + " " + ToHex(k));
    const Bytes data = Pattern(32, 0x55);
    EXPECT_EQ(Crypt(true, key, 0, cbc ? iv : Bytes{}, data), Sm4(cbc, true, false, k, iv, data));
  }
}

// The 64 bytes are four whole blocks, so CBC without padding gives 64 bytes too, and the MAC must
// equal the bytes 48 to 63.
TEST_F(SkfSymmClient, MacIsTheLastCbcBlock) {
  const Bytes k = Pattern(16, 0x42);
  const Bytes iv = Pattern(16, 0x24);
  const Bytes data = Pattern(64, 0x09);
  const std::string key = client_->Ok("sksetkey " + dev_ + " " + kSm4Mac + " " + ToHex(k));
  const std::string mac = client_->Ok("skmacinit " + key + " " + ToHex(iv));
  // The last word is the room for the MAC; the answer gives the length and then the bytes.
  const std::vector<std::string> w = client_->Call("skmac " + mac + " " + ToHex(data) + " 16", 3);
  ASSERT_EQ(w[0], "0");
  EXPECT_EQ(w[1], "16");
  const Bytes cbc = Sm4(true, true, false, k, iv, data);
  EXPECT_EQ(FromHex(w[2]), Bytes(cbc.end() - 16, cbc.end()));
  // The same key bytes under the ECB identifier are refused, so the identifier given with the key
  // decides whether it can make a MAC.
  const std::string ecb = client_->Ok("sksetkey " + dev_ + " " + kSm4Ecb + " " + ToHex(k));
  EXPECT_EQ(client_->Call("skmacinit " + ecb + " " + ToHex(iv), 1)[0], "a000003");
  // Closing the key closes its MAC.
  EXPECT_EQ(client_->Ask("skclose " + key), "0");
  // a000005 is the answer for a handle that is no longer valid, here for the MAC and below for the
  // key itself.
  EXPECT_EQ(client_->Call("skmac " + mac + " " + ToHex(data) + " 16", 1)[0], "a000005");
  EXPECT_EQ(client_->Ask("skencinit " + key + " 0 -"), "a000005");
}

TEST_F(SkfSymmClient, HostKeysExportByHandleInBothForms) {
  const std::string cnt = Container("C1");
  const std::string key = client_->Ok("skexgen " + cnt + " 0x401");
  PkeyPtr sm2 = skftest::GenSm2();
  PkeyPtr rsa = skftest::GenRsa(2048, 65537);
  const Bytes eccPub = skftest::Exact(skftest::EccPublicBlob(sm2.get()));
  const Bytes rsaPub = RsaPub(rsa.get());
  // A key from skexgen can be exported by its handle. Both wrappings are opened with their own
  // private key and must hold the same bytes. The check for 16 bytes matters, since two failed
  // decryptions with empty results would also be equal.
  const Bytes viaEcc =
      kvtest::EvpSm2Crypt(sm2.get(), false, DerOf(FromHex(client_->Ok("skeccby " + key + " " + ToHex(eccPub)))));
  const Bytes viaRsa = kvtest::Evp(rsa.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                   FromHex(client_->Ok("skrsaby " + key + " " + ToHex(rsaPub))));
  EXPECT_EQ(viaEcc.size(), 16u);
  EXPECT_EQ(viaEcc, viaRsa);
  // A key that the token made: no host copy, refused in both forms.
  const std::string made = client_->Call("skeccexp " + cnt + " 0x401 " + ToHex(eccPub), 2)[1];
  EXPECT_EQ(client_->Call("skeccby " + made + " " + ToHex(eccPub), 1)[0], "a000003");
  EXPECT_EQ(client_->Call("skrsaby " + made + " " + ToHex(rsaPub), 1)[0], "a000003");
}

// Data encrypted with the public halves by OpenSSL must come back from the token. The last number
// of each command is the room for the plaintext.
TEST_F(SkfSymmClient, PrivateKeyDecryption) {
  const std::string sm2Cnt = Container("SM2");
  const std::string rsaCnt = Container("RSA");
  PkeyPtr sm2 = ExchangeSm2(sm2Cnt);
  PkeyPtr rsa = ExchangeRsa(rsaCnt, 2048);
  ASSERT_TRUE(sm2 && rsa);
  const Bytes plain = Pattern(16, 0x61);
  const Bytes blob = Sm2Wrap(sm2.get(), plain);
  for (const char* cmd : {"skeccdec", "skprvdec"}) {
    const std::vector<std::string> w =
        client_->Call(std::string(cmd) + " " + sm2Cnt + " 0 " + ToHex(blob) + " 64", 3);
    EXPECT_EQ(w[0], "0") << cmd;
    EXPECT_EQ(FromHex(w[2]), plain) << cmd;
  }
  Bytes huge = blob;
  // Only the length field inside the blob is changed, to one above the maximum; the ciphertext
  // bytes stay as they were. The refusal therefore comes from the stated length.
  const u32 over = SKF_ECC_CIPHER_MAX + 1;
  std::memcpy(huge.data() + SKF_ECC_CIPHER_LEN_AT, &over, 4);
  EXPECT_EQ(client_->Call("skeccdec " + sm2Cnt + " 0 " + ToHex(huge) + " 64", 1)[0], "a000010");

  const Bytes cipher = kvtest::Evp(rsa.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, plain);
  std::vector<std::string> w = client_->Call("skrsadec " + rsaCnt + " 0 " + ToHex(cipher) + " 256", 3);
  EXPECT_EQ(w[0], "0");
  EXPECT_EQ(FromHex(w[2]), plain);
  w = client_->Call("skrsaprvdec " + rsaCnt + " " + ToHex(cipher) + " 256", 3);
  EXPECT_EQ(FromHex(w[2]), plain);
  // Room for 8 bytes is too little for 16: the answer is a000020 together with the length needed.
  w = client_->Call("skrsadec " + rsaCnt + " 0 " + ToHex(cipher) + " 8", 2);
  EXPECT_EQ(w[0], "a000020");
  EXPECT_EQ(w[1], "16");
  // A 2048-bit key takes 256 bytes of ciphertext. Half of it is refused with a000021, although the
  // output room is ample.
  const Bytes half(cipher.begin(), cipher.begin() + 128);
  EXPECT_EQ(client_->Call("skrsadec " + rsaCnt + " 0 " + ToHex(half) + " 256", 1)[0], "a000021");
}

// The initiator opens the agreement, the responder answers and has its key at once, and the
// initiator finishes with the responder's answer. The steps depend on each other's output and
// cannot change places.
TEST_F(SkfSymmClient, AgreementBetweenTwoContainers) {
  const std::string a = Container("INIT");
  const std::string b = Container("RESP");
  Bytes pubA, pubB;
  ASSERT_TRUE(ExchangeSm2(a, &pubA));
  ASSERT_TRUE(ExchangeSm2(b, &pubB));
  const std::string idA = ToHex(Bytes{'i', 'n', 'i', 't'});
  const std::string idB = ToHex(Bytes{'r', 'e', 's', 'p', '0', '1'});
  EXPECT_EQ(client_->Call("skagreedata 0 0x401 " + ToHex(Bytes(33, 'x')), 1)[0], "a000006")
      << "an identity of 33 bytes is refused before the handle is looked at";
  std::vector<std::string> w = client_->Call("skagreedata " + a + " 0x401 " + idA, 3);
  ASSERT_EQ(w[0], "0");
  const std::string agreement = w[1];
  const Bytes tempA = FromHex(w[2]);
  PkeyPtr temp = skftest::EccPublicKeyOf(tempA.data());
  ASSERT_TRUE(temp);
  kvtest::PctxPtr check(EVP_PKEY_CTX_new(temp.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_public_check(check.get()), 1) << "the temporary key is on the curve";
  // The responder gets the initiator's permanent and temporary public keys, then its own identity
  // before the initiator's.
  w = client_->Call("skagreeresp " + b + " 0x401 " + ToHex(pubA) + " " + ToHex(tempA) + " " +
                        idB + " " + idA,
                    3);
  ASSERT_EQ(w[0], "0");
  const std::string keyB = w[1];
  const Bytes tempB = FromHex(w[2]);
  // The initiator's own identity went in with skagreedata, so only the responder's values are
  // passed here.
  const std::string keyA =
      client_->Ok("skagreekey " + agreement + " " + ToHex(pubB) + " " + ToHex(tempB) + " " + idB);
  const Bytes data = Pattern(48, 0x2B);
  // The test never sees the agreed key. Encrypting with one handle and decrypting with the other,
  // both ways, shows that the two are equal.
  EXPECT_EQ(Crypt(false, keyB, 0, {}, Crypt(true, keyA, 0, {}, data)), data);
  EXPECT_EQ(Crypt(false, keyA, 0, {}, Crypt(true, keyB, 0, {}, data)), data);
  // Closing the initiator's container closes its key and agreement.
  EXPECT_EQ(client_->Ask("cclose " + a), "0");
  EXPECT_EQ(client_->Ask("skencinit " + keyA + " 0 -"), "a000005");
  EXPECT_EQ(client_->Ask("skclose " + agreement), "a000005");
  // The responder's key belongs to the other container and still works.
  EXPECT_EQ(client_->Ask("skencinit " + keyB + " 0 -"), "0");
}

}  // namespace
