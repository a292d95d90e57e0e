// The PKCS#11 library's start and end under threads, on the real slot layer
// and a virtual token: racing C_Initialize calls, C_Finalize beside calls in
// progress and blocked C_WaitForSlotEvent calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HookTokenFixture.h"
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

}  // namespace
