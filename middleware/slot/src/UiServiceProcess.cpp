// Finding and starting the dialog service program: /proc instead of a process
// list through a shell, posix_spawn with an argv array.
#include "UiServiceProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvCore.h"
#include "KvIpc.h"

namespace uibridge {
namespace {

constexpr char kProgramName[] = "QELKeyExtUI";
constexpr size_t kCmdlineMax = 4096;
constexpr u32 kReapDelayMs = 20;

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// The process's first argument equals the name, and the process meets this
// one's objects: a service behind another /dev/shm (a sandbox, a container)
// serves a channel of the same name that this process cannot reach. The
// directory descriptor pins the process, so a reused id cannot mix one
// process's owner with another's command line or root.
bool RunsWithChannel(int procFd, const char* pidName, const std::string& channel, uid_t uid) {
  const int dirFd = openat(procFd, pidName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool match = false;
  struct stat st {};
  if (fstat(dirFd, &st) == 0 && st.st_uid == uid) {
    const int fd = openat(dirFd, "cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string cmdline(kCmdlineMax, '\0');
      size_t used = 0;
      for (;;) {
        const ssize_t n = read(fd, &cmdline[used], cmdline.size() - used);
        if (n > 0) used += static_cast<size_t>(n);
        if (n <= 0 || used == cmdline.size()) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
      }
      close(fd);
      cmdline.resize(used);
      const size_t first = cmdline.find('\0');
      if (first != std::string::npos) {
        const size_t end = cmdline.find('\0', first + 1);
        if (end != std::string::npos)
          match = cmdline.compare(first + 1, end - first - 1, channel) == 0;
      }
    }
  }
  match = match && KvObjectUserDirSeenBy(dirFd) == 1;
  close(dirFd);
  return match;
}

}  // namespace

u32 CountServiceInstances(const char* channelName) {
  if (!channelName || !*channelName) return 0;
  const std::string channel(channelName);
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const uid_t uid = geteuid();
  u32 count = 0;
  while (const dirent* entry = readdir(proc)) {
    if (IsPidName(entry->d_name) && RunsWithChannel(dirfd(proc), entry->d_name, channel, uid))
      ++count;
  }
  closedir(proc);
  return count;
}

pid_t StartServiceProcess(const char* programPath, const char* channelName) {
  if (!programPath || !channelName) return -1;
  std::string name(kProgramName), channel(channelName);
  char* const argv[] = {&name[0], &channel[0], nullptr};
  // Spawned, not forked: a forked child takes its own hold on the named
  // objects it inherits (the fork handlers of the common runtime), and some
  // of those holds (an event's count) would outlive the exec for as long as
  // the service runs. The service outlives the application that starts it,
  // so it takes none of its descriptors: its standard streams are /dev/null
  // (an application's output pipe would otherwise stay open, and whoever
  // reads it would wait, for as long as the service runs) and every
  // descriptor above 2 is closed before the exec. A program that cannot be
  // run is reported here.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = -1;
  const bool spawned =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
      posix_spawn(&pid, programPath, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return -1;
  // A program that dies at once has ended by now and is reaped at once.
  (void)KvOsSleep(kReapDelayMs);
  if (ReapWithoutBlocking(pid)) return -1;
  return pid;
}

bool ReapWithoutBlocking(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  // No such child: the application reaped it (or ignores SIGCHLD, so the
  // system did).
  return reaped == pid || (reaped < 0 && errno == ECHILD);
}

}  // namespace uibridge
