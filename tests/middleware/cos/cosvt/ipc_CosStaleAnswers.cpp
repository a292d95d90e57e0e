// Answers that nobody read never reach another command: real processes
// (this one and kvcospeer) on one virtual token while a process is killed
// between its command and the answer, the token is pulled in the middle of a
// multi-packet answer, the token breaks an answer, or the card resets while
// an answer waits. After each, every process works again (a round of list,
// lock, challenge and VERIFY of the default user PIN, CosRound.h) and the
// PIN has all its tries. Each runs twice: on the virtual token, which drops
// an unread answer when a new command starts, and on a token that keeps it,
// where only the host's draining keeps the answers apart.
#include <signal.h>

#include <memory>
#include <vector>

#include "CosRound.h"
#include "CosTokenFixture.h"

using namespace costoken;

namespace {

constexpr u8 kInsGetChallenge = 0x50;
// Busy packets before the answer of a command: the process that sent it is
// still polling them (50 ms each) when it is killed, which the test checks.
// Those left over come before the next answer on a token that keeps unread
// answers, so they are few.
constexpr u32 kBusyPackets = 60;
// Before a card reset, as many as no stalled machine gets through: the reset
// drops them all.
constexpr u32 kBusyPacketsBeforeReset = 20000;

class StaleAnswerTest : public TokenTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam()) {
      ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kKeepUnread, 1, 1));
    }
    // Every process on the real clock: they share one token state.
    CosSetTickSource(nullptr);
    ASSERT_EQ(CosDefaultDeviceInfo(kSlotId, &defaults_), 0u);
    BlkCosAppCreateTag record{};
    std::memcpy(record.szAppName, defaults_.szAppName, sizeof record.szAppName - 1);
    // The record is packed: its numbers are read by value.
    const u32 userLength = defaults_.u4UserPinLen, soLength = defaults_.u4SoPinLen;
    ASSERT_LE(userLength, sizeof record.au1UserPin);
    ASSERT_LE(soLength, sizeof record.au1SoPin);
    std::memcpy(record.au1UserPin, defaults_.au1UserPin, userLength);
    std::memcpy(record.au1SoPin, defaults_.au1SoPin, soLength);
    record.u4UserPinRetry = defaults_.u4UserPinRetry;
    record.u4SoPinRetry = defaults_.u4SoPinRetry;
    record.u4Rights = defaults_.u4Rights;
    ASSERT_EQ(CosApduCreateApp(kSlotId, &record), 0u);
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartPeer());
    ASSERT_NO_FATAL_FAILURE(EveryProcessWorks());
  }
  void TearDown() override {
    for (auto& peer : peers_) {
      peer->WriteLine("quit");
      EXPECT_EQ(peer->Wait(), 0);
    }
    peers_.clear();
    KillVictim();
    TokenTest::TearDown();
  }

  void StartPeer() {
    peers_.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_COS_PEER_PATH));
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Ask(*peers_.back(), std::string("start ") + product), "0 1");
  }
  static std::string Ask(kvtest::Peer& peer, const std::string& line) {
    peer.WriteLine(line);
    return peer.ReadLine();
  }
  void Inject(vt::Fault fault, uint8_t target, uint32_t count) {
    ASSERT_EQ(bench_.InjectFault(device_, fault, target, count), 0);
  }

  // Tries left of the default application's user PIN and their limit.
  std::pair<u32, u32> UserTries() {
    std::pair<u32, u32> tries{0, 1};
    EXPECT_EQ(DevSlotLock(kSlotId, 0xFFFFFFFFu), 0u);
    BlkCosDeviceContextTag* ctx = nullptr;  // opened by the rounds
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    EXPECT_EQ(CosGetDeviceContext(kSlotId, &ctx), 0u);
    if (ctx && CosAppOpenRecord(ctx, defaults_.szAppName, &app, &shared) == 0) {
      EXPECT_EQ(CosApduGetPinInfo(kSlotId, shared->u4AppId, 1, &tries.first, &tries.second,
                                  nullptr),
                0u);
      EXPECT_EQ(CosAppCloseRecord(ctx, app->u4Index, 0, 0), 0u);
    } else {
      ADD_FAILURE() << "the default application does not open";
    }
    DevSlotUnlock(kSlotId);
    return tries;
  }

  // A round in this process and in every peer, a new one included; the PIN
  // keeps all its tries.
  void EveryProcessWorks() {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    EXPECT_EQ(Round(), "0") << "this process";
    for (size_t i = 0; i < peers_.size(); ++i) EXPECT_EQ(Ask(*peers_[i], "round"), "0") << "peer " << i;
    EXPECT_EQ(Round(), "0") << "this process, after the others";
    const auto tries = UserTries();
    EXPECT_EQ(tries.first, tries.second);
    EXPECT_EQ(tries.second, u32{defaults_.u4UserPinRetry});
    peers_.back()->WriteLine("quit");
    EXPECT_EQ(peers_.back()->Wait(), 0);
    peers_.pop_back();
  }

  // A peer that did a round before sends GET CHALLENGE, and the token has
  // taken it (its answer waits behind busy packets).
  void ChallengeUnderWay(kvtest::Peer& peer, u32 busyPackets = kBusyPackets) {
    const u32 before = bench_.CommandCount(device_, kInsGetChallenge);
    ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kBusy, 0, busyPackets));
    peer.WriteLine("challenge");
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return bench_.CommandCount(device_, kInsGetChallenge) > before; }));
  }

  // The daemon serves its clients in turn: after two round trips of the
  // bench it has dropped the connection (and the claims) of a killed process.
  void SettleBus() {
    bench_.Counters(device_);
    bench_.Counters(device_);
  }

  void KillVictim() {
    if (!victim_) return;
    victim_->Kill(SIGKILL);
    victim_->Wait();
    victim_.reset();
  }

  BlkCosDefaultAppParamTag defaults_{};
  std::vector<std::unique_ptr<kvtest::Peer>> peers_;
  std::unique_ptr<kvtest::Peer> victim_;
};

TEST_P(StaleAnswerTest, ProcessKilledBetweenCommandAndAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  victim_ = std::move(peers_.back());
  peers_.pop_back();
  // Its device information cached, its next exchange is the challenge.
  ASSERT_EQ(Ask(*victim_, "round"), "0");
  ASSERT_NO_FATAL_FAILURE(ChallengeUnderWay(*victim_));
  victim_->Kill(SIGKILL);
  victim_->Wait();
  // It died waiting for the answer: it wrote no result, so the answer is
  // still the token's.
  EXPECT_EQ(victim_->ReadLine(), "");
  EXPECT_TRUE(victim_->AtEnd());
  victim_.reset();
  SettleBus();
  EveryProcessWorks();
}

TEST_P(StaleAnswerTest, TokenPulledInTheMiddleOfAMultiPacketAnswer) {
  // The challenge's answer in packets of three bytes; the token goes with the
  // third transfer of the exchange, after the command and the first packet.
  ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kSplitAnswer, 3, 1));
  ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kVanishAfter, 0, 2));
  EXPECT_EQ(Ask(*peers_[0], "challenge"), "E0601001");
  ASSERT_EQ(bench_.Replug(device_), 0);
  EveryProcessWorks();
}

TEST_P(StaleAnswerTest, BrokenAnswersOfTheTokenLeaveNothingBehind) {
  struct Case {
    const char* what;
    vt::Fault fault;
    uint8_t split;  // data bytes per packet, 0: as the token packs them
  };
  const Case cases[] = {
      {"inflated: packets past any answer", vt::Fault::kInflatedLength, 0},
      {"sequence break", vt::Fault::kSequenceBreak, 3},
      {"length field past the packet", vt::Fault::kOversizedLength, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.split) {
      ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kSplitAnswer, c.split, 1));
    }
    ASSERT_NO_FATAL_FAILURE(Inject(c.fault, 0, 1));
    EXPECT_EQ(Ask(*peers_[0], "challenge"), "E0619FFB");
    EveryProcessWorks();
  }
}

TEST_P(StaleAnswerTest, CardResetWhileAnAnswerWaits) {
  ASSERT_NO_FATAL_FAILURE(ChallengeUnderWay(*peers_[0], kBusyPacketsBeforeReset));
  ASSERT_NO_FATAL_FAILURE(Inject(vt::Fault::kCardReset, 0, 1));
  // The answer went with the reset: what comes back is no challenge.
  EXPECT_NE(peers_[0]->ReadLine(), "00000000");
  EveryProcessWorks();
}

INSTANTIATE_TEST_SUITE_P(Token, StaleAnswerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "KeepingUnreadAnswers" : "DroppingUnreadAnswers";
                         });

}  // namespace
