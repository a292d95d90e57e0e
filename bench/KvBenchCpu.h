// Helpers of the benchmarks that exchange with the virtual token: its start
// with one HID token plugged, and the CPU time of this process and of another
// one (the token daemon), in microseconds, to split an exchange's time.
#ifndef KV_BENCH_CPU_H
#define KV_BENCH_CPU_H

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "VtBench.h"

namespace kvbench {

// Starts the bench and plugs one HID token of the full model; false (with the
// benchmark skipped) when the stand-in is not the libusb that was loaded.
inline bool PlugVirtualToken(vt::Bench& bench, benchmark::State& state) {
  std::string error;
  if (!vt::Bench::StandinLoaded() || !bench.Start(&error)) {
    state.SkipWithError("no virtual token bench: run with LD_LIBRARY_PATH naming the stand-in");
    return false;
  }
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  spec.model = "token";
  bench.Plug(spec);
  return true;
}

inline double ProcessCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// utime + stime of another process (proc(5), fields 14 and 15).
inline double ProcessCpuUs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kvbench

#endif
