// Two users on one token. The named objects are per user, so a desktop user
// and a sudo run have a device table and slot mutex each, and nothing of
// theirs keeps their exchanges apart: only the token's USB interface does.
// The host claims the interface around each exchange, and the kernel (usbfs)
// refuses a claim while another opener holds it (EBUSY, LIBUSB_ERROR_BUSY),
// as the stand-in does: the second user's exchange waits until the first's
// is over (within the overall wait limit) and never reaches the token in the
// middle of it. A process that holds the slot's lock keeps its claim from its
// first exchange to the lock's outermost release, so nothing of the second
// user comes between the first user's exchanges either.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "KvDevSlot.h"
#include "KvDevTestSeam.h"
#include "KvTestSupport.h"
#include "KvTestUser.h"
#include "VtCardOsFixture.h"

namespace {

using vtcos::Hex;

// This process holds the token's interface the way one exchange of the first
// user does: opened and claimed through libusb.
class InterfaceHold {
 public:
  InterfaceHold() {
    if (libusb_init(&context_) != 0) return;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    if (n == 1 && libusb_open(list[0], &handle_) == 0)
      claimed_ = libusb_claim_interface(handle_, 0) == 0;
    if (list) libusb_free_device_list(list, 1);
  }
  ~InterfaceHold() { Release(); }
  InterfaceHold(const InterfaceHold&) = delete;
  InterfaceHold& operator=(const InterfaceHold&) = delete;
  bool claimed() const { return claimed_; }
  void Release() {
    if (claimed_) libusb_release_interface(handle_, 0);
    claimed_ = false;
    if (handle_) libusb_close(handle_);
    handle_ = nullptr;
    if (context_) libusb_exit(context_);
    context_ = nullptr;
  }

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
};

class TwoUsersOnOneToken : public vtcos::CardOsSlotTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    CardOsSlotTest::SetUp();
    user_ = std::make_unique<kvtest::TestUser>("kvw" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    peerCopy_ = user_->CopyProgram(KV_DEVICE_SLOT_PEER_PATH, "kvdevslotpeer");
    ASSERT_FALSE(peerCopy_.empty());
    // The bus is open to the other user, as udev opens a token's device node
    // to the user at the seat.
    const std::string socket = bench().socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    other_ = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"--reuid=" + std::to_string(user_->uid()),
                                 "--regid=" + std::to_string(user_->gid()), "--clear-groups",
                                 peerCopy_},
        "/usr/bin/setpriv");
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Other(std::string("start ") + product), "0");
    ASSERT_EQ(Other("refresh"), "1");
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    if (other_) {
      other_->WriteLine("quit");
      EXPECT_EQ(other_->Wait(), 0);
      other_.reset();
    }
    CardOsSlotTest::TearDown();
    user_.reset();
  }
  std::string Other(const std::string& line) {
    other_->WriteLine(line);
    return other_->ReadLine();
  }
  // The second user's GET CHALLENGE: its result code and answer.
  std::string OthersChallenge() { return Other("send 1 0 " + Hex(vtcos::GetChallenge(8))); }
  // The second user's GET CHALLENGE while this process holds the interface:
  // it waits (the hand-shake: the bus refused its claim) and reaches nothing
  // until release() gives the interface back; its result code and answer.
  std::string OthersChallengeWaitingFor(const std::function<void()>& release) {
    const vt::VtCounters before = bench().Counters(device_);
    const uint32_t challenges = bench().CommandCount(device_, 0x50);
    other_->WriteLine("send 1 0 " + Hex(vtcos::GetChallenge(8)));
    EXPECT_TRUE(kvtest::WaitUntil([&] {
      return bench().Counters(device_).claimsRefused > before.claimsRefused;
    })) << "the second user's claim was not refused";
    EXPECT_EQ(bench().CommandCount(device_, 0x50), challenges) << "the command reached the token";
    release();
    return other_->ReadLine();
  }
  static bool WentThrough(const std::string& answer) {
    return answer.size() == 9u + 16u && answer.substr(0, 9) == "00000000 ";
  }
  // Creates an application (user PIN kUserPin) and opens it; its id.
  uint16_t CreateAndOpen(const std::string& name) {
    EXPECT_EQ(Sw(vtcos::kChannel, vtcos::CreateApp(name, "12345678", 5, kUserPin, 3, 0x11)),
              0x9000);
    const vtcos::Answer open = Run(vtcos::kPlain, vtcos::Ext(0x80, 0x26, 0, 0, vtcos::Text(name)));
    EXPECT_EQ(open.sw, 0x9000);
    return open.data.size() >= 10 ? static_cast<uint16_t>(open.data[8] << 8 | open.data[9]) : 0;
  }

  static constexpr const char* kUserPin = "123456";

  std::unique_ptr<kvtest::TestUser> user_;
  std::string peerCopy_;
  std::unique_ptr<kvtest::Peer> other_;
};

TEST_F(TwoUsersOnOneToken, SecondUsersExchangeWaitsForTheFirsts) {
  const uint32_t before = bench().CommandCount(device_, 0x50);
  InterfaceHold first;
  ASSERT_TRUE(first.claimed());
  // Once the first user's exchange is over, the second user's goes through.
  const std::string answered = OthersChallengeWaitingFor([&] { first.Release(); });
  EXPECT_TRUE(WentThrough(answered)) << answered;
  EXPECT_EQ(bench().CommandCount(device_, 0x50), before + 1);
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000) << "the first user goes on";
}

// A first user that never lets the interface go (a lock period that is never
// ended): the second user's exchange gives up at the overall wait limit with
// the code of an interface that cannot be claimed, and sends nothing.
TEST_F(TwoUsersOnOneToken, SecondUsersWaitEndsAtTheWaitLimit) {
  ASSERT_EQ(Other("waitlimit 300"), "0");
  const uint32_t before = bench().CommandCount(device_, 0x50);
  InterfaceHold first;
  ASSERT_TRUE(first.claimed());
  EXPECT_EQ(OthersChallenge(), "E060100A ");
  EXPECT_EQ(bench().CommandCount(device_, 0x50), before) << "the command reached the token";
  EXPECT_GT(bench().Counters(device_).claimsRefused, 1u) << "the claim was not tried again";
}

// The first user's slot lock covers a sequence of exchanges: a challenge
// and the VERIFY that answers it. The second user, whose slot lock is its
// own, would replace the challenge on the token in between; its exchange
// waits instead, never reaches the token, and goes through once the first
// user's outermost level of the lock is let go.
TEST_F(TwoUsersOnOneToken, SecondUsersExchangeWaitsThroughTheFirstsLockedSequence) {
  const uint16_t app = CreateAndOpen("APP");
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  const vtcos::Answer challenge = Run(vtcos::kPlain, vtcos::GetChallenge(8));
  ASSERT_EQ(challenge.sw, 0x9000);
  const uint32_t between = bench().CommandCount(device_, 0x50);
  const std::string answered = OthersChallengeWaitingFor([&] {
    EXPECT_EQ(Sw(vtcos::kChannel, vtcos::Verify(app, 1, kUserPin, challenge.data)), 0x9000)
        << "the holder's challenge was replaced";
    // A nested level and its release keep the claim.
    ASSERT_EQ(DevSlotLock(1, 0), 0u);
    ASSERT_EQ(DevSlotUnlock(1), 0u);
    EXPECT_EQ(bench().CommandCount(device_, 0x50), between) << "in the holder's nested level";
    ASSERT_EQ(DevSlotUnlock(1), 0u);
  });
  EXPECT_TRUE(WentThrough(answered)) << answered;
  EXPECT_EQ(bench().CommandCount(device_, 0x50), between + 1);
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000) << "the first user goes on";
}

// The claim is made by the first exchange of a lock period and kept to its
// end: a period that sends nothing opens nothing (the second user goes
// through meanwhile), and one with many exchanges claims once.
TEST_F(TwoUsersOnOneToken, LockPeriodClaimsAtItsFirstExchangeOnly) {
  const vt::VtCounters start = bench().Counters(device_);
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(DevSlotUnlock(1), 0u);
  ASSERT_EQ(DevSlotUnlock(1), 0u);
  EXPECT_EQ(bench().Counters(device_).opens, start.opens) << "a period without exchanges";
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  const std::string meanwhile = OthersChallenge();
  EXPECT_TRUE(WentThrough(meanwhile)) << "before the holder's first exchange: " << meanwhile;
  const vt::VtCounters first = bench().Counters(device_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  const vt::VtCounters held = bench().Counters(device_);
  EXPECT_EQ(held.opens, first.opens + 1);
  EXPECT_EQ(held.claims, first.claims + 1);
  ASSERT_EQ(DevSlotUnlock(1), 0u);
  // Without the lock each exchange claims for itself, as before.
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  EXPECT_EQ(bench().Counters(device_).claims, held.claims + 2);
}

// A lock period whose first exchange finds the interface claimed by another
// opener until after the wait limit: the claim comes before anything is
// sent, so the exchange fails, sends nothing and leaves the slot unmarked (no
// answer can be waiting, so the next command drains nothing); the period's
// next exchange claims.
TEST_F(TwoUsersOnOneToken, RefusedClaimOfALockPeriodSendsNothingAndLeavesNoMark) {
  const auto marked = [] {
    u32 flags = 0;
    u32 length = sizeof flags;
    EXPECT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &flags, &length), 0u);
    return (flags & KV_DEV_SLOT_DRAIN) != 0;
  };
  ASSERT_FALSE(marked());
  const uint32_t before = bench().CommandCount(device_, 0x50);
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  {
    InterfaceHold first;
    ASSERT_TRUE(first.claimed());
    DevSetWaitLimit(100);
    EXPECT_EQ(Run(vtcos::kPlain, vtcos::GetChallenge(8)).rv, 0xE060100Au);
    DevRestoreWaitLimit();
    EXPECT_EQ(bench().CommandCount(device_, 0x50), before) << "the command reached the token";
    EXPECT_FALSE(marked()) << "nothing was sent, yet the slot waits for a drain";
  }
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  EXPECT_FALSE(marked());
  const std::string after = OthersChallengeWaitingFor([] { ASSERT_EQ(DevSlotUnlock(1), 0u); });
  EXPECT_TRUE(WentThrough(after)) << "after the period's second try: " << after;
}

// An exchange of a lock period that broke off in its answer, on a token that
// keeps unread answers before a new command's: the mark that has the next
// command drain first is the user's own, and the other user's table has none,
// so the period drains what it left before it gives the claim back. The
// other user's next command gets its own answer, not the rest of the
// holder's.
TEST_F(TwoUsersOnOneToken, ALockPeriodDrainsWhatItLeftBeforeTheOtherUserComes) {
  ASSERT_EQ(bench().InjectFault(device_, vt::Fault::kKeepUnread, 1, 1), 0);
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(bench().InjectFault(device_, vt::Fault::kSplitAnswer, 3, 1), 0);
  ASSERT_EQ(bench().InjectFault(device_, vt::Fault::kSequenceBreak, 0, 1), 0);
  EXPECT_EQ(Run(vtcos::kPlain, vtcos::GetChallenge(8)).rv, 0xE0619FFBu);
  ASSERT_EQ(DevSlotUnlock(1), 0u);
  const std::string answered = OthersChallenge();
  EXPECT_TRUE(WentThrough(answered)) << answered;
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000) << "the first user goes on";
}

// The slot's lock is one among the process's threads too, and the claim
// belongs to its holder's lock period: another thread's release neither
// ends the period nor frees the claim, and the next holder starts without
// it.
TEST_F(TwoUsersOnOneToken, ClaimBelongsToTheHoldingThreadsPeriod) {
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  u32 foreignRelease = 0;
  std::thread([&] { foreignRelease = DevSlotUnlock(1); }).join();
  EXPECT_NE(foreignRelease, 0u) << "a thread without the lock released it";
  const std::string released = OthersChallengeWaitingFor([] { ASSERT_EQ(DevSlotUnlock(1), 0u); });
  EXPECT_TRUE(WentThrough(released)) << released;
  std::string beforeItsExchange, duringItsPeriod;
  std::thread([&] {
    ASSERT_EQ(DevSlotLock(1, 0), 0u);
    beforeItsExchange = OthersChallenge();
    EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
    duringItsPeriod = OthersChallengeWaitingFor([] { EXPECT_EQ(DevSlotUnlock(1), 0u); });
  }).join();
  EXPECT_TRUE(WentThrough(beforeItsExchange)) << beforeItsExchange;
  EXPECT_TRUE(WentThrough(duringItsPeriod)) << duringItsPeriod;
  const std::string after = OthersChallenge();
  EXPECT_TRUE(WentThrough(after)) << after;
}

// A token pulled while a lock period holds its claim: the release at the
// outermost unlock does what it can, and nothing stays claimed when the
// token comes back.
TEST_F(TwoUsersOnOneToken, PulledTokenLeavesNoClaimBehind) {
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  ASSERT_EQ(bench().Unplug(device_), 0);
  EXPECT_NE(Run(vtcos::kPlain, vtcos::GetChallenge(8)).rv, 0u);
  EXPECT_EQ(DevSlotUnlock(1), 0u);
  ASSERT_EQ(bench().Replug(device_), 0);
  const kvslottest::Refresh refreshed = kvslottest::RefreshSlots();
  EXPECT_EQ(refreshed.removed, std::vector<u32>{1});
  EXPECT_EQ(refreshed.added, std::vector<u32>{1});
  Other("refresh");
  const std::string answered = OthersChallenge();
  EXPECT_TRUE(WentThrough(answered)) << answered;
  // The same with the handle closed (the removal seen) before the unlock.
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  ASSERT_EQ(bench().Unplug(device_), 0);
  EXPECT_EQ(kvslottest::RefreshSlots().removed, std::vector<u32>{1});
  EXPECT_EQ(DevSlotUnlock(1), 0u);
  ASSERT_EQ(bench().Replug(device_), 0);
  EXPECT_EQ(kvslottest::RefreshSlots().added, std::vector<u32>{1});
  Other("refresh");
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  const std::string again = OthersChallenge();
  EXPECT_TRUE(WentThrough(again)) << again;
}

// The table's end (C_Finalize, the library's unload) while another thread's
// lock period holds the claim: the end gives the claim back with the handle,
// so the other user reaches the token afterwards, and the holder's late
// release finds no lock to release.
TEST_F(TwoUsersOnOneToken, TheTablesEndGivesBackAnotherThreadsClaim) {
  std::promise<bool> claimed;
  std::promise<void> ended;
  u32 lateRelease = 0;
  std::thread holder([&] {
    const bool held = DevSlotLock(1, 0) == 0u &&
                      Sw(vtcos::kPlain, vtcos::GetChallenge(8)) == 0x9000;
    claimed.set_value(held);
    ended.get_future().wait();
    lateRelease = DevSlotUnlock(1);
  });
  const bool held = claimed.get_future().get();
  EXPECT_TRUE(held);
  const auto end = [&] {
    EXPECT_EQ(DevSlotFinal(), 0u);
    started_ = false;
  };
  const std::string after = held ? OthersChallengeWaitingFor(end) : (end(), OthersChallenge());
  EXPECT_TRUE(WentThrough(after)) << after;
  ended.set_value();
  holder.join();
  EXPECT_NE(lateRelease, 0u);
}

// A child forked without exec while the parent's lock period holds the
// claim: the claim is the parent's, so the child's exchange (it holds no
// lock) claims the interface for itself and waits (here until a short wait
// limit) instead of going out over the parent's claim, and the child's end
// leaves that claim alone.
TEST_F(TwoUsersOnOneToken, ForkedChildKeepsOffTheParentsClaim) {
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  ASSERT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000);
  const uint32_t before = bench().CommandCount(device_, 0x50);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    DevSetWaitLimit(100);
    const vtcos::Bytes command = vtcos::GetChallenge(8);
    u8 answer[64];
    u32 length = sizeof answer;
    const u32 rv = DevSlotTransmit(1, vtcos::kPlain, command.data(),
                                   static_cast<u32>(command.size()), answer, &length);
    _exit(write(fds[1], &rv, sizeof rv) == static_cast<ssize_t>(sizeof rv) ? 0 : 1);
  }
  close(fds[1]);
  // The child's answer fits the pipe, so its end comes first; once it has
  // ended the read below cannot block.
  int status = -1;
  const bool ended = kvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  u32 childResult = 0;
  const ssize_t got = read(fds[0], &childResult, sizeof childResult);
  close(fds[0]);
  ASSERT_TRUE(ended) << "the child hung";
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof childResult));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(childResult, 0xE060100Au);
  EXPECT_EQ(bench().CommandCount(device_, 0x50), before) << "the child's command reached the token";
  // The child's end left the parent's claim: the other user waits for it.
  const std::string after = OthersChallengeWaitingFor([&] {
    EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000) << "the parent goes on";
    ASSERT_EQ(DevSlotUnlock(1), 0u);
  });
  EXPECT_TRUE(WentThrough(after)) << after;
}

}  // namespace
