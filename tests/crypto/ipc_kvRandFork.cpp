// The random pool across fork: a child forked while another thread of its
// parent was drawing finds the pool's lock free and draws at once, also when
// that thread was making the pool for its first draw, and a child that ends
// through exit ends the pool (its lock destroyed) without a fault. The
// thread sanitizer's build tells a lock destroyed while still held by the
// child's exit status (66); it watches only the children of a parent that
// has a single thread. Each child is a real process bounded by a watchdog.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "KvFork.h"
#include "KvForkedChildren.h"
#include "KvTestSupport.h"
#include "kvRand.h"
#include "kvRandTestSeam.h"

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

// Asleep on a lock, and still so a moment later.
bool StaysAsleepOnALock(pid_t thread) {
  if (!kvtest::ThreadSleepsIn(thread, SYS_futex)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return kvtest::ThreadSleepsIn(thread, SYS_futex);
}

// A fork of the thread named here runs g_afterPrepare in a prepare step of
// the lowest level, added after the library's own: the library's prepare
// steps have run by then, and the fork is copied once it returns.
std::atomic<pid_t> g_forkingThread{0};
std::function<void()> g_afterPrepare;

void AfterPrepare() {
  const pid_t thread = g_forkingThread.load();
  if (thread == 0 || thread != kvtest::ThisThread()) return;
  g_forkingThread.store(0);
  g_afterPrepare();
}

// The system's source of the test: a read of the thread named here waits,
// with the pool's lock held, until the test lets it go.
std::atomic<pid_t> g_heldReader{0};
std::atomic<bool> g_inRead{false};
std::atomic<bool> g_letReadGo{false};

u32 HeldRead(u8* out, u32 len) {
  if (kvtest::ThisThread() == g_heldReader.load()) {
    g_inRead.store(true);
    kvtest::WaitUntil([] { return g_letReadGo.load(); });
  }
  return getrandom(out, len, 0) == static_cast<ssize_t>(len) ? len : 0;
}

// A fork's prepare steps have run when another thread makes the pool for its
// first draw and polls the system's sources with the pool's lock held; the
// fork is copied then. The child must draw all the same: the prepare either
// found the pool and took its lock, or the pool is made after the copy.
TEST(KvRandFork, ChildForkedAsAnotherThreadMakesThePoolDrawsItself) {
  ASSERT_TRUE(kv::AddForkSteps(kv::ForkLevel::kCommon, AfterPrepare, nullptr, nullptr));
  (void)kvcrypto_rand_set_os_reader(HeldRead);
  std::atomic<bool> go{false};
  std::thread drawer([&] {
    g_heldReader.store(kvtest::ThisThread());
    kvtest::WaitUntil([&] { return go.load(); });
    unsigned char bytes[16];
    EXPECT_EQ(kvcrypto_RAND_bytes(bytes, sizeof bytes), 1) << "the drawing thread's draw";
  });
  kvtest::WaitUntil([] { return g_heldReader.load() != 0; });
  const pid_t drawing = g_heldReader.load();
  g_afterPrepare = [&] {
    go.store(true);
    kvtest::WaitUntil([&] { return g_inRead.load() || StaysAsleepOnALock(drawing); });
  };
  g_forkingThread.store(kvtest::ThisThread());
  kvtest::ForkedChildren children(20000);
  const pid_t pid = fork();
  if (pid == 0) {
    unsigned char own[16];
    _exit(kvcrypto_RAND_bytes(own, sizeof own) == 1 ? 0 : 11);
  }
  g_forkingThread.store(0);
  EXPECT_GT(pid, 0);
  if (pid > 0) children.Add(pid);
  g_letReadGo.store(true);
  drawer.join();
  kvtest::WaitUntil([&] {
    children.Look();
    return children.Running() == 0;
  });
  children.KillRunning();
  (void)kvcrypto_rand_set_os_reader(nullptr);
  EXPECT_EQ(children.Hung(), 0u) << "the child waits for the pool's lock";
  EXPECT_EQ(children.Succeeded(), 1u);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
}

}  // namespace
