// Who holds a named event: a child forked without exec (which inherits
// handles but not the count, and holds the event until it ends, closes or
// execs), a same-user process locking the event file, and an event file left
// naming a set that no longer is the one it was written for.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// A child of the test forked without exec: it inherits the test's handles and
// takes its holds on them in the fork. `body` runs in it with the read end of
// a pipe from the test and the write end of one to the test (both
// close-on-exec) and gives its exit code. withoutStdio: the standard
// descriptors are closed in the fork (and put back in the test after it), as
// in a program started without them. The child is killed and reaped at the
// end of the scope; should the test hang, its alarm ends it.
class ForkedChild {
 public:
  using Body = std::function<int(int fromTest, int toTest)>;
  explicit ForkedChild(const Body& body, bool withoutStdio = false) {
    int down[2] = {-1, -1}, up[2] = {-1, -1};
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
      for (int fd : {down[0], down[1], up[0], up[1]})
        if (fd >= 0) close(fd);
      return;
    }
    int parked[3] = {-1, -1, -1};
    for (int fd = 0; withoutStdio && fd <= STDERR_FILENO; ++fd) {
      parked[fd] = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (parked[fd] >= 0) close(fd);
    }
    pid_ = fork();
    if (pid_ == 0) {
      alarm(kLimitS);
      close(down[1]);
      close(up[0]);
      _exit(body(down[0], up[1]));
    }
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
      if (parked[fd] < 0) continue;
      dup2(parked[fd], fd);
      close(parked[fd]);
    }
    close(down[0]);
    close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
  }
  ~ForkedChild() {
    Kill();
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool ok() const { return pid_ > 0; }
  bool Send(char c) const { return write(toChild_, &c, 1) == 1; }
  // The child's next `size` bytes; false at the end of its pipe (the child's
  // end, or its exec) or when nothing comes within the hang guard.
  bool Receive(void* data, size_t size) const {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      pollfd ready = {fromChild_, POLLIN, 0};
      if (poll(&ready, 1, kvtest::kHangGuardMs) != 1) return false;
      const ssize_t got = read(fromChild_, at, size);
      if (got <= 0) return false;
      at += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  // The child's next byte; 0 at the end of its pipe.
  char Receive() const {
    char c = 0;
    return Receive(&c, 1) ? c : 0;
  }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the child's end within the hang guard; its exit code, or -1
  // when it was killed or had to be.
  int Wait() {
    int status = 0;
    const pid_t pid = pid_;
    if (!kvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static constexpr unsigned kLimitS = 300;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// A child that holds the test's handle e: it answers 'r' once forked, then
// serves the test's bytes: 'c' closes e and answers '0' (or '1' when the
// close failed), 'x' or the end of the pipe ends the child without closing.
ForkedChild::Body Holder(KV_HANDLE e) {
  return [e](int fromTest, int toTest) {
    char c = 'r';
    if (write(toTest, &c, 1) != 1) return 1;
    while (read(fromTest, &c, 1) == 1 && c != 'x') {
      if (c != 'c') continue;
      const char closed = KvEventClose(e) == 0 ? '0' : '1';
      if (write(toTest, &closed, 1) != 1) return 1;
    }
    return 0;
  };
}

// The ways a child forked without exec lets go of its hold: the byte sent to
// a Holder.
struct HoldEnd {
  const char* name;
  char command;
};
constexpr HoldEnd kHoldEnds[] = {{"closes", 'c'}, {"ends", 'x'}};

// Waits until a Holder sent its byte has closed (and lives on) or ended.
::testing::AssertionResult HasLetGo(ForkedChild& child, const HoldEnd& end) {
  if (end.command == 'c') {
    const char closed = child.Receive();
    if (closed != '0') return ::testing::AssertionFailure() << "the close answered " << closed;
    if (!child.Alive()) return ::testing::AssertionFailure() << "the child ended";
  } else if (child.Wait() != 0) {
    return ::testing::AssertionFailure() << "the child did not end cleanly";
  }
  return ::testing::AssertionSuccess();
}

// A child that runs another program at once, one that lives until the test
// ends it: /bin/cat between the test's pipes. A byte it echoes shows that
// the program runs, so the exec is over, with every descriptor it closed
// (the pipe's end alone would not show that: the kernel may finish closing
// the others later). It answers 'e' when the exec failed.
int RunsAnotherProgram(int fromTest, int toTest) {
  if (dup2(fromTest, STDIN_FILENO) == STDIN_FILENO && dup2(toTest, STDOUT_FILENO) == STDOUT_FILENO)
    execl("/bin/cat", "cat", static_cast<char*>(nullptr));
  const char failed = 'e';
  (void)!write(toTest, &failed, 1);
  return 127;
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

// Events signalled before a child is forked, and made again once the parent
// has closed them.
class EventHolderTest : public IpcTest {
 protected:
  // Creates the named event, notes its set and signals it.
  void CreateSignalled(const std::string& name, KV_HANDLE* e) {
    ASSERT_EQ(KvEventCreate(name.c_str(), e), 0u);
    WatchEventSet(name);
    ASSERT_EQ(KvEventSet(*e), 0u);
  }
  // Creates the event again: whether it was made anew, and what a wait of 0
  // meets (the old signal, or none). The handle in *again.
  void CreateAgain(const std::string& name, u32 created, u32 waited, KV_HANDLE* again) {
    u32 made = 2;
    ASSERT_EQ(KvEventCreateEx(name.c_str(), &made, again), 0u);
    WatchEventSet(name);
    EXPECT_EQ(made, created);
    EXPECT_EQ(KvEventWait(*again, 0), waited);
  }
  // Creates the signalled event and forks a Holder of it; the test's close
  // then leaves the event to the child alone.
  void LeaveToAChild(const std::string& name, std::unique_ptr<ForkedChild>* child) {
    KV_HANDLE e = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
    *child = std::make_unique<ForkedChild>(Holder(e));
    ASSERT_TRUE((*child)->ok());
    ASSERT_EQ((*child)->Receive(), 'r');
    EXPECT_EQ(KvEventClose(e), 0u);
  }
  // The next create joins the event that the child still holds, signal and
  // all; the child is ended then.
  void ExpectTheChildsEvent(const std::string& name, ForkedChild& child) {
    KV_HANDLE again = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateAgain(name, 0, KV_OK, &again)) << "the child's event was taken";
    child.Kill();
    EXPECT_EQ(KvEventClose(again), 0u);
  }
};

// A child holds a named event only while it runs the program it was forked
// from: once it execs another program (a browser, a shell) it keeps nothing
// of the parent's events, and the parent's close of its last handle ends the
// event: the next create makes it anew, without the old signal. A child that
// does not exec still holds the event after the parent's close, and the next
// create joins it, signal and all.
TEST_F(EventHolderTest, ChildHoldsEventsOnlyUntilItExecs) {
  const struct {
    const char* name;
    ForkedChild::Body body;
    char ask;     // sent to the child (none: 0)
    char answer;  // once the child runs the other program or holds the event
    u32 created;
    u32 waited;
  } cases[] = {
      {"execs", RunsAnotherProgram, 'p', 'p', 1, KV_ERR_TIMEOUT},
      {"forked", nullptr, 0, 'r', 0, KV_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = EventName(c.name);
    KV_HANDLE e = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
    ForkedChild child(c.body ? c.body : Holder(e));
    ASSERT_TRUE(child.ok());
    if (c.ask) {
      ASSERT_TRUE(child.Send(c.ask));
    }
    EXPECT_EQ(child.Receive(), c.answer);
    ASSERT_TRUE(child.Alive());
    EXPECT_EQ(KvEventClose(e), 0u);
    KV_HANDLE again = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateAgain(name, c.created, c.waited, &again));
    EXPECT_TRUE(child.Alive()) << "the child ended before the create";
    child.Kill();
    EXPECT_EQ(KvEventClose(again), 0u);
  }
}

// A child forked without exec holds the event after the parent's close (an
// open still meets it) until it closes its handle or ends without closing
// it: the event is gone then, and the next create makes it anew.
TEST_F(EventHolderTest, ForkedChildsHoldEndsWithItsCloseOrItsEnd) {
  for (const HoldEnd& c : kHoldEnds) {
    SCOPED_TRACE(c.name);
    const std::string name = EventName(c.name);
    KV_HANDLE e = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
    ForkedChild child(Holder(e));
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(child.Receive(), 'r');
    EXPECT_EQ(KvEventClose(e), 0u);
    KV_HANDLE seen = nullptr;
    ASSERT_EQ(KvEventOpen(name.c_str(), &seen), 0u) << "the child's event is gone";
    EXPECT_EQ(KvEventClose(seen), 0u);
    ASSERT_TRUE(child.Send(c.command));
    EXPECT_TRUE(HasLetGo(child, c));
    EXPECT_EQ(KvEventOpen(name.c_str(), &seen), KV_ERR_CREATE) << "nobody holds it";
    KV_HANDLE again = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateAgain(name, 1, KV_ERR_TIMEOUT, &again));
    EXPECT_EQ(KvEventClose(again), 0u);
  }
}

// A child's child takes a hold of its own and lets go of the copy of its
// parent's hold that the fork gave it: once it has closed its handle and its
// parent has ended, the test's close ends the event although the grandchild
// still runs.
TEST_F(EventHolderTest, GrandchildKeepsNoCopyOfItsParentsHold) {
  const std::string name = EventName("grandchild");
  KV_HANDLE e = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
  // The child forks the grandchild, which closes its handle and answers its
  // pid, then waits to be killed; the child ends on the test's word.
  ForkedChild child([e](int fromTest, int toTest) {
    const pid_t grandchild = fork();
    if (grandchild < 0) return 1;
    if (grandchild == 0) {
      alarm(300);
      const pid_t self = KvEventClose(e) == 0 ? getpid() : 0;
      if (write(toTest, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) _exit(1);
      for (;;) pause();
    }
    char c = 0;
    return read(fromTest, &c, 1) == 1 ? 0 : 1;
  });
  ASSERT_TRUE(child.ok());
  pid_t grandchild = 0;
  ASSERT_TRUE(child.Receive(&grandchild, sizeof grandchild));
  ASSERT_GT(grandchild, 0) << "the grandchild's close failed";
  kvtest::AtScopeEnd killGrandchild([grandchild] { kill(grandchild, SIGKILL); });
  ASSERT_TRUE(child.Send('x'));
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(kill(grandchild, 0), 0);
  EXPECT_EQ(KvEventClose(e), 0u);
  KV_HANDLE again = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateAgain(name, 1, KV_ERR_TIMEOUT, &again))
      << "a hold outlived the processes that took it";
  EXPECT_EQ(KvEventClose(again), 0u);
}

// A FIFO that a process of the user put under the event's name after the
// create: a child forked then refuses it as a hold without waiting in the
// fork for a writer that never comes, and its close leaves the parent's
// event as it was.
TEST_F(EventHolderTest, ChildForkedWhileAFifoHasTheEventsNameIsNotHeldUp) {
  const std::string name = EventName("fifo");
  KV_HANDLE e = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
  const std::string path = kvipc::EventFile(name);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  kvtest::AtScopeEnd removeFifo([path] { unlink(path.c_str()); });
  {
    ForkedChild child(Holder(e));
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(child.Receive(), 'r') << "the child is held in the fork";
    ASSERT_TRUE(child.Send('c'));
    EXPECT_EQ(child.Receive(), '0');
  }
  EXPECT_EQ(KvEventWait(e, 0), 0u) << "the child's close took the parent's event";
  // Without the FIFO the close finds no file and removes the set.
  removeFifo.Release();
  EXPECT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(KvEventClose(e), 0u);
}

// A child forked while the process has no descriptor to spare (beyond the
// fork's own pipe) cannot open the event file for its hold: it holds the
// event by a unit of the count, as an open does, so the parent's close still
// leaves it the event and the next create joins it, signal and all.
TEST_F(EventHolderTest, ChildWithoutADescriptorForItsHoldStillHoldsTheEvent) {
  const std::string name = EventName("nofd");
  KV_HANDLE e = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
  int highest = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) highest = std::max(highest, std::atoi(entry->d_name));
    closedir(fds);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::unique_ptr<ForkedChild> child;
  {
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    kvtest::AtScopeEnd restore([&] {
      for (int fd : fillers) close(fd);
      setrlimit(RLIMIT_NOFILE, &saved);
    });
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO)) fillers.push_back(fd);
    // Four for the child's pipes to the test, two for the fork's own pipe.
    for (int i = 0; i < 6 && !fillers.empty(); ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
    child = std::make_unique<ForkedChild>(Holder(e));
  }
  ASSERT_TRUE(child->ok());
  ASSERT_EQ(child->Receive(), 'r');
  EXPECT_EQ(KvEventClose(e), 0u);
  KV_HANDLE again = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateAgain(name, 0, KV_OK, &again)) << "the child's event is gone";
  ASSERT_TRUE(child->Send('c'));
  EXPECT_EQ(child->Receive(), '0');
  EXPECT_EQ(KvEventClose(again), 0u);
  KV_HANDLE seen = nullptr;
  const u32 opened = KvEventOpen(name.c_str(), &seen);
  EXPECT_EQ(opened, KV_ERR_CREATE) << "the child's unit outlived its close";
  if (opened == 0u) KvEventClose(seen);
}

// A process started without standard descriptors forks a child that points
// them at /dev/null, as daemon() does: the child's hold, taken in the fork
// while those numbers were free, is not among them, so the child still holds
// the event after the parent's close.
TEST_F(EventHolderTest, ChildPointingItsStandardDescriptorsElsewhereKeepsItsHold) {
  const std::string name = EventName("stdio");
  KV_HANDLE e = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateSignalled(name, &e));
  const ForkedChild::Body holder = Holder(e);
  ForkedChild child(
      [&holder](int fromTest, int toTest) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= STDERR_FILENO; ++fd)
          if (null < 0 || dup2(null, fd) != fd) return 1;
        close(null);
        return holder(fromTest, toTest);
      },
      true);
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child.Receive(), 'r');
  EXPECT_EQ(KvEventClose(e), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectTheChildsEvent(name, child)) << "the child's hold went with stdio";
}

// Puts an empty file at `twin` whose inode agrees with that of the file at
// `path` in the bits that the runtime takes into an event's set key (14), by
// making files until one does: the object folder's file system numbers its
// inodes in turn. False when none did.
bool MakeKeyTwin(const std::string& path, const std::string& twin) {
  struct stat first {};
  if (stat(path.c_str(), &first) != 0) return false;
  for (int attempt = 0; attempt < 4 * 16384; ++attempt) {
    const int fd = open(twin.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool made = fstat(fd, &st) == 0;
    close(fd);
    if (made && ((st.st_ino ^ first.st_ino) & 0x3FFF) == 0) return true;
    unlink(twin.c_str());
  }
  return false;
}

// Two event files whose inodes agree in the key's bits meet on one key. The
// set that the second file's create or a start's sweep finds under it is the
// first event's, which a forked child alone holds after the parent's close:
// it is no leftover and stays.
TEST_F(EventHolderTest, SetThatAChildHoldsIsNoLeftoverOfAFileSharingItsKey) {
  const struct {
    const char* name;
    bool sweep;  // else the create
  } cases[] = {{"create", false}, {"sweep", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = EventName(std::string("held") + c.name);
    const std::string twinName = EventName(std::string("twin") + c.name);
    std::unique_ptr<ForkedChild> child;
    ASSERT_NO_FATAL_FAILURE(LeaveToAChild(name, &child));
    ASSERT_TRUE(MakeKeyTwin(kvipc::EventFile(name), kvipc::EventFile(twinName)));
    if (c.sweep) {
      IpcPeer next;
      ASSERT_TRUE(next.ready());
      next.Finish();
    } else {
      KV_HANDLE twin = nullptr;
      ASSERT_EQ(KvEventCreate(twinName.c_str(), &twin), 0u);
      EXPECT_EQ(KvEventClose(twin), 0u);
    }
    unlink(kvipc::EventFile(twinName).c_str());
    ASSERT_NO_FATAL_FAILURE(ExpectTheChildsEvent(name, *child));
  }
}

// A process with a /dev/shm of its own but the same IPC namespace (a sandbox)
// has a folder of the same path, where the event's file is not: its start's
// sweep leaves alone the set that only a forked child's hold on that file
// keeps.
TEST_F(EventHolderTest, SweepInAnotherDevShmLeavesASetThatAChildHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root";
  const std::string name = EventName("elsewhere");
  std::unique_ptr<ForkedChild> child;
  ASSERT_NO_FATAL_FAILURE(LeaveToAChild(name, &child));
  {
    IpcPeer elsewhere(kvtest::PeerPath(), {kvtest::PeerPath(), "shm-run"});
    ASSERT_TRUE(elsewhere.ready());
    EXPECT_EQ(elsewhere.Cmd("raw-open " + kvipc::EventFile(name)), kvipc::Hex(ENOENT))
        << "not a /dev/shm of its own";
    elsewhere.Finish();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTheChildsEvent(name, *child));
}

// A second process creates the event at the moment its last holder, a child
// forked without exec, closes it or ends: whichever comes first, the create
// either joins the event while it still has its holder or makes it anew, and
// the name then leads to the second process's live event (a signal it sets
// reaches a handle opened by name), with nothing left after the last close.
TEST_F(IpcTest, CreateRacingTheLastHoldersGoingMeetsOneLiveEvent) {
  constexpr int kRounds = 25;
  IpcPeer peer;
  ASSERT_TRUE(peer.ready());
  for (const HoldEnd& c : kHoldEnds) {
    SCOPED_TRACE(c.name);
    const std::string name = EventName(std::string("race") + c.name);
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      SCOPED_TRACE(round);
      KV_HANDLE e = nullptr;
      ASSERT_EQ(KvEventCreate(name.c_str(), &e), 0u);
      WatchEventSet(name);
      ForkedChild child(Holder(e));
      ASSERT_TRUE(child.ok());
      ASSERT_EQ(child.Receive(), 'r');
      EXPECT_EQ(KvEventClose(e), 0u);
      ASSERT_TRUE(child.Send(c.command));
      const std::string made = peer.Cmd("event-create " + name);
      EXPECT_TRUE(made == kOk + " 0" || made == kOk + " 1") << made;
      WatchEventSet(name);
      EXPECT_TRUE(HasLetGo(child, c));
      EXPECT_EQ(peer.Cmd("event-set"), kOk);
      KV_HANDLE seen = nullptr;
      ASSERT_EQ(KvEventOpen(name.c_str(), &seen), 0u);
      EXPECT_EQ(KvEventWait(seen, 0), 0u) << "the name leads elsewhere than the create";
      EXPECT_EQ(KvEventClose(seen), 0u);
      EXPECT_EQ(peer.Cmd("event-close"), kOk);
    }
  }
  peer.Finish();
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
