// Named mutexes, events and shared memory between this process and real peer
// processes: held and killed holders, stale files, simultaneous creators.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>

#include <algorithm>
#include <chrono>
#include <memory>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

TEST_F(IpcTest, KilledHolderOfANamedMutexReleasesItAtOnce) {
  IpcPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Cmd("mutex-create " + Name("held")), kOk + " 1");
  ASSERT_EQ(peer.Cmd("mutex-wait 0"), kOk);
  KV_HANDLE m = nullptr;
  u32 created = 9;
  ASSERT_EQ(KvMutexCreateEx(Name("held").c_str(), &created, &m), 0u);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(KvMutexWait(m, 0), KV_ERR_TIMEOUT);
  peer.KillHard();
  EXPECT_EQ(KvMutexWait(m, 0), 0u);
  EXPECT_EQ(KvMutexRelease(m), 0u);
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

// A timed wait for a mutex that another process holds lasts at least the
// time asked for, whatever moment within a millisecond it starts at: each of
// many short waits is measured on its own (a lower bound only).
TEST_F(IpcTest, TimedWaitForAHeldNamedMutexNeverEndsEarly) {
  IpcPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Cmd("mutex-create " + Name("timed")), kOk + " 1");
  ASSERT_EQ(peer.Cmd("mutex-wait 0"), kOk);
  KV_HANDLE m = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("timed").c_str(), &m), 0u);
  constexpr u32 kWaitMs = 3;
  for (int round = 0; round < 40; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(KvMutexWait(m, kWaitMs), KV_ERR_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_GE(waited, std::chrono::milliseconds(kWaitMs))
        << "round " << round << ": "
        << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
  }
  EXPECT_EQ(peer.Cmd("mutex-release"), kOk);
  EXPECT_EQ(peer.Cmd("mutex-destroy"), kOk);
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

// The tests of stale objects keep them in a private folder: the start of any
// other process of the user would sweep the killed peer's leftovers from the
// shared one before the test looks at them.
TEST_F(IpcTest, StaleMutexFileCannotBeOpenedButIsTakenOverByCreate) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("mutex-create " + Name("stale")), kOk + " 1");
  peer.KillHard();
  struct stat st {};
  ASSERT_EQ(stat(Path("mtx.", "stale").c_str(), &st), 0) << "the dead peer's file stays";
  KV_HANDLE m = nullptr;
  EXPECT_EQ(KvMutexOpen(Name("stale").c_str(), &m), KV_ERR_NOT_EXIST);
  u32 created = 0;
  ASSERT_EQ(KvMutexCreateEx(Name("stale").c_str(), &created, &m), 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

// fcntl locks belong to the process and file: the inner release of a second
// handle must not hand the lock to another process.
TEST_F(IpcTest, InnerReleaseOfASecondHandleKeepsTheProcessLock) {
  KV_HANDLE outer = nullptr, inner = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("nested").c_str(), &outer), 0u);
  ASSERT_EQ(KvMutexCreate(Name("nested").c_str(), &inner), 0u);
  ASSERT_EQ(KvMutexWait(outer, 0), 0u);
  ASSERT_EQ(KvMutexWait(inner, 0), 0u);
  ASSERT_EQ(KvMutexRelease(inner), 0u);
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("mutex-open " + Name("nested")), kOk);
  EXPECT_EQ(peer.Cmd("mutex-wait 0"), Hex(KV_ERR_TIMEOUT));
  ASSERT_EQ(KvMutexRelease(outer), 0u);
  EXPECT_EQ(peer.Cmd("mutex-wait 0"), kOk);
  EXPECT_EQ(KvMutexWait(outer, 0), KV_ERR_TIMEOUT);
  EXPECT_EQ(peer.Cmd("mutex-release"), kOk);
  EXPECT_EQ(peer.Cmd("mutex-destroy"), kOk);
  peer.Finish();
  EXPECT_EQ(KvMutexDestroy(inner), 0u);
  EXPECT_EQ(KvMutexDestroy(outer), 0u);
}

// A process that waits for a named mutex has it before the holder's other
// threads, which keep taking it in a loop, take it again: the kernel hands a
// freed record lock to whoever asks first, and a running thread of the
// holder's process would ask before the woken waiter. Each round the peer
// waits (seen blocked in the lock) before the holder lets go.
TEST_F(IpcTest, AProcessWaitingForANamedMutexHasItBeforeTheHoldersThreadsTakeItAgain) {
  IpcPeer peer;
  ASSERT_TRUE(peer.ready());
  KV_HANDLE m = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("turn").c_str(), &m), 0u);
  ASSERT_EQ(peer.Cmd("mutex-open " + Name("turn")), kOk);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(KvMutexWait(m, 0), 0u);
    peer.WriteLine("mutex-wait 4294967295");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::AwaitsRecordLock(peer.pid()); }));
    std::atomic<int> takes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        while (!stop) {
          if (KvMutexWait(m, KV_INFINITE) != 0) return;
          ++takes;
          KvMutexRelease(m);
        }
      });
    ASSERT_EQ(KvMutexRelease(m), 0u);
    EXPECT_EQ(peer.ReadLine(), kOk);
    EXPECT_EQ(takes.load(), 0) << "the holder's threads took it before the waiting peer";
    stop = true;
    EXPECT_EQ(peer.Cmd("mutex-release"), kOk);
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(peer.Cmd("mutex-destroy"), kOk);
  peer.Finish();
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

// A process stopped (Ctrl-Z, a debugger) while it waits for a named mutex,
// whether it blocks for it or waits within a bound, keeps nobody from the
// mutex once its holder lets go: another process and the holder itself take
// it while the waiter stays stopped, and the waiter, continued, has it too.
struct StoppedWaiter {
  const char* name;
  const char* wait;  // the stopped peer's wait
};

void PrintTo(const StoppedWaiter& waiter, std::ostream* out) { *out << waiter.name; }

class StoppedWaiterTest : public IpcTest, public ::testing::WithParamInterface<StoppedWaiter> {};

TEST_P(StoppedWaiterTest, AStoppedWaiterForANamedMutexKeepsNobodyFromIt) {
  IpcPeer waiter;
  IpcPeer other;
  ASSERT_TRUE(waiter.ready());
  ASSERT_TRUE(other.ready());
  KV_HANDLE m = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("stopped").c_str(), &m), 0u);
  ASSERT_EQ(waiter.Cmd("mutex-open " + Name("stopped")), kOk);
  ASSERT_EQ(other.Cmd("mutex-open " + Name("stopped")), kOk);
  ASSERT_EQ(KvMutexWait(m, 0), 0u);
  waiter.WriteLine(std::string("mutex-wait ") + GetParam().wait);
  // It waits with the turn in hand.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::HoldsRecordByte(waiter.pid(), 3); }));
  waiter.Kill(SIGSTOP);
  kvtest::AtScopeEnd resume([&] { waiter.Kill(SIGCONT); });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ProcessStopped(waiter.pid()); }));
  ASSERT_EQ(KvMutexRelease(m), 0u);

  EXPECT_EQ(other.Cmd("mutex-wait 20000"), kOk) << "another process waited for the stopped one";
  EXPECT_EQ(other.Cmd("mutex-release"), kOk);
  EXPECT_EQ(KvMutexWait(m, 20000), 0u) << "the holder waited for the stopped one";
  EXPECT_EQ(KvMutexRelease(m), 0u);
  EXPECT_TRUE(kvtest::ProcessStopped(waiter.pid()));

  resume.Release();
  waiter.Kill(SIGCONT);
  EXPECT_EQ(waiter.ReadLine(), kOk);
  EXPECT_EQ(waiter.Cmd("mutex-release"), kOk);
  EXPECT_EQ(other.Cmd("mutex-destroy"), kOk);
  EXPECT_EQ(waiter.Cmd("mutex-destroy"), kOk);
  other.Finish();
  waiter.Finish();
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

constexpr StoppedWaiter kStoppedWaiters[] = {{"Blocking", "4294967295"}, {"Bounded", "60000"}};

INSTANTIATE_TEST_SUITE_P(Waits, StoppedWaiterTest, ::testing::ValuesIn(kStoppedWaiters),
                         [](const ::testing::TestParamInfo<StoppedWaiter>& info) {
                           return std::string(info.param.name);
                         });

// A process that holds the turn but neither runs nor is seen stopped (here
// a child that took the turn byte itself and sleeps; in use a waiter that
// is not scheduled, or one whose stop cannot be read) keeps a taker from the
// free mutex only for a short while, far within the taker's bound.
TEST_F(IpcTest, ATurnHeldByAProcessThatNeverTakesTheMutexIsPassedOver) {
  KV_HANDLE m = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("turnheld").c_str(), &m), 0u);
  const std::string path = Path("mtx.", "turnheld");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the forked child.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock turn {};
    turn.l_type = F_WRLCK;
    turn.l_whence = SEEK_SET;
    turn.l_start = 3;
    turn.l_len = 1;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &turn) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  const auto endChild = [&] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
  };
  kvtest::AtScopeEnd end(endChild);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(KvMutexWait(m, 20000), 0u);
  EXPECT_EQ(KvMutexRelease(m), 0u);
  // The child's lock would keep the file from its last closer's removal.
  end.Release();
  endChild();
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

TEST_F(IpcTest, SharedMemoryWrittenInOneProcessIsReadInAnother) {
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("shm-open " + Name("data") + " 4096"), kOk);
  ASSERT_EQ(peer.Cmd("shm-write 100 0102030405fe"), kOk);
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvShareMemOpen(Name("data").c_str(), 0, &h), 0u);
  u32 size = 0;
  EXPECT_EQ(KvShareMemGetSize(h, &size), 0u);
  EXPECT_EQ(size, 4096u);
  u8 bytes[6] = {};
  ASSERT_EQ(KvShareMemRead(h, 100, bytes, sizeof bytes), 0u);
  EXPECT_EQ(std::vector<u8>(bytes, bytes + 6), (std::vector<u8>{1, 2, 3, 4, 5, 0xfe}));
  const u8 answer[2] = {0xab, 0xcd};
  ASSERT_EQ(KvShareMemWrite(h, 4094, answer, 2), 0u);
  EXPECT_EQ(peer.Cmd("shm-read 4094 2"), kOk + " abcd");
  EXPECT_EQ(peer.Cmd("shm-close"), kOk);
  peer.Finish();
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

TEST_F(IpcTest, StaleSharedMemoryIsTakenOverWithZeros) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("shm-open " + Name("dead") + " 512"), kOk);
  ASSERT_EQ(peer.Cmd("shm-write 0 ffffffffffffffff"), kOk);
  peer.KillHard();
  KV_HANDLE h = nullptr;
  EXPECT_EQ(KvShareMemOpen(Name("dead").c_str(), 0, &h), KV_ERR_NOT_EXIST);
  ASSERT_EQ(KvShareMemOpen(Name("dead").c_str(), 512, &h), 0u);
  void* data = nullptr;
  ASSERT_EQ(KvShareMemGetData(h, &data), 0u);
  EXPECT_EQ(KvMemCmpValue(data, 0, 512), 0);
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

// A kept block left by its killed holder: the next process's start, which
// sweeps the unused lock files, passes it by, and its open takes it over as
// it stands. Its last holder's keeping close leaves it as well; its plain
// close removes it: the next open makes it anew.
TEST_F(IpcTest, KeptSharedMemoryOutlivesItsKilledHolder) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  {
    IpcPeer holder;
    ASSERT_EQ(holder.Cmd("shm-open-kept " + Name("kept") + " 512"), kOk);
    ASSERT_EQ(holder.Cmd("shm-write 16 0a0b"), kOk);
    ASSERT_EQ(holder.Cmd("shm-close-keeping"), kOk);
    holder.Finish();
  }
  EXPECT_TRUE(std::filesystem::exists(Path("kpt.", "kept")));
  {
    IpcPeer holder;
    ASSERT_EQ(holder.Cmd("shm-open-kept " + Name("kept") + " 512"), kOk);
    ASSERT_EQ(holder.Cmd("shm-write 500 0102030405060708"), kOk);
    holder.KillHard();
  }
  IpcPeer next;
  ASSERT_TRUE(next.ready());
  ASSERT_EQ(next.Cmd("shm-open-kept " + Name("kept") + " 512"), kOk);
  EXPECT_EQ(next.Cmd("shm-read 500 8"), kOk + " 0102030405060708");
  EXPECT_EQ(next.Cmd("shm-read 16 2"), kOk + " 0a0b");
  EXPECT_EQ(next.Cmd("shm-close"), kOk);
  ASSERT_EQ(next.Cmd("shm-open-kept " + Name("kept") + " 512"), kOk);
  EXPECT_EQ(next.Cmd("shm-read 500 8"), kOk + " 0000000000000000");
  EXPECT_EQ(next.Cmd("shm-close"), kOk);
  next.Finish();
  KV_HANDLE h = nullptr;
  EXPECT_EQ(KvShareMemOpenKept(Name("kept").c_str(), 0, &h), KV_ERR_BAD_ARGUMENT);
}

TEST_F(IpcTest, BlockLockIsExcludedAcrossProcessesAndFreedByDeath) {
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("shm-open " + Name("locked") + " 64"), kOk);
  ASSERT_EQ(peer.Cmd("shm-lock 0"), kOk);
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvShareMemOpen(Name("locked").c_str(), 64, &h), 0u);
  EXPECT_EQ(KvShareMemLockTimeout(h, 0), KV_ERR_TIMEOUT);
  peer.KillHard();
  EXPECT_EQ(KvShareMemLockTimeout(h, 0), 0u);
  EXPECT_EQ(KvShareMemUnlock(h), 0u);
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

// Processes that create one name at the same moment: exactly one creates, the
// others join, and the file has the largest size asked for.
TEST_F(IpcTest, SimultaneousCreatorsSeeExactlyOneCreator) {
  std::vector<std::unique_ptr<IpcPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<IpcPeer>());
    ASSERT_TRUE(peers.back()->ready());
  }
  for (int round = 0; round < 3; ++round) {
    const std::string name = Name("race" + std::to_string(round));
    for (size_t i = 0; i < peers.size(); ++i)
      peers[i]->WriteLine("file-open " + name + " 2 " + std::to_string(100 * (i + 1)));
    int creators = 0;
    for (auto& p : peers) {
      const std::string answer = p->ReadLine();
      ASSERT_EQ(answer.substr(0, 9), kOk + " ") << answer;
      creators += answer[9] == '1';
    }
    EXPECT_EQ(creators, 1) << "round " << round;
    struct stat st {};
    ASSERT_EQ(stat(Path("shm.", "race" + std::to_string(round)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 400);
    for (auto& p : peers) EXPECT_EQ(p->Cmd("file-close"), kOk);
    EXPECT_NE(stat(Path("shm.", "race" + std::to_string(round)).c_str(), &st), 0);
  }
  for (auto& p : peers) p->Finish();
}

TEST_F(IpcTest, EventSetInOneProcessWakesAWaiterInAnother) {
  const std::string name = EventName("wake");
  KV_HANDLE e = nullptr;
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(name.c_str(), &created, &e), 0u);
  EXPECT_EQ(created, 1u);
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("event-create " + name), kOk + " 0");
  peer.WriteLine("event-wait 20000");
  // The set comes while the peer is blocked in its wait, however slow the
  // machine.
  ASSERT_TRUE(kvipc::WaitForSemWaiters(kvipc::EventSetId(name), 0, 1)) << "the peer never waited";
  ASSERT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(peer.ReadLine(), kOk);
  EXPECT_EQ(peer.Cmd("event-set"), kOk);
  EXPECT_EQ(KvEventWait(e, 10000), 0u);
  EXPECT_EQ(peer.Cmd("event-wait 300"), Hex(EAGAIN)) << "a timed wait reports EAGAIN";
  EXPECT_EQ(peer.Cmd("event-close"), kOk);
  peer.Finish();
  EXPECT_EQ(KvEventClose(e), 0u);
}

// Two names whose 31-bit hashes are equal (131 * 'x' + 0xC8 == 131 * 'y' + 'E'
// behind any common prefix): each is its own event, in two processes.
TEST_F(IpcTest, NamesWithEqualHashesAreDistinctEvents) {
  const std::string first = EventName("hx\xC8"), second = EventName("hyE");
  ASSERT_EQ(UnixName2Key(KV_KEY_KIND_EVENT, first.c_str()),
            UnixName2Key(KV_KEY_KIND_EVENT, second.c_str()));
  KV_HANDLE e = nullptr;
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(first.c_str(), &created, &e), 0u);
  EXPECT_EQ(created, 1u);
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("event-create " + second), kOk + " 1") << "a new event, not ours";
  WatchEventSet(first);
  WatchEventSet(second);
  ASSERT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(peer.Cmd("event-wait 0"), Hex(KV_ERR_TIMEOUT)) << "our signal reached the other name";
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  EXPECT_EQ(peer.Cmd("event-set"), kOk);
  EXPECT_EQ(KvEventWait(e, 0), KV_ERR_TIMEOUT);
  EXPECT_EQ(peer.Cmd("event-close"), kOk);
  peer.Finish();
  EXPECT_EQ(KvEventClose(e), 0u);
}

bool WaitForZeroWaiters(int id, int count) {
  for (int waited = 0; waited < 30000; ++waited) {
    if (semctl(id, 0, GETZCNT) >= count) return true;
    usleep(1000);
  }
  return false;
}

// Every holder of an event closes it at the same moment (four processes
// released together, each taking 20 ms longer for every read of the open
// count): exactly one close is the last and removes the set (and its file),
// round after round.
TEST_F(IpcTest, SimultaneousLastClosersLeaveNoSet) {
  constexpr int kPeers = 4, kRounds = 20;
  std::vector<std::unique_ptr<IpcPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<IpcPeer>());
    ASSERT_TRUE(peers.back()->ready());
    ASSERT_EQ(peers.back()->Cmd("slow-count-reads"), kOk);
  }
  const int barrier = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  ASSERT_GE(barrier, 0);
  struct RemoveBarrier {
    int id;
    ~RemoveBarrier() { semctl(id, 0, IPC_RMID); }
  } removeBarrier{barrier};
  int left = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = EventName("close" + std::to_string(round));
    std::set<std::string> ids;
    for (auto& p : peers) {
      const std::string answer = p->Cmd("event-create " + name);
      ASSERT_EQ(answer.substr(0, 8), kOk) << answer;
      ids.insert(p->Cmd("event-id"));
    }
    ASSERT_EQ(ids.size(), 1u) << "the holders share one set";
    const int id = std::atoi(ids.begin()->substr(9).c_str());
    // All peers block on the barrier, then one write releases them together.
    ASSERT_EQ(semctl(barrier, 0, SETVAL, 1), 0);
    for (auto& p : peers) p->WriteLine("event-close-after " + std::to_string(barrier));
    ASSERT_TRUE(WaitForZeroWaiters(barrier, kPeers));
    ASSERT_EQ(semctl(barrier, 0, SETVAL, 0), 0);
    for (auto& p : peers) ASSERT_EQ(p->ReadLine(), kOk);
    if (kvipc::SemIds().count(id)) {
      ++left;
      semctl(id, 0, IPC_RMID);
    }
  }
  EXPECT_EQ(left, 0) << "sets left behind in " << left << " of " << kRounds << " rounds";
  for (auto& p : peers) p->Finish();
}

// A process that ended without detaching leaves its per-process block; a
// later process of the same user that gets the same id replaces it and never
// uses the table address stored in it, even when the dead one started in the
// same clock tick (as a loaded machine may have it).
TEST_F(IpcTest, LeftoverBlockOfADeadProcessIsReplaced) {
  // A folder of the test's own: another test's process starting meanwhile
  // would sweep the forged block away first.
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string program = kvtest::PeerPath();
  pid_t deadPid = 0;
  {
    IpcPeer dead;
    ASSERT_TRUE(dead.ready());
    deadPid = static_cast<pid_t>(std::atoi(dead.Cmd("pid").substr(9).c_str()));
    dead.Kill(SIGKILL);
    dead.Wait();
  }
  const std::string deadBlock = kvipc::BlockPath(program, deadPid);
  u32 words[8] = {};
  {
    std::ifstream in(deadBlock, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(words), sizeof words)) << deadBlock;
  }
  ASSERT_EQ(unlink(deadBlock.c_str()), 0);
  kvtest::Peer late({"ipc-late"});
  const std::string pidLine = late.ReadLine();
  ASSERT_EQ(pidLine.substr(0, 4), "pid ");
  const pid_t pid = static_cast<pid_t>(std::atoi(pidLine.substr(4).c_str()));
  // As a dead process with this id and start time would have left it, with
  // attachments of its own.
  words[2] = 5;
  words[6] = static_cast<u32>(pid);
  words[7] = kvipc::StartTicksOf(pid);
  const std::string block = kvipc::BlockPath(program, pid);
  {
    std::ofstream out(block, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  ASSERT_EQ(chmod(block.c_str(), 0600), 0);
  late.WriteLine("start");
  ASSERT_EQ(late.ReadLine(), "ready " + kOk);
  late.WriteLine("mutex-create " + Name("after"));
  EXPECT_EQ(late.ReadLine(), kOk + " 1");
  u32 now[8] = {};
  {
    std::ifstream in(block, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(now), sizeof now));
  }
  EXPECT_EQ(now[2], 1u) << "one attachment, not the leftover's count";
  EXPECT_EQ(now[6], static_cast<u32>(pid));
  late.WriteLine("exit");
  late.ReadLine();
  late.Wait();
  struct stat st {};
  EXPECT_NE(lstat(block.c_str(), &st), 0) << "removed by its last detach";
}

// The folder depends on the user alone: a process with a runtime folder of
// its own and one without take turns on one mutex and share one block.
TEST_F(IpcTest, ProcessesWithAndWithoutARuntimeFolderMeet) {
  kvtest::TempDir runtime;
  ASSERT_TRUE(runtime.ok());
  IpcPeer with(kvtest::PeerPath(), {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.path()});
  IpcPeer without(kvtest::PeerPath(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"});
  ASSERT_TRUE(with.ready());
  ASSERT_TRUE(without.ready());
  ASSERT_EQ(with.Cmd("mutex-create " + Name("turns")), kOk + " 1");
  ASSERT_EQ(without.Cmd("mutex-create " + Name("turns")), kOk + " 0");
  ASSERT_EQ(with.Cmd("mutex-wait 0"), kOk);
  EXPECT_EQ(without.Cmd("mutex-wait 0"), Hex(KV_ERR_TIMEOUT));
  ASSERT_EQ(with.Cmd("mutex-release"), kOk);
  EXPECT_EQ(without.Cmd("mutex-wait 0"), kOk);
  EXPECT_EQ(with.Cmd("mutex-wait 0"), Hex(KV_ERR_TIMEOUT));
  EXPECT_EQ(without.Cmd("mutex-release"), kOk);

  ASSERT_EQ(with.Cmd("shm-open " + Name("table") + " 64"), kOk);
  ASSERT_EQ(with.Cmd("shm-write 8 a1b2c3"), kOk);
  ASSERT_EQ(without.Cmd("shm-open " + Name("table") + " 0"), kOk);
  EXPECT_EQ(without.Cmd("shm-read 8 3"), kOk + " a1b2c3");
  EXPECT_EQ(with.Cmd("shm-close"), kOk);
  EXPECT_EQ(without.Cmd("shm-close"), kOk);
  EXPECT_EQ(with.Cmd("mutex-destroy"), kOk);
  EXPECT_EQ(without.Cmd("mutex-destroy"), kOk);
  with.Finish();
  without.Finish();
}

TEST_F(IpcTest, EventOfAKilledOnlyHolderIsStale) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string name = EventName("orphan");
  IpcPeer peer;
  ASSERT_EQ(peer.Cmd("event-create " + name), kOk + " 1");
  peer.KillHard();
  KV_HANDLE e = nullptr;
  EXPECT_EQ(KvEventOpen(name.c_str(), &e), KV_ERR_CREATE);
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(name.c_str(), &created, &e), 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(KvEventClose(e), 0u);
}

// A hard link planted in the user's own folder under an object's name leads
// to another file of the user: the object's open is refused, and neither it
// nor the next start's sweep (a second process) changes that file's content,
// size or mode.
TEST_F(IpcTest, PlantedHardLinkIsRefusedAndLeftUnchanged) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  kvipc::MakeUserDir();
  const std::string target = Path("", "target");  // no object's name
  const std::string kept = "the user's own file";
  {
    std::ofstream out(target, std::ios::binary);
    out << kept;
  }
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  const auto unchanged = [&](const char* step) {
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0) << step;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << step;
    std::ifstream in(target, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, kept) << step;
  };
  const std::string name = Name("H");
  KV_HANDLE h = nullptr;
  const struct {
    const char* kind;
    std::function<u32()> open;
    u32 refused;
  } cases[] = {
      {"shm.", [&] { return KvShareMemOpen(name.c_str(), 4096, &h); }, KV_ERR_CREATE},
      {"shm.", [&] { return KvShareMemOpen(name.c_str(), 0, &h); }, KV_ERR_NOT_EXIST},
      {"mtx.", [&] { return KvMutexCreate(name.c_str(), &h); }, KV_ERR_CREATE},
      {"mtx.", [&] { return KvMutexOpen(name.c_str(), &h); }, KV_ERR_NOT_EXIST},
      {"evt.", [&] { return KvEventCreate(name.c_str(), &h); }, KV_ERR_CREATE},
      {"evt.", [&] { return KvEventOpen(name.c_str(), &h); }, KV_ERR_CREATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string link = Path(c.kind, "H");
    ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(c.open(), c.refused);
    unchanged("the open");
    IpcPeer next;
    EXPECT_TRUE(next.ready()) << next.readyLine();
    next.Finish();
    unchanged("the start's sweep");
    struct stat st {};
    EXPECT_EQ(lstat(link.c_str(), &st), 0) << "the planted name is left in place";
    unlink(link.c_str());
  }
  unlink(target.c_str());
}

}  // namespace

namespace {

// A peer in a mount namespace of its own (fresh /dev/shm) in which its user's
// object folder was planted before the runtime started.
class PlantedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private /dev/shm needs root";
  }
  // The answers to a mutex, a block and an event made under one name.
  static std::vector<std::string> Make(kvtest::Peer& peer) {
    std::vector<std::string> answers;
    for (const char* cmd : {"mutex-create x", "shm-open x 16", "event-create x"}) {
      peer.WriteLine(cmd);
      answers.push_back(peer.ReadLine());
    }
    return answers;
  }
  static std::string List(kvtest::Peer& peer, const std::string& dir) {
    peer.WriteLine("raw-list " + dir);
    return peer.ReadLine();
  }
  static void Finish(kvtest::Peer& peer) {
    peer.WriteLine("exit");
    EXPECT_EQ(peer.ReadLine(), "bye");
    peer.Wait();
  }
};

// A refused folder: no object can be made, whatever its name.
const std::vector<std::string> kRefused = {Hex(KV_ERR_CREATE) + " 0", Hex(KV_ERR_CREATE),
                                           Hex(KV_ERR_CREATE) + " 0"};
const std::vector<std::string> kMade = {kOk + " 1", kOk, kOk + " 1"};

// Anyone may make a folder under the user's name in /dev/shm before the
// user's first start: only a real directory of the user is used; anything
// else makes the start fail with a clear error and receives nothing.
TEST_F(PlantedFolderTest, OnlyARealFolderOfTheUserIsUsed) {
  const std::string folder = "/dev/shm/com.kvane.ipc." + std::to_string(geteuid());
  const struct {
    const char* kind;
    bool used;
  } cases[] = {{"none", true},  {"open", true},     {"symlink", false},
               {"file", false}, {"fifo", false},    {"foreign", false}};
  for (const auto& c : cases) {
    kvtest::Peer peer({"ipc-root", c.kind});
    ASSERT_EQ(peer.ReadLine(), "planted " + kOk) << c.kind;
    EXPECT_EQ(peer.ReadLine(), "ready " + (c.used ? kOk : Hex(KV_ERR_CREATE))) << c.kind;
    EXPECT_EQ(Make(peer), c.used ? kMade : kRefused) << c.kind;
    if (c.used) {
      // One folder, the user's, directly in /dev/shm: the per-process block
      // is there too, not beside the system-wide shared memory.
      EXPECT_EQ(List(peer, "/dev/shm"), kOk + " com.kvane.ipc." + std::to_string(geteuid()));
      const std::string listed = List(peer, folder);
      EXPECT_NE(listed.find(" kv."), std::string::npos) << listed;
      EXPECT_NE(listed.find(" mtx.x"), std::string::npos) << listed;
      EXPECT_NE(listed.find(" evt.x"), std::string::npos) << listed;
      peer.WriteLine("raw-mode " + folder);
      EXPECT_EQ(peer.ReadLine(), kOk + " 40700") << c.kind;
    } else if (std::string(c.kind) == "symlink") {
      EXPECT_EQ(List(peer, "/dev/shm/elsewhere"), kOk + " -") << "nothing made through the link";
    } else if (std::string(c.kind) == "foreign") {
      EXPECT_EQ(List(peer, folder), kOk + " -") << "nothing made in the foreign folder";
    }
    Finish(peer);
  }
}

// Without /proc the PID namespace cannot be read, and a per-process block
// named without it could be shared by two pid-1 processes of two containers:
// the start fails with a clear error and leaves no block.
TEST_F(PlantedFolderTest, StartWithoutTheProcessNamespaceIsRefused) {
  kvtest::Peer peer({"ipc-root", "noproc"});
  ASSERT_EQ(peer.ReadLine(), "planted " + kOk);
  EXPECT_EQ(peer.ReadLine(), "ready " + Hex(KV_ERR_CREATE));
  const std::string listed =
      List(peer, "/dev/shm/com.kvane.ipc." + std::to_string(geteuid()));
  EXPECT_EQ(listed.find(" kv."), std::string::npos) << listed;
  Finish(peer);
}

}  // namespace
