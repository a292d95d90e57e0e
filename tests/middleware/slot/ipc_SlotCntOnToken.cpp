// Containers, key pairs and certificates through the slot layer on the
// virtual token, checked with OpenSSL: an SM2 signature pair and an RSA-2048
// exchange pair generated (in two containers, since a container keeps keys
// of one family), a certificate made by `openssl req -x509` written for each
// and read back byte for byte; a second process lists the containers (the
// token's name list, one command) and reads the certificates without a
// further command; deletion of the signature half leaves the exchange
// half; a container made again after a whole deletion holds no stale
// certificate. Key pairs made by OpenSSL imported plain and in envelopes (RSA,
// SM2 under the codes 1 and 2); an SM2 envelope whose wrapped key comes in the
// other order is tried once more after the cached PIN was verified, one that
// the token refuses with 6982 is not.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CosContextTestSeam.h"
#include "RsaTestUtil.h"
#include "SlotCntInternal.h"
#include "SlotSm2Record.h"
#include "SlotCntFixture.h"
#include "VtKeyTestUtil.h"

namespace {

using slottest::Sm2Record;
using vtcos::Bytes;
using vtcos::Key;

constexpr u32 kNoCert = 0xE0603106u;
constexpr u32 kStorageFull = 0xE0603108u;
constexpr u32 kNotSatisfied = 0xE0616982u;
constexpr u8 kInsVerify = 0x18;
constexpr u8 kInsImportEcc = 0x72;
constexpr u8 kInsListContainers = 0x46;
constexpr u8 kInsCreateContainer = 0x40;
constexpr u8 kInsDeleteContainer = 0x48;
constexpr u8 kInsContainerInfo = 0x4A;
// Both processes' driver clocks stand still, so that the second adopts the
// shared token state the first keeps (a state untouched for longer is
// rebuilt), however long the test's own steps take.
constexpr u64 kClock = 5000000;
u64 Clock() { return kClock; }
u32 Size(const Bytes& b) { return static_cast<u32>(b.size()); }

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// A self-signed certificate (DER) of a new OpenSSL key of the family.
Bytes Certificate(const std::string& family) {
  kvtest::TempDir dir;
  EXPECT_TRUE(dir.ok());
  int status = -1;
  const bool sm2 = family == "SM2";
  std::vector<std::string> gen = {"/usr/bin/openssl", "genpkey", "-algorithm", family};
  if (!sm2) gen.insert(gen.end(), {"-pkeyopt", "rsa_keygen_bits:2048"});
  gen.insert(gen.end(), {"-out", dir.Path("k.pem")});
  kvtest::RunCapture(gen, &status);
  EXPECT_EQ(status, 0);
  kvtest::RunCapture({"/usr/bin/openssl", "req", "-x509", "-new", "-key", dir.Path("k.pem"),
                      sm2 ? "-sm3" : "-sha256", "-subj", "/CN=Container " + family, "-days", "2",
                      "-outform", "DER", "-out", dir.Path("k.der")},
                     &status);
  EXPECT_EQ(status, 0);
  return dir.Read("k.der");
}

Bytes PublicModulus(const BlkAsymKeyTag& key) {
  return Bytes(key.key.rsa.n, key.key.rsa.n + key.u4KeyLen);
}
Bytes PublicXy(const BlkAsymKeyTag& key) {
  return Bytes(reinterpret_cast<const u8*>(&key.key.sm2),
               reinterpret_cast<const u8*>(&key.key.sm2) + 64);
}

class SlotCntOnToken : public slottest::SlotCntAppTest {
 protected:
  void BeforeStart() override { CosSetTickSource(&Clock); }
  void TearDown() override {
    if (peer_) {
      peer_->WriteLine("quit");
      (void)peer_->ReadLine();
      peer_.reset();
    }
    SlotLayerTest::TearDown();
    CosSetTickSource(nullptr);
  }
  Bytes ReadCert(u32 cnt, u32 keySpec) {
    u32 length = 0;
    EXPECT_EQ(SlotCntReadCert(cnt, keySpec, nullptr, &length), 0u);
    Bytes cert(length);
    EXPECT_EQ(SlotCntReadCert(cnt, keySpec, cert.data(), &length), 0u);
    cert.resize(length);
    return cert;
  }
  std::string Ask(const std::string& line) {
    peer_->WriteLine(line);
    return peer_->ReadLine();
  }
  std::unique_ptr<kvtest::Peer> peer_;
};

TEST_F(SlotCntOnToken, KeysGeneratedCertificatesWrittenAndReadByASecondProcessWithoutACommand) {
  // A container keeps keys of one family: the SM2 signature pair and the
  // RSA-2048 exchange pair live in two.
  const u32 sm2Cnt = Container("E2ESM2");
  const u32 rsaCnt = Container("E2ERSA");
  ASSERT_EQ(SlotCntGenKey(sm2Cnt, 2, 2, 256, 0), 0u);
  EXPECT_EQ(SlotCntGenKey(sm2Cnt, 1, 1, 2048, 0), 0xE060310Du) << "the other family";
  ASSERT_EQ(SlotCntGenKey(rsaCnt, 1, 1, 2048, 0), 0u);
  const BlkAsymKeyTag sign = PublicKey(sm2Cnt, 2), exchange = PublicKey(rsaCnt, 1);
  EXPECT_EQ(sign.u4AlgId, KV_ASYM_SM2);
  EXPECT_EQ(exchange.u4AlgId, KV_ASYM_RSA);
  EXPECT_EQ(exchange.u4KeyLen, 256u);
  // OpenSSL takes both as keys of their kind.
  EXPECT_NE(vtcos::Sm2KeyFrom(PublicXy(sign)), nullptr);
  EXPECT_NE(vtcos::RsaKeyFrom(PublicModulus(exchange),
                              Bytes(exchange.key.rsa.e,
                                    exchange.key.rsa.e + exchange.key.rsa.u4ExpLen)),
            nullptr);

  // A key without its certificate.
  u32 length = 0;
  EXPECT_EQ(SlotCntReadCert(sm2Cnt, 2, nullptr, &length), kNoCert);
  EXPECT_EQ(SlotCntReadCert(rsaCnt, 1, nullptr, &length), kNoCert);

  const Bytes signCert = Certificate("SM2"), exchangeCert = Certificate("RSA");
  ASSERT_GT(signCert.size(), 100u);
  ASSERT_GT(exchangeCert.size(), 500u);
  ASSERT_EQ(SlotCntWriteCert(sm2Cnt, 2, signCert.data(), Size(signCert)), 0u);
  ASSERT_EQ(SlotCntWriteCert(rsaCnt, 1, exchangeCert.data(), Size(exchangeCert)), 0u);
  EXPECT_EQ(ReadCert(sm2Cnt, 2), signCert);
  EXPECT_EQ(ReadCert(rsaCnt, 1), exchangeCert);

  for (const auto& [cnt, part, cert] :
       {std::tuple<u32, u32, const Bytes*>{sm2Cnt, offsetof(BlkCosCntGetInfoTag, au4SignKey), &signCert},
        {rsaCnt, offsetof(BlkCosCntGetInfoTag, au4ExchangeKey), &exchangeCert}}) {
    u8 info[COS_CNT_INFO_SIZE] = {};
    ASSERT_EQ(SlotCntGetInfo(cnt, info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info), cnt == sm2Cnt ? "E2ESM2" : "E2ERSA");
    u32 flags = 0, certLength = 0;
    std::memcpy(&flags, info + part, 4);
    std::memcpy(&certLength, info + part + 12, 4);
    EXPECT_EQ(flags & 0x7u, 0x7u) << part;
    EXPECT_EQ(certLength, cert->size()) << part;
  }

  // A second process of the user: once it has the application open, its
  // listing asks the token for the names alone, and both certificates come
  // from what the processes share.
  peer_ = std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH);
  ASSERT_EQ(Ask("clock " + std::to_string(kClock)), "0");
  ASSERT_EQ(Ask("start"), "0");
  ASSERT_EQ(Ask("list"), "0 " + std::to_string(slot_));
  ASSERT_EQ(Ask("appopen " + std::to_string(slot_) + " " + kAppName), "0 " + std::to_string(app_));
  ClearLog();
  // Its handles are its own: the names tell the containers apart.
  std::istringstream listed(Ask("cntlist " + std::to_string(app_)));
  u32 rv = 1, first = 0, second = 0;
  listed >> rv >> first >> second;
  ASSERT_EQ(rv, 0u);
  ASSERT_EQ(Logged(), 1u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsListContainers), 1u);
  std::map<std::string, u32> peerHandles;
  for (u32 handle : {first, second}) {
    std::istringstream info(Ask("cntinfo " + std::to_string(handle)));
    std::string name;
    info >> rv >> name;
    EXPECT_EQ(rv, 0u);
    peerHandles[name] = handle;
  }
  ASSERT_EQ(peerHandles.size(), 2u);
  EXPECT_EQ(Ask("readcert " + std::to_string(peerHandles["E2ESM2"]) + " 2"), "0 " + Hex(signCert));
  EXPECT_EQ(Ask("readcert " + std::to_string(peerHandles["E2ERSA"]) + " 1"),
            "0 " + Hex(exchangeCert));
  EXPECT_EQ(Logged(), 1u) << "served from the shared mirror and content cache";
}

TEST_F(SlotCntOnToken, PartialDeletionKeepsTheOtherKeyAndAWholeDeletionLeavesNoStaleCertificate) {
  const u32 cnt = Container("DEL");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
  ASSERT_EQ(SlotCntGenKey(cnt, 1, 1, 1024, 0), 0u);
  const Bytes cert = Certificate("RSA");
  ASSERT_EQ(SlotCntWriteCert(cnt, 2, cert.data(), Size(cert)), 0u);
  ASSERT_EQ(SlotCntWriteCert(cnt, 1, cert.data(), Size(cert)), 0u);
  const BlkAsymKeyTag exchange = PublicKey(cnt, 1);

  ASSERT_EQ(SlotCntDelete(cnt, 0x32), 0u);
  u32 length = 0;
  EXPECT_EQ(SlotCntReadCert(cnt, 2, nullptr, &length), kNoCert);
  BlkAsymKeyTag gone{};
  EXPECT_NE(SlotCntReadPubKey2(cnt, 2, &gone), 0u);
  EXPECT_EQ(ReadCert(cnt, 1), cert);
  EXPECT_EQ(PublicModulus(PublicKey(cnt, 1)), PublicModulus(exchange));

  ASSERT_EQ(SlotCntDelete(cnt, 0x33), 0u);
  u32 count = 0;
  ASSERT_EQ(SlotCntList(app_, nullptr, &count), 0u);
  EXPECT_EQ(count, 0u);
  // The container made again under the name is another make of a record:
  // the deleted one's handle names nothing.
  const u32 again = Container("DEL");
  ASSERT_NE(again, cnt) << "the deleted container's id is given again";
  EXPECT_NE(SlotCntReadCert(cnt, 1, nullptr, &length), 0u);
  ASSERT_EQ(SlotCntGenKey(again, 1, 1, 1024, 0), 0u);
  EXPECT_EQ(SlotCntReadCert(again, 1, nullptr, &length), kNoCert);
}

TEST_F(SlotCntOnToken, NamesAreListedAndFound) {
  u32 length = 99;
  ASSERT_EQ(SlotCntListName(app_, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u) << "no container yet";
  const u32 alpha = Container("ALPHA"), beta = Container("BETA");
  ASSERT_EQ(SlotCntListName(app_, nullptr, &length), 0u);
  const std::string both = std::string("ALPHA") + '\0' + "BETA" + '\0' + '\0';
  const std::string swapped = std::string("BETA") + '\0' + "ALPHA" + '\0' + '\0';
  ASSERT_EQ(length, both.size());
  char small[4];
  length = sizeof small;
  EXPECT_EQ(SlotCntListName(app_, small, &length), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, both.size());
  std::string names(length, 'x');
  ASSERT_EQ(SlotCntListName(app_, names.data(), &length), 0u);
  EXPECT_TRUE(names == both || names == swapped);
  EXPECT_EQ(SlotCntListName(app_, names.data(), nullptr), 0xE0603004u);

  u32 found = 0;
  ASSERT_EQ(SlotCntFind(app_, "BETA", &found), 0u);
  EXPECT_EQ(found, beta);
  ASSERT_EQ(SlotCntFind(app_, "ALPHA", &found), 0u);
  EXPECT_EQ(found, alpha);
  // A second creation of a known name gives the known container.
  EXPECT_EQ(Container("ALPHA"), alpha);
}

TEST_F(SlotCntOnToken, PlainKeyPairsOfOpenSslAreImported) {
  Key rsa = vtcos::NewKey("RSA", 2048);
  const u32 cntRsa = Container("PLAINRSA");
  const BlkAsymKeyTag rsaRecord = kvtest::RecordOf(rsa.get());
  ASSERT_EQ(SlotCntWriteAsymKey(cntRsa, 1, 0, &rsaRecord), 0u);
  EXPECT_EQ(PublicModulus(PublicKey(cntRsa, 1)), PublicModulus(rsaRecord));

  Key sm2 = vtcos::NewKey("SM2");
  const u32 cntSm2 = Container("PLAINSM2");
  const BlkAsymKeyTag sm2Record = Sm2Record(sm2.get(), true);
  ASSERT_EQ(SlotCntWriteAsymKey(cntSm2, 1, 0, &sm2Record), 0u);
  EXPECT_EQ(PublicXy(PublicKey(cntSm2, 1)), vtcos::PublicPoint(sm2.get()));

  // The compact entries: an SM2 public key alone, read back compact.
  Key other = vtcos::NewKey("SM2");
  const BlkAsymKeyTag otherRecord = Sm2Record(other.get(), false);
  BlkAsymKey2048Tag compact{};
  ASSERT_EQ(SlotKeyToCompact(&otherRecord, &compact), 0u);
  ASSERT_EQ(SlotCntWritePubKey(cntSm2, 1, &compact), 0u);
  BlkAsymKey2048Tag back{};
  ASSERT_EQ(SlotCntReadPubKey(cntSm2, 1, &back), 0u);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const u8*>(&back) + 8, otherRecord.key.sm2.x, 64));
}

// More containers than the token takes in one application: every container
// created stays listed under its own handle, and each one past the limit of
// the token information is refused as storage full before any command;
// nothing is deleted to make room.
TEST_F(SlotCntOnToken, ContainersPastTheTokensLimitAreRefusedAndNoneIsLost) {
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  ASSERT_EQ(SlotGetTokenInfo(slot_, &info), 0u);
  const u32 limit = info.u4MaxContainers;
  ASSERT_EQ(limit, 10u) << "the virtual token's device information";
  constexpr u32 kTried = 20;
  std::map<std::string, u32> created;
  for (u32 i = 0; i < kTried; ++i) {
    const std::string name = "MANY" + std::to_string(i);
    u32 handle = 7;
    const u32 rv = SlotCntCreate(app_, name.c_str(), &handle);
    if (i < limit) {
      ASSERT_EQ(rv, 0u) << name;
      created[name] = handle;
    } else {
      EXPECT_EQ(rv, kStorageFull) << name;
      EXPECT_EQ(handle, 0u) << name;
    }
  }
  u32 count = 0;
  ASSERT_EQ(SlotCntList(app_, nullptr, &count), 0u);
  ASSERT_EQ(count, limit);
  std::vector<u32> handles(count);
  ASSERT_EQ(SlotCntList(app_, handles.data(), &count), 0u);
  std::map<std::string, u32> listed;
  for (u32 handle : handles) {
    u8 record[COS_CNT_INFO_SIZE] = {};
    ASSERT_EQ(SlotCntGetInfo(handle, record), 0u) << std::hex << handle;
    listed[reinterpret_cast<const char*>(record)] = handle;
  }
  EXPECT_EQ(listed, created);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCreateContainer), limit);
  EXPECT_EQ(bench_.CommandCount(device_, kInsDeleteContainer), 0u);
}

class SlotCntEnvelopes : public SlotCntOnToken {
 protected:
  // A container whose signature pair (of the family) unwraps the envelope.
  void SetUp() override {
    SlotCntOnToken::SetUp();
    if (HasFatalFailure()) return;
  }
  BlkEnvKeyParamTag Envelope(u32 selector, u32 kind, const Bytes& wrapped, const Bytes& enc) {
    BlkEnvKeyParamTag envelope{};
    envelope.u4Selector = selector;
    envelope.u4KeyKind = kind;
    envelope.pWrappedKey = wrapped.data();
    envelope.u4WrappedKeyLen = Size(wrapped);
    envelope.pEncryptedKey = enc.data();
    envelope.u4EncryptedKeyLen = Size(enc);
    return envelope;
  }
  // An SM2 envelope of a new OpenSSL key under the container's signature
  // key, wrapped in the order asked for.
  struct Sm2Envelope {
    Key made;
    Bytes wrapped, enc;
    BlkAsymKeyTag publicKey{};
  };
  Sm2Envelope MakeSm2(u32 cnt, const EVP_CIPHER* cipher, size_t keyLength, bool c1c2c3) {
    Sm2Envelope e;
    Key signKey = vtcos::Sm2KeyFrom(PublicXy(PublicKey(cnt, 2)));
    const Bytes session = vtcos::Pattern(keyLength, 0x5C);
    e.made = vtcos::NewKey("SM2");
    e.enc = vtcos::Encipher(cipher, session,
                            vtcos::KeyNumber(e.made.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32), false);
    e.wrapped = vtcos::Sm2EncryptRaw(signKey.get(), session);  // C1 C3 C2
    if (c1c2c3) {
      const Bytes c3 = vtcos::Slice(e.wrapped, 64, 32);
      const Bytes c2 = vtcos::Slice(e.wrapped, 96, e.wrapped.size() - 96);
      e.wrapped = vtcos::Cat(vtcos::Cat(vtcos::Slice(e.wrapped, 0, 64), c2), c3);
    }
    e.publicKey = Sm2Record(e.made.get(), false);
    return e;
  }
};

TEST_F(SlotCntEnvelopes, RsaAndSm2UnderCodes1And2AreImported) {
  const u32 cntRsa = Container("ENVRSA");
  ASSERT_EQ(SlotCntGenKey(cntRsa, 2, 1, 2048, 0), 0u);
  const BlkAsymKeyTag sign = PublicKey(cntRsa, 2);
  Key signKey = vtcos::RsaKeyFrom(PublicModulus(sign),
                                  Bytes(sign.key.rsa.e, sign.key.rsa.e + sign.key.rsa.u4ExpLen));
  const Bytes session = vtcos::Pattern(16, 0x51);
  Key rsa = vtcos::NewKey("RSA", 2048);
  const Bytes wrapped = vtcos::RsaEncrypt(signKey.get(), session);
  const Bytes enc = vtcos::Encipher(EVP_sm4_ecb(), session, vtcos::RsaPrivateDer(rsa.get()), true);
  const BlkEnvKeyParamTag rsaEnvelope = Envelope(8, SLOT_ENV_KEY_RSA2048, wrapped, enc);
  ASSERT_EQ(SlotCntEnvImportAsymKey2(cntRsa, 1, 2, &rsaEnvelope, nullptr), 0u);
  EXPECT_EQ(PublicModulus(PublicKey(cntRsa, 1)), PublicModulus(kvtest::RecordOf(rsa.get())));

  const u32 cntSm2 = Container("ENVSM2");
  ASSERT_EQ(SlotCntGenKey(cntSm2, 2, 2, 256, 0), 0u);
  struct Code {
    u32 selector;
    const EVP_CIPHER* cipher;
    size_t keyLength;
  } codes[] = {{1, EVP_des_ede3_ecb(), 24}, {2, EVP_des_ede_ecb(), 16}};
  for (const Code& code : codes) {
    Sm2Envelope e = MakeSm2(cntSm2, code.cipher, code.keyLength, false);
    const BlkEnvKeyParamTag envelope = Envelope(code.selector, SLOT_ENV_KEY_SM2, e.wrapped, e.enc);
    ClearLog();
    ASSERT_EQ(SlotCntEnvImportAsymKey2(cntSm2, 1, 2, &envelope, &e.publicKey), 0u)
        << code.selector;
    EXPECT_EQ(bench_.CommandCount(device_, kInsImportEcc), 1u);
    EXPECT_EQ(PublicXy(PublicKey(cntSm2, 1)), vtcos::PublicPoint(e.made.get())) << code.selector;
  }
}

TEST_F(SlotCntEnvelopes, AWrappedKeyInTheOtherOrderIsTriedOnceMoreAfterTheCachedPin) {
  const u32 cnt = Container("ORDER");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 2, 256, 0), 0u);
  Sm2Envelope e = MakeSm2(cnt, EVP_sm4_ecb(), 16, true);
  const BlkEnvKeyParamTag envelope = Envelope(8, SLOT_ENV_KEY_SM2, e.wrapped, e.enc);
  ClearLog();
  ASSERT_EQ(SlotCntEnvImportAsymKey2(cnt, 1, 2, &envelope, &e.publicKey), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsImportEcc), 2u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsVerify), 1u);
  EXPECT_EQ(PublicXy(PublicKey(cnt, 1)), vtcos::PublicPoint(e.made.get()));

  // Refused for want of the PIN: no second try, no PIN verified.
  Sm2Envelope refused = MakeSm2(cnt, EVP_sm4_ecb(), 16, true);
  const BlkEnvKeyParamTag second = Envelope(8, SLOT_ENV_KEY_SM2, refused.wrapped, refused.enc);
  ASSERT_EQ(SlotClearSecureState(app_), 0u);
  ClearLog();
  EXPECT_EQ(SlotCntEnvImportAsymKey2(cnt, 1, 2, &second, &refused.publicKey), kNotSatisfied);
  EXPECT_EQ(bench_.CommandCount(device_, kInsImportEcc), 1u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsVerify), 0u);
}

// A container whose parts the token holds in a way the driver cannot read,
// loaded afresh after the slot layer started again (the driver's clock
// runs: the shared state goes with the last process that held it).
class SlotCntUnreadable : public slottest::SlotCntAppTest {
 protected:
  // The slot layer ended and started again, the application opened and the
  // user PIN verified; the container of the name, which the next look-up
  // loads from the token.
  u32 Restarted(const std::string& name) {
    EXPECT_EQ(Finish(), 0u);
    Start();
    const std::vector<u32> slots = List();
    EXPECT_EQ(slots.size(), 1u);
    if (slots.empty()) return 0;
    slot_ = slots[0];
    EXPECT_EQ(SlotAppOpen(slot_, kAppName, &app_), 0u);
    EXPECT_EQ(SlotVerifyPin(app_, 1, P(kUser), L(kUser)), 0u);
    return Container(name);
  }
  // The flags of the key descriptions (signature, exchange).
  std::pair<u32, u32> Flags(u32 cnt) {
    BlkCosCntGetInfoTag info{};
    EXPECT_EQ(SlotCntGetInfo(cnt, &info), 0u);
    return {info.au4SignKey[0], info.au4ExchangeKey[0]};
  }
};

// A public key that cannot be parsed and a certificate over the read limit:
// the container loads with both held and marked unread, neither is read,
// and a deletion of the key spec's pair and certificate removes them from
// the token (a fresh load finds none). Container information that cannot be
// parsed: the container loads knowing nothing, both key specs marked
// unread, and a whole deletion removes it.
TEST_F(SlotCntUnreadable, PartsThatCannotBeReadAreHeldUnreadAndGoWithADeletion) {
  const Bytes cert = Certificate("RSA");
  u32 cnt = Container("Spoilt");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
  ASSERT_EQ(SlotCntWriteCert(cnt, 2, cert.data(), Size(cert)), 0u);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOddPublicKeys), 0);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kGrowCertificates, 0, 9000), 0);

  cnt = Restarted("Spoilt");
  constexpr u32 kHeldUnread = 0x7u | COS_CNT_KEY_UNREAD | COS_CNT_CERT_UNREAD;
  EXPECT_EQ(Flags(cnt), std::make_pair(kHeldUnread, 0u));
  u32 length = 0;
  EXPECT_EQ(SlotCntReadCert(cnt, 2, nullptr, &length), kNoCert);
  BlkAsymKeyTag key{};
  EXPECT_NE(SlotCntReadPubKey2(cnt, 2, &key), 0u);
  EXPECT_EQ(key.u4KeyLen, 0u);
  ASSERT_EQ(SlotCntDelete(cnt, 0x32), 0u);
  EXPECT_EQ(Flags(cnt), std::make_pair(0u, 0u));
  cnt = Restarted("Spoilt");
  EXPECT_EQ(Flags(cnt), std::make_pair(0u, 0u)) << "the token holds neither";

  cnt = Restarted("Spoilt");
  ASSERT_EQ(bench_.ScriptAnswer(device_, kInsContainerInfo, Bytes(24, 0)), 0);
  constexpr u32 kUnknown = COS_CNT_KEY_UNREAD | COS_CNT_CERT_UNREAD;
  EXPECT_EQ(Flags(cnt), std::make_pair(kUnknown, kUnknown));
  ASSERT_EQ(SlotCntDelete(cnt, 0x33), 0u);
  length = 99;
  ASSERT_EQ(SlotCntListName(app_, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u) << "no container left";
}

// The token closed the applications behind this process (another user's
// process did) and answers 6985 to a certificate write into a container whose
// signature key could not be read, and to the check after it: the write goes
// again once the application is open again, and the key stays held unread,
// so that no later write takes it for an empty key slot.
TEST_F(SlotCntUnreadable, ApplicationsClosedDuringAWriteKeepTheOtherPartsUnreadMark) {
  const Bytes cert = Certificate("RSA");
  u32 cnt = Container("Closed");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOddPublicKeys), 0);
  cnt = Restarted("Closed");
  constexpr u32 kKeyUnread = 0x3u | COS_CNT_KEY_UNREAD;
  ASSERT_EQ(Flags(cnt), std::make_pair(kKeyUnread, 0u));
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6985, vt::kAnyEndpoint, 2), 0);
  ASSERT_EQ(SlotCntWriteCert(cnt, 1, cert.data(), Size(cert)), 0u);
  EXPECT_EQ(Flags(cnt), std::make_pair(kKeyUnread, 0x4u));
}

// A change of a container whose information could not be read at its load
// (the token answered it once in the wrong shape), which holds an exchange
// key pair: the part written or deleted, and the part beside it, read as the
// token answers them now, as a fresh load reads them; a deletion removes the
// pair from the token.
TEST_F(SlotCntUnreadable, AChangeOfAContainerWhoseInformationWasUnreadReadsItAgain) {
  const Bytes cert = Certificate("RSA");
  struct Change {
    const char* name;
    std::function<u32(u32)> run;
    std::pair<u32, u32> flags;  // signature, exchange
  };
  const Change changes[] = {
      {"SignPairMade", [](u32 cnt) { return SlotCntGenKey(cnt, 2, 1, 1024, 0); }, {0x3u, 0x3u}},
      {"SignCertWritten",
       [&](u32 cnt) { return SlotCntWriteCert(cnt, 2, cert.data(), Size(cert)); },
       {0x4u, 0x3u}},
      {"ExchangePairDeleted", [](u32 cnt) { return SlotCntDelete(cnt, 0x21); }, {0u, 0u}},
  };
  constexpr u32 kUnknown = COS_CNT_KEY_UNREAD | COS_CNT_CERT_UNREAD;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    u32 cnt = Container(change.name);
    ASSERT_EQ(SlotCntGenKey(cnt, 1, 1, 1024, 0), 0u);
    cnt = Restarted(change.name);
    ASSERT_EQ(bench_.ScriptAnswer(device_, kInsContainerInfo, Bytes(24, 0)), 0);
    ASSERT_EQ(Flags(cnt), std::make_pair(kUnknown, kUnknown));
    ASSERT_EQ(change.run(cnt), 0u);
    EXPECT_EQ(Flags(cnt), change.flags);
    if (change.flags.second != 0) {
      EXPECT_EQ(PublicKey(cnt, 1).u4KeyLen, 128u) << "the pair held before is read";
    }
    cnt = Restarted(change.name);
    EXPECT_EQ(Flags(cnt), change.flags) << "a fresh load";
  }
}

}  // namespace
