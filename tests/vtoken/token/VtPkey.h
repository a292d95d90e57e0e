// Public-key pieces the token model shares, on OpenSSL's EVP interface
// directly: RSA and SM2 keys made, loaded and stored as DER, signatures and
// the private-key operations, SM2 ciphers in the raw form x || y || hash ||
// cipher (C1 C3 C2, coordinates of 32 bytes).
#ifndef VT_PKEY_H
#define VT_PKEY_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vt {

struct VtPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct VtPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, VtPkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, VtPkeyCtxFree>;

// Keys: null on failure.
Pkey LoadPem(const char* pem);
Pkey NewRsaKey(uint32_t bits);  // public exponent 65537
Pkey NewSm2Key();
// RSA from big-endian components: the public key alone when d is empty,
// else the whole private key (p, q, dp, dq and qinv all given).
Pkey RsaFromParts(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                  const std::vector<uint8_t>& d = {}, const std::vector<uint8_t>& p = {},
                  const std::vector<uint8_t>& q = {}, const std::vector<uint8_t>& dp = {},
                  const std::vector<uint8_t>& dq = {}, const std::vector<uint8_t>& qinv = {});
// SM2 public key from X || Y (64 bytes); private key from the 32-byte value,
// its public point computed.
Pkey Sm2Public(const uint8_t* xy);
Pkey Sm2FromPrivate(const uint8_t* d);
// DER: PKCS#8 for private keys (also the PKCS#1 RSAPrivateKey form on
// reading), SubjectPublicKeyInfo for public keys.
std::vector<uint8_t> PrivateDer(EVP_PKEY* key);
std::vector<uint8_t> PublicDer(EVP_PKEY* key);
Pkey FromPrivateDer(const std::vector<uint8_t>& der);
Pkey FromPublicDer(const std::vector<uint8_t>& der);

bool IsSm2(EVP_PKEY* key);
// RSA modulus (bits / 8 bytes) and public exponent (4 bytes); SM2 X || Y.
std::vector<uint8_t> RsaModulus(EVP_PKEY* key);
std::vector<uint8_t> RsaExponent4(EVP_PKEY* key);
std::vector<uint8_t> Sm2Point(EVP_PKEY* key);

// RSA private-key operation: raw (RSA_NO_PADDING, input of the modulus
// length) or a PKCS#1 v1.5 signature (of a digest of md, or of the given
// DigestInfo when md is null). Empty on failure.
std::vector<uint8_t> RsaPrivate(EVP_PKEY* key, const std::vector<uint8_t>& in, int padding,
                                const EVP_MD* md);
std::vector<uint8_t> RsaPublicEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& in);
// PKCS#1 v1.5 decryption; false for a block that does not open.
bool RsaPrivateDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

// SM2 signatures, r || s (64 bytes; empty on failure): of a 32-byte digest
// as given, or of a message with Z of the signer id (SM3).
std::vector<uint8_t> Sm2SignDigest(EVP_PKEY* key, const std::vector<uint8_t>& digest);
std::vector<uint8_t> Sm2SignMessage(EVP_PKEY* key, const std::vector<uint8_t>& id,
                                    const std::vector<uint8_t>& message);
// Verifications, with the public half: an RSA PKCS#1 v1.5 signature of a
// digest of md, or the raw public-key operation's block; SM2 r || s over a
// 32-byte digest as given, or over a message with Z of the id.
bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& digest,
                     const std::vector<uint8_t>& signature);
std::vector<uint8_t> RsaPublicRaw(EVP_PKEY* key, const std::vector<uint8_t>& signature);
bool Sm2VerifyDigest(EVP_PKEY* key, const std::vector<uint8_t>& digest, const std::vector<uint8_t>& rs);
bool Sm2VerifyMessage(EVP_PKEY* key, const std::vector<uint8_t>& id, const std::vector<uint8_t>& message,
                      const std::vector<uint8_t>& rs);

// SM2 encryption to the raw form; decryption of it (false for a cipher that
// does not open).
std::vector<uint8_t> Sm2Encrypt(EVP_PKEY* key, const std::vector<uint8_t>& plain);
bool Sm2Decrypt(EVP_PKEY* key, const std::vector<uint8_t>& raw, std::vector<uint8_t>* out);

}  // namespace vt

#endif
