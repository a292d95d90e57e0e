// Random bytes: the library generator's fronts beside OpenSSL's own generator.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <vector>

#include "tinyRand.h"

namespace {

void BM_tinyRandBytes(benchmark::State& state) {
  std::vector<u8> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (tinyRandBytes(out.data(), static_cast<u32>(out.size())) != 0) state.SkipWithError("draw failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_tinyRandBytesEx(benchmark::State& state) {
  std::vector<u8> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (tinyRandBytesEx(out.data(), static_cast<u32>(out.size())) != 0)
      state.SkipWithError("draw failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSSL_RAND_bytes(benchmark::State& state) {
  std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) state.SkipWithError("draw failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_tinyRandBytes)->Arg(32)->Arg(4096);
BENCHMARK(BM_tinyRandBytesEx)->Arg(32)->Arg(4096);
BENCHMARK(BM_OpenSSL_RAND_bytes)->Arg(32)->Arg(4096);

BENCHMARK_MAIN();
