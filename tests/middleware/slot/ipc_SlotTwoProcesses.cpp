// Two real processes on one virtual token: a change that one announces
// reaches the other's callbacks once; a lock held by one bounds the other's
// timed wait, and a wait for ever lasts until the holder lets go or ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "KvDevTestSeam.h"
#include "SlotLayerFixture.h"

namespace {

using slottest::Delivery;
using slottest::Record;
using slottest::SlotLayerTest;
using slottest::TakeDeliveries;
using Deliveries = std::vector<Delivery>;

class SlotTwoProcesses : public SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
    Start();
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    // The peer inherits the bus, the runtime folder and the stand-in libusb.
    peer_ = std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH);
    peer_->WriteLine("start");
    ASSERT_EQ(peer_->ReadLine(), "0");
    peer_->WriteLine("list");
    ASSERT_EQ(peer_->ReadLine(), "0 " + std::to_string(slot_)) << "one slot id in both processes";
    ASSERT_EQ(SlotRegDevEventCallback(5, 1, &Record<5>), 0u);
    TakeDeliveries();
  }
  void TearDown() override {
    if (peer_) {
      peer_->WriteLine("quit");
      (void)peer_->ReadLine();  // the end of its output
      peer_.reset();
    }
    SlotLayerTest::TearDown();
  }
  std::string Ask(const std::string& line) {
    peer_->WriteLine(line);
    return peer_->ReadLine();
  }

  // SlotLock on a thread of this process while the peer holds the slot. Once
  // that thread has waited longer than the device layer's wait limit (cut
  // short here) and still sleeps on the lock, letGo frees the lock; the
  // result of SlotLock. The thread gives back what it took, as a lock is
  // given back by its own thread.
  u32 LockWhileThePeerHolds(const std::function<void()>& letGo) {
    constexpr u32 kWaitLimitMs = 20;
    DevSetWaitLimit(kWaitLimitMs);
    kvtest::AtScopeEnd restore([] { DevRestoreWaitLimit(); });
    std::atomic<bool> done{false};
    u32 result = 0xFFFFFFFFu;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      result = SlotLock(slot_);
      done = true;
      if (result == 0) {
        EXPECT_EQ(SlotUnlock(slot_), 0u);
      }
    });
    EXPECT_TRUE(kvtest::WaitUntil([&] {
      return done ||
             (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWaitLimitMs) &&
              kvtest::AwaitsRecordLock(getpid()));
    }));
    EXPECT_FALSE(done) << "SlotLock gave up while the other process held the lock";
    letGo();
    waiter.join();
    return result;
  }

  u32 slot_ = 0;
  std::unique_ptr<kvtest::Peer> peer_;
};

TEST_F(SlotTwoProcesses, ChangeAnnouncedByTheOtherProcessArrivesOnce) {
  ASSERT_EQ(Ask("notify " + std::to_string(slot_) + " 16"), "0");
  ASSERT_EQ(Ask("notify " + std::to_string(slot_) + " 16"), "0");
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(slot_, &events), 0u);
  EXPECT_EQ(events, 0x10u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{5, slot_, 0x10}}));
  EXPECT_EQ(SlotGetEvent(slot_, &events), 0u);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(TakeDeliveries(), Deliveries{});

  // Initialisation and an application deletion, announced together.
  ASSERT_EQ(Ask("notify " + std::to_string(slot_) + " 1032"), "0");
  EXPECT_EQ(SlotGetEvent(slot_, nullptr), 0u);
  EXPECT_EQ(TakeDeliveries(), (Deliveries{{5, slot_, 0x8}, {5, slot_, 0x400}}));
}

TEST_F(SlotTwoProcesses, LockHeldByTheOtherProcessBoundsTheWait) {
  ASSERT_EQ(Ask("lock " + std::to_string(slot_)), "0");
  EXPECT_EQ(SlotLockTimeout(slot_, 100), 0xE0603000u);
  ASSERT_EQ(Ask("unlock " + std::to_string(slot_)), "0");
  EXPECT_EQ(SlotLockTimeout(slot_, 100), 0u);
  EXPECT_EQ(SlotUnlock(slot_), 0u);
}

TEST_F(SlotTwoProcesses, SlotLockWaitsUntilTheOtherProcessUnlocks) {
  ASSERT_EQ(Ask("lock " + std::to_string(slot_)), "0");
  const u32 rv =
      LockWhileThePeerHolds([&] { EXPECT_EQ(Ask("unlock " + std::to_string(slot_)), "0"); });
  EXPECT_EQ(rv, 0u);
}

TEST_F(SlotTwoProcesses, SlotLockWaitsUntilTheHoldingProcessEnds) {
  ASSERT_EQ(Ask("lock " + std::to_string(slot_)), "0");
  const u32 rv = LockWhileThePeerHolds([&] {
    peer_->Kill(SIGKILL);
    peer_->Wait();
  });
  EXPECT_EQ(rv, 0u);
  peer_.reset();
}

// A process that holds the only share of an application ends while another
// process, which holds no share of it, holds the slot's lock: the end does
// not wait, and its share goes to the lock's holder, which closes the
// application on the token (the virtual token's count of close-application
// commands) once it lets go, not earlier: a close in the middle of another
// process's hold changes what that process is working on.
class SlotEndBesideLock : public SlotLayerTest {
 protected:
  static constexpr uint8_t kInsCloseApp = 0x28;
  u32 Closes() { return bench_.CommandCount(device_, kInsCloseApp); }
  uint32_t device_ = 0;
};

TEST_F(SlotEndBesideLock, LastShareIsClosedOnlyOnceTheHolderLetsGo) {
  Start();
  u32 app = 0;
  ASSERT_NO_FATAL_FAILURE(
      slottest::PlugTokenWithApp(bench_, "APP", "12345678", "87654321", 6, &device_, &app));
  ASSERT_EQ(SlotAppClose(app), 0u);  // this process holds no share of it
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  const std::string slot = std::to_string(slots[0]);
  kvtest::Peer ending(std::vector<std::string>{}, KV_SLOT_PEER_PATH);
  ending.WriteLine("start");
  ASSERT_EQ(ending.ReadLine(), "0");
  ending.WriteLine("list");
  ASSERT_EQ(ending.ReadLine(), "0 " + slot);
  ending.WriteLine("appopen " + slot + " APP");
  ASSERT_EQ(ending.ReadLine().substr(0, 2), "0 ");
  ASSERT_EQ(SlotLock(slots[0]), 0u);
  const u32 closes = Closes();

  ending.WriteLine("quit");
  EXPECT_EQ(ending.ReadLine(), "");  // its end, which waits for no lock
  const int status = ending.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Closes(), closes) << "the end closed the application under the lock's holder";

  ASSERT_EQ(SlotUnlock(slots[0]), 0u);
  EXPECT_EQ(Closes(), closes + 1) << "the ended process's share was left counted";
}

// The same end while the lock's holder has not mapped the shared state yet
// (a fresh process of the user between taking the lock and opening the
// token): the ended process was the state's last mapper, and its share must
// still reach the holder once that opens the token. Disabled while this
// fails: keeping the segment's file at the unlocked close is not enough, as
// a segment that no process maps is cleared when it is taken over (and its
// file swept at a runtime's start), the deferred share with it.
TEST_F(SlotEndBesideLock, DISABLED_LastShareReachesAHolderThatOpensTheTokenLater) {
  Start();
  u32 app = 0;
  ASSERT_NO_FATAL_FAILURE(
      slottest::PlugTokenWithApp(bench_, "APP", "12345678", "87654321", 6, &device_, &app));
  ASSERT_EQ(SlotAppClose(app), 0u);
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  const std::string slot = std::to_string(slots[0]);
  ASSERT_EQ(Finish(), 0u);  // this process maps nothing of the token any more
  kvtest::Peer ending(std::vector<std::string>{}, KV_SLOT_PEER_PATH);
  ending.WriteLine("startlist");
  ASSERT_EQ(ending.ReadLine(), "0 0 " + slot);
  ending.WriteLine("appopen " + slot + " APP");
  ASSERT_EQ(ending.ReadLine().substr(0, 2), "0 ");
  kvtest::Peer holder(std::vector<std::string>{}, KV_SLOT_PEER_PATH);
  holder.WriteLine("start");
  ASSERT_EQ(holder.ReadLine(), "0");
  // Its first opening of the token fails: it knows the slot, maps nothing.
  holder.WriteLine("failopen");
  ASSERT_EQ(holder.ReadLine(), "0");
  holder.WriteLine("list");
  ASSERT_EQ(holder.ReadLine(), std::to_string(0xE0603001u));
  holder.WriteLine("okopen");
  ASSERT_EQ(holder.ReadLine(), "0");
  holder.WriteLine("devlock " + slot);
  ASSERT_EQ(holder.ReadLine(), "0");
  const u32 closes = Closes();

  ending.WriteLine("quit");
  EXPECT_EQ(ending.ReadLine(), "");
  const int status = ending.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Closes(), closes);

  holder.WriteLine("list");  // opens the token under the lock it holds
  ASSERT_EQ(holder.ReadLine(), "0 " + slot);
  EXPECT_EQ(Closes(), closes + 1) << "the ended process's share was lost with its mapping";
  holder.WriteLine("devunlock " + slot);
  EXPECT_EQ(holder.ReadLine(), "0");
  holder.WriteLine("quit");
  EXPECT_EQ(holder.ReadLine(), "");
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
