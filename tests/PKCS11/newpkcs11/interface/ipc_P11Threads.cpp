// The PKCS#11 library's start and end under threads, on the real slot layer
// and a virtual token: racing C_Initialize calls, C_Finalize beside calls in
// progress and blocked C_WaitForSlotEvent calls; and callers' lengths that
// the library's 32-bit sizes cannot carry.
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
