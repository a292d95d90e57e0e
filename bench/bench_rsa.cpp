// RSA-2048 PKCS#1 v1.5 signing and verification of a SHA-256 digest through
// the facade beside OpenSSL's EVP in one run; prints the rate ratios.
// EVP is measured twice: with its key object made once (its fastest, with the
// blinding kept between calls) and with the key imported on every call, as
// the facade does by design (it keeps no key between calls). Signatures are
// checked against the fixture's (v1.5 is deterministic) and decryptions by
// OpenSSL's public operation.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "KvAlgAsym.h"
#include "KvAlgRsa.h"
#include "KvHash.h"
#include "tinyRsa.h"

namespace {

constexpr u32 kKeyLen = 256;

struct Fixture {
  BlkAsymKeyTag key = {};
  u8 digest[32] = {};
  u8 sig[kKeyLen] = {};

  Fixture() {
    key.u4AlgId = KV_ASYM_RSA;
    key.u4KeyLen = kKeyLen;
    if (KvAsymGenKeyPair(&key) != 0) std::abort();
    const char msg[] = "benchmark message";
    KvHashData(KV_HASH_SHA256, msg, sizeof msg, digest);
    u32 len = sizeof sig;
    if (KvRsaSign(&key, KV_HASH_SHA256, digest, sig, &len) != 0) std::abort();
  }
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

bool SameAsFixtureSignature(const Fixture& f, const u8* sig, size_t len) {
  return len == kKeyLen && std::equal(sig, sig + kKeyLen, f.sig);
}

// An EVP key from the record's parts.
EVP_PKEY* EvpKey(const BlkAsymKeyTag& rec) {
  const BlkRsaKeyTag& k = rec.key.rsa;
  const u32 half = kKeyLen / 2;
  const std::pair<const char*, std::pair<const u8*, u32>> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, {k.n, kKeyLen}},
      {OSSL_PKEY_PARAM_RSA_E, {k.e, k.u4ExpLen}},
      {OSSL_PKEY_PARAM_RSA_D, {k.d, kKeyLen}},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, {k.p, half}},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, {k.q, half}},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, {k.dp, half}},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, {k.dq, half}},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, {k.qinv, half}}};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  for (const auto& part : parts) {
    numbers.push_back(BN_bin2bn(part.second.first, static_cast<int>(part.second.second), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, part.first, numbers.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : numbers) BN_clear_free(bn);
  return key;
}

// The unpadded decryption of the signature is right when OpenSSL's raw public
// operation on it gives the signature back.
bool DecryptsSignature(const Fixture& f, const u8* plain, size_t len) {
  EVP_PKEY* key = EvpKey(f.key);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  u8 back[kKeyLen];
  size_t backLen = sizeof back;
  const bool ok = ctx && len == kKeyLen && EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, back, &backLen, plain, len) == 1 &&
                  backLen == kKeyLen && std::equal(back, back + kKeyLen, f.sig);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

EVP_PKEY_CTX* EvpCtx(EVP_PKEY* key, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0)
    std::abort();
  return ctx;
}

void FacadeSign(benchmark::State& state) {
  const Fixture& f = Shared();
  u8 sig[kKeyLen];
  u32 len = 0;
  for (auto _ : state) {
    if (!kvbench::Check(state, KvRsaSign(&f.key, KV_HASH_SHA256, f.digest, sig, &len) == 0, "sign"))
      break;
    benchmark::ClobberMemory();
  }
  // v1.5 signatures are deterministic: the same as the fixture's, which EVP
  // verifies in its own benchmark.
  kvbench::Check(state, SameAsFixtureSignature(f, sig, len), "signature differs");
}

void FacadeVerify(benchmark::State& state) {
  const Fixture& f = Shared();
  const BlkRsaKeyTag& k = f.key.key.rsa;
  for (auto _ : state) {
    if (!kvbench::Check(state,
                        KvRsaVerify(kKeyLen, k.n, k.e, k.u4ExpLen, f.digest, sizeof f.digest,
                                    f.sig, kKeyLen) == 0,
                        "verify"))
      break;
    benchmark::ClobberMemory();
  }
}

// Unpadded decryption of the signature (a number below the modulus) with the
// CRT parts alone and with the whole record.
void FacadeDecrypt(benchmark::State& state, bool crtOnly) {
  const Fixture& f = Shared();
  const BlkRsaKeyTag& k = f.key.key.rsa;
  u8 plain[kKeyLen];
  u32 len = sizeof plain;
  for (auto _ : state) {
    const u32 rv = crtOnly ? KvRsaDec(kKeyLen, k.p, k.q, k.dp, k.dq, k.qinv, f.sig, plain)
                           : KvAsymDec(&f.key, f.sig, kKeyLen, plain, &len);
    if (!kvbench::Check(state, rv == 0, "decrypt")) break;
    benchmark::ClobberMemory();
  }
  kvbench::Check(state, DecryptsSignature(f, plain, kKeyLen), "wrong decryption");
}

EVP_PKEY_CTX* EvpDecryptCtx(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (EVP_PKEY_decrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0)
    std::abort();
  return ctx;
}

enum class EvpOp { Sign, Verify, Decrypt };

// One EVP signature, verification or unpadded decryption; with fresh, the
// key is imported first.
void Evp(benchmark::State& state, EvpOp op, bool fresh) {
  const Fixture& f = Shared();
  const auto makeCtx = [op](EVP_PKEY* key) {
    return op == EvpOp::Decrypt ? EvpDecryptCtx(key) : EvpCtx(key, op == EvpOp::Sign);
  };
  EVP_PKEY* kept = EvpKey(f.key);
  EVP_PKEY_CTX* keptCtx = makeCtx(kept);
  u8 sig[kKeyLen];
  size_t len = 0;
  for (auto _ : state) {
    EVP_PKEY* key = fresh ? EvpKey(f.key) : kept;
    EVP_PKEY_CTX* ctx = fresh ? makeCtx(key) : keptCtx;
    len = sizeof sig;
    int ok = 0;
    if (op == EvpOp::Sign)
      ok = EVP_PKEY_sign(ctx, sig, &len, f.digest, sizeof f.digest);
    else if (op == EvpOp::Verify)
      ok = EVP_PKEY_verify(ctx, f.sig, kKeyLen, f.digest, sizeof f.digest);
    else
      ok = EVP_PKEY_decrypt(ctx, sig, &len, f.sig, kKeyLen);
    if (fresh) {
      EVP_PKEY_CTX_free(ctx);
      EVP_PKEY_free(key);
    }
    if (!kvbench::Check(state, ok == 1, "evp")) break;
    benchmark::ClobberMemory();
  }
  if (op == EvpOp::Sign)
    kvbench::Check(state, SameAsFixtureSignature(f, sig, len), "signature differs");
  else if (op == EvpOp::Decrypt)
    kvbench::Check(state, DecryptsSignature(f, sig, len), "wrong decryption");
  EVP_PKEY_CTX_free(keptCtx);
  EVP_PKEY_free(kept);
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("RSA2048/sign/facade", FacadeSign);
  benchmark::RegisterBenchmark("RSA2048/sign/evp", Evp, EvpOp::Sign, false);
  benchmark::RegisterBenchmark("RSA2048/sign/evp-import", Evp, EvpOp::Sign, true);
  benchmark::RegisterBenchmark("RSA2048/verify/facade", FacadeVerify);
  benchmark::RegisterBenchmark("RSA2048/verify/evp", Evp, EvpOp::Verify, false);
  benchmark::RegisterBenchmark("RSA2048/verify/evp-import", Evp, EvpOp::Verify, true);
  benchmark::RegisterBenchmark("RSA2048/decrypt/facade", FacadeDecrypt, false);
  benchmark::RegisterBenchmark("RSA2048/decrypt-crt/facade", FacadeDecrypt, true);
  benchmark::RegisterBenchmark("RSA2048/decrypt/evp", Evp, EvpOp::Decrypt, false);
  benchmark::RegisterBenchmark("RSA2048/decrypt/evp-import", Evp, EvpOp::Decrypt, true);
  std::vector<kvbench::RatioPair> pairs;
  for (const std::string op : {"sign", "verify", "decrypt", "decrypt-crt"}) {
    const std::string base = "RSA2048/" + op;
    const std::string evp = "RSA2048/" + op.substr(0, op.find('-'));
    pairs.push_back({base + " vs key made once", base + "/facade", evp + "/evp"});
    pairs.push_back({base + " vs key imported", base + "/facade", evp + "/evp-import"});
  }
  return kvbench::RunWithRatios(argc, argv, pairs);
}
