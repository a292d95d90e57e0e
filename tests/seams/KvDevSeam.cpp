// Seam of the device layer's overall wait limit (KvDevTestSeam.h).
#include <atomic>

#include "KvDevTestSeam.h"
#include "KvSeamWrap.h"

KV_SEAM_WRAP(DevGetWaitLimit);

namespace {
// Above every u32: no limit set, the build setting holds.
constexpr u64 kBuildSetting = u64{1} << 32;
std::atomic<u64> g_limitMs{kBuildSetting};
}  // namespace

extern "C" u32 __wrap_DevGetWaitLimit(void) {
  const u64 limit = g_limitMs.load();
  return limit == kBuildSetting ? __real_DevGetWaitLimit() : static_cast<u32>(limit);
}

void DevSetWaitLimit(u32 milliseconds) { g_limitMs.store(milliseconds); }

void DevRestoreWaitLimit(void) { g_limitMs.store(kBuildSetting); }
