// Key objects through the exports, for the suites on the virtual token and
// the signing benchmark: an attribute's value read back, and a session RSA
// private key made of an OpenSSL key's eight values.
#ifndef P11_KEY_OBJECT_TEST_UTIL_H
#define P11_KEY_OBJECT_TEST_UTIL_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "P11Types.h"

namespace p11test {

using KeyBytes = std::vector<CK_BYTE>;

// The value of one attribute of an object; empty when it cannot be read.
inline KeyBytes AttrValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (C_GetAttributeValue(h, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return KeyBytes();
  KeyBytes v(a.ulValueLen);
  a.pValue = v.data();
  if (C_GetAttributeValue(h, object, &a, 1) != CKR_OK) return KeyBytes();
  return v;
}

// An extractable session RSA private key with the modulus, exponents, primes
// and coefficient of the OpenSSL key; C_CreateObject's result.
inline CK_RV CreateRsaPrivateKey(CK_SESSION_HANDLE h, EVP_PKEY* key, CK_OBJECT_HANDLE* object) {
  static const char* const kNames[] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT,
                                             CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                             CKA_PRIME_2,    CKA_EXPONENT_1,
                                             CKA_EXPONENT_2, CKA_COEFFICIENT};
  std::vector<KeyBytes> parts;
  for (const char* name : kNames) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return CKR_GENERAL_ERROR;
    KeyBytes v(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, v.data());
    BN_clear_free(bn);
    parts.push_back(v);
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &type, sizeof type},
                                 {CKA_EXTRACTABLE, &yes, 1}};
  for (size_t i = 0; i < parts.size(); ++i)
    t.push_back({kTypes[i], parts[i].data(), parts[i].size()});
  return C_CreateObject(h, t.data(), t.size(), object);
}

}  // namespace p11test

#endif
