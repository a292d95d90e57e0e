// The key tests' own side, on OpenSSL's interfaces (with the crypto tests'
// OpenSSL helpers): keys made from the token's public-key answers,
// signatures checked, SM2's Z value, ciphers of the envelopes and SM2
// ciphers as x || y || hash || cipher. Independent of the token model's code.
#ifndef VT_KEY_TEST_UTIL_H
#define VT_KEY_TEST_UTIL_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "EccTestUtil.h"
#include "RsaTestUtil.h"
#include "VtCosTestUtil.h"

namespace vtcos {

using Key = kvtest::PkeyPtr;
using kvtest::KeyNumber;

inline const Bytes kDefaultSm2Id = Text("1234567812345678");

inline Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + at + n) : Bytes();
}

// Public keys from the layouts the token answers with.
inline Key RsaKeyFrom(const Bytes& modulus, const Bytes& exponent) {
  BlkAsymKeyTag record{};
  if (modulus.size() > sizeof record.key.rsa.n || exponent.size() > sizeof record.key.rsa.e) return nullptr;
  record.u4AlgId = KV_ASYM_RSA;
  record.u4KeyLen = static_cast<u32>(modulus.size());
  record.key.rsa.u4ExpLen = static_cast<u32>(exponent.size());
  kvtest::Put(record.key.rsa.n, modulus);
  kvtest::Put(record.key.rsa.e, exponent);
  return kvtest::PkeyOf(record, false);
}
inline Key Sm2KeyFrom(const Bytes& xy) { return kvtest::OsslKey("SM2", "SM2", xy, 32); }

inline Bytes PublicPoint(EVP_PKEY* key) {
  Bytes point(65);
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n);
  return Slice(point, 1, 64);
}

// PKCS#1 v1.5 type-1 block of the modulus length over the SHA-256
// DigestInfo of message.
inline Bytes Sha256Block(const Bytes& message, size_t width) {
  const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Bytes info = Cat(prefix, Digest(EVP_sha256(), message));
  Bytes block = {0x00, 0x01};
  block.resize(width - info.size() - 1, 0xFF);
  block.push_back(0x00);
  return Cat(block, info);
}

inline bool RsaVerifiesSha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Z of GM/T 0003 for the id and the public key X || Y, then SM3(Z || message).
inline Bytes Sm2Hash(const Bytes& xy, const Bytes& message, const Bytes& id = kDefaultSm2Id) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
  const uint16_t bits = static_cast<uint16_t>(id.size() * 8);
  Bytes z = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  z = Cat(z, id);
  for (const BIGNUM* v : {a, b, gx, gy}) {
    Bytes field(32, 0);
    BN_bn2binpad(v, field.data(), 32);
    z = Cat(z, field);
  }
  z = Cat(z, xy);
  BN_free(p), BN_free(a), BN_free(b), BN_free(gx), BN_free(gy);
  EC_GROUP_free(group);
  return Digest(EVP_sm3(), Cat(Digest(EVP_sm3(), z), message));
}

// r || s checked over the message with Z of id, by OpenSSL's own SM2.
inline bool Sm2Verifies(EVP_PKEY* key, const Bytes& message, const Bytes& rs,
                        const Bytes& id = kDefaultSm2Id) {
  return rs.size() == 64 && kvtest::EvpSm2Verify(key, std::string(id.begin(), id.end()).c_str(), message, rs);
}

inline Bytes RsaEncrypt(EVP_PKEY* key, const Bytes& plain) {
  return kvtest::Evp(key, kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, plain);
}

// OpenSSL's SM2 cipher as x || y || hash || cipher.
inline Bytes Sm2EncryptRaw(EVP_PKEY* key, const Bytes& plain) {
  const Bytes der = kvtest::EvpSm2Crypt(key, true, plain);
  return der.empty() ? Bytes() : kvtest::Sm2DerToRaw(der);
}

// Enciphering of the envelopes: ECB or CBC (zero initial value), PKCS#7
// padding when asked.
inline Bytes Encipher(const EVP_CIPHER* cipher, const Bytes& key, Bytes in, bool padding) {
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (padding) in.resize(in.size() + block - in.size() % block, static_cast<uint8_t>(block - in.size() % block));
  return Cipher(cipher, true, key, Bytes(16, 0), in);
}

// DER of a private key: PKCS#1 RSAPrivateKey for RSA.
inline Bytes RsaPrivateDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
  OPENSSL_free(der);
  return out;
}

inline Key NewKey(const char* type, size_t bits = 0) {
  return Key(bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// Bytes of a fixed pattern (session keys and messages of the tests).
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed ^ (i * 37));
  return out;
}

}  // namespace vtcos

#endif
