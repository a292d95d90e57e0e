// PKCS#10 requests: requests made here are signed and checked by the openssl
// command line, requests made by `openssl req -new` verify here, and the
// temporary-key attribute, the key checks, the signature field of the request
// context (against OpenSSL's encoding) and the bounded assembly.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <string>

#include "../../crypto/KvOpensslFiles.h"
#include "KvAlgAsym.h"
#include "KvCertReq.h"
#include "KvCertReqContext.h"
#include "KvCertReqPassword.h"
#include "KvDer.h"
#include "KvEncDec.h"

namespace {

using kvtest::Bytes;
using kvtest::OpensslDir;

// Both values are passed as the hash argument of the signing and assembly calls. OpensslSign
// hashes with SHA-256, so whatever it signs has to be assembled with kSha256.
constexpr u32 kSha256 = 0x80000003u;
constexpr u32 kSm3 = 0x80000006u;
constexpr char kSubject[] = "C=CN,O=Org,CN=Alice";

// The key starts zeroed, so bytes that the parser leaves alone compare equal when a test runs
// memcmp over the whole structure.
struct KeyBlock {
  BlkAsymKeyTag key{};
};

// Raw r || s of width bytes each from OpenSSL's DER ECDSA signature.
Bytes RawEcdsa(const Bytes& der, int width) {
  // d2i advances the pointer it is given, so it gets a copy. A signature that doesn't parse yields
  // an empty result. With width 32 the output is 64 bytes, r in bytes 0 to 31 and s in 32 to 63.
  const u8* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes out(2 * width);
  if (!sig) return {};
  // DER integers drop leading zeros, so a value may be shorter than the field; BN_bn2binpad pads
  // on the left to the full width. The get0 calls only lend r and s, which go away with sig.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), width);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + width, width);
  ECDSA_SIG_free(sig);
  return out;
}

// OpenSSL's own check of a request's self-signature; SM2 keys with the
// standard default identifier (GM/T 0009). The command line's -verify only
// reports a failure in its messages, so the library call decides.
bool OpensslVerifies(const Bytes& request) {
  const unsigned char* p = request.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
  if (!req) return false;
  // The key is borrowed from the request: it must not be freed here, nor used after X509_REQ_free.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  if (key && EVP_PKEY_is_a(key, "SM2")) {
    static const char kDefaultId[] = "1234567812345678";
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    // The size minus one leaves out the terminating NUL, so the identifier is 16 bytes. A
    // different identifier changes the SM2 digest and the signature would not verify.
    if (id && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultId),
                                    sizeof kDefaultId - 1) == 1)
      X509_REQ_set0_distinguishing_id(req, id);
    else
      ASN1_OCTET_STRING_free(id);
  }
  const bool ok = key && X509_REQ_verify(req, key) == 1;
  X509_REQ_free(req);
  return ok;
}

// The helpers chain into one path: PublicKey parses a generated key, Info encodes it as the part
// to be signed, OpensslSign or KvAsymSignMsg signs those bytes, Assemble joins info and signature,
// and Verify or OpensslVerifies judges the result. The info must reach Assemble unchanged after
// signing, since the signature covers its exact bytes.
class KvCertReqTest : public kvtest::OpensslMaterial {
 protected:
  // The fatal assertion in SetUp keeps the test body from running when made_ is false; the bodies
  // read their keys through dir_.
  void SetUp() override { ASSERT_TRUE(made_); }

  static KeyBlock PublicKey(const std::string& kind) {
    KeyBlock block;
    // The key is read from a SubjectPublicKeyInfo file, so no private part comes with it. A test
    // that signs through the library has to add the private value itself.
    const Bytes spki = dir_->Read(kind + ".spki");
    EXPECT_EQ(KvDerGetPubKeyViaSequence(spki.data(), static_cast<u32>(spki.size()), &block.key), KV_OK);
    return block;
  }

  static Bytes Info(const BlkAsymKeyTag& key, const BlkAsymKeyTag* temporary, const char* subject = kSubject) {
    // The first call passes no buffer and only asks for the size; the second fills the buffer. The
    // final resize takes the length reported by the second call, so no spare bytes get signed.
    u32 len = 0;
    EXPECT_EQ(KvCertReqCreateInfo(&key, temporary, subject, nullptr, &len), KV_OK);
    Bytes info(len);
    EXPECT_EQ(KvCertReqCreateInfo(&key, temporary, subject, info.data(), &len), KV_OK);
    info.resize(len);
    return info;
  }

  // Signs the info with the openssl command line and the kind's key; the
  // result is the raw value that KvCertReqAssemble takes.
  static Bytes OpensslSign(const std::string& kind, const Bytes& info) {
    // The file names are fixed, so each call overwrites the files of the one before; the signature
    // is read back before another call can replace it.
    dir_->Write("tbs.der", info);
    int st = -1;
    dir_->Run({"dgst", "-sha256", "-sign", "@" + kind + ".pem", "-out", "@tbs.sig", "@tbs.der"}, &st);
    EXPECT_EQ(st, 0);
    const Bytes sig = dir_->Read("tbs.sig");
    // OpenSSL's RSA output is already the raw value. For an elliptic curve it is DER, which is
    // unpacked to r || s at 32 bytes each, so this helper fits 256-bit curves only.
    return kind == "rsa" ? sig : RawEcdsa(sig, 32);
  }

  static Bytes Assemble(const Bytes& info, const Bytes& signature, u32 hash) {
    // No signature length is passed: it follows from the public key inside the info. The signature
    // buffer must therefore hold at least that much, such as 256 bytes for a 2048-bit RSA key or
    // 64 for a 256-bit curve.
    u32 len = 0;
    EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), signature.data(), hash, nullptr, &len),
              KV_OK);
    Bytes request(len);
    EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), signature.data(), hash, request.data(),
                                &len),
              KV_OK);
    request.resize(len);
    return request;
  }

  static u32 Verify(const Bytes& request, BlkAsymKeyTag* key, BlkAsymKeyTag* temporary, std::string* subject) {
    // The text starts zeroed, so if the call fails before writing it, the subject handed back is
    // an empty string. textLen carries the capacity in.
    char text[512] = {};
    u32 textLen = sizeof text;
    const u32 rv = KvCertReqVerify(request.data(), static_cast<u32>(request.size()), key, temporary, text, &textLen);
    if (subject) *subject = text;
    return rv;
  }
};

TEST_F(KvCertReqTest, RequestsMadeHerePassOpensslVerify) {
  for (const std::string kind : {"rsa", "p256"}) {
    SCOPED_TRACE(kind);
    const KeyBlock key = PublicKey(kind);
    const Bytes info = Info(key.key, nullptr);
    // The size check must come first and must be fatal, because the next two lines index back from
    // the end.
    ASSERT_GE(info.size(), 2u);
    // Without a temporary key the info still ends in an attributes field, the empty [0] encoded as
    // A0 00.
    EXPECT_EQ(info[info.size() - 2], 0xA0);
    EXPECT_EQ(info[info.size() - 1], 0x00);
    const Bytes request = Assemble(info, OpensslSign(kind, info), kSha256);
    dir_->Write("req.der", request);
    int st = -1;
    const std::string out =
        dir_->Run({"req", "-inform", "DER", "-in", "@req.der", "-verify", "-noout", "-subject"}, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("CN = Alice"), std::string::npos) << out;
    // The exit status and the printed subject above show that the request parses; this call is
    // what decides whether the signature holds.
    EXPECT_TRUE(OpensslVerifies(request));
    Bytes altered = request;
    // A third of the way in lies within the signed information, which precedes the algorithm and
    // signature. The flipped bit either breaks the structure or changes the digest, and both count
    // as a refusal.
    altered[altered.size() / 3] ^= 0x01;
    EXPECT_FALSE(OpensslVerifies(altered));

    BlkAsymKeyTag back{};
    std::string subject;
    EXPECT_EQ(Verify(request, &back, nullptr, &subject), KV_OK);
    EXPECT_EQ(subject, kSubject);
    // The whole structure is compared, so the key read from the request must match in algorithm,
    // lengths and unused bytes, not just in its public value.
    EXPECT_EQ(std::memcmp(&back, &key.key, sizeof back), 0);
  }
}

TEST_F(KvCertReqTest, OpensslRequestsVerifyHere) {
  // SM2 signs with the standard default identifier (GM/T 0009), which
  // openssl uses only when told.
  struct Kind {
    const char* name;
    std::vector<std::string> digest;
  };
  const Kind kinds[] = {{"rsa", {"-sha256"}}, {"p256", {"-sha256"}}, {"sm2", {"-sm3", "-sigopt", "distid:1234567812345678"}}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::string> args = {"req", "-new", "-key", std::string("@") + kind.name + ".pem", "-subj",
                                     "/C=CN/O=Org/CN=Bob", "-outform", "DER", "-out", "@new.csr"};
    // The digest options differ per key type, so they are appended to the common arguments. SM2
    // needs two more, because the identifier is given through -sigopt.
    args.insert(args.end(), kind.digest.begin(), kind.digest.end());
    int st = -1;
    dir_->Run(args, &st);
    ASSERT_EQ(st, 0);
    Bytes request = dir_->Read("new.csr");
    BlkAsymKeyTag key{}, temporary{};
    std::string subject;
    EXPECT_EQ(Verify(request, &key, &temporary, &subject), KV_OK);
    // The slash-separated subject given to openssl comes back joined with commas, with its
    // elements in the same order.
    EXPECT_EQ(subject, "C=CN,O=Org,CN=Bob");
    const KeyBlock expected = PublicKey(kind.name);
    EXPECT_EQ(std::memcmp(&key, &expected.key, sizeof key), 0);
    // These requests carry no temporary-key attribute, so the zeroed output must still show
    // algorithm 0 after a successful verification.
    EXPECT_EQ(temporary.u4AlgId, 0u);
    // A changed byte of the signed information is caught.
    request[request.size() / 3] ^= 0x01;
    // No particular error code is expected, because the changed byte may upset the parsing or only
    // the signature.
    EXPECT_NE(Verify(request, &key, nullptr, nullptr), KV_OK);
  }
}

// The attribute that carries an SM2 temporary key, read back independently
// of the verification: [0] { challengePassword, { OID, OCTET STRING {
// SEQUENCE { INTEGER 1, OCTET STRING (136-byte block) } } } }.
TEST_F(KvCertReqTest, Sm2TemporaryKeyRoundTrip) {
  const KeyBlock key = PublicKey("rsa");
  const KeyBlock temporary = PublicKey("sm2");
  ASSERT_EQ(temporary.key.u4AlgId, KV_ASYM_SM2);
  // The subject key is RSA and the temporary key SM2, so a mix-up of the two would show in the
  // algorithm read back.
  const Bytes info = Info(key.key, &temporary.key);
  dir_->Write("info.der", info);
  int st = -1;
  const std::string dump = dir_->Run({"asn1parse", "-inform", "DER", "-in", "@info.der"}, &st);
  ASSERT_EQ(st, 0);
  // openssl's own parser must see the password as a PrintableString and the second attribute under
  // its object identifier, independently of the library's DER reader.
  EXPECT_NE(dump.find(std::string("PRINTABLESTRING   :") + KV_CERTREQ_CHALLENGE_PASSWORD), std::string::npos) << dump;
  EXPECT_NE(dump.find("challengePassword"), std::string::npos);
  EXPECT_NE(dump.find("1.2.840.113549.1.9.63"), std::string::npos) << dump;

  kvtest::TreeGuard tree;
  ASSERT_EQ(KvBerTreeDeflat(info.data(), static_cast<u32>(info.size()), &tree.node), KV_OK);
  // The info's children are version, subject, public key and attributes, so three steps along the
  // siblings reach the [0].
  const BlkBerTreeTag* attributes = tree.node->children->next->next->next;
  ASSERT_EQ(attributes->tag, 0xA0);
  // The first attribute is challengePassword, its sibling the temporary key. Within that one the
  // OID comes first and the value second; the value is an OCTET STRING directly, with no SET
  // around it.
  const BlkBerTreeTag* value = attributes->children->next->children->next;
  ASSERT_EQ(value->tag, 0x04);
  kvtest::TreeGuard inner;
  // The content of the OCTET STRING is DER of its own, which the outer parse leaves as plain
  // bytes, so it needs a second parse and a second tree.
  ASSERT_EQ(KvBerTreeDeflat(value->value, value->length, &inner.node), KV_OK);
  u32 version = 0;
  ASSERT_EQ(KvBerGetInteger(inner.node->children, &version), KV_OK);
  EXPECT_EQ(version, 1u);
  const BlkBerTreeTag* block = inner.node->children->next;
  // The length must be settled before the fixed offsets below are read. The 136 bytes are an
  // 8-byte header and two 64-byte coordinate slots, x from offset 8 and y from offset 72.
  ASSERT_EQ(block->length, 136u);
  EXPECT_EQ(Bytes(block->value, block->value + 8), (Bytes{0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(std::memcmp(block->value + 8, temporary.key.key.sm2.x, 32), 0);
  EXPECT_EQ(std::memcmp(block->value + 72, temporary.key.key.sm2.y, 32), 0);
  // The 32 bytes of x fill only the first half of their slot, bytes 8 to 39; the rest of the slot,
  // 40 to 71, has to be zero.
  EXPECT_EQ(Bytes(block->value + 40, block->value + 72), Bytes(32, 0));

  const Bytes request = Assemble(info, OpensslSign("rsa", info), kSha256);
  BlkAsymKeyTag back{}, backTemporary{};
  ASSERT_EQ(Verify(request, &back, &backTemporary, nullptr), KV_OK);
  EXPECT_EQ(backTemporary.u4AlgId, KV_ASYM_SM2);
  // The block's 64-byte slots must not leak into the result: the key comes back with its real
  // coordinate length of 32.
  EXPECT_EQ(backTemporary.u4KeyLen, 32u);
  EXPECT_EQ(std::memcmp(backTemporary.key.sm2.x, temporary.key.key.sm2.x, 32), 0);
  EXPECT_EQ(std::memcmp(backTemporary.key.sm2.y, temporary.key.key.sm2.y, 32), 0);
}

TEST_F(KvCertReqTest, RsaTemporaryKeyAndSm2SubjectKey) {
  const KeyBlock rsa = PublicKey("rsa");
  const KeyBlock sm2 = PublicKey("sm2");
  const Bytes info = Info(sm2.key, &rsa.key);
  // The SM2 key signs here, with its private value read from openssl's text.
  BlkAsymKeyTag signer = sm2.key;
  int st = -1;
  const std::string text = dir_->Run({"pkey", "-in", "@sm2.pem", "-text", "-noout"}, &st);
  ASSERT_EQ(st, 0);
  // "priv:" is followed by the 32 bytes as colon-separated hex over lines.
  std::string hex;
  // Only hex digits are kept, which drops colons, spaces and line breaks. The scan has to stop at
  // "pub:", since the b of that label and the public bytes after it would be taken for digits too.
  for (size_t at = text.find("priv:") + 5; at < text.size() && text.compare(at, 4, "pub:") != 0; ++at)
    if (std::isxdigit(static_cast<unsigned char>(text[at]))) hex += text[at];
  Bytes d = kvtest::HexBytes(hex);
  // A leading zero byte can make the printed value 33 bytes long. It is dropped because the key
  // field is filled with exactly 32 bytes.
  if (d.size() == 33 && d[0] == 0) d.erase(d.begin());
  ASSERT_EQ(d.size(), 32u);
  std::memcpy(signer.key.sm2.d, d.data(), 32);
  Bytes signature(64);
  u32 sigLen = 64;
  ASSERT_EQ(KvAsymSignMsg(&signer, kSm3, info.data(), static_cast<u32>(info.size()), signature.data(), &sigLen),
            KV_OK);
  // Without a temporary key the attributes are the empty [0] that OpenSSL
  // reads: it checks the SM2 signature field.
  const Bytes plainInfo = Info(sm2.key, nullptr);
  Bytes plainSignature(64);
  // The length is passed by pointer and may have been changed by the first signature, so it is set
  // to the capacity again.
  sigLen = 64;
  ASSERT_EQ(KvAsymSignMsg(&signer, kSm3, plainInfo.data(), static_cast<u32>(plainInfo.size()), plainSignature.data(),
                          &sigLen),
            KV_OK);
  // The clearing has to follow the second signature, as both use the private value held in signer.
  KvMemSafeClear(&signer, sizeof signer);
  Bytes plainRequest = Assemble(plainInfo, plainSignature, kSm3);
  // OpensslVerifies sets the default identifier for SM2 keys, so this passes only if KvAsymSignMsg
  // signed with that same identifier.
  EXPECT_TRUE(OpensslVerifies(plainRequest));
  plainRequest[plainRequest.size() / 3] ^= 0x01;
  EXPECT_FALSE(OpensslVerifies(plainRequest));
  const Bytes request = Assemble(info, signature, kSm3);

  BlkAsymKeyTag back{}, temporary{};
  ASSERT_EQ(Verify(request, &back, &temporary, nullptr), KV_OK);
  EXPECT_EQ(std::memcmp(&back, &sm2.key, sizeof back), 0);
  EXPECT_EQ(temporary.u4AlgId, KV_ASYM_RSA);
  EXPECT_EQ(temporary.u4KeyLen, rsa.key.u4KeyLen);
  EXPECT_EQ(temporary.key.rsa.u4ExpLen, 3u);
  EXPECT_EQ(std::memcmp(temporary.key.rsa.n, rsa.key.key.rsa.n, rsa.key.u4KeyLen), 0);
  // The exponent 65537 is 01 00 01 in big-endian bytes, hence the length of 3 above. The
  // comparison goes by length because the middle byte is zero.
  EXPECT_EQ(std::memcmp(temporary.key.rsa.e, "\x01\x00\x01", 3), 0);
}

TEST_F(KvCertReqTest, KeyChecksAndSignatureOids) {
  KeyBlock rsa = PublicKey("rsa");
  u32 len = 0;
  // Only the length is altered, so the refusal comes from the length check. It shows on a size
  // query already, before any output buffer exists.
  rsa.key.u4KeyLen = 64;
  EXPECT_EQ(KvCertReqCreateInfo(&rsa.key, nullptr, kSubject, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  KeyBlock sm2 = PublicKey("sm2");
  // This accepted call is the baseline: each refusal with the same SM2 key below is caused by the
  // one argument that differs.
  EXPECT_EQ(KvCertReqCreateInfo(&sm2.key, nullptr, kSubject, nullptr, &len), KV_OK);
  EXPECT_EQ(KvCertReqCreateInfoEx(2, &sm2.key, nullptr, kSubject, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  // An empty subject and a null one are told apart: the empty one has a code of its own, null is a
  // bad argument.
  EXPECT_EQ(KvCertReqCreateInfo(&sm2.key, nullptr, "", nullptr, &len), 0xE060000Fu);
  EXPECT_EQ(KvCertReqCreateInfo(&sm2.key, nullptr, nullptr, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  KeyBlock p256 = PublicKey("p256");
  // A length of 48 does not belong to a 256-bit curve, whose coordinates take 32 bytes.
  p256.key.u4KeyLen = 48;
  EXPECT_EQ(KvCertReqCreateInfo(&p256.key, nullptr, kSubject, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  // A temporary key of another type is refused when its attribute is built.
  const KeyBlock curve = PublicKey("p256");
  EXPECT_EQ(KvCertReqCreateInfo(&sm2.key, &curve.key, kSubject, nullptr, &len), KV_ERR_FAILED);

  // Key type and hash together select the OID. With type 259 a zero hash gives the bare
  // 1.2.840.10045.4.3 and 0x80000005 appends .4, whereas type 1 needs a hash and type 2 refuses
  // 0x80000003.
  struct Case {
    u32 type, hash;
    const char* oid;  // null: refused
  };
  const Case cases[] = {
      {1, 0x80000001, "1.2.840.113549.1.1.4"}, {1, 0x80000003, "1.2.840.113549.1.1.11"},
      {1, 0x80000006, "1.2.156.10197.1.504"},  {1, 0, nullptr},
      {2, 0x80000006, "1.2.156.10197.1.501"},  {2, 0x80000003, nullptr},
      {259, 0, "1.2.840.10045.4.3"},            {259, 0x80000005, "1.2.840.10045.4.3.4"},
      {3, 0x80000003, nullptr},
  };
  for (const Case& c : cases) {
    char text[KV_CERTREQ_OID_TEXT] = {};
    const u32 rv = KvCertReqSignOidText(c.type, c.hash, text);
    if (c.oid) {
      EXPECT_EQ(rv, KV_OK) << c.type << "/" << c.hash;
      EXPECT_STREQ(text, c.oid);
    } else {
      EXPECT_EQ(rv, KV_ERR_BAD_ARGUMENT) << c.type << "/" << c.hash;
    }
  }
}

// AlgorithmIdentifier { OID, NULL } as OpenSSL encodes it.
Bytes OpensslAlgorithm(const char* oid) {
  X509_ALGOR* alg = X509_ALGOR_new();
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  Bytes out;
  if (alg && object && X509_ALGOR_set0(alg, object, V_ASN1_NULL, nullptr) == 1) {
    // The algorithm now owns the object. Clearing the pointer keeps the common cleanup from
    // freeing it twice, while after a failure it is still freed here.
    object = nullptr;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, so it is released with OPENSSL_free
    // after the copy. Any failure leaves the result empty, which the caller checks for.
    const int len = i2d_X509_ALGOR(alg, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
  }
  ASN1_OBJECT_free(object);
  X509_ALGOR_free(alg);
  return out;
}

BlkAsymKeyTag CurveKey(u32 curve, u32 length) {
  // The coordinates are filler and not a point on the curve. That is enough for the signature
  // field, which depends on the algorithm and length alone; such a key could not verify anything.
  BlkAsymKeyTag key{};
  key.u4AlgId = curve;
  key.u4KeyLen = length;
  std::memset(key.key.ecc.x, 0x11, length);
  std::memset(key.key.ecc.y, 0x22, length);
  return key;
}

TEST_F(KvCertReqTest, SignatureFieldByKeyTypeAndHash) {
  constexpr u32 kSha1 = 0x80000002u, kSha384 = 0x80000004u, kSha512 = 0x80000005u;
  constexpr u32 kP384 = 260, kP521 = 261, kNoSuchCurve = 0x1F0;
  BlkAsymKeyTag rsa520 = PublicKey("rsa").key;
  // Only the length is raised. A signature would then take 520 bytes, more than the context's
  // field holds, and must be refused rather than cut.
  rsa520.u4KeyLen = 520;
  struct Case {
    const char* name;
    BlkAsymKeyTag key;
    u32 hash;
    u32 expected;
    // The expected signature length is the modulus length for RSA and twice the coordinate length
    // for a curve, so P-521 with 66-byte coordinates gives 132.
    u32 length;
    const char* oid;
  };
  const Case cases[] = {
      {"RsaSha256", PublicKey("rsa").key, kSha256, KV_OK, 256, "1.2.840.113549.1.1.11"},
      {"RsaSha1", PublicKey("rsa").key, kSha1, KV_OK, 256, "1.2.840.113549.1.1.5"},
      {"RsaSm3", PublicKey("rsa").key, kSm3, KV_OK, 256, "1.2.156.10197.1.504"},
      {"RsaNoHash", PublicKey("rsa").key, 0, KV_ERR_BAD_ARGUMENT, 0, nullptr},
      {"Sm2Sm3", PublicKey("sm2").key, kSm3, KV_OK, 64, "1.2.156.10197.1.501"},
      {"Sm2Sha256", PublicKey("sm2").key, kSha256, KV_ERR_BAD_ARGUMENT, 0, nullptr},
      {"P256Sha256", PublicKey("p256").key, kSha256, KV_OK, 64, "1.2.840.10045.4.3.2"},
      {"P256NoHash", PublicKey("p256").key, 0, KV_OK, 64, "1.2.840.10045.4.3"},
      {"P384Sha384", CurveKey(kP384, 48), kSha384, KV_OK, 96, "1.2.840.10045.4.3.3"},
      {"P521Sha512", CurveKey(kP521, 66), kSha512, KV_OK, 132, "1.2.840.10045.4.3.4"},
      {"CurveOfNoLength", CurveKey(kNoSuchCurve, 32), kSha256, KV_ERR_BAD_ARGUMENT, 0, nullptr},
      {"RsaLongerThanTheField", rsa520, kSha256, KV_ERR_BAD_ARGUMENT, 0, nullptr},
  };
  // The function gets no source length, so the buffer is larger than the longest signature a case
  // could ask for, 520 bytes.
  Bytes signature(600);
  // Neighbouring bytes differ by 7 (0x80, 0x87, 0x8E and so on), so a copy from a wrong offset
  // cannot pass for the right one.
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<u8>(0x80 + i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertReqContextPtr ctx = KvCertReqNewContext();
    ASSERT_TRUE(ctx);
    // The key as an info carries it, unchecked, as the assembly takes it.
    ctx->publicKey = c.key;
    ctx->keySet = 1;
    EXPECT_EQ(KvCertReqSetSignature(*ctx, signature.data(), c.hash), c.expected);
    if (c.expected != KV_OK) {
      // A refusal must leave the fresh context as it was: no flag, no length and no hash that a
      // later step could take for a signature.
      EXPECT_EQ(ctx->signatureSet, 0u);
      EXPECT_EQ(ctx->signatureLen, 0u);
      EXPECT_EQ(ctx->hash, 0u);
      continue;
    }
    EXPECT_EQ(ctx->signatureSet, 1u);
    EXPECT_EQ(ctx->hash, c.hash);
    ASSERT_EQ(ctx->signatureLen, c.length);
    EXPECT_EQ(Bytes(ctx->signature, ctx->signature + c.length), Bytes(signature.begin(), signature.begin() + c.length));
    // The field beyond the signature stays zero; for a 64-byte signature that is everything from
    // byte 64 on.
    EXPECT_EQ(Bytes(ctx->signature + c.length, ctx->signature + sizeof ctx->signature),
              Bytes(sizeof ctx->signature - c.length, 0));
    const Bytes expected = OpensslAlgorithm(c.oid);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Bytes(ctx->algorithm, ctx->algorithm + ctx->algorithmLen), expected);
  }

  const CertReqContextPtr empty = KvCertReqNewContext();
  ASSERT_TRUE(empty);
  // With no key in the context the signature length cannot be derived, and this state has its own
  // code. Once a key is set, a null signature is an ordinary bad argument.
  EXPECT_EQ(KvCertReqSetSignature(*empty, signature.data(), kSha256), 0xE060000Fu);
  ASSERT_EQ(KvCertReqSetPublicKey(*empty, PublicKey("rsa").key), KV_OK);
  EXPECT_EQ(KvCertReqSetSignature(*empty, nullptr, kSha256), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(empty->signatureSet, 0u);
}

// A context holding every field goes whole (the leak check of the sanitizer
// build sees the subject's storage); null is accepted.
TEST_F(KvCertReqTest, FreeReleasesAWholeContext) {
  CertReqContextPtr ctx = KvCertReqNewContext();
  ASSERT_TRUE(ctx);
  // A subject of 300 characters needs storage outside the context structure, so freeing the
  // structure alone would not be enough.
  ctx->subject.assign(300, 'S');
  ASSERT_EQ(KvCertReqSetPublicKey(*ctx, PublicKey("p256").key), KV_OK);
  ctx->temporaryKey = PublicKey("sm2").key;
  ctx->temporaryKeySet = 1;
  const Bytes signature(64, 0x3C);
  ASSERT_EQ(KvCertReqSetSignature(*ctx, signature.data(), kSha256), KV_OK);
  // release() gives up the smart pointer's ownership first, otherwise the context would be freed
  // again at the end of the scope.
  KvCertReqFree(ctx.release());
  KvCertReqFree(nullptr);
}

// An info whose Name is padded to a given total size; only its framing and
// public key matter to the assembly.
Bytes InflatedInfo(const Bytes& info, u32 total) {
  const u8* cursor = info.data();
  u32 remaining = static_cast<u32>(info.size()), length = 0, header = 0;
  EXPECT_EQ(KvDerGetTagAndLen(cursor, remaining, nullptr, &length, &header), KV_OK);
  // Stepping over the header alone enters the outer SEQUENCE. The two skips then pass version and
  // Name, and what remains is the public key and attributes, kept byte for byte.
  cursor += header;
  remaining = length;
  const u8* versionAt = cursor;
  EXPECT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x02), KV_OK);
  const Bytes version(versionAt, cursor);
  EXPECT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x30), KV_OK);
  const Bytes rest(cursor, cursor + remaining);
  // 30 84 <len> { 30 82 <n> { 04 82 <m> filler } }, with four-byte outer length.
  const u32 fixed = 6 + static_cast<u32>(version.size()) + 4 + 4 + static_cast<u32>(rest.size());
  // The total must exceed the fixed part, or the subtraction wraps, and the filler has to fit a
  // two-byte length. With a 3-byte version and 296 remaining bytes the fixed part is 313, so a
  // total of 3820 takes 3507 bytes of filler.
  const u32 filler = total - fixed;
  Bytes out = {0x30, 0x84};
  // The outer length leaves out its own six header bytes, 30 84 and four length bytes. The fixed
  // header size lets the total be hit exactly.
  const u32 content = total - 6;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(content >> shift));
  out.insert(out.end(), version.begin(), version.end());
  out.insert(out.end(), {0x30, 0x82, static_cast<u8>((filler + 4) >> 8), static_cast<u8>(filler + 4)});
  out.insert(out.end(), {0x04, 0x82, static_cast<u8>(filler >> 8), static_cast<u8>(filler)});
  out.insert(out.end(), filler, 0x41);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out.size(), total);
  return out;
}

TEST_F(KvCertReqTest, AssemblyStaysInsideItsArea) {
  const KeyBlock rsa = PublicKey("rsa");
  ASSERT_EQ(rsa.key.u4KeyLen, 256u);
  const Bytes info = Info(rsa.key, nullptr);
  const Bytes signature(256, 0x5C);
  // sha256WithRSAEncryption { OID, NULL } takes 15 bytes and the BIT STRING
  // of a 2048-bit signature 261: the info may have 4096 - 276 bytes.
  const u32 largest = 4096 - 15 - 261;
  // The sizes are the last one that fits, the first that doesn't, two where the info alone almost
  // fills the 4096 bytes, and one far beyond.
  for (u32 total : {largest, largest + 1, 4091u, 4092u, 9000u}) {
    SCOPED_TRACE(total);
    const Bytes big = InflatedInfo(info, total);
    // The output has room even for the 9000-byte info, so a refusal cannot be due to the caller's
    // buffer. The 0xEE pattern shows whether a refused call wrote anything.
    Bytes out(12000, 0xEE);
    u32 len = static_cast<u32>(out.size());
    const u32 rv = KvCertReqAssemble(big.data(), total, signature.data(), kSha256, out.data(), &len);
    if (total == largest) {
      ASSERT_EQ(rv, KV_OK);
      // The limit applies to the content: 3820 + 15 + 261 = 4096, with the 4-byte header of the
      // outer SEQUENCE on top.
      EXPECT_EQ(len, 4 + 4096u);
    } else {
      EXPECT_EQ(rv, KV_ERR_BAD_LENGTH);
      EXPECT_EQ(out, Bytes(12000, 0xEE));
    }
  }
}

TEST_F(KvCertReqTest, MalformedInput) {
  const KeyBlock rsa = PublicKey("rsa");
  const Bytes info = Info(rsa.key, nullptr);
  const Bytes signature(256, 1);
  u32 len = 0;
  // The info must fill the given length exactly. One byte too few and, below, one byte too many
  // are both refused, even on a size query.
  EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()) - 1, signature.data(), kSha256, nullptr, &len),
            KV_ERR_FAILED);
  Bytes longer = info;
  longer.push_back(0);
  EXPECT_EQ(KvCertReqAssemble(longer.data(), static_cast<u32>(longer.size()), signature.data(), kSha256, nullptr, &len),
            KV_ERR_FAILED);
  EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), nullptr, kSha256, nullptr, &len),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), signature.data(), 0, nullptr, &len),
            KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), signature.data(), kSha256, nullptr, &len),
            KV_OK);
  Bytes out(len);
  u32 shortLen = len - 1;
  EXPECT_EQ(KvCertReqAssemble(info.data(), static_cast<u32>(info.size()), signature.data(), kSha256, out.data(),
                              &shortLen),
            KV_ERR_BUFFER_TOO_SMALL);
  // A buffer one byte short is refused and the length is set to the size needed, so the caller can
  // allocate and try again.
  EXPECT_EQ(shortLen, len);

  const Bytes request = Assemble(info, signature, kSha256);
  BlkAsymKeyTag key{};
  EXPECT_NE(Verify(request, &key, nullptr, nullptr), KV_OK);  // the signature is not the key's
  const Bytes truncated(request.begin(), request.end() - 1);
  EXPECT_EQ(Verify(truncated, &key, nullptr, nullptr), KV_ERR_FAILED);
  // Four elements in the outer SEQUENCE.
  Bytes four = request;
  four.insert(four.end(), {0x05, 0x00});
  // The outer header is 30 82 and two length bytes, so byte 3 is the low one. Raising it by 2
  // takes the appended NULL into the SEQUENCE, and the refusal is then about the fourth element,
  // not trailing data.
  four[3] = static_cast<u8>(four[3] + 2);
  EXPECT_EQ(Verify(four, &key, nullptr, nullptr), KV_ERR_FAILED);
  u32 textLen = 0;
  EXPECT_EQ(KvCertReqVerify(request.data(), 0, &key, nullptr, nullptr, &textLen), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCertReqVerify(request.data(), static_cast<u32>(request.size()), &key, nullptr, nullptr, nullptr),
            KV_ERR_BAD_ARGUMENT);
}

}  // namespace
