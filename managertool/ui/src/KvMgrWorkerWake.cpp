// The wake-up of a window's worker thread.
#include "KvMgrWorkerWake.h"

// The flag is stored before the signal, so the worker that wakes finds it set.
void CWorkerWake::Raise(std::atomic<u32>& flag) {
  flag = 1;
  Signal();
}

void CWorkerWake::Signal() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
  }
  wake_.notify_one();
}

void CWorkerWake::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  // A signal given before the wait is kept in signalled_ and ends it at once.
  wake_.wait(hold, [this] { return signalled_; });
  signalled_ = false;
}
