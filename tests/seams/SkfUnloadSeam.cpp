// Seam of the SKF layer's unload (SkfUnloadTestSeam.h).
#include <unistd.h>

#include <atomic>

#include "KvSeamWrap.h"
#include "SkfServices.h"
#include "SkfUnloadTestSeam.h"

// Counts the run and, if a descriptor is set, reports it before the library's own unload starts,
// so a run counts whatever that returns.
KV_SEAM_WRAP(SkfLibUnload);

namespace {
std::atomic<u32> g_runs{0};
std::atomic<int> g_reportFd{-1};
}  // namespace

namespace kvtest {

u32 SkfUnloadRuns() { return g_runs.load(); }
void ResetSkfUnloadRuns() { g_runs = 0; }
void ReportSkfUnloadTo(int fd) { g_reportFd = fd; }

}  // namespace kvtest

extern "C" u32 __wrap_SkfLibUnload(void) {
  ++g_runs;
  const int fd = g_reportFd.load();
  // Zero is a valid descriptor, so only negative values switch the report off.
  if (fd >= 0) {
    static const char kLine[] = "SkfLibUnload\n";
    (void)!write(fd, kLine, sizeof kLine - 1);
  }
  return __real_SkfLibUnload();
}
