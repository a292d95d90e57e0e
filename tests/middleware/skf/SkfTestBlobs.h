// GM/T 0016 blobs as the standard lays them out (ULONG 32 bits, packed),
// and OpenSSL keys put into them and taken out of them, for the SKF suites.
#ifndef SKF_TEST_BLOBS_H
#define SKF_TEST_BLOBS_H

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EccTestUtil.h"
#include "HashTestUtil.h"
#include "RsaTestUtil.h"
#include "SkfServices.h"

namespace skftest {

using Bytes = std::vector<u8>;
using kvtest::KeyNumber;
using kvtest::PctxPtr;
using kvtest::PkeyPtr;

// ---- GM/T 0016 structures (ULONG 32 bits, packed) ----
#pragma pack(push, 1)
struct RSAPUBLICKEYBLOB {
  u32 AlgID;
  u32 BitLen;
  // Big-endian number aligned to the right end of its field. A 1024-bit modulus fills the last 128
  // bytes, and the first 128 stay zero.
  u8 Modulus[256];
  u8 PublicExponent[4];
};
// The first 268 bytes have the layout of RSAPUBLICKEYBLOB, so a private blob can be cut or read
// there as a public one. The rest is the private exponent and five CRT fields of 128 bytes each:
// 268 + 256 + 5 * 128 = 1164.
struct RSAPRIVATEKEYBLOB {
  u32 AlgID;
  u32 BitLen;
  u8 Modulus[256];
  u8 PublicExponent[4];
  u8 PrivateExponent[256];
  u8 Prime1[128];
  u8 Prime2[128];
  u8 Prime1Exponent[128];
  u8 Prime2Exponent[128];
  u8 Coefficient[128];
};
// The fields have room for 512-bit coordinates. A 256-bit SM2 coordinate sits in the last 32 bytes
// of its field, after 32 zero bytes.
struct ECCPUBLICKEYBLOB {
  u32 BitLen;
  u8 XCoordinate[64];
  u8 YCoordinate[64];
};
struct ECCPRIVATEKEYBLOB {
  u32 BitLen;
  u8 PrivateKey[64];
};
struct ECCCIPHERBLOB {
  u8 XCoordinate[64];
  u8 YCoordinate[64];
  u8 HASH[32];
  u32 CipherLen;
  // First byte of a run of CipherLen bytes. A blob takes 164 + CipherLen bytes, so sizeof, which
  // counts one cipher byte, gives 165 and is not the size to allocate or copy.
  u8 Cipher[1];
};
struct ECCSIGNATUREBLOB {
  u8 r[64];
  u8 s[64];
};
struct ENVELOPEDKEYBLOB {
  u32 Version;
  u32 ulSymmAlgID;
  u32 ulBits;
  u8 cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  // Has to stay the last member, because its cipher bytes run on past the end of the struct. With
  // a 16-byte wrapped key the envelope takes 208 + 164 + 16 = 388 bytes.
  ECCCIPHERBLOB ECCCipherBlob;
};
#pragma pack(pop)

// These checks tie the structs to the library's size constants and to the literal offsets used by
// the helpers below, such as 264, 268 and 524 in RsaKeyOf. A change of field or packing then stops
// the build instead of shifting the test data.
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268 && sizeof(RSAPUBLICKEYBLOB) == SKF_RSA_PUB_BLOB_SIZE);
static_assert(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8);
static_assert(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164 && sizeof(RSAPRIVATEKEYBLOB) == SKF_RSA_PRI_BLOB_SIZE);
static_assert(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && sizeof(ECCPUBLICKEYBLOB) == SKF_ECC_PUB_BLOB_SIZE);
static_assert(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4);
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68 && sizeof(ECCPRIVATEKEYBLOB) == SKF_ECC_PRI_BLOB_SIZE);
static_assert(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160);
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == 164 && SKF_ECC_CIPHER_HEADER == 164);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);

// ---- OpenSSL keys ----
struct BnFree {
  // Wipes the number before freeing it, since RsaKeyOf also holds private exponents and primes
  // this way.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A number of the key right-aligned in a blob field.
inline void PutRight(u8* field, size_t width, const EVP_PKEY* key, const char* name) {
  // A length mismatch records a fatal test failure but returns from this helper only. The caller
  // carries on, and the field keeps the zeros it was cleared to. ASSERT_EQ also requires the
  // function to return void.
  const Bytes value = KeyNumber(key, name, width);
  ASSERT_EQ(value.size(), width) << name;
  std::memcpy(field, value.data(), width);
}

// Returns null when a step of the generation fails, so callers need to check the result. The set1
// call leaves ownership of e here, and BnPtr frees it. An exponent meant for a blob has to fit in
// four bytes.
inline PkeyPtr GenRsa(unsigned bits, unsigned exponent) {
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr e(BN_new());
  BN_set_word(e.get(), exponent);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return nullptr;
  return PkeyPtr(key);
}

// Same order as the fields from Prime1 to Coefficient. RsaPrivateBlob and RsaKeyOf both pair names
// with fields by index, so reordering this list would swap key parts without a build error.
inline const char* const kRsaCrtNames[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                     OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                     OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

inline RSAPRIVATEKEYBLOB RsaPrivateBlob(const EVP_PKEY* key) {
  RSAPRIVATEKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  blob.AlgID = 0x00010000;
  blob.BitLen = static_cast<u32>(EVP_PKEY_get_bits(key));
  PutRight(blob.Modulus, 256, key, OSSL_PKEY_PARAM_RSA_N);
  PutRight(blob.PublicExponent, 4, key, OSSL_PKEY_PARAM_RSA_E);
  PutRight(blob.PrivateExponent, 256, key, OSSL_PKEY_PARAM_RSA_D);
  u8* crt[5] = {blob.Prime1, blob.Prime2, blob.Prime1Exponent, blob.Prime2Exponent,
                blob.Coefficient};
  // Each CRT part is padded on the left to 128 bytes, whatever the key size. For a 1024-bit key a
  // 64-byte prime starts at byte 64 of its field.
  for (int i = 0; i < 5; ++i) PutRight(crt[i], 128, key, kRsaCrtNames[i]);
  return blob;
}

inline PkeyPtr GenSm2() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

inline Bytes PublicPoint(const EVP_PKEY* key) {  // 04 || x || y
  Bytes pub(65);
  // Stays 0 if OpenSSL gives no point, so the resize then yields an empty result instead of 65
  // zero bytes.
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
  pub.resize(len);
  return pub;
}

inline ECCPUBLICKEYBLOB EccPublicBlob(const EVP_PKEY* key) {
  ECCPUBLICKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  const Bytes pub = PublicPoint(key);
  EXPECT_EQ(pub.size(), 65u);
  blob.BitLen = 256;
  // Byte 0 of the point is the 04 marker, so x is bytes 1 to 32 and y bytes 33 to 64. Each goes
  // into the right half of its 64-byte field.
  std::memcpy(blob.XCoordinate + 32, pub.data() + 1, 32);
  std::memcpy(blob.YCoordinate + 32, pub.data() + 33, 32);
  return blob;
}

// A blob copied into an exact-size heap buffer, so AddressSanitizer sees any
// read past it.
template <typename T>
Bytes Exact(const T& blob) {
  return Bytes(reinterpret_cast<const u8*>(&blob), reinterpret_cast<const u8*>(&blob) + sizeof blob);
}

// The OpenSSL RSA key of an RSAPRIVATEKEYBLOB (the whole pair) or of an
// RSAPUBLICKEYBLOB (or a private blob's public part: the same first fields).
inline PkeyPtr RsaKeyOf(const u8* blob, bool withPrivate) {
  u32 bits = 0;
  std::memcpy(&bits, blob + 4, 4);
  const size_t len = bits / 8, half = len / 2;
  auto bn = [](const u8* p, size_t n) { return BnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr)); };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps only pointers to the numbers, so they have to live until
  // OSSL_PARAM_BLD_to_param has run.
  std::vector<BnPtr> values;
  auto push = [&](const char* name, const u8* p, size_t n) {
    values.push_back(bn(p, n));
    OSSL_PARAM_BLD_push_BN(bld, name, values.back().get());
  };
  // Skips the zero padding on the left. With BitLen 1024, len is 128 and the modulus is read from
  // 8 + 256 - 128 = 136.
  push(OSSL_PKEY_PARAM_RSA_N, blob + 8 + 256 - len, len);
  push(OSSL_PKEY_PARAM_RSA_E, blob + 264, 4);
  if (withPrivate) {
    push(OSSL_PKEY_PARAM_RSA_D, blob + 268 + 256 - len, len);
    // Steps through the five 128-byte CRT fields from offset 524 and takes the last half bytes of
    // each. For 1024 bits, half is 64, so Prime2 (i = 1) is read from 524 + 128 + 64 = 716.
    for (int i = 0; i < 5; ++i) push(kRsaCrtNames[i], blob + 524 + 128 * i + 128 - half, half);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PkeyPtr(key);
}
inline PkeyPtr RsaPublicKeyOf(const u8* blob) { return RsaKeyOf(blob, false); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One whole operation of OpenSSL's cipher, with an initial value when the
// mode takes one; empty when OpenSSL refuses.
inline Bytes CipherCrypt(const EVP_CIPHER* cipher, bool encrypt, bool pad, const Bytes& key,
                         const Bytes& iv, const Bytes& in) {
  // Padding adds up to one 16-byte block: 16 bytes of input encrypt to 32.
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  // An empty iv is passed as null, as ECB takes none. The key must have the cipher's full key
  // length, because OpenSSL is told no length.
  if (!cipher || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1)
    return {};
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // The final step fails when unpadded input is not a whole number of blocks, or when decryption
  // finds bad padding. Decrypting a block of nothing but padding succeeds and also gives an empty
  // result.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// One whole ECB operation of OpenSSL's cipher; empty when OpenSSL refuses.
inline Bytes EcbCrypt(const EVP_CIPHER* cipher, bool encrypt, bool pad, const Bytes& key,
                      const Bytes& in) {
  return CipherCrypt(cipher, encrypt, pad, key, {}, in);
}

// An ECCCIPHERBLOB of raw x || y || hash || cipher, in a buffer of exactly
// its size.
inline Bytes CipherBlob(const Bytes& raw) {
  // raw needs at least 96 bytes, the length of x, y and hash. With 112 bytes the cipher part is
  // 16, so the blob takes 164 + 16 = 180 bytes and CipherLen is 16.
  Bytes blob(SKF_ECC_CIPHER_HEADER + raw.size() - 96, 0);
  std::memcpy(blob.data() + 32, raw.data(), 32);
  std::memcpy(blob.data() + 96, raw.data() + 32, 32);
  std::memcpy(blob.data() + 128, raw.data() + 64, 32);
  const u32 len = static_cast<u32>(raw.size() - 96);
  std::memcpy(blob.data() + 160, &len, 4);
  std::memcpy(blob.data() + 164, raw.data() + 96, len);
  return blob;
}

// The OpenSSL SM2 public key of an ECCPUBLICKEYBLOB.
inline PkeyPtr EccPublicKeyOf(const u8* blob) {
  // Joins the right halves of both fields, blob bytes 36 to 67 and 100 to 131, into a 64-byte x ||
  // y without the 04 marker.
  Bytes point(blob + 4 + 32, blob + 4 + 64);
  point.insert(point.end(), blob + 68 + 32, blob + 68 + 64);
  return kvtest::OsslKey("SM2", "SM2", point, 32);
}

// The private value of an SM2 key in an ECCPRIVATEKEYBLOB.
inline ECCPRIVATEKEYBLOB EccPrivateBlob(const EVP_PKEY* key) {
  ECCPRIVATEKEYBLOB blob;
  std::memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  // Only the right half of the field is written, and the 32 bytes before it stay zero from the
  // memset.
  PutRight(blob.PrivateKey + 32, 32, key, OSSL_PKEY_PARAM_PRIV_KEY);
  return blob;
}

// The default user id of GM/T 0009.
constexpr char kDefaultId[] = "1234567812345678";

inline Bytes Cat(std::initializer_list<Bytes> parts) { return kvtest::Concat(parts); }

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0003.2.
inline Bytes ZValue(const std::string& id, const ECCPUBLICKEYBLOB& pub) {
  // ENTL counts bits, not bytes, in two big-endian bytes. The 16-character default id gives 128,
  // written 00 80. An id over 8191 bytes would not fit.
  const u32 bits = static_cast<u32>(id.size()) * 8;
  const Bytes entl{static_cast<u8>(bits >> 8), static_cast<u8>(bits)};
  // The SM2 curve constants a, b, xG and yG, 32 bytes to a line, in the order in which they are
  // hashed.
  const Bytes curve = kvtest::FromHex(
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
  return kvtest::EvpDigest("SM3", Cat({entl, Bytes(id.begin(), id.end()), curve,
                               Bytes(pub.XCoordinate + 32, pub.XCoordinate + 64),
                               Bytes(pub.YCoordinate + 32, pub.YCoordinate + 64)}));
}

}  // namespace skftest

#endif
