// Random bytes: the library generator's fronts beside OpenSSL's own generator,
// with the ratio of their rates. Each draw must succeed, and two draws must
// differ (a generator that returns a fixed buffer fails the benchmark).
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "tinyRand.h"

namespace {

using Draw = bool (*)(u8* out, u32 len);

bool TinyRandBytes(u8* out, u32 len) { return tinyRandBytes(out, len) == 0; }
bool TinyRandBytesEx(u8* out, u32 len) { return tinyRandBytesEx(out, len) == 0; }
bool OpenSslRandBytes(u8* out, u32 len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

void DrawBytes(benchmark::State& state, Draw draw) {
  const u32 size = static_cast<u32>(state.range(0));
  std::vector<u8> out(size), next(size);
  for (auto _ : state) {
    if (!kvbench::Check(state, draw(out.data(), size), "draw failed")) break;
    benchmark::DoNotOptimize(out.data());
  }
  // 32 bytes or more: equal draws mean a broken generator, not chance.
  kvbench::Check(state, draw(next.data(), size) && next != out, "two draws are equal");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

const struct {
  const char* name;
  Draw draw;
} kSides[] = {{"tinyRandBytes", TinyRandBytes},
              {"tinyRandBytesEx", TinyRandBytesEx},
              {"OpenSSL_RAND_bytes", OpenSslRandBytes}};
constexpr int kSizes[] = {32, 4096};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& side : kSides)
    benchmark::RegisterBenchmark(side.name, DrawBytes, side.draw)->Arg(kSizes[0])->Arg(kSizes[1]);
  std::vector<kvbench::RatioPair> pairs;
  for (const char* ours : {"tinyRandBytes", "tinyRandBytesEx"})
    for (int size : kSizes) {
      const std::string arg = "/" + std::to_string(size);
      pairs.push_back({ours + arg, ours + arg, "OpenSSL_RAND_bytes" + arg});
    }
  return kvbench::RunWithRatios(argc, argv, pairs);
}
