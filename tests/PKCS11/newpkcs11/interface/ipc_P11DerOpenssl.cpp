// RSA private keys between our DER and the openssl command line: keys made
// by openssl genpkey, their eight parts taken with OpenSSL; our PKCS#8 is
// read by openssl pkey, openssl pkcs8's is decoded back to the same parts,
// and a DSA PrivateKeyInfo is refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11Der.h"
#include "P11TmplTestUtil.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
const char* const kOpenssl = "/usr/bin/openssl";

// Index i in this table and in kParams must name the same RSA part, because the test pairs
// kTypes[i] with parts[i], which PartsOf fills in kParams order. Reordering one table alone would
// store a value under the wrong attribute.
const CK_ATTRIBUTE_TYPE kTypes[P11_RSA_PARTS] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT,
                                                 CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                 CKA_PRIME_2, CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2, CKA_COEFFICIENT};
const char* const kParams[P11_RSA_PARTS] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// A nonzero exit is recorded but does not stop the test, since a fatal assertion cannot be used in
// a function that returns a value. Callers must check the output themselves. argv needs at least
// two entries, as argv[1] labels the failure.
std::string RunOpenssl(const std::vector<std::string>& argv) {
  int status = -1;
  std::string out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << argv[1];
  return out;
}

// The eight parts of a PEM key as OpenSSL gives them (unsigned, shortest).
std::vector<Bytes> PartsOf(const std::string& pemPath) {
  // Any failure yields fewer than eight entries instead of an error, so the caller has to check
  // the size before indexing.
  std::vector<Bytes> parts;
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (f == nullptr) return parts;
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (pkey == nullptr) return parts;
  for (const char* name : kParams) {
    // Starting from null makes OpenSSL allocate the number, which this loop then owns and frees.
    BIGNUM* bn = nullptr;
    // Leaving the loop, not the function, still reaches EVP_PKEY_free.
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) break;
    // BN_num_bytes counts no leading zeros: an exponent of 65537 becomes the three bytes 01 00 01.
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    parts.push_back(b);
  }
  EVP_PKEY_free(pkey);
  return parts;
}

class P11DerOpenssl : public ::testing::TestWithParam<int> {};

TEST_P(P11DerOpenssl, KeysMadeByOpensslGoBothWays) {
  kvtest::TempDir dir("kvp11der");
  ASSERT_TRUE(dir.ok());
  const std::string pem = dir.Path("key.pem");
  RunOpenssl({kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt",
       "rsa_keygen_bits:" + std::to_string(GetParam()), "-out", pem});
  std::vector<Bytes> parts = PartsOf(pem);
  ASSERT_EQ(parts.size(), P11_RSA_PARTS);

  // Ours, through the wrapping key value of a key object.
  p11test::Array a;
  a.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) a.Bytes(kTypes[i], parts[i]);
  auto key = p11test::TmplOf(a);
  CK_BYTE* der = nullptr;
  CK_ULONG derLen = 0;
  ASSERT_EQ(P11KeyValueExport(key.get(), &der, &derLen), CKR_OK);
  // Copied first, because the exported buffer is gone after P11DerFree.
  Bytes ours(der, der + derLen);
  P11DerFree(der, derLen);
  dir.Write("ours.der", ours);

  // openssl reads ours as the same key.
  const std::string theirs = RunOpenssl({kOpenssl, "pkey", "-in", pem, "-text", "-noout"});
  const std::string read = RunOpenssl({kOpenssl, "pkey", "-inform", "DER", "-in", dir.Path("ours.der"),
                                "-text", "-noout"});
  // Two failed runs could give equal empty texts, so the expected fields are looked for before the
  // comparison.
  ASSERT_NE(theirs.find("modulus:"), std::string::npos);
  ASSERT_NE(theirs.find("privateExponent:"), std::string::npos);
  EXPECT_EQ(read, theirs);

  // openssl pkcs8's DER decodes to the same eight parts, and is what we write.
  RunOpenssl({kOpenssl, "pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out",
       dir.Path("ref.der")});
  Bytes ref = dir.Read("ref.der");
  // Byte equality is a fair demand because DER allows just one encoding of the same values.
  EXPECT_EQ(ours, ref);
  auto imported = p11test::NewTmpl();
  ASSERT_EQ(P11KeyValueImport(imported.get(), CKO_PRIVATE_KEY, CKK_RSA, ref.data(), ref.size(),
                              CK_FALSE),
            CKR_OK);
  // A DER INTEGER takes a leading 00 when its top bit is set, so a 2048-bit modulus fills 257
  // content bytes there but 256 in parts. The import must drop that byte to match.
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    EXPECT_EQ(p11test::ValueOf(imported.get(), kTypes[i]), parts[i]) << i;
  }
}

// The modulus content of 129, 257 and 513 bytes needs a one-byte length after 81 for the first
// size and a two-byte length after 82 for the others.
INSTANTIATE_TEST_SUITE_P(Sizes, P11DerOpenssl, ::testing::Values(1024, 2048, 4096));

TEST(P11DerOpensslDsa, DsaPrivateKeyInfoIsRefused) {
  kvtest::TempDir dir("kvp11dsa");
  ASSERT_TRUE(dir.ok());
  RunOpenssl({kOpenssl, "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
       "-out", dir.Path("params.pem")});
  RunOpenssl({kOpenssl, "genpkey", "-paramfile", dir.Path("params.pem"), "-out", dir.Path("dsa.pem")});
  RunOpenssl({kOpenssl, "pkcs8", "-topk8", "-nocrypt", "-in", dir.Path("dsa.pem"), "-outform", "DER",
       "-out", dir.Path("dsa.der")});
  Bytes der = dir.Read("dsa.der");
  // Without this, empty input could be refused and pass for a refusal of DSA.
  ASSERT_FALSE(der.empty());
  // Left uninitialised, so the null checks below expect the decoder to clear every slot even when
  // it fails.
  P11Attribute* parts[P11_RSA_PARTS];
  EXPECT_EQ(P11DerDecodeRsaPrivateKey(der.data(), der.size(), parts), CKR_FUNCTION_FAILED);
  for (P11Attribute* p : parts) EXPECT_EQ(p, nullptr);
  auto t = p11test::NewTmpl();
  EXPECT_EQ(P11KeyValueImport(t.get(), CKO_PRIVATE_KEY, CKK_RSA, der.data(), der.size(), CK_FALSE),
            CKR_FUNCTION_FAILED);
  // A refused import must leave no attribute behind on the template.
  EXPECT_EQ(t->head, nullptr);
}

}  // namespace
