// The wake-up of a window's worker, with a worker thread of the test's own
// that runs the windows' loop: a pass over its request flags, then the wait.
// Every raised flag is served and the stop flag ends the wait, whenever it
// comes against the worker's pass; each step is a hand-shake under the
// suites' hang guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "KvMgrWorkerWake.h"
#include "KvTestSupport.h"

namespace {

// The windows' worker loop over two request flags; counts its passes.
class Worker {
 public:
  explicit Worker(CWorkerWake& wake) : wake_(wake), thread_([this] { Run(); }) {}
  ~Worker() { End(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Raises the stop flag and joins the worker; false when it did not end
  // within the hang guard (it is then joined after a last signal).
  bool End() {
    if (!thread_.joinable()) return true;
    wake_.Raise(stop_);
    const bool ended = kvtest::WaitUntil([&] { return ended_.load(); });
    if (!ended) wake_.Signal();
    thread_.join();
    return ended;
  }

  std::atomic<u32> requests[2] = {};
  std::atomic<u32> served[2] = {};
  std::atomic<u32> passes{0};

 private:
  void Run() {
    while (stop_ == 0) {
      for (int i = 0; i < 2; ++i) {
        if (requests[i] == 1) {
          ++served[i];
          requests[i] = 0;
        }
      }
      ++passes;
      wake_.Wait();
    }
    ended_ = true;
  }

  CWorkerWake& wake_;
  std::atomic<u32> stop_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(MgrWorkerWake, RaiseSetsTheFlagAndASignalGivenBeforeTheWaitIsKept) {
  CWorkerWake wake;
  // True when a wait on another thread returns; a wait that does not is let
  // go, so that the test ends.
  const auto waitReturns = [&](const std::function<void()>& before) {
    std::future<void> waited = std::async(std::launch::async, [&] { wake.Wait(); });
    before();
    const bool returned = waited.wait_for(std::chrono::milliseconds(kvtest::kHangGuardMs)) ==
                          std::future_status::ready;
    if (!returned) wake.Signal();
    return returned;
  };
  std::atomic<u32> flag{0};
  wake.Raise(flag);
  EXPECT_EQ(flag.load(), 1u);
  // The signal of the raise, given before the wait, is kept.
  EXPECT_TRUE(waitReturns([] {}));
  // The next wait returns on the next signal.
  EXPECT_TRUE(waitReturns([&] { wake.Signal(); }));
}

// Each raised request is served, one after the other and with both raised
// together, and the worker sleeps in between: it makes one pass per wake-up.
TEST(MgrWorkerWake, EveryRaisedRequestIsServedAndTheStopEndsTheWait) {
  CWorkerWake wake;
  Worker worker(wake);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return worker.passes.load() == 1; }));
  constexpr u32 kRounds = 500;
  for (u32 round = 1; round <= kRounds; ++round) {
    wake.Raise(worker.requests[round % 2]);
    if (round % 7 == 0) wake.Raise(worker.requests[(round + 1) % 2]);
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return worker.requests[0].load() == 0 && worker.requests[1].load() == 0; }))
        << "round " << round;
  }
  EXPECT_EQ(worker.served[0] + worker.served[1], kRounds + kRounds / 7);
  // No pass without a wake-up: at most one for each raise (several raises
  // may meet one pass).
  EXPECT_LE(worker.passes.load(), 1 + kRounds + kRounds / 7);
  EXPECT_TRUE(worker.End()) << "the stop flag did not end the worker's wait";
}

// The stop flag raised while the worker is in its pass, before it waits,
// still ends it.
TEST(MgrWorkerWake, StopRaisedDuringThePassEndsTheWorker) {
  for (int round = 0; round < 50; ++round) {
    CWorkerWake wake;
    Worker worker(wake);
    wake.Raise(worker.requests[0]);
    ASSERT_TRUE(worker.End()) << "round " << round;
  }
}

}  // namespace
