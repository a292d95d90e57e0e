// Per-process blocks and lock files among many real processes: processes that
// are pid 1 in PID namespaces of their own, and what killed processes leave
// for the next process of the user.
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "KvIpcFixture.h"

namespace {

using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Processes that are each pid 1 in a PID namespace of their own and share the
// object folder (containers of one user) start their runtimes at the same
// moment, pair after pair: each keeps a block and a table of its own and
// works; none takes the other's table. Every such process has the same pid,
// so each pair meets the same names: a few pairs show a mix-up.
TEST_F(IpcTest, Pid1ProcessesOfSeparateNamespacesKeepTheirOwnBlocks) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  constexpr int kPairs = 8, kPairsAtOnce = 4;
  for (int round = 0; round < kPairs / kPairsAtOnce; ++round) {
    std::vector<std::unique_ptr<kvtest::Peer>> peers;
    for (int i = 0; i < 2 * kPairsAtOnce; ++i)
      peers.push_back(std::make_unique<kvtest::Peer>(
          std::vector<std::string>{"--pid", "--fork", "--kill-child", kvtest::PeerPath(),
                                   "ipc-late"},
          "/usr/bin/unshare"));
    for (auto& peer : peers) ASSERT_EQ(peer->ReadLine(), "pid 1");
    // Both of a pair start in the same moment.
    for (auto& peer : peers) peer->WriteLine("start");
    for (auto& peer : peers) ASSERT_EQ(peer->ReadLine(), "ready " + kOk);
    for (int i = 0; i < 2 * kPairsAtOnce; ++i) {
      const std::string name = Name("ns" + std::to_string(round) + "_" + std::to_string(i / 2));
      peers[i]->WriteLine("mutex-create " + name);
      ASSERT_EQ(peers[i]->ReadLine(), kOk + (i % 2 ? " 0" : " 1")) << "pair " << i / 2;
      peers[i]->WriteLine("mutex-wait 0");
      ASSERT_EQ(peers[i]->ReadLine(), i % 2 ? kvipc::Hex(KV_ERR_TIMEOUT) : kOk);
    }
    for (auto& peer : peers) {
      peer->WriteLine("exit");
      ASSERT_EQ(peer->ReadLine(), "bye");
      const int status = peer->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }
}

// Every killed process leaves its per-process block, the lock files of the
// mutex and shared memory it held and its event's file (the kernel returns
// the killed holder's count, so the set has no holder left; one set is also
// removed behind its file's back); the next process of the user removes those
// whose owners are gone, with the sets, and leaves those of live processes
// alone.
TEST_F(IpcTest, NextProcessRemovesWhatKilledProcessesLeft) {
  constexpr int kKilled = 12;
  // A folder of the test's own: a process of another test starting meanwhile
  // would clear up here too.
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string program = kvtest::PeerPath();
  IpcPeer live;
  ASSERT_TRUE(live.ready());
  const pid_t livePid = static_cast<pid_t>(std::atoi(live.Cmd("pid").substr(9).c_str()));
  ASSERT_EQ(live.Cmd("mutex-create " + Name("live")), kOk + " 1");
  ASSERT_EQ(live.Cmd("shm-open " + Name("live") + " 16"), kOk);
  ASSERT_EQ(live.Cmd("event-create " + Name("live")), kOk + " 1");
  // All live together, then all killed: each start clears up only after
  // processes that are gone.
  std::vector<std::unique_ptr<IpcPeer>> peers;
  std::vector<pid_t> killed;
  std::vector<int> deadSets;
  for (int i = 0; i < kKilled; ++i) {
    peers.push_back(std::make_unique<IpcPeer>());
    IpcPeer& peer = *peers.back();
    ASSERT_TRUE(peer.ready());
    killed.push_back(static_cast<pid_t>(std::atoi(peer.Cmd("pid").substr(9).c_str())));
    ASSERT_EQ(peer.Cmd("mutex-create " + Name("dead" + std::to_string(i))), kOk + " 1");
    ASSERT_EQ(peer.Cmd("shm-open " + Name("dead" + std::to_string(i)) + " 32"), kOk);
    ASSERT_EQ(peer.Cmd("event-create " + Name("dead" + std::to_string(i))), kOk + " 1");
    deadSets.push_back(std::atoi(peer.Cmd("event-id").substr(9).c_str()));
  }
  ASSERT_EQ(semctl(deadSets.back(), 0, IPC_RMID), 0);
  deadSets.pop_back();
  for (auto& peer : peers) {
    peer->Kill(SIGKILL);
    peer->Wait();
  }
  ASSERT_EQ(kvipc::FilesContaining(Name("dead")).size(), 3u * kKilled);
  semid_ds ds {};
  for (int id : deadSets) ASSERT_TRUE(kvtest::SemStat(id, &ds)) << id;
  for (pid_t pid : killed) ASSERT_TRUE(Exists(kvipc::BlockPath(program, pid)));

  IpcPeer next;
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(kvipc::FilesContaining(Name("dead")), std::vector<std::string>{});
  for (pid_t pid : killed) EXPECT_FALSE(Exists(kvipc::BlockPath(program, pid))) << pid;
  EXPECT_TRUE(Exists(kvipc::BlockPath(program, livePid)));
  EXPECT_TRUE(Exists(Path("mtx.", "live")));
  EXPECT_TRUE(Exists(Path("shm.", "live")));
  EXPECT_TRUE(Exists(kvipc::EventFile(Name("live"))));
  for (int id : deadSets) EXPECT_FALSE(kvtest::SemStat(id, &ds)) << id;
  // The live process still works on what it holds.
  EXPECT_EQ(live.Cmd("mutex-wait 0"), kOk);
  EXPECT_EQ(live.Cmd("shm-write 0 01"), kOk);
  EXPECT_EQ(live.Cmd("event-set"), kOk);
  EXPECT_EQ(live.Cmd("event-wait 0"), kOk);
  live.Finish();
  next.Finish();
}

// A child forked without exec holds a named mutex through the handle it
// inherited (it holds no share of the file), and its parent is killed: the
// next process's start must not take the lock file for a leftover, or the
// mutex would split into the child's old file and everyone else's new one.
TEST_F(IpcTest, LockFileHeldOnlyByAForkedChildIsKept) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  IpcPeer parent;
  ASSERT_TRUE(parent.ready());
  ASSERT_EQ(parent.Cmd("mutex-create " + Name("held")), kOk + " 1");
  const std::string held = parent.Cmd("mutex-fork-hold");
  ASSERT_EQ(held.substr(0, 9), kOk + " ");
  const pid_t child = static_cast<pid_t>(std::atoi(held.substr(9).c_str()));
  ASSERT_GT(child, 0);
  kvtest::AtScopeEnd killChild([child] { kill(child, SIGKILL); });
  parent.KillHard();

  IpcPeer next;
  ASSERT_TRUE(next.ready());
  EXPECT_TRUE(Exists(Path("mtx.", "held")));
  ASSERT_EQ(next.Cmd("mutex-open " + Name("held")), kOk);
  EXPECT_EQ(next.Cmd("mutex-wait 0"), kvipc::Hex(KV_ERR_TIMEOUT)) << "the child holds it";
  killChild.Release();
  kill(child, SIGKILL);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return next.Cmd("mutex-wait 0") == kOk; }));
  EXPECT_EQ(next.Cmd("mutex-release"), kOk);
  EXPECT_EQ(next.Cmd("mutex-destroy"), kOk);
  next.Finish();
}

}  // namespace
