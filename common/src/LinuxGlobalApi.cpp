// Platform shims: monotonic ticks, ids, last error and sleep.
#include "LinuxGlobalApi.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

extern "C" {

u64 GetTickCount64(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

u32 GetTickCount(void) { return static_cast<u32>(GetTickCount64()); }

u32 GetCurrentProcessId(void) { return static_cast<u32>(getpid()); }

u64 GetCurrentThreadId(void) { return static_cast<u64>(pthread_self()); }

u32 GetLastError(void) { return static_cast<u32>(errno); }

void Sleep(u32 milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
