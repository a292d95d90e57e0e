// The gate of the calls inside one part of the library (the PKCS#11
// interface, the SKF interface, the random pool). Every call is counted while
// it runs; the end of that part's state (C_Finalize, the library's end at its
// unload or at the process's end) closes the gate, so that new calls are
// refused, and frees what the calls use only once none is left inside. The
// end at unload or process end waits a bounded time: a call that does not
// come back (a token that never answers, a dialog nobody closes) keeps the
// state, and the process ends with it. A thread already inside enters again
// (a callback within a call) whatever the gate says.
//
// The gate is never destroyed (its members need no destructor), so that
// calls still running while the process ends find it; Tag gives each gate
// its own count of this thread's entries.
#ifndef KV_CALL_GATE_H
#define KV_CALL_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <type_traits>

#include "KvNoDestroy.h"
#include "KvTypes.h"

namespace kv {

// How long the library's end at unload or at the process's end waits for
// the calls inside: longer than a usual token operation, short enough for a
// process's end.
constexpr u32 kEndWaitMs = 2000;

// How long a fork's parent step waits at most for its child to take its
// shares of the named objects (UnixFileRef.cpp): a child stopped before it
// gets there is not waited for longer.
constexpr u32 kForkChildWaitMs = 10000;

// The longest a fork's steps may take: its prepare steps wait for the locks
// of calls in flight, held no longer than the end waits for the calls, and a
// parent step then waits for the child. The end waits that long for a fork
// in progress and then for the steps still inside (KvFork.cpp): had it gone
// on sooner, the layers' ends would free what a parent step still unlocks,
// and the unload would unmap the code that the step runs.
constexpr u32 kForkStepsWaitMs = kEndWaitMs + kForkChildWaitMs;

// The library's end in this process has begun (its unload, or the process's
// end): set by the layers' ends, never cleared. A layer that would start
// again answers that the library is not ready, and a wait for ever on what a
// thread of this process holds becomes a bounded one.
void MarkLibraryEnding();
bool LibraryEnding();

// Has end run when this library is unloaded or, without an unload, when the
// process ends, after the ends registered later and before those registered
// earlier. The library's fork steps have ended by then (kv::EndForkSteps): a
// fork of another thread does not use what the end frees.
void AtLibraryEnd(void (*end)());

template <typename Tag>
class CallGate {
 public:
  explicit CallGate(bool open) : open_(open) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // True when the call may go in (Leave follows); false while closed.
  bool Enter() {
    if (entries_ != 0) {
      ++entries_;
      return true;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    ++inside_;
    entries_ = 1;
    return true;
  }
  void Leave() {
    if (entries_ == 0 || --entries_ != 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) changed_->notify_all();
  }

  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // New calls are refused from here on; the waits in AwaitClosed wake.
  void Close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    changed_->notify_all();
  }
  // Waits until no call is inside but this thread's own (the end of a
  // thread that holds a slot through SKF_LockDev): for ever with
  // KV_INFINITE, else up to the given time. True when none is.
  bool Drain(u32 milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const u32 own = entries_ != 0 ? 1 : 0;
    const auto none = [this, own] { return inside_ == own; };
    if (milliseconds == KV_INFINITE) {
      changed_->wait(lock, none);
      return true;
    }
    return changed_->wait_for(lock, std::chrono::milliseconds(milliseconds), none);
  }
  // For a call that blocks (an event wait): waits up to the given time for
  // the gate to close; true when it is closed.
  bool AwaitClosed(u32 milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_->wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return !open_; });
  }
  u32 CallsInside() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }

  // One call for a scope; Entered() says whether it went in.
  class Scope {
   public:
    explicit Scope(CallGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~Scope() {
      if (entered_) gate_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool Entered() const { return entered_; }

   private:
    CallGate& gate_;
    bool entered_;
  };

  // Lets this thread's calls in, uncounted, while it builds or ends the
  // state itself (the layers below may call back into it).
  class OwnerScope {
   public:
    OwnerScope() { ++entries_; }
    ~OwnerScope() { --entries_; }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;
  };

  // In a forked child, which has only the forking thread: a lock that
  // another thread held at the fork would stay held for ever, and the calls
  // of the other threads are not there. The gate is made anew, with nobody
  // inside.
  void ForkChild(bool open) {
    new (&mutex_) std::mutex;
    new (&changed_) NoDestroy<std::condition_variable>;
    inside_ = 0;
    entries_ = 0;
    open_ = open;
  }

 private:
  std::mutex mutex_;
  NoDestroy<std::condition_variable> changed_;
  u32 inside_ = 0;  // guarded by mutex_
  bool open_;       // guarded by mutex_
  static inline thread_local u32 entries_ = 0;
};

static_assert(std::is_trivially_destructible_v<CallGate<void>>,
              "a gate must outlive the calls that run while the process ends");

}  // namespace kv

#endif
