// The driver's context and shared token state on the virtual token: the
// segment named after the token's serial, the user PIN verified, changed and
// unblocked end to end through the secure session, application openings
// counted against the token's command log, the 800 ms rule on re-opening
// (clock through the seam), and shared states that another process of the
// user overwrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CosFunList.h"
#include "CosPacked.h"
#include "CosPinCmd.h"
#include "CosServices.h"
#include "CosTokenFixture.h"
#include "KvFd.h"
#include "KvIpc.h"
#include "KvSafeStr.h"

using namespace costoken;

using costest::V;

namespace {

// The test's own handle on the segment: the state survives the context's
// re-opening and the test can write into it as another process could.
class Segment {
 public:
  explicit Segment(const std::string& name) {
    EXPECT_EQ(KvShareMemOpen(name.c_str(), 0, &handle_), 0u) << name;
    void* data = nullptr;
    if (handle_) KvShareMemGetData(handle_, &data);
    state_ = static_cast<BlkCosSharedStateTag*>(data);
  }
  ~Segment() {
    if (handle_) KvShareMemClose(handle_);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  BlkCosSharedStateTag* operator->() const { return state_; }
  BlkCosSharedStateTag* get() const { return state_; }

 private:
  KV_HANDLE handle_ = nullptr;
  BlkCosSharedStateTag* state_ = nullptr;
};

class ContextOnTokenTest : public TokenTest {
 protected:
  // The give-back words of the context's state.
  static u64* GiveBackWords(BlkCosDeviceContextTag* ctx) {
    return reinterpret_cast<u64*>(reinterpret_cast<u8*>(ctx->pState) + COS_GIVE_BACK_OFFSET);
  }
  // A description of the state's hold file of the test's own, which holds
  // the application of the shared record through a read lock on its byte, as
  // the fork's prepare takes one for a child: a forked child that holds the
  // application, played by the test. -1 when it could not be taken.
  int HoldAsAChild(BlkCosDeviceContextTag* ctx, const BlkCosSharedAppTag* shared) {
    const u32 index = static_cast<u32>(shared - ctx->pState->astApp);
    const u32 made = static_cast<u32>(GiveBackWords(ctx)[index] >> 32);
    kv::Fd hold(KvHoldFileOpen(ExpectedShmName().c_str()));
    if (hold.get() < 0 || !KvFdLockBytes(hold.get(), F_RDLCK, COS_CHILD_HOLD_BYTE(index, made), 1))
      return -1;
    return hold.Release();
  }
  u32 Verify(BlkCosDeviceContextTag* ctx, u32 index, const std::string& pin) {
    u8 apdu[4096];
    u32 length = 0;
    u32 rv = CosExtVerifyPinCmd(kSlotId, index, 1, reinterpret_cast<const u8*>(pin.data()),
                                static_cast<u32>(pin.size()), apdu, &length);
    if (rv != 0) return rv;
    BlkCosSharedAppTag* shared = nullptr;
    EXPECT_EQ(CosGetAppShared(ctx, index, &shared), 0u);
    return CosTransmitChannel(kSlotId, static_cast<u16>(shared->u4AppId), 0xFFFF, apdu, length,
                              nullptr, nullptr);
  }
  u32 Change(u32 index, u32 appId, const std::string& oldPin, const std::string& newPin) {
    u8 apdu[4096];
    u32 length = 0;
    const u32 rv = CosExtChangePinCmd(
        kSlotId, index, 1, reinterpret_cast<const u8*>(oldPin.data()),
        static_cast<u32>(oldPin.size()), reinterpret_cast<const u8*>(newPin.data()),
        static_cast<u32>(newPin.size()), apdu, &length);
    if (rv != 0) return rv;
    return CosTransmitChannel(kSlotId, static_cast<u16>(appId), 0xFFFF, apdu, length, nullptr,
                              nullptr);
  }
};

TEST_F(ContextOnTokenTest, SegmentCarriesTheSerialAndGoesWithItsLastUser) {
  const std::string name = ExpectedShmName();
  ASSERT_GT(name.size(), 12u);
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->pState, nullptr);
  EXPECT_EQ(V(ctx->pState->u4Kind), 2u);
  EXPECT_EQ(V(ctx->pState->u4SlotId), kSlotId);
  EXPECT_EQ(V(ctx->pState->u4SegmentSize), COS_SHM_SIZE);
  EXPECT_EQ(V(ctx->pState->u8LastUse), kStart);
  EXPECT_EQ(V(ctx->pState->u8LastPid), static_cast<u64>(getpid()));
  EXPECT_EQ(ctx->pContentCache,
            reinterpret_cast<u8*>(ctx->pState) + COS_CONTENT_CACHE_OFFSET);
  EXPECT_NE(ctx->u4ProductId, 0u);
  EXPECT_NE(ctx->pOpenFiles, nullptr);
  {
    Segment segment(name);
    ASSERT_NE(segment.get(), nullptr);
    EXPECT_EQ(V(segment->u4Kind), 2u);
    EXPECT_EQ(V(segment->stInfo.u4SerialLen) * 2, name.size() - 12);
  }
  ASSERT_EQ(CosContextClose(ctx, 0), 0u);
  KV_HANDLE gone = nullptr;
  EXPECT_NE(KvShareMemOpen(name.c_str(), 0, &gone), 0u);
  EXPECT_EQ(ctx->pState, nullptr);
}

TEST_F(ContextOnTokenTest, UserPinIsVerifiedChangedAndUnblockedThroughTheSession) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("PINAPP", "87654321", "12345678", 3));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "PINAPP", &shared);
  ASSERT_NE(app, nullptr);
  const u32 index = app->u4Index, appId = shared->u4AppId;

  EXPECT_EQ(Verify(ctx, index, "12345678"), 0u);
  EXPECT_EQ(Verify(ctx, index, "12345679"), 0xE06163C2u);  // two tries left
  EXPECT_EQ(Verify(ctx, index, "12345678"), 0u);           // and all three back

  EXPECT_EQ(Change(index, appId, "12345678", "24681357"), 0u);
  EXPECT_EQ(Verify(ctx, index, "12345678"), 0xE06163C2u);
  EXPECT_EQ(Verify(ctx, index, "24681357"), 0u);
  EXPECT_EQ(Change(index, appId, "wrong-old", "11111111"), 0xE06163C2u);
  EXPECT_EQ(Verify(ctx, index, "24681357"), 0u);

  for (const u32 left : {2u, 1u, 0u})
    EXPECT_EQ(Verify(ctx, index, "00000000"), 0xE06163C0u | left);
  EXPECT_EQ(Verify(ctx, index, "24681357"), 0xE0616983u);  // blocked

  const std::string so = "87654321", wrongSo = "87654320", fresh = "11223344";
  const u8* freshPin = reinterpret_cast<const u8*>(fresh.data());
  EXPECT_EQ(CosUnblockPinCmd(kSlotId, appId, reinterpret_cast<const u8*>(wrongSo.data()), 8,
                             freshPin, 8) &
                0xFFFFFFF0u,
            0xE06163C0u);
  EXPECT_EQ(CosUnblockPinCmd(kSlotId, appId, reinterpret_cast<const u8*>(so.data()), 8, freshPin,
                             8),
            0u);
  EXPECT_EQ(Verify(ctx, index, fresh), 0u);
  // Every PIN command went through the secure session.
  for (const vt::VtCommandRecord& record : bench_.CommandLog(device_))
    if (record.ins == 0x18 || record.ins == 0x16 || record.ins == 0x1A) {
      EXPECT_TRUE(record.secured);
    }
}

TEST_F(ContextOnTokenTest, TheTokenSeesTheApplicationClosedAtTheLastClose) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_EQ(OpenAppRecord(ctx, "APP"), app);
  // A token reset marks the application: the next opening reads it again
  // and still counts once.
  CosResetSharedApps(ctx);
  ASSERT_EQ(CosAppOpenRecord(ctx, "APP", &app, &shared), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), 2u);
  const u32 index = app->u4Index;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CosAppCloseRecord(ctx, index, 0, 0), 0u);
    EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);
  }
  ASSERT_EQ(CosAppCloseRecord(ctx, index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);
  EXPECT_EQ(CosFindApplication(ctx, index, 0, &app, &shared), 0xE0603107u);
}

TEST_F(ContextOnTokenTest, ContextCloseClosesOpenApplicationsOnTheToken) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_EQ(OpenAppRecord(ctx, "APP"), app);
  ASSERT_EQ(CosContextClose(ctx, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);
  EXPECT_EQ(ctx->astApp[app - ctx->astApp].szName[0], '\0');
}

// A forked child that inherited the application uncounted holds it in the
// state's hold file: its own description of the file with the
// application's byte read-locked, as the fork's prepare takes it for the
// child (played here by a description of the test's). The last counted
// share's close leaves the application open on the token for the child, at
// a count of 0; another process's opening meanwhile counts in without
// reading it again; the holder's end (its description closed, as at its
// exec or end) lets the next settle close it.
TEST_F(ContextOnTokenTest, ApplicationAForkedChildHoldsStaysOpenUntilTheHoldGoes) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  kv::Fd hold(HoldAsAChild(ctx, shared));
  ASSERT_GE(hold.get(), 0);

  ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u)
      << "the application was closed under the child that holds it";
  EXPECT_STREQ(shared->szName, "APP");
  EXPECT_EQ(V(shared->u4OpenCount), 0u);
  CosSettleGiveBacks(ctx);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);

  app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), 1u);
  EXPECT_EQ(V(shared->u4OpenCount), 1u);
  ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);

  hold.Reset();
  CosSettleGiveBacks(ctx);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u)
      << "the application stayed open once nobody held it";
  EXPECT_EQ(shared->szName[0], '\0');
}

// A process that could not join the state's hold file at its start (here a
// directory stands under the file's name) cannot ask whether a forked child
// of another process holds the application: its last close leaves the
// application open, and a settle once the file can be joined closes it.
TEST_F(ContextOnTokenTest, ProcessThatCannotAskAboutChildrensHoldsLeavesTheApplicationOpen) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  const kv::Fd dir(KvObjectUserDirFd());
  ASSERT_GE(dir.get(), 0);
  const std::string leaf = "hld." + ExpectedShmName();
  ASSERT_EQ(mkdirat(dir.get(), leaf.c_str(), 0700), 0) << leaf;
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  const u32 closes = bench_.CommandCount(device_, kInsCloseApp);
  EXPECT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "closed without asking whether a child holds the application";

  ASSERT_EQ(unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR), 0);
  CosSettleGiveBacks(ctx);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "the application stayed open once the holds could be asked";
}

// This process as a forked child: its records inherited (CosAppRecordsInherit
// holds it in on what they hold open), the parent's share given back
// (deferred, and taken at a settle) leaves the application open for it. Its
// use counts it in without reading the application again, and lets go of
// its hold: its own close, the last, closes the application. The same child
// that closes its record uncounted lets go of its hold there, and the
// application closes as well.
TEST_F(ContextOnTokenTest, ChildsInheritedRecordKeepsTheApplicationOpenThroughItsParentsEnd) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  for (const bool use : {true, false}) {
    BlkCosDeviceContextTag* ctx = Open();
    BlkCosSharedAppTag* shared = nullptr;
    BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
    ASSERT_NE(app, nullptr);
    const u32 closes = bench_.CommandCount(device_, kInsCloseApp);
    const u32 opens = bench_.CommandCount(device_, kInsOpenApp);
    const u32 sharedIndex = static_cast<u32>(shared - ctx->pState->astApp);
    CosAppRecordsInherit(ctx);
    __atomic_add_fetch(&GiveBackWords(ctx)[sharedIndex], 1, __ATOMIC_ACQ_REL);  // the parent's end
    CosSettleGiveBacks(ctx);
    EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes) << use;
    EXPECT_EQ(V(shared->u4OpenCount), 0u) << use;
    if (use) {
      ASSERT_EQ(CosGetAppShared(ctx, app->u4Index, &shared), 0u);
      EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), opens) << "read again";
      EXPECT_EQ(V(shared->u4OpenCount), 1u);
      EXPECT_EQ(app->u4Uncounted, 0u);
    }
    ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
    EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
        << (use ? "the child's last share" : "the child's uncounted close")
        << " left the application open";
    ASSERT_EQ(CosContextClose(ctx, 0), 0u);
  }
}

// A child's hold is on the application it inherited, not on its shared
// record's index: once that application is deleted and another one's record
// takes the index, the new one's last close closes it on the token, while
// the child (played by the test) still holds the old one.
TEST_F(ContextOnTokenTest, HoldOnADeletedApplicationHoldsNoneThatTakesItsIndexAfter) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("OLD", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "OLD", &shared);
  ASSERT_NE(app, nullptr);
  const auto sharedIndex = shared - ctx->pState->astApp;
  kv::Fd hold(HoldAsAChild(ctx, shared));
  ASSERT_GE(hold.get(), 0);
  ASSERT_EQ(CosAppDelete(kSlotId, "OLD"), 0u);
  ASSERT_NO_FATAL_FAILURE(CreateApp("NEW", "87654321", "12345678", 6));

  app = OpenAppRecord(ctx, "NEW", &shared);
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(shared - ctx->pState->astApp, sharedIndex) << "the new record took another index";
  const u32 closes = bench_.CommandCount(device_, kInsCloseApp);
  ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "the hold on the deleted application kept the new one open";
  EXPECT_EQ(shared->szName[0], '\0');
}

// A record that the fork caught in the middle of its opening (named and
// counted in the process, not yet counted in the shared record: no index or
// make count of its own) lets go of nothing at its close. The child's hold
// on the application of shared record 0 stays, and its parent's end leaves
// that application open.
TEST_F(ContextOnTokenTest, RecordCaughtInTheMiddleOfItsOpeningLetsGoOfNoHoldAtItsClose) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(shared - ctx->pState->astApp, 0) << "the index the opening's record names";
  BlkCosAppRecordTag* opening = CosAllocAppRecord(ctx, "MID");
  ASSERT_NE(opening, nullptr);
  ASSERT_EQ(KvStrCopy(opening->szName, sizeof opening->szName, "MID"), 1u);
  opening->u4OpenCount = 1;  // as the opening leaves it right before it counts in
  const u32 closes = bench_.CommandCount(device_, kInsCloseApp);
  CosAppRecordsInherit(ctx);

  ASSERT_EQ(CosAppCloseRecord(ctx, opening->u4Index, 0, 0), 0u);
  __atomic_add_fetch(&GiveBackWords(ctx)[0], 1, __ATOMIC_ACQ_REL);  // the parent's end
  CosSettleGiveBacks(ctx);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "the opening's close let go of the child's hold on the application";
  EXPECT_EQ(V(shared->u4OpenCount), 0u);
  ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1);
}

// An end that holds the slot's lock but has no records left (a child that
// gave its own back before, a process that never opened the application)
// closes on the token an application left open for a forked child that no
// longer holds it: the context's close, and the give-back of a child's
// inherited records.
TEST_F(ContextOnTokenTest, EndWithoutRecordsClosesAnApplicationNoChildHoldsAnyMore) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  for (const bool contextClose : {true, false}) {
    const char* const what = contextClose ? "the context's close" : "the give-back";
    BlkCosDeviceContextTag* ctx = Open();
    BlkCosSharedAppTag* shared = nullptr;
    BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
    ASSERT_NE(app, nullptr);
    kv::Fd hold(HoldAsAChild(ctx, shared));
    ASSERT_GE(hold.get(), 0);
    const u32 closes = bench_.CommandCount(device_, kInsCloseApp);
    ASSERT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
    ASSERT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes) << what;
    hold.Reset();  // the child's end

    if (contextClose) {
      ASSERT_EQ(CosContextClose(ctx, 0), 0u);
    } else {
      CosAppRecordsGiveBack(ctx);
    }
    EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
        << what << " left open an application that nobody holds";
    if (!contextClose) {
      ASSERT_EQ(CosContextClose(ctx, 0), 0u);
    }
  }
}

// Re-opening in this process stands for a second process: the segment stays
// through the test's own handle.
TEST_F(ContextOnTokenTest, StateTouchedWithinEightHundredMillisecondsIsAdopted) {
  const std::string name = ExpectedShmName();
  BlkCosDeviceContextTag* ctx = Open();
  Segment segment(name);
  std::strcpy(segment->astCnt[3].szName, "KEPT");
  CosSharedNotify(ctx, 0x10);
  ClockValue() = kStart + 800;
  ctx = Open();
  EXPECT_STREQ(ctx->pState->astCnt[3].szName, "KEPT");
  EXPECT_EQ(ctx->au4Seen[COS_COUNTER_10], 1u);
  EXPECT_EQ(V(segment->u8LastUse), kStart + 800);
}

TEST_F(ContextOnTokenTest, StateTouchedEightHundredAndOneMillisecondsAgoIsRebuilt) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  const std::string name = ExpectedShmName();
  BlkCosDeviceContextTag* ctx = Open();
  Segment segment(name);
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  u32 tries = 0, limit = 0, initial = 0;
  ASSERT_EQ(CosGetPinInfoCached(kSlotId, shared, 1, &tries, &limit, &initial), 0u);
  const ptrdiff_t sharedIndex = shared - ctx->pState->astApp;
  std::strcpy(segment->astCnt[3].szName, "DROPPED");
  std::memset(segment->astFp[2].szAppName, 'F', 5);
  const u32 cacheLength = 77;
  std::memcpy(ctx->pContentCache, &cacheLength, 4);
  CosSharedNotify(ctx, 0x10 | 0x20);
  CosSharedNotify(ctx, 0x400);

  ClockValue() = kStart + 801;
  const u32 readsBefore = bench_.CommandCount(device_, 0x04);
  ctx = Open();
  const BlkCosSharedStateTag* state = ctx->pState;
  EXPECT_EQ(V(state->au4Counter[COS_COUNTER_10]), 1u);
  EXPECT_EQ(V(state->au4Counter[COS_COUNTER_20]), 1u);
  EXPECT_EQ(V(state->au4Counter[COS_COUNTER_400]), 1u);
  EXPECT_EQ(V(state->au4Counter[COS_COUNTER_TOTAL]), 3u);
  EXPECT_EQ(ctx->au4Seen[COS_COUNTER_TOTAL], 3u);
  const BlkCosSharedAppTag& kept = state->astApp[sharedIndex];
  EXPECT_STREQ(kept.szName, "APP");
  EXPECT_EQ(V(kept.u4Flags), COS_APP_FLAG_RELOAD);
  EXPECT_EQ(V(kept.u4PinRetryLimit), 0u);
  EXPECT_EQ(V(kept.u4OpenCount), 1u);
  EXPECT_EQ(state->astCnt[3].szName[0], '\0');
  EXPECT_EQ(state->astFp[2].szAppName[0], '\0');
  u32 length = 1;
  std::memcpy(&length, ctx->pContentCache, 4);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(V(state->u4InfoFlags), COS_INFO_FLAG_VALID);  // read again from the token
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), readsBefore + 1);
}

// Another process of the user can write anything into the state: what
// places or sizes anything is checked, the state is rebuilt or refused, and
// nothing is read or written past the segment.
TEST_F(ContextOnTokenTest, OverwrittenStatesAreRebuilt) {
  const std::string name = ExpectedShmName();
  Open();
  Segment segment(name);
  const struct {
    const char* what;
    void (*spoil)(BlkCosSharedStateTag*);
  } cases[] = {
      {"segment size", [](BlkCosSharedStateTag* s) { s->u4SegmentSize = 0xFFFFFFFFu; }},
      {"stale with huge size",
       [](BlkCosSharedStateTag* s) {
         s->u4SegmentSize = 0xFFFFFFF0u;
         s->u8LastUse = 1;
       }},
      {"cache offset", [](BlkCosSharedStateTag* s) { s->u4ContentCacheOffset = 0xFFFFFFF0u; }},
      {"kind", [](BlkCosSharedStateTag* s) { s->u4Kind = 7; }},
      {"slot", [](BlkCosSharedStateTag* s) { s->u4SlotId = 31; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(segment.get());
    ClockValue() += 10;
    BlkCosDeviceContextTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(V(ctx->pState->u4Kind), 2u);
    EXPECT_EQ(V(ctx->pState->u4SlotId), kSlotId);
    EXPECT_EQ(V(ctx->pState->u4ContentCacheOffset), COS_CONTENT_CACHE_OFFSET);
    EXPECT_LE(V(ctx->pState->u4SegmentSize), ctx->u4MappedSize);
    EXPECT_EQ(ctx->pContentCache,
              reinterpret_cast<u8*>(ctx->pState) + COS_CONTENT_CACHE_OFFSET);
  }
}

TEST_F(ContextOnTokenTest, OverwrittenLengthsAndNamesAreNeverFollowed) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  const std::string name = ExpectedShmName();
  BlkCosDeviceContextTag* ctx = Open();
  Segment segment(name);
  segment->stInfo.u4SerialLen = 0xFFFFFFFFu;
  segment->stInfo.u4MediaIdLen = 4096;
  // Every shared application name filled to the end of its field.
  for (BlkCosSharedAppTag& app : segment->astApp) std::memset(app.szName, 'A', sizeof app.szName);
  ClockValue() += 10;
  ctx = Open();  // adopted: kind, slot and placement are sound
  BlkCosTokenInfoCacheTag* info = nullptr;
  ASSERT_EQ(CosGetTokenInfoCache(kSlotId, ctx->pState, &info), 0u);
  EXPECT_EQ(V(info->u4SerialLen) * 2, name.size() - 12);
  EXPECT_LE(V(info->u4MediaIdLen), 33u);
  EXPECT_EQ(CosFindSharedApp(ctx, std::string(33, 'A').c_str()), nullptr);
  // No free shared record is left, and none of them matches.
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  EXPECT_EQ(CosAppOpenRecord(ctx, "APP", &app, &shared), 0xE0603108u);
}

TEST_F(ContextOnTokenTest, SegmentTooSmallForTheStateIsRefused) {
  const std::string name = ExpectedShmName();
  KV_HANDLE small = nullptr;
  ASSERT_EQ(KvShareMemOpen(name.c_str(), 4096, &small), 0u);
  EXPECT_EQ(CosContextOpen(kSlotId), 0xE0603002u);
  BlkCosDeviceContextTag* ctx = nullptr;
  ASSERT_EQ(CosGetDeviceContext(kSlotId, &ctx), 0u);
  EXPECT_EQ(ctx->hShm, nullptr);
  EXPECT_EQ(ctx->pOpenFiles, nullptr);
  KvShareMemClose(small);
}

}  // namespace
