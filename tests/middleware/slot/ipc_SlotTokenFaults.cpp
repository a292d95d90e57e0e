// Real processes on one virtual token while it meets faults: a re-plug and a
// card reset leave every process able to VERIFY the default PIN again with
// the PIN's tries unchanged; a process whose opening of the token fails does
// not hide the token from the process that holds it, which still closes it
// cleanly.
#include "SlotTokenFaultsFixture.h"

namespace {

using slottest::DefaultPinRound;
using slottest::RoundResult;
using slottest::SlotTokenFaults;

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

}  // namespace
