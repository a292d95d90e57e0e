// Seam of the dialog service's program path (UiServicePathTestSeam.h).
#include <mutex>
#include <string>

#include "KvSeamWrap.h"
#include "UiServicePathTestSeam.h"
#include "UiServiceProcess.h"

KV_SEAM_WRAP(UiServiceProgramPath);

namespace {

struct NamedPath {
  std::mutex mutex;
  std::string path;  // guarded by mutex; empty: the build's own
};

// Made on first use, so that a test helper may name a program before main.
NamedPath& Named() {
  static NamedPath named;
  return named;
}

}  // namespace

extern "C" {

const char* __wrap_UiServiceProgramPath(void) {
  // The bridge keeps its own copy; this one lives until the thread's next call.
  static thread_local std::string copy;
  NamedPath& named = Named();
  std::lock_guard<std::mutex> lock(named.mutex);
  if (named.path.empty()) return __real_UiServiceProgramPath();
  copy = named.path;
  return copy.c_str();
}

void UiServiceSetTestPath(const char* path) {
  NamedPath& named = Named();
  std::lock_guard<std::mutex> lock(named.mutex);
  named.path = path ? path : "";
}

}  // extern "C"
