// Mutexes inside one process: the unnamed kind, handle checks, recursion and
// timed waits (deadlines on the monotonic clock).
#include <thread>

#include "KvIpcFixture.h"
#include "LinuxGlobalApi.h"

namespace {

using kvipc::IpcTest;

u32 WaitFromOtherThread(KV_HANDLE m, u32 timeoutMs) {
  u32 rv = 0;
  std::thread([&] {
    rv = KvMutexWait(m, timeoutMs);
    if (rv == 0) KvMutexRelease(m);
  }).join();
  return rv;
}

TEST_F(IpcTest, NullOrEmptyNameGivesAnUnnamedRecursiveMutex) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    u32 created = 7, flag = 7;
    KV_HANDLE m = nullptr;
    ASSERT_EQ(KvMutexCreateEx(name, &created, &m), 0u);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(UnixMtxGetFlag(m, &flag), 0u);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(KvMutexWait(m, 0), 0u);
    ASSERT_EQ(KvMutexWait(m, 0), 0u);
    EXPECT_EQ(WaitFromOtherThread(m, 0), KV_ERR_TIMEOUT);
    EXPECT_EQ(KvMutexRelease(m), 0u);
    EXPECT_EQ(WaitFromOtherThread(m, 0), KV_ERR_TIMEOUT);
    EXPECT_EQ(KvMutexRelease(m), 0u);
    EXPECT_EQ(WaitFromOtherThread(m, 0), 0u);
    EXPECT_EQ(KvMutexDestroy(m), 0u);
  }
}

TEST_F(IpcTest, TimedWaitOnAHeldMutexExpires) {
  for (const std::string& name : {std::string(), Name("timed")}) {
    KV_HANDLE m = nullptr;
    ASSERT_EQ(KvMutexCreate(name.c_str(), &m), 0u);
    ASSERT_EQ(KvMutexWait(m, KV_INFINITE), 0u);
    const u64 start = GetTickCount64();
    EXPECT_EQ(WaitFromOtherThread(m, 300), KV_ERR_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 290u);
    EXPECT_EQ(KvMutexRelease(m), 0u);
    EXPECT_EQ(KvMutexDestroy(m), 0u);
  }
}

// Timed waits of two threads on an unnamed mutex keep their work apart; the
// thread sanitizer's build sees each wait as the lock it is (a race or an
// unlock of a mutex it missed would end this process with a report).
TEST_F(IpcTest, TimedWaitsOfTwoThreadsKeepTheirWorkApart) {
  constexpr int kRounds = 20000;
  KV_HANDLE m = nullptr;
  ASSERT_EQ(KvMutexCreate(nullptr, &m), 0u);
  long counter = 0;  // plain: only the mutex keeps the two apart
  const auto count = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(KvMutexWait(m, 60000), 0u);
      counter = counter + 1;
      ASSERT_EQ(KvMutexRelease(m), 0u);
    }
  };
  std::thread other(count);
  count();
  other.join();
  EXPECT_EQ(counter, 2L * kRounds);
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

TEST_F(IpcTest, MutexArgumentsAndHandlesAreChecked) {
  KV_HANDLE m = nullptr;
  u32 created = 0;
  int security = 0;
  EXPECT_EQ(KvMutexCreate2(&security, Name("s").c_str(), &created, &m), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvMutexOpen2(&security, Name("s").c_str(), &m), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvMutexCreateEx(Name("s").c_str(), nullptr, &m), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMutexCreate(Name("s").c_str(), nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMutexOpen("", &m), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMutexOpen(Name("nobody").c_str(), &m), KV_ERR_NOT_EXIST);
  EXPECT_EQ(KvMutexWait(nullptr, 0), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMutexRelease(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMutexDestroy(nullptr), KV_ERR_BAD_ARGUMENT);
  u32 notAMutex[16] = {0x12345678};
  EXPECT_EQ(KvMutexWait(notAMutex, 0), KV_ERR_BAD_HANDLE);
  EXPECT_EQ(UnixNamelessMtxLock(nullptr, 0), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(UnixNamelessMtxDeinit(nullptr), KV_ERR_BAD_ARGUMENT);
  pthread_mutex_t* none = nullptr;
  EXPECT_EQ(UnixNamelessMtxDeinit(&none), 0u);
}

TEST_F(IpcTest, NamedMutexCreatedFlagAndOpenOfALiveName) {
  KV_HANDLE first = nullptr, second = nullptr, opened = nullptr;
  u32 created = 0, flag = 0;
  ASSERT_EQ(KvMutexCreateEx(Name("flag").c_str(), &created, &first), 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(UnixMtxGetFlag(first, &flag), 0u);
  EXPECT_EQ(flag, 1u);
  ASSERT_EQ(KvMutexCreateEx(Name("flag").c_str(), &created, &second), 0u);
  EXPECT_EQ(created, 0u);
  ASSERT_EQ(KvMutexOpen(Name("flag").c_str(), &opened), 0u);
  EXPECT_EQ(KvMutexDestroy(opened), 0u);
  EXPECT_EQ(KvMutexDestroy(second), 0u);
  EXPECT_EQ(KvMutexDestroy(first), 0u);
}

// Two handles of one named mutex in one thread count together: the inner
// release keeps the lock.
TEST_F(IpcTest, TwoHandlesOfOneThreadCountTogether) {
  KV_HANDLE outer = nullptr, inner = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("two").c_str(), &outer), 0u);
  ASSERT_EQ(KvMutexCreate(Name("two").c_str(), &inner), 0u);
  ASSERT_EQ(KvMutexWait(outer, 0), 0u);
  ASSERT_EQ(KvMutexWait(inner, 0), 0u);
  EXPECT_EQ(KvMutexRelease(inner), 0u);
  EXPECT_EQ(WaitFromOtherThread(outer, 0), KV_ERR_TIMEOUT);
  EXPECT_EQ(KvMutexRelease(outer), 0u);
  EXPECT_EQ(WaitFromOtherThread(inner, 0), 0u);
  EXPECT_EQ(KvMutexDestroy(inner), 0u);
  EXPECT_EQ(KvMutexDestroy(outer), 0u);
}

}  // namespace
