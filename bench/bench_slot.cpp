// The slot layer on the virtual token: one SlotList with one token present
// (the device refresh, nothing new) beside the device table's own refresh
// and listing, and one SlotTokenGet/SlotTokenRelease round (the slot's
// cross-process lock, the token object and the driver's change test and
// last-use record) beside the slot lock alone.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_slot
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_slot
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvBenchSlot.h"
#include "KvDevSlot.h"
#include "KvProfile.h"
#include "KvTestSupport.h"
#include "SlotFunList.h"
#include "SlotLayer.h"
#include "VtBench.h"

namespace {

using Started = kvbench::SlotStarted;

void BM_SlotList(benchmark::State& state) {
  Started started(state);
  if (!started.ok()) return;
  u32 slots[32];
  for (auto _ : state) {
    u32 count = 0;
    if (!kvbench::Check(state, SlotList(1, slots, &count) == 0 && count == 1, "SlotList failed"))
      break;
    benchmark::DoNotOptimize(slots);
  }
}
BENCHMARK(BM_SlotList)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plain path: the device table's refresh and listing that SlotList runs.
void BM_DeviceRefreshAndList(benchmark::State& state) {
  Started started(state);
  if (!started.ok()) return;
  u32 removed[32], added[32], slots[32];
  for (auto _ : state) {
    u32 removedCount = 32, addedCount = 32, count = 0;
    const bool ok = DevSlotRefresh(removed, &removedCount, added, &addedCount) == 0 &&
                    DevSlotList(1, slots, &count) == 0 && count == 1;
    if (!kvbench::Check(state, ok, "refresh failed")) break;
    benchmark::DoNotOptimize(slots);
  }
}
BENCHMARK(BM_DeviceRefreshAndList)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TokenGetRelease(benchmark::State& state) {
  Started started(state);
  if (!started.ok()) return;
  for (auto _ : state) {
    BlkTokenObjTag* token = nullptr;
    if (!kvbench::Check(state, SlotTokenGet(started.slot(), &token) == 0, "SlotTokenGet failed"))
      break;
    benchmark::DoNotOptimize(token);
    SlotTokenRelease(token);
  }
}
BENCHMARK(BM_TokenGetRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plain path: one level of the slot's cross-process lock.
void BM_SlotLockOnly(benchmark::State& state) {
  Started started(state);
  if (!started.ok()) return;
  for (auto _ : state) {
    if (!kvbench::Check(state, DevSlotLock(started.slot(), 1000) == 0, "lock failed")) break;
    DevSlotUnlock(started.slot());
  }
}
BENCHMARK(BM_SlotLockOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kvbench::RunWithRatios(
      argc, argv,
      {{"SlotList, one token", "BM_SlotList/real_time", "BM_DeviceRefreshAndList/real_time"},
       {"SlotTokenGet/Release", "BM_TokenGetRelease/real_time", "BM_SlotLockOnly/real_time"}});
}
