// Container records over the scripted token: look-up by name and handle id,
// the pseudo container, opening on the token only for containers the shared
// state does not know, synchronisation with a container listing, and the
// public-key references of elliptic-curve keys; and the container operations
// commands where their bytes matter: the token codes an SM2 envelope carries,
// the deletion rows a mask selects, and the family rule before any command.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "CosContextFixture.h"
#include "CosFunList.h"
#include "CosPacked.h"
#include "CosServices.h"
#include "SlotServices.h"

using namespace costest;

namespace {

constexpr u32 kAppIndex = 1;
constexpr u32 kAppId = 0x0102;

class CntRecordsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    OpenApp(kAppIndex, "APP", kAppId);
    app_ = &state_->astApp[0];
    ASSERT_EQ(CosCreateContextLists(ctx_), 0u);
  }
  void TearDown() override {
    for (KvList** list : {&ctx_->pPubKeyRefs, &ctx_->pSessionKeys, &ctx_->pOpenFiles}) {
      KvListDestroy(*list);
      *list = nullptr;
    }
    ContextTest::TearDown();
  }
  BlkCosSharedCntTag& Known(u32 i, const char* name, u32 cntId) {
    BlkCosSharedCntTag& cnt = state_->astCnt[i];
    cnt.u4AppId = kAppId;
    cnt.u4CntId = cntId;
    std::strcpy(cnt.szName, name);
    return cnt;
  }
  BlkCosSharedAppTag* app_ = nullptr;
};

TEST_F(CntRecordsTest, UnknownContainersAreOpenedOnTheTokenOnce) {
  BlkCosCntRecordTag* cnt = nullptr;
  BlkCosSharedCntTag* shared = nullptr;
  Queue(Ok(Hex("00 07")));
  ASSERT_EQ(CosCntLookupOrLoad(ctx_, app_, "C1", &cnt, &shared), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 42 00 00 00 00 04 01 02 43 31"));
  EXPECT_EQ(cnt->u4Id, 0x8000u);
  EXPECT_STREQ(cnt->szAppName, "APP");
  EXPECT_EQ(V(shared->u4CntId), 7u);
  EXPECT_EQ(V(shared->u4AppId), kAppId);
  EXPECT_EQ(V(shared->u4Flags), 0u);
  EXPECT_EQ(CosFindCntById(ctx_, "APP", 0x8000), cnt);
  EXPECT_EQ(CosFindCntById(ctx_, "APQ", 0x8000), nullptr);
  EXPECT_EQ(CosFindCntByName(ctx_, "APP", "C1"), cnt);

  BlkCosCntRecordTag* again = nullptr;
  BlkCosSharedCntTag* sharedAgain = nullptr;
  ASSERT_EQ(CosCntLookupOrLoad(ctx_, app_, "C1", &again, &sharedAgain), 0u);
  EXPECT_EQ(again, cnt);
  EXPECT_EQ(sharedAgain, shared);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CntRecordsTest, ContainersOfAnotherProcessAreJoinedWithoutTheToken) {
  BlkCosSharedCntTag& known = Known(5, "C2", 9);
  BlkCosSharedCntTag* shared = nullptr;
  BlkCosCntRecordTag* cnt = CosCntOpenRecord(ctx_, app_, "C2", &shared);
  ASSERT_NE(cnt, nullptr);
  EXPECT_EQ(shared, &known);
  EXPECT_STREQ(cnt->szName, "C2");
  EXPECT_EQ(CosCntOpenRecord(ctx_, app_, "NONE", &shared), nullptr);
  EXPECT_EQ(shared, nullptr);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CntRecordsTest, TokenFailureReleasesTheTakenRecords) {
  BlkCosCntRecordTag* cnt = nullptr;
  BlkCosSharedCntTag* shared = nullptr;
  Queue(Sw(0x6A94));
  EXPECT_EQ(CosCntLookupOrLoad(ctx_, app_, "C1", &cnt, &shared), 0xE0616A94u);
  for (const BlkCosCntRecordTag& c : ctx_->astCnt) EXPECT_EQ(c.szName[0], '\0');
  for (const BlkCosSharedCntTag& c : state_->astCnt) EXPECT_EQ(c.szName[0], '\0');
  for (u32 i = 0; i < COS_CNT_RECORDS; ++i) std::strcpy(ctx_->astCnt[i].szName, "full");
  EXPECT_EQ(CosCntLookupOrLoad(ctx_, app_, "C1", &cnt, &shared), 0xE0603108u);
  EXPECT_TRUE(Sent().size() == 1u);
}

TEST_F(CntRecordsTest, PseudoContainerIsZeroedOnEveryRequest) {
  BlkCosCntRecordTag* pseudo = CosFindCntById(ctx_, "APP", 0xFFFF);
  ASSERT_NE(pseudo, nullptr);
  std::strcpy(pseudo->szName, "dirty");
  pseudo = CosFindCntById(ctx_, "APP", 0xFFFF);
  EXPECT_EQ(pseudo->szName[0], '\0');
  EXPECT_EQ(pseudo->u4Id, 0xFFFFu);
}

TEST_F(CntRecordsTest, ListingWithoutAContainerDropsItsRecordsAndReferences) {
  Known(0, "KEEP", 1);
  Known(1, "GONE", 2);
  BlkCosSharedCntTag& otherApp = Known(2, "GONE", 3);
  otherApp.u4AppId = 0x0999;
  BlkCosSharedCntTag* shared = nullptr;
  BlkCosCntRecordTag* keep = CosCntOpenRecord(ctx_, app_, "KEEP", &shared);
  BlkCosCntRecordTag* gone = CosCntOpenRecord(ctx_, app_, "GONE", &shared);
  ASSERT_NE(gone, nullptr);
  BlkCosPubKeyRefTag ref{kAppIndex, gone->u4Id, 2, {}};
  KvListPushBack(ctx_->pPubKeyRefs, &ref);
  BlkCosSessionKeyTag key{};
  key.u4CntId = gone->u4Id;
  key.u4AppIndex = kAppIndex;
  KvListPushBack(ctx_->pSessionKeys, &key);
  const char names[] = "KEEP\0OTHER\0\0";
  ASSERT_EQ(CosSyncCntList(ctx_, kAppIndex, app_, names, sizeof names), 0u);
  EXPECT_STREQ(keep->szName, "KEEP");
  EXPECT_EQ(gone->szName[0], '\0');
  EXPECT_STREQ(state_->astCnt[0].szName, "KEEP");
  EXPECT_EQ(state_->astCnt[1].szName[0], '\0');
  EXPECT_STREQ(state_->astCnt[2].szName, "GONE");  // another application's
  EXPECT_EQ(ctx_->pPubKeyRefs->count, 0u);
  EXPECT_EQ(ctx_->pSessionKeys->count, 0u);
  // A listing whose length ends inside a name is read only as far as given.
  ASSERT_EQ(CosSyncCntList(ctx_, kAppIndex, app_, "KEEP", 3), 0u);
  EXPECT_EQ(state_->astCnt[0].szName[0], '\0');
}

// A container that comes and goes beside one that stays, its record freed by
// a listing without it or by its application's close (which frees the one
// that stays too): no handle id that a make gave names a record again
// while the other records and their make counts last, none is
// the pseudo container's, an id freed finds nothing, and a container that
// stays on through listings keeps its id.
TEST_F(CntRecordsTest, HandleOfAContainerGoneNamesNoContainerMadeLater) {
  for (const bool byListing : {true, false}) {
    SCOPED_TRACE(byListing ? "freed by a listing" : "freed by the application's close");
    for (BlkCosCntRecordTag& cnt : ctx_->astCnt) std::memset(&cnt, 0, sizeof cnt);
    ctx_->u1CntNext = 0;
    Known(0, "KEEP", 1);
    std::vector<bool> seen(0x10000, false);
    u32 makes = 0;
    // The record of a container, made when this process has none; its id
    // is new.
    const auto open = [&](const char* name) -> const BlkCosCntRecordTag* {
      const bool made = CosFindCntByName(ctx_, "APP", name) == nullptr;
      BlkCosSharedCntTag* shared = nullptr;
      const BlkCosCntRecordTag* cnt = CosCntOpenRecord(ctx_, app_, name, &shared);
      if (cnt == nullptr || !made) return cnt;
      ++makes;
      EXPECT_FALSE(seen[cnt->u4Id]) << std::hex << cnt->u4Id << " again after " << std::dec
                                    << makes << " makes";
      EXPECT_NE(cnt->u4Id, COS_PSEUDO_ID);
      seen[cnt->u4Id] = true;
      return cnt;
    };
    const BlkCosCntRecordTag* keep = open("KEEP");
    ASSERT_NE(keep, nullptr);
    const u32 kept = keep->u4Id;
    while (makes + 2 <= (COS_CNT_RECORDS - 1) * COS_CNT_MAKES && !HasFailure()) {
      Known(1, "GONE", 2);
      const BlkCosCntRecordTag* gone = open("GONE");
      ASSERT_NE(gone, nullptr);
      const u32 id = gone->u4Id;
      if (byListing) {
        const char names[] = "KEEP\0\0";
        ASSERT_EQ(CosSyncCntList(ctx_, kAppIndex, app_, names, sizeof names), 0u);
      } else {
        CosDropAppLists(ctx_, &ctx_->astApp[kAppIndex]);
      }
      EXPECT_EQ(CosFindCntById(ctx_, "APP", id), nullptr);
      keep = open("KEEP");
      ASSERT_NE(keep, nullptr);
    }
    EXPECT_EQ(keep->u4Id == kept, byListing);
    EXPECT_EQ(CosFindCntById(ctx_, "APP", keep->u4Id), keep);
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(CntRecordsTest, PublicKeyReferenceOfAnEllipticCurveKeyIsKeptOnce) {
  BlkCosSharedCntTag& cnt = Known(0, "C1", 1);
  auto key = std::make_unique<BlkAsymKeyTag>();
  EXPECT_EQ(CosGetPubKeyRef(ctx_, kAppIndex, 0x8000, &cnt, 2, key.get()), 0xE060310Au);
  EXPECT_EQ(CosGetPubKeyRef(ctx_, kAppIndex, 0x8000, &cnt, 3, key.get()), 0xE0603004u);
  cnt.stSignBlock.u1KeyPresent = 1;
  cnt.stSignKey.u4AlgId = 2;
  cnt.stSignKey.u4KeyLen = 32;
  std::memset(cnt.stSignKey.key.ec.au1X, 0x11, 32);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CosGetPubKeyRef(ctx_, kAppIndex, 0x8000, &cnt, 2, key.get()), 0u);
    EXPECT_EQ(key->u4AlgId, 2u);
    EXPECT_EQ(key->key.sm2.x[31], 0x11);
  }
  EXPECT_EQ(ctx_->pPubKeyRefs->count, 1u);
}

}  // namespace

namespace {

// A container this process knows, with an SM2 signature pair in the mirror.
class CntOperationsTest : public CntRecordsTest {
 protected:
  void SetUp() override {
    CntRecordsTest::SetUp();
    BlkCosSharedCntTag& cnt = Known(0, "C1", 7);
    cnt.u4Flags = COS_CNT_FLAG_INFO | COS_CNT_FLAG_SIGN_KEY;
    cnt.stSignBlock.u1KeyPresent = 1;
    cnt.stSignBlock.u1PrivatePresent = 1;
    cnt.stSignBlock.u1EllipticCurve = 1;
    cnt.stSignBlock.u2KeyLen = 32;
    BlkCosSharedCntTag* shared = nullptr;
    BlkCosCntRecordTag* record = CosCntOpenRecord(ctx_, app_, "C1", &shared);
    ASSERT_NE(record, nullptr);
    handle_ = record->u4Id;
    cnt_ = shared;
    // The token information of a token whose version byte is 1.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    state_->stInfo.u4HardwareMajor = 1;
  }
  static bool Carries(const costest::Bytes& command, const costest::Bytes& part) {
    return std::search(command.begin(), command.end(), part.begin(), part.end()) != command.end();
  }
  u32 handle_ = 0;
  BlkCosSharedCntTag* cnt_ = nullptr;
};

TEST_F(CntOperationsTest, Sm2EnvelopeCarriesTheTokenCodeOfItsAlgorithm) {
  struct Case {
    u32 selector;
    u32 keySpec;
    const char* code;
  };
  // Codes 1 and 2 are three-key and two-key 3DES, 8 SM4; the mode bit is
  // not used for SM2.
  const Case cases[] = {{1, 1, "80 00 04 01"}, {2, 1, "80 00 02 01"}, {0x80000008u, 1, "00 00 04 01"},
                        {1, 2, "80 00 04 01"}, {2, 2, "80 00 02 01"}};
  const costest::Bytes wrapped(96 + 16, 0x5A), enciphered(32, 0xA5);
  for (const Case& c : cases) {
    Token().sent.clear();
    // Each change makes the token information stale; it is kept here.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    BlkEnvKeyParamTag param{c.selector, 128, wrapped.data(), static_cast<u32>(wrapped.size()),
                            enciphered.data(), static_cast<u32>(enciphered.size())};
    auto pub = std::make_unique<BlkAsymKeyTag>();
    pub->u4AlgId = 2;
    pub->u4KeyLen = 32;
    std::memset(pub->key.sm2.x, 0x31, 32);
    Queue(Ok());
    ASSERT_EQ(CosCntEnvImportAsymKey2(kSlot, kAppIndex, handle_, c.keySpec, 1, &param, pub.get()), 0u)
        << c.selector;
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].mode, kChannel);
    EXPECT_TRUE(Carries(Sent()[0].command, Hex(c.code))) << Spaced(Sent()[0].command);
    EXPECT_EQ(Sent()[0].command[1], c.keySpec == 1 ? 0x72 : 0x33);
  }
  // An RSA envelope into this SM2 container mixes the families: refused
  // before any command, as is an SM2 envelope without its public key.
  Token().sent.clear();
  BlkEnvKeyParamTag rsa{1, 1, wrapped.data(), 128, enciphered.data(), 32};
  EXPECT_EQ(CosCntEnvImportAsymKey2(kSlot, kAppIndex, handle_, 1, 2, &rsa, nullptr), 0xE060310Du);
  BlkEnvKeyParamTag sm2{1, 128, wrapped.data(), 112, enciphered.data(), 32};
  EXPECT_EQ(CosCntEnvImportAsymKey2(kSlot, kAppIndex, handle_, 1, 2, &sm2, nullptr), 0xE0603004u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CntOperationsTest, DeletionRowsOfTheSignatureKey) {
  // 0x32: the certificate, its certificate object, then the pair.
  cnt_->stSignBlock.u1CertPresent = 1;
  cnt_->stSignBlock.u4CertLen = 500;
  cnt_->stSignBlock.u4CertObjectLen = 600;
  cnt_->u4Flags |= COS_CNT_FLAG_SIGN_CERT;
  const u32 before = state_->au4Counter[COS_COUNTER_10];
  for (int i = 0; i < 3; ++i) Queue(Ok());
  ASSERT_EQ(CosCntDelete(kSlot, kAppIndex, handle_, 0x32), 0u);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].command[5], 0xEC);  // certificate
  EXPECT_EQ(Sent()[1].command[5], 0xE9);  // certificate object
  EXPECT_EQ(Sent()[2].command[5], 0xEB);  // key pair
  EXPECT_EQ(V(cnt_->u4Flags), COS_CNT_FLAG_INFO);
  EXPECT_EQ(cnt_->stSignBlock.u1CertPresent, 0);
  EXPECT_EQ(V(cnt_->stSignBlock.u4CertLen), 0u);
  EXPECT_EQ(V(cnt_->stSignBlock.u4CertObjectLen), 0u);
  EXPECT_EQ(V(cnt_->stSignBlock.u2KeyLen), 0u);
  EXPECT_EQ(state_->au4Counter[COS_COUNTER_10], before + 1);

  // 0x1002 without the public half: no command, the change still told.
  Token().sent.clear();
  ASSERT_EQ(CosCntDelete(kSlot, kAppIndex, handle_, 0x1002), 0u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(state_->au4Counter[COS_COUNTER_10], before + 2);

  // A failing row stops the deletion with the rows before it done.
  cnt_->stSignBlock.u1CertPresent = 1;
  cnt_->stSignBlock.u4CertObjectLen = 600;
  Queue(Ok());
  Queue(Sw(0x6982));
  EXPECT_EQ(CosCntDelete(kSlot, kAppIndex, handle_, 0x12), 0xE0616982u);
  EXPECT_EQ(cnt_->stSignBlock.u1CertPresent, 0);
  EXPECT_EQ(V(cnt_->stSignBlock.u4CertObjectLen), 600u);
  EXPECT_EQ(state_->au4Counter[COS_COUNTER_10], before + 3);
}

TEST_F(CntOperationsTest, InformationOfAnUnknownFamilyKeepsTheCallersBits) {
  cnt_->stExchBlock.u1EllipticCurve = 255;
  cnt_->stExchBlock.u1CertPresent = 1;
  cnt_->stExchBlock.u2KeyLen = 128;
  BlkCosCntGetInfoTag info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(CosCntGetInfo(kSlot, kAppIndex, handle_, &info), 0u);
  EXPECT_STREQ(info.szName, "C1");
  EXPECT_EQ(info.u4NameLen, 2u);
  EXPECT_EQ(info.au4SignKey[0], 3u);
  EXPECT_EQ(info.au4SignKey[2], 256u);
  EXPECT_EQ(info.au4ExchangeKey[0], 4u);
  EXPECT_EQ(info.au4ExchangeKey[1], 255u);
  EXPECT_EQ(info.au4ExchangeKey[2], 0xEEEEEEEEu);
  // An RSA exchange key beside the SM2 signature key: refused before any
  // command.
  Token().sent.clear();
  EXPECT_EQ(CosCntGenKey(kSlot, kAppIndex, handle_, 1, 1, 1024), 0xE060310Du);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
