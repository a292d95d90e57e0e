// PKCS#7 SignedData (RFC 2315 section 9) against OpenSSL: messages made here
// verify with `openssl cms -verify` and `openssl smime -verify`, and messages
// made by OpenSSL split here into content, certificate and signature.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "KvCore.h"
#include "KvOpensslFiles.h"
#include "KvPkcs7.h"
#include "RsaTestUtil.h"

using kvtest::Bytes;
using kvtest::Concat;
using kvtest::DerTlv;
using kvtest::PkeyPtr;

namespace {

// Checks the SignedData encoder and decoder against OpenSSL in both directions, for RSA, P-256 and
// SM2 signers. One direction signs content with OpenSSL, wraps it with the encoder, has the
// openssl command verify it and decodes it again; the other has OpenSSL build the message and
// compares the decoded pieces with the inputs and with OpenSSL's own parse. The remaining tests
// cover messages without a signer, refused input and the buffer-length rules. Keys, certificates
// and intermediate files live in the fixture's shared directory, so a file must be written there
// before a command names it.
constexpr u32 kSha256 = 0x80000003, kSm3 = 0x80000006;

const Bytes kPkcs7SignedOid = kvtest::HexBytes("06 09 2A 86 48 86 F7 0D 01 07 02");
const Bytes kPkcs7DataOid = kvtest::HexBytes("06 09 2A 86 48 86 F7 0D 01 07 01");
const Bytes kGmSignedOid = kvtest::HexBytes("06 0A 2A 81 1C CF 55 06 01 04 02 02");
const Bytes kGmDataOid = kvtest::HexBytes("06 0A 2A 81 1C CF 55 06 01 04 02 01");

// Finds the needle at any offset without parsing, so a match shows that the bytes occur but not at
// which level of the DER they stand.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Re-encodes DER with the GM/T 0010 content-type OIDs put back to those of
// PKCS#7, which OpenSSL reads.
Bytes ToPkcs7Oids(const Bytes& der, size_t pos, size_t end) {
  // The GM/T OIDs take 12 bytes with their header and the PKCS#7 ones 11, so each swap shortens
  // every enclosing element by one byte. Patching in place would leave wrong lengths; instead each
  // level is rebuilt from its converted children. The signature survives this because it covers
  // the content bytes alone, not the OIDs around them.
  Bytes out;
  while (pos < end) {
    const u8 tag = der[pos];
    // Long-form lengths are read big-endian: 82 01 0A gives count 2, len 0x010A = 266 and header
    // 4. The input must be complete DER with one-byte tags and definite lengths, since nothing
    // here compares an offset with the end of the buffer.
    size_t len = der[pos + 1], header = 2;
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = len << 8 | der[pos + 2 + i];
      header += count;
    }
    const Bytes whole(der.begin() + pos, der.begin() + pos + header + len);
    if (whole == kGmSignedOid) {
      out = Concat({out, kPkcs7SignedOid});
    } else if (whole == kGmDataOid) {
      // Bit 0x20 marks a constructed element, whose children may hold an OID to swap. Primitive
      // elements are copied whole, so content inside an OCTET STRING stays untouched even if it
      // happens to contain the same bytes.
      out = Concat({out, kPkcs7DataOid});
    } else if (tag & 0x20) {
      out = Concat({out, DerTlv(tag, ToPkcs7Oids(der, pos + header, pos + header + len))});
    } else {
      out = Concat({out, whole});
    }
    pos += header + len;
  }
  return out;
}

// One row per key type. The name is also the stem of the .pem and .crt files. The two algorithm
// ids are separate because they can differ: P-256 is encoded with 259 and read back as 3.
struct Signer {
  const char* name;
  u32 signAlgId;  // as given to the encoder
  u32 readAlgId;  // as the decoder reports it
  u32 hash;
};
const Signer kSigners[] = {
    {"rsa", 1, 1, kSha256},
    {"p256", 259, 3, kSha256},
    {"sm2", 2, 2, kSm3},
};

class SignedData : public kvtest::OpensslMaterial {
 protected:
  // Stops each test at once if the shared key material could not be made, instead of letting it
  // fail later on files that are not there.
  void SetUp() override { ASSERT_TRUE(made_); }

  static PkeyPtr Key(const std::string& name) {
    const Bytes pem = dir_->Read(name + ".pem");
    return kvtest::PemToPkey(std::string(pem.begin(), pem.end()));
  }

  // The signature of the content's digest as OpenSSL makes it: PKCS#1 v1.5
  // or DER ECDSA over SHA-256; for SM2 the raw r||s over SM3(content)
  // without Za, which is what a SignerInfo without attributes carries.
  static Bytes Sign(const Signer& s, const Bytes& content) {
    PkeyPtr key = Key(s.name);
    Bytes sig(1024);
    size_t sigLen = sig.size();
    // The two branches differ in what OpenSSL hashes. EVP_DigestSign takes the content and hashes
    // it itself, but for an SM2 key it would mix Za into the digest. The SM2 branch therefore
    // hashes with SM3 first and hands the finished digest to EVP_PKEY_sign, which signs it as it
    // is.
    if (s.signAlgId != 2) {
      kvtest::MdCtxPtr ctx(EVP_MD_CTX_new());
      EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
      EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sigLen, content.data(), content.size()), 1);
      // sigLen went in as the buffer's capacity and came back as the real length, which varies for
      // DER ECDSA, so the unused tail has to be cut off.
      sig.resize(sigLen);
      return sig;
    }
    u8 digest[32];
    unsigned digestLen = 0;
    EVP_Digest(content.data(), content.size(), digest, &digestLen, EVP_sm3(), nullptr);
    kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, digest, digestLen), 1);
    sig.resize(sigLen);
    // OpenSSL returns SM2 signatures as a DER sequence of r and s, while the encoder is given the
    // raw r||s form with 32 bytes for each half.
    return kvtest::DerSigToRaw(sig, 32);
  }

  // Empty content or an empty signature is passed as a null pointer with length 0, which is how
  // callers ask for a message without that part. The result is copied and the library's buffer
  // released with KvMemFree, so tests own plain vectors.
  static Bytes Encode(u32 signAlgId, u32 hash, const Bytes& content, const Bytes& cert, const Bytes& sig) {
    u8* out = nullptr;
    u32 len = 0;
    EXPECT_EQ(KvP7EncodeSignedData(signAlgId, hash, content.empty() ? nullptr : content.data(),
                                   static_cast<u32>(content.size()), cert.data(),
                                   static_cast<u32>(cert.size()), sig.empty() ? nullptr : sig.data(),
                                   static_cast<u32>(sig.size()), &out, &len),
              KV_OK);
    Bytes der(out, out + len);
    KvMemFree(reinterpret_cast<void**>(&out));
    return der;
  }

  struct Parts {
    u32 rv = 0;
    Bytes content, certs, sig;
    u32 count = 0, signAlgId = 0, hash = 0;
  };
  // The lengths go in as capacities and come back as sizes. After a refusal only rv is filled in,
  // because the lengths then need not describe written bytes. Content is limited to 4096 bytes by
  // the local buffer, which a new test with a longer message would have to raise.
  static Parts Decode(const Bytes& der) {
    Parts p;
    u8 content[4096], certs[KV_P7_CERTS_MAX], sig[KV_P7_SIGNATURE_MAX];
    u32 contentLen = sizeof content, certsLen = sizeof certs, sigLen = sizeof sig;
    p.rv = KvP7DecodeSignedData(der.data(), static_cast<u32>(der.size()), content, &contentLen, certs,
                                &certsLen, &p.count, &p.signAlgId, &p.hash, sig, &sigLen);
    if (p.rv != KV_OK) return p;
    p.content.assign(content, content + contentLen);
    p.certs.assign(certs, certs + certsLen);
    p.sig.assign(sig, sig + sigLen);
    return p;
  }

  // Needs both a zero exit status and output equal to the content, so a message that verifies but
  // carries other data still fails. The option -noverify skips only the check of the signer's
  // certificate chain; the signature itself is still checked. With -binary no line endings are
  // translated. The status starts at -1 so that an unset one cannot pass as success.
  static bool OpensslVerifies(const char* command, const Bytes& der, const Bytes& content) {
    dir_->Write("signed.der", der);
    int st = -1;
    const std::string out = dir_->Run(
        {command, "-verify", "-noverify", "-binary", "-inform", "DER", "-in", "@signed.der"}, &st);
    return st == 0 && out == std::string(content.begin(), content.end());
  }
};

TEST_F(SignedData, MadeHereVerifiesWithOpenssl) {
  const Bytes content = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a', '\n'};
  for (const Signer& s : kSigners) {
    SCOPED_TRACE(s.name);
    const Bytes cert = dir_->Read(std::string(s.name) + ".crt");
    const Bytes sig = Sign(s, content);
    // The encoder gets ready-made signatures: it is handed no private key, so signing stays with
    // the caller.
    const Bytes der = Encode(s.signAlgId, s.hash, content, cert, sig);
    // Hash SM3 chooses both GM/T OIDs, SHA-256 both PKCS#7 ones.
    const bool gm = s.hash == kSm3;
    EXPECT_EQ(Contains(der, kGmSignedOid) && Contains(der, kGmDataOid), gm);
    EXPECT_EQ(Contains(der, kPkcs7SignedOid) || Contains(der, kPkcs7DataOid), !gm);
    // Only the copy for OpenSSL is converted. The decoder further down reads the original der, and
    // so has to accept the GM/T OIDs itself.
    const Bytes forOpenssl = gm ? ToPkcs7Oids(der, 0, der.size()) : der;
    EXPECT_TRUE(OpensslVerifies("cms", forOpenssl, content));
    if (!gm) {
      EXPECT_TRUE(OpensslVerifies("smime", forOpenssl, content));
    }
    // A wrong signature is refused by OpenSSL: the check above means something.
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 1;
    // Flipping one bit in the middle keeps the structure readable, so the refusal comes from the
    // signature check. In a 70-byte DER signature with two 32-byte integers, index 35 is the last
    // byte of r; in a 64-byte SM2 signature, index 32 is the first byte of s.
    const Bytes badDer = Encode(s.signAlgId, s.hash, content, cert, bad);
    EXPECT_FALSE(OpensslVerifies("cms", gm ? ToPkcs7Oids(badDer, 0, badDer.size()) : badDer, content));
    const Parts p = Decode(der);
    ASSERT_EQ(p.rv, KV_OK);
    EXPECT_EQ(p.content, content);
    EXPECT_EQ(p.certs, cert);
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(p.signAlgId, s.readAlgId);
    EXPECT_EQ(p.hash, s.hash);
    // The signature must come back in the form it was given, which for SM2 means raw r||s.
    EXPECT_EQ(p.sig, sig);
  }
}

// `openssl cms -sign -noattr -nodetach`; OpenSSL 3.0 leaves the SM2 signer's
// digestEncryptionAlgorithm empty, so that one is completed through the API.
Bytes OpensslSigned(const kvtest::OpensslDir& dir, const std::string& name, const char* md, bool detached) {
  if (name != "sm2") {
    std::vector<std::string> args = {"cms", "-sign", "-in", "@msg", "-signer", "@" + name + ".crt", "-inkey",
                                     "@" + name + ".pem", "-md", md, "-noattr", "-binary", "-outform", "DER",
                                     "-out", "@ossl.der"};
    // The cms command leaves the content out by default, so the attached form has to be asked for.
    if (!detached) args.push_back("-nodetach");
    int st = -1;
    dir.Run(args, &st);
    EXPECT_EQ(st, 0);
    return dir.Read("ossl.der");
  }
  const Bytes certDer = dir.Read("sm2.crt");
  // d2i_X509 advances the pointer it is given, so it works on p and leaves the vector alone.
  const u8* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  BIO* keyBio = BIO_new_file(dir.Path("sm2.pem").c_str(), "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO* in = BIO_new_file(dir.Path("msg").c_str(), "rb");
  // CMS_PARTIAL keeps CMS_sign from finishing the message, which leaves time to add the signer
  // with SM3 and set its algorithm before CMS_final hashes the content and signs.
  const unsigned flags = CMS_BINARY | CMS_NOATTR | CMS_PARTIAL | (detached ? CMS_DETACHED : 0u);
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_SignerInfo* si = CMS_add1_signer(cms, cert, key, EVP_sm3(), flags);
  X509_ALGOR* encryptionAlg = nullptr;
  // The returned algorithm belongs to the SignerInfo, so it is changed in place and not freed.
  // V_ASN1_UNDEF leaves the parameters field out.
  if (si) CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &encryptionAlg);
  if (encryptionAlg)
    X509_ALGOR_set0(encryptionAlg, OBJ_txt2obj("1.2.156.10197.1.301.1", 1), V_ASN1_UNDEF, nullptr);
  Bytes der;
  // A failure in any of these steps leaves der empty, which the check before the return reports.
  if (cms && si && CMS_final(cms, in, nullptr, flags) == 1) {
    unsigned char* out = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &out);
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
  }
  // CMS_add1_signer took its own references, so the certificate and key are still released here.
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  X509_free(cert);
  EXPECT_FALSE(der.empty());
  return der;
}

// The signature value as OpenSSL's own parser sees it.
Bytes OpensslSignature(const Bytes& der) {
  const u8* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  Bytes sig;
  STACK_OF(CMS_SignerInfo)* infos = cms ? CMS_get0_SignerInfos(cms) : nullptr;
  if (infos && sk_CMS_SignerInfo_num(infos) == 1) {
    // The octet string is owned by cms, so its bytes are copied before cms is freed. Unless there
    // is exactly one signer the result stays empty.
    const ASN1_OCTET_STRING* os = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(infos, 0));
    sig.assign(os->data, os->data + os->length);
  }
  CMS_ContentInfo_free(cms);
  return sig;
}

TEST_F(SignedData, OpensslMadeSplitsHere) {
  const Bytes content = {'f', 'r', 'o', 'm', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
  dir_->Write("msg", content);
  for (const Signer& s : kSigners) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (detached ? " detached" : ""));
      const Bytes der = OpensslSigned(*dir_, s.name, s.hash == kSm3 ? "sm3" : "sha256", detached);
      const Parts p = Decode(der);
      ASSERT_EQ(p.rv, KV_OK);
      // Detached messages decode successfully with empty content; the caller has to supply the
      // content from elsewhere to check the signature.
      EXPECT_EQ(p.content, detached ? Bytes{} : content);
      EXPECT_EQ(p.certs, dir_->Read(std::string(s.name) + ".crt"));
      EXPECT_EQ(p.count, 1u);
      EXPECT_EQ(p.signAlgId, s.readAlgId);
      EXPECT_EQ(p.hash, s.hash);
      const Bytes sig = OpensslSignature(der);
      // OpenSSL stores the SM2 signature as DER, but the decoder hands out raw r||s, so the
      // expected value is converted first. RSA and ECDSA values are compared unchanged.
      EXPECT_EQ(p.sig, s.signAlgId == 2 ? kvtest::DerSigToRaw(sig, 32) : sig);
    }
  }
}

TEST_F(SignedData, CertificatesOnlyAndSignerlessContent) {
  const Bytes cert = dir_->Read("p256.crt");
  // With neither content nor signature, the inner ContentInfo is just its type: 30 0B is a
  // sequence of 11 bytes, the 2-byte header and 9 bytes of the OID. The A0 right after it opens
  // the certificates.
  const Bytes der = Encode(259, kSha256, {}, cert, {});
  // Detached contentInfo, the certificate, empty digestAlgorithms and signerInfos.
  EXPECT_TRUE(Contains(der, Concat({kvtest::HexBytes("31 00 30 0B"), kPkcs7DataOid, {0xA0}})));
  EXPECT_EQ(Bytes(der.end() - 2, der.end()), kvtest::HexBytes("31 00"));
  dir_->Write("certs.der", der);
  int st = -1;
  const std::string printed = dir_->Run({"pkcs7", "-inform", "DER", "-in", "@certs.der", "-print_certs"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(printed.find("CN = Alice"), std::string::npos) << printed;
  Parts p = Decode(der);
  ASSERT_EQ(p.rv, KV_OK);
  EXPECT_TRUE(p.content.empty());
  EXPECT_EQ(p.certs, cert);
  EXPECT_EQ(p.signAlgId, 0u);
  EXPECT_EQ(p.hash, 0u);
  EXPECT_TRUE(p.sig.empty());
  // Content without a signer is no signed message.
  p = Decode(Encode(259, kSha256, {'x'}, cert, {}));
  // The encoder does accept this combination, as Encode expects KV_OK; it is the decoder that
  // refuses it.
  EXPECT_EQ(p.rv, KV_ERR_BAD_ARGUMENT);
}

TEST_F(SignedData, RefusedShapesAndArguments) {
  const Bytes content = {'a', 'b', 'c'};
  dir_->Write("msg", content);
  // Authenticated attributes (OpenSSL's default) do not have the shape read here.
  int st = -1;
  dir_->Run({"cms", "-sign", "-in", "@msg", "-signer", "@rsa.crt", "-inkey", "@rsa.pem", "-nodetach", "-binary",
             "-outform", "DER", "-out", "@attr.der"},
            &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(Decode(dir_->Read("attr.der")).rv, KV_ERR_BAD_ARGUMENT);

  const Bytes cert = dir_->Read("rsa.crt");
  // The 256 bytes of 7 are no real signature. Encoder and decoder only pack and split, and neither
  // verifies, so a made-up value is enough for shape tests.
  const Bytes good = Encode(1, kSha256, content, cert, Bytes(256, 7));
  const Bytes data = kvtest::HexBytes("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63");
  // This is a well-formed ContentInfo of type data, so it is the content type that gets it
  // refused.
  EXPECT_EQ(Decode(data).rv, KV_ERR_BAD_ARGUMENT);
  EXPECT_NE(Decode(Bytes(good.begin(), good.end() - 1)).rv, KV_OK);
  // One byte over the limit is refused with KV_ERR_BAD_LENGTH, which is distinct from the
  // KV_ERR_BUFFER_TOO_SMALL given for a short caller buffer.
  const Bytes overlong = Encode(1, kSha256, content, cert, Bytes(KV_P7_SIGNATURE_MAX + 1, 7));
  EXPECT_EQ(Decode(overlong).rv, KV_ERR_BAD_LENGTH);

  u8* out = nullptr;
  u32 len = 0;
  EXPECT_EQ(KvP7EncodeSignedData(1, kSha256, nullptr, 0, nullptr, 0, nullptr, 0, &out, &len), KV_ERR_BAD_ARGUMENT);
  // The three content bytes 61 62 63 stand in the certificate's place and do not start with the
  // SEQUENCE tag 30.
  EXPECT_EQ(KvP7EncodeSignedData(1, kSha256, nullptr, 0, content.data(), 3, nullptr, 0, &out, &len),
            KV_ERR_BAD_ARGUMENT);
  // The certificate's header names more bytes than the caller gave.
  EXPECT_NE(KvP7EncodeSignedData(1, kSha256, nullptr, 0, cert.data(), static_cast<u32>(cert.size() - 1), nullptr,
                                 0, &out, &len),
            KV_OK);
  EXPECT_EQ(out, nullptr);
  u32 contentLen = 0, sigLen = 0;
  EXPECT_EQ(KvP7DecodeSignedData(good.data(), 0, nullptr, &contentLen, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &sigLen),
            KV_ERR_BAD_ARGUMENT);
  // A certificate buffer without a length pointer is refused, since its capacity would be unknown.
  u8 certs[8];
  EXPECT_EQ(KvP7DecodeSignedData(good.data(), static_cast<u32>(good.size()), nullptr, &contentLen, certs, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, &sigLen),
            KV_ERR_BAD_ARGUMENT);
}

TEST_F(SignedData, LengthQueriesAndShortBuffersWriteNothing) {
  const Bytes content = {'a', 'b', 'c'};
  const Bytes cert = dir_->Read("rsa.crt");
  const Bytes sig(256, 0x5A);
  const Bytes der = Encode(1, kSha256, content, cert, sig);
  const u32 len = static_cast<u32>(der.size());
  u32 contentLen = 0, certsLen = 0, sigLen = 0;
  // Null buffers with length pointers ask for sizes only. The other outputs may be null as well.
  ASSERT_EQ(KvP7DecodeSignedData(der.data(), len, nullptr, &contentLen, nullptr, &certsLen, nullptr, nullptr,
                                 nullptr, nullptr, &sigLen),
            KV_OK);
  EXPECT_EQ(contentLen, 3u);
  EXPECT_EQ(certsLen, cert.size());
  EXPECT_EQ(sigLen, 256u);
  // The signature buffer is one short: nothing at all is written.
  Bytes contentBuf(3, 0xEE), certBuf(cert.size(), 0xEE), sigBuf(255, 0xEE);
  // contentLen and certsLen still hold the sizes from the query and now serve as exact capacities,
  // so the signature is the only part that does not fit.
  sigLen = 255;
  u32 signAlgId = 99;
  EXPECT_EQ(KvP7DecodeSignedData(der.data(), len, contentBuf.data(), &contentLen, certBuf.data(), &certsLen,
                                 nullptr, &signAlgId, nullptr, sigBuf.data(), &sigLen),
            KV_ERR_BUFFER_TOO_SMALL);
  // The refusal still reports the size needed, so a caller can enlarge the buffer and call again.
  EXPECT_EQ(sigLen, 256u);
  EXPECT_EQ(contentBuf, Bytes(3, 0xEE));
  EXPECT_EQ(certBuf, Bytes(cert.size(), 0xEE));
  EXPECT_EQ(signAlgId, 99u);
  // Too small a certificate buffer is refused the same way.
  certsLen = static_cast<u32>(cert.size() - 1);
  // sigLen is already 256 from the refusal above, so growing the buffer to match leaves the
  // certificate as the only short one.
  sigBuf.resize(256);
  EXPECT_EQ(KvP7DecodeSignedData(der.data(), len, contentBuf.data(), &contentLen, certBuf.data(), &certsLen,
                                 nullptr, nullptr, nullptr, sigBuf.data(), &sigLen),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(certsLen, cert.size());
  EXPECT_EQ(contentBuf, Bytes(3, 0xEE));
}

}  // namespace
