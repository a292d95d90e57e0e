// Named mutexes, events and shared memory between this process and real peer
// processes: held and killed holders, stale files, simultaneous creators.
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <memory>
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

TEST_F(IpcTest, StaleMutexFileCannotBeOpenedButIsTakenOverByCreate) {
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
  EXPECT_EQ(peer.ReadLine(200), "") << "the peer must be waiting";
  ASSERT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(peer.ReadLine(), kOk);
  EXPECT_EQ(peer.Cmd("event-set"), kOk);
  EXPECT_EQ(KvEventWait(e, 10000), 0u);
  EXPECT_EQ(peer.Cmd("event-wait 300"), Hex(EAGAIN)) << "a timed wait reports EAGAIN";
  EXPECT_EQ(peer.Cmd("event-close"), kOk);
  peer.Finish();
  EXPECT_EQ(KvEventClose(e), 0u);
}

TEST_F(IpcTest, EventOfAKilledOnlyHolderIsStale) {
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

}  // namespace
