// Two real processes on one virtual token: the second (kvcospeer) adopts the
// state the first touched less than 800 ms before or rebuilds one touched
// 801 ms before, keeping its counters; a change the first notifies reaches
// the second's counters exactly once; an application both hold open is
// opened on the token once and closed only by the last closer, whether
// through the records or through the driver's open and close operations;
// the user PIN's tries one process learns are the other's without a
// command, and a PIN change in one reaches the other's event poll as bits
// 0x10 and 0x20.
#include <sstream>
#include <vector>

#include "CosFunList.h"
#include "CosPacked.h"
#include "CosFunList.h"
#include "CosServices.h"
#include "CosPeerFixture.h"
#include "SlotServices.h"

using namespace costoken;

using costest::V;

namespace {

// The peer's view of the shared state (its "show" line).
struct PeerView {
  u32 kind = 0, slot = 0;
  std::vector<u32> counters, seen;
  std::string container;
  u32 appFlags = 0;
};

class TwoProcessTest : public PeerTest {
 protected:
  void PeerClock(u64 value) { ASSERT_EQ(Ask("clock " + std::to_string(value)), "0"); }
  PeerView Show() {
    std::istringstream in(Ask("show"));
    PeerView view;
    in >> view.kind >> view.slot;
    view.counters.resize(COS_COUNTERS);
    view.seen.resize(COS_COUNTERS);
    for (u32& c : view.counters) in >> c;
    for (u32& c : view.seen) in >> c;
    in >> view.container >> view.appFlags;
    return view;
  }
};

TEST_F(TwoProcessTest, LiveStateIsAdoptedAndAChangeReachesTheOtherProcessOnce) {
  BlkCosDeviceContextTag* ctx = Open();
  std::strcpy(ctx->pState->astCnt[0].szName, "FIRST");
  CosSharedNotify(ctx, 0x10);

  PeerClock(kStart + 799);
  ASSERT_EQ(Ask("open"), "0");
  PeerView view = Show();
  EXPECT_EQ(view.kind, 2u);
  EXPECT_EQ(view.slot, kSlotId);
  EXPECT_EQ(view.container, "FIRST");  // the first process's state, taken as it was
  EXPECT_EQ(view.seen[COS_COUNTER_10], 1u);
  EXPECT_EQ(view.seen[COS_COUNTER_TOTAL], 1u);

  CosSharedNotify(ctx, 0x10);
  view = Show();
  // One change of kind 0x10 above what the second process has seen, and
  // nothing else; its event poll reports it once.
  EXPECT_EQ(view.counters[COS_COUNTER_TOTAL] - view.seen[COS_COUNTER_TOTAL], 1u);
  EXPECT_EQ(view.counters[COS_COUNTER_10] - view.seen[COS_COUNTER_10], 1u);
  EXPECT_EQ(Ask("event"), "0 10");
  EXPECT_EQ(Ask("event"), "0 0");
  view = Show();
  EXPECT_EQ(view.counters, view.seen);
  // The other way round: the first process sees the second's change.
  ASSERT_EQ(Ask("notify 400"), "0");
  EXPECT_EQ(ctx->pState->au4Counter[COS_COUNTER_400] - ctx->au4Seen[COS_COUNTER_400], 1u);
  // This process has seen nothing since it opened: its two changes and the
  // second process's one.
  EXPECT_EQ(ctx->pState->au4Counter[COS_COUNTER_TOTAL] - ctx->au4Seen[COS_COUNTER_TOTAL], 3u);
}

TEST_F(TwoProcessTest, StaleStateIsRebuiltWithItsCounters) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(shared, &ctx->pState->astApp[0]);
  std::strcpy(ctx->pState->astCnt[0].szName, "FIRST");
  CosSharedNotify(ctx, 0x10 | 0x08);

  PeerClock(kStart + 801);
  ASSERT_EQ(Ask("open"), "0");
  const PeerView view = Show();
  EXPECT_EQ(view.container, "-");
  EXPECT_EQ(view.appFlags, COS_APP_FLAG_RELOAD);
  EXPECT_EQ(view.counters[COS_COUNTER_10], 1u);
  EXPECT_EQ(view.counters[COS_COUNTER_08], 1u);
  EXPECT_EQ(view.counters[COS_COUNTER_TOTAL], 2u);
  EXPECT_EQ(view.seen, view.counters);
}

TEST_F(TwoProcessTest, OnlyTheLastCloserClosesTheApplicationOnTheToken) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosSharedAppTag* shared = nullptr;
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP", &shared);
  ASSERT_NE(app, nullptr);
  const u32 index = app->u4Index;
  EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), 1u);

  PeerClock(kStart);
  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask("openapp APP");
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  // The second process joins without a command to the token.
  EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), 1u);
  EXPECT_EQ(V(shared->u4OpenCount), 2u);

  ASSERT_EQ(CosAppCloseRecord(ctx, index, 0, 0), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);
  EXPECT_EQ(V(shared->u4OpenCount), 1u);
  ASSERT_EQ(Ask("closeapp " + opened.substr(2)), "0");
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);
  EXPECT_EQ(shared->szName[0], '\0');
}

TEST_F(TwoProcessTest, TheCloseCommandGoesOutOnlyAtTheLastCloseOfTheLastProcess) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  Open();
  u32 mine = 0;
  ASSERT_EQ(CosAppOpen(kSlotId, "APP", &mine), 0u);
  ASSERT_EQ(CosAppOpen(kSlotId, "APP", &mine), 0u);
  PeerClock(kStart);
  ASSERT_EQ(Ask("open"), "0");
  const std::string theirs = Ask("appopen APP");
  ASSERT_EQ(theirs.substr(0, 2), "0 ");
  EXPECT_EQ(bench_.CommandCount(device_, kInsOpenApp), 1u);

  // Every close in this process, and all but the other's last: no command.
  ASSERT_EQ(CosAppClose(kSlotId, mine), 0u);
  ASSERT_EQ(CosAppClose(kSlotId, mine), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);
  ASSERT_EQ(Ask("appclose " + theirs.substr(2)), "0");
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);
}

TEST_F(TwoProcessTest, TriesOneProcessLearnsAreTheOthersWithoutACommand) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP");
  ASSERT_NE(app, nullptr);
  const std::string pin = "00000000";
  EXPECT_EQ(CosVerifyPin(kSlotId, app->u4Index, 1, reinterpret_cast<const u8*>(pin.data()), 8),
            0xE06163C5u);

  PeerClock(kStart);
  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask("openapp APP");
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  bench_.CommandLog(device_, true);
  EXPECT_EQ(Ask("pininfo " + opened.substr(2) + " 1"), "0 6 5 1");
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
  // The second process's right PIN restores the tries for both.
  EXPECT_EQ(Ask("verify " + opened.substr(2) + " 1 12345678"), "0");
  u32 limit = 0, tries = 0;
  ASSERT_EQ(CosGetPinInfo(kSlotId, app->u4Index, 1, &limit, &tries, nullptr), 0u);
  EXPECT_EQ(tries, 6u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x14), 0u);
}

TEST_F(TwoProcessTest, PinChangeReachesTheOtherProcessAsBothPinEvents) {
  ASSERT_NO_FATAL_FAILURE(CreateApp("APP", "87654321", "12345678", 6));
  BlkCosDeviceContextTag* ctx = Open();
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "APP");
  ASSERT_NE(app, nullptr);
  PeerClock(kStart);
  ASSERT_EQ(Ask("open"), "0");
  EXPECT_EQ(Ask("event"), "0 0");

  const std::string oldPin = "12345678", newPin = "24681357";
  const auto* o = reinterpret_cast<const u8*>(oldPin.data());
  const auto* n = reinterpret_cast<const u8*>(newPin.data());
  // A refused change is no change.
  EXPECT_EQ(CosChangePin(kSlotId, app->u4Index, 1, n, 8, o, 8), 0xE06163C5u);
  EXPECT_EQ(Ask("event"), "0 0");
  ASSERT_EQ(CosChangePin(kSlotId, app->u4Index, 1, o, 8, n, 8), 0u);
  EXPECT_EQ(Ask("event"), "0 30");
  EXPECT_EQ(Ask("event"), "0 0");
  // So does the SO's unblock.
  ASSERT_EQ(CosUnblockPin(kSlotId, app->u4Index, reinterpret_cast<const u8*>("87654321"), 8, o,
                          8),
            0u);
  EXPECT_EQ(Ask("event"), "0 30");
}

}  // namespace

namespace {

// A label the second process changes reaches this process's token
// information once its next event poll has been handled.
TEST_F(TwoProcessTest, LabelChangedByTheOtherProcessShowsAfterTheNextEvent) {
  ASSERT_NE(Open(), nullptr);
  BlkTokenInfoTag info{};
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  const std::string before(info.achLabel, info.u4LabelLen);
  ASSERT_NE(before, "PeerLabel");

  PeerClock(kStart);
  ASSERT_EQ(Ask("open"), "0");
  ASSERT_EQ(Ask("label PeerLabel"), "0");

  u32 events = 0;
  ASSERT_EQ(CosGetEvent(kSlotId, nullptr, &events), 0u);
  EXPECT_EQ(events & 0x10u, 0x10u);
  ASSERT_EQ(CosHandleEvent(kSlotId, events), 0u);
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), "PeerLabel");
}

}  // namespace
