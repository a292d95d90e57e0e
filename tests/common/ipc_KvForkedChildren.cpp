// The watchdog of the children that the fork suites start beside busy
// threads (tests/support/KvForkedChildren.h): a child none of whose threads
// can ever wake again is found by where they sleep, with more than one thread
// as with one, and counted as hung with each thread's wait; one that makes no
// progress for the bound is counted as hung, and one that keeps working past
// it is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

// A child that keeps working is not hung, however long past the bound it
// works: the watchdog judges progress, not time, so a slow child on a loaded
// machine is waited for.
TEST(ForkedChildren, ChildThatWorksPastTheBoundIsWaitedFor) {
  constexpr int kShortBoundMs = 2000;
  kvtest::ForkedChildren children(kShortBoundMs);
  EXPECT_TRUE(children.ForkUntilSettled(1, 0, [] { return true; }, [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kShortBoundMs);
    volatile unsigned long work = 0;
    while (std::chrono::steady_clock::now() < end) ++work;
    _exit(0);
  }));
  EXPECT_EQ(children.Succeeded(), 1u);
  EXPECT_EQ(children.Hung(), 0u);
  EXPECT_TRUE(children.Failures().empty()) << children.Failures()[0];
}

// A child asleep in a wait that nothing ends, outside any futex (a read of a
// pipe nobody writes), makes no progress: it is counted as hung once the
// bound has passed, with the system call it waits in.
TEST(ForkedChildren, ChildAsleepInAWaitThatNeverEndsIsCountedHungAfterTheBound) {
  constexpr int kShortBoundMs = 1000;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  kvtest::ForkedChildren children(kShortBoundMs);
  EXPECT_TRUE(children.ForkUntilSettled(1, 0, [] { return true; }, [&] {
    char byte = 0;
    (void)read(pipeFds[0], &byte, 1);  // the parent keeps the writing end open
    _exit(0);
  }));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(children.Hung(), 1u);
  EXPECT_EQ(children.Succeeded(), 0u);
  ASSERT_EQ(children.Failures().size(), 1u);
  const std::string& failure = children.Failures()[0];
  EXPECT_NE(failure.find("no progress"), std::string::npos) << failure;
  EXPECT_NE(failure.find("in system call 0 "), std::string::npos) << "read(2)'s number: " << failure;
}

}  // namespace
