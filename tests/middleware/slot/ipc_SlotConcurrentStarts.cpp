// Fresh processes that start working on a token at the same moment: every
// slot that one of their threads lists, it locks, while the other threads of
// the same process are still opening the token; processes that are the
// token's first users all start and list it.
#include "SlotTokenFaultsFixture.h"

namespace {

// A token of its own, held by this process, and peers started per test.
class SlotConcurrentStarts : public slottest::SlotTokenFaults {};

using Peers = std::vector<std::unique_ptr<kvtest::Peer>>;

// That many peers, each running and waiting for its next line (it has
// answered one), so that lines written to all of them start their work
// together.
Peers RunningPeers(int count) {
  Peers peers;
  for (int i = 0; i < count; ++i)
    peers.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH));
  for (auto& peer : peers) {
    peer->WriteLine("clock 0");
    EXPECT_EQ(peer->ReadLine(), "0");
  }
  return peers;
}

// That many started peers, each with its slot layer started and no token
// opened yet.
Peers StartedPeers(int count) {
  Peers peers = RunningPeers(count);
  for (auto& peer : peers) {
    peer->WriteLine("start");
    EXPECT_EQ(peer->ReadLine(), "0");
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
      EXPECT_TRUE(kvtest::WaitUntil([pid] { return kvtest::AwaitsNamedLock(pid); }));
    }
    ASSERT_EQ(SlotUnlock(slot_), 0u);
    // No lock refused: the token stays plugged all along.
    for (auto& peer : peers) EXPECT_EQ(peer->ReadLine(), "0 0") << "round " << round;
    EndPeers(&peers);
  }
}

// A token that no process has open before each round: this process plugs
// it and leaves the slot layer to the peers.
class SlotFirstOpens : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    ASSERT_NE(bench_.Plug(slottest::Token(3)), 0u);
  }
};

TEST_F(SlotFirstOpens, ProcessesStartingTogetherAllStartAndListTheToken) {
  constexpr int kRounds = 60;
  constexpr int kProcesses = 8;
  std::string expected;
  Peers ending;
  for (int round = 0; round < kRounds; ++round) {
    Peers peers = RunningPeers(kProcesses);
    // They start together, while the last round's processes end.
    for (auto& peer : peers) peer->WriteLine("startlist");
    EndPeers(&ending);
    for (auto& peer : peers) {
      const std::string answer = peer->ReadLine();
      if (expected.empty() && answer.rfind("0 0 ", 0) == 0) expected = answer;
      EXPECT_EQ(answer.substr(0, 4), "0 0 ") << "round " << round << ": " << answer;
      // One slot id in every process.
      EXPECT_EQ(answer, expected) << "round " << round;
    }
    ending = std::move(peers);
  }
  EndPeers(&ending);
}

// C_Initialize starts the slot layer and lists every slot, opening the
// token: eight clients, all the token's first users, start together.
TEST_F(SlotFirstOpens, PkcsClientsStartingTogetherAllInitialise) {
  constexpr int kRounds = 100;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    Peers peers = RunningPeers(kProcesses);
    for (auto& peer : peers) peer->WriteLine("p11init");
    for (auto& peer : peers) EXPECT_EQ(peer->ReadLine(), "0") << "round " << round;
    EndPeers(&peers);
  }
}

}  // namespace
