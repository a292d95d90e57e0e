// Ends a test's helper thread when the scope ends, also when a failed
// assertion returns early: a std::thread still joinable at its destruction
// ends the process.
#ifndef MGR_STOP_JOIN_H
#define MGR_STOP_JOIN_H

#include <atomic>
#include <thread>

namespace mgrtest {

class StopAndJoin {
 public:
  StopAndJoin(std::atomic<bool>& stop, std::thread& thread) : stop_(stop), thread_(thread) {}
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;
  ~StopAndJoin() { Now(); }

  // Asks the thread to stop and waits for it; later calls do nothing.
  void Now() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool>& stop_;
  std::thread& thread_;
};

}  // namespace mgrtest

#endif  // MGR_STOP_JOIN_H
