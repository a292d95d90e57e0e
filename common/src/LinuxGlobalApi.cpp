// Platform shims: monotonic ticks, ids, last error, sleep and raw threads.
#include "LinuxGlobalApi.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "KvSystemInternal.h"

// Gives the rest of the program tick counts, ids, sleep and thread control on top of POSIX calls.
// Threads travel as u64 values that hold a pthread_t, so the value from LinuxBeginthreadex goes
// straight into the wait, detach and cancel functions. The word size is found by running a program
// and reading the first two bytes it prints.
extern char** environ;

static_assert(sizeof(pthread_t) <= sizeof(u64), "a system thread must fit the u64 handle field");

namespace {

pthread_t ToPthread(u64 thread) { return static_cast<pthread_t>(thread); }

// Reads at most two bytes of a program's standard output. The program runs
// from an argv array, never through a shell.
int ReadTwoBytesFrom(const char* const argv[], char out[2]) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy made by dup2 as its standard
  // output does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the read loop: while this write end is open, a program that prints under two
  // bytes would never produce end of file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  int got = 0;
  while (got < 2) {
    const ssize_t n = read(fds[0], out + got, static_cast<size_t>(2 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  // Closed before the wait, so a program with more to print cannot block on a full pipe and hang
  // waitpid.
  close(fds[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got;
}

}  // namespace

extern "C" {

u64 GetTickCount64(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// Wraps to 0 after 2^32 milliseconds, about 49.7 days.
u32 GetTickCount(void) { return static_cast<u32>(GetTickCount64()); }

u32 GetCurrentProcessId(void) { return static_cast<u32>(getpid()); }

u64 GetCurrentThreadId(void) { return static_cast<u64>(pthread_self()); }

u32 GetLastError(void) { return static_cast<u32>(errno); }

void Sleep(u32 milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep stores the unslept time back in ts, so a signal does not lengthen the sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

u64 LinuxBeginthreadex(LinuxThreadEntry entry, void* arg) {
  if (!entry) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  // A joinable thread keeps its resources until it is joined or detached, so each non-zero result
  // needs one of the two.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_t thread{};
  const int rv = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rv == 0 ? static_cast<u64>(thread) : 0;
}

u32 LinuxThreadIsRunning(u64 thread) { return pthread_kill(ToPthread(thread), 0) == ESRCH ? 0 : 1; }

u32 LinuxSetThreadExitState(u64 thread) {
  // Only requests cancellation; the thread may still be running on return.
  return static_cast<u32>(pthread_cancel(ToPthread(thread)));
}

u32 LinuxWaitThreadToExit(u64 thread, u32* pExitCode) {
  void* result = nullptr;
  const int rv = pthread_join(ToPthread(thread), &result);
  if (rv == 0 && pExitCode) *pExitCode = static_cast<u32>(reinterpret_cast<uintptr_t>(result));
  return static_cast<u32>(rv);
}

u32 LinuxDetachThread(u64 thread) { return static_cast<u32>(pthread_detach(ToPthread(thread))); }

int LinuxLongBitFrom(const char* const argv[]) {
  if (!argv || !argv[0]) return -1;
  char text[2] = {};
  const int got = ReadTwoBytesFrom(argv, text);
  if (got < 0) return -1;
  // -2 means the program ran without printing, -1 that it could not be started.
  if (got == 0) return -2;
  return (got == 2 && text[0] == '6' && text[1] == '4') ? 1 : 0;
}

int LinuxIs64bit(void) {
  static const char* const kArgv[] = {"/usr/bin/getconf", "LONG_BIT", nullptr};
  return LinuxLongBitFrom(kArgv);
}

}  // extern "C"
