// Helpers of the session-key suites: OpenSSL's SM4, and the GM/T 0016 blobs
// of the symmetric functions as OpenSSL takes and gives them.
#ifndef SKF_SYMM_TEST_UTIL_H
#define SKF_SYMM_TEST_UTIL_H

#include "SkfTestBlobs.h"

namespace skftest {

// OpenSSL's SM4 in ECB or CBC.
inline Bytes Sm4(bool cbc, bool encrypt, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in) {
  return CipherCrypt(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), encrypt, pad, key, cbc ? iv : Bytes(),
                     in);
}

inline Bytes Pattern(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 13);
  return b;
}

// The GM/T 0009 DER ciphertext of an ECC cipher blob, for OpenSSL.
inline Bytes DerOf(const Bytes& blob) {
  if (blob.size() < SKF_ECC_CIPHER_HEADER) return {};
  Bytes raw(blob.begin() + 32, blob.begin() + 64);
  raw.insert(raw.end(), blob.begin() + 96, blob.begin() + 160);
  raw.insert(raw.end(), blob.begin() + 164, blob.end());
  return kvtest::Sm2RawToDer(raw);
}
// The blob of an OpenSSL SM2 encryption.
inline Bytes Sm2Wrap(EVP_PKEY* key, const Bytes& plain) {
  return skftest::CipherBlob(kvtest::Sm2DerToRaw(kvtest::EvpSm2Crypt(key, true, plain)));
}
// An RSAPUBLICKEYBLOB: the first fields of the private blob.
inline Bytes RsaPub(const EVP_PKEY* key) {
  const Bytes whole = skftest::Exact(skftest::RsaPrivateBlob(key));
  return Bytes(whole.begin(), whole.begin() + SKF_RSA_PUB_BLOB_SIZE);
}

}  // namespace skftest

#endif
