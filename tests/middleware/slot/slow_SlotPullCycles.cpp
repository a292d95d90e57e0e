// Pull and re-plug cycles while eight processes with four threads each list
// the slots and VERIFY the default PIN: this process lists no token after
// each pull and the token again after each return, no busy process hangs or
// crashes (each answers when told to stop; a freed handle used under the
// sanitizers would end it), and at the end every process works again with
// the PIN's tries unchanged. How soon each waiter sees a pull is measured by
// bench_slotpull, not checked here.
#include "SlotTokenFaultsFixture.h"

namespace {

using slottest::DefaultPinRound;
using slottest::SlotTokenFaults;

// A listing after the token's return may meet an open that fails (the
// token was pulled in the middle of another process's exchange); the slot
// is then tried anew at the next listing, as a client would list again.
std::vector<u32> ListUntilPresent() {
  constexpr int kListings = 10;
  std::vector<u32> listed;
  for (int i = 0; i < kListings && listed.empty(); ++i) {
    u32 slots[32] = {};
    u32 count = 0;
    if (SlotList(1, slots, &count) == 0) listed.assign(slots, slots + count);
  }
  return listed;
}

TEST_F(SlotTokenFaults, PullAndReplugCyclesUnderLoadEndWithEveryProcessWorking) {
  ASSERT_NO_FATAL_FAILURE(LearnTries());
  constexpr int kPeers = 7;  // eight processes with this one
  constexpr int kThreads = 4;
  constexpr int kCycles = 20;
  for (int i = 0; i < kPeers; ++i) AddPeer();
  const std::string busy = "busy " + std::to_string(slot_) + " " + std::to_string(kThreads);
  for (auto& peer : peers_) ASSERT_EQ(Ask(*peer, busy), "0");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(bench_.Unplug(device_), 0);
    EXPECT_EQ(List(), std::vector<u32>{}) << cycle;
    ASSERT_EQ(bench_.Replug(device_), 0);
    EXPECT_EQ(ListUntilPresent(), std::vector<u32>{slot_}) << cycle;
    (void)DefaultPinRound(slot_);
  }
  for (auto& peer : peers_) EXPECT_FALSE(Ask(*peer, "stop").empty()) << "a busy peer hangs";
  EveryProcessWorks("after the cycles");
}

}  // namespace
