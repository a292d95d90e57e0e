// Waiting behind a pulled token: while this process's threads and two other
// processes work on one virtual token (each round: list the slots, lock the
// slot, VERIFY the default PIN, unlock), the token is pulled; the time from
// the pull until every thread of this process has seen the removal (a list
// without the slot or a lock refused) is the wait. Each iteration is one
// pull and re-plug; the counters give the worst and the mean wait in
// milliseconds, beside the steady worst: the longest single round (list,
// lock, VERIFY, unlock) of these threads on the plugged token before the
// first pull, the wait any call may meet without a pull.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_slotpull kvslotpeer
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_slotpull
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvTestSupport.h"
#include "SlotFunList.h"
#include "SlotLayer.h"
#include "SlotTokenRound.h"
#include "VtBench.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPeers = 2;
constexpr int kPeerThreads = 3;
constexpr int kThreads = 4;
constexpr auto kGuard = std::chrono::seconds(120);  // a wait this long counts as a hang
constexpr long long kNotSeen = -1;
constexpr u64 kSteadyRounds = 400;  // rounds of this process's threads before the first pull

long long Now() { return static_cast<long long>(Clock::now().time_since_epoch().count()); }

// Threads of this process at work on the slot; each notes when it first
// saw the token gone after the latest pull.
class Workers {
 public:
  Workers(u32 slot, int count) : slot_(slot), seen_(count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~Workers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  void Pulled() {
    for (auto& s : seen_) s = kNotSeen;
    pulled_ = Now();
    ++cycle_;
  }
  bool AllSawIt() const {
    for (const auto& s : seen_)
      if (s.load() == kNotSeen) return false;
    return true;
  }
  double WorstMs() const {
    long long worst = 0;
    for (const auto& s : seen_) worst = std::max(worst, static_cast<long long>(s.load() - pulled_));
    return std::chrono::duration<double, std::milli>(Clock::duration(worst)).count();
  }
  bool Listed() const { return listed_; }
  u64 Rounds() const { return rounds_; }
  double SteadyWorstMs() const {
    return std::chrono::duration<double, std::milli>(Clock::duration(steadyWorst_.load())).count();
  }

 private:
  void Run(int i) {
    while (!stop_) {
      const u64 cycle = cycle_;
      const long long began = Now();
      u32 slots[32];
      u32 count = 0;
      const bool listed = SlotList(1, slots, &count) == 0 && count == 1;
      listed_ = listed;
      bool gone = !listed;
      if (listed) gone = slottest::DefaultPinRound(slot_).lock != 0;
      if (gone && cycle == cycle_ && cycle != 0) {
        long long none = kNotSeen;
        seen_[i].compare_exchange_strong(none, Now());
      }
      if (cycle == 0 && cycle_ == 0) {
        const long long took = Now() - began;
        long long worst = steadyWorst_;
        while (took > worst && !steadyWorst_.compare_exchange_weak(worst, took)) {
        }
        ++rounds_;
      }
    }
  }

  const u32 slot_;
  std::vector<std::atomic<long long>> seen_;
  std::atomic<long long> pulled_{0};
  std::atomic<u64> cycle_{0};
  std::atomic<bool> listed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<long long> steadyWorst_{0};
  std::atomic<u64> rounds_{0};
  std::vector<std::thread> threads_;
};

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto end = Clock::now() + kGuard;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_WaitAfterPull(benchmark::State& state) {
  // Named objects of the bench's own, met by the peers it starts.
  kvtest::PrivateRuntime runtime{"kvbenchrt"};
  if (!runtime.ok()) {
    state.SkipWithError("no runtime folder");
    return;
  }
  vt::Bench bench;
  std::string error;
  if (!vt::Bench::StandinLoaded() || !bench.Start(&error)) {
    state.SkipWithError("no virtual token bench: run with LD_LIBRARY_PATH naming the stand-in");
    return;
  }
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  spec.model = "token";
  const u32 device = bench.Plug(spec);
  if (device == 0 || SlotLibInit() != 0) {
    state.SkipWithError("no token or no slot layer");
    return;
  }
  u32 slots[32];
  u32 count = 0;
  if (SlotList(1, slots, &count) != 0 || count != 1) {
    SlotLibFinal();
    state.SkipWithError("the token was not listed");
    return;
  }
  const u32 slot = slots[0];
  std::vector<std::unique_ptr<kvtest::Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_SLOT_PEER_PATH));
    peers.back()->WriteLine("start");
    peers.back()->WriteLine("list");
    peers.back()->WriteLine("busy " + std::to_string(slot) + " " + std::to_string(kPeerThreads));
    for (int line = 0; line < 3; ++line) (void)peers.back()->ReadLine();
  }
  double worst = 0, total = 0, steady = 0;
  int pulls = 0;
  {
    Workers workers(slot, kThreads);
    const bool worked = WaitFor([&] { return workers.Rounds() >= kSteadyRounds; });
    (void)kvbench::Check(state, worked, "the threads did not work on the plugged token");
    steady = workers.SteadyWorstMs();
    for (auto _ : state) {
      if (bench.Unplug(device) != 0) {
        state.SkipWithError("unplug failed");
        break;
      }
      // Counted from the pull's end: a failure a thread met before it is no
      // sight of the pull and would make the figure smaller than it is.
      workers.Pulled();
      const bool seen = WaitFor([&] { return workers.AllSawIt(); });
      if (!kvbench::Check(state, seen, "a thread never saw the pull")) break;
      const double wait = workers.WorstMs();
      worst = std::max(worst, wait);
      total += wait;
      ++pulls;
      if (bench.Replug(device) != 0 || !WaitFor([&] { return workers.Listed(); })) {
        kvbench::Check(state, false, "the token did not come back");
        break;
      }
    }
  }
  for (auto& peer : peers) {
    peer->WriteLine("stop");
    (void)peer->ReadLine();
    peer->WriteLine("quit");
    (void)peer->Wait();
  }
  SlotLibFinal();
  state.counters["worst_wait_ms"] = worst;
  state.counters["mean_wait_ms"] = pulls ? total / pulls : 0;
  state.counters["steady_worst_ms"] = steady;
}
BENCHMARK(BM_WaitAfterPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
