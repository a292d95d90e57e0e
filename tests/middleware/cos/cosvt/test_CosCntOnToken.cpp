// The driver's container operations on the virtual token, checked against
// the token's own answers and OpenSSL: containers created (a name already
// known sends nothing), key pairs generated, certificates OpenSSL issued for
// the token's keys written and read back byte for byte (the second read from
// the content cache, without a command), the container information in its
// byte layout, deletion by each mask of the table (the mirror and the token
// agree), a whole deletion that leaves no stale certificate, and key pairs
// OpenSSL made imported plain and as envelopes.
#include <cstring>
#include <string>
#include <vector>

#include "CosApduTag.h"
#include "CosCntTestUtil.h"
#include "CosContentCache.h"
#include "KvAlgSymm.h"
#include "KvDevDriver.h"
#include "SlotServices.h"

using namespace costoken;
using vtcos::Bytes;

namespace {

constexpr u32 kFamily = 0xE060310Du;
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNotOpen = 0xE0603107u;
constexpr u32 kNoKey = 0xE060310Au;
constexpr u32 kTokenNotFound = 0xE0616A88u;
constexpr u32 kTooSmall = 0xE0600005u;
constexpr u8 kInsCreate = 0x40;

// Flags of a key description: 1 public half, 2 private half, 4 certificate.
constexpr u32 kPair = 3;
constexpr u32 kWhole = 7;

class CntOnTokenTest : public CntTokenTest {
 protected:
  u32 TokenCntId(u32 id) {
    u32 cntId = 0;
    EXPECT_EQ(CosGetCntId(kSlotId, index_, id, &cntId), 0u);
    return cntId;
  }
  // The token's own container information.
  struct TokenCnt {
    u32 u4SignKeyBits = 0, u4ExchangeKeyBits = 0;
    u8 u1SignCert = 0, u1ExchangeCert = 0;
  };
  TokenCnt TokenInfo(const char* name) {
    BlkCosCntInfoTag info{};
    EXPECT_EQ(CosApduGetContainerInfo(kSlotId, appId_, name, static_cast<u32>(std::strlen(name)), &info), 0u);
    TokenCnt out;
    out.u4SignKeyBits = info.u4SignKeyBits;
    out.u4ExchangeKeyBits = info.u4ExchangeKeyBits;
    out.u1SignCert = info.u1SignCert;
    out.u1ExchangeCert = info.u1ExchangeCert;
    return out;
  }
  // A container with an SM2 pair and a certificate for each key spec.
  u32 FullSm2(const char* name, Bytes* signCert = nullptr, Bytes* exchCert = nullptr) {
    const u32 id = Create(name);
    EXPECT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
    EXPECT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 2, 256), 0u);
    for (const u32 spec : {2u, 1u}) {
      Key key = PublicKey(id, spec);
      const Bytes cert = IssueCertificate(key.get(), std::string(name) + std::to_string(spec));
      EXPECT_EQ(CosCntWriteCert(kSlotId, index_, id, spec, cert.data(), static_cast<u32>(cert.size())), 0u);
      if (spec == 2 && signCert) *signCert = cert;
      if (spec == 1 && exchCert) *exchCert = cert;
    }
    return id;
  }
  // The container's exchange key signs (the token's private-key operation)
  // what OpenSSL verifies with the key it was imported from.
  bool ExchangeKeySigns(u32 id, EVP_PKEY* key, const Bytes& message) {
    const u32 cntId = TokenCntId(id);
    if (EVP_PKEY_is_a(key, "RSA")) {
      const Bytes block = vtcos::Sha256Block(message, 256);
      Bytes signature(256);
      u32 length = 256;
      return CosApduExtRsaPriKeyDecrypt(kSlotId, appId_, cntId, 1, block.data(), 256, signature.data(),
                                        &length) == 0 &&
             vtcos::RsaVerifiesSha256(key, message, signature);
    }
    const Bytes e = vtcos::Sm2Hash(vtcos::PublicPoint(key), message);
    Bytes rs(64);
    u32 length = 64;
    return CosApduExtSm2Sign(kSlotId, appId_, cntId, 1, 0, nullptr, 0, e.data(), 32, rs.data(), &length) == 0 &&
           vtcos::Sm2Verifies(key, message, rs);
  }
  static void PutNumber(u8* field, const Bytes& value) { std::memcpy(field, value.data(), value.size()); }
};

TEST_F(CntOnTokenTest, GeneratedKeysCarryCertificatesReadBackByteForByte) {
  const u32 id = Create("SM2CNT");
  EXPECT_EQ(bench_.CommandCount(device_, kInsCreate), 1u);
  EXPECT_EQ(id & 0xFF80u, 0x8000u);
  // A name this process knows: the known handle id, nothing sent.
  size_t sent = Commands();
  EXPECT_EQ(Create("SM2CNT"), id);
  EXPECT_EQ(Commands(), sent);

  u32 counter = Counter10();
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
  EXPECT_EQ(Counter10(), counter + 1);
  // A container holds keys of one family: an RSA exchange key beside the
  // SM2 signature key is refused before any command.
  sent = Commands();
  EXPECT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 1, 2048), kFamily);
  EXPECT_EQ(CosCntGenKey(kSlotId, index_, id, 3, 2, 256), kBadArgument);
  EXPECT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 3, 256), kBadArgument);
  EXPECT_EQ(Commands(), sent);
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 2, 256), 0u);

  // The public keys come from the mirror and are the token's own.
  sent = Commands();
  Key signKey = PublicKey(id, 2);
  Key exchKey = PublicKey(id, 1);
  EXPECT_EQ(Commands(), sent);
  for (const auto& [spec, key] : {std::pair<u32, EVP_PKEY*>{2, signKey.get()}, {1, exchKey.get()}}) {
    BlkAsymKeyTag token{};
    ASSERT_EQ(CosApduExportPublicKey(kSlotId, appId_, TokenCntId(id), spec, &token), 0u);
    EXPECT_EQ(EVP_PKEY_eq(key, KeyOfRecord(token).get()), 1) << spec;
  }
  EXPECT_EQ(EVP_PKEY_eq(signKey.get(), exchKey.get()), 0);

  const Bytes signCert = IssueCertificate(signKey.get(), "signature");
  const Bytes exchCert = IssueCertificate(exchKey.get(), "exchange");
  ASSERT_FALSE(signCert.empty());
  counter = Counter10();
  ASSERT_EQ(CosCntWriteCert(kSlotId, index_, id, 2, signCert.data(), static_cast<u32>(signCert.size())), 0u);
  ASSERT_EQ(CosCntWriteCert(kSlotId, index_, id, 1, exchCert.data(), static_cast<u32>(exchCert.size())), 0u);
  EXPECT_EQ(Counter10(), counter + 2);
  // One longer than a read of a certificate takes is refused before any
  // command goes; the container keeps its certificates (read below).
  sent = Commands();
  const Bytes tooLong(COS_CERT_MAX + 1, 0x30);
  EXPECT_EQ(CosCntWriteCert(kSlotId, index_, id, 2, tooLong.data(), static_cast<u32>(tooLong.size())),
            static_cast<u32>(COS_ERR_BAD_PARAM));
  EXPECT_EQ(Commands(), sent);

  // Read back from the content cache: the same bytes, no command.
  sent = Commands();
  u32 rv = 1;
  EXPECT_EQ(ReadCert(id, 2, &rv), signCert);
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(ReadCert(id, 1, &rv), exchCert);
  EXPECT_EQ(Commands(), sent);
  // The output-buffer rule: a short buffer gets the length and nothing else.
  Bytes shortBuffer(signCert.size() - 1, 0xEE);
  u32 length = static_cast<u32>(shortBuffer.size());
  EXPECT_EQ(CosCntReadCert(kSlotId, index_, id, 2, shortBuffer.data(), &length), kTooSmall);
  EXPECT_EQ(length, signCert.size());
  EXPECT_EQ(shortBuffer, Bytes(signCert.size() - 1, 0xEE));
  // The token holds the same certificates.
  Bytes token(8192);
  length = 8192;
  ASSERT_EQ(CosApduExportCert(kSlotId, appId_, TokenCntId(id), 2, token.data(), &length), 0u);
  token.resize(length);
  EXPECT_EQ(token, signCert);

  // The container information, in its byte layout.
  const CntInfo info = Info(id);
  EXPECT_EQ(info.name, "SM2CNT");
  EXPECT_EQ(info.nameLen, 6u);
  for (const auto& [words, cert] : {std::pair<const u32*, const Bytes*>{info.sign, &signCert},
                                    {info.exchange, &exchCert}}) {
    EXPECT_EQ(words[0], kWhole);
    EXPECT_EQ(words[1], 1u);    // elliptic curve
    EXPECT_EQ(words[2], 256u);  // bits
    EXPECT_EQ(words[3], cert->size());
  }
  const TokenCnt onToken = TokenInfo("SM2CNT");
  EXPECT_EQ(onToken.u4SignKeyBits, 256u);
  EXPECT_EQ(onToken.u4ExchangeKeyBits, 256u);
  EXPECT_EQ(onToken.u1SignCert, 1);
  EXPECT_EQ(onToken.u1ExchangeCert, 1);

  // Key usage answers by key spec alone.
  u32 usage = 0;
  EXPECT_EQ(CosCntGetKeyUsage(kSlotId, index_, id, 2, &usage), 0u);
  EXPECT_EQ(usage, 1u);
  EXPECT_EQ(CosCntGetKeyUsage(kSlotId, index_, id, 1, &usage), 0u);
  EXPECT_EQ(usage, 4u);
}

TEST_F(CntOnTokenTest, DeletingTheSignatureSideLeavesTheRsaExchangeKeyAndItsCertificate) {
  const u32 id = Create("RSACNT");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 1, 2048), 0u);
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 1, 2048), 0u);
  Key exchKey = PublicKey(id, 1);
  Key signKey = PublicKey(id, 2);
  ASSERT_NE(exchKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(exchKey.get()), 2048);
  const Bytes exchCert = IssueCertificate(exchKey.get(), "rsa exchange");
  const Bytes signCert = IssueCertificate(signKey.get(), "rsa signature");
  ASSERT_EQ(CosCntWriteCert(kSlotId, index_, id, 1, exchCert.data(), static_cast<u32>(exchCert.size())), 0u);
  ASSERT_EQ(CosCntWriteCert(kSlotId, index_, id, 2, signCert.data(), static_cast<u32>(signCert.size())), 0u);
  EXPECT_EQ(Info(id).exchange[2], 2048u);
  EXPECT_EQ(Info(id).exchange[1], 0u);

  const u32 counter = Counter10();
  ASSERT_EQ(CosCntDelete(kSlotId, index_, id, 0x32), 0u);
  EXPECT_EQ(Counter10(), counter + 1);
  const TokenCnt token = TokenInfo("RSACNT");
  EXPECT_EQ(token.u4SignKeyBits, 0u);
  EXPECT_EQ(token.u1SignCert, 0);
  EXPECT_EQ(token.u4ExchangeKeyBits, 2048u);
  EXPECT_EQ(token.u1ExchangeCert, 1);
  const CntInfo info = Info(id);
  EXPECT_EQ(info.sign[0], 0u);
  EXPECT_EQ(info.sign[2], 0u);
  EXPECT_EQ(info.sign[3], 0u);
  EXPECT_EQ(info.exchange[0], kWhole);
  EXPECT_EQ(info.exchange[2], 2048u);

  u32 rv = 1;
  EXPECT_EQ(ReadCert(id, 1, &rv), exchCert);
  EXPECT_EQ(rv, 0u);
  ReadCert(id, 2, &rv);
  EXPECT_EQ(rv, kTokenNotFound);
  BlkAsymKeyTag record{};
  EXPECT_EQ(CosCntReadPubKey(kSlotId, index_, id, 2, &record), kNoKey);
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(id, 1).get(), exchKey.get()), 1);
}

TEST_F(CntOnTokenTest, WholeDeletionLeavesNoStaleCertificate) {
  Bytes cert;
  const u32 id = FullSm2("GONE", &cert);
  const u32 oldCntId = TokenCntId(id);
  u32 length = 0;
  ASSERT_EQ(CosCacheReadCert(ctx_, appId_, oldCntId, 2, nullptr, &length), 0u);
  EXPECT_EQ(length, cert.size());

  const u32 counter = Counter10();
  ASSERT_EQ(CosCntDelete(kSlotId, index_, id, 0x33), 0u);
  EXPECT_EQ(Counter10(), counter + 1);
  EXPECT_EQ(CosCacheReadCert(ctx_, appId_, oldCntId, 2, nullptr, &length), kNotOpen);
  EXPECT_EQ(CosCacheReadCert(ctx_, appId_, oldCntId, 1, nullptr, &length), kNotOpen);
  u32 cntId = 0;
  EXPECT_EQ(CosGetCntId(kSlotId, index_, id, &cntId), kNotOpen);
  u8 names[256];
  length = sizeof names;
  ASSERT_EQ(CosCntListName(kSlotId, index_, names, &length), 0u);
  EXPECT_EQ(names[0], 0);

  // Created again under the same name: a new container without keys.
  const size_t created = bench_.CommandCount(device_, kInsCreate);
  const u32 again = Create("GONE");
  EXPECT_EQ(bench_.CommandCount(device_, kInsCreate), created + 1);
  u32 rv = 0;
  ReadCert(again, 2, &rv);
  EXPECT_EQ(rv, kTokenNotFound);
  EXPECT_EQ(Info(again).sign[0], 0u);
  EXPECT_EQ(Info(again).exchange[0], 0u);
}

// Stored cache data that does not parse fails every cache operation until
// cleared: a certificate read then asks the token, and gets the stored bytes.
TEST_F(CntOnTokenTest, DamagedContentCacheSendsCertificateReadsToTheToken) {
  Bytes cert;
  const u32 id = FullSm2("DAMAGED", &cert);
  u8* cache = reinterpret_cast<u8*>(ctx_->pState) + ctx_->pState->u4ContentCacheOffset;
  u32 stored = 0;
  std::memcpy(&stored, cache, 4);
  ASSERT_GT(stored, 16u);
  // The first item's value length now runs past the data.
  const u32 huge = 0xFFFFFFF0u;
  std::memcpy(cache + 4 + 4, &huge, 4);
  u32 length = 0;
  ASSERT_NE(CosCacheReadCert(ctx_, appId_, TokenCntId(id), 2, nullptr, &length), 0u);
  ASSERT_NE(CosCacheReadCert(ctx_, appId_, TokenCntId(id), 2, nullptr, &length), kNotOpen);
  const size_t sent = Commands();
  u32 rv = 1;
  EXPECT_EQ(ReadCert(id, 2, &rv), cert);
  EXPECT_EQ(rv, 0u);
  EXPECT_GT(Commands(), sent);
}

// The deletion masks: which key spec, which items go, and what stays.
TEST_F(CntOnTokenTest, DeletionMaskTable) {
  struct Row {
    u32 mask;
    u32 sign;      // flags of the signature key afterwards
    u32 exchange;  // of the exchange key
    bool changes;
  };
  const Row rows[] = {
      {0x12, kPair, kWhole, true},   {0x11, kWhole, kPair, true},   {0x22, 4, kWhole, true},
      {0x32, 0, kWhole, true},       {0x31, kWhole, 0, true},       {0x13, kPair, kWhole, true},
      {0x1002, 6, kWhole, true},     {0x2002, 5, kWhole, true},     {0x1001, kWhole, 6, true},
      {0x2001, kWhole, 5, true},     {0x3002, 4, kWhole, true},     {0x10, kWhole, kWhole, false},
  };
  u32 n = 0;
  for (const Row& row : rows) {
    const std::string name = "MASK" + std::to_string(n++);
    const u32 id = FullSm2(name.c_str());
    const u32 counter = Counter10();
    const size_t sent = Commands();
    ASSERT_EQ(CosCntDelete(kSlotId, index_, id, row.mask), 0u) << std::hex << row.mask;
    const CntInfo info = Info(id);
    EXPECT_EQ(info.sign[0], row.sign) << std::hex << row.mask;
    EXPECT_EQ(info.exchange[0], row.exchange) << std::hex << row.mask;
    EXPECT_EQ(Counter10(), counter + (row.changes ? 1 : 0)) << std::hex << row.mask;
    if (!row.changes) {
      EXPECT_EQ(Commands(), sent);
    }
    // The token agrees on the certificates, and on the pairs where whole
    // pairs went.
    const TokenCnt token = TokenInfo(name.c_str());
    EXPECT_EQ(token.u1SignCert, (row.sign & 4) ? 1 : 0) << std::hex << row.mask;
    EXPECT_EQ(token.u1ExchangeCert, (row.exchange & 4) ? 1 : 0) << std::hex << row.mask;
    if (!(row.mask & 0x3000)) {
      EXPECT_EQ(token.u4SignKeyBits != 0, (row.sign & kPair) == kPair) << std::hex << row.mask;
      EXPECT_EQ(token.u4ExchangeKeyBits != 0, (row.exchange & kPair) == kPair) << std::hex << row.mask;
    }
    // Without its public half a key has no public key to read.
    BlkAsymKeyTag record{};
    EXPECT_EQ(CosCntReadPubKey(kSlotId, index_, id, 2, &record) == 0, (row.sign & 1) != 0)
        << std::hex << row.mask;
  }
}

// After a token reset forgets every shared container record, the next use
// loads the container from the token: its id, information, key information,
// both public keys and both certificates, which the content cache then
// serves.
TEST_F(CntOnTokenTest, ForgottenContainerIsLoadedAgainFromTheToken) {
  Bytes signCert, exchCert;
  const u32 id = FullSm2("RELOAD", &signCert, &exchCert);
  const CntInfo before = Info(id);
  Key signKey = PublicKey(id, 2);
  CosResetSharedContainers(ctx_);
  EXPECT_EQ(ctx_->pState->astCnt[0].szName[0], '\0');

  const size_t sent = Commands();
  const CntInfo after = Info(id);
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
  std::vector<u8> ins;
  for (size_t i = sent; i < log.size(); ++i) ins.push_back(log[i].ins);
  // Open, information, key information, two public keys, two certificates.
  EXPECT_EQ(ins, (std::vector<u8>{0x42, 0x4A, 0x33, 0x88, 0x88, 0x4E, 0x4E}));
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(std::vector<u32>(after.sign, after.sign + 4), std::vector<u32>(before.sign, before.sign + 4));
  EXPECT_EQ(std::vector<u32>(after.exchange, after.exchange + 4),
            std::vector<u32>(before.exchange, before.exchange + 4));
  const size_t loaded = Commands();
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(id, 2).get(), signKey.get()), 1);
  u32 rv = 1;
  EXPECT_EQ(ReadCert(id, 2, &rv), signCert);
  EXPECT_EQ(ReadCert(id, 1, &rv), exchCert);
  EXPECT_EQ(Commands(), loaded);
}

// A container read again from the token whose information read fails in
// the device layer (a status packet, as a card reset in the middle of the
// command gives) answers the device layer's code, for the container's own
// operations and for a signature alike: the container is open, the token
// could not be read.
TEST_F(CntOnTokenTest, FailedInformationReadAnswersItsOwnCode) {
  constexpr u8 kStatusCode = 0x05;
  const struct {
    const char* name;
    u32 (*run)(u32 index, u32 id);
  } cases[] = {
      {"INFOFAIL", [](u32 index, u32 id) {
         u8 record[COS_CNT_INFO_SIZE] = {};
         return CosCntGetInfo(kSlotId, index, id, record);
       }},
      {"SIGNFAIL", [](u32 index, u32 id) {
         static const u8 digest[32] = {1};
         u8 signature[128] = {};
         u32 length = sizeof signature;
         return CosCntSignHash(kSlotId, index, id, 2, 0, digest, sizeof digest, 0, signature,
                               &length);
       }},
  };
  for (const auto& c : cases) {
    const u32 id = Create(c.name);
    ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u) << c.name;
    CosResetSharedContainers(ctx_);
    // The first read opens the container and fails at its information: the
    // record keeps the token's container id, so the next read starts there.
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6F00, 0x4A), 0);
    EXPECT_EQ(c.run(index_, id), 0xE0616F00u) << c.name;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kErrorStatus, kStatusCode, 1), 0);
    EXPECT_EQ(c.run(index_, id), KV_DEV_ERR_STATUS_BASE + kStatusCode) << c.name;
    const size_t sent = Commands();
    Info(id);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
    ASSERT_GT(log.size(), sent) << c.name;
    EXPECT_EQ(log[sent].ins, 0x4A) << c.name;
  }
}

TEST_F(CntOnTokenTest, PublicHalfDeletionWithoutPublicHalfSendsNothingButTellsTheChange) {
  const u32 id = Create("EXCHONLY");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 2, 256), 0u);
  const size_t sent = Commands();
  const u32 counter = Counter10();
  ASSERT_EQ(CosCntDelete(kSlotId, index_, id, 0x1002), 0u);
  EXPECT_EQ(Commands(), sent);
  EXPECT_EQ(Counter10(), counter + 1);
  EXPECT_EQ(Info(id).exchange[0], kPair);
}

TEST_F(CntOnTokenTest, ListingFindAndUnknownHandles) {
  const u32 a = Create("LISTA");
  const u32 b = Create("LISTB");
  u32 ids[4] = {};
  u32 count = 1;
  EXPECT_EQ(CosCntList(kSlotId, index_, ids, &count), 0xE060300Cu);
  EXPECT_EQ(ids[0], 0u);
  count = 0;
  ASSERT_EQ(CosCntList(kSlotId, index_, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  count = 4;
  ASSERT_EQ(CosCntList(kSlotId, index_, ids, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::vector<u32>(ids, ids + 2), (std::vector<u32>{a, b}));
  u32 found = 0;
  ASSERT_EQ(CosCntFind(kSlotId, index_, "LISTB", &found), 0u);
  EXPECT_EQ(found, b);
  EXPECT_EQ(CosCntFind(kSlotId, index_, "NOSUCH", &found), kTokenNotFound);
  EXPECT_EQ(CosCntFind(kSlotId, index_, std::string(65, 'N').c_str(), &found), kBadArgument);
  u8 info[COS_CNT_INFO_SIZE];
  EXPECT_EQ(CosCntGetInfo(kSlotId, index_, 0x8050, info), kNotOpen);
  u32 length = 0;
  EXPECT_EQ(CosCntListName(kSlotId, index_, nullptr, &length), 0xE0602000u);
  u32 pub = 0, pri = 0, cert = 0;
  ASSERT_EQ(CosObjectGetKeyPairId(kSlotId, 3, 0x12345, 2, &pub, &pri, &cert), 0u);
  EXPECT_EQ(pub, 0x20322345u);
  EXPECT_EQ(pri, 0x30322345u);
  EXPECT_EQ(cert, 0x10322345u);
}

// A container that left the token behind the driver's back (deleted by
// the command alone): the next listing drops its records and its cached
// certificates, and keeps the others'.
TEST_F(CntOnTokenTest, ListingDropsWhatTheTokenNoLongerHolds) {
  const u32 gone = FullSm2("LEFT");
  const u32 kept = FullSm2("STAYS");
  const u32 goneCntId = TokenCntId(gone), keptCntId = TokenCntId(kept);
  ASSERT_EQ(CosApduDeleteContainer(kSlotId, appId_, "LEFT", 4), 0u);
  u8 names[256];
  u32 length = sizeof names;
  ASSERT_EQ(CosCntListName(kSlotId, index_, names, &length), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(names), "STAYS");
  u32 certLength = 0;
  for (const u32 spec : {1u, 2u}) {
    EXPECT_EQ(CosCacheReadCert(ctx_, appId_, goneCntId, spec, nullptr, &certLength), kNotOpen);
    EXPECT_EQ(CosCacheReadCert(ctx_, appId_, keptCntId, spec, nullptr, &certLength), 0u);
  }
  u32 cntId = 0;
  EXPECT_EQ(CosGetCntId(kSlotId, index_, gone, &cntId), kNotOpen);
  EXPECT_EQ(CosGetCntId(kSlotId, index_, kept, &cntId), 0u);
  for (const BlkCosSharedCntTag& cnt : ctx_->pState->astCnt) EXPECT_STRNE(cnt.szName, "LEFT");
}

TEST_F(CntOnTokenTest, OpensslPairsImportedPlain) {
  const Bytes message = vtcos::Text("imported through the driver");
  // An RSA-2048 pair as the exchange key.
  const u32 rsaId = Create("PLAINRSA");
  Key rsa = vtcos::NewKey("RSA", 2048);
  auto record = std::make_unique<BlkAsymKeyTag>();
  record->u4AlgId = KV_ASYM_RSA;
  record->u4KeyLen = 256;
  record->key.rsa.u4ExpLen = 3;
  PutNumber(record->key.rsa.n, vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N, 256));
  PutNumber(record->key.rsa.e, vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_E, 3));
  PutNumber(record->key.rsa.d, vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_D, 256));
  u8* parts[] = {record->key.rsa.p, record->key.rsa.q, record->key.rsa.dp, record->key.rsa.dq, record->key.rsa.qinv};
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (int i = 0; i < 5; ++i) PutNumber(parts[i], vtcos::KeyNumber(rsa.get(), names[i], 128));
  EXPECT_EQ(CosCntImportPlainKey(kSlotId, index_, rsaId, 2, record.get(), 1), kBadArgument);
  EXPECT_EQ(CosCntImportPlainKey(kSlotId, index_, rsaId, 1, record.get(), 2), kBadArgument);
  record->key.rsa.u4ExpLen = 5;
  EXPECT_EQ(CosCntImportPlainKey(kSlotId, index_, rsaId, 1, record.get(), 1), kBadArgument);
  record->key.rsa.u4ExpLen = 3;
  ASSERT_EQ(CosCntImportPlainKey(kSlotId, index_, rsaId, 1, record.get(), 1), 0u);
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(rsaId, 1).get(), rsa.get()), 1);
  const CntInfo info = Info(rsaId);
  EXPECT_EQ(info.exchange[0], kPair);
  EXPECT_EQ(info.exchange[1], 0u);
  EXPECT_EQ(info.exchange[2], 2048u);
  EXPECT_TRUE(ExchangeKeySigns(rsaId, rsa.get(), message));

  // An SM2 private value with its public key.
  const u32 smId = Create("PLAINSM2");
  Key sm2 = vtcos::NewKey("SM2");
  auto smRecord = Sm2Record(sm2.get(), true);
  ASSERT_EQ(CosCntImportPlainKey(kSlotId, index_, smId, 1, smRecord.get(), 1), 0u);
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(smId, 1).get(), sm2.get()), 1);
  EXPECT_EQ(Info(smId).exchange[1], 1u);
  EXPECT_TRUE(ExchangeKeySigns(smId, sm2.get(), message));
  // An RSA key now would mix the families of the container.
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, smId, 2, 2, 256), 0u);
  EXPECT_EQ(CosCntImportPlainKey(kSlotId, index_, smId, 1, record.get(), 1), kFamily);
}

TEST_F(CntOnTokenTest, OpensslPairsImportedAsEnvelopes) {
  const Bytes message = vtcos::Text("enveloped through the driver");
  // RSA: the session key wrapped under the container's RSA signature key,
  // the pair enciphered with SM4-CBC (code 8 with the CBC bit); the public
  // key is read back from the token.
  const u32 rsaId = Create("ENVRSA");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, rsaId, 2, 1, 2048), 0u);
  Key unwrapRsa = PublicKey(rsaId, 2);
  const Bytes session = vtcos::Pattern(16, 0x3C);
  const Bytes wrapped = vtcos::RsaEncrypt(unwrapRsa.get(), session);
  Key rsa = vtcos::NewKey("RSA", 2048);
  const Bytes enciphered = vtcos::Encipher(EVP_sm4_cbc(), session, vtcos::RsaPrivateDer(rsa.get()), true);
  BlkEnvKeyParamTag param{};
  param.u4Selector = 0x80000008u;
  param.u4KeyKind = 1;
  param.pWrappedKey = wrapped.data();
  param.u4WrappedKeyLen = static_cast<u32>(wrapped.size());
  param.pEncryptedKey = enciphered.data();
  param.u4EncryptedKeyLen = static_cast<u32>(enciphered.size());
  BlkEnvKeyParamTag bad = param;
  bad.u4Selector = 9;
  EXPECT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, rsaId, 1, 2, &bad, nullptr), kBadArgument);
  bad = param;
  bad.u4KeyKind = 3;
  EXPECT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, rsaId, 1, 2, &bad, nullptr), kBadArgument);
  ASSERT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, rsaId, 1, 2, &param, nullptr), 0u);
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(rsaId, 1).get(), rsa.get()), 1);
  EXPECT_EQ(Info(rsaId).exchange[0], kPair);
  EXPECT_TRUE(ExchangeKeySigns(rsaId, rsa.get(), message));

  // Into the signature key (the extended import), unwrapped under the
  // exchange key: the token's own public key afterwards is the pair's.
  const u32 signId = Create("ENVRSASIGN");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, signId, 1, 1, 2048), 0u);
  Key unwrapExchange = PublicKey(signId, 1);
  const Bytes wrappedForExchange = vtcos::RsaEncrypt(unwrapExchange.get(), session);
  BlkEnvKeyParamTag toSign = param;
  toSign.pWrappedKey = wrappedForExchange.data();
  toSign.u4WrappedKeyLen = static_cast<u32>(wrappedForExchange.size());
  ASSERT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, signId, 2, 1, &toSign, nullptr), 0u);
  BlkAsymKeyTag rsaToken{};
  ASSERT_EQ(CosApduExportPublicKey(kSlotId, appId_, TokenCntId(signId), 2, &rsaToken), 0u);
  EXPECT_EQ(EVP_PKEY_eq(KeyOfRecord(rsaToken).get(), rsa.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(PublicKey(signId, 2).get(), rsa.get()), 1);
  EXPECT_EQ(Info(signId).sign[0], kPair);

  // SM2 with envelope codes 1 (three-key 3DES) and 2 (two-key 3DES): the
  // token opens each only under the algorithm its code names.
  struct Code {
    u32 code;
    const EVP_CIPHER* cipher;
    size_t keyLen;
  };
  const Code codes[] = {{1, EVP_des_ede3_ecb(), 24}, {2, EVP_des_ede_ecb(), 16}};
  for (const Code& c : codes) {
    const std::string name = "ENVSM2" + std::to_string(c.code);
    const u32 id = Create(name.c_str());
    ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
    Key unwrap = PublicKey(id, 2);
    const Bytes key = vtcos::Pattern(c.keyLen, static_cast<u8>(0x50 + c.code));
    Key made = vtcos::NewKey("SM2");
    const Bytes d = vtcos::KeyNumber(made.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    const Bytes encPrivate = vtcos::Encipher(c.cipher, key, d, false);
    const Bytes wrappedKey = vtcos::Sm2EncryptRaw(unwrap.get(), key);
    ASSERT_FALSE(wrappedKey.empty());
    BlkEnvKeyParamTag sm2{};
    sm2.u4Selector = c.code;
    sm2.u4KeyKind = 128;
    sm2.pWrappedKey = wrappedKey.data();
    sm2.u4WrappedKeyLen = static_cast<u32>(wrappedKey.size());
    sm2.pEncryptedKey = encPrivate.data();
    sm2.u4EncryptedKeyLen = static_cast<u32>(encPrivate.size());
    auto pub = Sm2Record(made.get(), false);
    EXPECT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, id, 1, 2, &sm2, nullptr), kBadArgument);
    // An envelope that names the other algorithm does not open.
    BlkEnvKeyParamTag other = sm2;
    other.u4Selector = c.code == 1 ? 2 : 1;
    EXPECT_NE(CosCntEnvImportAsymKey2(kSlotId, index_, id, 1, 2, &other, pub.get()), 0u);
    ASSERT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, id, 1, 2, &sm2, pub.get()), 0u) << c.code;
    EXPECT_EQ(EVP_PKEY_eq(PublicKey(id, 1).get(), made.get()), 1);
    EXPECT_EQ(Info(id).exchange[1], 1u);
    EXPECT_TRUE(ExchangeKeySigns(id, made.get(), message)) << c.code;
  }

  // An SM2 envelope into the signature key (the extended import), unwrapped
  // under the exchange key.
  const u32 sm2Sign = Create("ENVSM2SIGN");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, sm2Sign, 1, 2, 256), 0u);
  Key exchange = PublicKey(sm2Sign, 1);
  const Bytes key = vtcos::Pattern(16, 0x77);
  Key made = vtcos::NewKey("SM2");
  const Bytes encPrivate =
      vtcos::Encipher(EVP_sm4_ecb(), key, vtcos::KeyNumber(made.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32), false);
  const Bytes wrappedKey = vtcos::Sm2EncryptRaw(exchange.get(), key);
  BlkEnvKeyParamTag sm2{8, 128, wrappedKey.data(), static_cast<u32>(wrappedKey.size()), encPrivate.data(),
                        static_cast<u32>(encPrivate.size())};
  auto pub = Sm2Record(made.get(), false);
  ASSERT_EQ(CosCntEnvImportAsymKey2(kSlotId, index_, sm2Sign, 2, 1, &sm2, pub.get()), 0u);
  BlkAsymKeyTag token{};
  ASSERT_EQ(CosApduExportPublicKey(kSlotId, appId_, TokenCntId(sm2Sign), 2, &token), 0u);
  EXPECT_EQ(EVP_PKEY_eq(KeyOfRecord(token).get(), made.get()), 1);
  EXPECT_EQ(Info(sm2Sign).sign[1], 1u);
}

}  // namespace
