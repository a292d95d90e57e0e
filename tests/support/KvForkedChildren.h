// Children forked by a test beside busy threads of its own, each watched by a
// watchdog. A child that made no progress for the bound (between samples it
// used no processor time in the clock's 10 ms ticks, no thread of it began
// or ended, and each thread stayed in the same system call number) is
// killed and counted as hung, however long it ran before: a slow child on a
// loaded machine, or one whose wait behind a live peer is shorter than the
// bound, is not hung; a thread that ends a call and begins the same one
// again between samples is not seen. So is one that is stuck at once: every
// thread of it asleep in a futex wait without a time-out, nothing can ever
// wake it (the lock its thread waits for was held by a thread the child does
// not have) and stays so for a second. A child that spins for ever is left
// to the test's own time-out.
//
// The address sanitizer's allocator of this toolchain takes no lock of its
// own around fork: a child forked while another thread was inside it waits
// for ever at its first allocation from the part of the allocator that
// thread held, before or after any code of ours, on its forking thread or
// on a thread it started (the library parses on a thread of its own, with
// the slot's lock held). Such a child is told by the address it waits on
// (the allocator's tables, or the sanitizer runtime), its other threads
// waiting to join such a thread, and counted apart, so that the test can
// fork another in its place; under the thread sanitizer and without
// sanitizers the allocator is safe across fork and no child is counted so.
#ifndef KV_FORKED_CHILDREN_H
#define KV_FORKED_CHILDREN_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

class ForkedChildren {
 public:
  // boundMs: how long a child may make no progress at all.
  explicit ForkedChildren(int boundMs) : boundMs_(boundMs) {}
  ~ForkedChildren() { KillRunning(); }
  ForkedChildren(const ForkedChildren&) = delete;
  ForkedChildren& operator=(const ForkedChildren&) = delete;

  // Forks children until `count` of them have ended or hung, at most
  // `count` at a time, each once `ready` holds (polled while the children
  // are looked at; the fork comes after the threads beside it made
  // progress); a child stopped by the sanitizer's allocator is replaced, at
  // most `mostReplaced` times. The child runs `body`, which ends it with
  // _exit. False, after a failure of its own, when `ready` did not come
  // within the bound while no child ran, or fork failed. The children still
  // running are killed.
  bool ForkUntilSettled(unsigned count, unsigned mostReplaced, const std::function<bool()>& ready,
                        const std::function<void()>& body);
  void Add(pid_t pid);
  // Reaps the children that ended and kills the stuck ones and those that
  // made no progress for the bound.
  void Look();
  // Kills every child still running, counted as hung.
  void KillRunning();

  unsigned Running() const { return static_cast<unsigned>(running_.size()); }
  unsigned Succeeded() const { return succeeded_; }
  unsigned Hung() const { return hung_; }
  unsigned InSanitizer() const { return inSanitizer_; }
  // Children that ended, well or not, or hung.
  unsigned Settled() const { return succeeded_ + failed_ + hung_; }
  // One line per child that failed or hung: its exit status or where it
  // waits.
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  struct Child {
    pid_t pid;
    std::string stuckAt;  // the wait it was last seen stuck in, empty for none
    std::chrono::steady_clock::time_point stuckSince;
    std::string activity;  // what it was last seen doing (KvForkedChildren.cpp)
    std::chrono::steady_clock::time_point activeAt;  // when that last changed
  };
  const int boundMs_;
  std::vector<Child> running_;
  unsigned succeeded_ = 0;
  unsigned failed_ = 0;
  unsigned hung_ = 0;
  unsigned inSanitizer_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace kvtest

#endif
