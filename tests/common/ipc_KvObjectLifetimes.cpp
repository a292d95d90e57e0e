// How long named objects live when things go wrong around them: a full
// /dev/shm, makers killed at any moment, children forked without exec that
// outlive their parent's handles, a stopped process holding an event file's
// lock, and a process out of descriptors.
#include <signal.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvIpcFixture.h"
#include "KvSeededRandom.h"

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

// A peer in a mount namespace of its own whose /dev/shm is a tmpfs of 1 MiB
// filled up to `left` free bytes before the runtime starts.
class FullDevShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private, small /dev/shm needs root";
  }
  static std::unique_ptr<kvtest::Peer> Start(u32 left) {
    auto peer = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"ipc-full", "1048576", std::to_string(left)});
    EXPECT_EQ(peer->ReadLine(), "filled " + kOk);
    return peer;
  }
  static std::string Cmd(kvtest::Peer& peer, const std::string& line) {
    peer.WriteLine(line);
    return peer.ReadLine();
  }
  static void Finish(kvtest::Peer& peer) {
    EXPECT_EQ(Cmd(peer, "exit"), "bye");
    EXPECT_EQ(peer.Wait(), 0);
  }
};

// Filled to the last page, the start and every object answer an error (the
// start itself goes on without the shared table, as it does for any failure
// after the folder checks); nothing dies of a bus error. Once space is
// freed, the next process starts and makes all of them.
TEST_F(FullDevShmTest, FullFileSystemGivesErrorsAndTheNextStartWorks) {
  auto full = Start(0);
  ASSERT_EQ(full->ReadLine(), "ready " + kOk) << "the start must not crash";
  EXPECT_EQ(Cmd(*full, "mutex-create x"), Hex(KV_ERR_CREATE) + " 0");
  EXPECT_EQ(Cmd(*full, "shm-open x 262144"), Hex(KV_ERR_CREATE));
  EXPECT_EQ(Cmd(*full, "event-create x"), Hex(KV_ERR_CREATE) + " 0");
  EXPECT_NE(Cmd(*full, "channel-serve c"), kOk);
  ASSERT_EQ(Cmd(*full, "raw-unfill"), kOk);

  IpcPeer next(kvtest::PeerPath(),
               {"/usr/bin/nsenter", "--target=" + std::to_string(full->pid()), "--mount"});
  ASSERT_TRUE(next.ready()) << next.readyLine();
  EXPECT_EQ(next.Cmd("mutex-create x"), kOk + " 1");
  EXPECT_EQ(next.Cmd("shm-open x 262144"), kOk);
  EXPECT_EQ(next.Cmd("shm-write 262140 01020304"), kOk);
  EXPECT_EQ(next.Cmd("event-create x"), kOk + " 1");
  EXPECT_EQ(next.Cmd("channel-serve c"), kOk);
  next.Finish();
  Finish(*full);
}

// With 16 KiB left, a block of 256 KiB is refused at its open rather than
// failing at its first write; a block that fits is made and written whole.
TEST_F(FullDevShmTest, BlockLargerThanTheFreeSpaceIsRefusedAtItsOpen) {
  auto full = Start(16384);
  ASSERT_EQ(full->ReadLine(), "ready " + kOk);
  EXPECT_EQ(Cmd(*full, "shm-open big 262144"), Hex(KV_ERR_CREATE));
  EXPECT_EQ(Cmd(*full, "shm-open small 4096"), kOk);
  EXPECT_EQ(Cmd(*full, "shm-write 4092 01020304"), kOk);
  EXPECT_EQ(Cmd(*full, "shm-read 4092 4"), kOk + " 01020304");
  Finish(*full);
}

// Makers killed at random moments of their creates and closes (a pool of six
// churning processes, one killed and replaced per round): afterwards a new
// process opens every name at once, none being left half made.
TEST_F(IpcTest, KillLoopOverMakersLeavesNoWedgedName) {
  kvtest::SeededRandom random;
  constexpr int kMakers = 6, kRounds = 120;
  const std::string name = Name("churn");
  std::vector<std::unique_ptr<IpcPeer>> makers(kMakers);
  auto startMaker = [&](int i) {
    makers[i] = std::make_unique<IpcPeer>();
    ASSERT_TRUE(makers[i]->ready());
    ASSERT_EQ(makers[i]->Cmd("churn " + name), "churning");
  };
  for (int i = 0; i < kMakers; ++i) ASSERT_NO_FATAL_FAILURE(startMaker(i));
  for (int round = 0; round < kRounds; ++round) {
    const int i = static_cast<int>(random() % kMakers);
    // The moment of the kill is what varies, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    makers[i]->KillHard();
    ASSERT_NO_FATAL_FAILURE(startMaker(i));
  }
  for (auto& maker : makers) maker->KillHard();

  IpcPeer fresh;
  ASSERT_TRUE(fresh.ready());
  EXPECT_EQ(fresh.Cmd("mutex-create " + name), kOk + " 1");
  EXPECT_EQ(fresh.Cmd("shm-open " + name + " 4096"), kOk);
  EXPECT_EQ(fresh.Cmd("event-create " + name), kOk + " 1");
  EXPECT_EQ(fresh.Cmd("mutex-destroy"), kOk);
  EXPECT_EQ(fresh.Cmd("shm-close"), kOk);
  EXPECT_EQ(fresh.Cmd("event-close"), kOk);
  fresh.Finish();
}

// Event makers killed at random moments (six churning processes in an IPC
// namespace and a /dev/shm of their own, one killed and replaced per round):
// once the next process has started, not one semaphore set is left.
TEST(EventSetLeftovers, KillLoopOverEventMakersLeavesNoSet) {
  if (geteuid() != 0) GTEST_SKIP() << "an IPC namespace of its own needs root";
  kvtest::SeededRandom random;
  constexpr int kMakers = 6, kRounds = 120;
  kvtest::Peer place({"shm-ns", "ipc"});
  ASSERT_EQ(place.ReadLine(), "ready " + kOk);
  const std::vector<std::string> inside = {"/usr/bin/nsenter",
                                           "--target=" + std::to_string(place.pid()), "--mount",
                                           "--ipc"};
  std::vector<std::unique_ptr<IpcPeer>> makers(kMakers);
  auto startMaker = [&](int i) {
    makers[i] = std::make_unique<IpcPeer>(kvtest::PeerPath(), inside);
    ASSERT_TRUE(makers[i]->ready());
    ASSERT_EQ(makers[i]->Cmd("churn e e"), "churning");
  };
  for (int i = 0; i < kMakers; ++i) ASSERT_NO_FATAL_FAILURE(startMaker(i));
  for (int round = 0; round < kRounds; ++round) {
    const int i = static_cast<int>(random() % kMakers);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    makers[i]->Kill(SIGKILL);
    makers[i]->Wait();
    ASSERT_NO_FATAL_FAILURE(startMaker(i));
  }
  for (auto& maker : makers) {
    maker->Kill(SIGKILL);
    maker->Wait();
  }
  IpcPeer next(kvtest::PeerPath(), inside);
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(next.Cmd("raw-sem-list"), kOk + " -");
  next.Finish();
}

// The last holder killed between removing the event file and removing the
// set (the file is taken away by hand here, the holder then killed): the
// next process's start finds the set by its key and removes it. In a private
// folder: in the shared one any other process of the user starting meanwhile
// would remove it first; one starting in the user's real folder leaves it.
TEST_F(IpcTest, SetWhoseEventFileIsGoneIsRemovedByTheNextStart) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string name = EventName("orphan");
  int id = -1;
  {
    IpcPeer holder;
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(holder.Cmd("event-create " + name), kOk + " 1");
    id = kvipc::EventSetId(name);
    ASSERT_GE(id, 0);
    ASSERT_EQ(unlink(kvipc::EventFile(name).c_str()), 0);
    holder.KillHard();
  }
  ASSERT_TRUE(kvipc::StartInTheUsersFolder());
  semid_ds ds {};
  ASSERT_TRUE(kvtest::SemStat(id, &ds)) << "left by the killed holder";
  IpcPeer next;
  ASSERT_TRUE(next.ready());
  EXPECT_FALSE(kvtest::SemStat(id, &ds)) << "the start's sweep removes it";
  next.Finish();
  if (kvtest::SemStat(id, &ds)) semctl(id, 0, IPC_RMID);
}

// A hold file whose holder was killed stays behind (nobody closed it); the
// next process's start removes it, and keeps one that a live process (this
// one) still holds. In a private folder, as above.
TEST_F(IpcTest, HoldFileOfAKilledHolderIsRemovedByTheNextStart) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  };
  const std::string left = Path("hld.", "holdleft");
  const std::string held = Path("hld.", "holdheld");
  {
    IpcPeer holder;
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(holder.Cmd("hold-open " + Name("holdleft")), kOk);
    holder.KillHard();
  }
  const int keeper = KvHoldFileOpen(Name("holdheld").c_str());
  ASSERT_GE(keeper, 0);
  ASSERT_TRUE(exists(left)) << "left by the killed holder";
  IpcPeer next;
  ASSERT_TRUE(next.ready());
  EXPECT_FALSE(exists(left)) << "the start's sweep removes it";
  EXPECT_TRUE(exists(held)) << "removed under a live holder";
  next.Finish();
  KvHoldFileClose(Name("holdheld").c_str(), keeper);
  EXPECT_FALSE(exists(held)) << "left behind by its last closer";
}

// The suites that keep their objects in the user's folder run under the
// peer's shm-run, in a /dev/shm of their own that goes with their mount
// namespace, while semaphore sets live on in the IPC namespace that they
// share with every other process: the set of an event whose holder was
// killed there is swept once the last process of the namespace has ended,
// so that runs of the suites leave no sets behind. That happens in /dev/shm
// even where shm-run is started with the test seam's object place set (a
// place that outlives the namespace, swept by the next start there).
TEST_F(IpcTest, EventLeftInAnOwnDevShmIsSweptOnceItsLastProcessEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root";
  for (const bool seamSet : {false, true}) {
    SCOPED_TRACE(seamSet ? "the object place of the test seam set" : "no object place set");
    std::unique_ptr<kvtest::PrivateRuntime> runtime;
    if (seamSet) {
      runtime = std::make_unique<kvtest::PrivateRuntime>();
      ASSERT_TRUE(runtime->ok());
    }
    const std::string name = EventName(seamSet ? "ownshmseam" : "ownshm");
    int id = -1;
    {
      IpcPeer holder(kvtest::PeerPath(), {kvtest::PeerPath(), "shm-run", "/usr/bin/env", "-u",
                                          KV_TEST_OBJECT_ROOT_ENV});
      ASSERT_TRUE(holder.ready());
      ASSERT_EQ(holder.Cmd("event-create " + name), kOk + " 1");
      const std::string file = kvipc::EventFile(name);
      id = kvipc::EventFileSetId("/proc/" + std::to_string(holder.pid()) +
                                 "/root/dev/shm/com.kvane.ipc." + std::to_string(geteuid()) +
                                 file.substr(file.rfind('/')));
      ASSERT_GE(id, 0) << "the event is not in the peer's own /dev/shm";
      holder.KillHard();
    }
    semid_ds ds {};
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !kvtest::SemStat(id, &ds); }, kvtest::kHangGuardMs))
        << "the set outlived its folder";
    if (kvtest::SemStat(id, &ds)) semctl(id, 0, IPC_RMID);
  }
}

// A child forked without exec, talked to through its parent's pipes.
class ForkedChildTest : public IpcTest {
 protected:
  // The parent makes a mutex, a block holding "aa" and an event of the test.
  void MakeObjects(IpcPeer& parent) {
    ASSERT_TRUE(parent.ready());
    ASSERT_EQ(parent.Cmd("mutex-create " + Name("kept")), kOk + " 1");
    ASSERT_EQ(parent.Cmd("shm-open " + Name("kept") + " 64"), kOk);
    ASSERT_EQ(parent.Cmd("shm-write 0 aa"), kOk);
    ASSERT_EQ(parent.Cmd("event-create " + Name("kept")), kOk + " 1");
    WatchEventSet(Name("kept"));
  }
  // The child's answer to the forking command: its pid.
  void TakeChild(const std::string& answer) {
    ASSERT_EQ(answer.substr(0, 9), kOk + " ");
    child_ = static_cast<pid_t>(std::atoi(answer.substr(9).c_str()));
    ASSERT_GT(child_, 0);
  }
  // Another process of the user joins the objects; the child still holds
  // them, so both meet one mutex, one block and one event.
  void CheckChildKeepsObjects(IpcPeer& child) {
    IpcPeer other;
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(other.Cmd("mutex-create " + Name("kept")), kOk + " 0");
    EXPECT_EQ(child.Cmd("mutex-wait 0"), kOk);
    EXPECT_EQ(other.Cmd("mutex-wait 0"), Hex(KV_ERR_TIMEOUT)) << "held by the child";
    EXPECT_EQ(child.Cmd("mutex-release"), kOk);
    EXPECT_EQ(other.Cmd("mutex-wait 0"), kOk);
    EXPECT_EQ(other.Cmd("mutex-release"), kOk);
    EXPECT_EQ(other.Cmd("shm-open " + Name("kept") + " 0"), kOk);
    EXPECT_EQ(other.Cmd("shm-read 0 1"), kOk + " aa");
    EXPECT_EQ(other.Cmd("shm-write 0 bb"), kOk);
    EXPECT_EQ(child.Cmd("shm-read 0 1"), kOk + " bb");
    EXPECT_EQ(other.Cmd("event-create " + Name("kept")), kOk + " 0");
    EXPECT_EQ(other.Cmd("event-set"), kOk);
    EXPECT_EQ(child.Cmd("event-wait 0"), kOk);
    other.Finish();
  }
  // The child closes everything and ends; its output reaches its end then.
  void EndChild(IpcPeer& child) {
    child.WriteLine("exit");
    EXPECT_EQ(child.ReadLine(), "bye");
    while (!child.AtEnd() && !child.TimedOut()) child.ReadLine();
    child_ = -1;
  }
  void TearDown() override {
    if (child_ > 0) kill(child_, SIGKILL);
    IpcTest::TearDown();
  }
  pid_t child_ = -1;
};

// The parent closes its handles and ends its runtime while the child lives.
TEST_F(ForkedChildTest, ParentClosingItsHandlesLeavesTheChildItsObjects) {
  IpcPeer parent;
  ASSERT_NO_FATAL_FAILURE(MakeObjects(parent));
  ASSERT_NO_FATAL_FAILURE(TakeChild(parent.Cmd("fork-keep")));
  CheckChildKeepsObjects(parent);
  EndChild(parent);
  EXPECT_EQ(parent.Wait(), 0) << "the child's end (with its copy of the runtime) was not clean";
}

// The daemon() pattern: the parent ends without closing anything, and the
// next process's start clears up after ended processes.
TEST_F(ForkedChildTest, ParentEndingLeavesTheChildItsObjectsThroughTheNextStart) {
  IpcPeer parent;
  ASSERT_NO_FATAL_FAILURE(MakeObjects(parent));
  ASSERT_NO_FATAL_FAILURE(TakeChild(parent.Cmd("daemon")));
  EXPECT_EQ(parent.Wait(), 0) << "the parent ends at once";
  CheckChildKeepsObjects(parent);
  EndChild(parent);
}

// The start's sweep of leftover event files only tries each file's lock: a
// process stopped while holding one (a debugger, SIGSTOP) delays no start.
TEST_F(IpcTest, StoppedHolderOfAnEventFileLockDelaysNoStart) {
  const std::string name = EventName("stopped");
  KV_HANDLE e = nullptr;
  ASSERT_EQ(KvEventCreate(name.c_str(), &e), 0u);
  WatchEventSet(name);
  IpcPeer holder;
  ASSERT_TRUE(holder.ready());
  ASSERT_EQ(holder.Cmd("raw-lock " + kvipc::EventFile(name)), kOk);
  holder.Kill(SIGSTOP);
  kvtest::AtScopeEnd resume([&] { holder.Kill(SIGCONT); });
  {
    kvtest::Peer starter({"ipc"});
    // A start that waits for the stopped holder never ends; the hang guard
    // only tells that from a slow start.
    EXPECT_EQ(starter.ReadLine(), "ready " + kOk) << "the start waits for the stopped holder";
  }
  holder.Kill(SIGCONT);
  resume.Release();
  EXPECT_EQ(holder.Cmd("raw-unlock"), kOk);
  holder.Finish();
  EXPECT_EQ(KvEventClose(e), 0u);
}

// Out of descriptors, an object that cannot be made answers the create error,
// not a bad-argument one.
TEST_F(IpcTest, DescriptorExhaustionAnswersTheCreateError) {
  using Make = u32 (*)(const char*, KV_HANDLE*);
  using Close = u32 (*)(KV_HANDLE);
  const struct {
    const char* kind;
    Make make;
    Close close;
  } kinds[] = {
      {"mutex", [](const char* n, KV_HANDLE* h) { return KvMutexCreate(n, h); }, KvMutexDestroy},
      {"block", [](const char* n, KV_HANDLE* h) { return KvShareMemOpen(n, 64, h); },
       KvShareMemClose},
  };
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) highest = std::max(highest, std::atoi(entry->d_name));
    closedir(fds);
  }
  for (const auto& kind : kinds) {
    std::vector<KV_HANDLE> made;
    u32 failure = KV_OK;
    {
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(highest) + 24;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
      kvtest::AtScopeEnd restore([&] { setrlimit(RLIMIT_NOFILE, &saved); });
      for (int i = 0; i < 4096 && failure == KV_OK; ++i) {
        KV_HANDLE h = nullptr;
        failure = kind.make(Name(std::string(kind.kind) + std::to_string(i)).c_str(), &h);
        if (failure == KV_OK) made.push_back(h);
      }
    }
    EXPECT_EQ(failure, KV_ERR_CREATE) << kind.kind << " after " << made.size();
    for (KV_HANDLE h : made) EXPECT_EQ(kind.close(h), 0u) << kind.kind;
  }
}

}  // namespace
