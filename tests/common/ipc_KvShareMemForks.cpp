// Children forked while another thread of their parent opens and closes a
// named shared memory block as its only holder, so that every close of it is
// the process's last: the fork may come in the middle of that close, while
// its descriptor is closed or its name removed. The child opens the block by
// its name, as a process of its own, and gets the block that the name holds.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "KvForkedChildren.h"
#include "KvIpcFixture.h"

namespace {

using kvipc::Hex;
using kvipc::IpcTest;

// Set in the parent right after each fork: the opener then leaves the block
// alone until the child has opened and checked it, so that the child's open
// never races the opener's own opens and closes of the name (another
// process's open gives up after a bounded number of tries).
std::atomic<bool> g_forked{false};
// The child's end of the hand-shake: one byte once its check is over.
int g_checked = -1;

void TellChecked() {
  const char done = 1;
  (void)!write(g_checked, &done, 1);
}

// Ends a child whose step failed with the step's number, after a line with
// the step's answer on its standard error.
[[noreturn]] void ChildFailed(int step, const char* what, u32 rv) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "child %d: %s 0x%08x\n",
                              static_cast<int>(getpid()), what, rv);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!write(STDERR_FILENO, line, n);
  TellChecked();
  _exit(step);
}

TEST_F(IpcTest, ChildrenForkedDuringLastClosesOpenTheNamedBlock) {
  constexpr u32 kSize = 4096;
  constexpr unsigned kChildren = 100;
  constexpr int kChildBoundMs = 30000;
  // The longest pause: a child that the sanitizer's allocator stopped never
  // tells (it is killed and replaced).
  constexpr int kPauseMs = 10000;
  // A folder of the test's own: the opener makes thousands of files there, and
  // another process's start (sweeping the user's folder) takes no part in it.
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string name = Name("forkedshm");
  const std::string path = kvipc::UserDir() + "shm." + name;
  int checked[2];
  ASSERT_EQ(pipe2(checked, O_CLOEXEC), 0);
  g_checked = checked[1];
  kvtest::AtScopeEnd closePipe([&] {
    close(checked[0]);
    close(checked[1]);
  });
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, [] { g_forked.store(true); }, nullptr); });
  std::atomic<bool> done{false};
  std::atomic<unsigned> rounds{0};
  std::atomic<unsigned> failures{0};
  std::atomic<u32> firstFailure{0};
  std::thread opener([&] {
    while (!done.load()) {
      if (g_forked.exchange(false)) {
        pollfd told = {checked[0], POLLIN, 0};
        char byte = 0;
        if (poll(&told, 1, kPauseMs) == 1) (void)!read(checked[0], &byte, 1);
      }
      KV_HANDLE shm = nullptr;
      const u32 opened = KvShareMemOpen(name.c_str(), kSize, &shm);
      const u32 closed = opened == 0 ? KvShareMemClose(shm) : 0;
      if ((opened != 0 || closed != 0) && failures.fetch_add(1) == 0)
        firstFailure.store(opened ? opened : closed);
      rounds.fetch_add(1);
    }
  });

  kvtest::ForkedChildren children(kChildBoundMs);
  {
    kvtest::AtScopeEnd stopOpener([&] {
      done = true;
      opener.join();
    });
    // Each fork waits for a round of the opener's since the last one.
    unsigned seen = 0;
    const auto ready = [&] {
      if (rounds.load() <= seen) return false;
      seen = rounds.load();
      return true;
    };
    // The child opens the block, writes its stamp through the mapping and
    // reads it back through the name: a block whose name was removed, or a
    // record of it left half closed, would not give it.
    const auto child = [&] {
      KV_HANDLE shm = nullptr;
      u32 rv = KvShareMemOpen(name.c_str(), kSize, &shm);
      if (rv != 0) ChildFailed(1, "open", rv);
      void* data = nullptr;
      rv = KvShareMemGetData(shm, &data);
      if (rv != 0 || !data) ChildFailed(2, "mapping", rv);
      const u32 stamp = static_cast<u32>(getpid());
      std::memcpy(data, &stamp, sizeof stamp);
      u32 named = 0;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = fd >= 0 && pread(fd, &named, sizeof named, 0) == sizeof named;
      if (fd >= 0) close(fd);
      if (!read || named != stamp) ChildFailed(3, "the name's block holds", named);
      rv = KvShareMemClose(shm);
      if (rv != 0) ChildFailed(4, "close", rv);
      TellChecked();
      _exit(0);
    };
    // One at a time: each child meets the opener at the fork alone.
    for (unsigned settled = 1; settled <= kChildren; ++settled)
      if (!children.ForkUntilSettled(settled, 4 * kChildren, ready, child)) break;
  }
  EXPECT_EQ(children.Hung(), 0u);
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(failures.load(), 0u) << "first failure " << Hex(firstFailure.load());
  std::printf("the opener made %u rounds; %u children replaced\n", rounds.load(),
              children.InSanitizer());
}

}  // namespace
