// The random pool across fork: a child forked while another thread of its
// parent was drawing finds the pool's lock free and draws at once, and a
// child that ends through exit ends the pool (its lock destroyed) without a
// fault. The thread sanitizer's build tells a lock destroyed while still held
// by the child's exit status (66); it watches only the children of a parent
// that has a single thread. Each child is a real process bounded by a
// watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "KvForkedChildren.h"
#include "KvTestSupport.h"
#include "kvRand.h"

namespace {

// Forks children beside a thread that draws all the time; each draws itself
// and ends through `end`.
void ForkBesideADraw(void (*end)(int)) {
  constexpr unsigned kChildren = 8;
  constexpr int kChildBoundMs = 20000;
  constexpr unsigned kMostReplaced = 4 * kChildren;  // see KvForkedChildren.h
  // The pool is made and seeded before the drawing thread starts.
  unsigned char first[16];
  ASSERT_EQ(kvcrypto_RAND_bytes(first, sizeof first), 1);

  // Long draws into a buffer made beforehand: the thread is inside the pool,
  // its lock held, nearly all the time, and never in the allocator.
  static unsigned char big[1 << 20];
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::thread drawer([&] {
    while (!stop.load()) {
      (void)kvcrypto_RAND_bytes(big, sizeof big);
      rounds.fetch_add(1);
    }
  });

  // Each fork comes once the thread began another draw.
  kvtest::ForkedChildren children(kChildBoundMs);
  unsigned seen = 0;
  const auto ready = [&] {
    if (rounds.load() <= seen) return false;
    seen = rounds.load();
    return true;
  };
  children.ForkUntilSettled(kChildren, kMostReplaced, ready, [end] {
    unsigned char own[16];
    end(kvcrypto_RAND_bytes(own, sizeof own) == 1 ? 0 : 11);
  });
  stop.store(true);
  drawer.join();
  EXPECT_EQ(children.Hung(), 0u) << children.Hung() << " children hung";
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
  if (children.InSanitizer() != 0)
    std::printf("%u children stopped in the sanitizer's allocator, replaced\n",
                children.InSanitizer());
}

TEST(KvRandFork, ChildForkedBesideADrawDrawsItself) { ForkBesideADraw(_exit); }

TEST(KvRandFork, ChildForkedBesideADrawEndsThePoolThroughExit) { ForkBesideADraw(std::exit); }

TEST(KvRandFork, ChildOfASingleThreadEndsThePoolThroughExit) {
  constexpr unsigned kChildren = 4;
  unsigned char first[16];
  ASSERT_EQ(kvcrypto_RAND_bytes(first, sizeof first), 1);
  kvtest::ForkedChildren children(20000);
  children.ForkUntilSettled(kChildren, 4 * kChildren, [] { return true; }, [] {
    unsigned char own[16];
    std::exit(kvcrypto_RAND_bytes(own, sizeof own) == 1 ? 0 : 11);
  });
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
}

}  // namespace
