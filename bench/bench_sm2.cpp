// SM2 sign, verify, encrypt (32 bytes) and decrypt here and with OpenSSL's
// EVP SM2 in the same run. The signature pair works on a prepared 32-byte
// digest on both sides (EVP_PKEY_sign without the Za step).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "KvAlgEcc.h"
#include "KvBenchRatio.h"
#include "KvCore.h"

namespace {

using Bytes = std::vector<u8>;

struct Fixture {
  Bytes d = Bytes(32), x = Bytes(32), y = Bytes(32), digest = Bytes(32, 0x5A), msg = Bytes(32, 0xA5);
  EVP_PKEY* pkey = nullptr;

  Fixture() {
    KvCommonLibInit();
    KvSm2GenKey(d.data(), x.data(), y.data());
    Bytes pub{0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    BIGNUM* priv = BN_bin2bn(d.data(), 32, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(priv);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_KvSm2Sign(benchmark::State& state) {
  Fixture& f = F();
  u8 r[32], s[32];
  for (auto _ : state) benchmark::DoNotOptimize(KvSm2Sign(f.d.data(), f.digest.data(), r, s));
}

void BM_OpenSslSm2Sign(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  u8 sig[80];
  for (auto _ : state) {
    size_t len = sizeof sig;
    benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig, &len, f.digest.data(), 32));
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_KvSm2Verify(benchmark::State& state) {
  Fixture& f = F();
  u8 r[32], s[32];
  KvSm2Sign(f.d.data(), f.digest.data(), r, s);
  for (auto _ : state)
    benchmark::DoNotOptimize(KvSm2Verify(f.x.data(), f.y.data(), f.digest.data(), r, s));
}

void BM_OpenSslSm2Verify(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  u8 sig[80];
  size_t len = sizeof sig;
  EVP_PKEY_sign(ctx, sig, &len, f.digest.data(), 32);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig, len, f.digest.data(), 32));
  EVP_PKEY_CTX_free(ctx);
}

void BM_KvSm2Encrypt32(benchmark::State& state) {
  Fixture& f = F();
  u8 out[128];
  for (auto _ : state) {
    u32 len = sizeof out;
    benchmark::DoNotOptimize(KvSm2Enc(f.x.data(), f.y.data(), f.msg.data(), 32, out, &len));
  }
}

void BM_OpenSslSm2Encrypt32(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  u8 out[200];
  for (auto _ : state) {
    size_t len = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_encrypt(ctx, out, &len, f.msg.data(), 32));
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_KvSm2Decrypt32(benchmark::State& state) {
  Fixture& f = F();
  u8 cipher[128], out[32];
  u32 len = sizeof cipher;
  KvSm2Enc(f.x.data(), f.y.data(), f.msg.data(), 32, cipher, &len);
  for (auto _ : state) {
    u32 outLen = sizeof out;
    benchmark::DoNotOptimize(KvSm2Dec(f.d.data(), cipher, len, out, &outLen));
  }
}

void BM_OpenSslSm2Decrypt32(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  u8 cipher[200], out[64];
  size_t len = sizeof cipher;
  EVP_PKEY_encrypt(ctx, cipher, &len, f.msg.data(), 32);
  EVP_PKEY_decrypt_init(ctx);
  for (auto _ : state) {
    size_t outLen = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, out, &outLen, cipher, len));
  }
  EVP_PKEY_CTX_free(ctx);
}

BENCHMARK(BM_KvSm2Sign);
BENCHMARK(BM_OpenSslSm2Sign);
BENCHMARK(BM_KvSm2Verify);
BENCHMARK(BM_OpenSslSm2Verify);
BENCHMARK(BM_KvSm2Encrypt32);
BENCHMARK(BM_OpenSslSm2Encrypt32);
BENCHMARK(BM_KvSm2Decrypt32);
BENCHMARK(BM_OpenSslSm2Decrypt32);

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (const char* op : {"Sign", "Verify", "Encrypt32", "Decrypt32"})
    pairs.push_back({std::string("SM2 ") + op, std::string("BM_KvSm2") + op,
                     std::string("BM_OpenSslSm2") + op});
  return kvbench::RunWithRatios(argc, argv, pairs);
}
