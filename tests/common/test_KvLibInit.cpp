// Counted start and end of the common library, through the link seam.
#include <gtest/gtest.h>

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

}  // namespace
