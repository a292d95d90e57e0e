// SKF_Digest with SM3 over 1 MiB through the SKF layer (device handle, hash
// handle, the slot layer's hash object, which hashes on the host) on the
// virtual token, beside OpenSSL's SM3 of the same data in the same run. Each
// result is checked against OpenSSL's digest.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_skfdigest
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_skfdigest
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "KvBenchRatio.h"
#include "KvBenchSlot.h"
#include "SkfInternal.h"

namespace {

constexpr size_t kSize = 1u << 20;

std::vector<u8> Data() {
  std::vector<u8> data(kSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 131 + 7);
  return data;
}

std::vector<u8> OpenSslSm3(const std::vector<u8>& data) {
  std::vector<u8> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

void BM_SkfDigestSm3(benchmark::State& state) {
  kvbench::SlotStarted started(state);
  if (!started.ok()) return;
  char name[16] = {};
  SkfDeviceName(started.slot(), 0, name);
  SkfHandleArg dev = nullptr;
  if (!kvbench::Check(state, KvSKF_ConnectDev(name, &dev) == SAR_OK, "no device handle")) return;
  const std::vector<u8> data = Data(), expected = OpenSslSm3(data);
  std::vector<u8> digest(32);
  for (auto _ : state) {
    SkfHandleArg hash = nullptr;
    u32 len = static_cast<u32>(digest.size());
    const bool ok =
        KvSKF_DigestInit(dev, 1, nullptr, nullptr, 0, &hash) == SAR_OK &&
        KvSKF_Digest(hash, data.data(), static_cast<u32>(data.size()), digest.data(), &len) ==
            SAR_OK &&
        digest == expected;
    SkfHandle handle = 0;
    if (SkfHandleFromArg(hash, &handle) == 0 && handle) (void)SkfCloseKeyHandle(handle);
    if (!kvbench::Check(state, ok, "SKF_Digest failed or differs from OpenSSL")) break;
  }
  (void)KvSKF_DisConnectDev(dev);
  (void)SkfLibUnload();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_SkfDigestSm3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenSslSm3(benchmark::State& state) {
  const std::vector<u8> data = Data(), expected = OpenSslSm3(data);
  for (auto _ : state) {
    if (!kvbench::Check(state, OpenSslSm3(data) == expected, "OpenSSL SM3 differs")) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OpenSslSm3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kvbench::RunWithRatios(argc, argv,
                                {{"SKF_Digest SM3 1 MiB", "BM_SkfDigestSm3/real_time",
                                  "BM_OpenSslSm3/real_time"}});
}
