// Who holds a named event: a child forked without exec (which inherits
// handles but not the count), a same-user process locking the event file, and
// an event file left naming a set that no longer is the one it was written
// for.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

// Forks a child without exec that closes its inherited copy of the handle and
// ends; success when its close succeeded.
::testing::AssertionResult ChildClosesItsCopy(KV_HANDLE e) {
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "no fork";
  if (child == 0) _exit(KvEventClose(e) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no child";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child's close failed, status " << status;
}

// An event of the test's, and a same-user process holding a lock of its own
// on the event's file.
class LockedEventFileTest : public IpcTest {
 protected:
  // lockCommand: the peer's command that takes the lock.
  void Lock(const std::string& lockCommand) {
    name_ = EventName("locked");
    ASSERT_EQ(KvEventCreate(name_.c_str(), &event_), 0u);
    WatchEventSet(name_);
    ASSERT_TRUE(peer_.ready());
    ASSERT_EQ(peer_.Cmd(lockCommand + " " + kvipc::EventFile(name_)), kOk);
  }
  std::string name_;
  KV_HANDLE event_ = nullptr;
  IpcPeer peer_;
};

// A flock stops neither an open nor a close: the event layer's record locks
// never meet a flock.
TEST_F(LockedEventFileTest, FlockStopsNothing) {
  ASSERT_NO_FATAL_FAILURE(Lock("raw-flock"));
  KV_HANDLE second = nullptr;
  EXPECT_EQ(KvEventOpen(name_.c_str(), &second), 0u);
  EXPECT_EQ(KvEventClose(second), 0u);
  EXPECT_EQ(KvEventClose(event_), 0u);
  peer_.Finish();
}

// A record lock: an open waits for it, as for a process in the middle of an
// open or close (never failing after a fixed pause), and goes on once the
// holder lets go.
TEST_F(LockedEventFileTest, OpenWaitsForARecordLock) {
  ASSERT_NO_FATAL_FAILURE(Lock("raw-lock"));
  KV_HANDLE second = nullptr;
  u32 opened = KV_ERR_UNSPECIFIED;
  std::thread opener([&] { opened = KvEventOpen(name_.c_str(), &second); });
  kvtest::AtScopeEnd join([&] {
    peer_.Cmd("raw-unlock");
    opener.join();
  });
  EXPECT_TRUE(kvtest::WaitUntil([] { return kvtest::AwaitsRecordLock(getpid()); }));
  EXPECT_EQ(peer_.Cmd("raw-unlock"), kOk);
  join.Release();
  opener.join();
  EXPECT_EQ(opened, 0u);
  EXPECT_EQ(KvEventClose(second), 0u);
  EXPECT_EQ(KvEventClose(event_), 0u);
  peer_.Finish();
}

// A child forked without exec that closes an inherited handle leaves the
// parent's event as it was: only the last holder over all processes removes
// an event, and the child never held a count of its own.
TEST_F(IpcTest, ChildClosingAnInheritedHandleLeavesTheEventAlive) {
  const std::string name = EventName("inherited");
  KV_HANDLE e = nullptr;
  ASSERT_EQ(KvEventCreate(name.c_str(), &e), 0u);
  const int id = WatchEventSet(name);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(ChildClosesItsCopy(e));
  EXPECT_EQ(semctl(id, 1, GETVAL), 1) << "the parent's count is untouched";
  EXPECT_EQ(kvipc::EventSetId(name), id) << "the event file is still there";
  EXPECT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  KV_HANDLE again = nullptr;
  ASSERT_EQ(KvEventOpen(name.c_str(), &again), 0u);
  EXPECT_EQ(KvEventSet(again), 0u);
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  EXPECT_EQ(KvEventClose(again), 0u);
  EXPECT_EQ(KvEventClose(e), 0u);
}

// The same for an unnamed event: the set is its maker's, and a child closing
// the handle it inherited leaves it working for the parent.
TEST_F(IpcTest, ChildClosingAnInheritedUnnamedEventLeavesItAlive) {
  KV_HANDLE e = nullptr;
  ASSERT_EQ(KvEventCreate(nullptr, &e), 0u);
  const int id = static_cast<const s32*>(e)[1];  // the record's second field
  ASSERT_TRUE(ChildClosesItsCopy(e));
  semid_ds ds {};
  EXPECT_TRUE(kvtest::SemStat(id, &ds)) << "the set is still there";
  EXPECT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  EXPECT_EQ(KvEventClose(e), 0u);
  EXPECT_FALSE(kvtest::SemStat(id, &ds)) << "the maker's close removes it";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// Children forked while another thread opens and closes an event: the
// fork may fall inside that thread's hold on the process's file table or on
// the path's transaction, and a child that inherited such a hold would wait
// for ever on its first open. Every child must open and close the event.
TEST_F(IpcTest, ChildForkedDuringAnOpenElsewhereOpensTheEvent) {
  const std::string name = EventName("forked");
  KV_HANDLE keep = nullptr;
  ASSERT_EQ(KvEventCreate(name.c_str(), &keep), 0u);
  WatchEventSet(name);
  std::atomic<bool> stop{false};
  // AddressSanitizer's allocator (of this toolchain) has no fork handlers: a
  // child forked while another thread is inside it waits for ever in the
  // sanitizer, before it reaches our code. Sanitizer builds therefore fork
  // between the other thread's opens; other builds anywhere within them.
  std::mutex turn;
  const auto churnStep = [&] {
    KV_HANDLE e = nullptr;
    if (KvEventOpen(name.c_str(), &e) == 0) KvEventClose(e);
  };
  std::thread churn([&] {
    while (!stop) {
      if (kSanitizedAllocator) {
        std::lock_guard<std::mutex> hold(turn);
        churnStep();
      } else {
        churnStep();
      }
    }
  });
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    std::unique_lock<std::mutex> forking(turn, std::defer_lock);
    if (kSanitizedAllocator) forking.lock();
    const pid_t child = fork();
    if (forking.owns_lock()) forking.unlock();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KV_HANDLE e = nullptr;
      u32 rv = KvEventOpen(name.c_str(), &e);
      if (rv == 0) rv = KvEventClose(e);
      _exit(rv == 0 ? 0 : 1);
    }
    int status = 0;
    const bool ended = kvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "child " << i << " hung in its open or close";
    EXPECT_TRUE(!ended || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "child " << i;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(KvEventClose(keep), 0u);
}

// The set of one event is removed behind its file's back (ipcrm), and the
// kernel later gives its id to another event of the user: the stale file must
// not lead the first name onto the second event. The reuse is made here by
// writing the second set's id into the first name's file, as the kernel's
// reuse would leave it.
TEST_F(IpcTest, StaleEventFileIsNotAdoptedBySetWithItsId) {
  const std::string stale = EventName("stale"), other = EventName("other");
  KV_HANDLE first = nullptr;
  ASSERT_EQ(KvEventCreate(stale.c_str(), &first), 0u);
  const std::string file = kvipc::EventFile(stale);
  std::string written;
  {
    std::ifstream in(file, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(written.size(), 8u);
  ASSERT_EQ(semctl(kvipc::EventSetId(stale), 0, IPC_RMID), 0);
  EXPECT_EQ(KvEventClose(first), 0u);
  // The file of a set that was removed meanwhile is kept by the close; put it
  // back as the removal left it in case it went.
  KV_HANDLE second = nullptr;
  ASSERT_EQ(KvEventCreate(other.c_str(), &second), 0u);
  const int otherId = WatchEventSet(other);
  ASSERT_GE(otherId, 0);
  // Made in an earlier second than the other set (one second before it at
  // the latest), as a set whose id was handed out again must have been.
  semid_ds ds{};
  ASSERT_TRUE(kvtest::SemStat(otherId, &ds));
  u64 staleTime = static_cast<u64>(ds.sem_ctime) - 1;
  std::memcpy(&written[4], &otherId, 4);
  if (written.size() >= 16) std::memcpy(&written[8], &staleTime, 8);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(written.data(), static_cast<std::streamsize>(written.size()));
  }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  KV_HANDLE reopened = nullptr;
  EXPECT_EQ(KvEventOpen(stale.c_str(), &reopened), KV_ERR_CREATE) << "joined the other event";
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(stale.c_str(), &created, &reopened), 0u);
  EXPECT_EQ(created, 1u);
  const int staleId = WatchEventSet(stale);
  EXPECT_NE(staleId, otherId);
  EXPECT_EQ(KvEventSet(reopened), 0u);
  EXPECT_EQ(KvEventWait(second, 0), KV_ERR_TIMEOUT) << "the two names behave as one";
  EXPECT_EQ(KvEventClose(reopened), 0u);
  EXPECT_EQ(semctl(otherId, 1, GETVAL), 1) << "the other event keeps its holder";
  EXPECT_EQ(KvEventClose(second), 0u);
}

}  // namespace
