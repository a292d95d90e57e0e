// The kvcrypto random front: one pool state per process, made on first use
// under a once-guard and freed at process exit; every call holds the state's
// reader-writer lock for the whole operation and is counted inside the pool
// while it runs.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "KvCallGate.h"
#include "KvFork.h"
#include "KvNoCancel.h"
#include "kvRand.h"

namespace {

std::once_flag g_once;
std::atomic<kv_rand_state_st*> g_defaultState{nullptr};
bool g_creationSucceeded = false;  // written once under g_once
// The calls inside the pool: other threads may still draw while the process
// ends.
kv::CallGate<struct RandCalls> g_draws{true};

void cleanup_rand_state() {
  // Later calls find the pool closed; one still inside is waited for a
  // bounded time, and one that is not back keeps the state (the process ends
  // with it).
  g_draws.Close();
  if (!g_draws.Drain(kv::kEndWaitMs)) return;
  kv_rand_state_st* st = g_defaultState.exchange(nullptr);
  md_rand_deinit(&st);
}

// The pool's lock that a fork's prepare took, for its parent or child step.
pthread_rwlock_t* g_forkLock = nullptr;  // used by the forking thread only

// Held while the state is made, and by a fork from its prepare to its parent
// or child step: the prepare either finds the state and takes its lock, or
// the state is made after the fork's copy. A state made between the
// prepare's look and the copy could be copied with its lock held by a
// drawing thread that the child does not have, and the child would not renew
// it. The making takes no other lock of the library.
std::mutex g_making;

// A draw, a mixing or a poll of the system's sources holds the pool's lock
// and takes no other lock of the library: the fork waits for the one in
// progress, so that the child's pool is whole and a draw of its own does not
// wait for ever on the lock of a thread it does not have.
void RandForkPrepare() {
  g_making.lock();
  kv_rand_state_st* st = g_defaultState.load();
  g_forkLock = st && st->lock ? static_cast<pthread_rwlock_t*>(st->lock) : nullptr;
  if (g_forkLock && pthread_rwlock_wrlock(g_forkLock) != 0) g_forkLock = nullptr;
}

void RandForkParent() {
  if (g_forkLock) pthread_rwlock_unlock(g_forkLock);
  g_forkLock = nullptr;
  g_making.unlock();
}

// The child's thread took the lock as a writer under the parent's thread id:
// the pool gets a new lock instead (without one, draws answer 0).
void RandForkChild() {
  if (g_forkLock) (void)md_rand_renew_lock_in_child(g_defaultState.load());
  g_forkLock = nullptr;
  g_making.unlock();
}

// The steps are added at load, before any draw can take the pool's lock: a
// child runs only the steps its parent's prepare found.
__attribute__((constructor)) void PoolAcrossFork() {
  // A forked child has none of the other threads' calls.
  kv::AddForkSteps(kv::ForkLevel::kCrypto, nullptr, nullptr, [] { g_draws.ForkChild(true); });
  kv::AddForkSteps(kv::ForkLevel::kCrypto, RandForkPrepare, RandForkParent, RandForkChild);
}

void rand_init_base_ossl_() {
  kv::AtLibraryEnd(cleanup_rand_state);
  const std::lock_guard<std::mutex> making(g_making);
  kv_rand_state_st* st = md_rand_init(0);
  g_creationSucceeded = st != nullptr;
  g_defaultState.store(st);
}

kv_rand_state_st* get_default_rand_state() {
  std::call_once(g_once, rand_init_base_ossl_);
  return g_creationSucceeded ? g_defaultState.load() : nullptr;
}

enum class Access { kRead, kWrite };

// Runs fn on the default state under its lock; 0 when there is no state.
template <typename Fn>
int WithDefaultState(Access access, Fn fn) {
  const kv::CallGate<struct RandCalls>::Scope draw(g_draws);
  if (!draw.Entered()) return 0;
  kv_rand_state_st* st = get_default_rand_state();
  if (!st || !st->lock) return 0;
  auto* lock = static_cast<pthread_rwlock_t*>(st->lock);
  // The poll of an unseeded pool reaches cancellation points (getrandom,
  // open, poll, read) while the lock is held.
  const kv::NoCancel noCancel;
  const int locked =
      access == Access::kWrite ? pthread_rwlock_wrlock(lock) : pthread_rwlock_rdlock(lock);
  if (locked != 0) return 0;
  const int rv = fn(st);
  pthread_rwlock_unlock(lock);
  return rv;
}

}  // namespace

extern "C" {

void kvcrypto_RAND_seed(const void* buf, int num) {
  (void)WithDefaultState(Access::kWrite,
                         [&](kv_rand_state_st* st) { return md_rand_seed(st, buf, num); });
}

void kvcrypto_RAND_add(const void* buf, int num, int credit) {
  (void)WithDefaultState(Access::kWrite,
                         [&](kv_rand_state_st* st) { return md_rand_add(st, buf, num, credit); });
}

int kvcrypto_RAND_bytes(unsigned char* buf, int num) {
  return WithDefaultState(Access::kWrite,
                          [&](kv_rand_state_st* st) { return md_rand_nopseudo_bytes(st, buf, num); });
}

int kvcrypto_RAND_priv_bytes(unsigned char* buf, int num) { return kvcrypto_RAND_bytes(buf, num); }

int kvcrypto_RAND_pseudo_bytes(unsigned char* buf, int num) {
  return WithDefaultState(Access::kWrite,
                          [&](kv_rand_state_st* st) { return md_rand_pseudo_bytes(st, buf, num); });
}

int kvcrypto_RAND_status(void) {
  return WithDefaultState(Access::kRead, [](kv_rand_state_st* st) { return md_rand_status(st); });
}

}  // extern "C"
