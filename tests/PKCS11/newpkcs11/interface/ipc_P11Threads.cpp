// The PKCS#11 library's start and end under threads, on the real slot layer
// and a virtual token: racing C_Initialize calls, C_Finalize beside calls in
// progress and blocked C_WaitForSlotEvent calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HookTokenFixture.h"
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

class P11Threads : public HookTokenTest {
 protected:
  void SetUp() override {
    HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  kApp.c_str());
  }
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
  EXPECT_EQ(returned.load(), kWaiters) << "C_Finalize returned before the waits";
  for (std::thread& t : waiters) t.join();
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

}  // namespace
