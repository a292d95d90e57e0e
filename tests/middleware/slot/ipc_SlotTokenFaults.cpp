// Real processes on one virtual token while it meets faults: a re-plug and a
// card reset leave every process able to VERIFY the default PIN again with
// the PIN's tries unchanged, also every process started after a reset that
// the token's only holder has not met yet; a process whose opening of the token fails does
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

// What a new process's round sent to the token: its VERIFY answered 9000,
// after an OPEN APPLICATION when the card had closed the application; no
// command on the application after that was refused as on a closed one.
void ExpectVerifiedOnOpenApplication(const std::vector<vt::VtCommandRecord>& log, bool mustOpen,
                                     int process) {
  constexpr uint8_t kOpenApplication = 0x26;
  constexpr uint8_t kVerify = 0x18;
  constexpr uint16_t kNotOpen = 0x6985;
  bool opened = !mustOpen;
  int verifies = 0;
  for (const vt::VtCommandRecord& r : log) {
    if (r.ins == kOpenApplication && r.sw == 0x9000) opened = true;
    if (opened) {
      EXPECT_NE(r.sw, kNotOpen) << "process " << process << " ins " << int{r.ins};
    }
    if (r.ins != kVerify) continue;
    ++verifies;
    EXPECT_TRUE(opened) << "process " << process << ": VERIFY before OPEN APPLICATION";
    EXPECT_EQ(r.sw, 0x9000) << "process " << process;
  }
  EXPECT_EQ(verifies, 1) << "process " << process;
}

TEST_F(SlotTokenFaults, EveryNewProcessVerifiesAfterACardResetWhileAHolderIdles) {
  ASSERT_NO_FATAL_FAILURE(LearnTries());
  // This process holds the token (its token object and the shared state with
  // the application open) and stays idle: it sends nothing after the reset
  // until every new process has had its round.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  constexpr int kNewProcesses = 3;
  for (int i = 0; i < kNewProcesses; ++i) {
    (void)bench_.CommandLog(device_, true);
    kvtest::Peer& peer = AddPeer(false);
    // The peer's clock reads just after this process's last touch of the
    // state: it takes the state as it stands, as a process started right
    // after the holder's last call does.
    ASSERT_EQ(Ask(peer, "clock 1"), "0");
    ASSERT_EQ(Ask(peer, "list"), "0 " + std::to_string(slot_));
    const RoundResult r = PeerRound(peer);
    EXPECT_TRUE(r.ok()) << "process " << i << ": lock " << std::hex << r.lock << " verify "
                        << r.verify;
    EXPECT_EQ(r.triesLeft, tries_) << "process " << i;
    // The first one finds the application closed and opens it again.
    ExpectVerifiedOnOpenApplication(bench_.CommandLog(device_), i == 0, i);
  }
  // The holder meets its forgotten session at its first command and works
  // from then on, as every other process does.
  EXPECT_EQ(DefaultPinRound(slot_).lock, 0u);
  EveryProcessWorks("after the reset");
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
