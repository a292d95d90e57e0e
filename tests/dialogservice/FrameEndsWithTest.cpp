// The service's frame as a test program ends with the process that started
// it (the test program, or the client a test starts): a test that aborts
// runs no clean-up, and a service left behind would keep the test's output
// open, so that CTest waits for it until the test's time-out. A thread
// watches the parent through a process descriptor, which follows the
// process, not the thread that forked.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

struct EndsWithParent {
  EndsWithParent() {
    const pid_t parent = getppid();
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (watch < 0) return;
    if (getppid() != parent) _exit(0);  // it ended before the watch began
    std::thread([watch] {
      pollfd pfd{watch, POLLIN, 0};
      while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }).detach();
  }
};

const EndsWithParent endsWithParent;

}  // namespace
