// Children made without exec, by the thousand, while another thread opens and
// closes a named event: they inherit its descriptors but not the lock of an
// operation in progress.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcTest;

// A child made as fork makes one, without exec: a process with its own copy
// of the descriptor table, holding what fork would hand it (the descriptors
// and their open file descriptions) and nothing fork would not (record
// locks). It shares the address space instead of copying it, which keeps
// thousands of children cheap beside a sanitized test program; it only waits
// to be killed, on a stack of its own.
class WaitingChild {
 public:
  WaitingChild() : stack_(64 * 1024) {
    pid_ = clone(Wait, stack_.data() + stack_.size(), SIGCHLD | CLONE_VM, nullptr);
  }
  ~WaitingChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  __attribute__((no_sanitize("address"))) static int Wait(void*) {
    for (;;) syscall(SYS_pause);
  }
  std::vector<char> stack_;
  pid_t pid_ = -1;
};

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
  {
    std::deque<std::unique_ptr<WaitingChild>> alive;
    kvtest::AtScopeEnd stopOpener([&] {
      done = true;
      opener.join();
    });
    for (int i = 0; i < kChildren && failures.load() == 0; ++i) {
      alive.push_back(std::make_unique<WaitingChild>());
      ASSERT_GT(alive.back()->pid(), 0) << "clone failed";
      if (static_cast<int>(alive.size()) > kAlive) alive.pop_front();
    }
    // Operations also run while the last children still live.
    const int seen = rounds.load();
    while (rounds.load() < seen + 2 && failures.load() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(failures.load(), 0) << "first failure " << Hex(firstFailure);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(KvEventClose(keep), 0u);
}

}  // namespace
