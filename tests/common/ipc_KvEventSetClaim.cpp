// A sweep that removes a semaphore set nobody holds, and a maker whose fresh
// set it is, meet in the instant between the sweep's look at the set and its
// removal: the maker's first step (which counts it in) must then fail, so
// that it tries again rather than being left with a set that is gone. The
// removal is wrapped (--wrap=semctl) to take that first step at that instant.
//
// The set is kept in a private folder: the start of any other process of the
// user sweeps its own folder, and in a shared one would remove the killed
// holder's set before this sweep meets it. A process starting meanwhile in the
// user's real folder (as the other suites' do) must leave it alone.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "KvIpcFixture.h"
#include "UnixFileRef.h"

namespace {

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
  seminfo* info;
};

std::atomic<int> g_removing{-1};  // the set at whose removal the maker steps in
std::atomic<int> g_makerIn{-1};   // 1: the maker's first step went through

}  // namespace

extern "C" int __real_semctl(int id, int num, int cmd, ...);

extern "C" int __wrap_semctl(int id, int num, int cmd, ...) {
  SemArg arg{};
  switch (cmd) {
    case IPC_STAT: case IPC_SET: case IPC_INFO: case SEM_INFO: case SEM_STAT: case SEM_STAT_ANY:
    case GETALL: case SETALL: case SETVAL: {
      va_list ap;
      va_start(ap, cmd);
      arg = va_arg(ap, SemArg);
      va_end(ap);
      break;
    }
    default:
      break;
  }
  int expected = id;
  if (cmd == IPC_RMID && g_removing.compare_exchange_strong(expected, -1)) {
    // What a maker does first with the set semget has just given it.
    sembuf first[2] = {{0, 0, IPC_NOWAIT}, {1, 1, SEM_UNDO}};
    g_makerIn = semop(id, first, 2) == 0 ? 1 : 0;
  }
  return __real_semctl(id, num, cmd, arg);
}

namespace {

using kvipc::IpcPeer;
using kvipc::IpcTest;

// A set under the folder's key whose event file is gone and whose holder was
// killed: the sweep removes it, and a maker stepping in meanwhile is refused.
TEST_F(IpcTest, MakerMeetingTheSweepsRemovalOfItsSetIsRefused) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string name = EventName("claimed");
  int id = -1;
  {
    IpcPeer holder;
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(holder.Cmd("event-create " + name), "00000000 1");
    id = kvipc::EventSetId(name);
    ASSERT_GE(id, 0);
    ASSERT_EQ(unlink(kvipc::EventFile(name).c_str()), 0);
    holder.KillHard();
  }
  ASSERT_TRUE(kvipc::StartInTheUsersFolder());
  semid_ds ds{};
  ASSERT_TRUE(kvtest::SemStat(id, &ds)) << "a sweep of another folder removed the set";
  g_removing = id;
  EventRemoveLeftovers();
  EXPECT_EQ(g_removing.load(), -1) << "the sweep did not remove the set";
  EXPECT_EQ(g_makerIn.load(), 0) << "a maker counted itself into a set that the sweep then removed";
  EXPECT_FALSE(kvtest::SemStat(id, &ds));
  if (kvtest::SemStat(id, &ds)) semctl(id, 0, IPC_RMID);
}

}  // namespace
