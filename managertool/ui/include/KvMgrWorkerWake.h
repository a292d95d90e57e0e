// The wake-up of a window's worker thread: a tool that stays open all day
// must not spend a core polling its request flags, so the worker sleeps
// until a click raises a flag or its window ends it.
#ifndef KV_MGR_WORKER_WAKE_H
#define KV_MGR_WORKER_WAKE_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "KvTypes.h"

class CWorkerWake {
 public:
  // Sets the flag to 1 and wakes the worker; every request and the stop
  // flag are raised this way, so that none is left waiting for the worker.
  void Raise(std::atomic<u32>& flag);
  void Signal();
  // Returns once a signal came after the previous Wait returned, at once
  // when one already has: a flag raised while the worker runs its pass, even
  // after the worker looked at it, is served by the next pass.
  void Wait();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool signalled_ = false;  // under lock_
};

#endif
