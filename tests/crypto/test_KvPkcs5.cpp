// Password-based derivations against RFC 6070, `openssl kdf` (PBKDF2 and
// PKCS12KDF) and OpenSSL's EVP_BytesToKey (PBKDF1), and the PBE schemes on
// hand-made AlgorithmIdentifiers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvHash.h"
#include "KvOpensslFiles.h"
#include "KvPkcs12.h"

using kvtest::Bytes;
using kvtest::HexBytes;

namespace {


std::string HexText(const Bytes& b) {
  std::string out;
  char two[3];
  for (u8 c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// `openssl kdf` prints the key as colon-separated upper-case hex.
Bytes OpensslKdf(const std::vector<std::string>& options, const char* name, u32 len) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "kdf", "-keylen", std::to_string(len)};
  for (const std::string& o : options) argv.insert(argv.end(), {"-kdfopt", o});
  argv.push_back(name);
  int status = -1;
  const std::string out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << name;
  return HexBytes(out.substr(0, out.find('\n')));
}

Bytes Pbkdf2(u32 hash, const std::string& pass, const std::string& salt, u32 iterations, u32 len) {
  Bytes out(len);
  EXPECT_EQ(KvPbkdf2(hash, reinterpret_cast<const u8*>(pass.data()), static_cast<u32>(pass.size()),
                     reinterpret_cast<const u8*>(salt.data()), static_cast<u32>(salt.size()),
                     iterations, out.data(), len),
            KV_OK);
  return out;
}

// RFC 6070 section 2 (PBKDF2 HMAC-SHA1); the 16777216-iteration case is left out.
TEST(KvPbkdf2, Rfc6070) {
  struct Case {
    std::string pass, salt;
    u32 iterations;
    const char* dk;
  };
  const Case cases[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    const Bytes expected = HexBytes(c.dk);
    EXPECT_EQ(Pbkdf2(KV_HASH_SHA1, c.pass, c.salt, c.iterations, static_cast<u32>(expected.size())),
              expected)
        << c.pass << " " << c.iterations;
  }
}

// Lengths of one, part of one and several PRF blocks, against `openssl kdf`.
TEST(KvPbkdf2, OpensslKdf) {
  struct Case {
    u32 hash;
    const char* digest;
    u32 len;
  };
  const Case cases[] = {{KV_HASH_SHA1, "SHA1", 24},     {KV_HASH_SHA1, "SHA1", 32},
                        {KV_HASH_SHA256, "SHA256", 32}, {KV_HASH_SHA256, "SHA256", 80},
                        {KV_HASH_SHA384, "SHA384", 48}, {KV_HASH_SHA512, "SHA512", 100},
                        {KV_HASH_MD5, "MD5", 24}};
  for (const Case& c : cases) {
    const Bytes expected = OpensslKdf({std::string("digest:") + c.digest, "pass:s3cret pw",
                                       "salt:NaCl-salt", "iter:1000"},
                                      "PBKDF2", c.len);
    EXPECT_EQ(Pbkdf2(c.hash, "s3cret pw", "NaCl-salt", 1000, c.len), expected) << c.digest << c.len;
  }
}

// RFC 7292 B.2 against OpenSSL's PKCS12KDF, which takes the password already
// in its BMPString form.
TEST(KvPkcs12Kdf, OpensslKdf) {
  struct Case {
    u32 hash;
    const char* digest;
    u8 id;
    u32 iterations, len;
  };
  const Case cases[] = {{KV_HASH_SHA1, "SHA1", 1, 2048, 24},   {KV_HASH_SHA1, "SHA1", 2, 2048, 8},
                        {KV_HASH_SHA1, "SHA1", 3, 1, 20},      {KV_HASH_SHA256, "SHA256", 1, 3, 32},
                        {KV_HASH_SHA256, "SHA256", 3, 2048, 32}, {KV_HASH_SHA512, "SHA512", 1, 5, 100},
                        {KV_HASH_SHA1, "SHA1", 1, 2, 61}};
  const std::string pass = "smeg";
  const Bytes salt = HexBytes("0A58CF64530D823F");
  Bytes bmp;
  for (char c : pass) bmp.insert(bmp.end(), {0, static_cast<u8>(c)});
  bmp.insert(bmp.end(), {0, 0});
  for (const Case& c : cases) {
    const Bytes expected = OpensslKdf({std::string("digest:") + c.digest, "hexpass:" + HexText(bmp),
                                       "hexsalt:" + HexText(salt), "iter:" + std::to_string(c.iterations),
                                       "id:" + std::to_string(c.id)},
                                      "PKCS12KDF", c.len);
    Bytes out(c.len);
    ASSERT_EQ(kvcrypto_PKCS12_gen_key(pass.c_str(), -1, salt.data(), static_cast<u32>(salt.size()), c.id,
                                      c.iterations, c.hash, out.data(), c.len),
              KV_OK);
    EXPECT_EQ(out, expected) << c.digest << " id " << int(c.id) << " len " << c.len;
  }
}

TEST(KvPkcs12Kdf, EmptyPasswordForms) {
  const Bytes salt = HexBytes("0102030405060708");
  auto derive = [&](const char* pass, s32 len) {
    Bytes out(24);
    EXPECT_EQ(kvcrypto_PKCS12_gen_key(pass, len, salt.data(), 8, 1, 10, KV_HASH_SHA1, out.data(), 24),
              KV_OK);
    return out;
  };
  const Bytes none = derive(nullptr, 0);
  EXPECT_EQ(derive("abc", 0), none);
  EXPECT_EQ(derive("", -1), none);
  EXPECT_EQ(derive("", -2), none);
  // No password bytes at all is OpenSSL's PKCS12KDF with an empty password.
  EXPECT_EQ(none, OpensslKdf({"digest:SHA1", "hexpass:", "hexsalt:0102030405060708", "iter:10", "id:1"},
                             "PKCS12KDF", 24));
  // The first 20 bytes do not depend on how many follow.
  Bytes twenty(20);
  ASSERT_EQ(kvcrypto_PKCS12_gen_key(nullptr, 0, salt.data(), 8, 1, 10, KV_HASH_SHA1, twenty.data(), 20),
            KV_OK);
  EXPECT_TRUE(std::equal(twenty.begin(), twenty.end(), none.begin()));
}

TEST(KvPkcs12Kdf, RefusesDigestsWithoutBlocks) {
  u8 out[16];
  const u8 salt[1] = {1};
  EXPECT_NE(kvcrypto_PKCS12_gen_key("a", -1, salt, 1, 1, 1, KV_HASH_RAW_DATA, out, 16), KV_OK);
  EXPECT_NE(kvcrypto_PKCS12_gen_key("a", -1, salt, 1, 1, 1, 0x12345678u, out, 16), KV_OK);
}

// PBKDF1 with an output no longer than the digest is EVP_BytesToKey's first block.
TEST(KvPbkdf1, MatchesEvpBytesToKey) {
  const Bytes salt = HexBytes("78 57 8E 5A 5D 63 CB 06");
  const std::string pass = "password";
  for (auto [hash, md] : {std::pair<u32, const EVP_MD*>{KV_HASH_MD5, EVP_md5()}, {KV_HASH_SHA1, EVP_sha1()}}) {
    for (u32 iterations : {1u, 1000u}) {
      u8 key[8], iv[8];
      ASSERT_EQ(EVP_BytesToKey(EVP_des_cbc(), md, salt.data(), reinterpret_cast<const u8*>(pass.data()),
                               static_cast<int>(pass.size()), static_cast<int>(iterations), key, iv),
                8);
      u8 dk[16];
      ASSERT_EQ(KvPbkdf1(hash, reinterpret_cast<const u8*>(pass.data()), static_cast<u32>(pass.size()),
                         salt.data(), 8, iterations, dk, 16),
                KV_OK);
      EXPECT_EQ(0, std::memcmp(dk, key, 8));
      EXPECT_EQ(0, std::memcmp(dk + 8, iv, 8));
    }
  }
  u8 tooLong[17];
  EXPECT_EQ(KvPbkdf1(KV_HASH_MD5, reinterpret_cast<const u8*>("p"), 1, salt.data(), 8, 1, tooLong, 17),
            KV_ERR_BAD_LENGTH);
}

// PBES2 AlgorithmIdentifier: PBKDF2 with salt "saltsalt", 2048 iterations,
// an optional keyLength and an optional prf, then the cipher and its IV.
Bytes Pbes2AlgId(const std::string& keyLength, const std::string& prf, const std::string& cipher,
                 const std::string& count = "02 02 08 00") {
  const std::string kdfParams = "04 08 73 61 6C 74 73 61 6C 74 " + count + keyLength + prf;
  const Bytes params = HexBytes(kdfParams);
  Bytes kdf = HexBytes("06 09 2A 86 48 86 F7 0D 01 05 0C 30");
  kdf.push_back(static_cast<u8>(params.size()));
  kdf.insert(kdf.end(), params.begin(), params.end());
  const Bytes scheme = HexBytes(cipher);
  Bytes pbes2Params = {0x30, static_cast<u8>(kdf.size())};
  pbes2Params.insert(pbes2Params.end(), kdf.begin(), kdf.end());
  pbes2Params.insert(pbes2Params.end(), scheme.begin(), scheme.end());
  Bytes body = HexBytes("06 09 2A 86 48 86 F7 0D 01 05 0D 30");
  body.push_back(static_cast<u8>(pbes2Params.size()));
  body.insert(body.end(), pbes2Params.begin(), pbes2Params.end());
  Bytes out = {0x30, static_cast<u8>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

constexpr char kHmacSha256[] = " 30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00";
constexpr char kHmacSha1[] = " 30 0C 06 08 2A 86 48 86 F7 0D 02 07 05 00";
constexpr char kIv16[] = " 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
// aes-256-cbc, aes-128-cbc, des-ede3-cbc with their IVs.
const std::string kAes256 = std::string("30 1D 06 09 60 86 48 01 65 03 04 01 2A") + kIv16;
const std::string kAes128 = std::string("30 1D 06 09 60 86 48 01 65 03 04 01 02") + kIv16;
const std::string kDes3 = "30 14 06 08 2A 86 48 86 F7 0D 03 07 04 08 01 02 03 04 05 06 07 08";

u32 Pbes2(const Bytes& der, u32* symm, Bytes& key, Bytes& iv) {
  BlkBerTreeTag* tree = nullptr;
  u32 rv = KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &tree);
  if (rv != KV_OK) return rv;
  u32 mode = 0;
  key.assign(KV_PBE_MAX_KEY, 0);
  iv.assign(KV_PBE_MAX_KEY, 0);
  u32 keyLen = KV_PBE_MAX_KEY, ivLen = KV_PBE_MAX_KEY;
  rv = KvPKCS5_v2_PBE_keyivgen(tree, "pw", symm, &mode, key.data(), &keyLen, iv.data(), &ivLen);
  KvBerTreeFree(tree);
  key.resize(rv == KV_OK ? keyLen : 0);
  iv.resize(rv == KV_OK ? ivLen : 0);
  return rv;
}

TEST(KvPbes2, DerivesTheCiphersWholeKey) {
  struct Case {
    std::string keyLength, prf, cipher;
    u32 rv, symm;
    const char* digest;
    u32 keyLen;
  };
  const Case cases[] = {
      {"", kHmacSha256, kAes256, KV_OK, KV_SYMM_AES256, "SHA256", 32},
      {" 02 01 20", kHmacSha256, kAes256, KV_OK, KV_SYMM_AES256, "SHA256", 32},
      {" 02 01 10", kHmacSha256, kAes256, KV_ERR_FAILED, 0, nullptr, 0},
      {" 02 01 10", kHmacSha256, kAes128, KV_OK, KV_SYMM_AES128, "SHA256", 16},
      {"", kHmacSha256, kAes128, KV_OK, KV_SYMM_AES128, "SHA256", 16},
      // 3DES with SHA-1 needs 24 bytes: two PRF blocks.
      {"", kHmacSha1, kDes3, KV_OK, KV_SYMM_3DES_3KEY, "SHA1", 24},
      {" 02 01 18", kHmacSha1, kAes256, KV_ERR_FAILED, 0, nullptr, 0},
      {"", kHmacSha1, kAes256, KV_OK, KV_SYMM_AES256, "SHA1", 32},
      // The prf is required; HMAC-SHA224 is not among the PRFs.
      {"", "", kAes256, KV_ERR_FAILED, 0, nullptr, 0},
      {"", " 30 0C 06 08 2A 86 48 86 F7 0D 02 08 05 00", kAes256, KV_ERR_FAILED, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    u32 symm = 0;
    Bytes key, iv;
    ASSERT_EQ(Pbes2(Pbes2AlgId(c.keyLength, c.prf, c.cipher), &symm, key, iv), c.rv) << c.keyLength << c.cipher;
    if (c.rv != KV_OK) continue;
    EXPECT_EQ(symm, c.symm);
    EXPECT_EQ(key, OpensslKdf({std::string("digest:") + c.digest, "pass:pw", "salt:saltsalt", "iter:2048"},
                              "PBKDF2", c.keyLen));
    EXPECT_EQ(iv.size(), c.symm == KV_SYMM_3DES_3KEY ? 8u : 16u);
  }
}

// The keyLength field is a count as well: negative or beyond four octets it
// is refused like an oversized iteration count, not compared with the cipher.
TEST(KvPbes2, NegativeOrOversizedKeyLengthIsRefused) {
  for (const char* keyLength : {" 02 01 E0", " 02 02 80 20", " 02 01 FF", " 02 05 01 00 00 00 20"}) {
    u32 symm = 0;
    Bytes key, iv;
    EXPECT_EQ(Pbes2(Pbes2AlgId(keyLength, kHmacSha256, kAes256), &symm, key, iv), KV_ERR_NOT_SUPPORTED)
        << keyLength;
  }
}

TEST(KvPbes2, RefusesOtherSchemesAndNullArguments) {
  // A PKCS#12 PBE identifier is not PBES2.
  const Bytes pbe = HexBytes("30 1C 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 30 0E 04 08 01 02 03 04 05 06 07 08 02 02 08 00");
  BlkBerTreeTag* tree = nullptr;
  ASSERT_EQ(KvBerTreeDeflat(pbe.data(), static_cast<u32>(pbe.size()), &tree), KV_OK);
  u32 symm = 0, mode = 0, keyLen = 0, ivLen = 0;
  EXPECT_EQ(KvPKCS5_v2_PBE_keyivgen(tree, "pw", &symm, &mode, nullptr, &keyLen, nullptr, &ivLen),
            KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvPKCS5_v2_PBE_keyivgen(tree, "pw", nullptr, &mode, nullptr, &keyLen, nullptr, &ivLen),
            KV_ERR_BAD_ARGUMENT);
  // The same identifier through the PKCS#12 scheme: 3DES, 24-byte key, 8-byte IV;
  // a short key buffer answers the required length.
  u8 key[10];
  keyLen = sizeof key;
  ivLen = 8;
  u8 iv[8];
  EXPECT_EQ(KvPKCS12_PBE_keyivgen(tree, "pw", &symm, &mode, key, &keyLen, iv, &ivLen),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(keyLen, 24u);
  // A short IV buffer: both lengths come back and the key buffer, big
  // enough itself, receives nothing.
  u8 wholeKey[24];
  std::memset(wholeKey, 0xEE, sizeof wholeKey);
  keyLen = sizeof wholeKey;
  ivLen = 4;
  EXPECT_EQ(KvPKCS12_PBE_keyivgen(tree, "pw", &symm, &mode, wholeKey, &keyLen, iv, &ivLen),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(keyLen, 24u);
  EXPECT_EQ(ivLen, 8u);
  EXPECT_EQ(Bytes(wholeKey, wholeKey + sizeof wholeKey), Bytes(sizeof wholeKey, 0xEE));
  EXPECT_EQ(KvPKCS12_PBE_keyivgen(tree, "pw", &symm, &mode, nullptr, &keyLen, nullptr, &ivLen), KV_OK);
  EXPECT_EQ(symm, KV_SYMM_3DES_3KEY);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(ivLen, 8u);
  KvBerTreeFree(tree);
}

// Iteration counts come from the file: a hostile one must not hold the
// caller for hours. Counts above the bound are refused before any hashing,
// and so are negative INTEGERs, whose octets would read as a count.
TEST(KvPbeIterations, CountsAboveTheBoundOrNegativeAreRefused) {
  const char* const counts[] = {
      "02 04 7F FF FF FF",     // 2^31 - 1
      "02 04 00 98 96 81",     // one above the bound
      "02 04 FF FF FF FF",     // -1, not 2^32 - 1
      "02 05 01 00 00 00 00",  // beyond four octets
      "02 02 81 00",           // -32512, not 33024
      "02 01 FF",              // -1
      "02 01 80",              // -128
      "02 03 80 08 00",        // -8386560, not 2048 with a stray top bit
  };
  for (const char* count : counts) {
    u32 symm = 0;
    Bytes key, iv;
    EXPECT_EQ(Pbes2(Pbes2AlgId("", kHmacSha256, kAes256, count), &symm, key, iv), KV_ERR_NOT_SUPPORTED)
        << count;
    // PKCS#12 PBE (pbeWithSHAAnd3-KeyTripleDES-CBC) and PBES1
    // (pbeWithMD5AndDES-CBC) with the same count.
    for (const char* oid : {"06 0A 2A 86 48 86 F7 0D 01 0C 01 03", "06 09 2A 86 48 86 F7 0D 01 05 03"}) {
      const Bytes id = HexBytes(oid), salt = HexBytes("04 08 01 02 03 04 05 06 07 08"), n = HexBytes(count);
      Bytes params = {0x30, static_cast<u8>(salt.size() + n.size())};
      params.insert(params.end(), salt.begin(), salt.end());
      params.insert(params.end(), n.begin(), n.end());
      Bytes der = {0x30, static_cast<u8>(id.size() + params.size())};
      der.insert(der.end(), id.begin(), id.end());
      der.insert(der.end(), params.begin(), params.end());
      BlkBerTreeTag* tree = nullptr;
      ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &tree), KV_OK);
      u32 mode = 0, keyLen = 0, ivLen = 0;
      EXPECT_EQ(KvPKCS12_PBE_keyivgen(tree, "pw", &symm, &mode, nullptr, &keyLen, nullptr, &ivLen),
                KV_ERR_NOT_SUPPORTED)
          << oid << " " << count;
      KvBerTreeFree(tree);
    }
  }
}

}  // namespace
