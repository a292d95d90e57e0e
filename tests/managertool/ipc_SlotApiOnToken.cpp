// The manager tool's binding of the staged token library on virtual tokens,
// as the tool runs it: the monitor thread makes the library report arrivals
// and removals, binders are counted, the last end unloads the library, and
// ending waits for a slot call that another process's slot lock holds up
// instead of cancelling the thread inside the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KvTestSupport.h"
#include "MgrOneToken.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace {

using Event = std::pair<u32, u32>;  // slot id, event

std::mutex g_eventsMutex;
std::vector<Event> g_events;  // guarded by g_eventsMutex

u32 RecordEvent(u32 slot, u32 event) {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  g_events.emplace_back(slot, event);
  return 0;
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  return g_events;
}

bool Seen(const Event& event) {
  for (const Event& e : Events())
    if (e == event) return true;
  return false;
}

// The first slot with an arrival and no later removal, or 0.
u32 SlotOfNewestArrival() {
  u32 slot = 0;
  for (const Event& e : Events()) {
    if (e.second == 1) slot = e.first;
  }
  return slot;
}

bool LibraryLoaded() {
  void* handle = dlopen(KV_STAGED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

using mgrtest::Token;

class SlotApiOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    std::lock_guard<std::mutex> guard(g_eventsMutex);
    g_events.clear();
  }
  void TearDown() override {
    EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0xE060001Du) << "a test left a binding";
    EXPECT_TRUE(bench_.Stop());
  }
  vt::Bench bench_;
};

TEST_F(SlotApiOnToken, MonitorReportsArrivalsAndRemovalsAndTheLastEndUnloads) {
  const uint32_t first = bench_.Plug(Token(2));
  ASSERT_NE(first, 0u);
  ASSERT_FALSE(LibraryLoaded());
  ASSERT_EQ(SlotLibInitA(KV_STAGED_LIBRARY, RecordEvent), 0u);
  EXPECT_TRUE(LibraryLoaded());
  // A token present at the start arrives like one plugged later.
  ASSERT_TRUE(kvtest::WaitUntil([] { return SlotOfNewestArrival() != 0; }));
  const u32 firstSlot = SlotOfNewestArrival();
  const uint32_t second = bench_.Plug(Token(3));
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return SlotOfNewestArrival() != firstSlot; }));
  const u32 secondSlot = SlotOfNewestArrival();
  u32 slots[32] = {};
  u32 count = 32;
  ASSERT_EQ(XSlotList(1, slots, &count), 0u);
  EXPECT_EQ(count, 2u);

  ASSERT_EQ(bench_.Unplug(first), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return Seen({firstSlot, 2}); }));
  EXPECT_FALSE(Seen({secondSlot, 2}));

  // A second binder only counts; its end leaves the binding and the monitor.
  ASSERT_EQ(XSlotLibInit(KV_STAGED_LIBRARY, 4, nullptr), 0u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
  ASSERT_EQ(bench_.Replug(first), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return Events().back() == Event{firstSlot, 1}; }))
      << "the token comes back to its slot";

  EXPECT_EQ(SlotLibFinal(), 0u);
  EXPECT_FALSE(LibraryLoaded()) << "the last end unloads the library";
  EXPECT_EQ(XSlotGetEvent(secondSlot, nullptr), 0xE060001Du);
  EXPECT_EQ(SlotLibFinal(), 0u) << "nothing left to end";
}

// The monitor thread waits inside the library for a slot whose lock another
// process holds. Ending the binding asks the thread to stop and waits for that
// call: it neither returns after the three seconds of a forced end nor leaves
// the other process's lock in a changed state, and the library unloads once
// the lock is given back.
TEST_F(SlotApiOnToken, EndingWaitsForTheSlotCallThatAnotherProcessHoldsUp) {
  ASSERT_NE(bench_.Plug(Token(2)), 0u);
  // The token arrives while nobody holds its lock (an arrival behind a held
  // lock only lists the slot, and its polls do not wait); the monitor's next
  // poll of its events then waits for the holder.
  ASSERT_EQ(SlotLibInitA(KV_STAGED_LIBRARY, RecordEvent), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([] { return SlotOfNewestArrival() != 0; }));
  kvtest::Peer holder({KV_STAGED_LIBRARY}, KV_MGR_SLOT_HOLDER);
  const std::string locked = holder.ReadLine();
  ASSERT_EQ(locked.rfind("locked ", 0), 0u) << locked;
  ASSERT_EQ(locked.substr(locked.rfind(' ')), " 0") << locked;

  ASSERT_TRUE(kvtest::WaitUntil([] { return kvtest::AwaitsRecordLock(getpid()); }))
      << "the monitor thread never waited for the slot";
  auto ended = std::async(std::launch::async, [] { return SlotLibFinal(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(4)), std::future_status::timeout)
      << "the binding ended while its monitor thread was inside the library";
  EXPECT_TRUE(LibraryLoaded());

  holder.WriteLine("unlock");
  EXPECT_EQ(holder.ReadLine(), "unlocked 0");
  EXPECT_EQ(ended.get(), 0u);
  EXPECT_FALSE(LibraryLoaded());
  holder.WriteLine("final");
  EXPECT_EQ(holder.ReadLine(), "final 0");
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
