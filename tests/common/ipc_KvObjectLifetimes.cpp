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
