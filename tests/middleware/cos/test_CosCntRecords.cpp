// Container records over the scripted token: look-up by name and handle id,
// the pseudo container, opening on the token only for containers the shared
// state does not know, synchronisation with a container listing, and the
// public-key references of elliptic-curve keys.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "CosPacked.h"
#include "CosContextFixture.h"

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
