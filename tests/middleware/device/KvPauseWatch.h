// The pauses (KvOsSleep) that the libraries take while a watch lives, seen
// through the sleep seam: a step that must not wait shows none.
#ifndef KV_PAUSE_WATCH_H
#define KV_PAUSE_WATCH_H

#include <atomic>

#include "KvSleepTestSeam.h"

namespace kvdevtest {

class PauseWatch {
 public:
  PauseWatch() {
    s_count = 0;
    KvSetSleepWatcher(&Note);
  }
  ~PauseWatch() { KvSetSleepWatcher(nullptr); }
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;
  u32 count() const { return s_count; }

 private:
  static void Note(u32) { ++s_count; }
  static inline std::atomic<u32> s_count{0};
};

}  // namespace kvdevtest

#endif
