// Holds off cancellation of the calling thread for a scope. A thread that
// holds a lock (the library's spin word, the random pool's lock) must not be
// cancelled at a cancellation point inside it, or the lock stays held for
// good; a pending cancellation acts at the thread's next point after the scope.
#ifndef KV_NO_CANCEL_H
#define KV_NO_CANCEL_H

#include <pthread.h>

namespace kv {

class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancel() { pthread_setcancelstate(previous_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace kv

#endif
