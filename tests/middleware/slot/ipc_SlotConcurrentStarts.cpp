// Fresh processes that start working on a token at the same moment: every
// slot that one of their threads lists, it locks, while the other threads of
// the same process are still opening the token.
#include "SlotTokenFaultsFixture.h"

namespace {

// A token of its own, held by this process, and peers started per test.
class SlotConcurrentStarts : public slottest::SlotTokenFaults {};

using Peers = std::vector<std::unique_ptr<kvtest::Peer>>;

// That many started peers, each with its slot layer started and no token
// opened yet.
Peers StartedPeers(int count) {
  Peers peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH));
    peers.back()->WriteLine("start");
    EXPECT_EQ(peers.back()->ReadLine(), "0");
  }
  return peers;
}

void EndPeers(Peers* peers) {
  for (auto& peer : *peers) {
    peer->WriteLine("quit");
    EXPECT_EQ(peer->Wait(), 0);
  }
  peers->clear();
}

TEST_F(SlotConcurrentStarts, EverySlotThatAFreshProcessListsLocksWhileItsOtherThreadsOpenIt) {
  constexpr int kRounds = 30;
  constexpr int kProcesses = 4;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    Peers peers = StartedPeers(kProcesses);
    // This process holds the slot while the peers start: each peer's opening
    // of the token waits for the lock among its own threads that already
    // listed the slot, as it does behind any busy process.
    ASSERT_EQ(SlotLock(slot_), 0u);
    for (auto& peer : peers) peer->WriteLine("rush " + std::to_string(kThreads));
    for (auto& peer : peers) {
      const pid_t pid = peer->pid();
      EXPECT_TRUE(kvtest::WaitUntil([pid] { return kvtest::AwaitsRecordLock(pid); }));
    }
    ASSERT_EQ(SlotUnlock(slot_), 0u);
    // No lock refused: the token stays plugged all along.
    for (auto& peer : peers) EXPECT_EQ(peer->ReadLine(), "0 0") << "round " << round;
    EndPeers(&peers);
  }
}

}  // namespace
