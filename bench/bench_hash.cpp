// SM3 and SHA-256 through the hash facade beside OpenSSL's EVP on 64 B,
// 4 KiB and 1 MiB, in one run; prints the throughput ratio facade / EVP.
// Both sides' digests are checked against OpenSSL's one-shot digest.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "KvHash.h"

namespace {

// Runs the same digest work through KvHashData and through OpenSSL's EVP calls, so that the two
// speeds can be compared. main registers one benchmark per side for each algorithm and size, then
// hands RunWithRatios pairs of the same names, which Name builds in both places. Each body times
// only the hashing of a buffer from Message, and compares its last digest with Expected after the
// loop.
struct Alg {
  const char* name;
  u32 id;
  const char* evpName;
};

constexpr Alg kAlgs[] = {{"SM3", KV_HASH_SM3, "SM3"}, {"SHA256", KV_HASH_SHA256, "SHA256"}};
constexpr size_t kSizes[] = {64, 4096, 1 << 20};

std::vector<u8> Message(size_t n) {
  std::vector<u8> m(n);
  // The cast keeps the value modulo 256: bytes 0, 1 and 2 are 7, 138 and 13 (269 - 256). As 131 is
  // odd, 256 consecutive bytes are all different.
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<u8>(i * 131 + 7);
  return m;
}

// The digest by OpenSSL's one-shot call, against which both sides' last
// result is checked.
std::vector<u8> Expected(const char* evpName, const std::vector<u8>& msg) {
  std::vector<u8> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, evpName, nullptr);
  const bool ok = md && EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr) == 1;
  // EVP_MD_free accepts null, so a failed fetch needs no branch of its own.
  EVP_MD_free(md);
  // A failure yields an empty vector, which cannot equal a digest of non-zero length.
  out.resize(ok ? len : 0);
  return out;
}

void Facade(benchmark::State& state, const Alg& alg, size_t size) {
  const std::vector<u8> msg = Message(size);
  u8 out[KV_HASH_MAX_DIGEST];
  u32 len = 0;
  for (auto _ : state) {
    // The length is narrowed to u32, which the largest entry of kSizes, 1048576, fits. A returned
    // length of 0 counts as failure.
    len = KvHashData(alg.id, msg.data(), static_cast<u32>(size), out);
    if (!kvbench::Check(state, len != 0, "digest failed")) break;
    benchmark::ClobberMemory();
  }
  kvbench::Check(state, std::vector<u8>(out, out + len) == Expected(alg.evpName, msg),
                 "digest differs from OpenSSL's");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// EVP at its fastest: the digest fetched once, one context reused.
void Evp(benchmark::State& state, const Alg& alg, size_t size) {
  const std::vector<u8> msg = Message(size);
  EVP_MD* md = EVP_MD_fetch(nullptr, alg.evpName, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  kvbench::Check(state, md && ctx, "OpenSSL digest not available");
  u8 out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    // The init call restarts the context after the previous round's final, which is what lets one
    // context serve every iteration.
    if (!kvbench::Check(state,
                        EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
                            EVP_DigestUpdate(ctx, msg.data(), size) == 1 &&
                            EVP_DigestFinal_ex(ctx, out, &len) == 1,
                        "digest failed"))
      break;
    benchmark::ClobberMemory();
  }
  kvbench::Check(state, std::vector<u8>(out, out + len) == Expected(alg.evpName, msg),
                 "digest differs from the one-shot call's");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// Gives for example "SM3/facade/64".
std::string Name(const Alg& alg, const char* side, size_t size) {
  return std::string(alg.name) + "/" + side + "/" + std::to_string(size);
}
}  // namespace

int main(int argc, char** argv) {
  for (const Alg& alg : kAlgs) {
    for (const size_t size : kSizes) {
      benchmark::RegisterBenchmark(Name(alg, "facade", size).c_str(), Facade, alg, size);
      benchmark::RegisterBenchmark(Name(alg, "evp", size).c_str(), Evp, alg, size);
    }
  }
  std::vector<kvbench::RatioPair> pairs;
  // Both names in a pair must match the registered ones exactly; the label leaves out the side, as
  // in "SM3/64".
  for (const Alg& alg : kAlgs)
    for (const size_t size : kSizes)
      pairs.push_back({std::string(alg.name) + "/" + std::to_string(size),
                       Name(alg, "facade", size), Name(alg, "evp", size)});
  return kvbench::RunWithRatios(argc, argv, pairs);
}
