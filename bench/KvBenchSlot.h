// The benchmarks' slot layer on the virtual token: one token plugged, the
// slot layer started in a runtime folder of the program's own, the token
// listed (and opened) once before timing.
#ifndef KV_BENCH_SLOT_H
#define KV_BENCH_SLOT_H

#include <benchmark/benchmark.h>

#include "KvBenchCpu.h"
#include "KvTestSupport.h"
#include "SlotFunList.h"
#include "SlotLayer.h"
#include "VtBench.h"

namespace kvbench {

class SlotStarted {
 public:
  explicit SlotStarted(benchmark::State& state) {
    if (!runtime_.ok()) {
      state.SkipWithError("no runtime folder");
      return;
    }
    if (!kvbench::PlugVirtualToken(bench_, state)) return;
    if (SlotLibInit() != 0) {
      state.SkipWithError("SlotLibInit failed");
      return;
    }
    started_ = true;
    u32 count = 0;
    if (SlotList(1, slots_, &count) != 0 || count != 1) {
      state.SkipWithError("the token was not listed");
      return;
    }
    ok_ = true;
  }
  ~SlotStarted() {
    if (started_) SlotLibFinal();
  }
  bool ok() const { return ok_; }
  u32 slot() const { return slots_[0]; }
  pid_t daemon() const { return bench_.daemonPid(); }

 private:
  kvtest::PrivateRuntime runtime_{"kvbenchrt"};
  vt::Bench bench_;
  u32 slots_[32] = {};
  bool started_ = false;
  bool ok_ = false;
};

}  // namespace kvbench

#endif
