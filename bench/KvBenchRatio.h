// Runs the registered benchmarks and prints, after the usual console output,
// one row per pair of benchmarks: our time, the reference's time (OpenSSL),
// and the ratio of our rate to the reference's.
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Keep plain runs by name and the median of repetitions by its own name.
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<RatioPair>& pairs) const {
    std::printf("\n%-32s %14s %14s %8s\n", "case", "ours", "reference", "ratio");
    for (const RatioPair& p : pairs) {
      const double ours = Time(p.ours);
      const double reference = Time(p.reference);
      if (ours <= 0 || reference <= 0) continue;
      std::printf("%-32s %14.1f %14.1f %8.3f\n", p.label.c_str(), ours, reference,
                  reference / ours);
    }
    std::printf("times per iteration in each benchmark's unit; ratio = our rate / reference rate\n");
  }

 private:
  double Time(const std::string& name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvbench

#endif
