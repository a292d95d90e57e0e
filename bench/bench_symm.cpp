// Throughput of our SM4, AES-128 and 3DES (through the symmetric facade, key
// setup included as callers pay it) beside OpenSSL's EVP on the same data in
// the same run, ECB and CBC encryption on 4 KiB and 1 MiB. Prints the ratio
// ours / OpenSSL at the end; each side's last ciphertext is checked against
// OpenSSL's. Run once more with
// OPENSSL_ia32cap="~0x200000200000000" to compare AES with OpenSSL's table
// code (AES-NI and SSSE3 off).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "KvAlgSymm.h"

namespace {

struct Cipher {
  const char* name;
  SymmAlgId id;
  const char* evpEcb;
  const char* evpCbc;
};
const Cipher kCiphers[] = {
    {"SM4", KV_SYMM_SM4, "SM4-ECB", "SM4-CBC"},
    {"AES-128", KV_SYMM_AES128, "AES-128-ECB", "AES-128-CBC"},
    {"3DES", KV_SYMM_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC"},
};
const u32 kSizes[] = {4096, 1u << 20};

std::vector<u8> Filled(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 131);
  return v;
}

// One EVP encryption without padding; empty when OpenSSL refuses. Reused by
// the timed EVP side, whose setup stays out of this call.
bool EvpEncrypt(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::vector<u8>& key,
                const std::vector<u8>& iv, const std::vector<u8>& in, std::vector<u8>* out) {
  int n1 = 0, n2 = 0;
  out->resize(in.size() + 32);
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
  out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return ok;
}

// OpenSSL's ciphertext of the benchmark's data, against which both sides'
// last result is checked.
std::vector<u8> Expected(const char* name, u32 size) {
  const std::vector<u8> key = Filled(32, 1), iv = Filled(16, 2), in = Filled(size, 3);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<u8> out;
  if (!cipher || !ctx || !EvpEncrypt(ctx, cipher, key, iv, in, &out)) out.clear();
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

void Ours(benchmark::State& state, SymmAlgId id, bool cbc, u32 size, const char* evpName) {
  const std::vector<u8> key = Filled(32, 1), iv = Filled(16, 2), in = Filled(size, 3);
  std::vector<u8> out(size);
  for (auto _ : state) {
    u32 len = size;
    const u32 rv = cbc ? KvSymmEncCbc(id, key.data(), iv.data(), in.data(), size, out.data(), &len)
                       : KvSymmEncEcb(id, key.data(), in.data(), size, out.data(), &len);
    if (!kvbench::Check(state, rv == 0 && len == size, "facade failed")) break;
    benchmark::DoNotOptimize(out.data());
  }
  kvbench::Check(state, out == Expected(evpName, size), "ciphertext differs from OpenSSL's");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void Evp(benchmark::State& state, const char* name, u32 size) {
  const std::vector<u8> key = Filled(32, 1), iv = Filled(16, 2), in = Filled(size, 3);
  std::vector<u8> out(size + 32);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  kvbench::Check(state, cipher && ctx, "OpenSSL cipher not available");
  for (auto _ : state) {
    if (!kvbench::Check(state, EvpEncrypt(ctx, cipher, key, iv, in, &out), "OpenSSL failed")) break;
    benchmark::DoNotOptimize(out.data());
  }
  kvbench::Check(state, out == Expected(name, size), "ciphertext differs from a fresh context's");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

std::string CaseName(const Cipher& c, bool cbc, u32 size) {
  return std::string(c.name) + (cbc ? "-CBC/" : "-ECB/") + std::to_string(size);
}
}  // namespace

int main(int argc, char** argv) {
  for (const Cipher& c : kCiphers)
    for (bool cbc : {false, true})
      for (u32 size : kSizes) {
        const std::string name = CaseName(c, cbc, size);
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), Ours, c.id, cbc, size,
                                     cbc ? c.evpCbc : c.evpEcb);
        benchmark::RegisterBenchmark(("openssl/" + name).c_str(), Evp, cbc ? c.evpCbc : c.evpEcb,
                                     size);
      }
  std::vector<kvbench::RatioPair> pairs;
  for (const Cipher& c : kCiphers)
    for (bool cbc : {false, true})
      for (u32 size : kSizes) {
        const std::string name = CaseName(c, cbc, size);
        pairs.push_back({name, "ours/" + name, "openssl/" + name});
      }
  return kvbench::RunWithRatios(argc, argv, pairs);
}
