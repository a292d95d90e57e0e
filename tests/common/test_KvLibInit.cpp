// Counted start and end of the common library, through the link seam.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "KvLibInitSeam.h"

namespace {

class LibInit : public ::testing::Test {
 protected:
  void SetUp() override {
    while (KvCommonLibRelease() == 0) {
    }
    seam::allocCalls = seam::freeCalls = seam::osInitCalls = seam::osFinalCalls = 0;
    seam::allocResult = 0;
    seam::osInitResult = 0;
    seam::allocHook = nullptr;
    seam::order.clear();
  }
};

TEST_F(LibInit, ReleaseWithoutStartAnswersMinusOne) {
  EXPECT_EQ(KvCommonLibRelease(), 0xFFFFFFFFu);
  EXPECT_EQ(seam::osFinalCalls, 0);
  EXPECT_EQ(seam::freeCalls, 0);
}

TEST_F(LibInit, TwoStartsAndTwoReleasesRunEachStepOnce) {
  ASSERT_EQ(KvCommonLibInit(), 0u);
  ASSERT_EQ(KvCommonLibInit(), 0u);
  EXPECT_EQ(seam::allocCalls, 1);
  EXPECT_EQ(seam::osInitCalls, 1);
  ASSERT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(seam::osFinalCalls, 0);
  ASSERT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(seam::osFinalCalls, 1);
  EXPECT_EQ(seam::freeCalls, 1);
  EXPECT_EQ(KvCommonLibRelease(), 0xFFFFFFFFu);
  // The last end undoes the first start in reverse order.
  EXPECT_EQ(seam::order, (std::vector<std::string>{"alloc", "osinit", "osfinal", "free"}));
}

TEST_F(LibInit, FailingGroupBuildLeavesCountAtZeroAndRetries) {
  seam::allocResult = KV_ERR_NO_MEMORY;
  EXPECT_EQ(KvCommonLibInit(), KV_ERR_NO_MEMORY);
  EXPECT_EQ(seam::osInitCalls, 0);
  EXPECT_EQ(KvCommonLibRelease(), 0xFFFFFFFFu);

  seam::allocResult = 0;
  EXPECT_EQ(KvCommonLibInit(), 0u);
  EXPECT_EQ(seam::allocCalls, 2);
  EXPECT_EQ(seam::osInitCalls, 1);
  EXPECT_EQ(KvCommonLibRelease(), 0u);
}

// The OS layer reports only an object folder it cannot use: the start fails
// with that error instead of a success, undoes the group build and leaves the
// count at 0, so a later start tries again.
TEST_F(LibInit, RefusedObjectFolderFailsTheStartAndRetries) {
  seam::osInitResult = KV_ERR_CREATE;
  EXPECT_EQ(KvCommonLibInit(), KV_ERR_CREATE);
  EXPECT_EQ(seam::freeCalls, 1);
  EXPECT_EQ(seam::osFinalCalls, 0);
  EXPECT_EQ(KvCommonLibRelease(), 0xFFFFFFFFu);

  seam::osInitResult = 0;
  EXPECT_EQ(KvCommonLibInit(), 0u);
  EXPECT_EQ(seam::osInitCalls, 2);
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(seam::order, (std::vector<std::string>{"alloc", "osinit", "free", "alloc", "osinit",
                                                   "osfinal", "free"}));
}

TEST_F(LibInit, ConcurrentStartsAndEndsAreCountedOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(KvCommonLibInit(), 0u);
        ASSERT_EQ(KvCommonLibRelease(), 0u);
      }
    });
  ASSERT_EQ(KvCommonLibInit(), 0u);  // holds the library open throughout
  for (auto& t : threads) t.join();
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(seam::allocCalls, seam::freeCalls);
  EXPECT_EQ(seam::osInitCalls, seam::osFinalCalls);
  EXPECT_EQ(KvCommonLibRelease(), 0xFFFFFFFFu);
}

std::atomic<bool> g_allocEntered{false};
std::atomic<bool> g_secondStartDone{false};

// A group build that takes its time at cancellation points (usleep).
void SlowAlloc() {
  g_allocEntered = true;
  for (int i = 0; i < 20; ++i) usleep(10000);
}

void* StartThenStop(void*) {
  (void)KvCommonLibInit();
  pthread_testcancel();
  return nullptr;
}

TEST_F(LibInit, ThreadCancelledDuringTheFirstStartLeavesTheSpinWordFree) {
  seam::allocHook = SlowAlloc;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, StartThenStop, nullptr), 0);
  while (!g_allocEntered) usleep(1000);
  pthread_cancel(thread);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  seam::allocHook = nullptr;

  // A later start must get the spin word; a start that spins for good ends
  // the test program.
  std::thread([] {
    (void)KvCommonLibInit();
    g_secondStartDone = true;
  }).detach();
  for (int i = 0; i < 1000 && !g_secondStartDone; ++i) usleep(10000);
  if (!g_secondStartDone) {
    ADD_FAILURE() << "the cancelled start left the spin word held";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(seam::allocCalls, 1) << "the cancelled thread completed its start";
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(seam::freeCalls, 1);
}

}  // namespace
