// The key tests' own side, on OpenSSL's interfaces: keys made from the
// token's public-key answers, signatures checked, SM2's Z value, ciphers of
// the envelopes and SM2 ciphers turned into x || y || hash || cipher.
// Independent of the token model's code.
#ifndef VT_KEY_TEST_UTIL_H
#define VT_KEY_TEST_UTIL_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "VtCosTestUtil.h"

namespace vtcos {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

inline const Bytes kDefaultSm2Id = Text("1234567812345678");

inline Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + at + n) : Bytes();
}

inline Bytes BnBytes(const BIGNUM* bn, size_t width) {
  Bytes out(width, 0);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

// Public keys from the layouts the token answers with.
inline Key RsaKeyFrom(const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Key(key);
}

inline Key Sm2KeyFrom(const Bytes& xy) {
  Bytes point = Cat({0x04}, xy);
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return Key(key);
}

inline Bytes BnParam(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out = BnBytes(bn, width);
  BN_free(bn);
  return out;
}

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
  for (const BIGNUM* v : {a, b, gx, gy}) z = Cat(z, BnBytes(v, 32));
  z = Cat(z, xy);
  BN_free(p), BN_free(a), BN_free(b), BN_free(gx), BN_free(gy);
  EC_GROUP_free(group);
  return Digest(EVP_sm3(), Cat(Digest(EVP_sm3(), z), message));
}

// r || s checked over the message with Z of id, by OpenSSL's own SM2.
inline bool Sm2Verifies(EVP_PKEY* key, const Bytes& message, const Bytes& rs,
                        const Bytes& id = kDefaultSm2Id) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size()));
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  const bool ok = derLength > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

inline Bytes PkeyEncrypt(EVP_PKEY* key, const Bytes& plain, bool rsaPkcs1) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  Bytes out;
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      (!rsaPkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// OpenSSL's SM2 cipher (DER: x, y, hash, cipher) as x || y || hash || cipher.
inline Bytes Sm2EncryptRaw(EVP_PKEY* key, const Bytes& plain) {
  const Bytes der = PkeyEncrypt(key, plain, false);
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  Bytes out;
  if (seq && sk_ASN1_TYPE_num(seq) == 4) {
    for (int i = 0; i < 2; ++i) {
      BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
      out = Cat(out, BnBytes(v, 32));
      BN_free(v);
    }
    for (int i = 2; i < 4; ++i) {
      const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
      out = Cat(out, Bytes(s->data, s->data + s->length));
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// Enciphering of the envelopes: ECB or CBC (zero initial value), PKCS#7
// padding when asked.
inline Bytes Encipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const Bytes iv(16, 0);
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return out;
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
