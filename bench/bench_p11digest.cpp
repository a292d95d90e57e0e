// C_Digest of 1 MiB (SHA-256 and SM3) through the PKCS#11 exports, on a
// session of a virtual token, beside OpenSSL's EVP digest of the same data in
// the same run; every digest is checked against OpenSSL's before timing.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_p11digest
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_p11digest
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "KvBenchCpu.h"
#include "KvTypes.h"
#include "KvTestSupport.h"
#include "P11Types.h"
#include "VtBench.h"

namespace {

constexpr size_t kData = 1u << 20;

const std::vector<u8>& Data() {
  static const std::vector<u8> data = [] {
    std::vector<u8> d(kData);
    u32 x = 0x12345678;
    for (u8& b : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<u8>(x);
    }
    return d;
  }();
  return data;
}

std::vector<u8> EvpDigest(const char* name) {
  std::vector<u8> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr || !EVP_Digest(Data().data(), Data().size(), out.data(), &len, md, nullptr))
    len = 0;
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// The library started on one virtual token with one session open.
class Session {
 public:
  explicit Session(benchmark::State& state) {
    if (!runtime_.ok()) {
      state.SkipWithError("no runtime folder");
      return;
    }
    if (!kvbench::PlugVirtualToken(bench_, state)) return;
    if (C_Initialize(nullptr) != CKR_OK) {
      state.SkipWithError("C_Initialize failed");
      return;
    }
    initialised_ = true;
    CK_SLOT_ID slots[32];
    CK_ULONG count = 32;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1 ||
        C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h_) != CKR_OK) {
      state.SkipWithError("no session on the token");
      return;
    }
    ok_ = true;
  }
  ~Session() {
    if (initialised_) C_Finalize(nullptr);
  }
  bool ok() const { return ok_; }
  CK_RV Digest(CK_MECHANISM_TYPE type, std::vector<u8>* out) {
    CK_MECHANISM m{type, nullptr, 0};
    out->assign(64, 0);
    CK_ULONG len = out->size();
    CK_RV rv = C_DigestInit(h_, &m);
    if (rv == CKR_OK)
      rv = C_Digest(h_, const_cast<u8*>(Data().data()), Data().size(), out->data(), &len);
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }

 private:
  kvtest::PrivateRuntime runtime_{"kvbenchrt"};
  vt::Bench bench_;
  bool initialised_ = false;
  bool ok_ = false;
  CK_SESSION_HANDLE h_ = 0;
};

void BM_CDigest(benchmark::State& state, CK_MECHANISM_TYPE type, const char* evpName) {
  Session session(state);
  if (!session.ok()) return;
  std::vector<u8> out;
  if (session.Digest(type, &out) != CKR_OK || out != EvpDigest(evpName)) {
    state.SkipWithError("C_Digest differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    if (session.Digest(type, &out) != CKR_OK) {
      state.SkipWithError("C_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}

void BM_EvpDigest(benchmark::State& state, const char* evpName) {
  for (auto _ : state) {
    std::vector<u8> out = EvpDigest(evpName);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}

BENCHMARK_CAPTURE(BM_CDigest, SHA256, CKM_SHA256, "SHA256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvpDigest, SHA256, "SHA256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CDigest, SM3, 0x10005, "SM3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvpDigest, SM3, "SM3")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
