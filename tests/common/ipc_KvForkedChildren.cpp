// The watchdog of the children that the fork suites start beside busy
// threads (tests/support/KvForkedChildren.h): a child none of whose threads
// can ever wake again is found by where they sleep, with more than one thread
// as with one, and counted as hung with each thread's wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "KvForkedChildren.h"

namespace {

// Far beyond the look inside: the child is found by where its threads
// sleep, not by the watchdog's bound.
constexpr int kBoundMs = 120000;

TEST(ForkedChildren, ChildWhoseThreadsAllSleepForGoodIsCountedHungWithTheirWaits) {
  kvtest::ForkedChildren children(kBoundMs);
  EXPECT_TRUE(children.ForkUntilSettled(1, 0, [] { return true; }, [] {
    // The child's second thread waits for the mutex that its first thread
    // holds while it waits for the second one's end.
    std::mutex held;
    held.lock();
    std::thread waiter([&held] { const std::lock_guard<std::mutex> lock(held); });
    waiter.join();
    _exit(0);
  }));
  EXPECT_EQ(children.Hung(), 1u);
  EXPECT_EQ(children.InSanitizer(), 0u) << "no wait of the child is in the sanitizer";
  ASSERT_EQ(children.Failures().size(), 1u);
  const std::string& failure = children.Failures()[0];
  EXPECT_NE(failure.find("waits on the futex"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("still running at the watchdog"), std::string::npos) << failure;
}

}  // namespace
