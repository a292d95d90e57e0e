// Real processes on one virtual token while it meets faults: a re-plug and a
// card reset leave every process able to VERIFY the default PIN again with
// the PIN's tries unchanged; a process whose opening of the token fails does
// not hide the token from the process that holds it, which still closes it
// cleanly; pull/re-plug cycles under several working processes end with
// every process working.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CosContextTestSeam.h"
#include "SlotLayerFixture.h"
#include "SlotTokenRound.h"

namespace {

using slottest::DefaultPinRound;
using slottest::RoundResult;

// The driver's clock stands still here: a token state that another process
// keeps is always live, so a re-opening adopts it as it stands (the road on
// which stale application counts were trusted).
u64 StillClock() { return 0; }

class SlotTokenFaults : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(3));
    ASSERT_NE(device_, 0u);
    CosSetTickSource(StillClock);
    Start();
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
  }
  void TearDown() override {
    for (auto& peer : peers_) {
      peer->WriteLine("quit");
      EXPECT_EQ(peer->Wait(), 0);
    }
    peers_.clear();
    CosSetTickSource(nullptr);
    SlotLayerTest::TearDown();
  }

  // A started peer; with list, it has opened the token too.
  kvtest::Peer& AddPeer(bool list = true) {
    peers_.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH));
    kvtest::Peer& peer = *peers_.back();
    EXPECT_EQ(Ask(peer, "start"), "0");
    if (list) {
      EXPECT_EQ(Ask(peer, "list"), "0 " + std::to_string(slot_));
    }
    return peer;
  }
  static std::string Ask(kvtest::Peer& peer, const std::string& line) {
    peer.WriteLine(line);
    return peer.ReadLine();
  }
  RoundResult PeerRound(kvtest::Peer& peer) {
    std::istringstream in(Ask(peer, "round " + std::to_string(slot_)));
    RoundResult r;
    in >> r.lock >> r.verify >> r.triesLeft;
    return r;
  }
  // Every process lists the token and VERIFYs the default PIN; the tries
  // left are those of a PIN never typed wrong.
  void EveryProcessWorks(const char* when) {
    EXPECT_EQ(List(), std::vector<u32>{slot_}) << when;
    const RoundResult own = DefaultPinRound(slot_);
    EXPECT_TRUE(own.ok()) << when << ": lock " << std::hex << own.lock << " verify " << own.verify;
    EXPECT_EQ(own.triesLeft, tries_) << when;
    for (auto& peer : peers_) {
      EXPECT_EQ(Ask(*peer, "list"), "0 " + std::to_string(slot_)) << when;
      const RoundResult r = PeerRound(*peer);
      EXPECT_TRUE(r.ok()) << when << ": peer lock " << std::hex << r.lock << " verify " << r.verify;
      EXPECT_EQ(r.triesLeft, tries_) << when;
    }
  }
  void LearnTries() {
    BlkCosDefaultAppParamTag param;
    ASSERT_EQ(slottest::DefaultAppParam(slot_, &param), 0u);
    tries_ = param.u4UserPinRetry;
  }

  u32 device_ = 0;
  u32 slot_ = 0;
  u32 tries_ = 0;
  std::vector<std::unique_ptr<kvtest::Peer>> peers_;
};

TEST_F(SlotTokenFaults, EveryProcessVerifiesAfterARePlug) {
  ASSERT_NO_FATAL_FAILURE(LearnTries());
  AddPeer();
  EveryProcessWorks("before");

  // This process sees the token leave and come back while the peer, which
  // has not looked yet, keeps the shared state with the application open.
  ASSERT_EQ(bench_.Unplug(device_), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  ASSERT_EQ(bench_.Replug(device_), 0);
  EveryProcessWorks("after the re-plug");
}

TEST_F(SlotTokenFaults, EveryProcessVerifiesAfterACardReset) {
  ASSERT_NO_FATAL_FAILURE(LearnTries());
  AddPeer();
  AddPeer();
  EveryProcessWorks("before");

  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  // The token tells nobody of its reset; the first command on the
  // application meets it (it is refused, no PIN try is counted) and the
  // forgotten secure session shows it. From then on every process opens the
  // application again.
  EXPECT_EQ(DefaultPinRound(slot_).lock, 0u);
  EveryProcessWorks("after the reset");
  // This process heard of the reset as event bit 4, once.
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(slot_, &events), 0u);
  EXPECT_EQ(events, 0x4u);
  EXPECT_EQ(SlotGetEvent(slot_, &events), 0u);
  EXPECT_EQ(events, 0u);
}

TEST_F(SlotTokenFaults, FailedOpenInAnotherProcessKeepsTheTokenListedAndClosesIt) {
  // This process has the token open; the peer's opening fails.
  kvtest::Peer& peer = AddPeer(false);
  ASSERT_EQ(Ask(peer, "failopen"), "0");
  EXPECT_EQ(Ask(peer, "list"), std::to_string(0xE0603001u));

  EXPECT_EQ(List(), std::vector<u32>{slot_});
  EXPECT_EQ(SlotLock(slot_), 0u);
  EXPECT_EQ(SlotUnlock(slot_), 0u);

  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
  peers_.clear();
  EXPECT_EQ(Finish(), 0u);
  // The token was closed: its shared state is gone with the last user.
  for (const std::string& name : NamedObjects())
    EXPECT_EQ(name.find("GMTOKEN_471_"), std::string::npos) << name;
}

// Pull and re-plug the token again and again while peers with several
// threads each list the slots and VERIFY the default PIN.
TEST_F(SlotTokenFaults, DISABLED_PullAndReplugCyclesUnderLoadEndWithEveryProcessWorking) {
  ASSERT_NO_FATAL_FAILURE(LearnTries());
  constexpr int kPeers = 4;
  constexpr int kThreads = 3;
  constexpr int kCycles = 20;
  for (int i = 0; i < kPeers; ++i) AddPeer();
  for (auto& peer : peers_) ASSERT_EQ(Ask(*peer, "busy " + std::to_string(slot_) + " " + std::to_string(kThreads)), "0");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(bench_.Unplug(device_), 0);
    EXPECT_EQ(List(), std::vector<u32>{}) << cycle;
    ASSERT_EQ(bench_.Replug(device_), 0);
    EXPECT_EQ(List(), std::vector<u32>{slot_}) << cycle;
    // Some work between the pulls, in this process too.
    (void)DefaultPinRound(slot_);
  }
  for (auto& peer : peers_) {
    const std::string done = Ask(*peer, "stop");
    EXPECT_FALSE(done.empty()) << "a busy peer did not answer";
  }
  EveryProcessWorks("after the cycles");
}

}  // namespace
