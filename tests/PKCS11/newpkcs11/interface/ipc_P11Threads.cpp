// The PKCS#11 library's start and end under threads, on the real slot layer
// and a virtual token: racing C_Initialize calls, C_Finalize beside calls in
// progress and blocked C_WaitForSlotEvent calls; and callers' lengths that
// the library's 32-bit sizes cannot carry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "HookTokenFixture.h"
#include "KvForkedChildren.h"
#include "KvTestSupport.h"
#include "P11Frame.h"
#include "P11Types.h"

namespace {

using namespace hooktoken;

// Threads that start their work at one moment.
class StartLine {
 public:
  explicit StartLine(unsigned runners) : waiting_(runners) {}
  void Arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

constexpr u8 kInsCloseApp = 0x28;

class P11Threads : public HookTokenTest {
 protected:
  void SetUp() override {
    HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  kApp.c_str());
  }
  CK_SESSION_HANDLE LoggedInSession() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_OK);
    EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUser.data())),
                      kUser.size()),
              CKR_OK);
    return h;
  }
  // An RSA signing key of the token, found by its label.
  CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE h, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::string l = label;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &l[0], l.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if (C_FindObjectsInit(h, find, 2) != CKR_OK) return 0;
    (void)C_FindObjects(h, &key, 1, &found);
    (void)C_FindObjectsFinal(h);
    return found == 1 ? key : 0;
  }
  CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(h, &m, key);
    if (rv != CKR_OK) return rv;
    u8 data[] = "signed by one process";
    u8 signature[512];
    CK_ULONG length = sizeof signature;
    return C_Sign(h, data, sizeof data, signature, &length);
  }
  void ForkAChildThatStartsAfresh(bool holder);
  void TearDown() override {
    if (P11IsInitialised()) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    HookTokenTest::TearDown();
  }
};

TEST_F(P11Threads, RacingInitializeHasExactlyOneWinner) {
  constexpr unsigned kThreads = 8;
  for (int round = 0; round < 100; ++round) {
    StartLine line(kThreads);
    std::vector<CK_RV> results(kThreads, CKR_GENERAL_ERROR);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        line.Arrive();
        results[i] = C_Initialize(nullptr);
      });
    for (std::thread& t : threads) t.join();
    unsigned ok = 0;
    for (CK_RV rv : results) {
      ok += rv == CKR_OK ? 1 : 0;
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
          << "round " << round << ": " << rv;
    }
    ASSERT_EQ(ok, 1u) << "round " << round;
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK) << "round " << round;
  }
}

// Blocked waits end with CKR_CRYPTOKI_NOT_INITIALIZED, and C_Finalize returns
// only when none is left inside, also when another wait has just returned.
TEST_F(P11Threads, FinalizeWakesEveryBlockedWaitAndWaitsForIt) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  constexpr unsigned kWaiters = 4;
  std::atomic<unsigned> returned{0};
  std::vector<CK_RV> results(kWaiters, CKR_OK);
  std::vector<std::thread> waiters;
  for (unsigned i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      CK_SLOT_ID slot = 0;
      results[i] = C_WaitForSlotEvent(0, &slot, nullptr);
      returned.fetch_add(1);
    });
  ASSERT_TRUE(kvtest::WaitUntil([] { return P11CallsInside() == kWaiters; }));
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // A wait counts itself out as it leaves; the thread's own count after its
  // return may still be to come.
  EXPECT_EQ(P11CallsInside(), 0u) << "C_Finalize returned before the waits left";
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(returned.load(), kWaiters);
  for (CK_RV rv : results) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Sixteen threads inside calls on sessions of their own: from the moment
// C_Finalize begins every new call answers CKR_CRYPTOKI_NOT_INITIALIZED, the
// calls in progress end with their results, and C_Finalize returns when
// none is left inside.
TEST_F(P11Threads, FinalizeWaitsForTheCallsInProgress) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  constexpr unsigned kThreads = 16;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> finished{0};
  std::vector<CK_RV> last(kThreads, CKR_OK);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      CK_SESSION_HANDLE session = 0;
      CK_RV rv = C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      bool counted = false;
      while (rv == CKR_OK) {
        CK_TOKEN_INFO token{};
        CK_SESSION_INFO info{};
        u8 random[16];
        rv = C_GetTokenInfo(slot_, &token);
        if (rv == CKR_OK) rv = C_GetSessionInfo(session, &info);
        if (rv == CKR_OK) rv = C_GenerateRandom(session, random, sizeof random);
        if (!counted) {
          counted = true;
          started.fetch_add(1);
        }
      }
      last[i] = rv;
      finished.fetch_add(1);
    });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return started.load() == kThreads; }));
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(P11CallsInside(), 0u);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(finished.load(), kThreads);
  for (CK_RV rv : last) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The checks at a call's exit (a token that went, a success that needs the
// token) run after the frame let go of its locks: each is a call inside the
// library of its own, so that a C_Finalize begun meanwhile waits for it
// before the slot state it reads goes, and it ends with its result.
TEST_F(P11Threads, FinalizeWaitsForTheExitChecks) {
  struct Case {
    CK_RV rv;
    bool confirmToken;
  };
  for (const Case& c : {Case{CKR_GENERAL_ERROR, false}, Case{CKR_OK, true}}) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      P11MutexLock();
      held.store(true);
      kvtest::WaitUntil([&] { return release.load(); });
      P11MutexUnlock();
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return held.load(); }));
    CK_RV checked = CKR_FUNCTION_FAILED;
    std::thread check([&] { checked = P11SessionGoneCheck(session, c.rv, c.confirmToken); });
    EXPECT_TRUE(kvtest::WaitUntil([] { return P11CallsInside() == 1; }))
        << c.rv << ": the check waits for the library mutex outside";
    CK_RV finalised = CKR_FUNCTION_FAILED;
    std::thread finalize([&] { finalised = C_Finalize(nullptr); });
    EXPECT_TRUE(kvtest::WaitUntil([] { return !P11IsInitialised(); }));
    release.store(true);
    holder.join();
    check.join();
    finalize.join();
    EXPECT_EQ(checked, c.rv) << "the token is there";
    EXPECT_EQ(finalised, CKR_OK);
  }
}

// A child forked while a parent thread holds the library mutex starts with
// the library uninitialised, initialises, logs in and signs on its own; the
// parent's sessions mean nothing in it. Nothing the child does or ends
// changes what the parent holds on the token: the parent stays logged in and
// signs after the child's C_Finalize and exit, and no application was closed.
// The parent, logged in, forks a child that starts the library afresh, signs
// and ends through exit; with `holder`, another thread of the parent holds the
// library's mutex at the fork. Without it the parent forks with one thread,
// the only kind of child that the thread sanitizer watches: its build tells a
// lock destroyed while still held at the child's end by the exit status (66).
void P11Threads::ForkAChildThatStartsAfresh(bool holder) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE parent = LoggedInSession();
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  std::string label = "ForkKey";
  CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &yes, 1},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_LABEL, &label[0], label.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubKey = 0;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(C_GenerateKeyPair(parent, &gen, pub, 4, priv, 2, &pubKey, &key), CKR_OK);
  ASSERT_EQ(Sign(parent, key), CKR_OK);
  ClearTokenLog();

  std::atomic<bool> held{false};
  std::atomic<bool> forked{false};
  std::thread holding;
  if (holder) {
    holding = std::thread([&] {
      P11MutexLock();
      held.store(true);
      kvtest::WaitUntil([&] { return forked.load(); });
      P11MutexUnlock();
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return held.load(); }));
  }
  const pid_t child = fork();
  if (child == 0) {
    // Each failed step ends the child with its own number.
    CK_ULONG count = 0;
    CK_SESSION_INFO info{};
    if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(10);
    if (C_Initialize(nullptr) != CKR_OK) _exit(11);
    if (C_GetSessionInfo(parent, &info) != CKR_SESSION_HANDLE_INVALID) _exit(12);
    CK_SESSION_HANDLE own = 0;
    if (C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) _exit(13);
    if (C_Login(own, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUser.data())),
                kUser.size()) != CKR_OK)
      _exit(14);
    const CK_OBJECT_HANDLE ownKey = FindKey(own, label);
    if (ownKey == 0) _exit(15);
    if (Sign(own, ownKey) != CKR_OK) _exit(16);
    if (C_Finalize(nullptr) != CKR_OK) _exit(17);
    // A normal end: the exit handlers run, and leave the parent's state alone.
    std::exit(0);
  }
  forked.store(true);
  if (holding.joinable()) holding.join();
  ASSERT_GT(child, 0);
  int status = -1;
  const bool ended = kvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed step";

  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(parent, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(Sign(parent, key), CKR_OK) << "the parent is still logged in";
  EXPECT_EQ(Commands(kInsCloseApp), 0u) << "no application was closed on the token";
}

TEST_F(P11Threads, ForkedChildStartsAfreshAndLeavesTheParentAlone) { ForkAChildThatStartsAfresh(true); }

TEST_F(P11Threads, ChildOfAParentWithOneThreadStartsAfreshAndEndsWhole) {
  ForkAChildThatStartsAfresh(false);
}

// What the parent's threads do while children are forked beside them.
enum class Beside { kSign, kOpenClose, kSlotInfo, kWaitEvent };

// Children forked while other threads of the parent are inside the library
// (any lock of any layer may be held at the fork) each initialise, list the
// slots, log in, sign and finalise. Each child is watched by a watchdog: one
// that made no progress for its bound (no processor time used, no call begun
// or ended) is killed and counted as hung; a slow one on a loaded machine, or
// one waiting its turn for the token's lock, is waited for.
TEST_F(P11Threads, ChildrenForkedBesideCallsInitialiseSignAndFinalise) {
  struct Case {
    Beside beside;
    const char* name;
    unsigned threads;
  };
  const Case cases[] = {{Beside::kSign, "C_Sign", 4},
                        {Beside::kOpenClose, "C_OpenSession/C_CloseSession", 4},
                        {Beside::kSlotInfo, "C_GetSlotList/C_GetTokenInfo", 4},
                        {Beside::kWaitEvent, "C_WaitForSlotEvent", 2}};
  constexpr unsigned kChildren = 8;
  constexpr int kChildBoundMs = 20000;  // with no progress at all
  // Children that the sanitizer's allocator stopped are replaced, at most so
  // many times (see KvForkedChildren.h).
  constexpr unsigned kMostReplaced = 4 * kChildren;
  const std::string label = "ForkBesideKey";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE parent = LoggedInSession();
    CK_OBJECT_HANDLE key = FindKey(parent, label);
    if (key == 0) {
      CK_BBOOL yes = CK_TRUE;
      CK_ULONG bits = 1024;
      CK_BYTE exponent[] = {1, 0, 1};
      std::string l = label;
      CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &yes, 1},
                            {CKA_MODULUS_BITS, &bits, sizeof bits},
                            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                            {CKA_LABEL, &l[0], l.size()}};
      CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, &l[0], l.size()}};
      CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE pubKey = 0;
      ASSERT_EQ(C_GenerateKeyPair(parent, &gen, pub, 4, priv, 3, &pubKey, &key), CKR_OK);
    }
    ASSERT_EQ(Sign(parent, key), CKR_OK);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < c.threads; ++i)
      threads.emplace_back([&] {
        CK_SESSION_HANDLE own = 0;
        if (c.beside == Beside::kSign &&
            C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK)
          failures.fetch_add(1);
        while (!stop.load()) {
          CK_RV rv = CKR_OK;
          switch (c.beside) {
            case Beside::kSign:
              rv = Sign(own, key);
              break;
            case Beside::kOpenClose: {
              CK_SESSION_HANDLE h = 0;
              rv = C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
              if (rv == CKR_OK) rv = C_CloseSession(h);
              break;
            }
            case Beside::kSlotInfo: {
              CK_SLOT_ID ids[4];
              CK_ULONG count = 4;
              CK_TOKEN_INFO info{};
              rv = C_GetSlotList(CK_TRUE, ids, &count);
              if (rv == CKR_OK) rv = C_GetTokenInfo(slot_, &info);
              break;
            }
            case Beside::kWaitEvent: {
              CK_SLOT_ID slot = 0;
              rounds.fetch_add(1);
              // Blocks until the case's C_Finalize wakes it.
              rv = C_WaitForSlotEvent(0, &slot, nullptr);
              if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
              continue;
            }
          }
          if (rv != CKR_OK) failures.fetch_add(1);
          rounds.fetch_add(1);
        }
      });
    // No fatal assertion while the threads run: they are stopped and joined
    // whatever happens.
    if (c.beside == Beside::kWaitEvent) {
      EXPECT_TRUE(kvtest::WaitUntil([&] { return P11CallsInside() == c.threads; }));
    }

    kvtest::ForkedChildren children(kChildBoundMs);
    // Each fork comes after the threads made more rounds: they are busy in
    // the library, somewhere else each time.
    unsigned seen = 0;
    const auto ready = [&] {
      if (c.beside != Beside::kWaitEvent && rounds.load() < seen + c.threads) return false;
      seen = rounds.load();
      return true;
    };
    children.ForkUntilSettled(kChildren, kMostReplaced, ready, [&] {
      // Each failed step ends the child with its own number.
      CK_ULONG count = 0;
      if (C_Initialize(nullptr) != CKR_OK) _exit(11);
      if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1) _exit(12);
      CK_SESSION_HANDLE own = 0;
      if (C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) _exit(13);
      const CK_RV login =
          C_Login(own, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUser.data())),
                  kUser.size());
      if (login != CKR_OK) _exit(14);
      const CK_OBJECT_HANDLE ownKey = FindKey(own, label);
      if (ownKey == 0) _exit(15);
      if (Sign(own, ownKey) != CKR_OK) _exit(16);
      if (C_Finalize(nullptr) != CKR_OK) _exit(17);
      _exit(0);
    });
    stop.store(true);
    if (c.beside == Beside::kWaitEvent) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(children.Hung(), 0u) << children.Hung() << " children hung";
    EXPECT_EQ(children.Succeeded(), kChildren);
    for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
    if (children.InSanitizer() != 0)
      std::printf("%s: %u children stopped in the sanitizer's allocator, replaced\n", c.name,
                  children.InSanitizer());
    EXPECT_EQ(failures.load(), 0u) << "the parent's calls failed";
    if (c.beside != Beside::kWaitEvent) {
      // The parent's login is still its own.
      EXPECT_EQ(Sign(parent, key), CKR_OK);
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
  }
}

// Each length beyond 32 bits is refused before any work: nothing reaches the
// token, nothing is read or written past the caller's small buffer.
TEST_F(P11Threads, LengthsBeyond32BitsAreRefusedBeforeAnyWork) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  constexpr CK_ULONG kHuge = (CK_ULONG{1} << 32) + 3;
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  ClearTokenLog();
  u8 small[16] = {};
  CK_ULONG outLen = sizeof small;

  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  char label[] = "label";
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                         {CKA_TOKEN, &no, sizeof no},
                         {CKA_LABEL, label, kHuge}};
  CK_OBJECT_HANDLE object = 0;
  EXPECT_EQ(C_CreateObject(session, data, 3, &object), CKR_ATTRIBUTE_VALUE_INVALID);

  EXPECT_EQ(C_GenerateRandom(session, small, kHuge), CKR_ARGUMENTS_BAD);

  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
  EXPECT_EQ(C_Digest(session, small, kHuge, small, &outLen), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_DigestUpdate(session, small, 3), CKR_OPERATION_NOT_INITIALIZED)
      << "the refused call ended the digest";
  ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
  EXPECT_EQ(C_DigestUpdate(session, small, kHuge), CKR_DATA_LEN_RANGE);

  EXPECT_EQ(C_Sign(session, small, kHuge, small, &outLen), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_Verify(session, small, kHuge, small, 16), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_Verify(session, small, 16, small, kHuge), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(C_Encrypt(session, small, kHuge, small, &outLen), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_Decrypt(session, small, kHuge, small, &outLen), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_TRUE(NoCommands()) << "a refused length reached the token";
}

}  // namespace
