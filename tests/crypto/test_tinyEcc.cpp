// Curve contexts, layouts, point operations and raw ECDSA, checked against
// OpenSSL's EVP interface and the NIST CAVP ECDSA SigVer vectors (FIPS 186-3).
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "EccTestUtil.h"
#include "KvAlgEcc.h"
#include "KvHash.h"

namespace {

using kvtest::Bytes;

// The layout width follows the group order, not the field. They differ for secp224k1: its 225-bit
// order needs 29 bytes, while its coordinates need only 28.
struct Curve {
  u32 id;
  const char* name;  // OpenSSL group name
  u16 width;         // L
  u16 bits;          // order bits
  size_t field;      // field bytes
};

// Most tests loop over this table, so a new curve added here runs through the layout,
// interoperability and point checks.
const Curve kCurves[] = {
    {TINY_ECC_SM2, "SM2", 32, 256, 32},          {TINY_ECC_P192, "prime192v1", 24, 192, 24},
    {TINY_ECC_P224, "secp224r1", 28, 224, 28},   {TINY_ECC_P256, "prime256v1", 32, 256, 32},
    {TINY_ECC_P384, "secp384r1", 48, 384, 48},   {TINY_ECC_P521, "secp521r1", 66, 521, 66},
    {TINY_ECC_SECP192K1, "secp192k1", 24, 192, 24}, {TINY_ECC_SECP224K1, "secp224k1", 29, 225, 28},
    {TINY_ECC_SECP256K1, "secp256k1", 32, 256, 32},
};

// Looks up the text that OpenSSL keeps for a built-in curve, or returns an empty string for an
// unknown nid. The first call, with no buffer, only returns the number of curves; the second fills
// the vector.
std::string OpenSslComment(int nid) {
  std::vector<EC_builtin_curve> all(EC_get_builtin_curves(nullptr, 0));
  EC_get_builtin_curves(all.data(), all.size());
  for (const auto& c : all)
    if (c.nid == nid) return c.comment;
  return {};
}

// Keeps one curve context for the length of a scope. The constructor can only record a failure,
// not stop the test, so a test that needs the context checks ctx() itself.
struct Handle {
  void* h = nullptr;
  explicit Handle(u32 id) { EXPECT_EQ(KvEccInit(id, &h), 0u); }
  ~Handle() { KvEccRelease(&h); }
  // The opaque handle is the tinyEcc_st itself, which lets tests use the Kv functions and look at
  // the fields of the same context.
  tinyEcc_st* ctx() const { return static_cast<tinyEcc_st*>(h); }
};

// Tests on this fixture use curves without starting the runtime themselves. The lifetime test
// below stays outside it because it needs a runtime that is not yet started.
class TinyEcc : public kvtest::RuntimeStarted {};

TEST(TinyEccGroups, ExistOnlyWhileTheRuntimeIsStarted) {
  EXPECT_EQ(tinyEccInit(TINY_ECC_P256), nullptr);
  EXPECT_EQ(Alg2ECKEY(TINY_ECC_SM2), nullptr);
  ASSERT_EQ(KvCommonLibInit(), 0u);
  // Starts are counted: after two of them the first release keeps the groups alive, and only the
  // second takes them away.
  ASSERT_EQ(KvCommonLibInit(), 0u);
  tinyEcc_st* ctx = tinyEccInit(TINY_ECC_P256);
  EXPECT_NE(ctx, nullptr);
  tinyEccFree(&ctx);
  EXPECT_EQ(ctx, nullptr);
  KvCommonLibRelease();
  ctx = tinyEccInit(TINY_ECC_P256);  // one start still counted
  EXPECT_NE(ctx, nullptr);
  tinyEccFree(&ctx);
  KvCommonLibRelease();
  EXPECT_EQ(tinyEccInit(TINY_ECC_P256), nullptr);
  // The width lookup depends on the started runtime as well, and reports 0 without it.
  EXPECT_EQ(KvEccGetModLen(TINY_ECC_SECP224K1), 0u);
}

TEST_F(TinyEcc, ContextsCarryTheOrderLengthsAndOpenSslsComment) {
  for (const Curve& c : kCurves) {
    Handle h(c.id);
    ASSERT_NE(h.ctx(), nullptr) << c.name;
    EXPECT_EQ(tinyEccGetModLen(h.ctx()), c.width) << c.name;
    EXPECT_EQ(tinyEccGetModBitLen(h.ctx()), c.bits) << c.name;
    EXPECT_EQ(KvEccGetModLen(c.id), c.width);
    const int nid = c.id == TINY_ECC_SM2 ? NID_sm2 : OBJ_sn2nid(c.name);
    // The context holds at most 64 characters of the name, so OpenSSL's text is cut to the same
    // length.
    EXPECT_EQ(std::string(h.ctx()->szName), OpenSslComment(nid).substr(0, 64));
  }
  for (u32 id : {0u, 1u, 3u, 262u, 511u}) {
    EXPECT_EQ(tinyEccInit(id), nullptr) << id;
    EXPECT_EQ(KvEccGetModLen(id), 0u);
    // A handle that is not null at the start shows that a failed init clears it.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(KvEccInit(id, &h), KV_ERR_BAD_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
}

// Our message signatures verify in OpenSSL (EVP, SHA-256, DER) and OpenSSL's
// verify here, on the eight ECDSA curves; enough messages that secp224k1 and
// P-521 meet prepared digests with the top byte set.
TEST_F(TinyEcc, EcdsaInteroperatesWithOpenSsl) {
  for (const Curve& c : kCurves) {
    if (c.id == TINY_ECC_SM2) continue;
    Handle h(c.id);
    // A point is X followed by Y, each padded to the layout width, and a raw signature is r
    // followed by s in the same way.
    Bytes d(c.width), point(2u * c.width);
    ASSERT_EQ(KvEccGenKey(h.h, d.data(), point.data()), 0u);
    // The field length goes along with the point because OpenSSL encodes coordinates in field
    // bytes, which is one byte less than the layout width on secp224k1.
    kvtest::PkeyPtr key = kvtest::OsslKey("EC", c.name, point, c.field, d);
    ASSERT_TRUE(key) << c.name;
    for (u32 i = 0; i < 24; ++i) {
      const Bytes msg = kvtest::Pattern(20 + i, i + c.id);
      Bytes sig(2u * c.width);
      ASSERT_EQ(KvEccSignMsg(h.h, d.data(), KV_HASH_SHA256, msg.data(), msg.size(), sig.data()), 0u);
      // OpenSSL's EVP calls take ECDSA signatures as DER, so the fixed-width r and s have to be
      // converted in both directions.
      const Bytes der = kvtest::RawSigToDer(sig);
      kvtest::MdCtxPtr md(EVP_MD_CTX_new());
      ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
      EXPECT_EQ(EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()), 1)
          << c.name << " message " << i;

      kvtest::MdCtxPtr signer(EVP_MD_CTX_new());
      ASSERT_EQ(EVP_DigestSignInit(signer.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
      size_t len = 0;
      // Without a buffer the call only reports the largest possible size. The real signature can
      // be shorter, since DER integers vary in length, hence the resize after signing.
      EVP_DigestSign(signer.get(), nullptr, &len, msg.data(), msg.size());
      Bytes theirs(len);
      ASSERT_EQ(EVP_DigestSign(signer.get(), theirs.data(), &len, msg.data(), msg.size()), 1);
      theirs.resize(len);
      const Bytes raw = kvtest::DerSigToRaw(theirs, c.width);
      EXPECT_EQ(KvEccVerifySignatureMsg(h.h, point.data(), KV_HASH_SHA256, msg.data(), msg.size(),
                                        raw.data()),
                0u)
          << c.name << " message " << i;
      Bytes bad = raw;
      // Flips the lowest bit of r, whose last byte is at width - 1. The signature keeps its form
      // but must now fail with the verification error, not with an argument error.
      bad[c.width - 1] ^= 1;
      EXPECT_EQ(KvEccVerifySignatureMsg(h.h, point.data(), KV_HASH_SHA256, msg.data(), msg.size(),
                                        bad.data()),
                KV_ERR_VERIFY);
    }
  }
}

// NIST CAVP ECDSA SigVer (FIPS 186-3), as shipped by Debian's
// python3-cryptography-vectors: every P-curve case with SHA-1, SHA-256,
// SHA-384 and SHA-512.
TEST_F(TinyEcc, NistCavpSigVerVectorsPass) {
  std::ifstream in(
      "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp");
  ASSERT_TRUE(in) << "python3-cryptography-vectors is not installed";
  const std::map<std::string, u32> curves = {{"P-192", TINY_ECC_P192}, {"P-224", TINY_ECC_P224},
                                             {"P-256", TINY_ECC_P256}, {"P-384", TINY_ECC_P384},
                                             {"P-521", TINY_ECC_P521}};
  const std::map<std::string, u32> hashes = {{"SHA-1", KV_HASH_SHA1}, {"SHA-256", KV_HASH_SHA256},
                                             {"SHA-384", KV_HASH_SHA384}, {"SHA-512", KV_HASH_SHA512}};
  std::map<std::string, Bytes> fields;
  u32 curveId = 0, hashId = 0, checked = 0;
  std::string line;
  // Section headers choose the curve and hash, the following lines fill the fields, and each
  // Result line runs one case with what has been collected.
  while (std::getline(in, line)) {
    // getline removes only the line feed, so a file with CRLF endings would otherwise leave a
    // carriage return in the header and the hex values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) {
      const size_t comma = line.find(',');
      // For "[P-256,SHA-1]" the comma is at 6 and the length is 13, so the curve takes 5
      // characters from position 1 and the hash 13 - 6 - 2 = 5 from position 7.
      const std::string curve = line.substr(1, comma - 1), hash = line.substr(comma + 1, line.size() - comma - 2);
      // A curve or hash that is not in the maps sets curveId to 0, which skips all lines up to the
      // next header.
      curveId = curves.count(curve) && hashes.count(hash) ? curves.at(curve) : 0;
      hashId = curveId ? hashes.at(hash) : 0;
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos || !curveId) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    // Result has to be the last line of a case. The fields are not cleared afterwards; the next
    // case overwrites them.
    if (key != "Result") {
      // A value with an odd number of digits gets a leading zero so that it splits into whole
      // bytes: "abc" becomes "0abc".
      std::string hex = value.size() % 2 ? "0" + value : value;
      fields[key] = kvtest::FromHex(hex);
      continue;
    }
    Handle h(curveId);
    const u16 w = h.ctx()->u2ModLen;
    // The values in the file need not have the layout width, so each is brought to w bytes before
    // they are joined.
    const Bytes point = kvtest::Concat({kvtest::FixedWidth(fields["Qx"], w), kvtest::FixedWidth(fields["Qy"], w)});
    const Bytes sig = kvtest::Concat({kvtest::FixedWidth(fields["R"], w), kvtest::FixedWidth(fields["S"], w)});
    const Bytes& msg = fields["Msg"];
    const u32 rv = KvEccVerifySignatureMsg(h.h, point.data(), hashId, msg.data(), msg.size(), sig.data());
    // The cases marked as failing count too: they must return an error, whichever it is.
    EXPECT_EQ(rv == 0, value[0] == 'P') << line << " on curve " << curveId << " hash " << hashId;
    ++checked;
  }
  // Guards against a pass without content, for example when the headers no longer match and every
  // case is skipped.
  EXPECT_GE(checked, 300u);
}

TEST_F(TinyEcc, PreparedDigestsKeepTheLeftmostOrderBits) {
  const Bytes msg = kvtest::FromText("prepared digest");
  u8 sha[32];
  SHA256(msg.data(), msg.size(), sha);
  Bytes out(32);
  ASSERT_EQ(KvEccGenSignData(TINY_ECC_P256, KV_HASH_SHA256, nullptr, nullptr, msg.data(), msg.size(), out.data()), 0u);
  EXPECT_EQ(out, Bytes(sha, sha + 32));
  // The 192-bit order keeps the first 24 of the 32 hash bytes.
  ASSERT_EQ(KvEccGenSignData(TINY_ECC_P192, KV_HASH_SHA256, nullptr, nullptr, msg.data(), msg.size(), out.data()), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), Bytes(sha, sha + 24));
  ASSERT_EQ(KvEccGenSignData(TINY_ECC_SECP224K1, KV_HASH_SHA256, nullptr, nullptr, msg.data(), msg.size(), out.data()), 0u);
  // The order of secp224k1 has 225 bits. The first 29 hash bytes hold 232, so shifting right by 7
  // leaves the leftmost 225, written back in 29 bytes.
  BIGNUM* e = BN_bin2bn(sha, 29, nullptr);
  BN_rshift(e, e, 7);
  Bytes expected(29);
  BN_bn2binpad(e, expected.data(), 29);
  BN_free(e);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 29), expected);
  // The combined MD5 and SHA-1 hash is refused for a prepared digest.
  EXPECT_EQ(KvEccGenSignData(TINY_ECC_P256, KV_HASH_MD5_SHA1, nullptr, nullptr, msg.data(), msg.size(), out.data()),
            KV_ERR_BAD_ARGUMENT);
}

// Digests with leading zero bytes, and the all-zero digest, sign and verify;
// OpenSSL reads the same integers.
TEST_F(TinyEcc, DigestsWithLeadingZerosVerify) {
  Handle h(TINY_ECC_P256);
  Bytes d(32), point(64);
  ASSERT_EQ(KvEccGenKey(h.h, d.data(), point.data()), 0u);
  // No private key is passed, since OpenSSL only verifies here.
  kvtest::PkeyPtr key = kvtest::OsslKey("EC", "prime256v1", point, 32);
  for (const Bytes& digest : {Bytes(32, 0), kvtest::Concat({Bytes(5, 0), Bytes(27, 0x5A)})}) {
    Bytes sig(64);
    ASSERT_EQ(KvEccSign(h.h, d.data(), digest.data(), sig.data()), 0u);
    EXPECT_EQ(KvEccVerify(h.h, point.data(), digest.data(), sig.data()), 0u);
    const Bytes der = kvtest::RawSigToDer(sig);
    kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // No hash is set on the context, so OpenSSL takes the 32 bytes as the finished digest.
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()), 1);
  }
}

TEST_F(TinyEcc, PointOperationsAgreeWithOpenSsl) {
  for (const Curve& c : kCurves) {
    Handle h(c.id);
    // Borrowed from the context: it must not be freed here and is valid only as long as h.
    const EC_GROUP* group = h.ctx()->pGroup;
    Bytes g(2u * c.width);
    Bytes one(c.width, 0);
    one.back() = 1;
    // The public key of the private key 1 is the generator, which gives G in the layout without a
    // separate getter.
    ASSERT_EQ(KvEccGetPubKey(h.h, one.data(), g.data()), 0u) << c.name;
    EXPECT_EQ(KvEccPointCheck(h.h, g.data(), g.size()), 0u) << c.name;
    // With a layout wider than the field, the first byte of a coordinate is padding and must be
    // zero.
    if (c.width > c.field) {
      EXPECT_EQ(g[0], 0u);
    }
    Bytes bad = g;
    // Changes the lowest bit of X and keeps Y, which takes the point off the curve.
    bad[c.width - 1] ^= 1;
    EXPECT_EQ(KvEccPointCheck(h.h, bad.data(), bad.size()), KV_ERR_FAILED);
    // 5 x (G + 2G) = 15 G, recomputed by OpenSSL's own arithmetic.
    Bytes two(c.width, 0), five(c.width, 0), g2(g.size()), g3(g.size()), g15(g.size());
    two.back() = 2;
    five.back() = 5;
    ASSERT_EQ(KvEccPointMul(h.h, two.data(), g.data(), g2.data()), 0u) << c.name;
    ASSERT_EQ(KvEccPointAdd(h.h, g.data(), g2.data(), g3.data()), 0u);
    ASSERT_EQ(KvEccPointMul(h.h, five.data(), g3.data(), g15.data()), 0u);
    EC_POINT* p = EC_POINT_new(group);
    BIGNUM* k = BN_new();
    BN_set_word(k, 15);
    // With k as the generator's factor and no second point, this computes 15 G directly.
    EC_POINT_mul(group, p, k, nullptr, nullptr, nullptr);
    // The uncompressed form is one prefix byte, then X and Y in field bytes. The comparison
    // therefore starts at 1 and pads each half to the layout width.
    Bytes encoded(1 + 2 * c.field);
    EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr);
    EXPECT_EQ(kvtest::Concat({kvtest::FixedWidth(Bytes(encoded.begin() + 1, encoded.begin() + 1 + c.field), c.width),
                              kvtest::FixedWidth(Bytes(encoded.begin() + 1 + c.field, encoded.end()), c.width)}),
              g15)
        << c.name;
    // G + (-G) is the point at infinity, which has no layout.
    EC_POINT_copy(p, EC_GROUP_get0_generator(group));
    EC_POINT_invert(group, p, nullptr);
    EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr);
    const Bytes minusG = kvtest::Concat({kvtest::FixedWidth(Bytes(encoded.begin() + 1, encoded.begin() + 1 + c.field), c.width),
                                         kvtest::FixedWidth(Bytes(encoded.begin() + 1 + c.field, encoded.end()), c.width)});
    // Both inputs are valid points, so it is the result that makes the addition fail.
    EXPECT_EQ(KvEccPointAdd(h.h, g.data(), minusG.data(), g15.data()), KV_ERR_FAILED);
    EC_POINT_free(p);
    BN_free(k);
  }
}

TEST_F(TinyEcc, ParameterBlocksRoundTripAndIdentifyNamedCurves) {
  Handle sm2(TINY_ECC_SM2);
  BlkEccCurveParamTag block;
  u32 id = 0;
  ASSERT_EQ(KvEccGetCurveParam(sm2.h, &id, &block), 0u);
  EXPECT_EQ(id, TINY_ECC_SM2);
  EXPECT_EQ(block.u2ByteLen, 32u);
  EXPECT_EQ(block.u2BitLen, 256u);
  EXPECT_EQ(block.u2FieldType, 1u);
  EXPECT_EQ(block.u1Cofactor, 1u);
  // The prime of GM/T 0003.5.
  EXPECT_STREQ(block.szP, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
  // Each value is written in full width: 32 bytes are 64 hex digits, leading zeros included.
  for (const char* hex : {block.szA, block.szB, block.szGx, block.szGy, block.szN})
    EXPECT_EQ(std::string(hex).size(), 64u);

  void* again = nullptr;
  ASSERT_EQ(KvEccInitWithCurve(&block, &again), 0u);
  // The block is matched against the known curves by its parameters, so the named id comes back.
  EXPECT_EQ(static_cast<tinyEcc_st*>(again)->u4AlgId, TINY_ECC_SM2);
  EXPECT_STREQ(static_cast<tinyEcc_st*>(again)->szName, sm2.ctx()->szName);
  KvEccRelease(&again);

  // Lower-case text of P-256 is recognised as P-256.
  Handle p256(TINY_ECC_P256);
  BlkEccCurveParamTag nist;
  // The id output is optional and may be null.
  ASSERT_EQ(KvEccGetCurveParam(p256.h, nullptr, &nist), 0u);
  for (char* c = nist.szGx; *c; ++c) *c = static_cast<char>(tolower(*c));
  ASSERT_EQ(KvEccInitWithCurve(&nist, &again), 0u);
  EXPECT_EQ(static_cast<tinyEcc_st*>(again)->u4AlgId, TINY_ECC_P256);
  KvEccRelease(&again);

  // Another generator (2G) makes an unnamed curve that keeps the block's name
  // and still signs.
  BlkEccCurveParamTag custom = block;
  Bytes one(32, 0), two(32, 0), g(64), g2(64);
  one.back() = 1;
  two.back() = 2;
  ASSERT_EQ(KvEccGetPubKey(sm2.h, one.data(), g.data()), 0u);
  ASSERT_EQ(KvEccPointMul(sm2.h, two.data(), g.data(), g2.data()), 0u);
  // The first 32 bytes of the point are X and the last 32 are Y.
  std::snprintf(custom.szGx, sizeof custom.szGx, "%s", kvtest::Hex(g2.data(), 32).c_str());
  std::snprintf(custom.szGy, sizeof custom.szGy, "%s", kvtest::Hex(g2.data() + 32, 32).c_str());
  std::snprintf(custom.szName, sizeof custom.szName, "%s", "test curve");
  ASSERT_EQ(KvEccInitWithCurve(&custom, &again), 0u);
  EXPECT_EQ(static_cast<tinyEcc_st*>(again)->u4AlgId, TINY_ECC_CUSTOM);
  EXPECT_STREQ(static_cast<tinyEcc_st*>(again)->szName, "test curve");
  Bytes d(32), point(64), digest(32, 0x11), sig(64);
  ASSERT_EQ(KvEccGenKey(again, d.data(), point.data()), 0u);
  ASSERT_EQ(KvEccSign(again, d.data(), digest.data(), sig.data()), 0u);
  EXPECT_EQ(KvEccVerify(again, point.data(), digest.data(), sig.data()), 0u);
  KvEccRelease(&again);

  // One way to damage a valid block; edit changes a single field, so a refusal can be traced to
  // that field.
  struct Broken {
    const char* what;
    void (*edit)(BlkEccCurveParamTag&);
  };
  // The byte length of 33 disagrees with the 32-byte curve, the changed last digit of Y moves the
  // generator off the curve, and filling all of szP removes its terminator.
  const Broken broken[] = {
      {"reserved word", [](BlkEccCurveParamTag& b) { b.u4Reserved = 1; }},
      {"binary field", [](BlkEccCurveParamTag& b) { b.u2FieldType = 2; }},
      {"byte length", [](BlkEccCurveParamTag& b) { b.u2ByteLen = 33; }},
      {"short generator", [](BlkEccCurveParamTag& b) { b.szGx[0] = '\0'; }},
      {"generator off the curve", [](BlkEccCurveParamTag& b) { b.szGy[63] = b.szGy[63] == '0' ? '1' : '0'; }},
      {"unterminated prime", [](BlkEccCurveParamTag& b) { std::memset(b.szP, 'F', sizeof b.szP); }},
      {"not hexadecimal", [](BlkEccCurveParamTag& b) { b.szA[3] = 'x'; }},
  };
  for (const Broken& b : broken) {
    // Each case starts from a fresh copy, so the edits do not add up.
    BlkEccCurveParamTag edited = block;
    b.edit(edited);
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(KvEccInitWithCurve(&edited, &h), KV_ERR_BAD_ARGUMENT) << b.what;
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(TinyEcc, KeysAndSignaturesHaveTheLayoutWidths) {
  Handle h(TINY_ECC_P521);
  // 521 bits need 66 bytes, so points and signatures take 132. A top digest byte of 0x01 uses just
  // the one bit that remains above the lower 65 bytes.
  Bytes d(66), point(132), digest(66, 0x01), sig(132);
  ASSERT_EQ(KvEccGenKey(h.h, d.data(), point.data()), 0u);
  Bytes again(132);
  ASSERT_EQ(KvEccGetPubKey(h.h, d.data(), again.data()), 0u);
  // The public key computed from d must equal the one that key generation returned.
  EXPECT_EQ(again, point);
  ASSERT_EQ(KvEccSign(h.h, d.data(), digest.data(), sig.data()), 0u);
  EXPECT_EQ(KvEccVerify(h.h, point.data(), digest.data(), sig.data()), 0u);
  EXPECT_EQ(KvEccSign(h.h, nullptr, digest.data(), sig.data()), KV_ERR_BAD_ARGUMENT);
  // The custom id names no fixed curve, so the call that takes only an id has to refuse it.
  EXPECT_EQ(tinyEccSignEx(TINY_ECC_CUSTOM, d.data(), digest.data(), sig.data()), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
