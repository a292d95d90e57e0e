// PFX files and PKCS#8 keys written by the openssl command line, read here
// and compared with the key numbers OpenSSL itself reads from the PEM files.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvDer.h"
#include "KvOpensslFiles.h"
#include "KvPkcs12.h"

using kvtest::Bytes;
using kvtest::OpensslDir;

namespace {

class Pkcs12Files : public kvtest::OpensslMaterial {
 protected:
  static void SetUpTestSuite() {
    OpensslMaterial::SetUpTestSuite();
    ASSERT_TRUE(made_);
    int st = 0;
    for (const char* k : kKinds) {
      const std::string n = k;
      dir_->Run({"x509", "-inform", "DER", "-in", "@" + n + ".crt", "-out", "@" + n + ".cpem"}, &st);
      ASSERT_EQ(st, 0);
    }
  }
  // Exports key and certificate of one kind with the extra arguments.
  static std::string Export(const std::string& kind, const std::string& pass,
                            const std::vector<std::string>& extra, const std::string& file) {
    std::vector<std::string> args = {"pkcs12", "-export", "-inkey", "@" + kind + ".pem", "-in",
                                     "@" + kind + ".cpem", "-passout", "pass:" + pass, "-out", "@" + file};
    args.insert(args.end(), extra.begin(), extra.end());
    int st = -1;
    dir_->Run(args, &st);
    EXPECT_EQ(st, 0) << kind;
    return dir_->Path(file);
  }

  // The key record must hold the numbers OpenSSL reads from the PEM file.
  static void ExpectSameKey(const std::string& kind, const BlkAsymKeyTag& key) {
    FILE* f = std::fopen(dir_->Path(kind + ".pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(pkey, nullptr);
    if (kind == "rsa") {
      EXPECT_EQ(key.u4AlgId, KV_ASYM_RSA);
      ExpectBn(pkey, OSSL_PKEY_PARAM_RSA_N, key.key.rsa.n, key.u4KeyLen);
      ExpectBn(pkey, OSSL_PKEY_PARAM_RSA_D, key.key.rsa.d, key.u4KeyLen);
    } else {
      const bool sm2 = kind == "sm2";
      EXPECT_EQ(key.u4AlgId, sm2 ? KV_ASYM_SM2 : 259u);
      EXPECT_EQ(key.u4KeyLen, 32u);
      ExpectBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY, sm2 ? key.key.sm2.d : key.key.ecc.d, 32);
      u8 point[65];
      size_t len = 0;
      ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
      ASSERT_EQ(len, 65u);
      EXPECT_EQ(Bytes(point + 1, point + 33), Bytes(sm2 ? key.key.sm2.x : key.key.ecc.x, (sm2 ? key.key.sm2.x : key.key.ecc.x) + 32));
      EXPECT_EQ(Bytes(point + 33, point + 65), Bytes(sm2 ? key.key.sm2.y : key.key.ecc.y, (sm2 ? key.key.sm2.y : key.key.ecc.y) + 32));
    }
    EVP_PKEY_free(pkey);
  }

  static void ExpectBn(EVP_PKEY* pkey, const char* name, const u8* field, u32 width) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    Bytes expected(width);
    ASSERT_EQ(BN_bn2binpad(bn, expected.data(), static_cast<int>(width)), static_cast<int>(width));
    BN_clear_free(bn);
    EXPECT_EQ(Bytes(field, field + width), expected) << name;
  }

};

u32 ReadPfx(const std::string& path, const char* pass, BlkAsymKeyTag& key, Bytes& cert) {
  key = BlkAsymKeyTag{};
  u32 len = 0;
  u32 rv = KvPfxParse(path.c_str(), pass, &key, nullptr, &len);
  if (rv != KV_OK) return rv;
  cert.assign(len, 0);
  rv = KvPfxParse(path.c_str(), pass, &key, cert.data(), &len);
  cert.resize(len);
  return rv;
}

TEST_F(Pkcs12Files, DefaultAndLegacyFilesYieldKeyAndCertificate) {
  struct Form {
    const char* name;
    std::vector<std::string> extra;
    const char* pass;
  };
  const Form forms[] = {
      {"default", {}, "pw"},
      {"legacy", {"-legacy"}, "pw"},
      {"default-empty", {}, ""},
      {"legacy-empty", {"-legacy"}, ""},
      // A second, unmarked certificate bag without attributes, and the
      // certificate after the key.
      {"with-ca", {"-certfile", "@p256.cpem"}, "pw"},
      {"sha1-mac", {"-legacy", "-macalg", "sha1", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-RC2-40"}, "pw"},
      {"unencrypted-certs", {"-certpbe", "NONE", "-keypbe", "NONE"}, "pw"},
  };
  for (const char* kind : kKinds) {
    for (const Form& f : forms) {
      const std::string path = Export(kind, f.pass, f.extra, std::string(kind) + "-" + f.name + ".pfx");
      BlkAsymKeyTag key;
      Bytes cert;
      ASSERT_EQ(ReadPfx(path, f.pass, key, cert), KV_OK) << kind << " " << f.name;
      EXPECT_EQ(cert, dir_->Read(std::string(kind) + ".crt")) << kind << " " << f.name;
      ExpectSameKey(kind, key);
    }
  }
}

TEST_F(Pkcs12Files, WrongPasswordAndBadCallsFailCleanly) {
  for (const char* extra : {"", "-legacy"}) {
    std::vector<std::string> args;
    if (*extra) args.push_back(extra);
    const std::string path = Export("p256", "right", args, std::string("wrong") + extra + ".pfx");
    BlkAsymKeyTag key;
    Bytes cert;
    EXPECT_EQ(ReadPfx(path, "wrong", key, cert), KV_ERR_FAILED);
    EXPECT_EQ(ReadPfx(path, "", key, cert), KV_ERR_FAILED);
    // A short certificate buffer gets the required length.
    u32 len = 10;
    u8 small[10];
    EXPECT_EQ(KvPfxParse(path.c_str(), "right", &key, small, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, dir_->Read("p256.crt").size());
    // The private key read before the failure does not stay in the record.
    EXPECT_EQ(Bytes(reinterpret_cast<const u8*>(&key), reinterpret_cast<const u8*>(&key + 1)),
              Bytes(sizeof key, 0));
    EXPECT_EQ(KvPfxParse(path.c_str(), nullptr, &key, nullptr, &len), KV_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvPfxParse(nullptr, "right", &key, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  }
  // A key bag without a localKeyId is not taken: no key and certificate pair.
  const std::string path = Export("rsa", "pw", {"-CSP", "x", "-nocerts"}, "nocert.pfx");
  BlkAsymKeyTag key;
  Bytes cert;
  EXPECT_EQ(ReadPfx(path, "pw", key, cert), KV_ERR_FAILED);
  // Truncated files are refused.
  Bytes data = dir_->Read("nocert.pfx");
  for (size_t cut : {size_t{1}, size_t{10}, data.size() / 2, data.size() - 1}) {
    u32 len = 0;
    EXPECT_NE(KvPfxParseData(data.data(), static_cast<u32>(cut), "pw", &key, nullptr, &len), KV_OK);
  }
}

u32 ReadPkcs8(const Bytes& der, const char* pass, BlkAsymKeyTag& key) {
  key = BlkAsymKeyTag{};
  return KvPkcs8DecodePriKey(der.data(), static_cast<u32>(der.size()), pass, &key);
}

TEST_F(Pkcs12Files, Pkcs8PlainAndEncrypted) {
  struct Form {
    const char* name;
    std::vector<std::string> args;
    u32 rv;
  };
  const Form forms[] = {
      {"plain", {"-nocrypt"}, KV_OK},
      {"pbes2-aes256", {"-v2", "aes-256-cbc"}, KV_OK},
      {"pbes2-aes128-sha512", {"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA512"}, KV_OK},
      {"pbes2-des3-sha256", {"-v2", "des3", "-v2prf", "hmacWithSHA256"}, KV_OK},
      {"pkcs12-3des", {"-v1", "PBE-SHA1-3DES"}, KV_OK},
      {"pkcs12-rc2-40", {"-v1", "PBE-SHA1-RC2-40", "-provider", "legacy", "-provider", "default"}, KV_OK},
      // PBES1 derives with PBKDF1.
      {"pbes1-md5-des", {"-v1", "PBE-MD5-DES", "-provider", "legacy", "-provider", "default"}, KV_OK},
      {"pbes1-sha1-des", {"-v1", "PBE-SHA1-DES", "-provider", "legacy", "-provider", "default"}, KV_OK},
      {"pbes1-sha1-rc2", {"-v1", "PBE-SHA1-RC2-64", "-provider", "legacy", "-provider", "default"}, KV_OK},
      // OpenSSL leaves out the prf for HMAC-SHA1; the prf is required here.
      {"pbes2-sha1-default-prf", {"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1"}, KV_ERR_FAILED},
  };
  for (const char* kind : kKinds) {
    for (const Form& f : forms) {
      const std::string file = std::string(kind) + "-" + f.name + ".pk8";
      std::vector<std::string> args = {"pkcs8", "-topk8", "-in", "@" + std::string(kind) + ".pem",
                                       "-passout", "pass:pk8 pass", "-outform", "DER", "-out", "@" + file};
      args.insert(args.end(), f.args.begin(), f.args.end());
      int st = -1;
      dir_->Run(args, &st);
      ASSERT_EQ(st, 0) << f.name;
      BlkAsymKeyTag key;
      ASSERT_EQ(ReadPkcs8(dir_->Read(file), "pk8 pass", key), f.rv) << kind << " " << f.name;
      if (f.rv == KV_OK) ExpectSameKey(kind, key);
      if (std::string(f.name) != "plain" && f.rv == KV_OK) {
        EXPECT_NE(ReadPkcs8(dir_->Read(file), "not it", key), KV_OK) << f.name;
      }
    }
  }
}

TEST_F(Pkcs12Files, ExplicitCurveParameters) {
  int st = -1;
  dir_->Run({"pkey", "-in", "@p256.pem", "-out", "@p256x.pem", "-ec_param_enc", "explicit"}, &st);
  ASSERT_EQ(st, 0);
  dir_->Run({"pkcs8", "-topk8", "-nocrypt", "-in", "@p256x.pem", "-outform", "DER", "-out", "@p256x.p8"}, &st);
  ASSERT_EQ(st, 0);
  Bytes der = dir_->Read("p256x.p8");
  BlkAsymKeyTag key;
  ASSERT_EQ(ReadPkcs8(der, nullptr, key), KV_OK);
  ExpectSameKey("p256", key);
  // The same parameters with another b are no known curve.
  const Bytes b = kvtest::HexBytes("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  auto at = std::search(der.begin(), der.end(), b.begin(), b.end());
  ASSERT_NE(at, der.end());
  at[31] ^= 1;
  EXPECT_EQ(ReadPkcs8(der, nullptr, key), KV_ERR_NOT_SUPPORTED);
}

}  // namespace

namespace {

Bytes Tlv(u8 tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SafeBag { bagId 1.2.840.113549.1.12.10.1.<type>, [0] value, attributes }
Bytes SafeBag(u8 type, const Bytes& value, bool marked) {
  const Bytes oid = kvtest::HexBytes("06 0B 2A 86 48 86 F7 0D 01 0C 0A 01");
  Bytes id = oid;
  id.push_back(type);
  // localKeyId (1.2.840.113549.1.9.21) with one OCTET STRING
  const Bytes attr = Tlv(0x31, Tlv(0x30, Cat({kvtest::HexBytes("06 09 2A 86 48 86 F7 0D 01 09 15"),
                                                Tlv(0x31, Tlv(0x04, {1, 2, 3, 4}))})));
  return Tlv(0x30, Cat({id, Tlv(0xA0, value), marked ? attr : Bytes()}));
}

Bytes CertBagValue(const Bytes& cert) {
  return Tlv(0x30, Cat({kvtest::HexBytes("06 0A 2A 86 48 86 F7 0D 01 09 16 01"), Tlv(0xA0, Tlv(0x04, cert))}));
}

}  // namespace

// Every SafeBag is read, in any order, nested SafeContents included; the
// marked certificate is the one handed out.
TEST_F(Pkcs12Files, EveryBagOfASafeContentsIsRead) {
  const Bytes p256 = dir_->Read("p256.crt"), rsa = dir_->Read("rsa.crt");
  int st = -1;
  dir_->Run({"pkcs8", "-topk8", "-nocrypt", "-in", "@p256.pem", "-outform", "DER", "-out", "@p256.pk8"}, &st);
  ASSERT_EQ(st, 0);
  const Bytes keyBag = SafeBag(1, dir_->Read("p256.pk8"), true);
  const Bytes nested = SafeBag(6, Tlv(0x30, Cat({SafeBag(3, CertBagValue(p256), true)})), false);
  const Bytes contents = Tlv(0x30, Cat({SafeBag(3, CertBagValue(rsa), false), keyBag, nested}));
  BlkBerTreeTag* tree = nullptr;
  ASSERT_EQ(KvBerTreeDeflat(contents.data(), static_cast<u32>(contents.size()), &tree), KV_OK);
  BlkAsymKeyTag key{};
  u8* cert = nullptr;
  u32 certLen = 0, found = 0;
  EXPECT_EQ(kvcrypto_PKCS12_parse_bags(tree, "", &key, &cert, &certLen, &found), KV_OK);
  EXPECT_EQ(found, KV_P12_FOUND_KEY | KV_P12_FOUND_CERT);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Bytes(cert, cert + certLen), p256);
  ExpectSameKey("p256", key);
  KvMemFree(reinterpret_cast<void**>(&cert));
  KvBerTreeFree(tree);

  // An unknown bag type stops the walk.
  Bytes unknown = SafeBag(9, Tlv(0x04, {1}), false);
  const Bytes bad = Tlv(0x30, Cat({keyBag, unknown}));
  ASSERT_EQ(KvBerTreeDeflat(bad.data(), static_cast<u32>(bad.size()), &tree), KV_OK);
  found = 0;
  EXPECT_EQ(kvcrypto_PKCS12_parse_bags(tree, "", &key, &cert, &certLen, &found), KV_ERR_NOT_SUPPORTED);
  KvMemFree(reinterpret_cast<void**>(&cert));
  KvBerTreeFree(tree);
}

// The MAC's iteration count comes from the file: 2^31 - 1 is refused before
// any hashing, and the key record is left clear.
TEST(KvPfxParseData, MacIterationCountIsBounded) {
  // PFX { 3, ContentInfo data { SEQUENCE {} }, MacData { DigestInfo
  //   { sha256, 32 zero bytes }, salt, iterations } }
  const Bytes authSafe = Tlv(0x30, Cat({kvtest::HexBytes("06 09 2A 86 48 86 F7 0D 01 07 01"),
                                        Tlv(0xA0, Tlv(0x04, {0x30, 0x00}))}));
  const Bytes digestInfo = Tlv(0x30, Cat({kvtest::HexBytes("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"),
                                          Tlv(0x04, Bytes(32, 0))}));
  for (const char* count : {"02 04 7F FF FF FF", "02 05 01 00 00 00 00"}) {
    const Bytes macData = Tlv(0x30, Cat({digestInfo, Tlv(0x04, Bytes(8, 7)), kvtest::HexBytes(count)}));
    const Bytes pfx = Tlv(0x30, Cat({kvtest::HexBytes("02 01 03"), authSafe, macData}));
    BlkAsymKeyTag key;
    std::memset(&key, 0xAA, sizeof key);
    u32 len = 0;
    EXPECT_EQ(KvPfxParseData(pfx.data(), static_cast<u32>(pfx.size()), "pw", &key, nullptr, &len),
              KV_ERR_NOT_SUPPORTED)
        << count;
    EXPECT_EQ(Bytes(reinterpret_cast<const u8*>(&key), reinterpret_cast<const u8*>(&key + 1)),
              Bytes(sizeof key, 0));
  }
}

// Explicit parameters longer than any known curve: a 200-byte prime is
// refused before its numbers are written into the curve block.
TEST(KvPkcs8DecodePriKey, OverlongExplicitCurveIsRefused) {
  const size_t l = 200;
  Bytes prime = {0};
  prime.resize(l + 1, 0xFF);
  Bytes base = {4};
  base.resize(2 * l + 1, 0x11);
  Bytes order = {0};
  order.resize(l + 1, 0x22);
  const Bytes field = Tlv(0x30, Cat({kvtest::HexBytes("06 07 2A 86 48 CE 3D 01 01"), Tlv(0x02, prime)}));
  const Bytes curve = Tlv(0x30, Cat({Tlv(0x04, Bytes(l, 0x33)), Tlv(0x04, Bytes(l, 0x44))}));
  const Bytes params = Tlv(0x30, Cat({kvtest::HexBytes("02 01 01"), field, curve, Tlv(0x04, base),
                                      Tlv(0x02, order), kvtest::HexBytes("02 01 01")}));
  const Bytes alg = Tlv(0x30, Cat({kvtest::HexBytes("06 07 2A 86 48 CE 3D 02 01"), params}));
  const Bytes info = Tlv(0x30, Cat({kvtest::HexBytes("02 01 00"), alg,
                                    Tlv(0x04, Tlv(0x30, Cat({kvtest::HexBytes("02 01 01"), Tlv(0x04, Bytes(l, 1))})))}));
  BlkAsymKeyTag key{};
  EXPECT_EQ(KvPkcs8DecodePriKey(info.data(), static_cast<u32>(info.size()), nullptr, &key), KV_ERR_NOT_SUPPORTED);
}

namespace {

// The header of the DER element at pos: header and content lengths.
bool ReadHeader(const Bytes& der, size_t pos, size_t end, size_t* headerLen, size_t* length) {
  if (pos + 2 > end) return false;
  const u8 first = der[pos + 1];
  size_t n = first < 0x80 ? 0 : first & 0x7Fu;
  if (first == 0x80 || n > 4 || pos + 2 + n > end) return false;
  *length = first < 0x80 ? first : 0;
  for (size_t i = 0; i < n; ++i) *length = *length << 8 | der[pos + 2 + i];
  *headerLen = 2 + n;
  return pos + *headerLen + *length <= end;
}

// The elements of der[start, end) with the element at `at` replaced by
// `element`; every element around it, OCTET STRINGs that wrap DER included,
// gets its length written again.
Bytes ReplaceElement(const Bytes& der, size_t start, size_t end, size_t at, const Bytes& element) {
  Bytes out;
  for (size_t pos = start; pos < end;) {
    size_t headerLen = 0, length = 0;
    if (!ReadHeader(der, pos, end, &headerLen, &length)) {
      ADD_FAILURE() << "no DER element at " << pos;
      return {};
    }
    const size_t next = pos + headerLen + length;
    if (pos == at)
      out.insert(out.end(), element.begin(), element.end());
    else if (at > pos && at < next)
      out = Cat({out, Tlv(der[pos], ReplaceElement(der, pos + headerLen, next, at, element))});
    else
      out.insert(out.end(), der.begin() + static_cast<std::ptrdiff_t>(pos), der.begin() + static_cast<std::ptrdiff_t>(next));
    pos = next;
  }
  return out;
}

// 33024 as written by openssl (02 03 00 81 00) and as the negative INTEGER
// -32512 whose octets read as 33024 when the sign is ignored.
const Bytes kCount33024 = kvtest::HexBytes("02 03 00 81 00");
const Bytes kNegative = kvtest::HexBytes("02 02 81 00");

// Replaces each count found in der[from, to) by its negative form.
Bytes NegateCounts(Bytes der, size_t from, size_t to) {
  for (;;) {
    const auto first = der.begin() + static_cast<std::ptrdiff_t>(from);
    const auto at = std::search(first, der.begin() + static_cast<std::ptrdiff_t>(to), kCount33024.begin(),
                                kCount33024.end());
    if (at == der.begin() + static_cast<std::ptrdiff_t>(to)) return der;
    const size_t offset = static_cast<size_t>(at - der.begin());
    der = ReplaceElement(der, 0, der.size(), offset, kNegative);
    from = offset + kNegative.size();
    to -= kCount33024.size() - kNegative.size();
  }
}

}  // namespace

// An encrypted PKCS#8 key whose iteration count is a negative INTEGER: read
// without its sign it is the count the file was made with, so only the sign
// check stands between the file and a derivation driven by a negative count.
TEST_F(Pkcs12Files, Pkcs8WithNegativeIterationCountIsRefused) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } forms[] = {
      {"pbes2", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256"}},
      {"pkcs12-3des", {"-v1", "PBE-SHA1-3DES"}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string file = std::string("negative-") + f.name + ".pk8";
    std::vector<std::string> args = {"pkcs8", "-topk8", "-in", "@p256.pem", "-passout", "pass:pw", "-iter", "33024",
                                     "-outform", "DER", "-out", "@" + file};
    args.insert(args.end(), f.args.begin(), f.args.end());
    int st = -1;
    dir_->Run(args, &st);
    ASSERT_EQ(st, 0);
    const Bytes der = dir_->Read(file);
    BlkAsymKeyTag key;
    ASSERT_EQ(ReadPkcs8(der, "pw", key), KV_OK);
    const Bytes negative = NegateCounts(der, 0, der.size());
    ASSERT_EQ(negative.size(), der.size() - 1);
    EXPECT_EQ(ReadPkcs8(negative, "pw", key), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Bytes(reinterpret_cast<const u8*>(&key), reinterpret_cast<const u8*>(&key + 1)), Bytes(sizeof key, 0));
  }
}

// PFX files with a negative count in the MacData, and in the key and
// certificate encryption (the MAC made again by OpenSSL over the changed
// AuthenticatedSafe, with a positive count).
TEST_F(Pkcs12Files, PfxWithNegativeIterationCountIsRefused) {
  const std::string path = Export("p256", "pw", {"-iter", "33024"}, "negative.pfx");
  const Bytes pfx = dir_->Read("negative.pfx");
  BlkAsymKeyTag key;
  Bytes cert;
  ASSERT_EQ(ReadPfx(path, "pw", key, cert), KV_OK);
  size_t headerLen = 0, length = 0;
  ASSERT_TRUE(ReadHeader(pfx, 0, pfx.size(), &headerLen, &length));
  // version, then authSafe: the MacData follows it.
  size_t versionHeader = 0, versionLength = 0, safeHeader = 0, safeLength = 0;
  ASSERT_TRUE(ReadHeader(pfx, headerLen, pfx.size(), &versionHeader, &versionLength));
  const size_t safeAt = headerLen + versionHeader + versionLength;
  ASSERT_TRUE(ReadHeader(pfx, safeAt, pfx.size(), &safeHeader, &safeLength));
  const size_t macAt = safeAt + safeHeader + safeLength;

  const Bytes macNegative = NegateCounts(pfx, macAt, pfx.size());
  ASSERT_EQ(macNegative.size(), pfx.size() - 1);
  dir_->Write("negative-mac.pfx", macNegative);
  EXPECT_EQ(ReadPfx(dir_->Path("negative-mac.pfx"), "pw", key, cert), KV_ERR_NOT_SUPPORTED);

  // Both PBES2 counts inside the AuthenticatedSafe (certificates, then key).
  const Bytes inner = NegateCounts(pfx, safeAt, macAt);
  ASSERT_EQ(inner.size(), pfx.size() - 2);
  const unsigned char* p = inner.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(inner.size()));
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2048, EVP_sha256()), 1);
  unsigned char* out = nullptr;
  const int outLen = i2d_PKCS12(p12, &out);
  PKCS12_free(p12);
  ASSERT_GT(outLen, 0);
  dir_->Write("negative-bags.pfx", Bytes(out, out + outLen));
  OPENSSL_free(out);
  EXPECT_EQ(ReadPfx(dir_->Path("negative-bags.pfx"), "pw", key, cert), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(Bytes(reinterpret_cast<const u8*>(&key), reinterpret_cast<const u8*>(&key + 1)), Bytes(sizeof key, 0));
}
