// SM2 sign, verify, encrypt (32 bytes) and decrypt here and with OpenSSL's
// EVP SM2 in the same run. The signature pair works on a prepared 32-byte
// digest on both sides (EVP_PKEY_sign without the Za step). Every operation's
// result is checked; a signature made by one side is verified by the other.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "KvAlgEcc.h"
#include "KvBenchRatio.h"
#include "KvCore.h"

namespace {

using Bytes = std::vector<u8>;

// One key pair for all the benchmarks, made by KvSm2GenKey and then imported into OpenSSL, so both
// sides work with the same numbers and either can check what the other made. digest and msg are
// plain fill bytes, since neither operation depends on their content.
struct Fixture {
  Bytes d = Bytes(32), x = Bytes(32), y = Bytes(32), digest = Bytes(32, 0x5A), msg = Bytes(32, 0xA5);
  EVP_PKEY* pkey = nullptr;
  bool ok = false;

  Fixture() {
    ok = KvCommonLibInit() == 0 && KvSm2GenKey(d.data(), x.data(), y.data()) == 0;
    // The uncompressed point form that OpenSSL takes as a public key: the byte 0x04, then x, then
    // y, 1 + 32 + 32 = 65 bytes.
    Bytes pub{0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    BIGNUM* priv = BN_bin2bn(d.data(), 32, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    // The builder keeps only a pointer to priv until OSSL_PARAM_BLD_to_param copies the number
    // out, so priv must live past that call and is freed at the end.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    // When the key could not be made, the import is skipped and pkey stays null.
    ok = ok && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(priv);
  }
};

Fixture& F() {
  // Built on the first call, which comes from Ready before a timed loop starts, so key generation
  // and import are in no measured time.
  static Fixture f;
  return f;
}

Fixture& Ready(benchmark::State& state) {
  kvbench::Check(state, F().ok, "key set-up failed");
  return F();
}

// r||s to the DER form OpenSSL's SM2 takes, and back.
Bytes SigToDer(const u8* r, const u8* s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so freeing sig frees them too; freeing them here as well would
  // be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, hence the OPENSSL_free below. A result of zero
  // or less means failure and gives an empty vector.
  const int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out = len > 0 ? Bytes(der, der + len) : Bytes();
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool DerToSig(const u8* der, size_t len, u8* r, u8* s) {
  // d2i moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  // DER drops leading zero bytes; binpad puts them back on the left, so a 31-byte r still fills 32
  // bytes. It fails when a number needs more than 32.
  const bool ok = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig), r, 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s, 32) == 32;
  ECDSA_SIG_free(sig);
  return ok;
}

// Each side's signature is checked by the other side's verification; each
// side's ciphertext decrypts to the message; each verification must accept.
EVP_PKEY_CTX* EvpCtx(benchmark::State& state, int (*init)(EVP_PKEY_CTX*)) {
  // The caller owns the context and frees it. init chooses the operation, and a later init call on
  // the same context can switch it to another.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(F().pkey, nullptr);
  kvbench::Check(state, ctx && init(ctx) == 1, "OpenSSL context");
  return ctx;
}

bool EvpVerifies(const Fixture& f, const u8* der, size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, len, f.digest.data(), 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void BM_KvSm2Sign(benchmark::State& state) {
  Fixture& f = Ready(state);
  u8 r[32], s[32];
  // Each round overwrites r and s, and only the last signature is checked, after the loop, so the
  // DER conversion and OpenSSL's verification are not timed.
  for (auto _ : state)
    if (!kvbench::Check(state, KvSm2Sign(f.d.data(), f.digest.data(), r, s) == 0, "sign failed"))
      break;
  const Bytes der = SigToDer(r, s);
  kvbench::Check(state, EvpVerifies(f, der.data(), der.size()), "OpenSSL rejects the signature");
}

void BM_OpenSslSm2Sign(benchmark::State& state) {
  Fixture& f = Ready(state);
  EVP_PKEY_CTX* ctx = EvpCtx(state, EVP_PKEY_sign_init);
  // Enough for the longest DER signature: two integers of at most 33 bytes with 2 header bytes
  // each, plus 2 for the sequence, 2 * 35 + 2 = 72.
  u8 sig[80];
  size_t len = 0;
  for (auto _ : state) {
    // len carries the capacity in and the written length out. Without the reset, a 70-byte
    // signature would leave the next call only 70 bytes of room, too few for a longer one.
    len = sizeof sig;
    if (!kvbench::Check(state, EVP_PKEY_sign(ctx, sig, &len, f.digest.data(), 32) == 1,
                        "sign failed"))
      break;
  }
  u8 r[32], s[32];
  kvbench::Check(state,
                 DerToSig(sig, len, r, s) &&
                     KvSm2Verify(f.x.data(), f.y.data(), f.digest.data(), r, s) == 0,
                 "we reject OpenSSL's signature");
  EVP_PKEY_CTX_free(ctx);
}

void BM_KvSm2Verify(benchmark::State& state) {
  Fixture& f = Ready(state);
  u8 r[32], s[32];
  kvbench::Check(state, KvSm2Sign(f.d.data(), f.digest.data(), r, s) == 0, "sign failed");
  for (auto _ : state)
    if (!kvbench::Check(state, KvSm2Verify(f.x.data(), f.y.data(), f.digest.data(), r, s) == 0,
                        "verify rejected a good signature"))
      break;
}

void BM_OpenSslSm2Verify(benchmark::State& state) {
  Fixture& f = Ready(state);
  EVP_PKEY_CTX* ctx = EvpCtx(state, EVP_PKEY_sign_init);
  u8 sig[80];
  size_t len = sizeof sig;
  kvbench::Check(state, EVP_PKEY_sign(ctx, sig, &len, f.digest.data(), 32) == 1, "sign failed");
  // The context made the signature above as a signing context; this turns it into a verifying one,
  // so no signing may follow.
  kvbench::Check(state, EVP_PKEY_verify_init(ctx) == 1, "OpenSSL context");
  for (auto _ : state)
    if (!kvbench::Check(state, EVP_PKEY_verify(ctx, sig, len, f.digest.data(), 32) == 1,
                        "verify rejected a good signature"))
      break;
  EVP_PKEY_CTX_free(ctx);
}

bool KvDecryptsToMessage(const Fixture& f, const u8* cipher, u32 len) {
  u8 out[64];
  u32 outLen = sizeof out;
  // The vector comparison covers the length as well as the bytes, and out is read only after a
  // successful decryption.
  return KvSm2Dec(f.d.data(), cipher, len, out, &outLen) == 0 &&
         Bytes(out, out + outLen) == f.msg;
}

// Switches the caller's context to decryption, so it may be called only when the encrypting is
// done.
bool EvpDecryptsToMessage(EVP_PKEY_CTX* ctx, const Fixture& f, const u8* cipher, size_t len) {
  u8 out[64];
  size_t outLen = sizeof out;
  return EVP_PKEY_decrypt_init(ctx) == 1 &&
         EVP_PKEY_decrypt(ctx, out, &outLen, cipher, len) == 1 &&
         Bytes(out, out + outLen) == f.msg;
}

void BM_KvSm2Encrypt32(benchmark::State& state) {
  Fixture& f = Ready(state);
  u8 out[128];
  u32 len = 0;
  for (auto _ : state) {
    len = sizeof out;
    if (!kvbench::Check(state, KvSm2Enc(f.x.data(), f.y.data(), f.msg.data(), 32, out, &len) == 0,
                        "encrypt failed"))
      break;
  }
  kvbench::Check(state, KvDecryptsToMessage(f, out, len), "ciphertext does not decrypt");
}

void BM_OpenSslSm2Encrypt32(benchmark::State& state) {
  Fixture& f = Ready(state);
  EVP_PKEY_CTX* ctx = EvpCtx(state, EVP_PKEY_encrypt_init);
  // OpenSSL's ciphertext is DER: two coordinates of up to 35 bytes, a hash and the 32 data bytes
  // at 34 each, and a 3-byte header, 141 at most.
  u8 out[200];
  size_t len = 0;
  for (auto _ : state) {
    len = sizeof out;
    if (!kvbench::Check(state, EVP_PKEY_encrypt(ctx, out, &len, f.msg.data(), 32) == 1,
                        "encrypt failed"))
      break;
  }
  kvbench::Check(state, EvpDecryptsToMessage(ctx, f, out, len), "ciphertext does not decrypt");
  EVP_PKEY_CTX_free(ctx);
}

void BM_KvSm2Decrypt32(benchmark::State& state) {
  Fixture& f = Ready(state);
  u8 cipher[128], out[32];
  u32 len = sizeof cipher, outLen = 0;
  kvbench::Check(state, KvSm2Enc(f.x.data(), f.y.data(), f.msg.data(), 32, cipher, &len) == 0,
                 "encrypt failed");
  // The ciphertext is made once above and len is passed by value, so every round decrypts the same
  // input; only outLen needs its capacity set again.
  for (auto _ : state) {
    outLen = sizeof out;
    if (!kvbench::Check(state, KvSm2Dec(f.d.data(), cipher, len, out, &outLen) == 0,
                        "decrypt failed"))
      break;
  }
  // outLen starts at 0, so if no round ran, the empty vector differs from the 32-byte message and
  // the check does not pass by accident.
  kvbench::Check(state, Bytes(out, out + outLen) == f.msg, "decrypted text differs");
}

void BM_OpenSslSm2Decrypt32(benchmark::State& state) {
  Fixture& f = Ready(state);
  EVP_PKEY_CTX* ctx = EvpCtx(state, EVP_PKEY_encrypt_init);
  u8 cipher[200], out[64];
  size_t len = sizeof cipher, outLen = 0;
  kvbench::Check(state, EVP_PKEY_encrypt(ctx, cipher, &len, f.msg.data(), 32) == 1,
                 "encrypt failed");
  kvbench::Check(state, EVP_PKEY_decrypt_init(ctx) == 1, "OpenSSL context");
  for (auto _ : state) {
    outLen = sizeof out;
    if (!kvbench::Check(state, EVP_PKEY_decrypt(ctx, out, &outLen, cipher, len) == 1,
                        "decrypt failed"))
      break;
  }
  kvbench::Check(state, Bytes(out, out + outLen) == f.msg, "decrypted text differs");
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
  // The names are put together from the registered function names: "Sign" gives BM_KvSm2Sign and
  // BM_OpenSslSm2Sign. Renaming a benchmark, or adding an option that extends its reported name,
  // such as UseRealTime with its "/real_time", needs the same change here.
  for (const char* op : {"Sign", "Verify", "Encrypt32", "Decrypt32"})
    pairs.push_back({std::string("SM2 ") + op, std::string("BM_KvSm2") + op,
                     std::string("BM_OpenSslSm2") + op});
  return kvbench::RunWithRatios(argc, argv, pairs);
}
