// Fixture of the suites where real processes meet a faulty token: a token of
// its own, this process's slot layer with the driver's clock standing still,
// second processes (kvslotpeer) that work on the same token, and a check
// that every process lists the token and VERIFYs the default PIN.
#ifndef SLOT_TOKEN_FAULTS_FIXTURE_H
#define SLOT_TOKEN_FAULTS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CosContextTestSeam.h"
#include "SlotLayerFixture.h"
#include "SlotTokenRound.h"

namespace slottest {

// The driver's clock stands still here: a token state that another process
// keeps is always live, so a re-opening adopts it as it stands (the road on
// which stale application counts were trusted).
inline u64 StillClock() { return 0; }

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

}  // namespace slottest

#endif
