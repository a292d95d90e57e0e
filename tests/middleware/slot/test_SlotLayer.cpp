// The slot layer on the virtual token, linked as a client links it: start and
// stop, the device refresh with its open retries, token objects and locks,
// slot events and their fan-out.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "KvDevSlot.h"
#include "KvDevTestSeam.h"
#include "KvProfile.h"
#include "SlotClockTestSeam.h"
#include "SlotLayerFixture.h"

namespace {

using slottest::Delivery;
using slottest::Record;
using slottest::SlotLayerTest;
using slottest::TakeDeliveries;
using Deliveries = std::vector<Delivery>;

constexpr u32 kNoToken = 0xE0603000u;
constexpr u32 kBadArgument = 0xE0603004u;

u32 OnAnotherThread(const std::function<u32()>& call) {
  u32 rv = 0;
  std::thread other([&] { rv = call(); });
  other.join();
  return rv;
}

u32 LockFromAnotherThread(u32 slot, u32 timeoutMs) {
  return OnAnotherThread([&] {
    const u32 rv = SlotLockTimeout(slot, timeoutMs);
    if (rv == 0) SlotUnlock(slot);
    return rv;
  });
}

// The slot's lock itself, whether or not the slot has a token object.
u32 DeviceLockFromAnotherThread(u32 slot) {
  return OnAnotherThread([&] {
    const u32 rv = DevSlotLock(slot, 0);
    if (rv == 0) DevSlotUnlock(slot);
    return rv;
  });
}

TEST_F(SlotLayerTest, ListOpensABlankTokenWithItsDefaultApplication) {
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(2, 1, &Record<2>), 0u);
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  const u32 slot = slots[0];
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{2, slot, SLOT_EVENT_ARRIVAL}}));

  // The token made the default application, in the form for its exact name,
  // with the retry counts and rights of the extension's device information.
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  EXPECT_EQ(slottest::CreationsOf(bench_, device).accepted, 1u)
      << "the token refused the default application";
  ASSERT_EQ(SlotLock(slot), 0u);
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CosApduOpenApp(slot, profile->szDefaultAppName,
                           static_cast<u32>(strlen(profile->szDefaultAppName)), &open),
            0u);
  u32 soLimit = 0, userLimit = 0;
  EXPECT_EQ(CosApduGetPinInfo(slot, open.u2AppId, 2, nullptr, &soLimit, nullptr), 0u);
  EXPECT_EQ(CosApduGetPinInfo(slot, open.u2AppId, 1, nullptr, &userLimit, nullptr), 0u);
  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(soLimit, 15u);
  EXPECT_EQ(userLimit, 5u);
  EXPECT_EQ(static_cast<u32>(open.u4Word0), 0x11u);

  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  EXPECT_EQ(token->u4SlotId, slot);
  EXPECT_EQ(token->u4DeviceKind, 2u);
  EXPECT_EQ(token->u4RefCount, 1u);
  for (const u8 byte : token->au1InstanceId) EXPECT_NE(byte, 0);
  u32 sm2Order = 0;
  std::memcpy(&sm2Order, token->au1DriverOpen + 108, 4);
  EXPECT_EQ(sm2Order, 1u);
  EXPECT_EQ(token->stCosFunList.u4Size, 1024u);
  EXPECT_EQ(SlotTokenRelease(token), 0u);

  BlkSlotInfoTag info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
  EXPECT_EQ(info.u4Reserved, 0u);
  EXPECT_TRUE(info.u4Flags & 0x1u);
  EXPECT_NE(info.szPath[0], '\0');

  // Started again, the token already holds its default application.
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(TakeDeliveries(), Deliveries{}) << "the stop closes tokens without events";
  EXPECT_EQ(NamedObjects(), std::vector<std::string>{});
  Start();
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(slottest::CreationsOf(bench_, device).sent, 1u);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(NamedObjects(), std::vector<std::string>{});
}

// The slot's information carries the present, connected and envelope bits
// only: the device table's own marks in the shared record stay inside.
TEST_F(SlotLayerTest, SlotInfoFlagsAreTheThreeSlotBitsOnly) {
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);
  const u32 one = 1;
  ASSERT_EQ(DevSlotSetAttr(slot, KV_DEV_ATTR_ENVELOPE, &one, 4), 0u);
  BlkDevSlotTag* record = DevSlotRecord(slot - 1);
  ASSERT_NE(record, nullptr);
  DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_DRAIN | KV_DEV_SLOT_UNLISTED | 0x80000000u);
  BlkSlotInfoTag info{};
  ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
  EXPECT_EQ(info.u4Flags, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED | KV_DEV_SLOT_ENVELOPE);
  DevSlotFlagsClear(&record->flags, KV_DEV_SLOT_DRAIN | KV_DEV_SLOT_UNLISTED | 0x80000000u);
}

TEST_F(SlotLayerTest, PlugAndUnplugBetweenListsDeliverArrivalAndRemoval) {
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  ASSERT_EQ(SlotRegDevEventCallback(3, 1, &Record<3>), 0u);
  EXPECT_EQ(List(), std::vector<u32>{});
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  const u32 slot = slots[0];
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, 1}, {3, slot, 1}}));
  EXPECT_EQ(SlotLock(slot), 0u);
  EXPECT_EQ(SlotUnlock(slot), 0u);

  ASSERT_EQ(bench_.Unplug(device), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, 2}, {3, slot, 2}}));
  EXPECT_EQ(SlotLock(slot), kNoToken);
  EXPECT_EQ(SlotGetEvent(slot, nullptr), kNoToken);
}

// The driver's open, answering first with a chosen result.
std::atomic<int> g_opens{0};
std::atomic<u32> g_firstOpenResult{0};
std::atomic<u32> g_everyOpenResult{0};
std::chrono::steady_clock::time_point g_openTimes[2];
u32 ScriptedOpen(u32 slot, u8* header, u8* area) {
  const int n = g_opens++;
  if (n < 2) g_openTimes[n] = std::chrono::steady_clock::now();
  if (g_everyOpenResult != 0) return g_everyOpenResult;
  if (n == 0 && g_firstOpenResult != 0) return g_firstOpenResult;
  return CosOpen(slot, header, area);
}

struct RetryCase {
  u32 firstResult;
  bool pause;
};

TEST_F(SlotLayerTest, TransportFailureAtOpenIsRetriedAfterAPause) {
  const RetryCase cases[] = {{0xE060100Cu, true}, {0xE0601008u, true}, {0xE0616FFAu, false}};
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.firstResult);
    g_opens = 0;
    g_everyOpenResult = 0;
    g_firstOpenResult = c.firstResult;
    kvtest::SetCosEntry<COS_FUN_INDEX_CosOpen>(&ScriptedOpen);
    Start();
    ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
    const uint32_t device = bench_.Plug(slottest::Token(2));
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(g_opens.load(), 2);
    EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slots[0], 1}}));
    const auto gap = g_openTimes[1] - g_openTimes[0];
    if (c.pause) {
      EXPECT_GE(gap, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(Finish(), 0u);
    ASSERT_EQ(bench_.Unplug(device), 0);
  }
}

TEST_F(SlotLayerTest, TokenThatCannotBeOpenedIsNotListedAndTriedAgain) {
  g_opens = 0;
  g_everyOpenResult = 0xE0601001u;
  kvtest::SetCosEntry<COS_FUN_INDEX_CosOpen>(&ScriptedOpen);
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  // The refresh answers the outcome of the last new slot.
  u32 slots[32];
  u32 count = 7;
  EXPECT_EQ(SlotList(1, slots, &count), 0xE0603001u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(g_opens.load(), 1) << "only transport failures and 6FFA are retried";
  EXPECT_EQ(TakeDeliveries(), Deliveries{});
  // The slot kept no driver handle: the next refresh finds it new again.
  g_everyOpenResult = 0;
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(g_opens.load(), 2);
}

// A driver open that fails after it attached the token's state, as one whose
// default-application parameters cannot be had does.
u32 OpenThenFail(u32 slot, u8* header, u8* area) {
  ++g_opens;
  const u32 rv = CosOpen(slot, header, area);
  return rv != 0 ? rv : 0xE0601001u;
}

TEST_F(SlotLayerTest, FailedOpenLeavesNoTokenStateBehind) {
  g_opens = 0;
  kvtest::SetCosEntry<COS_FUN_INDEX_CosOpen>(&OpenThenFail);
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  u32 slots[32];
  u32 count = 0;
  EXPECT_EQ(SlotList(1, slots, &count), 0xE0603001u);
  EXPECT_EQ(g_opens.load(), 1);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(NamedObjects(), std::vector<std::string>{}) << "the failed open kept the token state";
}

TEST_F(SlotLayerTest, EventsReachEveryCallbackInTheLayersOrder) {
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  ASSERT_EQ(SlotRegDevEventCallback(2, 1, &Record<2>), 0u);
  struct Case {
    u32 events;
    std::vector<u32> order;
  };
  const Case cases[] = {
      {0x2 | 0x1 | 0x10, {2, 1}},  // removal first, then arrival, nothing else
      {0x1 | 0x10, {1}},
      {0x4 | 0x10 | 0x200, {4, 16, 512}},
      {0x400 | 0x200, {1024, 512}},
      {0x1F8 | 0x600, {8, 16, 32, 64, 128, 256, 1024, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    EXPECT_EQ(SlotFireDevEvent(5, c.events), 0u);
    Deliveries expected;
    for (int callback : {1, 2})
      for (u32 event : c.order) expected.push_back({callback, 5, event});
    EXPECT_EQ(TakeDeliveries(), expected);
  }
  EXPECT_EQ(SlotRegDevEventCallback(0, 1, &Record<9>), kBadArgument);
  EXPECT_EQ(SlotRegDevEventCallback(9, 1, &Record<9>), kBadArgument);
  EXPECT_EQ(SlotFireDevEvent(5, 0x10), 0u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, 5, 16}, {2, 5, 16}}));
  ASSERT_EQ(SlotRegDevEventCallback(1, 0, &Record<1>), 0u);
  EXPECT_EQ(SlotFireDevEvent(5, 0x10), 0u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{2, 5, 16}}));
}

// A callback that takes another one off the table while events are
// delivered.
u32 UnregistersTheSecond(u32 slot, u32 event) {
  Record<1>(slot, event);
  return SlotRegDevEventCallback(2, 0, nullptr);
}

TEST_F(SlotLayerTest, CallbacksMayChangeTheTableWhileEventsAreDelivered) {
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &UnregistersTheSecond), 0u);
  ASSERT_EQ(SlotRegDevEventCallback(2, 1, &Record<2>), 0u);
  // The delivery under way keeps the table it started with.
  EXPECT_EQ(SlotFireDevEvent(6, 0x10 | 0x20), 0u);
  EXPECT_EQ(TakeDeliveries(),
            (Deliveries{{1, 6, 0x10}, {1, 6, 0x20}, {2, 6, 0x10}, {2, 6, 0x20}}));
  EXPECT_EQ(SlotFireDevEvent(6, 0x10), 0u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, 6, 0x10}}));
}

// Announces a change of the slot's token through its driver, as a slot
// operation does.
void AnnounceChange(u32 slot, u32 events) {
  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  const auto notify =
      CosOperation<PFN_CosNotifyChange>(token->stCosFunList, COS_FUN_INDEX_CosNotifyChange);
  EXPECT_EQ(notify(slot, events), 0u);
  SlotTokenRelease(token);
}

TEST_F(SlotLayerTest, ChangesAreDeliveredOnceBySlotGetEvent) {
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  const u32 slot = slots[0];
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);

  // Collected by SlotGetEvent itself; a null word still delivers and clears.
  AnnounceChange(slot, SLOT_EVENT_CONTENT);
  AnnounceChange(slot, SLOT_EVENT_CONTENT);
  EXPECT_EQ(SlotGetEvent(slot, nullptr), 0u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, 0x10}}));
  u32 events = 0xFFFF;
  EXPECT_EQ(SlotGetEvent(slot, &events), 0u);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(TakeDeliveries(), Deliveries{});

  // Collected by the first taker of the token, delivered by the next
  // SlotGetEvent.
  AnnounceChange(slot, SLOT_EVENT_PIN | SLOT_EVENT_APP_DELETED);
  BlkSlotInfoTag info{};
  ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
  EXPECT_EQ(TakeDeliveries(), Deliveries{});
  EXPECT_EQ(SlotGetEvent(slot, &events), 0u);
  EXPECT_EQ(events, 0x420u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, 0x20}, {1, slot, 0x400}}));

  // Bits without a counter change nothing.
  AnnounceChange(slot, 0x40 | 0x80 | 0x100);
  EXPECT_EQ(SlotGetEvent(slot, &events), 0u);
  EXPECT_EQ(events, 0u);
}

// A callback that calls back into the slot layer on arrival.
std::atomic<u32> g_reentrantResults{0xFFFFFFFF};
u32 ReenteringCallback(u32 slot, u32 event) {
  if (event != SLOT_EVENT_ARRIVAL) return 0;
  BlkSlotInfoTag info{};
  u32 all = SlotGetInfo(slot, &info);
  all |= SlotGetEvent(slot, nullptr);
  all |= SlotLockTimeout(slot, 1000);
  all |= SlotUnlock(slot);
  u32 slots[32];
  u32 count = 0;
  all |= SlotList(1, slots, &count);
  g_reentrantResults = all;
  return 0;
}

TEST_F(SlotLayerTest, CallbacksMayCallBackIntoTheSlotLayer) {
  Start();
  g_reentrantResults = 0xFFFFFFFF;
  ASSERT_EQ(SlotRegDevEventCallback(4, 1, &ReenteringCallback), 0u);
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(g_reentrantResults.load(), 0u);
}

TEST_F(SlotLayerTest, LocksAreCountedPerCaller) {
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);
  ASSERT_EQ(SlotLock(slot), 0u);
  ASSERT_EQ(SlotLock(slot), 0u);
  EXPECT_EQ(LockFromAnotherThread(slot, 100), kNoToken);
  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(LockFromAnotherThread(slot, 100), kNoToken);
  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(LockFromAnotherThread(slot, 100), 0u);
  EXPECT_EQ(SlotUnlock(slot), 0u) << "an unlock too many changes nothing";
  EXPECT_EQ(LockFromAnotherThread(slot, 100), 0u);

  BlkSlotInfoTag info{};
  EXPECT_EQ(SlotGetInfo(33, &info), kNoToken);
  EXPECT_EQ(SlotGetInfo(0, &info), kNoToken);
  EXPECT_EQ(SlotGetInfo(slot, nullptr), kBadArgument);
  EXPECT_EQ(SlotGetTokenInfo(slot, nullptr), kBadArgument);
  EXPECT_EQ(LockFromAnotherThread(slot, 100), 0u) << "the failure left the slot locked";
  EXPECT_EQ(SlotUnlock(40), kNoToken);
}

// A token pulled while one thread holds its object: the refresh on another
// thread waits for the holder, however long past the device layer's wait
// limit, and closes the token after the holder's release; nothing is freed
// under the holder.
TEST_F(SlotLayerTest, PullWhileAnotherThreadHoldsTheTokenFreesNothingUnderIt) {
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  TakeDeliveries();
  // A lock wait cut off by the limit would close the token at once.
  DevSetWaitLimit(0);
  kvtest::AtScopeEnd restore([] { DevRestoreWaitLimit(); });

  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  ASSERT_EQ(bench_.Unplug(device), 0);
  std::atomic<pid_t> refresher{0};
  std::atomic<bool> refreshed{false};
  std::thread other([&] {
    refresher = gettid();
    u32 slots[32];
    u32 count = 0;
    EXPECT_EQ(SlotList(1, slots, &count), 0u);
    EXPECT_EQ(count, 0u);
    refreshed = true;
  });
  // Hand-shake: the refresh sleeps on the slot's lock (or has ended).
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    return refreshed || (refresher != 0 && kvtest::ThreadSleepsIn(refresher, SYS_futex));
  }));
  EXPECT_FALSE(refreshed) << "the refresh closed the token while another thread held it";
  EXPECT_EQ(token->u4SlotId, slot);
  EXPECT_EQ(token->u4RefCount, 1u);
  EXPECT_EQ(SlotTokenRelease(token), 0u);
  other.join();
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, SLOT_EVENT_REMOVAL}}));
  EXPECT_EQ(SlotLock(slot), kNoToken);
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), 0u);
}

// A refresh on the thread that holds the token (SlotLock, and an operation's
// SlotTokenGet further up its stack) closes the pulled token but leaves the
// object to its holders: it takes no new holder, a token plugged back into
// the slot waits, and the last release ends the object and gives the slot's
// lock back.
TEST_F(SlotLayerTest, TokenClosedUnderItsHoldersThreadEndsAtTheLastRelease) {
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  TakeDeliveries();
  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  ASSERT_EQ(SlotLock(slot), 0u);

  ASSERT_EQ(bench_.Unplug(device), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, SLOT_EVENT_REMOVAL}}));
  EXPECT_EQ(SlotLock(slot), kNoToken) << "a closed token took a new holder";
  device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  u32 slots[32];
  u32 count = 7;
  EXPECT_EQ(SlotList(1, slots, &count), 0xE0603001u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TakeDeliveries(), Deliveries{});
  EXPECT_EQ(token->u4SlotId, slot);
  EXPECT_EQ(token->u4RefCount, 2u);

  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), KV_ERR_TIMEOUT);
  EXPECT_EQ(SlotTokenRelease(token), 0u);
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), 0u) << "the last release kept the slot's lock";
  EXPECT_EQ(List(), std::vector<u32>{slot});
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{1, slot, SLOT_EVENT_ARRIVAL}}));
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(NamedObjects(), std::vector<std::string>{}) << "the closed token kept its state";
}

// A refresh that saw the token leave can be overtaken by its return, filed
// and opened by another thread before this refresh closes the slot: the
// returned token's object stays, and the removal is followed by an arrival,
// so that the last event a listener hears says the token is there, in
// whichever order the two threads' events come.
TEST_F(SlotLayerTest, RemovalOvertakenByTheReturnIsFollowedByAnArrival) {
  Start();
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &Record<1>), 0u);
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);
  TakeDeliveries();
  // The late close of the refresh that saw the removal, with the token back.
  EXPECT_EQ(SlotCloseToken(slot, 1, 1), 0u);
  EXPECT_EQ(TakeDeliveries(),
            (Deliveries{{1, slot, SLOT_EVENT_REMOVAL}, {1, slot, SLOT_EVENT_ARRIVAL}}));
  EXPECT_EQ(SlotLock(slot), 0u) << "the returned token's object was closed";
  EXPECT_EQ(SlotUnlock(slot), 0u);
}

// A listener that, at the first removal it hears, has another thread take
// the slot's lock and hold it until the test lets go: as another process of
// the user or another thread takes it between the refresh's close of the
// slot and the returned token's arrival.
std::atomic<u32> g_takeLockOf{0};
std::atomic<bool> g_lockTaken{false};
u32 HasTheLockTaken(u32 slot, u32 event) {
  u32 none = 0;
  if (event != SLOT_EVENT_REMOVAL || !g_takeLockOf.compare_exchange_strong(none, slot)) return 0;
  (void)kvtest::WaitUntil([] { return g_lockTaken.load(); });
  return 0;
}

// Another token plugged at the port of a token that this process opened,
// with the refresh seeing both the removal and the return: the removal keeps
// the object for the arrival (the device is there), and the arrival finds
// the slot's lock held and leaves the object to the first taker. That taker
// gets an object of the token that is there now, not the one the old token
// left: its information is the new token's.
TEST_F(SlotLayerTest, ArrivalBehindAHeldLockEndsTheObjectTheOldTokenLeft) {
  g_takeLockOf = 0;
  g_lockTaken = false;
  Start();
  uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  BlkTokenInfoTag before{};
  ASSERT_EQ(SlotGetTokenInfo(slot, &before), 0u);

  ASSERT_EQ(bench_.Unplug(device), 0);
  device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &HasTheLockTaken), 0u);
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    ASSERT_TRUE(kvtest::WaitUntil([] { return g_takeLockOf != 0; }));
    ASSERT_EQ(DevSlotLock(g_takeLockOf, 0), 0u);
    g_lockTaken = true;
    (void)kvtest::WaitUntil([&] { return letGo.load(); });
    EXPECT_EQ(DevSlotUnlock(g_takeLockOf), 0u);
  });
  EXPECT_EQ(List(), std::vector<u32>{slot});
  letGo = true;
  holder.join();
  ASSERT_EQ(g_takeLockOf, slot);
  ASSERT_TRUE(g_lockTaken);

  BlkTokenInfoTag after{};
  ASSERT_EQ(SlotGetTokenInfo(slot, &after), 0u);
  ASSERT_NE(before.u4SerialLen, 0u);
  EXPECT_NE(std::string(after.achSerial, after.u4SerialLen),
            std::string(before.achSerial, before.u4SerialLen))
      << "the slot answered with the object the old token left";
}

// A token that comes back while another thread (or another process of the
// user, which may wait for another user's) holds the slot's lock is listed;
// a poll of its events meanwhile answers none instead of waiting for the
// holder, and the token is taken once the holder lets go.
TEST_F(SlotLayerTest, EventPollOfATokenListedBehindAHeldLockDoesNotWait) {
  g_takeLockOf = 0;
  g_lockTaken = false;
  Start();
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  ASSERT_EQ(bench_.Unplug(device), 0);
  ASSERT_EQ(bench_.Replug(device), 0);
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &HasTheLockTaken), 0u);
  std::atomic<bool> letGo{false};
  std::atomic<bool> sawLetGo{false};
  std::thread holder([&] {
    ASSERT_TRUE(kvtest::WaitUntil([] { return g_takeLockOf != 0; }));
    ASSERT_EQ(DevSlotLock(g_takeLockOf, 0), 0u);
    g_lockTaken = true;
    sawLetGo = kvtest::WaitUntil([&] { return letGo.load(); });
    EXPECT_EQ(DevSlotUnlock(g_takeLockOf), 0u);
  });
  EXPECT_EQ(List(), std::vector<u32>{slot});
  u32 events = 7;
  EXPECT_EQ(SlotGetEvent(slot, &events), 0u);
  EXPECT_EQ(events, 0u);
  letGo = true;
  holder.join();
  ASSERT_TRUE(g_lockTaken);
  EXPECT_TRUE(sawLetGo) << "the poll waited for the holder of the slot's lock";
  EXPECT_EQ(SlotLock(slot), 0u);
  EXPECT_EQ(SlotUnlock(slot), 0u);
}

// A listener that holds up the first arrival it hears until another thread's
// lock of a slot has returned (at most a hang guard long), as a client's
// listener waits for its own lock, which a caller of the client holds.
std::atomic<u32> g_heardArrival{0};
std::atomic<bool> g_lockReturned{false};
std::atomic<bool> g_arrivalSawTheLock{false};
u32 WaitsForTheLock(u32 slot, u32 event) {
  u32 none = 0;
  if (event != SLOT_EVENT_ARRIVAL || !g_heardArrival.compare_exchange_strong(none, slot)) return 0;
  g_arrivalSawTheLock = kvtest::WaitUntil([] { return g_lockReturned.load(); });
  return 0;
}

// A refresh that opens two new tokens delivers the first one's arrival before
// it opens the second. A taker of the second in the meantime does not wait
// for that open, which may wait for it through the listener: it is told that
// there is no token yet, and takes the token once the refresh is done.
TEST_F(SlotLayerTest, ATakerDoesNotWaitForAnOpenBehindTheOpenersListeners) {
  g_heardArrival = 0;
  g_lockReturned = false;
  g_arrivalSawTheLock = false;
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  ASSERT_NE(bench_.Plug(slottest::Token(3)), 0u);
  ASSERT_EQ(SlotRegDevEventCallback(1, 1, &WaitsForTheLock), 0u);
  std::thread refresher([&] { EXPECT_EQ(List().size(), 2u); });
  ASSERT_TRUE(kvtest::WaitUntil([] { return g_heardArrival != 0; }));
  // The refresh has filed both tokens and delivers the first one's arrival.
  const std::vector<u32> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  const u32 slot = listed[0] == g_heardArrival ? listed[1] : listed[0];
  const u32 early = SlotLock(slot);
  g_lockReturned = true;
  if (early == 0) (void)SlotUnlock(slot);
  refresher.join();
  EXPECT_TRUE(g_arrivalSawTheLock) << "the lock waited for the open behind the listener";
  EXPECT_EQ(early, kNoToken);
  EXPECT_EQ(SlotLock(slot), 0u);
  EXPECT_EQ(SlotUnlock(slot), 0u);
}

// An open that holds the first token it opens until the test lets it go on
// (at most a hang guard long) and notes that it went on; the slot layer's
// clock, set by the test.
std::atomic<u32> g_heldOpenSlot{0};
std::atomic<bool> g_openGoesOn{false};
std::atomic<bool> g_openWentOn{false};
u32 HeldOpen(u32 slot, u8* header, u8* area) {
  u32 none = 0;
  if (g_heldOpenSlot.compare_exchange_strong(none, slot)) {
    (void)kvtest::WaitUntil([] { return g_openGoesOn.load(); });
    g_openWentOn = true;
  }
  return CosOpen(slot, header, area);
}
std::atomic<u64> g_tick{1000000};
u64 TestTick() { return g_tick; }

// A taker's time-out covers the whole taking: one that spent it waiting for
// the slot's lock and then finds the token's open still to come does not
// wait for that open as long again.
TEST_F(SlotLayerTest, ATakersTimeOutCoversItsLockAndItsWaitForTheOpen) {
  g_heldOpenSlot = 0;
  g_openGoesOn = false;
  g_openWentOn = false;
  kvtest::SetCosEntry<COS_FUN_INDEX_CosOpen>(&HeldOpen);
  SlotSetTickSource(&TestTick);
  kvtest::AtScopeEnd restore([] {
    g_openGoesOn = true;
    SlotSetTickSource(nullptr);
  });
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  ASSERT_NE(bench_.Plug(slottest::Token(3)), 0u);
  std::thread refresher([&] { EXPECT_EQ(List().size(), 2u); });
  kvtest::AtScopeEnd joinRefresher([&] { refresher.join(); });
  ASSERT_TRUE(kvtest::WaitUntil([] { return g_heldOpenSlot != 0; }));
  // The refresh has filed both tokens and holds the first one's open; the
  // second one's open comes after it.
  const std::vector<u32> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  const u32 slot = listed[0] == g_heldOpenSlot ? listed[1] : listed[0];
  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    EXPECT_EQ(DevSlotLock(slot, 0), 0u);
    holding = true;
    (void)kvtest::WaitUntil([&] { return letGo.load(); });
    (void)DevSlotUnlock(slot);
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return holding.load(); }));
  constexpr u32 kTimeOutMs = 60000;
  std::atomic<pid_t> takerId{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> returnedBeforeTheOpen{false};
  std::atomic<u32> result{0};
  std::thread taker([&] {
    takerId = static_cast<pid_t>(syscall(SYS_gettid));
    result = SlotLockTimeout(slot, kTimeOutMs);
    if (result == 0) (void)SlotUnlock(slot);
    const bool early = !g_openWentOn;
    returnedBeforeTheOpen = early;
    returned = true;
  });
  // The taker sleeps on the lock until its whole time-out has passed.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] { return takerId != 0 && kvtest::ThreadSleepsIn(takerId, SYS_futex); }));
  g_tick += kTimeOutMs;
  letGo = true;
  holder.join();
  // The held open goes on only once the taker has returned or the hang guard
  // has run out: a taker that waits for it returns after it.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return returned.load(); }));
  g_openGoesOn = true;
  taker.join();
  EXPECT_TRUE(returnedBeforeTheOpen) << "the taker waited for the open after its time-out";
  EXPECT_EQ(result.load(), kNoToken);
}

// The driver's close, noting whether it was told that the device left.
std::atomic<int> g_closes{0};
std::atomic<u32> g_lastCloseGone{0};
u32 NotedClose(u32 slot, u32 deviceGone) {
  ++g_closes;
  g_lastCloseGone = deviceGone;
  return CosClose(slot, deviceGone);
}

// An ordinary close of a held token waits for the last release; a removal
// that comes meanwhile makes that end a device-gone close, which marks the
// token's shared state to be reloaded.
TEST_F(SlotLayerTest, RemovalUpgradesAPendingCloseOfAHeldToken) {
  g_closes = 0;
  g_lastCloseGone = 0;
  kvtest::SetCosEntry<COS_FUN_INDEX_CosClose>(&NotedClose);
  Start();
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  EXPECT_EQ(SlotCloseToken(slot, 0, 0), 0u);
  ASSERT_EQ(bench_.Unplug(device), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  EXPECT_EQ(g_closes.load(), 0) << "the held token was ended under its holder";
  EXPECT_EQ(SlotTokenRelease(token), 0u);
  EXPECT_EQ(g_closes.load(), 1);
  EXPECT_EQ(g_lastCloseGone.load(), 1u) << "the removal was lost from the pending close";
}

// The driver's record of a token's last use, counted.
std::atomic<int> g_releases{0};
u32 CountedRelease(u32 slot) {
  ++g_releases;
  return CosRelease(slot);
}

// A release from a thread that does not hold the slot's lock is refused and
// changes nothing: the holder keeps its references and levels, the driver
// hears of no last use, the slot stays locked for others until the holder's
// own releases.
TEST_F(SlotLayerTest, ReleaseFromAThreadThatDoesNotHoldTheLockChangesNothing) {
  g_releases = 0;
  kvtest::SetCosEntry<COS_FUN_INDEX_CosRelease>(&CountedRelease);
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);
  ASSERT_EQ(SlotLock(slot), 0u);
  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  ASSERT_EQ(token->u4RefCount, 2u);
  g_releases = 0;

  EXPECT_EQ(OnAnotherThread([&] { return SlotUnlock(slot); }), KV_ERR_NOT_OWNER);
  EXPECT_EQ(OnAnotherThread([&] { return SlotTokenRelease(token); }), KV_ERR_NOT_OWNER);
  EXPECT_EQ(token->u4RefCount, 2u) << "another thread's unlock took a reference";
  EXPECT_EQ(g_releases.load(), 0) << "another thread's unlock reached the driver";
  EXPECT_EQ(LockFromAnotherThread(slot, 0), kNoToken);

  EXPECT_EQ(SlotTokenRelease(token), 0u);
  EXPECT_EQ(token->u4RefCount, 1u);
  EXPECT_EQ(LockFromAnotherThread(slot, 0), kNoToken);
  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(g_releases.load(), 2);
  EXPECT_EQ(LockFromAnotherThread(slot, 0), 0u) << "the holder's unlock kept the slot's lock";
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), 0u);
}

// A closed token that another thread tries to unlock stays its holder's: the
// holder's own unlock ends it, and the token plugged back is opened.
TEST_F(SlotLayerTest, ClosedTokenUnlockedFromAnotherThreadEndsAtItsHoldersUnlock) {
  Start();
  uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  const u32 slot = List().at(0);
  ASSERT_EQ(SlotLock(slot), 0u);
  ASSERT_EQ(bench_.Unplug(device), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  EXPECT_EQ(OnAnotherThread([&] { return SlotUnlock(slot); }), KV_ERR_NOT_OWNER);
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), KV_ERR_TIMEOUT);
  EXPECT_EQ(SlotUnlock(slot), 0u);
  EXPECT_EQ(DeviceLockFromAnotherThread(slot), 0u) << "the holder's unlock kept the slot's lock";
  device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  EXPECT_EQ(List(), std::vector<u32>{slot}) << "the closed object kept the slot";
  EXPECT_EQ(Finish(), 0u);
}

// The driver's device part of a dialog request, as the slot layer asks it.
struct UiParamCall {
  u32 slot;
  u32 appIndex;
  u32 extra;
  BlkUiReqInfoTag* info;
};
std::vector<UiParamCall> g_uiParamCalls;
u32 ScriptedUiParam(u32 slot, u32 appIndex, u32 extra, BlkUiReqInfoTag* info) {
  g_uiParamCalls.push_back({slot, appIndex, extra, info});
  if (info) info->u4SlotId = slot;
  return appIndex == 7 ? 0xE0616A82u : 0u;
}

TEST_F(SlotLayerTest, DialogRequestsTakeTheDevicePartFromTheTokensDriver) {
  kvtest::SetCosEntry<COS_FUN_INDEX_CosGetUiParam>(&ScriptedUiParam);
  g_uiParamCalls.clear();
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);

  BlkUiReqInfoTag info{};
  EXPECT_EQ(SlotTokenGetUiInfo(slot, 3, 0x10001u, &info), 0u);
  EXPECT_EQ(info.u4SlotId, slot);
  EXPECT_EQ(SlotTokenGetUiInfoDefault(slot, 0x10002u, &info), 0u);
  // The driver's failure is the result, and the token is given back.
  EXPECT_EQ(SlotTokenGetUiInfo(slot, 7, 0x10003u, &info), 0xE0616A82u);
  ASSERT_EQ(g_uiParamCalls.size(), 3u);
  const u32 expected[3][2] = {{3, 0x10001u}, {0, 0x10002u}, {7, 0x10003u}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_uiParamCalls[i].slot, slot);
    EXPECT_EQ(g_uiParamCalls[i].appIndex, expected[i][0]);
    EXPECT_EQ(g_uiParamCalls[i].extra, expected[i][1]);
    EXPECT_EQ(g_uiParamCalls[i].info, &info);
  }
  EXPECT_EQ(LockFromAnotherThread(slot, 100), 0u) << "the token was not given back";

  EXPECT_EQ(SlotTokenGetUiInfo(slot + 1, 0, 0x10001u, &info), kNoToken);
  EXPECT_EQ(g_uiParamCalls.size(), 3u);
}

TEST_F(SlotLayerTest, StartAndStopAreCounted) {
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
  Start();
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_FALSE(NamedObjects().empty()) << "the first stop must leave the layer running";
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(NamedObjects(), std::vector<std::string>{});
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
}

TEST_F(SlotLayerTest, DefaultApplicationFollowsTheProfileAndItsFailureIsNotReported) {
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  const u32 saved = profile->u4HasDefaultApp;
  profile->u4HasDefaultApp = 0;
  Start();
  const uint32_t device = bench_.Plug(slottest::Token(2));
  ASSERT_NE(device, 0u);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(slottest::CreationsOf(bench_, device).sent, 0u)
      << "no default application without the profile's flag";
  profile->u4HasDefaultApp = saved;
  EXPECT_EQ(Finish(), 0u);

  // The token refuses: the application exists already.
  ASSERT_EQ(bench_.ForceStatus(device, 0x6A89, slottest::kInsTagged), 0);
  Start();
  EXPECT_EQ(List().size(), 1u) << "a failed creation does not stop the open";
  const slottest::Creations creations = slottest::CreationsOf(bench_, device);
  EXPECT_EQ(creations.sent, 1u);
  EXPECT_EQ(creations.accepted, 0u);
}

TEST_F(SlotLayerTest, DefaultApplicationIsNotMadeWithAPinCutAway) {
  // A configured PIN longer than the default-application record holds: the
  // record carries no PIN, and no application may be made with an empty one.
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  for (u32 BlkProfileTag::*length :
       {&BlkProfileTag::u4DefSoPinLen, &BlkProfileTag::u4DefUserPinLen}) {
    const u32 saved = profile->*length;
    profile->*length = 65;
    Start();
    const uint32_t device = bench_.Plug(slottest::Token(2));
    ASSERT_NE(device, 0u);
    EXPECT_EQ(List().size(), 1u) << "the open goes on without the default application";
    profile->*length = saved;
    EXPECT_EQ(slottest::CreationsOf(bench_, device).sent, 0u);
    EXPECT_EQ(Finish(), 0u);
    ASSERT_EQ(bench_.Unplug(device), 0);
  }
}

TEST_F(SlotLayerTest, DriverEventOperationsNeedAnOpenedToken) {
  constexpr u32 kNotOpened = 0xE0601004u;
  u32 events = 0xFF;
  EXPECT_EQ(CosClose(7, 0), kNotOpened);
  EXPECT_EQ(CosHandleEvent(7, SLOT_EVENT_RESET), kNotOpened);
  EXPECT_EQ(CosGetEvent(7, nullptr, &events), kNotOpened);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(CosNotifyChange(7, SLOT_EVENT_CONTENT), kNotOpened);
  EXPECT_EQ(CosRelease(7), kNotOpened);

  // The reset test alone reports nothing and leaves the counters unread.
  Start();
  ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
  const u32 slot = List().at(0);
  AnnounceChange(slot, SLOT_EVENT_CONTENT);
  const u32 resetOnly = 1;
  EXPECT_EQ(CosGetEvent(slot, &resetOnly, &events), 0u);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(SlotGetEvent(slot, &events), 0u);
  EXPECT_EQ(events, SLOT_EVENT_CONTENT);
}

}  // namespace
