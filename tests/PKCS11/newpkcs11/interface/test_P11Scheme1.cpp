// The token object store on a token of device kind 1 (object-handle scheme
// 1), reached through a scripted slot function list: container object
// handles made of the container key's id and the class byte, and the import
// of an OpenSSL private key under a temporary pair of the token, opened again
// with OpenSSL (the session key under the temporary pair, the key's DER under
// the session key).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "P11Blob.h"
#include "P11Cnt.h"
#include "P11Store.h"
#include "P11Types.h"
#include "P11Scheme1Script.h"
#include "RsaTestUtil.h"

namespace {

using kvtest::Bytes;
using p11test::kApp;
using p11test::kCnt;
using p11test::kPrivId;
using p11test::kSlot;
using p11test::P11Scheme1;
using p11test::S;

using p11test::Add;

Bytes PrivateKeyBlob(EVP_PKEY* key) {
  const size_t n = kvtest::ModulusBytes(key), half = n / 2;
  Bytes blob = p11test::RsaPrivateKeyHead();
  Add(&blob, CKA_MODULUS, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, n));
  Add(&blob, CKA_PUBLIC_EXPONENT, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 3));
  Add(&blob, CKA_PRIVATE_EXPONENT, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, n));
  Add(&blob, CKA_PRIME_1, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half));
  Add(&blob, CKA_PRIME_2, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half));
  Add(&blob, CKA_EXPONENT_1, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
  Add(&blob, CKA_EXPONENT_2, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
  Add(&blob, CKA_COEFFICIENT, kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
  return blob;
}

// Three-key 3DES in ECB with PKCS#7 padding, by OpenSSL.
Bytes DecryptDes3(const Bytes& key, const Bytes& cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(cipher.size() + 8);
  int n = 0, tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) ==
          1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

TEST_F(P11Scheme1, ContainerObjectHandlesCarryTheKeyIdAndTheClassByte) {
  u32 scheme = 0;
  ASSERT_EQ(P11TokenScheme(kSlot, &scheme), 0u);
  EXPECT_EQ(scheme, P11_SCHEME_1);
  u32 handle = 0;
  ASSERT_EQ(P11CntObjectHandle(scheme, kCnt, 2, P11_CLASS_CERTIFICATE, &handle), 0u);
  EXPECT_EQ(handle, 0x01000123u);
  ASSERT_EQ(P11CntObjectHandle(scheme, kCnt, 2, P11_CLASS_PUBLIC_KEY, &handle), 0u);
  EXPECT_EQ(handle, 0x02000121u);
  ASSERT_EQ(P11CntObjectHandle(scheme, kCnt, 2, P11_CLASS_PRIVATE_KEY, &handle), 0u);
  EXPECT_EQ(handle, 0x03000122u);
  u32 klass = 0;
  ASSERT_EQ(P11ObjectKind(kSlot, scheme, handle, &klass), 0u);
  EXPECT_EQ(klass, P11_CLASS_PRIVATE_KEY);
  // The container of a handle is asked for by the key's id, through the slot.
  u32 app = 0, cnt = 0, keySpec = 0;
  ASSERT_EQ(P11ObjectContainer(kSlot, scheme, handle, &app, &cnt, &keySpec, &klass), 0u);
  EXPECT_EQ(S().cntObject, kPrivId);
  EXPECT_EQ(app, kSlot);
  EXPECT_EQ(cnt, kCnt);
  EXPECT_EQ(keySpec, 2u);
}

TEST_F(P11Scheme1, PrivateKeyTravelsUnderATemporaryPairAfterThePinDialog) {
  EVP_PKEY* key = kvtest::GenRsa(1024);
  ASSERT_NE(key, nullptr);
  const Bytes blob = PrivateKeyBlob(key);
  ASSERT_EQ(P11ImportPrivateKey(kSlot, kApp, kCnt, 2, blob.data(), static_cast<u32>(blob.size()),
                                0),
            0u);
  EXPECT_EQ(S().calls, (std::vector<std::string>{"temp", "pin", "import"}));
  EXPECT_EQ(S().tempAlgorithm, static_cast<u32>(KV_ASYM_RSA));
  EXPECT_EQ(S().tempBits, 1024u);
  EXPECT_EQ(S().unwrapKeySpec, 0u) << "the temporary pair, not a key spec";
  EXPECT_EQ(S().selector, 1u) << "three-key 3DES";
  EXPECT_EQ(S().keyKind, static_cast<u32>(SLOT_ENV_KEY_RSA1024));

  // OpenSSL opens the envelope: the session key under the temporary pair,
  // then the key's DER under the session key.
  const Bytes session = kvtest::Evp(S().temp.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                    S().wrapped);
  ASSERT_EQ(session.size(), 24u);
  const Bytes der = DecryptDes3(session, S().encrypted);
  ASSERT_FALSE(der.empty());
  const unsigned char* p = der.data();
  kvtest::PkeyPtr back(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key), 1);
  EXPECT_EQ(kvtest::KeyNumber(back.get(), OSSL_PKEY_PARAM_RSA_D, 128),
            kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, 128));

  // The attribute file of the private key: kind 3 under the key's id,
  // without the private parts.
  EXPECT_EQ(S().createdKind, 3u);
  EXPECT_EQ(S().createdId, kPrivId);
  std::vector<P11BlobRecord> records;
  ASSERT_EQ(P11BlobParse(S().written.data(), static_cast<u32>(S().written.size()), &records), 0u);
  for (const P11BlobRecord& r : records) {
    EXPECT_FALSE(r.type >= CKA_PRIVATE_EXPONENT && r.type <= CKA_COEFFICIENT) << r.type;
  }
  EXPECT_FALSE(records.empty());
}

}  // namespace
