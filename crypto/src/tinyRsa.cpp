// tinyRsa: key generation, the rebuild from p and q, and the raw public and
// private operations on key bytes, each over a key object built for the call.
#include "tinyRsaInternal.h"  // first: sets the OpenSSL API level

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "tinyRsa.h"

using namespace kvcrypto;
using namespace tinyecc;

namespace {

using RsaFn = int (*)(int len, const unsigned char* from, unsigned char* to, RSA* rsa,
                      int padding);

u32 KeyLenArg(u32 keyLen) { return keyLen & 0xFFFF; }

// True when result^e mod n gives the input back, that is when the private
// exponent that produced it belongs to (n, e).
bool MatchesPublicKey(RSA* rsa, const u8* result, const u8* in, u32 keyLen) {
  u8 check[kRsaMaxKeyLen];
  const int len = static_cast<int>(keyLen);
  return RSA_public_encrypt(len, result, check, rsa, RSA_NO_PADDING) == len &&
         CRYPTO_memcmp(check, in, keyLen) == 0;
}

// Runs one unpadded RSA operation of the dependency on exactly key-length
// bytes. The result goes through a wiped scratch buffer, so the output is
// written only on success and may be the input itself.
u32 RunRaw(RSA* key, RsaFn fn, u32 keyLen, const u8* in, u8* out, bool checkResult) {
  RsaPtr rsa(key);
  if (!rsa) return KV_ERR_BAD_ARGUMENT;
  // The dependency works on the modulus's own byte length: a modulus with a
  // leading zero byte is not a key of this length.
  if (static_cast<u32>(RSA_size(rsa.get())) != keyLen) return KV_ERR_FAILED;
  Wiped<u8[kRsaMaxKeyLen]> result;
  const int len = static_cast<int>(keyLen);
  if (fn(len, in, result.value, rsa.get(), RSA_NO_PADDING) != len ||
      (checkResult && !MatchesPublicKey(rsa.get(), result.value, in, keyLen))) {
    ERR_clear_error();
    return KV_ERR_FAILED;
  }
  std::memcpy(out, result.value, keyLen);
  return KV_OK;
}

u32 PublicOp(RsaFn fn, u32 keyLen, const u8* n, u32 e, const u8* in, u8* out) {
  keyLen = KeyLenArg(keyLen);
  if (!n || !in || !out) return KV_ERR_BAD_ARGUMENT;
  return RunRaw(PubKeytoRsa(keyLen, n, e), fn, keyLen, in, out, false);
}

// Without the CRT parts OpenSSL blinds with the given exponent and checks
// nothing; a result that does not match (n, e) is refused.
u32 PrivateOpD(RsaFn fn, u32 keyLen, const u8* d, const u8* n, u32 e, const u8* in, u8* out) {
  keyLen = KeyLenArg(keyLen);
  if (!d || !n || !in || !out) return KV_ERR_BAD_ARGUMENT;
  return RunRaw(PriKeytoRsa(keyLen, d, n, e), fn, keyLen, in, out, true);
}

u32 PrivateOpCrt(RsaFn fn, u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                 const u8* qinv, const u8* in, u8* out) {
  keyLen = KeyLenArg(keyLen);
  if (!p || !q || !dp || !dq || !qinv || !in || !out) return KV_ERR_BAD_ARGUMENT;
  return RunRaw(PriKeytoRsa(keyLen, p, q, dp, dq, qinv), fn, keyLen, in, out, false);
}

u32 PrivateOpRecord(RsaFn fn, u32 keyLen, const BlkRsaKeyTag* key, const u8* in, u8* out) {
  keyLen = KeyLenArg(keyLen);
  if (!key || !in || !out) return KV_ERR_BAD_ARGUMENT;
  return RunRaw(PriKeytoRsa(keyLen, key), fn, keyLen, in, out, true);
}

}  // namespace

extern "C" {

u32 tinyRsaConvertE(const u8* bytes, u32 len) {
  if (!bytes) return 0;
  u64 value = 0;
  for (u32 i = 0; i < len; ++i) {
    value = (value << 8) | bytes[i];
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<u32>(value);
}

u32 tinyRsaGen(u32 keyLen, u32 e, BlkRsaKeyTag* key) {
  keyLen = KeyLenArg(keyLen);
  if (!key || keyLen < 2 || keyLen > kRsaMaxKeyLen) return KV_ERR_BAD_ARGUMENT;
  BnPtr exponent(BN_new());
  RsaPtr rsa(RSA_new());
  if (!exponent || !rsa || !BN_set_word(exponent.get(), e)) return KV_ERR_NO_MEMORY;
  const int bits = static_cast<int>(keyLen * 8);
  if (!RSA_generate_key_ex(rsa.get(), bits, exponent.get(), nullptr) ||
      RSA_bits(rsa.get()) != bits) {
    ERR_clear_error();
    return KV_ERR_UNSPECIFIED;
  }
  return RsatoRsaKey(rsa.get(), key) ? KV_OK : KV_ERR_FAILED;
}

u32 tinyRsaPQGetKey(u32 keyLen, const u8* p, const u8* q, u32 e, BlkRsaKeyTag* key) {
  keyLen = KeyLenArg(keyLen);
  if (!p || !q || !key || keyLen < 2 || keyLen > kRsaMaxKeyLen) return KV_ERR_BAD_ARGUMENT;
  const int half = static_cast<int>(keyLen / 2);
  SecretBnPtr bp(BN_bin2bn(p, half, nullptr)), bq(BN_bin2bn(q, half, nullptr));
  BnPtr be(BN_new());
  if (!bp || !bq || !be || !BN_set_word(be.get(), e)) return KV_ERR_NO_MEMORY;
  RsaPtr rsa(RSA_PQGetKey(bp.get(), bq.get(), be.get(), static_cast<int>(keyLen * 8)));
  return rsa && RsatoRsaKey(rsa.get(), key) ? KV_OK : KV_ERR_FAILED;
}

u32 tinyRsaPublicEncrypt(u32 keyLen, const u8* n, u32 e, const u8* in, u8* out) {
  return PublicOp(RSA_public_encrypt, keyLen, n, e, in, out);
}

u32 tinyRsaPublicDecrypt(u32 keyLen, const u8* n, u32 e, const u8* in, u8* out) {
  return PublicOp(RSA_public_decrypt, keyLen, n, e, in, out);
}

u32 tinyRsaPrivateEncrypt(u32 keyLen, const u8* d, const u8* n, u32 e, const u8* in, u8* out) {
  return PrivateOpD(RSA_private_encrypt, keyLen, d, n, e, in, out);
}

u32 tinyRsaPrivateDecrypt(u32 keyLen, const u8* d, const u8* n, u32 e, const u8* in, u8* out) {
  return PrivateOpD(RSA_private_decrypt, keyLen, d, n, e, in, out);
}

u32 tinyRsaPrivateEncrypt2(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                           const u8* qinv, const u8* in, u8* out) {
  return PrivateOpCrt(RSA_private_encrypt, keyLen, p, q, dp, dq, qinv, in, out);
}

u32 tinyRsaPrivateDecrypt2(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                           const u8* qinv, const u8* in, u8* out) {
  return PrivateOpCrt(RSA_private_decrypt, keyLen, p, q, dp, dq, qinv, in, out);
}

u32 tinyRsaPrivateEncrypt3(u32 keyLen, const BlkRsaKeyTag* key, const u8* in, u8* out) {
  return PrivateOpRecord(RSA_private_encrypt, keyLen, key, in, out);
}

u32 tinyRsaPrivateDecrypt3(u32 keyLen, const BlkRsaKeyTag* key, const u8* in, u8* out) {
  return PrivateOpRecord(RSA_private_decrypt, keyLen, key, in, out);
}

}  // extern "C"
