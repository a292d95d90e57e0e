// PKCS#11 clients of two users on one virtual token, as two desktop users (or
// a desktop user and a service under another uid) share one token: this
// user's clients and those of a user made for the test, each a real process
// (kvp11peer) with the token library linked in. The two users' processes
// share no named objects (slot locks, token state, PIN caches): they meet only
// at the token's USB interface, which one process at a time can claim.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"
#include "KvTestUser.h"
#include "P11TokenClients.h"

namespace p11clients {
namespace {

constexpr uint8_t kCloseApplication = 0x28;

bool ApplicationClosed(const std::vector<vt::VtCommandRecord>& log) {
  for (const vt::VtCommandRecord& r : log)
    if (r.ins == kCloseApplication && r.sw == 0x9000) return true;
  return false;
}

class P11TwoUsers : public P11TokenClients {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    P11TokenClients::SetUp();
    if (HasFatalFailure()) return;
    user_ = std::make_unique<kvtest::TestUser>("kvq" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    peerCopy_ = user_->CopyProgram(KV_P11_PEER_PATH, "kvp11peer");
    ASSERT_FALSE(peerCopy_.empty());
    // The bus is open to the other user, as udev opens a token's device node
    // to the user at the seat.
    const std::string socket = bench_.socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    P11TokenClients::TearDown();
    user_.reset();
  }
  // A client of the other user: its named objects in its own folder.
  std::unique_ptr<kvtest::Peer> OthersPeer() {
    return std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"--reuid=" + std::to_string(user_->uid()),
                                 "--regid=" + std::to_string(user_->gid()), "--clear-groups",
                                 "/usr/bin/env", "-u", "KVTEST_OBJECT_ROOT", peerCopy_},
        "/usr/bin/setpriv");
  }
  Client Others() { return Client(OthersPeer()); }
  // A fresh process of the other user that only looks at the token comes and
  // goes (start, slot list, token information, a session opened and closed,
  // end): as it ends it closes the application on the token, since the other
  // user counts no share of this user's, and this user's login there goes
  // with it. The token's log starts afresh before it.
  void OthersProcessComesAndGoes() {
    (void)bench_.CommandLog(device_, true);
    {
      Client visitor = Others();
      ASSERT_EQ(visitor.Ask("visit"), "0");
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return ApplicationClosed(bench_.CommandLog(device_)); }));
  }

  std::unique_ptr<kvtest::TestUser> user_;
  std::string peerCopy_;
};

// The other user's idle logged-in session signs after a client of this user
// came, signed and went (it opened and closed the application on the token
// and proved the PIN there), and the same the other way round.
TEST_F(P11TwoUsers, IdleSessionSignsAfterTheOtherUsersClientCameAndWent) {
  for (const bool otherIdles : {true, false}) {
    SCOPED_TRACE(otherIdles ? "the other user's session idles" : "this user's session idles");
    Client idle = otherIdles ? Others() : Mine();
    Client coming = otherIdles ? Mine() : Others();
    ASSERT_NO_FATAL_FAILURE(idle.LogIn());
    ASSERT_EQ(idle.Ask("sign"), "0");
    EXPECT_EQ(coming.Ask("process " + kUser), "0");
    EXPECT_EQ(idle.Ask("sign"), "0") << "the idle session after the other's client";
    EXPECT_EQ(idle.Ask("logout"), "0");
    EXPECT_EQ(idle.Ask("login " + kUser), "0") << "a new login without C_Finalize";
    EXPECT_EQ(idle.Ask("sign"), "0");
    EXPECT_EQ(idle.Ask("final"), "0");
  }
}

// Whether the application was opened again on the token before the first
// refusal of the instruction for want of the PIN.
bool ReopenedBeforeTheRefusal(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  bool reopened = false;
  for (const vt::VtCommandRecord& r : log) {
    if (r.ins == kOpenApplication && r.sw == 0x9000) reopened = true;
    if (r.ins == ins && r.sw == 0x6982) return reopened;
  }
  return false;
}

// A logged-in signer of this user beside fresh processes of the other user
// that only look at the token (start, slot list, token information, a
// session opened and closed, end): each closes the application on the token
// as it ends, since the other user counts no share of this user's, and the
// token's login goes with it. A signature checks and uses its key within one
// lock period, so such a close comes only between two of the signer's
// calls: the key's check meets the closed application, which the driver
// opens again, and the signature's own key-use proof follows. One comes
// between two calls; then also one at the end of the signature's lock
// period, which the next signature meets. Then a signing command refused
// (as when the login went without a close), after the application was
// opened again: the PIN is proved once more under the slot's lock with the
// command. Last, a close at the end of each of the next three lock periods
// that prove the PIN (the other user's processes ending one after another):
// three signatures one after another, each meeting the close of the one
// before. Every signature is made with the signing command refused at most
// where the token was told to, the session stays logged in, and no PIN try
// is spent.
TEST_F(P11TwoUsers, SignerKeepsItsLoginWhileTheOtherUsersProcessesComeAndGo) {
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  ASSERT_EQ(signer.Ask("sign"), "0");
  struct Case {
    const char* what;
    uint8_t closeAfter;  // the instruction whose lock periods end with a close
    uint32_t closes;     // how many lock periods end so
    bool signRefused;
    const char* trail;
  };
  for (const Case& c :
       {Case{"a close between two calls", 0, 0, false, ""},
        Case{"and a close at the end of the signature's lock period", kVerify, 1, false, ""},
        Case{"and the signing command refused", kVerify, 1, true, "rppk"},
        Case{"and a close at the end of each of the next 3 proving lock periods", kVerify, 3,
             false, ""}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(OthersProcessComesAndGoes());
    if (c.closes != 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCloseAfter, c.closeAfter, c.closes), 0);
    }
    if (c.signRefused) {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kRsaSign, 1), 0);
    }
    // A signature for each close and one more, which meets the last.
    for (uint32_t signature = 0; signature <= c.closes; ++signature) {
      SCOPED_TRACE("signature " + std::to_string(signature));
      EXPECT_EQ(signer.Ask("sign"), "0");
      EXPECT_EQ(signer.Ask("loggedin"), "1");
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      // One proof after the refusal, under the lock with the command (and
      // the signature's own key-use proof again).
      const std::string trail = FromRefusal(ProofTrail(log, kRsaSign));
      EXPECT_EQ(trail, signature == 0 ? c.trail : "") << LogText(log);
      if (c.signRefused && signature == 0) {
        EXPECT_TRUE(ReopenedBeforeTheRefusal(log, kRsaSign)) << LogText(log);
      }
      EXPECT_EQ(PinRefusals(log), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(signer.Ask("sign"), "0");
  EXPECT_EQ(signer.Ask("loggedin"), "1");
}

// Writes of a logged-in session after the other user's process came and went
// between two calls and closed the application on the token: a private data
// object (its file made, then refused its content) and a key pair (its
// container refused). The refused step is made again after one proof of the
// cached PIN, once: the call succeeds, the session stays logged in and no
// PIN try is spent.
TEST_F(P11TwoUsers, WritesOfALoggedInSessionAfterTheOtherUsersProcessCameAndWent) {
  constexpr uint8_t kWriteFile = 0x3A, kCreateContainer = 0x40;
  Client writer = Mine();
  ASSERT_NO_FATAL_FAILURE(writer.LogIn());
  ASSERT_EQ(writer.Ask("find"), "0 1");
  struct Case {
    const char* call;
    uint8_t refused;
  };
  for (const Case& c : {Case{"mkdata", kWriteFile}, Case{"genkey Written", kCreateContainer}}) {
    SCOPED_TRACE(c.call);
    ASSERT_NO_FATAL_FAILURE(OthersProcessComesAndGoes());
    EXPECT_EQ(writer.Ask(c.call), "0");
    EXPECT_EQ(writer.Ask("loggedin"), "1");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
    // Refused once, proved once, made (a key generation's key-use check
    // proves the PIN again after).
    const std::string trail = FromRefusal(ProofTrail(log, c.refused));
    EXPECT_EQ(trail.substr(0, 3), "rpk") << LogText(log);
    EXPECT_EQ(std::count(trail.begin(), trail.end(), 'r'), 1) << trail;
    EXPECT_EQ(PinRefusals(log), std::vector<std::string>{});
  }
  EXPECT_EQ(writer.Ask("find"), "0 2");
}

// Two signers of this user, each on a session logged in once, sign again and
// again beside two loops of the other user's fresh processes that only look
// at the token, each of which closes the application on the token as it
// ends, whenever the signers are between two of their lock periods. For a
// few seconds (KVTEST_SIGNERS_SECONDS, for the long runs made by hand): no
// signature answers CKR_USER_NOT_LOGGED_IN (or anything but CKR_OK), both
// sessions stay logged in, and the token refuses no PIN.
TEST_F(P11TwoUsers, SignersBesideTheOtherUsersComingAndGoingProcesses) {
  const int seconds = RunSeconds("KVTEST_SIGNERS_SECONDS");
  ASSERT_GT(seconds, 0) << "KVTEST_SIGNERS_SECONDS=" << std::getenv("KVTEST_SIGNERS_SECONDS");
  std::vector<std::unique_ptr<Client>> signers;
  for (int i = 0; i < 2; ++i) {
    signers.push_back(std::make_unique<Client>(MinePeer()));
    ASSERT_NO_FATAL_FAILURE(signers.back()->LogIn());
    ASSERT_EQ(signers.back()->Ask("rounds " + kUser + " signs 0"), "0");
  }
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> visits{0}, closes{0};
  std::map<std::string, unsigned long> visitFailures;
  std::mutex failuresMutex;
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) {
    loops.emplace_back([&] {
      while (!stop) {
        Client visitor = Others();
        const std::string rv = visitor.Ask("visit");
        ++visits;
        if (rv == "0") continue;
        std::lock_guard<std::mutex> lock(failuresMutex);
        ++visitFailures[rv];
      }
    });
  }
  // The token's log keeps only its newest commands: it is read as it grows.
  std::vector<std::string> refusals;
  const auto gather = [&] {
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    for (const vt::VtCommandRecord& r : log)
      if (r.ins == kCloseApplication && r.sw == 0x9000) ++closes;
    for (std::string& refusal : PinRefusals(log)) refusals.push_back(std::move(refusal));
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gather();
  }
  stop = true;
  for (std::thread& loop : loops) loop.join();
  for (auto& signer : signers) {
    const Counts counts = ParseCounts(signer->Ask("stop"));
    std::printf("signer: %s\n", counts.text.c_str());
    EXPECT_GT(counts.ok, 0u) << counts.text;
    EXPECT_EQ(counts.codes.count(CKR_USER_NOT_LOGGED_IN), 0u) << counts.text;
    EXPECT_EQ(counts.failed, 0u) << counts.text;
    EXPECT_EQ(signer->Ask("loggedin"), "1");
  }
  gather();
  std::printf("the other user's processes: %lu, applications closed: %lu\n", visits.load(),
              closes.load());
  EXPECT_EQ(visitFailures, (std::map<std::string, unsigned long>{}));
  EXPECT_GT(closes.load(), 0u);
  EXPECT_EQ(refusals, std::vector<std::string>{});
}

// A logged-in call whose command the token refuses for want of the PIN,
// after which the other user takes the token's interface (at the release of
// the caller's claim) and keeps it past the caller's wait bound (shortened
// here): the PIN cannot be proved again, the call fails with
// CKR_DEVICE_ERROR, and the session stays logged in. Once the other user
// lets go, the next call proves the PIN and is made. A signature checks and
// uses its key in one lock period, the proof again with them, so the other
// user cannot come between its refusal and its proof: a key pair's
// generation, whose steps each take their own lock period, can have it so
// (its container's creation refused).
TEST_F(P11TwoUsers, ProofPastTheOtherUsersHoldFailsTheCallAndKeepsTheLogin) {
  constexpr uint8_t kCreateContainer = 0x40;
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  ASSERT_EQ(signer.Ask("sign"), "0");
  ASSERT_EQ(signer.Ask("waitlimit 1500"), "0");
  uint32_t generation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(signer, &generation, &steps, "genkey Measured"));
  const auto creating = std::find_if(steps.begin(), steps.end(), [](const vt::VtCommandRecord& r) {
    return r.ins == kCreateContainer;
  });
  ASSERT_NE(creating, steps.end()) << LogText(steps);
  // The container's creation is refused, and held until the other user is
  // ready to take the interface.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kCreateContainer), 0);
  ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(
      signer, static_cast<uint32_t>(creating - steps.begin()), generation, "genkey Refused"));
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0), 0);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
  EXPECT_EQ(signer.Answer(), "30") << "CKR_DEVICE_ERROR";
  EXPECT_EQ(signer.Ask("loggedin"), "1");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0, 0), 0);
  EXPECT_EQ(signer.Ask("genkey Made"), "0");
  EXPECT_EQ(signer.Ask("sign"), "0");
  EXPECT_EQ(signer.Ask("loggedin"), "1");
  EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)), std::vector<std::string>{});
}

// Starts while the other user holds the token's interface through a lock
// period that never ends by itself: the library starts and lists the token
// without waiting for the other user, ends without waiting for it either,
// and reads the token once it can.
TEST_F(P11TwoUsers, StartWhileTheOtherUserHoldsTheToken) {
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  Client mine = Mine();
  EXPECT_EQ(mine.Ask("init"), "0");
  EXPECT_EQ(mine.Ask("slots"), "0 1");
  EXPECT_EQ(mine.Ask("final"), "0");
  EXPECT_EQ(mine.Ask("init"), "0");
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(mine.Ask("open"), "0");
  EXPECT_EQ(mine.Ask("login " + kUser), "0");
  EXPECT_EQ(mine.Ask("sign"), "0");
}

// A search while the other user holds the token past this process's wait
// limit (shortened here): the search fails with a standard code and never
// answers CKR_OK without the key; once the other user lets go, it finds it.
TEST_F(P11TwoUsers, SearchPastTheWaitFailsInsteadOfMissingTheKey) {
  Client mine = Mine();
  ASSERT_NO_FATAL_FAILURE(mine.LogIn());
  ASSERT_EQ(mine.Ask("find"), "0 1");
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  ASSERT_EQ(mine.Ask("waitlimit 200"), "0");
  EXPECT_EQ(mine.Ask("find"), "30 0") << "CKR_DEVICE_ERROR, and no key";
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(mine.Ask("find"), "0 1");
}

// A client of this user waits in a signature for the interface that the other
// user holds, with the slot's lock of this user held all the while: a new
// client of this user starts and lists the token without waiting behind it,
// while it still waits, and uses the token once the other user lets go.
TEST_F(P11TwoUsers, StartBesideASiblingWaitingForTheOtherUser) {
  Client sibling = Mine();
  ASSERT_NO_FATAL_FAILURE(sibling.LogIn());
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  const u32 before = refused();
  sibling.Send("sign");
  // The hand-shake: the bus refused the sibling's claim, so it waits.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
  Client newcomer = Mine();
  EXPECT_EQ(newcomer.Ask("init"), "0");
  EXPECT_EQ(newcomer.Ask("slots"), "0 1");
  // The sibling has not answered and its claim is still being refused.
  EXPECT_TRUE(sibling.StillBusy()) << "the sibling stopped waiting before the start ended";
  const u32 after = refused();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return refused() > after; }));
  EXPECT_TRUE(sibling.StillBusy());
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(sibling.Answer(), "0");
  EXPECT_EQ(newcomer.Ask("open"), "0");
  EXPECT_EQ(newcomer.Ask("login " + kUser), "0");
  EXPECT_EQ(newcomer.Ask("sign"), "0");
  EXPECT_EQ(newcomer.Ask("final"), "0");
}

// A call that waits the whole bound (shortened here) for the interface that
// the other user holds fails with CKR_DEVICE_ERROR after one wait, however
// many exchanges it has (the token information of a token listed while the
// other user held it tries the open in the slot's check and again in the
// call), and the calls that end the work after it (logout, C_Finalize) try
// the interface once each instead of waiting again. A signature after the
// other user let go gets the token, and waits anew the next time.
TEST_F(P11TwoUsers, ACallWaitsTheBoundOnceAndTheEndNotAgain) {
  constexpr int kBoundMs = 1500;
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  struct Case {
    const char* call;
    bool startsFirst;  // the client logs in and calls before the other user holds
    int rounds;
  };
  for (const Case& c : {Case{"sign", true, 2}, Case{"tokeninfo", false, 1}}) {
    SCOPED_TRACE(c.call);
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    Client mine = Mine();
    if (c.startsFirst) {
      ASSERT_NO_FATAL_FAILURE(mine.LogIn());
      ASSERT_EQ(mine.Ask(c.call), "0");
    }
    for (int round = 0; round < c.rounds; ++round) {
      ASSERT_EQ(other.Ask("hold"), "0");
      if (!c.startsFirst) {
        ASSERT_EQ(mine.Ask("init"), "0");
      }
      ASSERT_EQ(mine.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
      const u32 before = refused();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(mine.Ask(c.call), "30") << "CKR_DEVICE_ERROR";
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      EXPECT_GT(refused(), before + 1) << "the call did not wait";
      // One wait of the bound, not one per exchange: two waits last at least
      // twice the bound, whatever the machine's load; one leaves the whole
      // bound for the call's own work.
      EXPECT_LT(waited.count(), 2 * kBoundMs);
      if (round + 1 < c.rounds) {
        EXPECT_EQ(other.Ask("release"), "0");
        EXPECT_EQ(mine.Ask(c.call), "0") << "the token after the other user let go";
      }
    }
    const u32 before = refused();
    (void)mine.Ask("logout");
    EXPECT_EQ(mine.Ask("final"), "0");
    EXPECT_LT(refused() - before, 8u) << "the end waited for the interface again";
    EXPECT_EQ(other.Ask("release"), "0");
  }
}

// Three clients of this user sign at once while the other user holds the
// token past the bound (shortened here): one of them waits for the interface
// with the slot's lock held, the others wait for that lock behind it. Each
// call waits the bound at most once in all, whether for the interface or for
// the lock of a sibling that waits for it: all three fail with
// CKR_DEVICE_ERROR within one bound and the call's own work, not one bound
// after another (three bounds for the last). Once the other user lets go,
// every client signs.
TEST_F(P11TwoUsers, SiblingsWaitingBehindOneAnotherWaitTheBoundOnce) {
  constexpr int kBoundMs = 3000;
  constexpr int kSigners = 3;
  std::vector<std::unique_ptr<Client>> signers;
  for (int i = 0; i < kSigners; ++i) {
    signers.push_back(std::make_unique<Client>(MinePeer()));
    ASSERT_NO_FATAL_FAILURE(signers.back()->LogIn());
    ASSERT_EQ(signers.back()->Ask("sign"), "0");
    ASSERT_EQ(signers.back()->Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  }
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  const auto start = std::chrono::steady_clock::now();
  for (auto& signer : signers) signer->Send("sign");
  // Read in turn: each answer is read no earlier than it came, so the last
  // one read tells when the slowest call ended.
  for (auto& signer : signers) EXPECT_EQ(signer->Answer(), "30") << "CKR_DEVICE_ERROR";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%d signatures refused within %lld ms\n", kSigners,
              static_cast<long long>(waited.count()));
  // One bound and the calls' work; the waits added up last three bounds.
  EXPECT_LT(waited.count(), kBoundMs + 1000);
  EXPECT_EQ(other.Ask("release"), "0");
  for (auto& signer : signers) EXPECT_EQ(signer->Ask("sign"), "0");
}

// A new client of this user reads the token information (its token object
// put off at the start, so the call opens it under the slot's lock) while a
// sibling waits in a signature for the interface that the other user holds,
// with that lock held: the call waits for the lock until the sibling's wait
// runs out and then tries the interface once, in less than a bound in all,
// instead of the rest of the sibling's bound and then one of its own.
TEST_F(P11TwoUsers, NewcomerBesideASiblingWaitingForTheOtherUserWaitsTheBoundOnce) {
  constexpr int kBoundMs = 3000;
  Client sibling = Mine();
  ASSERT_NO_FATAL_FAILURE(sibling.LogIn());
  ASSERT_EQ(sibling.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  const u32 before = refused();
  sibling.Send("sign");
  // The hand-shake: the bus refused the sibling's claim, so it waits.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
  Client newcomer = Mine();
  ASSERT_EQ(newcomer.Ask("init"), "0");
  ASSERT_EQ(newcomer.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(newcomer.Ask("tokeninfo"), "30") << "CKR_DEVICE_ERROR";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("token information refused after %lld ms\n", static_cast<long long>(waited.count()));
  // Less than the bound (the sibling began first) and the call's work; the
  // waits added up last the rest of the sibling's bound and a whole one.
  EXPECT_LT(waited.count(), kBoundMs + 1000);
  EXPECT_EQ(sibling.Answer(), "30");
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(newcomer.Ask("tokeninfo"), "0");
  EXPECT_EQ(sibling.Ask("sign"), "0");
}

// A client of this user signs while a sibling waits for the interface that
// the other user holds, with the slot's lock held, and the sibling's wait ends
// three quarters into its bound (shortened here) without running out: the
// sibling is killed, or its claim succeeds as the other user lets go and
// another user's process (the bus's outer opener) takes the interface the
// moment the sibling lets go. The client, which waited for the lock behind
// the sibling meanwhile, waits only the rest of the bound for the other user
// and fails with CKR_DEVICE_ERROR within one bound and its work, not a whole
// bound of its own after what it waited already. Once the interface is free,
// it signs.
TEST_F(P11TwoUsers, ACallBehindASiblingWhoseWaitEndedShortWaitsTheBoundOnce) {
  constexpr int kBoundMs = 4000;
  const std::string limit = "waitlimit " + std::to_string(kBoundMs);
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "the sibling is killed" : "the sibling's claim succeeds");
    std::unique_ptr<kvtest::Peer> sibling = MinePeer();
    for (const std::string& step :
         std::vector<std::string>{"init", "open", "login " + kUser, limit}) {
      sibling->WriteLine(step);
      ASSERT_EQ(sibling->ReadLine(), "0") << step;
    }
    Client mine = Mine();
    ASSERT_NO_FATAL_FAILURE(mine.LogIn());
    ASSERT_EQ(mine.Ask(limit), "0");
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("hold"), "0");
    auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
    const u32 before = refused();
    // A signature, or a lock period that keeps the interface once it has it.
    sibling->WriteLine(killed ? "sign" : "hold");
    // The hand-shakes: the bus refused the sibling's claim, so it waits; the
    // client waits for a lock that the sibling holds.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
    const auto siblingWaits = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    mine.Send("sign");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::AwaitsRecordLock(mine.pid()); }));
    std::this_thread::sleep_until(siblingWaits + std::chrono::milliseconds(3 * kBoundMs / 4));
    if (killed) {
      sibling->Kill(SIGKILL);
      (void)sibling->Wait();
    } else {
      EXPECT_EQ(other.Ask("release"), "0");
      EXPECT_EQ(sibling->ReadLine(), "0") << "the sibling's claim";
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0), 0);
      sibling->WriteLine("release");
      EXPECT_EQ(sibling->ReadLine(), "0");
    }
    EXPECT_EQ(mine.Answer(), "30") << "CKR_DEVICE_ERROR";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("signature refused after %lld ms\n", static_cast<long long>(waited.count()));
    // The bound and the call's work; the waits added up last three quarters
    // of a bound and a whole one.
    EXPECT_LT(waited.count(), kBoundMs + 1000);
    if (killed)
      EXPECT_EQ(other.Ask("release"), "0");
    else
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0, 0), 0);
    EXPECT_EQ(mine.Ask("sign"), "0");
    if (!killed) {
      sibling->WriteLine("quit");
      EXPECT_EQ(sibling->Wait(), 0);
    }
  }
}

// Whole client lives (start, login, signature, logout, end) beside two
// signing clients of the other user.
TEST_F(P11TwoUsers, EveryStartBesideTheOtherUsersSignersInitialises) {
  Client first = Others(), second = Others();
  for (Client* other : {&first, &second}) {
    ASSERT_NO_FATAL_FAILURE(other->Start());
    ASSERT_EQ(other->Ask("rounds " + kUser + " sign 0"), "0");
  }
  Client mine = Mine();
  ASSERT_EQ(mine.Ask("rounds " + kUser + " process 20"), "0");
  const Counts starts = ParseCounts(mine.Ask("stop"));
  const Counts a = ParseCounts(first.Ask("stop")), b = ParseCounts(second.Ask("stop"));
  std::printf("starts: %s; the other's signers: %s | %s\n", starts.text.c_str(), a.text.c_str(),
              b.text.c_str());
  EXPECT_EQ(starts.ok, 20u) << starts.text;
}

// This user's rounds beside a client of the other user that runs lock
// periods without end: every search finds the key (none answers CKR_OK
// without it), and signatures are not starved.
TEST_F(P11TwoUsers, RoundsBesideTheOtherUsersLockPeriodsAllSucceed) {
  struct Case {
    const char* rounds;
    unsigned long count;
    bool loggedIn;  // the rounds' session (the signature rounds log in themselves)
  };
  for (const Case& c : {Case{"find", 100, true}, Case{"sign", 20, false}}) {
    SCOPED_TRACE(c.rounds);
    Client mine = Mine();
    if (c.loggedIn) {
      ASSERT_NO_FATAL_FAILURE(mine.LogIn());
    } else {
      ASSERT_NO_FATAL_FAILURE(mine.Start());
    }
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("periods"), "0");
    ASSERT_EQ(mine.Ask("rounds " + kUser + " " + c.rounds + " " + std::to_string(c.count)), "0");
    const Counts rounds = ParseCounts(mine.Ask("stop"));
    const Counts periods = ParseCounts(other.Ask("stop"));
    std::printf("%s: %s; the other's periods: %s\n", c.rounds, rounds.text.c_str(),
                periods.text.c_str());
    EXPECT_EQ(rounds.ok, c.count) << rounds.text;
    EXPECT_GT(periods.ok, 0u) << periods.text;
  }
}

// The same beside a client of the other user that logs in, signs and logs
// out again and again.
TEST_F(P11TwoUsers, LoggedInSessionSignsThroughResetsBesideTheOtherUser) {
  Client other = Others();
  ASSERT_NO_FATAL_FAILURE(other.Start());
  ASSERT_EQ(other.Ask("rounds " + kUser + " sign 0"), "0");
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  SignThroughResets(signer, bench_, device_, kResets);
  const Counts others = ParseCounts(other.Ask("stop"));
  std::printf("the other user's rounds: %s\n", others.text.c_str());
}

// A container whose key pair this user's client could not read (its public
// key answers a bit length in no whole bytes): a client of the other user
// makes a new pair in it through SKF, and this user's client's next search
// lists the new pair beside the certificate, as SKF tells its type. The
// call that finds the applications closed answers from the records it holds
// (they are read again at the next take of the slot, never under a command
// in flight): the search after it lists the pair.
TEST_F(P11TwoUsers, AKeyThatCouldNotBeReadIsReadAgainAfterTheOtherUserMadeItAgain) {
  tokenLetGo_ = true;
  ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({"Spoilt"}, vt::Fault::kOddPublicKeys, 1));
  Client searcher = Mine();
  ASSERT_NO_FATAL_FAILURE(searcher.LogIn());
  const std::string before = searcher.Ask("objects");
  ASSERT_EQ(before.rfind("0 ", 0), 0u) << before;
  ASSERT_NE(before.find("1:Spoilt"), std::string::npos) << before;
  ASSERT_EQ(before.find("3:Spoilt"), std::string::npos) << before;
  ASSERT_EQ(searcher.Ask("skfopen " + kUser), "0");
  EXPECT_EQ(searcher.Ask("skftype Spoilt"), "a000021 0");
  {
    Client maker = Others();
    ASSERT_NO_FATAL_FAILURE(MakeSm2PairThroughSkf(maker, "Spoilt"));
  }
  const std::string first = searcher.Ask("objects");
  ASSERT_EQ(first.rfind("0 ", 0), 0u) << first;
  const std::string after = searcher.Ask("objects");
  EXPECT_NE(after.find("2:Spoilt"), std::string::npos) << after;
  EXPECT_NE(after.find("3:Spoilt"), std::string::npos) << after;
  EXPECT_EQ(searcher.Ask("skftype Spoilt"), "0 2");
}

// Both users sign at once, two clients each: both make progress, and no
// round answers a vendor code.
TEST_F(P11TwoUsers, BothUsersSigningMakeProgress) {
  std::vector<std::unique_ptr<Client>> mine, others;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_unique<Client>(MinePeer()));
    others.push_back(std::make_unique<Client>(OthersPeer()));
  }
  for (auto* group : {&mine, &others}) {
    for (auto& client : *group) {
      ASSERT_NO_FATAL_FAILURE(client->Start());
      ASSERT_EQ(client->Ask("rounds " + kUser + " sign 15"), "0");
    }
  }
  for (auto* group : {&mine, &others}) {
    unsigned long ok = 0;
    for (auto& client : *group) {
      const Counts counts = ParseCounts(client->Ask("stop"));
      std::printf("%s: %s\n", group == &mine ? "mine" : "other's", counts.text.c_str());
      ok += counts.ok;
      for (const auto& [code, count] : counts.codes)
        EXPECT_FALSE(Vendor(code)) << std::hex << code << " " << count << " times";
    }
    EXPECT_GT(ok, 0u);
  }
}

}  // namespace
}  // namespace p11clients
