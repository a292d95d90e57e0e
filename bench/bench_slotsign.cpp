// One signature through the slot layer on the virtual token: SHA-256 with
// RSA-2048 and SM3 with SM2 (Z of the default signer id), each a hash object
// made, fed, signed and released. Beside the wall time per signature the
// counters give the CPU time of this process (the host's share: hash
// object, preparation, driver, transport and the libusb stand-in), of the
// token daemon (the token's own work, OpenSSL's private-key operation
// included), and of OpenSSL signing the same digest with a key of the same
// kind in the same run.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_slotsign
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_slotsign
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvBenchSlot.h"
#include "KvHash.h"

namespace {

const std::string kSo = "87654321", kUser = "123456";

const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// The started slot layer with an application whose user PIN is verified
// and a container whose signature pair is of the algorithm.
class Signer {
 public:
  Signer(benchmark::State& state, u32 algorithm, u32 bits) : started_(state) {
    if (!started_.ok()) return;
    u32 app = 0;
    const bool ok =
        SlotAppCreate(started_.slot(), "BENCH", P(kSo), L(kSo), 10, P(kUser), L(kUser), 6, 0xFF,
                      &app) == 0 &&
        SlotVerifyPin(app, 1, P(kUser), L(kUser)) == 0 && SlotCntCreate(app, "SIGN", &cnt_) == 0 &&
        SlotCntGenKey(cnt_, 2, algorithm, bits, 0) == 0;
    if (!ok) {
      state.SkipWithError("no signature key on the token");
      return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  pid_t daemon() const { return started_.daemon(); }

  bool Sign(u32 hashId, const std::vector<u8>& message, std::vector<u8>* signature) {
    u32 hash = 0;
    if (SlotHashInit(started_.slot(), hashId, &hash) != 0) return false;
    u32 length = static_cast<u32>(signature->size());
    const bool ok = SlotHashData(hash, message.data(), static_cast<u32>(message.size()), 1) == 0 &&
                    SlotCntSignHash(cnt_, 2, hash, signature->data(), &length) == 0;
    SlotHashRelease(hash);
    return ok;
  }

 private:
  kvbench::SlotStarted started_;
  u32 cnt_ = 0;
  bool ok_ = false;
};

// OpenSSL's signature of a digest with its own key of the same kind.
class OpenSslSigner {
 public:
  OpenSslSigner(const char* type, size_t bits, const EVP_MD* md)
      : key_(bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits)
                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type)),
        md_(md) {}
  ~OpenSslSigner() { EVP_PKEY_free(key_); }
  bool Sign(const std::vector<u8>& digest, std::vector<u8>* out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    size_t n = out->size();
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    (md_ == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md_) == 1) &&
                    EVP_PKEY_sign(ctx, out->data(), &n, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }

 private:
  EVP_PKEY* key_;
  const EVP_MD* md_;
};

void RunSignatures(benchmark::State& state, u32 algorithm, u32 bits, u32 hashId,
                   OpenSslSigner& reference) {
  Signer signer(state, algorithm, bits);
  if (!signer.ok()) return;
  const std::vector<u8> message(300, 0x5A);
  std::vector<u8> digest(32);
  KvHashData(hashId, message.data(), static_cast<u32>(message.size()), digest.data());
  std::vector<u8> signature(512), reference_signature(512);
  double hostUs = 0, opensslUs = 0;
  const double daemonStart = kvbench::ProcessCpuUs(signer.daemon());
  for (auto _ : state) {
    const double t0 = kvbench::ProcessCpuUs();
    if (!kvbench::Check(state, signer.Sign(hashId, message, &signature), "signature failed"))
      break;
    const double t1 = kvbench::ProcessCpuUs();
    if (!kvbench::Check(state, reference.Sign(digest, &reference_signature), "OpenSSL failed"))
      break;
    const double t2 = kvbench::ProcessCpuUs();
    hostUs += t1 - t0;
    opensslUs += t2 - t1;
  }
  const double daemonUs = kvbench::ProcessCpuUs(signer.daemon()) - daemonStart;
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["host_cpu_us"] = hostUs / n;
  state.counters["token_daemon_cpu_us"] = daemonUs / n;
  state.counters["openssl_sign_us"] = opensslUs / n;
}

void BM_SlotSignSha256Rsa2048(benchmark::State& state) {
  OpenSslSigner reference("RSA", 2048, EVP_sha256());
  RunSignatures(state, 1, 2048, KV_HASH_SHA256, reference);
}
BENCHMARK(BM_SlotSignSha256Rsa2048)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SlotSignSm3Sm2(benchmark::State& state) {
  OpenSslSigner reference("SM2", 0, nullptr);
  RunSignatures(state, 2, 256, KV_HASH_SM3, reference);
}
BENCHMARK(BM_SlotSignSm3Sm2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
