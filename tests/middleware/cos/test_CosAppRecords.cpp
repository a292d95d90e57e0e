// Application records over the scripted token: opening and closing counted
// per process and over all processes, the reload mark counted once, the
// device level, the cached PIN state, names in shared memory that lack
// their terminator, and shares given back without the slot's lock.
#include <cstring>

#include "CosPacked.h"
#include "CosContextFixture.h"

using namespace costest;

namespace {

const Bytes kOpenApp = Hex("80 26 00 00 00 00 03 41 50 50");
const Bytes kOpenAnswer = Hex("00 00 00 01 AA BB 00 05 01 02 01 07");
const Bytes kCloseApp = Hex("80 28 00 00 00 00 02 01 02");

class AppRecordsTest : public ContextTest {
 protected:
  u32 Open(const char* name, BlkCosAppRecordTag** ppApp = nullptr,
           BlkCosSharedAppTag** ppShared = nullptr) {
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    const u32 rv = CosAppOpenRecord(ctx_, name, &app, &shared);
    if (ppApp) *ppApp = app;
    if (ppShared) *ppShared = shared;
    return rv;
  }
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const Exchange& e : Sent()) out.push_back(e.command);
    return out;
  }
};

TEST_F(AppRecordsTest, FirstOpeningReadsTheTokenAndLaterOnesCountInTheProcess) {
  Queue(Ok(kOpenAnswer));
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(Open("APP", &app, &shared), 0u);
  EXPECT_EQ(Commands(), std::vector<Bytes>{kOpenApp});
  EXPECT_EQ(V(shared->u4AppId), 0x0102u);
  EXPECT_STREQ(shared->szName, "APP");
  EXPECT_EQ(V(shared->u4OpenCount), 1u);
  EXPECT_EQ(V(shared->u4Flags), 0u);
  EXPECT_EQ(Bytes(shared->au1OpenInfo, shared->au1OpenInfo + 8), Hex("01 00 00 00 AA BB 05 00"));
  EXPECT_EQ(shared->au1OpenInfoEx[0], 1u);  // long-name word: the answer had 12 bytes
  EXPECT_EQ(app->u4OpenCount, 1u);
  EXPECT_EQ(app->u4Index, 1u);

  ASSERT_EQ(Open("APP", &app, &shared), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(app->u4OpenCount, 2u);
  EXPECT_EQ(V(shared->u4OpenCount), 1u);

  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 0, 0), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  Queue(Ok());
  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 0, 0), 0u);
  EXPECT_EQ(Commands().back(), kCloseApp);
  EXPECT_EQ(ctx_->astApp[1].szName[0], '\0');
  EXPECT_EQ(state_->astApp[0].szName[0], '\0');
}

// A reopening that reads the application again (after a token reset marked
// it) counts once; counted twice, the token would never see it closed. The
// cached PINs stay through the reset and the reading.
TEST_F(AppRecordsTest, ReopeningWithReloadCountsOnce) {
  Queue(Ok(kOpenAnswer));
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(Open("APP", &app, &shared), 0u);
  std::memset(shared->au1PinCache1, 0xAA, COS_PIN_CACHE_SIZE);
  CosResetSharedApps(ctx_);
  Queue(Ok(kOpenAnswer));
  ASSERT_EQ(Open("APP", &app, &shared), 0u);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{kOpenApp, kOpenApp}));
  EXPECT_EQ(shared->au1PinCache1[0], 0xAAu);
  EXPECT_EQ(shared->au1PinCache1[COS_PIN_CACHE_SIZE - 1], 0xAAu);
  EXPECT_EQ(app->u4OpenCount, 2u);
  EXPECT_EQ(V(shared->u4OpenCount), 1u);
  EXPECT_EQ(V(shared->u4Flags), 0u);
  ASSERT_EQ(CosAppCloseRecord(ctx_, app->u4Index, 0, 0), 0u);
  Queue(Ok());
  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 0, 0), 0u);
  EXPECT_EQ(Commands().back(), kCloseApp);
}

TEST_F(AppRecordsTest, LookupWithReloadReadsAgainWithoutCounting) {
  OpenApp(1, "APP", 0x0102);
  state_->astApp[0].u4OpenCount = 2;  // a second process holds it too
  state_->astApp[0].u4Flags = COS_APP_FLAG_RELOAD;
  Queue(Ok(kOpenAnswer));
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(CosGetAppShared(ctx_, 1, &shared), 0u);
  EXPECT_EQ(Commands(), std::vector<Bytes>{kOpenApp});
  EXPECT_EQ(V(shared->u4OpenCount), 2u);
  EXPECT_EQ(V(shared->u4Flags), 0u);
  // Without the mark, nothing is sent.
  ASSERT_EQ(CosGetAppShared(ctx_, 1, &shared), 0u);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(AppRecordsTest, AnotherProcessesApplicationIsJoinedWithoutTheToken) {
  // The shared state knows APP, opened by another process.
  std::strcpy(state_->astApp[5].szName, "APP");
  state_->astApp[5].u4AppId = 0x0102;
  state_->astApp[5].u4OpenCount = 1;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(Open("APP", &app, &shared), 0u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(shared, &state_->astApp[5]);
  EXPECT_EQ(V(shared->u4OpenCount), 2u);
  EXPECT_EQ(app->u4OpenCount, 1u);
  // Not the last holder: closing sends nothing.
  ASSERT_EQ(CosAppCloseRecord(ctx_, app->u4Index, 0, 0), 0u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(V(state_->astApp[5].u4OpenCount), 1u);
  EXPECT_STREQ(state_->astApp[5].szName, "APP");
}

// A forked child's inherited record counts only once adopted or used: before
// that its end gives no share back, so the application that another process
// holds (here the shared count of 1 is that process's) stays open.
TEST_F(AppRecordsTest, InheritedRecordGivesBackOnlyTheShareItCounted) {
  OpenApp(1, "APP", 0x0102);
  CosAppRecordsInherit(ctx_);
  CosAppRecordsGiveBack(ctx_);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(ctx_->astApp[1].szName[0], '\0');
  EXPECT_STREQ(state_->astApp[0].szName, "APP");
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 1u);

  // Its next use counts it in, and its end then gives that share back.
  OpenApp(1, "APP", 0x0102);
  CosAppRecordsInherit(ctx_);
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(CosGetAppShared(ctx_, 1, &shared), 0u);
  EXPECT_EQ(V(shared->u4OpenCount), 2u);
  CosAppRecordsGiveBack(ctx_);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 1u);
}

// A record that a thread of the parent was opening at the fork (named, its
// count not yet raised; a closing leaves the same between its two steps)
// holds no share of the child's: the child's opening counts one in, and its
// closing gives back that one, leaving the parent's.
TEST_F(AppRecordsTest, RecordNamedButNotCountedAtTheForkCountsInAtTheChildsOpening) {
  OpenApp(1, "APP", 0x0102);
  ctx_->astApp[1].u4OpenCount = 0;
  CosAppRecordsInherit(ctx_);
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(Open("APP", nullptr, &shared), 0u);
  EXPECT_EQ(V(shared->u4OpenCount), 2u);
  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 0, 0), 0u);
  EXPECT_TRUE(Sent().empty()) << "the child's closing closed its parent's application";
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 1u);
}

TEST_F(AppRecordsTest, AdoptionCountsTheInheritedRecordsOnce) {
  OpenApp(1, "APP", 0x0102);
  CosAppRecordsInherit(ctx_);
  CosAppRecordsAdopt(ctx_);
  CosAppRecordsAdopt(ctx_);
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 2u);
  BlkCosSharedAppTag* shared = nullptr;
  ASSERT_EQ(CosGetAppShared(ctx_, 1, &shared), 0u);
  EXPECT_EQ(V(shared->u4OpenCount), 2u);
  // The other holder's end leaves the child's share; the child's is the last.
  state_->astApp[0].u4OpenCount = 1;
  Queue(Ok());
  CosAppRecordsGiveBack(ctx_);
  EXPECT_EQ(Commands(), std::vector<Bytes>{kCloseApp});
  EXPECT_EQ(state_->astApp[0].szName[0], '\0');
}

// An end that cannot have the slot's lock empties the records and leaves
// every shared count as it is, a share the child counted included.
TEST_F(AppRecordsTest, ForgottenRecordsTouchNothingShared) {
  OpenApp(1, "APP", 0x0102);
  CosAppRecordsInherit(ctx_);
  EXPECT_EQ(CosAppRecordsCounted(ctx_), 0u);
  CosAppRecordsAdopt(ctx_);
  EXPECT_EQ(CosAppRecordsCounted(ctx_), 1u);
  CosAppRecordsForget(ctx_);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(ctx_->astApp[1].szName[0], '\0');
  EXPECT_EQ(CosAppRecordsCounted(ctx_), 0u);
  EXPECT_STREQ(state_->astApp[0].szName, "APP");
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 2u);
}

TEST_F(AppRecordsTest, ClosingAGoneDeviceSendsNothing) {
  Queue(Ok(kOpenAnswer));
  ASSERT_EQ(Open("APP"), 0u);
  ASSERT_EQ(Open("APP"), 0u);
  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 1, 0), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(ctx_->astApp[1].szName[0], '\0');
  EXPECT_EQ(state_->astApp[0].szName[0], '\0');
}

TEST_F(AppRecordsTest, FailedLoadLeavesNoRecordBehind) {
  Queue(Sw(0x6A88));
  EXPECT_EQ(Open("APP"), 0xE0616A88u);
  for (const BlkCosAppRecordTag& app : ctx_->astApp) EXPECT_EQ(app.szName[0], '\0');
  for (const BlkCosSharedAppTag& shared : state_->astApp) EXPECT_EQ(shared.szName[0], '\0');
}

TEST_F(AppRecordsTest, IndexesAndFullTables) {
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CosFindApplication(ctx_, 255, 1, &app, &shared), 0u);
    EXPECT_EQ(app->u4OpenCount, 0xFFFFFFFFu);
    EXPECT_EQ(V(shared->u4AppId), 0xFFFFu);
    EXPECT_EQ(V(shared->u4OpenCount), 0xFFFFFFFFu);
    app->u4OpenCount = 3;
  }
  EXPECT_EQ(CosFindApplication(ctx_, 256, 0, &app, &shared), 0xE0603005u);
  EXPECT_EQ(CosFindApplication(ctx_, 4, 0, &app, &shared), 0xE0603107u);
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i)
    std::snprintf(state_->astApp[i].szName, sizeof state_->astApp[i].szName, "A%u", i);
  EXPECT_EQ(Open("NEW"), 0xE0603108u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Open(""), 0xE0603004u);
  EXPECT_EQ(Open(std::string(33, 'n').c_str()), 0xE0603004u);
}

TEST_F(AppRecordsTest, NamesWithoutTerminatorNeverMatch) {
  // Another process filled a name field to its end (ASan watches the reads).
  std::memset(state_->astApp[0].szName, 'A', sizeof state_->astApp[0].szName);
  std::memset(state_->astApp[1].szName, 'A', 32);
  EXPECT_EQ(CosFindSharedApp(ctx_, std::string(33, 'A').c_str()), nullptr);
  EXPECT_EQ(CosFindSharedApp(ctx_, std::string(32, 'A').c_str()), &state_->astApp[1]);
  std::memset(ctx_->astApp[3].szName, 'A', sizeof ctx_->astApp[3].szName);
  EXPECT_EQ(CosFindAppRecord(ctx_, std::string(32, 'A').c_str(), nullptr), nullptr);
}

TEST_F(AppRecordsTest, UserPinStateIsCachedUntilAPinChange) {
  OpenApp(1, "APP", 0x0102);
  BlkCosSharedAppTag* shared = &state_->astApp[0];
  Queue(Ok(Hex("0A 07 01")));
  u32 tries = 0, limit = 0, initial = 0;
  ASSERT_EQ(CosGetPinInfoCached(kSlot, shared, 1, &tries, &limit, &initial), 0u);
  EXPECT_EQ(Commands(), std::vector<Bytes>{Hex("80 14 00 01 00 00 02 01 02")});
  EXPECT_EQ(tries, 7u);
  EXPECT_EQ(limit, 10u);
  EXPECT_EQ(initial, 1u);
  ASSERT_EQ(CosGetPinInfoCached(kSlot, shared, 1, &tries, &limit, &initial), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  // The SO PIN is always read from the token.
  Queue(Ok(Hex("0F 0F 00")));
  ASSERT_EQ(CosGetPinInfoCached(kSlot, shared, 2, &tries, &limit, &initial), 0u);
  EXPECT_EQ(tries, 15u);
  EXPECT_EQ(Sent().size(), 2u);
  SeedDeviceInfo(1024);
  ASSERT_EQ(CosPinStateChanged(ctx_, shared), 0u);
  Queue(Ok(Hex("0A 0A 00")));
  ASSERT_EQ(CosGetPinInfoCached(kSlot, shared, 1, &tries, &limit, &initial), 0u);
  EXPECT_EQ(tries, 10u);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(AppRecordsTest, DroppingAnApplicationDropsItsListItems) {
  Queue(Ok(kOpenAnswer));
  BlkCosAppRecordTag* app = nullptr;
  ASSERT_EQ(Open("APP", &app), 0u);
  ASSERT_EQ(KvListCreate(&ctx_->pSessionKeys, nullptr, nullptr, nullptr), 0u);
  BlkCosSessionKeyTag mine{}, other{};
  mine.u4AppIndex = app->u4Index;
  other.u4AppIndex = app->u4Index + 1;
  KvListPushBack(ctx_->pSessionKeys, &mine);
  KvListPushBack(ctx_->pSessionKeys, &other);
  std::strcpy(ctx_->astCnt[2].szAppName, "APP");
  std::strcpy(ctx_->astCnt[2].szName, "C1");
  std::strcpy(ctx_->astCnt[3].szAppName, "APQ");
  Queue(Ok());
  ASSERT_EQ(CosAppCloseRecord(ctx_, app->u4Index, 0, 1), 0u);
  EXPECT_EQ(ctx_->pSessionKeys->count, 1u);
  EXPECT_EQ(ctx_->astCnt[2].szName[0], '\0');
  EXPECT_STREQ(ctx_->astCnt[3].szAppName, "APQ");
  KvListDestroy(ctx_->pSessionKeys);
  ctx_->pSessionKeys = nullptr;
}

// Shares given back without the slot's lock, over a state with the whole
// segment behind it (the give-back words lie past the content cache). The
// other processes of the user are played by hand: their shares in the open
// count, their deferred shares in the words.
class GiveBackTest : public AppRecordsTest {
 protected:
  void SetUp() override {
    AppRecordsTest::SetUp();
    segment_.reset(new u64[COS_SHM_SIZE / sizeof(u64)]());
    shm_ = reinterpret_cast<BlkCosSharedStateTag*>(segment_.get());
    ctx_->pState = shm_;
    ctx_->u4MappedSize = COS_SHM_SIZE;
  }
  u64& Word(u32 index) { return segment_[COS_GIVE_BACK_OFFSET / sizeof(u64) + index]; }
  u32 Deferred(u32 index) { return static_cast<u32>(Word(index)); }
  // The application opened by this process (the token reads it), with
  // `others` shares of other processes beside its own.
  BlkCosSharedAppTag* OpenWithOthers(u32 others) {
    Queue(Ok(kOpenAnswer));
    BlkCosSharedAppTag* shared = nullptr;
    EXPECT_EQ(Open("APP", nullptr, &shared), 0u);
    if (shared) shared->u4OpenCount = 1 + others;
    return shared;
  }

  std::unique_ptr<u64[]> segment_;
  BlkCosSharedStateTag* shm_ = nullptr;
};

// Deferred, the share stays in the open count until a holder of the lock
// settles: the last one closes the application on the token.
TEST_F(GiveBackTest, DeferredShareIsTakenAtTheSettleAndTheLastClosesTheApplication) {
  for (const u32 others : {0u, 1u}) {
    BlkCosSharedAppTag* shared = OpenWithOthers(others);
    ASSERT_NE(shared, nullptr);
    const size_t sent = Sent().size();
    ASSERT_EQ(CosAppRecordsDefer(ctx_), 0u);
    EXPECT_EQ(ctx_->astApp[1].szName[0], '\0');
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_EQ(V(shared->u4OpenCount), 1u + others);
    EXPECT_EQ(Deferred(0), 1u);
    if (others == 0) Queue(Ok());
    CosSettleGiveBacks(ctx_);
    EXPECT_EQ(Deferred(0), 0u);
    if (others == 0) {
      EXPECT_EQ(Commands().back(), kCloseApp);
      EXPECT_EQ(shared->szName[0], '\0');
    } else {
      EXPECT_EQ(Sent().size(), sent);
      EXPECT_EQ(V(shared->u4OpenCount), others);
      CosFreeSharedApp(ctx_, shared);  // the others' end, for the next round
    }
  }
}

// A close of this process's record after its token left (the driver
// context's close with the device gone) takes the shares deferred
// meanwhile as any settle does, but sends nothing to the token: another
// application whose last share was deferred is freed without its close.
TEST_F(GiveBackTest, SettleAtACloseAfterTheTokenLeftSendsNothing) {
  BlkCosSharedAppTag* mine = OpenWithOthers(0);
  ASSERT_NE(mine, nullptr);
  BlkCosSharedAppTag* other = CosAllocSharedApp(ctx_);
  ASSERT_NE(other, nullptr);
  std::strcpy(other->szName, "OTHER");
  other->u4AppId = 0x0103;
  other->u4OpenCount = 1;
  const u32 otherIndex = static_cast<u32>(other - shm_->astApp);
  Word(otherIndex) += 1;  // its only holder's share, deferred
  const size_t sent = Sent().size();
  EXPECT_EQ(CosAppCloseRecord(ctx_, 1, 1, 1), 0u);
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_EQ(Deferred(otherIndex), 0u);
  EXPECT_EQ(other->szName[0], '\0');
  EXPECT_EQ(mine->szName[0], '\0');
}

// A record freed and made anew (the application closed by its other
// holders, or deleted, and opened again) is not the one the share counted
// in: the deferral gives it nothing, and its holder's count stays.
TEST_F(GiveBackTest, RecordMadeAnewGetsNoShareOfTheOneBefore) {
  BlkCosSharedAppTag* shared = OpenWithOthers(1);
  ASSERT_NE(shared, nullptr);
  CosFreeSharedApp(ctx_, shared);
  BlkCosSharedAppTag* again = CosAllocSharedApp(ctx_);
  ASSERT_EQ(again, shared);
  std::strcpy(again->szName, "APP");
  again->u4AppId = 0x0102;
  again->u4OpenCount = 1;
  ASSERT_EQ(CosAppRecordsDefer(ctx_), 0u);
  EXPECT_EQ(Deferred(0), 0u);
  const size_t sent = Sent().size();
  CosSettleGiveBacks(ctx_);
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_EQ(V(again->u4OpenCount), 1u);
}

// A holder of the lock that opens or closes the application takes the
// deferred shares first: its close is then the last and closes the
// application, and its opening counts into an application read afresh.
TEST_F(GiveBackTest, OpeningAndClosingTakeTheDeferredSharesFirst) {
  BlkCosSharedAppTag* shared = OpenWithOthers(1);
  ASSERT_NE(shared, nullptr);
  const u64 made = Word(0) >> 32;
  Word(0) = (made << 32) | 1;  // the other holder deferred its share
  Queue(Ok());
  ASSERT_EQ(CosAppCloseRecord(ctx_, 1, 0, 0), 0u);
  EXPECT_EQ(Commands().back(), kCloseApp);
  EXPECT_EQ(shared->szName[0], '\0');
  EXPECT_EQ(Deferred(0), 0u);

  // Another process opened it again and deferred its share, the only one.
  std::strcpy(shm_->astApp[0].szName, "APP");
  shm_->astApp[0].u4AppId = 0x0102;
  shm_->astApp[0].u4OpenCount = 1;
  Word(0) = ((Word(0) >> 32) << 32) | 1;
  Queue(Ok());
  Queue(Ok(kOpenAnswer));
  BlkCosSharedAppTag* opened = nullptr;
  ASSERT_EQ(Open("APP", nullptr, &opened), 0u);
  const std::vector<Bytes> commands = Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], kCloseApp);
  EXPECT_EQ(commands.back(), kOpenApp);
  EXPECT_EQ(V(opened->u4OpenCount), 1u);
  EXPECT_EQ(Deferred(0), 0u);
}

// A segment whose mapping ends before the words defers nothing and leaves
// the records as they were.
TEST_F(GiveBackTest, MappingWithoutTheWordsDefersNothing) {
  ASSERT_NE(OpenWithOthers(0), nullptr);
  ctx_->u4MappedSize = COS_GIVE_BACK_OFFSET;
  EXPECT_EQ(CosAppRecordsDefer(ctx_), 0xE0603002u);
  EXPECT_STREQ(ctx_->astApp[1].szName, "APP");
  EXPECT_EQ(CosAppRecordsCounted(ctx_), 1u);
}

}  // namespace
