// The random pool across fork: a child forked while another thread of its
// parent was drawing finds the pool's lock free and draws at once. Each child
// is a real process bounded by a watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "KvForkedChildren.h"
#include "KvTestSupport.h"
#include "kvRand.h"

namespace {

TEST(KvRandFork, ChildForkedBesideADrawDrawsItself) {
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
  children.ForkUntilSettled(kChildren, kMostReplaced, ready, [] {
    unsigned char own[16];
    _exit(kvcrypto_RAND_bytes(own, sizeof own) == 1 ? 0 : 11);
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

}  // namespace
