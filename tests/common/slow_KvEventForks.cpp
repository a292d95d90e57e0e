// Children forked without exec, by the thousand, while another thread opens
// and closes a named event: they inherit its handles and descriptors but
// neither the lock of an operation in progress nor an open count.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcTest;

// A child forked without exec that lives until it is killed.
pid_t ForkWaitingChild() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void EndChild(pid_t child) {
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Children forked while another thread opens and closes an event, each alive
// while the next ones are forked: none keeps the lock of an operation that
// was in progress when it was forked, so every open and close succeeds.
TEST_F(IpcTest, ChildrenForkedDuringOpensAndClosesHoldNoLock) {
  constexpr int kChildren = 2000, kAlive = 8;
  const std::string name = EventName("forked");
  KV_HANDLE keep = nullptr;
  ASSERT_EQ(KvEventCreate(name.c_str(), &keep), 0u);
  WatchEventSet(name);
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0}, failures{0};
  u32 firstFailure = 0;
  std::thread opener([&] {
    while (!done.load()) {
      KV_HANDLE e = nullptr;
      const u32 opened = KvEventOpen(name.c_str(), &e);
      const u32 closed = opened == 0 ? KvEventClose(e) : 0;
      if ((opened != 0 || closed != 0) && failures.fetch_add(1) == 0)
        firstFailure = opened ? opened : closed;
      rounds.fetch_add(1);
    }
  });
  std::deque<pid_t> alive;
  kvtest::AtScopeEnd endChildren([&] {
    done = true;
    if (opener.joinable()) opener.join();
    for (const pid_t child : alive) EndChild(child);
  });
  for (int i = 0; i < kChildren && failures.load() == 0; ++i) {
    const pid_t child = ForkWaitingChild();
    ASSERT_GT(child, 0) << "fork failed";
    alive.push_back(child);
    if (static_cast<int>(alive.size()) > kAlive) {
      EndChild(alive.front());
      alive.pop_front();
    }
  }
  // Operations also run while the last children still live.
  const int seen = rounds.load();
  while (rounds.load() < seen + 2 && failures.load() == 0) std::this_thread::yield();
  endChildren.Release();
  done = true;
  opener.join();
  for (const pid_t child : alive) EndChild(child);
  EXPECT_EQ(failures.load(), 0) << "first failure " << Hex(firstFailure);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(KvEventClose(keep), 0u);
}

}  // namespace
