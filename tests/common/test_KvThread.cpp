// Thread handles: start, state word, cooperative stop, cancellation of a
// thread that ignores the stop, and the raw thread shims underneath.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "KvTestSupport.h"
#include "KvThread.h"
#include "LinuxGlobalApi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stop's grace time: 29 probes 100 ms apart before a thread that did not
// return is cancelled. A stop that misses the thread's return waits all of
// it and then cancels the thread: the tests tell the two apart by the cancel
// (counted below), which no load of the machine changes.
constexpr long long kGraceMs = 2900;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<int> g_cancels{0};

}  // namespace

// The thread shims' cancel, wrapped at link time in this program: each call
// is counted, then the real one runs.
extern "C" u32 __real_LinuxSetThreadExitState(u64 thread);
extern "C" u32 __wrap_LinuxSetThreadExitState(u64 thread) {
  ++g_cancels;
  return __real_LinuxSetThreadExitState(thread);
}

namespace {

// What a test thread shares with the test.
struct Shared {
  std::atomic<BlkKvThreadTag*> handle{nullptr};
  std::atomic<bool> returned{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> leftLoop{false};
  std::atomic<bool> release{false};
  std::atomic<u32> seenState{0xFFu};
};

// A stack object whose destructor reports that it ran.
struct Witness {
  explicit Witness(std::atomic<bool>* flag) : flag_(flag) {}
  ~Witness() { flag_->store(true); }
  std::atomic<bool>* flag_;
};

void* ReturnAtOnce(void* arg) {
  static_cast<Shared*>(arg)->returned = true;
  return nullptr;
}

BlkKvThreadTag* WaitForHandle(Shared* shared) {
  BlkKvThreadTag* h = nullptr;
  while ((h = shared->handle.load()) == nullptr) usleep(1000);
  return h;
}

void* Cooperate(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  BlkKvThreadTag* h = WaitForHandle(shared);
  KvThreadSetState(h, KV_THREAD_RUNNING);
  while (!KvThreadShouldExit(h)) usleep(1000);
  shared->seenState = KvThreadGetState(h);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(7));
}

// Ignores the stop request and keeps away from every cancellation point but
// KvThreadShouldExit: its sleeps run with cancellation disabled.
void* IgnoreStop(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  Witness witness(&shared->destroyed);
  BlkKvThreadTag* h = WaitForHandle(shared);
  for (;;) {
    (void)KvThreadShouldExit(h);
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    usleep(2000);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    if (shared->release) break;
  }
  shared->leftLoop = true;
  return nullptr;
}

void* WaitForRelease(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  while (!shared->release) usleep(1000);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234567800000042ull));
}

// The entry reads the owner's variable at once: it must already hold a
// complete handle.
struct Owner {
  BlkKvThreadTag* handle = nullptr;
  u32 result = 0xFFu;  // read after the join
};

void* UseOwnersVariable(void* arg) {
  auto* owner = static_cast<Owner*>(arg);
  owner->result = KvThreadSetState(owner->handle, KV_THREAD_RUNNING);
  return nullptr;
}

TEST(KvThread, HandleIsPublishedBeforeTheEntryRuns) {
  for (int i = 0; i < 20; ++i) {
    Owner owner;
    ASSERT_EQ(KvThreadBegin(UseOwnersVariable, &owner, &owner.handle), 0u);
    EXPECT_EQ(KvThreadEnd(owner.handle), 0u);
    EXPECT_EQ(owner.result, 0u) << "KvThreadSetState from the new thread succeeded";
  }
}

TEST(KvThread, BeginRefusesMissingArguments) {
  BlkKvThreadTag* h = reinterpret_cast<BlkKvThreadTag*>(0x1);
  EXPECT_EQ(KvThreadBegin(nullptr, nullptr, &h), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvThreadBegin(ReturnAtOnce, nullptr, nullptr), KV_ERR_BAD_ARGUMENT);
}

TEST(KvThread, NullHandles) {
  EXPECT_EQ(KvThreadShouldExit(nullptr), 0u);
  EXPECT_EQ(KvThreadGetState(nullptr), 0u);
  EXPECT_EQ(KvThreadSetState(nullptr, 1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvThreadCloseHandle(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvThreadEnd(nullptr), KV_ERR_BAD_ARGUMENT);
  BlkKvThreadTag unusable{};
  unusable.state = 2;
  EXPECT_EQ(KvThreadGetState(&unusable), 0u) << "thread 0 marks an unusable handle";
  EXPECT_EQ(KvThreadSetState(&unusable, 1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvThreadCloseHandle(&unusable), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvThreadEnd(&unusable), KV_ERR_BAD_ARGUMENT);
}

TEST(KvThread, StopOfAThreadThatReturnedIsImmediate) {
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  ASSERT_EQ(KvThreadBegin(ReturnAtOnce, &shared, &h), 0u);
  ASSERT_NE(h, nullptr);
  while (!shared.returned) usleep(1000);
  g_cancels = 0;
  EXPECT_EQ(KvThreadEnd(h), 0u);
  EXPECT_EQ(g_cancels, 0) << "an ended thread is joined without waiting out the grace time";
}

TEST(KvThread, StopRightAfterStartDoesNotWaitTheGraceTime) {
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  g_cancels = 0;
  ASSERT_EQ(KvThreadBegin(ReturnAtOnce, &shared, &h), 0u);
  EXPECT_EQ(KvThreadEnd(h), 0u);
  EXPECT_EQ(g_cancels, 0) << "the stop waited out the grace time";
  EXPECT_TRUE(shared.returned);
}

TEST(KvThread, CooperativeStop) {
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  ASSERT_EQ(KvThreadBegin(Cooperate, &shared, &h), 0u);
  shared.handle = h;
  while (KvThreadGetState(h) != KV_THREAD_RUNNING) usleep(1000);
  g_cancels = 0;
  EXPECT_EQ(KvThreadEnd(h), 0u);
  EXPECT_EQ(shared.seenState, KV_THREAD_EXIT_REQUESTED);
  EXPECT_EQ(g_cancels, 0) << "a thread that heeds the stop is not cancelled";
}

TEST(KvThread, ThreadIgnoringTheStopIsCancelledAndUnwound) {
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  ASSERT_EQ(KvThreadBegin(IgnoreStop, &shared, &h), 0u);
  shared.handle = h;
  const auto start = Clock::now();
  g_cancels = 0;
  EXPECT_EQ(KvThreadEnd(h), 0u);
  EXPECT_EQ(g_cancels, 1);
  // Only a lower bound is safe to assert.
  EXPECT_GE(MillisecondsSince(start), kGraceMs - 400) << "cancelled before the grace time";
  EXPECT_TRUE(shared.destroyed) << "the cancelled thread's stack object was destroyed";
  EXPECT_FALSE(shared.leftLoop) << "the thread ended inside KvThreadShouldExit";
}

struct StateCase {
  u32 state;
  u32 want;
};

TEST(KvThread, SetStateTable) {
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  ASSERT_EQ(KvThreadBegin(WaitForRelease, &shared, &h), 0u);
  EXPECT_EQ(KvThreadGetState(h), KV_THREAD_STARTED);
  const StateCase cases[] = {{0, KV_ERR_BAD_ARGUMENT}, {1, 0}, {2, 0}, {3, 0}, {4, KV_ERR_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    const u32 before = KvThreadGetState(h);
    EXPECT_EQ(KvThreadSetState(h, c.state), c.want) << c.state;
    EXPECT_EQ(KvThreadGetState(h), c.want == 0 ? c.state : before) << c.state;
  }
  shared.release = true;
  EXPECT_EQ(KvThreadEnd(h), 0u);
}

// A thread whose handle was closed while it ran: it ends once released, and
// the test waits until the process has its threads of before.
void RunClosedThread() {
  const unsigned threads = kvtest::ThreadCount(getpid());
  Shared shared;
  BlkKvThreadTag* h = nullptr;
  ASSERT_EQ(KvThreadBegin(WaitForRelease, &shared, &h), 0u);
  EXPECT_EQ(KvThreadCloseHandle(h), 0u);
  shared.release = true;
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ThreadCount(getpid()) == threads; }));
}

TEST(KvThread, ThreadsOfClosedHandlesLeaveNoStackBehind) {
  constexpr int kThreads = 32;
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
  pthread_attr_destroy(&attr);
  RunClosedThread();  // the runtime's caches of a thread's memory are filled
  const unsigned long long before = kvtest::MappedBytes(getpid());
  for (int i = 0; i < kThreads && !HasFatalFailure(); ++i) RunClosedThread();
  const unsigned long long after = kvtest::MappedBytes(getpid());
  EXPECT_LT(after, before + 4 * stack)
      << (after - before) / stack << " thread stacks stayed after " << kThreads << " threads ended";
}

TEST(KvThread, CancelShimEndsAThreadAtItsCancellationPoint) {
  Shared shared;
  const u64 thread = LinuxBeginthreadex(WaitForRelease, &shared);  // usleep is a cancellation point
  ASSERT_NE(thread, 0u);
  EXPECT_EQ(LinuxSetThreadExitState(thread), 0u);
  u32 exitCode = 0;
  EXPECT_EQ(LinuxWaitThreadToExit(thread, &exitCode), 0u);
  EXPECT_EQ(exitCode, 0xFFFFFFFFu) << "PTHREAD_CANCELED";
  EXPECT_EQ(LinuxBeginthreadex(nullptr, nullptr), 0u);
}

}  // namespace
