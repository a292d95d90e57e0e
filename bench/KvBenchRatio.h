// Runs the registered benchmarks and prints, after the usual console output,
// one row per pair of benchmarks: our time, the reference's time (OpenSSL),
// and the ratio of our rate to the reference's. A benchmark that failed (its
// operation returned an error or a wrong result) makes its rows print as
// failed and the program exit with 1.
#ifndef KV_BENCH_RATIO_H
#define KV_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kvbench {

struct RatioPair {
  std::string label;
  std::string ours;       // benchmark name of our side
  std::string reference;  // benchmark name of the reference side
};

// Marks the benchmark failed when a result is wrong; for checks after the
// timed loop as well as inside it.
inline bool Check(benchmark::State& state, bool ok, const char* what) {
  if (!ok && !state.error_occurred()) state.SkipWithError(what);
  return ok;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_[r.run_name.str()] = r.error_message;
        continue;
      }
      // Keep plain runs by name and the median of repetitions by its own name.
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool AnyFailed() const { return !failed_.empty(); }

  void PrintRatios(const std::vector<RatioPair>& pairs) const {
    if (!pairs.empty()) {
      std::printf("\n%-32s %14s %14s %8s\n", "case", "ours", "reference", "ratio");
      for (const RatioPair& p : pairs) PrintRow(p);
      std::printf("times per iteration in each benchmark's unit; ratio = our rate / reference rate\n");
    }
    for (const auto& f : failed_)
      std::printf("FAILED benchmark %s: %s\n", f.first.c_str(), f.second.c_str());
  }

 private:
  void PrintRow(const RatioPair& p) const {
    const char* failedSide = Failed(p.ours) ? p.ours.c_str()
                             : Failed(p.reference) ? p.reference.c_str()
                                                   : nullptr;
    if (failedSide) {
      std::printf("%-32s %14s %14s %8s  (%s)\n", p.label.c_str(), "FAILED", "FAILED", "-",
                  failedSide);
      return;
    }
    const double ours = Time(p.ours);
    const double reference = Time(p.reference);
    if (ours <= 0 && reference <= 0) return;  // left out by a filter
    if (ours <= 0 || reference <= 0) {
      std::printf("%-32s %14s %14s %8s  (%s not run)\n", p.label.c_str(), "-", "-", "-",
                  ours <= 0 ? p.ours.c_str() : p.reference.c_str());
      return;
    }
    std::printf("%-32s %14.1f %14.1f %8.3f\n", p.label.c_str(), ours, reference, reference / ours);
  }

  bool Failed(const std::string& name) const { return failed_.count(name) != 0; }

  double Time(const std::string& name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, std::string> failed_;  // run name -> error message
};

// Runs what the command line selects; 1 when any benchmark failed.
inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return reporter.AnyFailed() ? 1 : 0;
}

}  // namespace kvbench

#endif
