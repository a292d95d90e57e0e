// SM3 and SHA-256 through the hash facade beside OpenSSL's EVP on 64 B,
// 4 KiB and 1 MiB, in one run; prints the throughput ratio facade / EVP.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "KvHash.h"

namespace {

struct Alg {
  const char* name;
  u32 id;
  const char* evpName;
};

constexpr Alg kAlgs[] = {{"SM3", KV_HASH_SM3, "SM3"}, {"SHA256", KV_HASH_SHA256, "SHA256"}};
constexpr size_t kSizes[] = {64, 4096, 1 << 20};

std::vector<u8> Message(size_t n) {
  std::vector<u8> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<u8>(i * 131 + 7);
  return m;
}

void Facade(benchmark::State& state, u32 id, size_t size) {
  const std::vector<u8> msg = Message(size);
  u8 out[KV_HASH_MAX_DIGEST];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KvHashData(id, msg.data(), static_cast<u32>(size), out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// EVP at its fastest: the digest fetched once, one context reused.
void Evp(benchmark::State& state, const char* name, size_t size) {
  const std::vector<u8> msg = Message(size);
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  u8 out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), size);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

std::string Name(const Alg& alg, const char* side, size_t size) {
  return std::string(alg.name) + "/" + side + "/" + std::to_string(size);
}

// Console output as usual, keeping each run's time per iteration for the
// ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-8s %9s %14s %14s %8s\n", "digest", "bytes", "facade ns", "EVP ns",
                "ratio");
    for (const Alg& alg : kAlgs) {
      for (const size_t size : kSizes) {
        const auto ours = times_.find(Name(alg, "facade", size));
        const auto evp = times_.find(Name(alg, "evp", size));
        if (ours == times_.end() || evp == times_.end()) continue;
        std::printf("%-8s %9zu %14.1f %14.1f %8.3f\n", alg.name, size, ours->second, evp->second,
                    evp->second / ours->second);
      }
    }
    std::printf("ratio = facade throughput / EVP throughput\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Alg& alg : kAlgs) {
    for (const size_t size : kSizes) {
      benchmark::RegisterBenchmark(Name(alg, "facade", size).c_str(), Facade, alg.id, size);
      benchmark::RegisterBenchmark(Name(alg, "evp", size).c_str(), Evp, alg.evpName, size);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
