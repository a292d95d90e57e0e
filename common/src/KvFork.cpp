// The one pthread_atfork triple of the library and its table of steps.
#include "KvFork.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
// An end gave up waiting for a fork: a later end does not wait again.
std::atomic<bool> gs_stuck{false};
// An add gave up waiting for a fork: the later adds of this load do not wait.
std::atomic<bool> gs_addGaveUp{false};

// The C library calls a step of the triple with its list unlocked, so an
// unload can take the triple out of the list while a fork of another thread
// is about to call it or is inside it. The unload therefore holds the fork's
// lock from its first destructor until the C library's list has let go of
// the triple (gs_held, of the unloading thread only), so that no fork gets
// half-way through its steps meanwhile, and then waits until no thread is
// inside a step any more: gs_inside counts them, raised on a step's first
// line and lowered on its last.
bool gs_held = false;
std::atomic<bool> gs_unlisted{false};  // the triple is out of the C library's list
std::atomic<unsigned> gs_inside{0};

// The thread whose prepare step holds the fork's lock, written by that
// thread under the lock. The C library calls a prepare step after letting
// go of its list's lock, and when another thread waited for that lock it
// reads the step again from the list's entry after waking that thread: a
// fork whose walk read the entry of an unloaded copy of this library can
// call the prepare step of the copy loaded next (at the same address, or
// the one whose entry took the same place in the list). That walk began
// before this copy was listed, so the C library calls neither its parent
// nor its child step, and what the prepare step took stays held: the
// thread's next fork finds the fork's lock held by itself.
std::atomic<bool> gs_holderSet{false};
std::atomic<pthread_t> gs_holder{};
// The process the holder forked from: in the child of such a fork, the same
// thread finds the lock held by "itself", but the steps' locks belong to its
// parent's threads, and what the fork left undone is the child's steps.
std::atomic<pid_t> gs_holderPid{0};

bool HeldByThisThread() {
  return gs_holderSet.load() && pthread_equal(gs_holder.load(), pthread_self()) != 0;
}

void ClearHolder() { gs_holderSet.store(false); }

void RunAfter(bool child, unsigned prepared);

void Prepare() {
  gs_inside.fetch_add(1);
  if (HeldByThisThread()) {
    // The prepare step of this thread's last fork was never followed by
    // this copy's parent or child step: what it took is given back as that
    // step would have (the child's in the child of that fork), and this fork
    // goes on with the lock it holds. Once the end began, the layers' ends
    // may be freeing what the steps would touch.
    RunAfter(getpid() != gs_holderPid.load(), gs_ended.load() ? 0 : gs_prepared);
    gs_prepared = 0;
  } else {
    pthread_mutex_lock(&gs_forkMutex);
  }
  if (gs_unlisted.load()) {
    // The list this fork read still named the triple; no parent or child
    // step follows, so the lock goes back now.
    ClearHolder();
    pthread_mutex_unlock(&gs_forkMutex);
  } else {
    gs_holder.store(pthread_self());
    gs_holderPid.store(getpid());
    gs_holderSet.store(true);
    gs_prepared = gs_ended.load() ? 0 : gs_count.load(std::memory_order_acquire);
    for (unsigned level = kLevels; level-- > 0;) {
      for (unsigned i = 0; i < gs_prepared; ++i)
        if (gs_steps[i].level == level && gs_steps[i].prepare) gs_steps[i].prepare();
    }
  }
  gs_inside.fetch_sub(1);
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
  gs_inside.fetch_add(1);
  // The C library reads a parent step from its list's entry after letting
  // go of the list's lock too, so a fork of another copy's walk can call
  // this one without its prepare step: the lock is not this thread's then,
  // and nothing was taken for it.
  if (!HeldByThisThread()) {
    gs_inside.fetch_sub(1);
    return;
  }
  RunAfter(false, gs_prepared);
  gs_prepared = 0;
  ClearHolder();
  pthread_mutex_unlock(&gs_forkMutex);
  gs_inside.fetch_sub(1);  // the unload may unmap the code from here on
}

void Child() {
  // The child has this thread only. The fork's lock is this thread's own
  // (its prepare took it), so it is given back, not made anew, which the
  // thread sanitizer would take for a second lock; given back first, a child
  // step that ends the library does not wait for this fork. An adder of
  // another thread is not in the child.
  // Threads of the parent that were inside a step are not in the child.
  gs_inside.store(0);
  const unsigned prepared = gs_prepared;
  gs_prepared = 0;
  ClearHolder();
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

// Takes the fork's lock, waiting at most as long as a fork's steps may take
// (on the monotonic clock). False when a fork's steps did not come back in
// that time.
bool LockForEnd() {
  const bool locked = UnixNamelessMtxLock(&gs_forkMutex, kForkStepsWaitMs) == KV_OK;
  if (!locked) gs_stuck.store(true);
  return locked;
}

// At an unload, runs before the destructors of the library's static objects
// and its ends. At the process's end those run first (the loader's end comes
// last); there each end of kv::AtLibraryEnd ends the steps before it runs.
// Either way the fork's lock stays held until UnlistedAtUnload: a fork that
// starts meanwhile waits in its prepare step, where the C library holds
// none of its locks, instead of getting past it and then meeting, between its other
// steps, an unload that waits for the C library's list or one that has
// already unmapped the code of its parent step.
__attribute__((destructor)) void EndAtUnload() {
  gs_held = !gs_stuck.load() && LockForEnd();
  gs_ended.store(true);
}

// Runs after the C runtime's end of this object (__cxa_finalize, from the
// last of the unprioritised destructors), which took the triple out of the C
// library's list, and before the unmap. The forks that read the list before
// are inside a step or about to enter one; those that enter later find it
// unlisted. The wait is bounded as the one for the fork's lock: a step that
// does not come back holds a lock of a call that does not either.
__attribute__((destructor(101))) void UnlistedAtUnload() {
  gs_unlisted.store(true);
  if (gs_held) {
    gs_held = false;
    pthread_mutex_unlock(&gs_forkMutex);
  }
  // Polled, not waited for on a lock or a futex: a step that woke this
  // thread would still be in the library's code after the wake-up.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kForkStepsWaitMs);
  // A parent step may wait for its child for seconds: after the first
  // rounds the poll sleeps between looks rather than keep a core busy.
  for (unsigned round = 0; gs_inside.load() != 0 && std::chrono::steady_clock::now() < until;
       ++round) {
    if (round < 1000) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

bool AddForkSteps(ForkLevel level, ForkStep prepare, ForkStep parent, ForkStep child) {
  Register();  // an add from a start that ran before RegisterAtLoad
  // A fork whose prepare ran before this add is copied before the add
  // returns: its prepare did not see the new step, so a lock that the step
  // renews and that another thread takes after the add must not be in its
  // copy. Once the steps have ended, forks run none, and one that never came
  // back may keep the fork's lock. The wait is bounded as the end's, as long
  // as a fork's steps may take: the adds run in the load's constructors, with
  // the loader's lock (and any lock of the caller of dlopen) held, and a fork
  // handler of another library, which runs while the fork holds this lock,
  // may wait for one of those. A fork that does not come back in that time
  // does not within the load either: the add goes on without it.
  bool forksHeld = false;
  if (!gs_ended.load() && !gs_addGaveUp.load()) {
    forksHeld = UnixNamelessMtxLock(&gs_forkMutex, kForkStepsWaitMs) == KV_OK;
    if (!forksHeld) gs_addGaveUp.store(true);
  }
  while (gs_adding.test_and_set(std::memory_order_acquire)) sched_yield();
  const unsigned n = gs_count.load(std::memory_order_relaxed);
  const bool room = n < kMaxSteps;
  if (room) {
    gs_steps[n] = Steps{static_cast<unsigned>(level), prepare, parent, child};
    gs_count.store(n + 1, std::memory_order_release);
  }
  gs_adding.clear(std::memory_order_release);
  if (forksHeld) pthread_mutex_unlock(&gs_forkMutex);
  return room;
}

void EndForkSteps() {
  // Once ended, forks run no steps, so there is nothing more to wait for; a
  // fork whose steps did not come back would otherwise hold each further end
  // (the process's end calls this before each of the library's ends).
  if (gs_ended.load()) return;
  const bool locked = LockForEnd();
  gs_ended.store(true);
  if (locked) pthread_mutex_unlock(&gs_forkMutex);
}

}  // namespace kv
