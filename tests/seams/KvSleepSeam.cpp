// Seam of the libraries' pauses (KvSleepTestSeam.h).
#include "KvCore.h"
#include "KvSeamWrap.h"
#include "KvSleepTestSeam.h"

KV_SEAM_WRAP(KvOsSleep);

namespace {
kvtest::Installed<PfnKvSleepWatcher> g_watcher;

void NoWatcher(u32) {}
}  // namespace

extern "C" {

u32 __wrap_KvOsSleep(u32 milliseconds) {
  g_watcher.Or(NoWatcher)(milliseconds);
  return __real_KvOsSleep(milliseconds);
}

void KvSetSleepWatcher(PfnKvSleepWatcher watcher) { g_watcher.Exchange(watcher); }

}  // extern "C"
