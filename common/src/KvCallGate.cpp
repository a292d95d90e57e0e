// The mark of the library's end in this process, and the registration of
// the ends that run then.
#include "KvCallGate.h"

#include <atomic>

#include "KvFork.h"

extern "C" {
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern void* __dso_handle;
}

namespace kv {

namespace {
std::atomic<bool> gs_ending{false};

void RunEnd(void* end) { reinterpret_cast<void (*)()>(end)(); }
void EndForks(void*) { EndForkSteps(); }
}  // namespace

void MarkLibraryEnding() { gs_ending.store(true); }

bool LibraryEnding() { return gs_ending.load(); }

void AtLibraryEnd(void (*end)()) {
  // Registered for this library, as the C library's atexit does from a
  // library. An atexit that another library interposes (a sanitizer's
  // runtime) would keep the end for the process's end, and call it after an
  // unload has taken its code away.
  (void)__cxa_atexit(RunEnd, reinterpret_cast<void*>(end), &__dso_handle);
  // Registered after the end, so run before it: at the process's end a fork
  // of another thread whose steps use what the end frees finishes first, and
  // later forks run none.
  (void)__cxa_atexit(EndForks, nullptr, &__dso_handle);
}

}  // namespace kv
