// One device-information exchange (80 04, 288 bytes back) through
// DevSlotTransmit in the secure session of mode 4 (SM4, the session set up
// once before the timing) beside the same exchange on the plain road, both
// against the virtual token; the ratio shows what wrapping, unwrapping and
// the token's own sealing add. host_cpu_us is this process's time per
// exchange, token_cpu_us the token daemon's.
//
// Build and run as bench_devframing (see its header):
//   cmake --build build-bench --target bench_devsecure
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_devsecure
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvDevSlot.h"
#include "KvProfile.h"
#include "VtBench.h"

namespace {

const u8 kDeviceInfo[7] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

using kvbench::ProcessCpuUs;

void Exchanges(benchmark::State& state, u32 mode) {
  vt::Bench bench;
  if (!kvbench::PlugVirtualToken(bench, state)) return;
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = 0xBE000000u | static_cast<u32>(getpid() & 0xFFFFFF);
  block.u4KindMask = 1;
  block.stAllowHid.u4Count = 1;
  block.stAllowHid.au4Id[0] = 0x4B56FFFFu;
  u32 removed[32], added[32], nRemoved = 32, nAdded = 32;
  if (DevSlotInit(&block) != 0 || DevSlotRefresh(removed, &nRemoved, added, &nAdded) != 0 ||
      nAdded != 1) {
    state.SkipWithError("no token");
    DevSlotFinal();
    return;
  }
  std::vector<u8> answer(4096);
  u32 length = static_cast<u32>(answer.size());
  // The session is set up before the timing.
  if (DevSlotTransmit(added[0], mode, kDeviceInfo, 7, answer.data(), &length) != 0) {
    state.SkipWithError("exchange failed");
    DevSlotFinal();
    return;
  }
  const double host0 = ProcessCpuUs();
  const double token0 = ProcessCpuUs(bench.daemonPid());
  for (auto _ : state) {
    length = static_cast<u32>(answer.size());
    if (!kvbench::Check(state,
                        DevSlotTransmit(added[0], mode, kDeviceInfo, 7, answer.data(), &length) == 0 &&
                            length == 288,
                        "exchange"))
      break;
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["host_cpu_us"] =
      benchmark::Counter(ProcessCpuUs() - host0, benchmark::Counter::kAvgIterations);
  state.counters["token_cpu_us"] = benchmark::Counter(ProcessCpuUs(bench.daemonPid()) - token0,
                                                      benchmark::Counter::kAvgIterations);
  DevSlotFinal();
}

void BM_DeviceInfoSecureMode4(benchmark::State& state) { Exchanges(state, 4); }
void BM_DeviceInfoPlain(benchmark::State& state) { Exchanges(state, 0); }
BENCHMARK(BM_DeviceInfoSecureMode4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceInfoPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kvbench::RunWithRatios(argc, argv,
                                {{"80 04 wrapped in mode 4", "BM_DeviceInfoSecureMode4/real_time",
                                  "BM_DeviceInfoPlain/real_time"}});
}
