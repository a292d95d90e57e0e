// The one pthread_atfork triple of the library and its table of steps.
#include "KvFork.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "KvCallGate.h"
#include "KvCore.h"
#include "KvIpc.h"

namespace kv {

namespace {

constexpr unsigned kMaxSteps = 64;
constexpr unsigned kLevels = static_cast<unsigned>(ForkLevel::kInterface) + 1;

struct Steps {
  unsigned level;
  ForkStep prepare;
  ForkStep parent;
  ForkStep child;
};

// An entry is written whole before gs_count covers it, and never changed.
Steps gs_steps[kMaxSteps];
std::atomic<unsigned> gs_count{0};
std::atomic_flag gs_adding = ATOMIC_FLAG_INIT;  // one adder at a time; free again in a child
std::atomic<bool> gs_registered{false};

// Held from a fork's prepare to its parent or child: forks run their steps
// one at a time, and the end waits here for the one in progress. The number
// of entries that fork prepared is its own, so a step added meanwhile is
// neither released nor remade by it.
pthread_mutex_t gs_forkMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned gs_prepared = 0;  // guarded by gs_forkMutex
// Set under gs_forkMutex, or without it once the end gave up waiting for a
// fork whose steps do not come back.
std::atomic<bool> gs_ended{false};

void Prepare() {
  pthread_mutex_lock(&gs_forkMutex);
  gs_prepared = gs_ended.load() ? 0 : gs_count.load(std::memory_order_acquire);
  for (unsigned level = kLevels; level-- > 0;) {
    for (unsigned i = 0; i < gs_prepared; ++i)
      if (gs_steps[i].level == level && gs_steps[i].prepare) gs_steps[i].prepare();
  }
}

void RunAfter(bool child, unsigned prepared) {
  for (unsigned level = 0; level < kLevels; ++level) {
    for (unsigned i = prepared; i-- > 0;) {
      const ForkStep step = child ? gs_steps[i].child : gs_steps[i].parent;
      if (gs_steps[i].level == level && step) step();
    }
  }
}

void Parent() {
  RunAfter(false, gs_prepared);
  gs_prepared = 0;
  pthread_mutex_unlock(&gs_forkMutex);
}

void Child() {
  // The child has this thread only. The fork's lock is this thread's own
  // (its prepare took it), so it is given back, not made anew, which the
  // thread sanitizer would take for a second lock; given back first, a child
  // step that ends the library does not wait for this fork. An adder of
  // another thread is not in the child.
  const unsigned prepared = gs_prepared;
  gs_prepared = 0;
  pthread_mutex_unlock(&gs_forkMutex);
  gs_adding.clear(std::memory_order_release);
  RunAfter(true, prepared);
}

void Register() {
  if (!gs_registered.exchange(true)) (void)pthread_atfork(Prepare, Parent, Child);
}

// The triple is registered at load, before any other start of the library
// runs (the lowest priority number goes first) and so before a second thread
// can add steps: a fork that starts after an add has returned runs that
// step. Registered at the first add, another adder could return, and its
// thread fork, before the triple was in the C library's list.
__attribute__((constructor(101))) void RegisterAtLoad() { Register(); }

// At an unload, runs before the destructors of the library's static objects
// and its ends. At the process's end those run first (the loader's end comes
// last); there each end of kv::AtLibraryEnd ends the steps before it runs.
__attribute__((destructor)) void EndAtUnload() { EndForkSteps(); }

}  // namespace

bool AddForkSteps(ForkLevel level, ForkStep prepare, ForkStep parent, ForkStep child) {
  Register();  // an add from a start that ran before RegisterAtLoad
  while (gs_adding.test_and_set(std::memory_order_acquire)) sched_yield();
  const unsigned n = gs_count.load(std::memory_order_relaxed);
  const bool room = n < kMaxSteps;
  if (room) {
    gs_steps[n] = Steps{static_cast<unsigned>(level), prepare, parent, child};
    gs_count.store(n + 1, std::memory_order_release);
  }
  gs_adding.clear(std::memory_order_release);
  return room;
}

void EndForkSteps() {
  // Once ended, forks run no steps, so there is nothing more to wait for; a
  // fork whose steps did not come back would otherwise hold each further end
  // (the process's end calls this before each of the library's ends).
  if (gs_ended.load()) return;
  // A fork's steps wait at most for the locks of calls in flight, which the
  // library's end waits for as long (on the monotonic clock).
  const bool locked = UnixNamelessMtxLock(&gs_forkMutex, kEndWaitMs) == KV_OK;
  gs_ended.store(true);
  if (locked) pthread_mutex_unlock(&gs_forkMutex);
}

}  // namespace kv
