// How long named objects live when things go wrong around them: a full
// /dev/shm, makers killed at any moment, children forked without exec that
// outlive their parent's handles, a stopped process holding an event file's
// lock, and a process out of descriptors.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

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
    // A start takes milliseconds; the limit only tells a hang from it.
    EXPECT_EQ(starter.ReadLine(10000), "ready " + kOk) << "the start waits for the stopped holder";
  }
  holder.Kill(SIGCONT);
  resume.Release();
  EXPECT_EQ(holder.Cmd("raw-unlock"), kOk);
  holder.Finish();
  EXPECT_EQ(KvEventClose(e), 0u);
}

}  // namespace
