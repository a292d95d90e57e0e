// The one pthread_atfork triple of the library and its table of steps.
#include "KvFork.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "KvCallGate.h"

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

// Held from a fork's prepare to its parent or child: forks run their steps
// one at a time, and the end waits here for the one in progress. The number
// of entries that fork prepared is its own, so a step added meanwhile is
// neither released nor remade by it.
pthread_mutex_t gs_forkMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned gs_prepared = 0;        // guarded by gs_forkMutex
bool gs_ended = false;           // guarded by gs_forkMutex
std::atomic<bool> gs_registered{false};

void Prepare() {
  pthread_mutex_lock(&gs_forkMutex);
  gs_prepared = gs_ended ? 0 : gs_count.load(std::memory_order_acquire);
  for (unsigned level = kLevels; level-- > 0;) {
    for (unsigned i = 0; i < gs_prepared; ++i)
      if (gs_steps[i].level == level && gs_steps[i].prepare) gs_steps[i].prepare();
  }
}

void RunAfter(bool child) {
  for (unsigned level = 0; level < kLevels; ++level) {
    for (unsigned i = gs_prepared; i-- > 0;) {
      const ForkStep step = child ? gs_steps[i].child : gs_steps[i].parent;
      if (gs_steps[i].level == level && step) step();
    }
  }
  gs_prepared = 0;
}

void Parent() {
  RunAfter(false);
  pthread_mutex_unlock(&gs_forkMutex);
}

void Child() {
  gs_adding.clear(std::memory_order_release);
  RunAfter(true);
  pthread_mutex_init(&gs_forkMutex, nullptr);
}

// Runs before the destructors of the library's static objects at its unload
// and at the process's end.
__attribute__((destructor)) void EndAtUnload() { EndForkSteps(); }

}  // namespace

bool AddForkSteps(ForkLevel level, ForkStep prepare, ForkStep parent, ForkStep child) {
  if (!gs_registered.exchange(true)) (void)pthread_atfork(Prepare, Parent, Child);
  while (gs_adding.test_and_set(std::memory_order_acquire)) {
  }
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
  // A fork's steps wait at most for the locks of calls in flight, which the
  // library's end waits for as long.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kEndWaitMs / 1000;
  until.tv_nsec += static_cast<long>(kEndWaitMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  const bool locked = pthread_mutex_timedlock(&gs_forkMutex, &until) == 0;
  gs_ended = true;
  if (locked) pthread_mutex_unlock(&gs_forkMutex);
}

}  // namespace kv
